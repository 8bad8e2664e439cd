// The vibration gain panel: total, ordinary, HD and trigger gains written to the receiver's working
// memory on slider release and confirmed by reading back, their save state, save and defaults.
import { GAIN_LIMITS, SAVE_STATE } from '../../hid/report-table.js';
import { gainScale } from '../../hid/report-codec.js';
import {
  MODE, clockText, el, hexCode, logLine, errorText, randomToken, reportIo, setText, show, sleeper,
} from './shared.js';

export const CHANNELS = Object.freeze([
  { id: 'gain', name: '总' },
  { id: 'ordinary', name: '普通' },
  { id: 'hd', name: 'HD' },
  { id: 'trigger', name: '扳机' },
]);
export const DEFAULT_RAW = Object.freeze([100, 100, 140, 180]);
// HD and trigger at half-step scale show this raw value as 50 %.
const REFERENCE_RAW = Object.freeze([null, null, 140, 180]);
const FORMAT1_TOP = 200;
export const WAIT_FREE_MS = 2500;
export const SAVE_POLLS = 50;
export const SAVE_POLL_MS = 100;

export const TEXTS = Object.freeze({
  busy: '设备正忙，请稍后重试。',
  disconnected: '连接后读取震动参数',
  reading: '正在读取…',
  applying: '正在应用并回读…',
  readBack: (text) => `当前设备回读：${text}`,
  invalidValue: '增益数值无效',
  mismatch: '设备回读与目标配置不一致',
  unconfirmed: (m) => `未确认当前设备值：${m}。请重新读取或连接。`,
  saving: '设备正在保存…',
  saveError: (code) => `保存状态错误：0x${hexCode(code)}，保存值未确认`,
  saved: (text) => `已保存到设备：${text}，断电重启后恢复此值`,
  savedOther: (saved, now) => `设备已保存 ${saved}；当前 ${now} 尚未保存`,
  unsaved: (text, d) => `当前 ${text} 尚未保存；断电重启恢复默认 ${d}%`,
  ramOnly: (d) => `当前固件仅支持 RAM 调节，重启恢复 ${d}%`,
  saveRefused: '保存请求未被接受，设备可能正在处理其他请求',
  saveTimeout: '保存超时，请点击“读取当前值”重新查询保存状态',
  saveFailed: (m) => `保存未确认：${m}`,
  fullAsk: (list) => `完整保存将一并固化以下未保存的设备配置：${list.join('、')}。是否继续？`,
  fullDeclined: '已取消保存，设备参数未改动。',
  fullSaved: '已保存到设备：当前完整配置，包含震动、映射、死区、连发与宏、蓝牙间隔、布局及虚拟扳机。',
  fullDefaults: '已恢复默认：HD音频、扳机反馈与HD保留比例均为50%，两项实验优化开启；点击保存到设备后持久恢复。',
  defaultsFailed: (m) => `恢复默认未确认：${m}`,
});

class GainError extends Error {}

// Percentage shown for a raw gain (sliders run 0-100), rounded to the nearest 0.5.
export function rawToPercent(channel, raw, scale, format) {
  const r = REFERENCE_RAW[channel];
  let p;
  if (!r || scale === 1) p = raw / scale;
  else if (format === 2) p = (raw * 50) / r;
  else p = raw <= r ? (raw * 50) / r : 50 + ((raw - r) * 50) / (FORMAT1_TOP - r);
  return Math.round(p * 2) / 2;
}

export function percentToRaw(channel, percent, scale, format) {
  const r = REFERENCE_RAW[channel];
  if (!r || scale === 1) return Math.round(percent * scale);
  if (format === 2 || percent <= 50) return Math.round((percent * r) / 50);
  return Math.round(r + ((percent - 50) * (FORMAT1_TOP - r)) / 50);
}

export function rawLimit(channel, scale, format) {
  return format === 2 ? GAIN_LIMITS[channel] : 100 * scale;
}

// Channels the receiver has and the current USB mode lets the page write.
export function availableChannels(four, mode) {
  if (!four || mode === MODE.TOVREN) return [0];
  if (mode === MODE.XBOX) return [0, 1];
  return [0, 1, 2, 3];
}

