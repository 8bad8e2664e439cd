// Puts the dead-zone, stick-calibration and gyro-calibration panels into their cards and publishes
// what the rest of the page asks of them:
//   calibrationActive()                 a stick calibration is showing phases 1-4 (close, quit, LED polling)
//   tovrenCalibrationNavPaused          (read-only flag) gamepad navigation should pause
// The handle adds commandRunning(): a stick or gyro command is running (the USB mode switch and the
// background slot and preset work wait). `usbModeControl()`: the USB mode panel's control.
import { createDeadzonePanel } from './deadzone.js';
import { createGyroCalibration, createStickCalibration } from './procedures.js';

export function installCalibration({ window: win = globalThis, timers, random, usbModeControl = () => null } = {}) {
  let deadzone = null;
  let stick = null;
  let gyro = null;
  // The USB mode switch must not cut a running calibration command.
  const block = (name, running) => () => { usbModeControl()?.block?.(name, running()); };
  stick = createStickCalibration({ window: win, timers, random, onValidChange: () => deadzone?.calibrationChanged(),
    onCommandState: block('calibration', () => stick?.commandRunning() ?? false) });
  deadzone = createDeadzonePanel({ window: win, timers, random, calibrationValid: () => stick.valid() });
  gyro = createGyroCalibration({ window: win, timers, random, onCommandState: block('gyro', () => gyro?.commandRunning() ?? false) });
  const commandRunning = () => stick.commandRunning() || gyro.commandRunning();
  win.calibrationActive = () => stick.active();
  Object.defineProperty(win, 'tovrenCalibrationNavPaused', {
    configurable: true,
    get: () => stick.active() || commandRunning() || stick.failedShowing(),
  });
  return { deadzone, stick, gyro, commandRunning };
}
