// Trigger effects and HD audio options: the adaptive mixed trigger switch, the virtual trigger with
// its live view, the HD reserve ratio and the HD audio conversion switches.
import {
  MODE, WAIT_IDLE_TEXT, currentMode, el, interactiveJob, isPsMode, logLine, errorText, randomToken, reportIo,
  keptStatusLines, setText,
} from './shared.js';

export const LIVE_POLL_MS = 100;
export const LIVE_KEY = 'virtual-trigger';
export const DEFAULT_RAMP_MS = 80;
export const RAMP_STEP_MS = 5;
const SCHEMA_MAX_MS = Object.freeze({ 1: 100, 2: 500 });
const SCHEMA2_UNIT_MS = 5;
export const VT_PRESETS = Object.freeze([
  { side: 'L', ms: 0 }, { side: 'L', ms: 80 }, { side: 'L', ms: 200 },
  { side: 'R', ms: 0 }, { side: 'R', ms: 80 }, { side: 'R', ms: 200 }, { side: 'R', ms: 500 },
]);

export const TEXTS = Object.freeze({
  triggerOn: '已开启',
  triggerOff: '已关闭',
  triggerMismatch: '扳机开关回读与目标不一致',
  triggerLog: (on) => `自适应混合扳机震动：${on ? '开启' : '关闭'}，已回读确认。`,
  triggerUnconfirmed: (m) => `当前状态未确认：${m}`,
  triggerXboxHelp: 'Xbox 扳机反馈预留，暂未启用。',
  triggerXboxLine: 'Xbox 扳机反馈待开发',
  triggerHelp: '将开枪、拉弓等扳机效果转成震动。',
  vtUnsupported: '当前固件不支持虚拟扳机调试，请更新固件。',
  vtModeTovren: 'TOVREN 只有数字扳机，请切换到 DS5 / DSE / Xbox 测试。',
  vtModeOther: '支持 DS5 / DSE / Xbox；开启自适应混合扳机时自动开启两侧，默认80ms；点击“保存到设备”后恢复。',
  vtSchema1: '当前固件仅支持 100 ms；请更新接收器固件以使用 500 ms 范围。',
  vtAll: '已读取接收器。触觉跟随虚拟行程区域与击发断点；开启实测质感时使用24ms冲击。建议80ms，修改后点击“应用调试”。',
  vtNoFocus: '当前固件尚未支持左右强调，请更新接收器固件。',
  vtNoSnap: '当前固件支持位置转译，但尚未支持新版右侧单发轮廓，请更新接收器固件。',
  vtNoPosition: '当前固件支持渐变输入，但尚未支持按位置转译触觉，请更新接收器固件。',
  readFailed: (m) => `读取失败：${m}`,
  vtSynced: '已同步其他页面的修改。',
  vtChangedUnderDraft: '其他页面修改了设备；应用前将重新检查。',
  vtDraft: '有未应用的调整，请点击“应用调试”。',
  vtCurveOn: (ms) => `已开启 · ${ms} ms 达满`,
  vtCurveDirect: '已开启 · 0 ms 直达',
  vtCurveOff: '未开启 · 直接输出 255',
  vtStale: '其他页面已修改，已刷新，请重新调整',
  vtRange: '时间超出当前固件支持范围，请更新固件',
  vtMismatch: '设备读回不一致，请重新读取',
  vtApplied: '调试已生效。请先松开扳机，再按下测试；点击“保存到设备”后，重启与模式切换均可恢复。',
  vtClosed: '虚拟扳机已关闭，恢复直接输出。',
  vtRead: '已读取设备设置。',
  unconfirmed: (m) => `操作未确认：${m}`,
  vtDisconnected: '连接接收器后读取；随自适应混合扳机联动。',
  vtNoRecord: '尚无记录',
  vtBeforePress: '松开后显示本次按住时长与峰值',
  vtStats: (s) => `上次按住 ${s.lastMs} ms · 峰值 ${s.lastPeak} / 255 · 已完成 ${s.count} 次`,
  hdUnsupported: '当前固件不支持此比例，请更新固件。',
  hdMismatch: '设备未确认修改，请重新读取',
  hdApplied: '已应用；需开启扳机反馈与实测握把质感。可随完整预设保存。',
  hdZero: '0%：扳机期间保持同侧独占，结束后恢复背景。',
  disconnected: '连接接收器后读取。',
  audioUnsupported: '需更新接收器固件。',
  audioMismatch: '设备未确认修改，请重新连接后读取',
  responseOff: '先开启 HD 音频优化，再比较补偿。',
  responseOn: '当前：温和补偿 · 点击保存到设备可持久恢复。',
  responseNone: '当前：未补偿 · 保留已优化的频率和纹理。',
  layerUnsupported: '此固件不支持层次与冲击优化，请更新固件。',
  layerOff: '先开启 HD 音频优化；频响补偿可独立选择。',
  layerOn: '当前：层次与冲击优化开启 · 可只切换本项比较。',
  layerNone: '当前：上一版输出 · 开启后比较细节层次与冲击边缘。',
  antialiasUnsupported: '更新接收器固件后可独立对比滤波。',
  antialiasOff: '先开启 HD 音频优化。',
  antialiasOn: '当前：前置滤波开启 · 临时设置，重启默认开启。',
  antialiasNone: '当前：滤波旁路 · 其余 HD 优化保持不变。',
});