// Options: window, timers, random (token), confirm(text), fullConfig (() -> { read(device) ->
// { block, unsaved }, write(device, block, { persist }) -> { warning } } or null),
// usbMode() (the mode panel's current mode), onRead(device): the other readings the read button refreshes.
export function createGainsPanel({ window: win = globalThis, timers = {}, random, confirm, fullConfig, usbMode, onRead } = {}) {
  const io = reportIo(win);
  const sleep = sleeper(timers);
  const token = () => (random ? random() : randomToken(win)) & 0xff;
  const ask = confirm ?? ((text) => (typeof win.confirm === 'function' ? win.confirm(text) : false));
  const fullConfigOf = () => fullConfig?.() ?? null;

  const state = {
    present: false, four: false, scale: 1, save: false, fullConfiguration: false,
    format: 1, device: null, mode: MODE.DS5, connected: false,
    // Counts resets, so an operation that outlives its receiver leaves the reset panel alone.
    epoch: 0,
  };

  const channelsHere = () => (state.four ? [0, 1, 2, 3] : [0]);
  const available = () => availableChannels(state.four, state.mode);
  const pct = (ch, raw) => rawToPercent(ch, raw, state.scale, state.format);
  const defaultTotalPercent = () => rawToPercent(0, 100, state.scale, 1);

  function gainsText(raw) {
    if (!state.four) return `${pct(0, raw[0])}%`;
    return available().map((ch) => `${CHANNELS[ch].name} ${pct(ch, raw[ch])}%`).join(' / ');
  }

  function render() {
    const avail = available();
    // The page lock keeps every control disabled; its release draws the panel again.
    const locked = win.configBusy === true;
    for (const [ch, { id }] of CHANNELS.entries()) {
      const slider = el(win, id);
      const label = el(win, `${id}Label`);
      const raw = state.device?.[ch];
      if (slider) {
        slider.step = state.scale === 2 ? '0.5' : '1';
        slider.disabled = !state.connected || !avail.includes(ch) || locked;
        if (raw !== undefined) slider.value = String(pct(ch, raw));
      }
      if (label) label.textContent = state.connected && raw !== undefined ? `${pct(ch, raw)}%` : '—';
    }
    const outsideHost = state.mode !== MODE.TOVREN;
    show(win, 'sources', state.four && outsideHost);
    show(win, 'ordinaryRow', state.mode !== MODE.TOVREN);
    show(win, 'hdRow', state.mode !== MODE.TOVREN && state.mode !== MODE.XBOX);
    show(win, 'triggerRow', state.mode !== MODE.TOVREN);
    show(win, 'saveGain', state.save);
    for (const id of ['readGain', 'saveGain', 'resetGain']) {
      const button = el(win, id);
      if (button) button.disabled = !state.connected || locked;
    }
  }

  async function readGains(device) {
    const rec = await io.read(device, state.four ? 5 : 3, { gainScale: state.scale, fourGains: state.four });
    if (!state.four) return { raw: [rec.total], format: 1 };
    return { raw: rec.gains.slice(), format: rec.format };
  }

  async function writeGains(device, raw) {
    if (!state.four) return io.write(device, 3, { format: 1, total: raw[0] });
    if (state.format === 2) {
      return io.write(device, 5, { format: 2, total: raw[0], ordinary: raw[1], hd: raw[2], trigger: raw[3] });
    }
    return io.write(device, 5, { format: 1, gains: raw });
  }

  async function readSaveState(device) {
    const rec = await io.read(device, state.four ? 6 : 4, { gainScale: state.scale });
    if (!state.four) return { ...rec, saved: [rec.savedTotal], requested: [rec.requestedTotal] };
    if (rec.format === 2) return rec;
    return { ...rec, saved: [rec.savedTotal, ...rec.saved], requested: [rec.requestedTotal, ...rec.requested] };
  }

  const same = (a, b, channels = channelsHere()) => channels.every((ch) => a?.[ch] === b?.[ch]);

  // The line names the mode's channels only, so it compares only those.
  function saveText(rec) {
    if (rec.save === SAVE_STATE.SAVING) return TEXTS.saving;
    if (rec.save === SAVE_STATE.FAILED) return TEXTS.saveError(rec.error);
    const now = gainsText(state.device);
    if (rec.savedValid) {
      return same(rec.saved, state.device, available()) ? TEXTS.saved(now) : TEXTS.savedOther(gainsText(rec.saved), now);
    }
    return TEXTS.unsaved(now, defaultTotalPercent());
  }

  async function refreshSave(device) {
    if (!state.save) { setText(win, 'saveState', TEXTS.ramOnly(defaultTotalPercent())); return; }
    setText(win, 'saveState', saveText(await readSaveState(device)));
  }

  async function readAndShow(device) {
    const { raw, format } = await readGains(device);
    state.device = raw;
    state.format = format;
    render();
    setText(win, 'gainState', TEXTS.readBack(gainsText(raw)));
  }

  // Gain operations take the receiver themselves rather than queueing a job.
  // An operation that does not run puts the sliders back on the device values.
  async function take(work) {
    const refused = () => { render(); return undefined; };
    if (win.tovrenRecoveryActive) return refused();
    const device = win.selectedDevice;
    if (!device || !state.connected) return refused();
    const queue = win.tovrenHidQueue;
    const now = timers.now ?? (() => Date.now());
    const deadline = now() + WAIT_FREE_MS;
    const occupied = () => win.configBusy === true || Boolean(queue?.pendingCounts?.().running);
    let held = null;
    for (;;) {
      if (occupied()) {
        const left = deadline - now();
        const free = left > 0 && queue?.whenFree ? await queue.whenFree(() => win.selectedDevice === device, left) : false;
        if (!free) {
          setText(win, 'saveState', TEXTS.busy);
          queue?.kick?.();
          return refused();
        }
      }
      // The waiters' release may start a queued background read at once; wait that one out too.
      if (occupied()) continue;
      try {
        held = queue?.lease ? queue.lease(device) : null;
        break;
      } catch (error) {
        setText(win, 'saveState', errorText(error));
        return refused();
      }
    }
    const lock = (on) => { if (typeof win.busy === 'function') win.busy(on); else win.configBusy = on; };
    const epoch = state.epoch;
    lock(true);
    try {
      if (!device.opened) {
        try {
          await device.open();
        } catch (error) {
          setText(win, 'saveState', errorText(error));
          logLine(win, errorText(error));
          return refused();
        }
      }
      return await work(device);
    } finally {
      if (device.opened) {
        try { await device.close(); } catch (error) { logLine(win, `关闭设备: ${errorText(error)}`); }
      }
      held?.release();
      lock(false);
      queue?.kick?.();
      if (epoch !== state.epoch && !state.connected) showDisconnected();
    }
  }

  async function read() {
    return take(async (device) => {
      setText(win, 'gainState', TEXTS.reading);
      try {
        await readAndShow(device);
        await onRead?.(device);
        await refreshSave(device);
      } catch (error) {
        setText(win, 'gainState', TEXTS.unconfirmed(errorText(error)));
        logLine(win, errorText(error));
      }
    });
  }

  async function writeConfirmed(device, changes) {
    let base = state.device.slice();
    if (state.format === 2) {
      const fresh = await readGains(device);
      base = fresh.raw;
      state.format = fresh.format;
    }
    const target = base.slice();
    for (const [ch, raw] of changes) {
      if (!Number.isInteger(raw) || raw < 0 || raw > rawLimit(ch, state.scale, state.format)) throw new GainError(TEXTS.invalidValue);
      target[ch] = raw;
    }
    await writeGains(device, target);
    const back = await readGains(device);
    state.format = back.format;
    if (!same(back.raw, target)) { state.device = back.raw; throw new GainError(TEXTS.mismatch); }
    state.device = back.raw;
    render();
    const text = gainsText(back.raw);
    setText(win, 'gainState', TEXTS.readBack(text));
    logLine(win, `${clockText(timers)} 震动配置回读: ${text}`);
    await refreshSave(device);
  }

  async function applyChanges(changesOf) {
    return take(async (device) => {
      setText(win, 'gainState', TEXTS.applying);
      try {
        await writeConfirmed(device, changesOf());
      } catch (error) {
        render();
        setText(win, 'gainState', TEXTS.unconfirmed(errorText(error)));
        logLine(win, errorText(error));
      }
    });
  }

  // On release of a slider: only that channel is new.
  function apply(channel) {
    if (!available().includes(channel) || !state.device) return Promise.resolve(undefined);
    const percent = Number(el(win, CHANNELS[channel].id)?.value);
    return applyChanges(() => [[channel, percentToRaw(channel, percent, state.scale, state.format)]]);
  }

  function defaultRaw(ch) {
    return Math.min(DEFAULT_RAW[ch], rawLimit(ch, state.scale, state.format));
  }

  async function saveByReport(device) {
    const { raw, format } = await readGains(device);
    state.device = raw;
    state.format = format;
    const t = token();
    if (!state.four) {
      await io.write(device, 4, { format: 1, command: 1, total: raw[0], token: t });
    } else if (format === 2) {
      await io.write(device, 6, { format: 2, command: 1, total: raw[0], token: t, ordinary: raw[1],
        hdLow: raw[2] & 0xff, triggerLow: raw[3] & 0xff, hdHigh: raw[2] >> 8, triggerHigh: raw[3] >> 8 });
    } else {
      await io.write(device, 6, { format: 1, command: 1, total: raw[0], token: t, ordinary: raw[1], hd: raw[2], trigger: raw[3] });
    }
    for (let i = 0; i < SAVE_POLLS; i++) {
      if (i > 0) await sleep(SAVE_POLL_MS);
      const rec = await readSaveState(device);
      if (rec.token !== t || !same(rec.requested, raw)) throw new GainError(TEXTS.saveRefused);
      if (rec.save === SAVE_STATE.FAILED) throw new GainError(TEXTS.saveError(rec.error));
      if (rec.save === SAVE_STATE.DONE && rec.savedValid && same(rec.saved, raw)) {
        const text = gainsText(raw);
        setText(win, 'saveState', TEXTS.saved(text));
        logLine(win, `${clockText(timers)} NVS 保存并读回确认：${text}`);
        return;
      }
    }
    throw new GainError(TEXTS.saveTimeout);
  }

  async function saveFull(device, full) {
    const { block, unsaved = [] } = await full.read(device);
    if (unsaved.length > 0 && !ask(TEXTS.fullAsk(unsaved))) {
      setText(win, 'saveState', TEXTS.fullDeclined);
      return;
    }
    const result = await full.write(device, block, { persist: true });
    setText(win, 'saveState', [TEXTS.fullSaved, result?.warning].filter(Boolean).join(' '));
  }

  async function save() {
    return take(async (device) => {
      try {
        const full = state.fullConfiguration ? fullConfigOf() : null;
        if (full) await saveFull(device, full); else await saveByReport(device);
      } catch (error) {
        setText(win, 'saveState', TEXTS.saveFailed(errorText(error)));
        logLine(win, TEXTS.saveFailed(errorText(error)));
      }
    });
  }

  // Defaults in a full configuration block: the gains and, in the longer forms, the HD and trigger
  // options that share the defaults button.
  function defaultBlock(block, avail) {
    const b = Uint8Array.from(block);
    for (const ch of avail) {
      const raw = defaultRaw(ch);
      b[ch] = raw & 0xff;
      if (b.length === 998 && ch >= 2) b[ch === 2 ? 996 : 997] = raw >> 8;
    }
    if (b.length >= 996) {
      b[989] = 1; b[990] = 50; b[991] = 1; b[992] = 1;
      b[993] = b[30] ? 3 : 0;
      b[994] = 16; b[995] = 16;
    }
    return b;
  }

  async function restoreDefaults() {
    const full = state.fullConfiguration ? fullConfigOf() : null;
    if (!full) {
      return applyChanges(() => available().filter((ch) => state.device[ch] !== defaultRaw(ch)).map((ch) => [ch, defaultRaw(ch)]));
    }
    return take(async (device) => {
      try {
        const { block } = await full.read(device);
        const result = await full.write(device, defaultBlock(block, available()), { persist: false });
        await readAndShow(device);
        setText(win, 'saveState', [TEXTS.fullDefaults, result?.warning].filter(Boolean).join(' '));
      } catch (error) {
        setText(win, 'saveState', TEXTS.defaultsFailed(errorText(error)));
        logLine(win, TEXTS.defaultsFailed(errorText(error)));
      }
    });
  }

  function showDisconnected() {
    state.device = null;
    render();
    setText(win, 'gainState', TEXTS.disconnected);
    setText(win, 'saveState', '');
  }

  function reset() {
    state.epoch += 1;
    state.connected = false;
    showDisconnected();
  }

  // Connect slot "gainScale": the gain facts of the receiver.
  function connectScale(ctx) {
    const caps = ctx.caps ?? {};
    state.present = Boolean(caps.gains);
    state.four = Boolean(caps.fourGains);
    state.scale = gainScale(caps);
    state.save = Boolean(caps.gainSave);
    state.fullConfiguration = Boolean(caps.fullConfiguration);
    state.format = 1;
    ctx.facts.gains = { present: state.present, fourGains: state.four, scale: state.scale, save: state.save };
  }

  // Connect slot "gains": values and save state through the connect flow's open device.
  async function connectGains(ctx) {
    if (!state.present) return;
    state.mode = Number.isInteger(ctx.facts.usbMode) ? ctx.facts.usbMode : (usbMode?.() ?? state.mode);
    const { raw, format } = await readGains(ctx.io);
    if (!ctx.isCurrent()) return;
    state.device = raw;
    state.format = format;
    state.connected = true;
    render();
    setText(win, 'gainState', TEXTS.readBack(gainsText(raw)));
    await refreshSave(ctx.io);
  }

  function setMode(mode) {
    state.mode = mode;
    render();
    if (state.connected && state.device) setText(win, 'gainState', TEXTS.readBack(gainsText(state.device)));
  }

  function bind() {
    for (const [ch, { id }] of CHANNELS.entries()) {
      const slider = el(win, id);
      slider?.addEventListener('input', () => {
        const label = el(win, `${id}Label`);
        if (label) label.textContent = `${slider.value}%`;
      });
      slider?.addEventListener('change', () => { apply(ch); });
    }
    el(win, 'readGain')?.addEventListener('click', () => { read(); });
    el(win, 'saveGain')?.addEventListener('click', () => { save(); });
    el(win, 'resetGain')?.addEventListener('click', () => { restoreDefaults(); });
  }

  return {
    connectScale, connectGains, reset, bind, render, apply, read, save, restoreDefaults, setMode,
    gainsText: () => (state.device ? gainsText(state.device) : ''),
    state: () => ({ ...state, device: state.device?.slice() ?? null }),
  };
}
