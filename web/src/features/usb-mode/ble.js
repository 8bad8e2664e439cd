// The BLE connection-interval panel (report 14): the faster-link switch, its rate and PHY lists,
// the state line, and the write that polls until the link settles on the requested interval.
import { reportIo, errorText, sleeper } from '../../kit/report-io.js';

export const BLE_REPORT = 14;
export const FULL_CONFIG_REPORT = 25;
export const FULL_BLOCK_BLE_OFFSET = 68;
export const CODE = Object.freeze({ r400: 2, r266: 3, r200: 4, off: 6 });
export const DEFAULT_TARGET = CODE.r200;
export const RATE_OF = Object.freeze({ 2: 400, 3: 266, 4: 200, 6: 133 });
export const UNIT_MS = 1.25;
export const POLL_MS = 200;
export const POLL_LIMIT_MS = 8000;
export const NEGOTIATION_MS = 60_000;
const STATE = { idle: 0, negotiating: 1, settled: 2, failed: 3 };
const PHY = { none: 0, m1: 1, m2: 2 };

export const BLE_TEXTS = Object.freeze({
  initial: '连接后读取 · 实验功能',
  unsupported: '需更新支持 200Hz 的实验固件',
  targetUnavailable: '当前固件不支持预设目标档位，请选择可用档位。',
  failed: (error, rate) => `保存或协商未确认：0x${error.toString(16)} · 目标 ${rate}，可重新选择重试`,
  kept: (rate) => `已保留超频档位 ${rate}Hz · 手柄连接后恢复`,
  negotiating: '正在协商，请稍候…',
  enabled: (ms) => `已启用 · 实际间隔 ${ms}ms · 断连重连后自动恢复`,
  notAtTarget: (ms) => `超频目标已保留 · 实际间隔 ${ms}ms，尚未确认目标档位`,
  off: (ms) => `已关闭 · 实际间隔 ${ms}ms`,
  offUnlinked: '超频已关闭 · 手柄未连接，设置仍可保存',
  phyHint: ' · 当前全局 PHY 偏好为 1M，可单独选择 2M',
  waiting: '等待设备空闲…',
  saving: '正在保存并应用，请稍候…',
  refused: (error) => `设备拒绝请求：0x${error.toString(16)}`,
  negotiationFailed: (event) => `协商失败：${event}`,
  timeout: '协商超时，实际模式未确认，请刷新状态',
  phyNotSaved: '间隔已确认，但 PHY 偏好未保存，请重新读取后重试',
  phySaved: (p) => `PHY 偏好已保存为 ${p}M，实际链路 PHY 尚未确认。`,
  done: (code, saved) => `蓝牙回报率：${code === CODE.off ? '默认约 133Hz' : `${RATE_OF[code]}Hz`}，${saved ? '设置已保存，等待手柄连接后协商' : '实际连接间隔已回读确认，断连后保留目标'}。`,
  unconfirmed: (msg) => `切换未确认：${msg}`,
});

const codeOf = (v) => (v === 0 ? DEFAULT_TARGET : v);
const msOf = (units) => String(Number((units * UNIT_MS).toFixed(4)));

// The view of one report-14 read: a preset being applied counts as selected and negotiating.
export function interpret(rec, presetCode = rec.presetCode) {
  const view = {
    supported: rec.supported === 1, connected: rec.connected === 1, selected: rec.selected === 1, units: rec.units,
    state: rec.state, error: rec.error, minimum: codeOf(rec.minimumCode), target: codeOf(rec.targetUnits),
    phy: rec.phy, phySelection: rec.phy !== PHY.none, token: rec.token, event: rec.event, negotiating: rec.state === STATE.negotiating,
  };
  if ([2, 3, 4, 6].includes(presetCode)) {
    view.selected = presetCode < CODE.off;
    view.negotiating = true;
    view.target = presetCode;
  }
  return view;
}