export const AUDIO_OPTIONS = Object.freeze({
  compensated: { toggle: 'audioResponseToggle', line: 'audioResponseState' },
  layered: { toggle: 'audioLayerToggle', line: 'audioLayerState' },
  antialias: { toggle: 'audioAntialiasToggle', line: 'audioAntialiasState' },
});

class TriggerError extends Error {}

// Ramp times in milliseconds, whatever unit the schema carries them in.
export function vtFromReport(rec) {
  const unit = rec.schema === 2 ? SCHEMA2_UNIT_MS : 1;
  const side = (p) => ({ value: rec[`${p}Value`], down: rec[`${p}Down`], lastPeak: rec[`${p}LastPeak`],
    lastMs: rec[`${p}LastMs`], count: rec[`${p}Count`] });
  return {
    schema: rec.schema, mask: rec.mask, leftMs: rec.leftRamp * unit, rightMs: rec.rightRamp * unit,
    leftRamp: rec.leftRamp, rightRamp: rec.rightRamp, token: rec.token, generation: rec.generation,
    left: side('left'), right: side('right'),
    features: { positionHaptics: Boolean(rec.features & 1), weaponSnap: Boolean(rec.features & 2),
      directionalFocus: Boolean(rec.features & 4) },
  };
}

export function vtReadLine(vt) {
  if (vt.schema === 1) return TEXTS.vtSchema1;
  const f = vt.features;
  if (!f.positionHaptics) return TEXTS.vtNoPosition;
  if (!f.weaponSnap) return TEXTS.vtNoSnap;
  if (!f.directionalFocus) return TEXTS.vtNoFocus;
  return TEXTS.vtAll;
}

export function curveText(on, ms) {
  if (!on) return TEXTS.vtCurveOff;
  return ms === 0 ? TEXTS.vtCurveDirect : TEXTS.vtCurveOn(ms);
}

export function audioLines(rec, caps) {
  const opt = Boolean(rec.enabled && rec.optimized);
  const pick = (off, on, none, value) => (!opt ? off : value ? on : none);
  return {
    compensated: pick(TEXTS.responseOff, TEXTS.responseOn, TEXTS.responseNone, rec.compensated),
    layered: !caps.hdAudioLayering ? TEXTS.layerUnsupported : pick(TEXTS.layerOff, TEXTS.layerOn, TEXTS.layerNone, rec.layered),
    antialias: !caps.hdAudioAntialias || rec.schema !== 2 ? TEXTS.antialiasUnsupported
      : pick(TEXTS.antialiasOff, TEXTS.antialiasOn, TEXTS.antialiasNone, rec.antialias),
  };
}

