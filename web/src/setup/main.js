// Setup guide, firmware installation and update script (an ES module).
import { DOMAIN_LABELS, PACKAGE_TRUST, UPDATE_PUBLIC_KEY_HEX, UPDATE_SOURCES } from '@tovren/update-trust';

import { hasHost, invoke, listen } from '../host/bridge.js';
import { fetchBrowserNotes } from '../updates/browser-notes.js';
import { installBrowserUpdates } from '../updates/browser-online.js';
import { createBrowserUpdates } from '../updates/browser-updates.js';
import { createPackageChecks } from '../updates/encrypted-package.js';
import { createOtaJournal } from '../updates/ota-journal.js';
import { inspectAppImage } from '../updates/hid-upload.js';
import { installFirmwareDialog } from '../firmware/dialog.js';
import { createGuideApi } from './guide-api.js';
import { installSetupGuide } from './guide.js';
import { createUsbOtaDialog } from '../updates/usb-ota-dialog.js';
import { installUpdateCards } from '../updates/update-cards.js';

const root = document.documentElement;
root.dataset.setupScript = 'loaded';

// The first-run guide; in a plain browser its native commands come from the WebHID twin.
const pageStorage = { getItem: (k) => window.tovrenStorage.getItem(k), setItem: (k, v) => window.tovrenStorage.setItem(k, v) };
installSetupGuide({
  window, invoke, host: hasHost(), markupUrl: new URL('./onboarding.html', import.meta.url).href,
  guideApi: hasHost() ? null : createGuideApi({ hid: navigator.hid, storage: pageStorage }),
});
// The update trust the page's own update checks verify against (the native side's, same settings).
export { DOMAIN_LABELS, UPDATE_PUBLIC_KEY_HEX, UPDATE_SOURCES } from '@tovren/update-trust';

// The receiver firmware journal, its records keyed by the update key so that pages of another
// trust never read them. Storage and locks default to the page's own.
export const openOtaJournal = (options = {}) => createOtaJournal({ ...options, keyPart: UPDATE_PUBLIC_KEY_HEX });
// The checks of encrypted receiver packages and catalogs against the pages' copy of the Stage B
// trust; one set per page, so its caches live as long as the page.
export const packageChecks = createPackageChecks({ trust: PACKAGE_TRUST, inspectAppImage });
export { PACKAGE_TRUST } from '@tovren/update-trust';
// One receiver journal for the page, shared by the USB update dialog and the update cards.
const otaJournal = openOtaJournal();
// The receiver USB update dialog, on the main page only.
export const usbOtaDialog = document.querySelector('main.dashboard')
  ? createUsbOtaDialog({ window, journal: otaJournal, checks: packageChecks, desktop: hasHost() })
  : null;
// The settings view's update cards and `tovrenOnlineUpdates` (desktop host only), sharing this
// script's report-42 calls and receiver journal with the receiver update dialog.
if (hasHost()) installUpdateCards({ window, invoke, listen, journal: otaJournal });
export {
  canonicalJson, createPackageChecks, deviceIdentity, hex, MAX_EOTA, secureBootKeyDigest, sequence, sha256, unhex,
} from '../updates/encrypted-package.js';
// Firmware over report 42: the plain upload with its boot watch and the image check shared with
// serial flashing.
export {
  callDevice, decodeStatus, describeBootTarget, describeStatus, inspectAppImage, inspectOta, observeBoot, packet, readStatus,
  REPORT, sessionGuard, upload,
} from '../updates/hid-upload.js';
// The encrypted path: a device-bound package and its catalog, the restart and the health watch.
export {
  EncryptedTransferError, encryptedPacket, observeEncryptedHealth, OtaTiming, receiverRejection, recordOtaTiming,
  restartEncrypted, uploadEncrypted, uploadProgress,
} from '../updates/hid-upload-encrypted.js';
export { redactForDisplay } from '../updates/display-redaction.js';
// The release notes of a channel the page verified itself, checked against the same trust.
export const fetchReleaseNotes = (options) => fetchBrowserNotes({
  ...options, publicKeyHex: UPDATE_PUBLIC_KEY_HEX, label: DOMAIN_LABELS.notes,
});
// The serial flasher, loaded only when a page first needs it (the flashing dialog, the smoke
// test's serial probe): its loader and transport, the DTR/RTS restart into the application, and
// MD5 for its read-back checks.
let flasher = null;
export function loadFlasher() {
  flasher ??= Promise.all([import('esptool-js'), import('../firmware/restart.js'), import('js-md5')]).then(
    ([{ ESPLoader, Transport }, { resetToApplication }, md5Module]) => ({
      ESPLoader, Transport, resetToApplication, md5: md5Module.default ?? md5Module,
    }),
    (error) => {
      flasher = null;
      throw error;
    },
  );
  return flasher;
}

// The serial flashing dialog, on the pages that carry it.
export const firmwareDialog = installFirmwareDialog({ window, loadFlasher });
// Without the desktop host the page checks and downloads receiver updates itself, against the same
// trust, and offers them to the receiver update dialog as `tovrenOnlineUpdates`.
export const BROWSER_UPDATE_TRUST = Object.freeze({
  schema: 1, publicKeyHex: UPDATE_PUBLIC_KEY_HEX, sources: UPDATE_SOURCES, labels: DOMAIN_LABELS,
});
export { createBrowserUpdates };
export const browserUpdates = installBrowserUpdates({
  window, host: hasHost(), create: () => createBrowserUpdates({ trust: BROWSER_UPDATE_TRUST, inspector: packageChecks, journal: otaJournal }),
});
