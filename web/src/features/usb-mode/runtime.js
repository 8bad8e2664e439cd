// The runtime panel: battery, charging, voltage, chip temperature (report 9), the BLE and USB
// report rates and the motor output (report 13), polled in the background as passive queue jobs.
import { decodeReply, reportIo, errorText } from '../../kit/report-io.js';

export const STATUS_REPORT = 9;
export const RATES_REPORT = 13;
export const POLL_KEY = 'runtime-poll';
export const FAST_MS = 200;
export const SLOW_MS = 2000;
export const FULL_EVERY = 10;
export const SAMPLE_RESET_MS = 10_000;
export const MIN_SAMPLE_MS = 500;
export const MAX_RATE = 8000;
export const VOLTAGE_MAX_AGE_MS = 5000;
export const LEVELS = 7;
const UNKNOWN_AGE = 0xffffffff;
const BACKOFF_BASE_MS = 250;
const BACKOFF_MAX_MS = 5000;
const BACKOFF_MAX_EXP = 5;

export const RUNTIME_TEXTS = Object.freeze({
  notLinked: '手柄尚未通过 BLE 连接。',
  level: (l) => `${l} / ${LEVELS} 档`,
  levelAge: (s) => `沿用最近有效放电档位，档位更新约 ${s} 秒前。`,
  levelAgeUnknown: '最近有效放电档位，采样时间未知。',
  noLevel: '已连接，尚无有效的放电档位；等待现有采样流程。',
  charging: '充电中',
  notCharging: '未充电',
  chargeUnknown: '充电状态未知',
  chargeMark: 'ϟ',
  voltageTitle: (mv) => `${mv} mV · FD2 电压遥测`,
  voltageUnknown: '电压未知',
  voltageWaiting: '等待有效 FD2 电压遥测。',
  temperatureTitle: 'ESP32-S3 芯片内部温度',
  temperatureNone: '—',
  temperatureNoneTitle: '温度暂不可用或固件未提供',
  ratesUnsupported: '需更新固件以显示回报率',
  sampling: '正在采样…',
  counterReset: '计数已重置，重新采样…',
  bleDown: '未连接',
  usbDown: '未就绪',
  motorUnsupported: '软件输出：需更新固件',
  motorUnlinked: '软件输出：手柄未连接',
  motorIdle: '软件输出：等待振动指令',
  motor: (r) => `软件输出 L ${r.left} / R ${r.right} · 近2秒峰值 ${r.leftPeak} / ${r.rightPeak} · 触顶 ${(r.leftFull / 10).toFixed(1)}% / ${(r.rightFull / 10).toFixed(1)}%`,
  linkTrouble: '连接异常',
  statusFailed: (m) => `状态读取失败：${m}`,
  ratesFailed: (m) => `回报率读取失败：${m}`,
  notRead: '尚未读取',
  waitingData: '等待真实手柄数据。',
  afterConnect: '连接接收器后显示',
  levelUnknown: '电量未知',
});

export const toneOf = (level) => (level <= 1 ? 'red' : level <= 3 ? 'amber' : 'green');

// Rates from two report-13 samples; answers { sample, ble, usb, text } where `sample` is the
// sample to keep, and ble/usb are Hz or null, text a state line ('' when the rates are shown).
export function nextRates(prev, rec) {
  const sample = { time: rec.time, ble: rec.ble, usb: rec.usb, epoch: rec.epoch, flags: rec.flags };
  const elapsed = prev ? (rec.time - prev.time) >>> 0 : 0;
  if (!prev || elapsed > SAMPLE_RESET_MS || rec.epoch !== prev.epoch || rec.flags !== prev.flags) {
    return { sample, ble: null, usb: null, text: RUNTIME_TEXTS.sampling, fresh: true };
  }
  if (elapsed < MIN_SAMPLE_MS) return { sample: prev, ble: null, usb: null, text: null };
  const ble = (((rec.ble - prev.ble) >>> 0) * 1000) / elapsed;
  const usb = (((rec.usb - prev.usb) >>> 0) * 1000) / elapsed;
  if (ble > MAX_RATE || usb > MAX_RATE) return { sample, ble: null, usb: null, text: RUNTIME_TEXTS.counterReset, fresh: true };
  return { sample, ble, usb, text: '' };
}