// The HD audio conversion switches (report 37) of the trigger panels.
function hdAudioOptions({ win, state, io, token, liveFor, statusLine }) {
  function audioUsable(name) {
    const rec = state.audio;
    if (!state.connected || !rec || !isPsMode(state.mode) || state.audioBusy || !(rec.enabled && rec.optimized)) return false;
    if (name === 'layered') return Boolean(state.caps.hdAudioLayering);
    if (name === 'antialias') return Boolean(state.caps.hdAudioAntialias) && rec.schema === 2;
    return true;
  }

  function renderAudio() {
    const rec = state.audio;
    const lines = rec ? audioLines(rec, state.caps) : null;
    for (const [name, ids] of Object.entries(AUDIO_OPTIONS)) {
      const toggle = el(win, ids.toggle);
      if (toggle) {
        toggle.checked = Boolean(rec?.[name]);
        toggle.disabled = !audioUsable(name);
      }
      if (lines) statusLine(ids.line, lines[name]);
    }
  }

  async function readAudio(device) {
    state.audio = await io.read(device, 37);
    renderAudio();
  }

  async function setAudio(name, on) {
    const device = win.selectedDevice;
    if (!device || !audioUsable(name)) { renderAudio(); return false; }
    state.audioBusy = true;
    renderAudio();
    const live = liveFor(state.epoch);
    try {
      await interactiveJob(win, device, async (d) => {
        const rec = await io.read(d, 37);
        const opt = rec.enabled && rec.optimized ? 1 : 0;
        const t = token();
        const values = {
          schema: rec.schema, enabled: rec.enabled, token: t, generation: rec.generation, optimized: rec.optimized,
          compensated: opt ? rec.compensated : 0, layered: opt ? rec.layered : 0,
        };
        if (rec.schema === 2) values.antialias = rec.antialias;
        values[name] = on ? 1 : 0;
        await io.write(d, 37, values);
        const back = await io.read(d, 37);
        const options = ['enabled', 'optimized', 'compensated', 'layered', ...(rec.schema === 2 ? ['antialias'] : [])];
        if (back.token !== t || back.generation !== ((rec.generation + 1) >>> 0)
          || options.some((k) => back[k] !== values[k])) throw new TriggerError(TEXTS.audioMismatch);
        if (live()) state.audio = back;
      });
      if (!live()) return false;
      state.audioBusy = false;
      renderAudio();
      return true;
    } catch (error) {
      if (!live()) return false;
      state.audioBusy = false;
      try { await interactiveJob(win, device, (d) => readAudio(d)); } catch { /* the failure line says enough */ }
      renderAudio();
      setText(win, AUDIO_OPTIONS[name].line, TEXTS.unconfirmed(errorText(error)));
      return false;
    }
  }

  function resetAudio() {
    state.audio = null;
    renderAudio();
    for (const ids of Object.values(AUDIO_OPTIONS)) setText(win, ids.line, TEXTS.disconnected);
  }
  return { readAudio, renderAudio, resetAudio, setAudio };
}

