// Setup guide, firmware installation and update script (an ES module).
const root = document.documentElement;
root.dataset.setupScript = 'loaded';
// The update trust the page's own update checks verify against (the native side's, same settings).
export { DOMAIN_LABELS, UPDATE_PUBLIC_KEY_HEX, UPDATE_SOURCES } from '@tovren/update-trust';
