// USB output mode: the mode list in the top bar (#usbMode, #usbModeState), its read at connect and
// with the runtime refresh, and the switch, after which the receiver restarts under its new identity.
// `control` is the handle the USB-mode install hands to the features that read the current mode
// (current(): 0-3 or null) or block the switch.
import { USB_MODE_NAMES } from '../../hid/report-table.js';
import { reportIo, randomByte, errorText } from '../../kit/report-io.js';
import { MODE_EVENT } from '../../kit/events.js';
import { pageLockHeld } from '../../kit/busy.js';

export const MODE_REPORT = 16;
export const SWITCH_SETTLE_MS = 3000;
export const LIST_ORDER = Object.freeze([0, 2, 3, 1]);
const LOCK_NAME = 'usbModeSwitch';

export const MODE_TEXTS = Object.freeze({
  unsupported: '模式切换需更新固件',
  reading: '当前：读取中…',
  current: (m, error) => `当前：${USB_MODE_NAMES[m]}${error ? ` · 上次切换或加载失败（${error}），可重试` : ''}`,
  readFailed: (msg) => `当前模式未确认：${msg}`,
  waiting: (m) => `等待设备空闲，准备切至 ${USB_MODE_NAMES[m]}…`,
  calibrating: '请等待校准或保存结束',
  switchFailed: (e) => `设备切换失败：${e}`,
  notConfirmed: '切换请求未被设备确认',
  switching: (m, t) => `当前：${USB_MODE_NAMES[m]} · 正在切至 ${USB_MODE_NAMES[t]}，重启后请重新连接`,
  unsettled: '切换结果待确认，请重新连接接收器',
  unconfirmed: (msg) => `切换未确认：${msg}，请重新连接读取实际模式`,
  restarted: '已重启切换，请重新连接确认模式',
  disconnected: '当前：未连接',
});

export function createUsbMode({ window: win = globalThis, timers = {}, random } = {}) {
  const doc = win.document;
  const setT = timers.setTimeout ?? globalThis.setTimeout.bind(globalThis);
  const clearT = timers.clearTimeout ?? globalThis.clearTimeout.bind(globalThis);
  const state = { receiver: null, supported: false, mode: null, pending: null, settleTimer: null, disabled: false, busy: false };
  const blockers = new Set();
  const list = () => doc.getElementById('usbMode');
  const line = (text) => { const el = doc.getElementById('usbModeState'); if (el) el.textContent = text; };

  function publish(mode) {
    state.mode = mode;
    const Ctor = win.CustomEvent ?? globalThis.CustomEvent;
    win.dispatchEvent?.(new Ctor(MODE_EVENT, { detail: { mode } }));
  }

  function renderList() {
    const el = list();
    if (!el) return;
    if (state.mode !== null) el.value = String(state.mode);
    el.disabled = !state.receiver || !state.supported || state.disabled || state.pending !== null || state.busy;
  }

  // No while a stick calibration shows or a calibration, gyro, stand-by, BLE or LED-slot command runs.
  function canSwitch() {
    if (typeof win.calibrationActive === 'function' && win.calibrationActive() === true) return false;
    if (win.calibrationActive === true) return false;
    return blockers.size === 0;
  }

  function show(rec) {
    publish(rec.mode);
    // After an unsettled switch the line keeps asking for a reconnect.
    if (!state.disabled) line(MODE_TEXTS.current(rec.mode, rec.error));
    renderList();
  }

  // Reads report 16 through an open device (inside a job or the connect).
  async function refresh(io) {
    if (!state.supported || state.pending !== null) return;
    try {
      show(await reportIo(io, win).get(MODE_REPORT));
    } catch (error) {
      if (!state.busy) line(MODE_TEXTS.readFailed(errorText(error)));
      throw error;
    }
  }

  function release() {
    if (state.settleTimer !== null) clearT(state.settleTimer);
    state.settleTimer = null;
    win.busy?.force?.(LOCK_NAME, false);
  }

  function returnToCurrent() { renderList(); }

  async function choose(target) {
    const device = win.selectedDevice;
    if (!device || device !== state.receiver || state.pending !== null || state.busy || target === state.mode) { renderList(); return; }
    // A background read does not refuse the switch: the switch job queues behind it.
    if (pageLockHeld(win) || !canSwitch()) { returnToCurrent(); return; }
    const current = () => win.selectedDevice === device && state.receiver === device;
    state.busy = true;
    line(MODE_TEXTS.waiting(target));
    renderList();
    try {
      await win.tovrenHidQueue.run(device, async (d) => {
        if (!canSwitch()) throw new Error(MODE_TEXTS.calibrating);
        const io = reportIo(d, win);
        const token = randomByte(random);
        await io.set(MODE_REPORT, { target, token });
        state.pending = target;
        win.busy?.force?.(LOCK_NAME, true);
        const rec = await io.get(MODE_REPORT);
        if (rec.error !== 0) throw new Error(MODE_TEXTS.switchFailed(rec.error));
        if (rec.pending !== target || rec.token !== token) throw new Error(MODE_TEXTS.notConfirmed);
        line(MODE_TEXTS.switching(rec.mode, target));
        // A receiver that is still here after the restart time did not restart.
        state.settleTimer = setT(() => {
          state.settleTimer = null;
          if (!current() || state.pending === null) return;
          state.pending = null;
          state.disabled = true;
          line(MODE_TEXTS.unsettled);
          release();
          renderList();
        }, SWITCH_SETTLE_MS);
      }, { lockUI: true, isCurrent: current });
    } catch (error) {
      state.pending = null;
      release();
      if (current()) line(MODE_TEXTS.unconfirmed(errorText(error)));
    } finally {
      state.busy = false;
      renderList();
    }
  }

  function bind() {
    const el = list();
    if (!el) return;
    // The page's list order: DS5, DSE, TOVREN, Xbox.
    const options = [...el.options];
    if (options.length === LIST_ORDER.length) {
      for (const mode of LIST_ORDER) {
        const option = options.find((o) => Number(o.value) === mode);
        if (option) el.append(option);
      }
    }
    el.addEventListener('change', () => choose(Number(el.value)));
  }

  const panel = {
    async connect(ctx) {
      state.receiver = ctx.device;
      state.disabled = false;
      state.pending = null;
      state.supported = Boolean(ctx.caps?.usbMode);
      if (!state.supported) { line(MODE_TEXTS.unsupported); renderList(); return; }
      line(MODE_TEXTS.reading);
      try {
        const rec = await reportIo(ctx.io, win).get(MODE_REPORT);
        if (!ctx.isCurrent()) return;
        ctx.facts.usbMode = rec.mode;
        show(rec);
      } catch (error) {
        if (ctx.isCurrent()) line(MODE_TEXTS.readFailed(errorText(error)));
      }
      renderList();
    },
    reset() {
      const wasPending = state.pending !== null;
      release();
      state.receiver = null;
      state.pending = null;
      state.disabled = false;
      state.busy = false;
      line(wasPending ? MODE_TEXTS.restarted : MODE_TEXTS.disconnected);
      renderList();
    },
  };

  const control = {
    canSwitch,
    // Other panels name the command that must not be cut by a mode switch while it runs.
    block(name, on) { if (on) blockers.add(name); else blockers.delete(name); },
    refresh,
    current: () => state.mode,
    pending: () => state.pending,
    choose,
  };
  return { panel, control, bind, state: () => ({ ...state }) };
}
