// Installs the pages' receiver layer in the desktop host:
//
//   import { installHidBridge } from './hid/index.js';
//   installHidBridge({ invoke, listen, window });
//
// invoke(name, args) -> Promise: the host's command function (one JSON object in, one JSON result
//   out, rejects with the error text). listen(event, handler): subscribes to a native event.
// Optional: timers ({ setTimeout, clearTimeout, now }), platform (default window.__TOVREN_PLATFORM__),
//   autoConnect (false in the smoke-test modes), isUpdateRunning(), migrationFailed(),
//   alreadyTested(device) (the page's connect flow already tested this receiver; not tried again).
// It sets the page globals navigator.hid, tovrenDiagnostics (unless present), tovrenHidQueue,
// tovrenDrainingDevices, busy, configBusy, tovrenReports, tovrenSyncHostWake (Linux only), and
// returns them together with the auto-connect handle.
import { DEVICE_TIMEOUT_EVENT } from './events.js';
import { createNativeCaller } from './native-call.js';
import { createHidBridge } from './bridge.js';
import { createHidQueue, createBusyLock } from './queue.js';
import { createReportValidator } from './validator.js';
import { createAutoConnect, createPermissionNotice } from './connect.js';
import { installDiagnostics } from '../diagnostics/recorder.js';
import * as codec from './report-codec.js';
import * as table from './report-table.js';

export const DEVICE_TIMEOUT_LINE = '设备响应超时，写入结果待核对，请重新连接';
export { DEVICE_TIMEOUT_EVENT };

function appendToLog(win) {
  return (line) => {
    const el = win.document?.getElementById?.('log');
    if (el) el.textContent += `${line}\n`;
  };
}

export function installHidBridge({
  invoke, listen, window: win = globalThis, timers, platform, autoConnect = true,
  isUpdateRunning = () => false, migrationFailed = () => false, alreadyTested = () => false,
}) {
  const diagnostics = installDiagnostics({ invoke, window: win, timers });
  const caller = createNativeCaller({ invoke, diagnostics, timers });
  const os = platform ?? win.__TOVREN_PLATFORM__;
  let notice = null;
  const hid = createHidBridge({ caller, diagnostics, timers, permissionBlock: () => notice?.current() ?? null });

  win.tovrenDrainingDevices = win.tovrenDrainingDevices ?? new Set();
  // A time-out drops the selected receiver as if it had been unplugged.
  const onTimeout = (device) => {
    if (win.selectedDevice !== device) return;
    const Ctor = win.CustomEvent ?? globalThis.CustomEvent;
    const taken = win.dispatchEvent?.(new Ctor(DEVICE_TIMEOUT_EVENT, { detail: device, cancelable: true })) === false;
    if (!taken) {
      queue.invalidate(device);
      win.selectedDevice = null;
      win.dispatchEvent?.(new (win.CustomEvent ?? globalThis.CustomEvent)('tovren-receiver-disconnected', { detail: device }));
    }
    const line = win.document?.getElementById?.('result');
    if (line) { line.textContent = DEVICE_TIMEOUT_LINE; if (line.dataset) line.dataset.connected = 'false'; }
  };
  const queue = createHidQueue({ window: win, timers, onTimeout, draining: win.tovrenDrainingDevices });
  const busy = createBusyLock({ window: win, onIdle: () => queue.kick() });
  const validator = createReportValidator({ diagnostics, log: appendToLog(win) });

  try {
    Object.defineProperty(win.navigator, 'hid', { value: hid, configurable: true });
  } catch {
    win.navigator = { ...(win.navigator ?? {}), hid };
  }
  win.tovrenHidQueue = queue;
  win.busy = busy;
  if (typeof win.configBusy !== 'boolean') win.configBusy = false;
  win.tovrenReports = { ...table, ...codec, validate: validator.validate, decodeReply: validator.decodeReply };
  if (os === 'linux') {
    win.tovrenSyncHostWake = (on) => caller.call('host_wake_usb_set', { enabled: Boolean(on) });
  }

  let auto = null;
  notice = createPermissionNotice({
    caller, window: win, diagnostics, platform: os,
    reconnect: async () => { await hid.getDevices(); auto.tryConnect(); },
  });
  auto = createAutoConnect({ hid, notice, window: win, timers, isUpdateRunning, migrationFailed, alreadyTested });
  if (typeof listen === 'function') {
    listen('native-hid-status', (payload) => {
      if (autoConnect) auto.onStatusEvent(payload); else hid.applyStatusEvent(payload);
    });
  }
  if (autoConnect) {
    const begin = () => { auto.start(); };
    if (win.document && win.document.readyState !== 'complete') win.addEventListener?.('load', begin, { once: true });
    else begin();
  }
  return { hid, queue, busy, diagnostics, validator, autoConnect: auto, notice, caller };
}
