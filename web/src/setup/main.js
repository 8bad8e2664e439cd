// Setup guide, firmware installation and update script (an ES module).
import { DOMAIN_LABELS, PACKAGE_TRUST, UPDATE_PUBLIC_KEY_HEX } from '@tovren/update-trust';

import { fetchBrowserNotes } from '../updates/browser-notes.js';
import { createPackageChecks } from '../updates/encrypted-package.js';
import { createOtaJournal } from '../updates/ota-journal.js';
import { inspectAppImage } from '../updates/hid-upload.js';
import { installUpdateCards } from '../updates/update-cards.js';
import { invoke, listen } from '../host/bridge.js';

const root = document.documentElement;
root.dataset.setupScript = 'loaded';
// The update trust the page's own update checks verify against (the native side's, same settings).
export { DOMAIN_LABELS, UPDATE_PUBLIC_KEY_HEX, UPDATE_SOURCES } from '@tovren/update-trust';

// The receiver firmware journal, its records keyed by the update key so that pages of another
// trust never read them. Storage and locks default to the page's own.
export const openOtaJournal = (options = {}) => createOtaJournal({ ...options, keyPart: UPDATE_PUBLIC_KEY_HEX });
// The checks of encrypted receiver packages and catalogs against the pages' copy of the Stage B
// trust; one set per page, so its caches live as long as the page.
export const packageChecks = createPackageChecks({ trust: PACKAGE_TRUST, inspectAppImage });
export { PACKAGE_TRUST } from '@tovren/update-trust';
// The settings view's update cards and `tovrenOnlineUpdates` (desktop host only), sharing this
// script's report-42 calls and receiver journal with the receiver update dialog.
if (window.__WVHOST__) installUpdateCards({ window, invoke, listen, journal: openOtaJournal() });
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
// The serial flasher for the pages' serial probe: its loader and transport, and the reset that
// leaves the bootloader for the installed application.
export { ESPLoader, Transport } from 'esptool-js';
export async function resetToApplication(loader) {
  await loader.after('hard_reset');
}
