// Puts the dead-zone, stick-calibration and gyro-calibration panels into their cards and publishes
// what the rest of the page asks of them:
//   calibrationActive()                 a stick calibration is showing phases 1-4 (close, quit, LED polling)
//   tovrenCalibrationNavPaused          (read-only flag) gamepad navigation should pause
//   tovrenCalibrationCommandRunning()   a stick or gyro command is running (USB mode switch refuses)
import { createDeadzonePanel } from './deadzone.js';
import { createGyroCalibration, createStickCalibration } from './procedures.js';

export function installCalibration({ window: win = globalThis, timers, random } = {}) {
  if (win.tovrenCalibration) return win.tovrenCalibration;
  let deadzone = null;
  let stick = null;
  let gyro = null;
  // The USB mode switch must not cut a running calibration command.
  const block = (name, running) => () => { win.tovrenUsbModeControl?.block?.(name, running()); };
  stick = createStickCalibration({ window: win, timers, random, onValidChange: () => deadzone?.calibrationChanged(),
    onCommandState: block('calibration', () => stick?.commandRunning() ?? false) });
  deadzone = createDeadzonePanel({ window: win, timers, random, calibrationValid: () => stick.valid() });
  gyro = createGyroCalibration({ window: win, timers, random, onCommandState: block('gyro', () => gyro?.commandRunning() ?? false) });
  const commandRunning = () => stick.commandRunning() || gyro.commandRunning();
  win.calibrationActive = () => stick.active();
  win.tovrenCalibrationCommandRunning = commandRunning;
  Object.defineProperty(win, 'tovrenCalibrationNavPaused', {
    configurable: true,
    get: () => stick.active() || commandRunning() || stick.failedShowing(),
  });
  win.tovrenCalibration = { deadzone, stick, gyro };
  return win.tovrenCalibration;
}