export function stateLine(v) {
  if (!v.supported) return BLE_TEXTS.unsupported;
  const rate = `${RATE_OF[v.target]}Hz`;
  let text;
  if (v.selected && v.target < v.minimum) text = BLE_TEXTS.targetUnavailable;
  else if (v.state === STATE.failed) text = BLE_TEXTS.failed(v.error, v.selected ? rate : '默认');
  else if (!v.connected && v.selected) text = BLE_TEXTS.kept(RATE_OF[v.target]);
  else if (v.connected && v.negotiating) text = BLE_TEXTS.negotiating;
  else if (v.selected && v.units === v.target) text = BLE_TEXTS.enabled(msOf(v.units));
  else if (v.selected) text = BLE_TEXTS.notAtTarget(msOf(v.units));
  else if (v.connected) text = BLE_TEXTS.off(msOf(v.units));
  else text = BLE_TEXTS.offUnlinked;
  if (v.selected && v.target === CODE.r400 && v.phySelection && v.phy === PHY.m1) text += BLE_TEXTS.phyHint;
  return text;
}

// `usbMode` is the mode panel's control (a BLE command blocks a mode switch while it runs);
// `log(line)` the connection log; `hooks.fullConfigBleCode(io)` may answer the BLE byte of the
// receiver's full configuration when report 14 names no preset; `hooks.recordBleCode(code)` hears a
// confirmed change.
export function createBleInterval({ window: win = globalThis, timers = {}, usbMode, log = () => {}, hooks = {} } = {}) {
  const doc = win.document;
  const now = timers.now ?? (() => Date.now());
  const sleep = sleeper(timers);
  const el = (id) => doc.getElementById(id);
  const state = {
    receiver: null, supported: false, fullConfig: false, view: null, counter: 0, target: DEFAULT_TARGET, phy: PHY.m1,
    deadline: null, busy: false, sticky: null,
  };

  const line = (text) => { const e = el('bleIntervalState'); if (e) e.textContent = text; };

  function renderControls() {
    const toggle = el('bleIntervalToggle');
    const rate = el('bleIntervalRate');
    const phy = el('bleIntervalPhy');
    const v = state.view;
    const usable = Boolean(state.receiver && state.supported && v?.supported) && !state.busy;
    if (toggle) { toggle.disabled = !usable; if (v) toggle.checked = v.selected; }
    if (rate) {
      rate.disabled = !usable;
      for (const option of rate.options) option.disabled = Boolean(v) && Number(option.value) < v.minimum;
      rate.value = String(state.target);
    }
    if (phy) {
      const locked = state.target === CODE.r400;
      phy.disabled = !usable || !v?.phySelection || locked;
      phy.value = String(locked ? PHY.m2 : state.phy);
    }
  }

  function take(v) {
    state.view = v;
    if (v.selected) state.target = v.target;
    if (v.phySelection) state.phy = v.phy;
    if (v.negotiating) state.deadline = now() + NEGOTIATION_MS;
    else if (v.state === STATE.settled && (!v.selected || v.units === v.target)) state.deadline = null;
    // A failed change stays on the line while the background reads show the same state.
    const key = JSON.stringify(v);
    if (state.sticky && state.sticky.key !== key) state.sticky = null;
    line(state.sticky ? state.sticky.text : stateLine(v));
    renderControls();
  }

  async function readView(io) {
    const r = reportIo(io, win);
    const rec = await r.get(BLE_REPORT);
    let preset = rec.presetCode;
    if (preset === 0 && state.fullConfig && typeof hooks.fullConfigBleCode === 'function') {
      const code = await hooks.fullConfigBleCode(io);
      if ([2, 3, 4, 6].includes(code)) preset = code;
    }
    return { rec, view: interpret(rec, preset) };
  }

  // Reads report 14 through an open device and shows it.
  async function refresh(io) {
    if (!state.supported) return undefined;
    const { view } = await readView(io);
    take(view);
    return view;
  }

  async function write(io, { on, target, phyWanted }) {
    const r = reportIo(io, win);
    const token = (state.counter + 1) & 0xff;
    state.counter = token;
    const phySelection = Boolean(state.view?.phySelection);
    const phy = phySelection ? (target === CODE.r400 || phyWanted === PHY.m2 ? PHY.m2 : PHY.m1) : PHY.none;
    const sentTarget = !on || target === DEFAULT_TARGET ? 0 : target;
    await r.set(BLE_REPORT, { selected: on ? 1 : 0, token, target: sentTarget, phy });
    const wanted = on ? target : CODE.off;
    const started = now();
    for (let first = true; ; first = false) {
      if (!first) {
        if (now() - started >= POLL_LIMIT_MS) throw new Error(BLE_TEXTS.timeout);
        await sleep(POLL_MS);
      }
      const rec = await r.get(BLE_REPORT);
      if (rec.token !== token) continue;
      const storedTarget = rec.selected ? codeOf(rec.targetUnits) : CODE.off;
      let outcome = null;
      if (rec.state === STATE.failed) throw new Error(BLE_TEXTS.refused(rec.error));
      if (!rec.connected && rec.state === STATE.settled && storedTarget === wanted) outcome = 'saved';
      else if (rec.state === STATE.settled && rec.units === wanted) outcome = 'confirmed';
      else if (rec.state === STATE.settled && rec.event > 0 && rec.selected !== (on ? 1 : 0)) {
        throw new Error(BLE_TEXTS.negotiationFailed(rec.event));
      }
      if (!outcome) continue;
      take(interpret(rec, 0));
      hooks.recordBleCode?.(wanted);
      if (phy !== PHY.none) {
        if (rec.phy !== phy) throw new Error(BLE_TEXTS.phyNotSaved);
        log(BLE_TEXTS.phySaved(phy));
      }
      log(BLE_TEXTS.done(wanted, outcome === 'saved'));
      return outcome;
    }
  }

  // A change of the switch, the rate or the PHY list.
  async function change() {
    const device = win.selectedDevice;
    if (!device || device !== state.receiver || state.busy || !state.view?.supported) { renderControls(); return; }
    const on = Boolean(el('bleIntervalToggle')?.checked);
    const target = Number(el('bleIntervalRate')?.value ?? state.target);
    const phyWanted = Number(el('bleIntervalPhy')?.value ?? state.phy);
    const before = { target: state.target, phy: state.phy };
    state.target = target;
    if (target !== CODE.r400) state.phy = phyWanted;
    state.busy = true;
    state.sticky = null;
    renderControls();
    line(BLE_TEXTS.waiting);
    const current = () => win.selectedDevice === device && state.receiver === device;
    try {
      await win.tovrenHidQueue.run(device, async (d) => {
        usbMode?.block('ble', true);
        try {
          line(BLE_TEXTS.saving);
          try {
            await write(d, { on, target, phyWanted });
          } catch (error) {
            // Show what the receiver now holds; when that fails too, put the controls back.
            try { await refresh(d); } catch { Object.assign(state, before); }
            throw error;
          }
        } finally {
          usbMode?.block('ble', false);
        }
      }, { lockUI: false, isCurrent: current });
    } catch (error) {
      if (current()) {
        const text = BLE_TEXTS.unconfirmed(errorText(error));
        state.sticky = { text, key: JSON.stringify(state.view) };
        line(text);
      }
    } finally {
      state.busy = false;
      renderControls();
    }
  }

  function bind() {
    for (const id of ['bleIntervalToggle', 'bleIntervalRate', 'bleIntervalPhy']) el(id)?.addEventListener('change', change);
    line(BLE_TEXTS.initial);
    renderControls();
  }

  function connect(ctx) {
    state.receiver = ctx.device;
    state.supported = Boolean(ctx.caps?.bleInterval);
    state.fullConfig = Boolean(ctx.caps?.fullConfiguration);
    state.view = null;
    state.deadline = null;
    if (!state.supported) line(BLE_TEXTS.unsupported);
    renderControls();
  }

  function reset() {
    Object.assign(state, { receiver: null, supported: false, view: null, deadline: null, busy: false, sticky: null });
    line(BLE_TEXTS.initial);
    renderControls();
  }

  return {
    bind, connect, reset, refresh, change, write,
    negotiating: () => state.deadline !== null && now() < state.deadline,
    state: () => ({ ...state }),
  };
}