// The HD reserve ratio slider (report 33) of the trigger panels.
function hdReserveRatio({ win, state, io, token, liveFor }) {
  const hdUsable = () => state.connected && Boolean(state.caps.hdReserve) && Boolean(state.hd) && isPsMode(state.mode);

  function renderHd() {
    const slider = el(win, 'triggerHdMix');
    if (slider) {
      slider.disabled = !hdUsable() || state.hdBusy;
      if (state.hd) slider.value = String(state.hd.percent);
    }
    setText(win, 'triggerHdMixLabel', state.hd ? `${state.hd.percent}%` : '—');
  }

  const hdLine = (percent) => (percent === 0 ? TEXTS.hdZero : TEXTS.hdApplied);

  async function readHd(device) {
    state.hd = await io.read(device, 33);
    renderHd();
    setText(win, 'triggerHdMixState', hdLine(state.hd.percent));
  }

  async function setHd(percent) {
    const device = win.selectedDevice;
    if (!device || !hdUsable() || state.hdBusy || !Number.isInteger(percent) || percent < 0 || percent > 100) {
      renderHd();
      return false;
    }
    state.hdBusy = true;
    renderHd();
    const live = liveFor(state.epoch);
    try {
      await interactiveJob(win, device, async (d) => {
        const rec = await io.read(d, 33);
        const t = token();
        await io.write(d, 33, { percent, token: t, generation: rec.generation });
        const back = await io.read(d, 33);
        if (back.token !== t || back.generation !== ((rec.generation + 1) >>> 0) || back.percent !== percent) {
          throw new TriggerError(TEXTS.hdMismatch);
        }
        if (live()) state.hd = back;
      });
      if (!live()) return false;
      state.hdBusy = false;
      renderHd();
      if (state.hd) setText(win, 'triggerHdMixState', hdLine(state.hd.percent));
      return true;
    } catch (error) {
      if (!live()) return false;
      state.hdBusy = false;
      try {
        await interactiveJob(win, device, (d) => readHd(d));
      } catch {
        state.hd = null;
      }
      renderHd();
      setText(win, 'triggerHdMixState', TEXTS.unconfirmed(errorText(error)));
      return false;
    }
  }
  return { readHd, renderHd, setHd };
}

