// The page's busy state: work that a close, a quit or a background preset switch must not cut off.
// Globals of features that are not on the page count as idle.
export const BUSY_DIALOGS = Object.freeze(['firmwareDialog', 'setupDialog', 'usbOtaDialog']);

function dialogOpen(win, id) {
  const el = win.document?.getElementById?.(id);
  return Boolean(el && (el.open === true || el.hasAttribute?.('open')));
}

// One of the dialogs that talk to the receiver (firmware, setup, USB update) is open.
export function busyDialogOpen(win) {
  return BUSY_DIALOGS.some((id) => dialogOpen(win, id));
}

export function consoleUpdatePending(win) {
  return win.tovrenConsoleUpdatePending === true;
}

// A receiver update is working: nothing else may talk to the receiver, nor may the page go away.
export function receiverUpdateWorking(win) {
  return win.tovrenReceiverUpdateState?.working === true;
}

// Whether the page lock is held. A background read sets `configBusy` too, without the lock; work
// asked for meanwhile queues behind it, so it must not count as a refusal.
export function pageLockHeld(win) {
  return typeof win.busy?.locked === 'function' ? win.busy.locked() : win.configBusy === true;
}

// Whether work runs that a close or quit must not cut off.
export function pageBusy(win) {
  if (win.tovrenFlashState?.active === true) return true;
  if (receiverUpdateWorking(win)) return true;
  if (win.configBusy === true && !consoleUpdatePending(win)) return true;
  if (typeof win.calibrationActive === 'function' && win.calibrationActive() === true) return true;
  return busyDialogOpen(win);
}

// A stick calibration is showing, or (`commandRunning()`, from the calibration panels) a stick or
// gyro command runs: background receiver work waits.
export function calibrating(win, commandRunning) {
  return win.calibrationActive?.() === true || commandRunning?.() === true;
}