export function motorText(rec) {
  if (!rec.motor) return RUNTIME_TEXTS.motorUnsupported;
  if (!(rec.flags & 1)) return RUNTIME_TEXTS.motorUnlinked;
  if (!rec.vibrating) return RUNTIME_TEXTS.motorIdle;
  return RUNTIME_TEXTS.motor(rec);
}

export const backoffMs = (n) => Math.min(BACKOFF_MAX_MS, BACKOFF_BASE_MS * 2 ** Math.min(BACKOFF_MAX_EXP, n));

// `mode` is the USB-mode panel, `ble` the BLE-interval panel; `hooks.onFullRefresh` (io) functions
// run after a full refresh (algorithm state, LED slot); `hooks.onPoll` (io) after every poll;
// `hooks.allowHidden()` says whether polling goes on while the page is hidden (battery notices).
export function createRuntime({ window: win = globalThis, timers = {}, mode, ble, hooks = {} } = {}) {
  const doc = win.document;
  const setT = timers.setTimeout ?? globalThis.setTimeout.bind(globalThis);
  const clearT = timers.clearTimeout ?? globalThis.clearTimeout.bind(globalThis);
  const now = timers.now ?? (() => Date.now());
  const el = (id) => doc.getElementById(id);
  const text = (id, value, title) => {
    const e = el(id);
    if (!e) return;
    e.textContent = value;
    if (title !== undefined) e.title = title;
  };
  const state = {
    receiver: null, supported: false, rates: false, motor: false, sample: null, failures: 0, backoffUntil: 0,
    timer: null, tick: 0, pace: SLOW_MS,
  };

  function showCells(level, tone) {
    const cells = doc.querySelectorAll('#runtimePanel .battery-cell');
    cells.forEach((cell, i) => { cell.dataset.filled = String(level !== null && i < level); });
    const icon = doc.querySelector('#runtimePanel .battery-icon');
    if (icon) icon.dataset.tone = tone ?? '';
  }

  function showStatus(r) {
    const chargingOn = r.chargingKnown === 1 && r.charging === 1;
    if (!r.connected) {
      showCells(null, null);
      text('batteryLevel', RUNTIME_TEXTS.levelUnknown);
      text('batteryMeta', RUNTIME_TEXTS.notLinked);
    } else if (r.levelValid) {
      showCells(r.level, chargingOn ? 'amber' : toneOf(r.level));
      text('batteryLevel', RUNTIME_TEXTS.level(r.level));
      text('batteryMeta', r.levelAgeMs === UNKNOWN_AGE ? RUNTIME_TEXTS.levelAgeUnknown : RUNTIME_TEXTS.levelAge(Math.floor(r.levelAgeMs / 1000)));
    } else {
      showCells(null, chargingOn ? 'amber' : null);
      text('batteryLevel', RUNTIME_TEXTS.levelUnknown);
      text('batteryMeta', RUNTIME_TEXTS.noLevel);
    }
    const mark = doc.querySelector('#runtimePanel .charge-mark');
    if (mark) { mark.hidden = !chargingOn; mark.title = RUNTIME_TEXTS.charging; }
    text('chargeState', chargingOn ? RUNTIME_TEXTS.charging : r.chargingKnown ? RUNTIME_TEXTS.notCharging : RUNTIME_TEXTS.chargeUnknown);
    if (r.voltageValid && r.voltageAgeMs <= VOLTAGE_MAX_AGE_MS) {
      text('batteryVoltage', `${(r.voltageMv / 1000).toFixed(3)} V`, RUNTIME_TEXTS.voltageTitle(r.voltageMv));
    } else text('batteryVoltage', RUNTIME_TEXTS.voltageUnknown, RUNTIME_TEXTS.voltageWaiting);
    if (r.temperatureValid) text('receiverTemperature', `${(r.temperature / 100).toFixed(1)} °C`, RUNTIME_TEXTS.temperatureTitle);
    else text('receiverTemperature', RUNTIME_TEXTS.temperatureNone, RUNTIME_TEXTS.temperatureNoneTitle);
    // The trigger switch and the battery notices read the same record.
    const Ctor = win.CustomEvent ?? globalThis.CustomEvent;
    win.dispatchEvent?.(new Ctor('tovren-runtime-status', { detail: r }));
  }

  function showRates(rec) {
    state.motor = rec.motor;
    text('motorOutput', motorText(rec));
    const next = nextRates(state.sample, rec);
    state.sample = next.sample;
    if (next.text === null) return;
    if (next.text) {
      text('rateState', next.text);
      return;
    }
    text('rateState', '');
    text('bleRate', rec.flags & 1 ? `${next.ble.toFixed(1)} Hz` : RUNTIME_TEXTS.bleDown);
    text('usbRate', rec.flags & 2 ? `${next.usb.toFixed(1)} Hz` : RUNTIME_TEXTS.usbDown);
  }

  // A malformed rate or motor block is shown in its own line; a broken reply fails the poll.
  function takeRates(view) {
    let rec;
    try {
      rec = decode(view, RATES_REPORT);
    } catch (error) {
      if (!error || error.name !== 'ReportError' || /length/.test(error.reason)) throw error;
      text(error.reason === 'motor' ? 'motorOutput' : 'rateState', error.message);
      return;
    }
    showRates(rec);
  }

  function showFailure(error) {
    const m = errorText(error);
    text('receiverTemperature', RUNTIME_TEXTS.linkTrouble);
    text('batteryMeta', RUNTIME_TEXTS.statusFailed(m));
    text('rateState', RUNTIME_TEXTS.ratesFailed(m));
  }

  const decode = (view, id) => decodeReply(win, view, id);

  async function runHooks(list, io) {
    for (const fn of list ?? []) {
      try { await fn(io); } catch { /* a neighbour's refresh shows its own failure */ }
    }
  }

  // Reports 9 and 13, then the BLE interval, the neighbours' refreshes and the USB mode; answers
  // the runtime record.
  async function fullRefresh(io) {
    const r = reportIo(io, win);
    const status = await r.get(STATUS_REPORT);
    showStatus(status);
    if (state.rates) takeRates(await io.receiveFeatureReport(RATES_REPORT));
    await safely(() => ble?.refresh(io));
    await runHooks(hooks.onFullRefresh, io);
    await safely(() => mode?.refresh(io));
    return status;
  }

  // A full refresh inside a job that already holds the receiver (the trigger switch's): answers
  // the runtime record, or null when this receiver has no runtime panel. A failure shows the
  // panel's failure texts and is thrown on.
  async function refreshIn(io) {
    const device = win.selectedDevice;
    if (!device || device !== state.receiver || !state.supported) return null;
    try {
      return await fullRefresh(io);
    } catch (error) {
      if (win.selectedDevice === device) showFailure(error);
      throw error;
    }
  }

  async function safely(fn) { try { await fn(); } catch { /* each panel shows its own read failure */ } }

  const focusedControl = () => {
    const a = doc.activeElement;
    if (!a || a === doc.body) return false;
    return (a.tagName === 'INPUT' && a.type === 'range') || a.tagName === 'SELECT' || a.id === 'presetName';
  };
  const setupOpen = () => Boolean(el('setupDialog')?.open);
  const hidden = () => doc.visibilityState === 'hidden';
  const allowHidden = () => Boolean(hooks.allowHidden?.());

  function schedule(ms = state.pace) {
    if (state.timer !== null) clearT(state.timer);
    state.timer = setT(() => { state.timer = null; poll(); }, ms);
  }

  async function poll() {
    const device = win.selectedDevice;
    if (!device || device !== state.receiver || !state.supported) return;
    const skip = (hidden() && !allowHidden()) || setupOpen() || now() < state.backoffUntil
      || (state.pace === SLOW_MS && focusedControl());
    if (skip) { schedule(); return; }
    state.tick += 1;
    const light = state.pace === FAST_MS && !(state.tick % FULL_EVERY === 0 && !focusedControl());
    const queue = win.tovrenHidQueue;
    try {
      await queue.run(device, async (d) => {
        if (light) {
          takeRates(await queue.passiveRead(d, RATES_REPORT));
          if (ble?.negotiating()) await ble.refresh(d);
        } else {
          const ids = state.rates ? [STATUS_REPORT, RATES_REPORT] : [STATUS_REPORT];
          const views = await queue.passiveReadBatch(d, ids);
          showStatus(decode(views[0], STATUS_REPORT));
          if (state.rates) takeRates(views[1]);
          await safely(() => ble?.refresh(d));
        }
        await runHooks(hooks.onPoll, d);
      }, { priority: 'passive', coalesceKey: POLL_KEY, lockUI: false, allowHidden: allowHidden(),
        isCurrent: () => win.selectedDevice === device });
      state.failures = 0;
    } catch (error) {
      if (win.selectedDevice !== device) return;
      showFailure(error);
      state.backoffUntil = now() + backoffMs(state.failures);
      state.failures += 1;
    }
    if (win.selectedDevice === device && state.receiver === device) schedule();
  }

  function showDisconnected() {
    showCells(null, null);
    text('batteryLevel', RUNTIME_TEXTS.levelUnknown);
    text('chargeState', RUNTIME_TEXTS.notRead);
    text('batteryMeta', RUNTIME_TEXTS.waitingData);
    text('batteryVoltage', RUNTIME_TEXTS.voltageUnknown);
    text('rateState', RUNTIME_TEXTS.afterConnect);
    text('motorOutput', RUNTIME_TEXTS.afterConnect);
    for (const id of ['bleRate', 'usbRate', 'receiverTemperature']) text(id, '--', '');
    const mark = doc.querySelector('#runtimePanel .charge-mark');
    if (mark) mark.hidden = true;
  }

  // The panel is hidden in the TOVREN mode.
  function applyMode(m) {
    const panel = el('runtimePanel');
    if (panel) panel.hidden = m === 3;
  }

  // The read button and the trigger switch ask for a full refresh as an interactive job.
  async function refresh() {
    const device = win.selectedDevice;
    if (!device || device !== state.receiver || !state.supported) return;
    try {
      await win.tovrenHidQueue.run(device, (d) => fullRefresh(d), { lockUI: true, isCurrent: () => win.selectedDevice === device });
    } catch (error) {
      if (win.selectedDevice === device) showFailure(error);
    }
  }

  const panel = {
    async connect(ctx) {
      state.receiver = ctx.device;
      state.supported = Boolean(ctx.caps?.runtimeStatus);
      state.rates = Boolean(ctx.caps?.reportRates);
      state.sample = null;
      state.failures = 0;
      state.backoffUntil = 0;
      state.tick = 0;
      ble?.connect(ctx);
      // Without the runtime panel the BLE interval is still read once.
      if (!state.supported) { await safely(() => ble?.refresh(ctx.io)); return; }
      if (!state.rates) { text('rateState', RUNTIME_TEXTS.ratesUnsupported); text('motorOutput', RUNTIME_TEXTS.motorUnsupported); }
      try {
        await fullRefresh(ctx.io);
      } catch (error) {
        if (ctx.isCurrent()) showFailure(error);
      }
      if (!ctx.isCurrent()) return;
      state.pace = state.rates && state.motor ? FAST_MS : SLOW_MS;
      schedule();
    },
    reset() {
      if (state.timer !== null) clearT(state.timer);
      Object.assign(state, { receiver: null, supported: false, sample: null, timer: null, failures: 0, backoffUntil: 0 });
      ble?.reset();
      showDisconnected();
    },
  };

  return { panel, refresh, refreshIn, showFailure, poll, applyMode, showDisconnected, state: () => ({ ...state }) };
}