// The virtual trigger (report 31) of the trigger panels, with its live view.
function virtualTrigger({ win, state, io, token, liveFor, setT, clearT }) {
  const vtMax = () => SCHEMA_MAX_MS[state.vt?.schema] ?? SCHEMA_MAX_MS[2];
  const vtUsable = () => state.connected && Boolean(state.caps.virtualTrigger) && state.mode !== MODE.TOVREN && Boolean(state.vt);

  function controlValues() {
    return {
      mask: (el(win, 'vtLOn')?.checked ? 1 : 0) | (el(win, 'vtROn')?.checked ? 2 : 0),
      leftMs: Number(el(win, 'vtLMs')?.value ?? DEFAULT_RAMP_MS),
      rightMs: Number(el(win, 'vtRMs')?.value ?? DEFAULT_RAMP_MS),
    };
  }

  function putControls({ mask, leftMs, rightMs }) {
    const set = (id, fn) => { const node = el(win, id); if (node) fn(node); };
    set('vtLOn', (n) => { n.checked = Boolean(mask & 1); });
    set('vtROn', (n) => { n.checked = Boolean(mask & 2); });
    set('vtLMs', (n) => { n.value = String(leftMs); });
    set('vtRMs', (n) => { n.value = String(rightMs); });
    renderCurves();
  }

  function renderCurves() {
    const v = controlValues();
    setText(win, 'vtLCurve', curveText(Boolean(v.mask & 1), v.leftMs));
    setText(win, 'vtRCurve', curveText(Boolean(v.mask & 2), v.rightMs));
  }

  function renderLive(vt) {
    for (const [p, side] of [['L', vt?.left], ['R', vt?.right]]) {
      setText(win, `vt${p}Value`, side ? `${side.value} / 255` : '—');
      let stats = TEXTS.vtNoRecord;
      if (side) stats = side.count > 0 ? TEXTS.vtStats(side) : TEXTS.vtBeforePress;
      setText(win, `vt${p}Stats`, stats);
    }
  }

  function renderVt() {
    const supported = Boolean(state.caps.virtualTrigger);
    const usable = vtUsable() && !state.vtBusy;
    const max = vtMax();
    for (const id of ['vtLMs', 'vtRMs']) {
      const node = el(win, id);
      if (node) { node.max = String(max); node.disabled = !usable; }
    }
    for (const id of ['vtLOn', 'vtROn', 'vtApply', 'vtOff', 'vtRead']) {
      const node = el(win, id);
      if (node) node.disabled = !usable;
    }
    for (const button of win.document?.querySelectorAll?.('[data-vt-ms]') ?? []) {
      button.disabled = !usable || Number(button.dataset.vtMs) > max;
    }
    const panel = el(win, 'virtualTriggerPanel');
    if (panel) panel.classList.toggle('is-disabled', state.connected && supported && state.mode === MODE.TOVREN);
    if (state.connected && supported) setText(win, 'vtMode', state.mode === MODE.TOVREN ? TEXTS.vtModeTovren : TEXTS.vtModeOther);
    else setText(win, 'vtMode', '');
  }

  // The controls and the live view take the device's values; any draft is dropped.
  function takeDevice(vt) {
    state.vt = vt;
    state.draft = null;
    putControls(vt);
    renderLive(vt);
    renderVt();
  }

  function startDraft() {
    if (!vtUsable()) return;
    if (!state.draft) state.draft = { base: state.vt.generation };
    renderCurves();
    setText(win, 'vtState', TEXTS.vtDraft);
  }

  function onLive(vt) {
    const changed = state.vt && vt.generation !== state.vt.generation;
    if (changed && !state.draft) {
      takeDevice(vt);
      setText(win, 'vtState', TEXTS.vtSynced);
      return;
    }
    state.vt = { ...vt };
    renderLive(vt);
    if (changed) setText(win, 'vtState', TEXTS.vtChangedUnderDraft);
  }

  function panelVisible() {
    const panel = el(win, 'virtualTriggerPanel');
    if (!panel || panel.hidden) return false;
    return !panel.closest?.('.app-section-hidden');
  }

  function liveAllowed() {
    return state.connected && Boolean(state.caps.virtualTrigger) && Boolean(state.vt) && !state.vtBusy
      && state.mode !== MODE.TOVREN && win.document?.visibilityState !== 'hidden' && panelVisible();
  }

  function scheduleLive() {
    if (state.liveTimer !== null || !state.connected || !state.caps.virtualTrigger) return;
    state.liveTimer = setT(liveTick, LIVE_POLL_MS);
  }

  async function liveTick() {
    state.liveTimer = null;
    const device = win.selectedDevice;
    const queue = win.tovrenHidQueue;
    if (liveAllowed() && device && queue && !state.liveRunning) {
      state.liveRunning = true;
      try {
        const vt = await queue.run(device, async (d) => vtFromReport(io.decode(await queue.passiveRead(d, 31), 31)), { priority: 'passive', coalesceKey: LIVE_KEY, isCurrent: () => win.selectedDevice === device });
        if (vt && state.connected && !state.vtBusy && win.selectedDevice === device) onLive(vt);
      } catch { /* a missed live frame is shown by the next one */ }
      state.liveRunning = false;
    }
    if (state.connected) scheduleLive();
  }

  function stopLive() {
    if (state.liveTimer !== null) clearT(state.liveTimer);
    state.liveTimer = null;
  }

  async function writeVt(d, rec, { mask, leftMs, rightMs }) {
    const unit = rec.schema === 2 ? SCHEMA2_UNIT_MS : 1;
    const t = token();
    const leftRamp = leftMs / unit;
    const rightRamp = rightMs / unit;
    await io.write(d, 31, { schema: rec.schema, mask, leftRamp, rightRamp, token: t, generation: rec.generation });
    const back = vtFromReport(await io.read(d, 31));
    if (back.token !== t || back.generation !== ((rec.generation + 1) >>> 0) || back.mask !== mask
      || back.leftRamp !== leftRamp || back.rightRamp !== rightRamp) throw new TriggerError(TEXTS.vtMismatch);
    return back;
  }

  async function vtJob(work) {
    const device = win.selectedDevice;
    if (!device || !vtUsable() || state.vtBusy) return false;
    state.vtBusy = true;
    renderVt();
    const live = liveFor(state.epoch);
    try {
      const ok = await interactiveJob(win, device, (d) => work(d, live));
      return ok === true && live();
    } catch (error) {
      if (live()) setText(win, 'vtState', TEXTS.unconfirmed(errorText(error)));
      return false;
    } finally {
      if (live()) {
        state.vtBusy = false;
        renderVt();
      }
    }
  }

  // Apply the controls (or the given values) as the new setting.
  function applyVt(values) {
    const wanted = values ?? controlValues();
    const base = state.draft?.base ?? state.vt?.generation;
    return vtJob(async (d, live) => {
      const rec = vtFromReport(await io.read(d, 31));
      if (!live()) return false;
      if (rec.generation !== base) {
        takeDevice(rec);
        throw new TriggerError(TEXTS.vtStale);
      }
      const max = SCHEMA_MAX_MS[rec.schema];
      const fits = (ms) => Number.isInteger(ms) && ms >= 0 && ms <= max && ms % RAMP_STEP_MS === 0;
      if (!fits(wanted.leftMs) || !fits(wanted.rightMs)) throw new TriggerError(TEXTS.vtRange);
      const back = await writeVt(d, rec, wanted);
      if (!live()) return false;
      takeDevice(back);
      setText(win, 'vtState', back.mask === 0 ? TEXTS.vtClosed : TEXTS.vtApplied);
      return true;
    });
  }

  // Off keeps the device's own times, whatever the sliders show.
  function vtOff() {
    return vtJob(async (d, live) => {
      const rec = vtFromReport(await io.read(d, 31));
      const back = await writeVt(d, rec, { mask: 0, leftMs: rec.leftMs, rightMs: rec.rightMs });
      if (!live()) return false;
      takeDevice(back);
      setText(win, 'vtState', TEXTS.vtClosed);
      return true;
    });
  }

  function vtRead() {
    return vtJob(async (d, live) => {
      const vt = vtFromReport(await io.read(d, 31));
      if (!live()) return false;
      takeDevice(vt);
      setText(win, 'vtState', TEXTS.vtRead);
      return true;
    });
  }

  function resetVt() {
    state.vt = null;
    state.draft = null;
    putControls({ mask: 0, leftMs: DEFAULT_RAMP_MS, rightMs: DEFAULT_RAMP_MS });
    renderLive(null);
    renderVt();
    setText(win, 'vtState', TEXTS.vtDisconnected);
  }
  return { applyVt, liveTick, renderVt, resetVt, scheduleLive, startDraft, stopLive, takeDevice, vtOff, vtRead };
}

