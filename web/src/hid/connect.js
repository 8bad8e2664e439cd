// Auto-connect of the desktop host, the Linux device-permission notice and the host-wake sync.
// Auto-connect only clicks the page's connect button (#test); the connection itself is the page's.
import { MAINTENANCE_VENDOR_ID, MAINTENANCE_PRODUCT_ID } from './report-table.js';
import { errorText } from './native-call.js';

export const AUTO_CONNECT_INTERVAL_MS = 3000;
export const MAINTENANCE_TEXT = '接收器处于升级维护模式。若上次更新中断，请在“设置 → 接收器更新”核对状态后重新开始更新，完成修复。';
export const NOT_CONNECTED_TEXT = '尚未连接';
export const REPAIR_BUTTON_TEXT = '修复设备权限';
export const REPAIRING_BUTTON_TEXT = '正在修复权限…';
export const REPAIRING_LINE_TEXT = '正在请求系统授权修复 Linux 设备权限…';
const REPAIR_FAILED_PREFIX = '权限修复未完成：';
const REPAIR_BUTTON_ID = 'hidPermissionRepair';

export const isMaintenance = (device) => device?.vendorId === MAINTENANCE_VENDOR_ID && device?.productId === MAINTENANCE_PRODUCT_ID;

// The permission status the native side answers on Linux (null elsewhere or when nothing blocks):
// { blocked, message, reason, driver, rulesInstalled, canRepair }.
export function createPermissionNotice({ caller, window: win, diagnostics, platform, reconnect = async () => {} }) {
  const linux = platform === 'linux';
  let block = null;
  let lastLogged = null;
  const doc = () => win.document;
  const line = () => doc()?.getElementById?.('result');
  const connected = () => line()?.dataset?.connected === 'true';
  const setLine = (text) => { const el = line(); if (el && !connected()) el.textContent = text; };

  function removeButton() {
    doc()?.getElementById?.(REPAIR_BUTTON_ID)?.remove();
  }

  function showButton() {
    const d = doc();
    if (!d?.createElement || d.getElementById(REPAIR_BUTTON_ID)) return;
    const button = d.createElement('button');
    button.id = REPAIR_BUTTON_ID;
    button.type = 'button';
    button.textContent = REPAIR_BUTTON_TEXT;
    button.addEventListener('click', () => { repair(button); });
    const anchor = line();
    if (anchor?.after) anchor.after(button); else d.body?.appendChild(button);
  }

  async function repair(button) {
    button.disabled = true;
    button.textContent = REPAIRING_BUTTON_TEXT;
    setLine(REPAIRING_LINE_TEXT);
    try {
      await caller.call('linux_repair_permissions', {});
      await reconnect();
    } catch (error) {
      setLine(`${REPAIR_FAILED_PREFIX}${errorText(error)}`);
    } finally {
      button.disabled = false;
      button.textContent = REPAIR_BUTTON_TEXT;
    }
  }

  async function refresh() {
    if (!linux) return null;
    let status;
    try {
      status = await caller.call('linux_hid_permission_status', {});
    } catch {
      return block;
    }
    if (status && status.blocked) {
      block = status;
      setLine(String(status.message ?? ''));
      if (status.canRepair) showButton(); else removeButton();
      const key = JSON.stringify([status.reason, status.driver, status.rulesInstalled]);
      if (key !== lastLogged) {
        lastLogged = key;
        diagnostics?.record('warn', 'receiver.linux_permission_blocked', status);
      }
    } else if (block) {
      end();
      setLine(NOT_CONNECTED_TEXT);
    }
    return block;
  }

  function end() {
    block = null;
    lastLogged = null;
    removeButton();
  }

  // A receiver became current (after a repair, or plugged in elsewhere): the block is over, and
  // the connection line now belongs to the connection.
  function dismiss() {
    if (block) end();
  }

  return { refresh, dismiss, current: () => block };
}

// Options: hid (the bridge), notice, window, timers, and the page's own conditions:
// isUpdateRunning() (a receiver update runs), migrationFailed() (stored preset data was invalid),
// alreadyTested(device) (this connection passed the connect test but cannot be selected: a receiver
// without the gains capability; testing it again every cycle would reset the page for nothing).
export function createAutoConnect({
  hid, notice, window: win, timers = {}, isUpdateRunning = () => false, migrationFailed = () => false,
  alreadyTested = () => false,
}) {
  const setT = timers.setTimeout ?? globalThis.setTimeout.bind(globalThis);
  const clearT = timers.clearTimeout ?? globalThis.clearTimeout.bind(globalThis);
  let trying = false;
  let timer = null;
  let stopped = false;

  const doc = () => win.document;
  const line = () => doc()?.getElementById?.('result');

  function tryConnect() {
    if (trying || migrationFailed()) return false;
    const d = doc();
    if (d?.visibilityState === 'hidden') return false;
    if (typeof win.configBusy !== 'boolean' || win.configBusy) return false;
    if (!win.selectedDevice && d && d.readyState !== 'complete') return false;
    const device = hid.current();
    if (!device || device === win.selectedDevice || alreadyTested(device) === true) return false;
    if (isMaintenance(device)) {
      const el = line();
      if (el && el.dataset?.connected !== 'true') el.textContent = MAINTENANCE_TEXT;
      return false;
    }
    const button = d?.getElementById?.('test');
    // A disabled button means the page's own connection attempt is still running.
    if (!button || button.disabled) return false;
    trying = true;
    try { button.click(); } finally { trying = false; }
    return true;
  }

  async function cycle() {
    try {
      await hid.getDevices();
    } catch { /* the next cycle asks again */ }
    await noticeFor();
    tryConnect();
  }

  async function noticeFor() {
    if (!hid.current()) await notice?.refresh();
    else notice?.dismiss?.();
  }

  function schedule() {
    if (stopped) return;
    timer = setT(async () => {
      timer = null;
      if (!isUpdateRunning()) await cycle();
      schedule();
    }, AUTO_CONNECT_INTERVAL_MS);
  }

  return {
    async start() { stopped = false; await cycle(); schedule(); },
    stop() { stopped = true; if (timer !== null) clearT(timer); timer = null; },
    async onStatusEvent(info) {
      hid.applyStatusEvent(info);
      await noticeFor();
      tryConnect();
    },
    tryConnect,
    cycle,
  };
}
