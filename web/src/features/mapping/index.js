// Puts the button-mapping panel into its card. The gains panel's read button re-reads the Xbox
// layout through the returned panel's refreshLayout(device), inside its own hold.
import { createMappingPanel } from './panel.js';

export function installMapping({ window: win = globalThis, ...options } = {}) {
  return createMappingPanel({ window: win, ...options });
}