// The adaptive mixed trigger switch (report 9) of the trigger panels.
// `runtime()`: the runtime panel (refreshIn(io), showFailure(error)), or null when it is not on the page.
function adaptiveTrigger({ win, state, io, token, liveFor, statusLine, takeDevice, runtime }) {
  function renderTrigger() {
    const xbox = state.mode === MODE.XBOX;
    setText(win, 'triggerHelp', xbox ? TEXTS.triggerXboxHelp : TEXTS.triggerHelp);
    const toggle = el(win, 'triggerToggle');
    if (toggle) {
      toggle.checked = state.trigger === 1;
      toggle.disabled = !state.connected || state.trigger === null || !isPsMode(state.mode) || state.triggerBusy;
    }
    if (xbox) statusLine('triggerState', TEXTS.triggerXboxLine);
    else if (state.trigger !== null && !state.triggerBusy) statusLine('triggerState', state.trigger ? TEXTS.triggerOn : TEXTS.triggerOff);
  }

  // Every runtime read shows the switch; the runtime panel calls this with its decoded report 9.
  function showRuntime(rec) {
    state.trigger = rec.adaptiveTrigger;
    renderTrigger();
  }

  async function setTrigger(on) {
    const device = win.selectedDevice;
    const value = on ? 1 : 0;
    if (!device || !state.connected || state.triggerBusy || !isPsMode(state.mode)) { renderTrigger(); return false; }
    state.triggerBusy = true;
    renderTrigger();
    setText(win, 'triggerState', WAIT_IDLE_TEXT);
    const live = liveFor(state.epoch);
    let taken = false;
    try {
      const done = await interactiveJob(win, device, async (d) => {
        taken = true;
        await io.write(d, 9, { adaptiveTrigger: value });
        // The runtime panel's full refresh reads report 9 with the rest of the runtime status.
        const rec = (await runtime()?.refreshIn?.(d)) ?? await io.read(d, 9);
        if (rec.adaptiveTrigger !== value) throw new TriggerError(TEXTS.triggerMismatch);
        if (!live()) return false;
        state.trigger = rec.adaptiveTrigger;
        // The virtual trigger's sides follow the switch.
        if (state.caps.virtualTrigger) {
          try { takeDevice(vtFromReport(await io.read(d, 31))); } catch (error) { setText(win, 'vtState', TEXTS.readFailed(errorText(error))); }
        }
        logLine(win, TEXTS.triggerLog(value === 1));
        return true;
      });
      if (!live()) return false;
      state.triggerBusy = false;
      renderTrigger();
      return done === true;
    } catch (error) {
      if (!live()) return false;
      state.triggerBusy = false;
      renderTrigger();
      setText(win, 'triggerState', TEXTS.triggerUnconfirmed(errorText(error)));
      if (taken && win.selectedDevice === device) runtime()?.showFailure?.(error);
      return false;
    }
  }
  return { renderTrigger, setTrigger, showRuntime };
}

