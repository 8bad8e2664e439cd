// Puts the button-mapping panel into its card and publishes it as `tovrenMapping`.
import { createMappingPanel } from './panel.js';

export function installMapping({ window: win = globalThis, ...options } = {}) {
  if (win.tovrenMapping) return win.tovrenMapping;
  const panel = createMappingPanel({ window: win, ...options });
  win.tovrenMapping = panel;
  // The gains panel's read button re-reads the Xbox layout through this, inside its own hold.
  win.tovrenXboxLayoutRefresh = (device) => panel.refreshLayout(device);
  return panel;
}
