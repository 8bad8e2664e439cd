// Setup guide, firmware installation and update script (an ES module).
import { UPDATE_PUBLIC_KEY_HEX } from '@tovren/update-trust';

import { createOtaJournal } from '../updates/ota-journal.js';

const root = document.documentElement;
root.dataset.setupScript = 'loaded';
// The update trust the page's own update checks verify against (the native side's, same settings).
export { DOMAIN_LABELS, UPDATE_PUBLIC_KEY_HEX, UPDATE_SOURCES } from '@tovren/update-trust';

// The receiver firmware journal, its records keyed by the update key so that pages of another
// trust never read them. Storage and locks default to the page's own.
export const openOtaJournal = (options = {}) => createOtaJournal({ ...options, keyPart: UPDATE_PUBLIC_KEY_HEX });
// The serial flasher for the pages' serial probe: its loader and transport, and the reset that
// leaves the bootloader for the installed application.
export { ESPLoader, Transport } from 'esptool-js';
export async function resetToApplication(loader) {
  await loader.after('hard_reset');
}