export function createTriggerPanels({ window: win = globalThis, timers = {}, random, uses = {} } = {}) {
  const io = reportIo(win);
  const setT = timers.setTimeout ?? globalThis.setTimeout.bind(globalThis);
  const clearT = timers.clearTimeout ?? globalThis.clearTimeout.bind(globalThis);
  const token = () => (random ? random() : randomToken(win)) & 0xff;

  const state = {
    connected: false, caps: {}, mode: MODE.DS5,
    trigger: null, triggerBusy: false,
    vt: null, draft: null, vtBusy: false, liveTimer: null, liveRunning: false,
    hd: null, hdBusy: false,
    audio: null, audioBusy: false,
    // Counts resets: a write that outlives its receiver leaves the reset panels alone.
    epoch: 0,
  };
  const liveFor = (epoch) => () => state.epoch === epoch;

  const { statusLine, refreshControls } = keptStatusLines(win, () => { renderTrigger(); renderVt(); renderHd(); renderAudio(); });

  // ---- adaptive trigger switch (report 9) ----
  const { renderTrigger, setTrigger, showRuntime } = adaptiveTrigger({
    win, state, io, token, liveFor, statusLine, takeDevice: (vt) => takeDevice(vt), runtime: () => uses.runtime ?? null,
  });

  // ---- virtual trigger (report 31) ----
  const {
    applyVt, liveTick, renderVt, resetVt, scheduleLive, startDraft, stopLive, takeDevice, vtOff, vtRead,
  } = virtualTrigger({ win, state, io, token, liveFor, setT, clearT });

  // ---- HD reserve ratio (report 33) ----
  const { readHd, renderHd, setHd } = hdReserveRatio({ win, state, io, token, liveFor });

  // ---- HD audio conversion options (report 37) ----
  const { readAudio, renderAudio, resetAudio, setAudio } = hdAudioOptions({
    win, state, io, token, liveFor, statusLine,
  });

  // ---- connect slots ----
  function begin(ctx) {
    if (state.connected) return;
    state.caps = ctx.caps ?? {};
    const known = ctx.facts?.usbMode;
    state.mode = currentMode(uses, Number.isInteger(known) ? known : undefined);
    state.connected = true;
  }

  async function connectVirtualTrigger(ctx) {
    begin(ctx);
    renderTrigger();
    if (!state.caps.virtualTrigger) {
      renderVt();
      setText(win, 'vtState', TEXTS.vtUnsupported);
      return;
    }
    try {
      const vt = vtFromReport(await io.read(ctx.io, 31));
      if (!ctx.isCurrent()) return;
      takeDevice(vt);
      setText(win, 'vtState', vtReadLine(vt));
    } catch (error) {
      renderVt();
      setText(win, 'vtState', TEXTS.readFailed(errorText(error)));
    }
  }

  async function connectHdReserve(ctx) {
    begin(ctx);
    if (!state.caps.hdReserve) { renderHd(); setText(win, 'triggerHdMixState', TEXTS.hdUnsupported); return; }
    try {
      await readHd(ctx.io);
    } catch (error) {
      state.hd = null;
      renderHd();
      setText(win, 'triggerHdMixState', TEXTS.readFailed(errorText(error)));
    }
  }

  async function connectHdAudio(ctx) {
    begin(ctx);
    if (!state.caps.hdAudioOptions) {
      state.audio = null;
      renderAudio();
      setText(win, AUDIO_OPTIONS.compensated.line, TEXTS.audioUnsupported);
      setText(win, AUDIO_OPTIONS.layered.line, state.caps.hdAudioLayering ? TEXTS.audioUnsupported : TEXTS.layerUnsupported);
      setText(win, AUDIO_OPTIONS.antialias.line, TEXTS.antialiasUnsupported);
      return;
    }
    try {
      await readAudio(ctx.io);
    } catch (error) {
      state.audio = null;
      renderAudio();
      for (const ids of Object.values(AUDIO_OPTIONS)) setText(win, ids.line, TEXTS.readFailed(errorText(error)));
    }
  }

  // The trigger switch is read with the runtime status at the end of the connect; when the runtime
  // panel is on the page it reads report 9 itself and announces the record.
  async function connectRuntime(ctx) {
    begin(ctx);
    if (ctx.caps?.runtimeStatus && !uses.runtime) {
      try {
        const rec = await io.read(ctx.io, 9);
        if (ctx.isCurrent()) showRuntime(rec);
      } catch (error) {
        setText(win, 'triggerState', TEXTS.triggerUnconfirmed(errorText(error)));
      }
    }
    scheduleLive();
  }

  function reset() {
    stopLive();
    Object.assign(state, { connected: false, trigger: null, triggerBusy: false, vtBusy: false, hd: null, hdBusy: false,
      audioBusy: false, epoch: state.epoch + 1 });
    renderTrigger();
    setText(win, 'triggerState', '');
    resetVt();
    renderHd();
    setText(win, 'triggerHdMixState', TEXTS.disconnected);
    resetAudio();
  }

  function setMode(mode) {
    state.mode = mode;
    renderTrigger();
    renderVt();
    renderHd();
    renderAudio();
  }

  function bind() {
    el(win, 'triggerToggle')?.addEventListener('change', (event) => { setTrigger(event.target.checked); });
    for (const id of ['vtLOn', 'vtROn', 'vtLMs', 'vtRMs']) {
      el(win, id)?.addEventListener('input', startDraft);
      el(win, id)?.addEventListener('change', startDraft);
    }
    for (const button of win.document?.querySelectorAll?.('[data-vt-ms]') ?? []) {
      button.addEventListener('click', () => {
        const side = button.dataset.vtSide === 'L' ? 'L' : 'R';
        const on = el(win, `vt${side}On`);
        const ms = el(win, `vt${side}Ms`);
        if (on) on.checked = true;
        if (ms) ms.value = button.dataset.vtMs;
        startDraft();
      });
    }
    el(win, 'vtApply')?.addEventListener('click', () => { applyVt(); });
    el(win, 'vtOff')?.addEventListener('click', () => { vtOff(); });
    el(win, 'vtRead')?.addEventListener('click', () => { vtRead(); });
    const mix = el(win, 'triggerHdMix');
    mix?.addEventListener('input', () => setText(win, 'triggerHdMixLabel', `${mix.value}%`));
    mix?.addEventListener('change', () => { setHd(Number(mix.value)); });
    for (const [name, ids] of Object.entries(AUDIO_OPTIONS)) {
      el(win, ids.toggle)?.addEventListener('change', (event) => { setAudio(name, event.target.checked); });
    }
  }

  return {
    connectVirtualTrigger, connectHdReserve, connectHdAudio, connectRuntime, reset, setMode, bind, showRuntime, refreshControls,
    setTrigger, applyVt, vtOff, vtRead, setHd, setAudio, liveTick, startDraft,
    state: () => ({ ...state }),
  };
}
