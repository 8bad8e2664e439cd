// Puts the receiver's stored switches on the page: stand-by, host wake and board LED, idle hide and
// the receiver hotkeys. Each installs once per page.
import { installAutoStandby } from './auto-standby.js';
import { installHostWake } from './host-wake.js';
import { installIdleHide } from './idle-hide.js';
import { exposeReceiverHotkeys, install as installReceiverHotkeys } from './receiver-hotkeys.js';

export function installStandby({ window: win = globalThis, timers, random, usbModeControl } = {}) {
  const options = { window: win, timers, random };
  exposeReceiverHotkeys(win);
  return {
    standby: installAutoStandby({ ...options, usbModeControl }),
    hostWake: installHostWake(options),
    idleHide: installIdleHide(options),
    hotkeys: installReceiverHotkeys(options),
  };
}
