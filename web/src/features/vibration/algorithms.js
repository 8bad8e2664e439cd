// Ordinary-vibration processing, kept by the receiver per USB mode: the algorithm switch and profile,
// the reference tuning of the default profile and the 28 parameters of the custom profile.
import { CUSTOM_PARAMETER_LIMITS, USB_MODE_NAMES } from '../../hid/report-table.js';
import {
  MODE, WAIT_IDLE_TEXT, algorithmApplies, currentMode, dispatchSnapshot, el, hexCode, interactiveJob,
  keptStatusLines, logLine, errorText, reportIo, requestCounter, setText, show, sleeper,
} from './shared.js';

export const PROFILE = Object.freeze({ LINEAR: 1, CUSTOM: 3, DEFAULT: 5 });
export const ALGORITHM_POLL_MS = 80;
export const ALGORITHM_LIMIT_MS = 5000;
export const PANEL_POLL_MS = 80;
export const PANEL_POLLS = 60;
const CUSTOM_READ_TRIES = 3;
const SAVING = 1;
const DONE = 2;
const FAILED = 3;

export const TEXTS = Object.freeze({
  modeMismatch: '普通震动档位模式不一致',
  hostControlled: 'TOVREN 由主机控制震动',
  saving: '正在保存算法选择…',
  independent: '各模式独立保存',
  raw: '原始震动',
  defaultProfile: '默认（仿枪械触觉反馈）',
  customProfile: '自定义（传统转子）',
  removedProfile: '旧档位已移除，请选择默认或自定义',
  linear: '线性优化',
  defaultSuffix: ' · 连射更分明，单发有冲击和回落；也适合载具，跳跃等动作也可能带颗粒感',
  noCapability: '需更新支持算法开关的固件',
  disconnected: '连接后读取算法',
  changedElsewhere: '算法选择已被其他操作修改，请重新读取',
  saveFailed: (code) => `设备保存失败：0x${hexCode(code)}`,
  timeout: '保存超时，请重新读取',
  confirmedLog: (line) => `普通震动：${line}，已保存并回读确认。`,
  unconfirmed: (m) => `算法未确认：${m}。点击“读取”重试。`,
  tuningSchema: '需更新支持持续纹理的固件',
  tuningApplying: '正在应用…',
  tuningUnsaved: '当前参数未保存',
  tuningSaved: '已保存',
  tuningActive: '默认档位生效',
  tuningInactive: '选择“默认（仿枪械触觉反馈）”后生效',
  tuningChanged: '参数被其他操作修改，请重新读取',
  tuningFailed: (code) => `设备操作失败：0x${hexCode(code)}`,
  tuningMismatch: '参数回读不一致',
  tuningTimeout: '操作超时，请重新读取',
  tuningLog: (v, saved) => `默认震动参数：冲击 ${v[0]}%，主体 ${v[1]}%，瞬态纹理 ${v[2]}%，持续间隔 ${v[3]}ms、深度 ${v[4]}%，${
    saved ? '已保存到设备' : '已应用，保存后断电保留'}。`,
  tuningUnconfirmed: (m) => `参数未确认：${m}。点击“读取参数”重试。`,
  customChangedDuringRead: '两组参数读取期间发生变化，请重新读取',
  customBypass: '原始对照中：自定义处理已暂时旁路，参数保留。',
  customProcessing: '设备正在处理…',
  customUnsaved: '当前参数未保存',
  customSaved: '当前参数已保存，断电保留',
  customActive: '自定义生效中',
  customInactive: '当前未启用自定义',
  customChanged: '设备参数已变化，请读取后重试',
  customFailed: '设备处理失败，参数保存未确认',
  customMismatch: '设备回读与目标不一致',
  customTimeout: '处理超时，请重新读取',
  customUnconfirmed: (m) => `操作未确认：${m}`,
  customDisconnected: '选择 自定义（传统转子）后调节；松开滑块应用，保存后断电保留。',
  noteBypass: '当前旁路中，本项不生效。',
  noteInactive: '自定义方案未启用。',
  noteMix: '处理混合为 0%，本项不生效。',
  noteImpact: '冲击增强关闭。',
  noteSustain: '持续震动压低关闭。',
  noteDetail: '小幅变化增强关闭。',
  noteRelease: '游戏停止时立即停振。',
});

// The reference tuning: impact, body, texture (%), texture period (ms), texture depth (%).
export const TUNING = Object.freeze([
  { id: 'referenceImpact', min: 0, max: 200, step: 1, unit: '%' },
  { id: 'referenceBody', min: 0, max: 200, step: 1, unit: '%' },
  { id: 'referenceTexture', min: 0, max: 200, step: 1, unit: '%' },
  { id: 'referencePeriod', min: 60, max: 210, step: 10, unit: 'ms' },
  { id: 'referenceDepth', min: 0, max: 100, step: 10, unit: '%' },
]);
export const TUNING_DEFAULTS = Object.freeze([100, 100, 100, 100, 70]);
const TUNING_COMMAND = Object.freeze({ APPLY: 0, SAVE: 1, DEFAULTS: 2 });

const P = (label, unit, def, help, step = 1) => ({ label, unit, def, help, step });
// Labels, units, defaults and help texts of the custom parameters; the limits are the report table's.
export const CUSTOM_PARAMETERS = Object.freeze([
  P('主体路增益', '%', 100, '主体力度；0%关闭。'),
  P('细节路增益', '%', 100, '细节力度；过高会放大碎震。'),
  P('主体路门限', '', 0, '滤掉弱输入；过高会丢细节。'),
  P('细节路门限', '', 0, '滤掉弱细节；越高越干净。'),
  P('主体路强度曲线', 'curve', 100, '小于1增强弱震，大于1拉开反差。', 5),
  P('细节路强度曲线', 'curve', 100, '小于1增强细节，大于1突出强弱。', 5),
  P('主体起振', 'ms', 0, '越长起振越柔；0ms立即响应。'),
  P('主体收尾', 'ms', 0, '越长收尾越缓，最大1008ms。'),
  P('细节起振', 'ms', 0, '越长起振越柔；0ms立即响应。'),
  P('细节收尾', 'ms', 0, '越长收尾越缓，最大1008ms。'),
  P('游戏停止后保留有限收尾', 'switch', 0, '开启保留收尾，关闭立即停止。'),
  P('启用冲击增强', 'switch', 0, '力度突升时增加冲击，不识别枪声。'),
  P('上升检测门限', '', 24, '越低越易触发冲击。'),
  P('冲击增强量', '%', 35, '额外冲击力度；0%关闭。'),
  P('冲击衰减', 'ms', 4, '越短越利落，越长尾部越明显。'),
  P('再触发间隔', 'ms', 4, '越小冲击越密，越大减少重复触发。'),
  P('主体 → 左马达', '%', 100, '主体分配到左侧；0%关闭。'),
  P('主体 → 右马达', '%', 100, '主体分配到右侧；0%关闭。'),
  P('细节 → 左马达', '%', 100, '细节分配到左侧；0%关闭。'),
  P('细节 → 右马达', '%', 100, '细节分配到右侧；0%关闭。'),
  P('处理混合', '%', 100, '0%原始输出，100%处理结果。'),
  P('启用持续震动压低', 'switch', 0, '压低持续底震，为冲击留出空间。'),
  P('持续力度压低量', '%', 60, '60%保留四成底震，不影响独立增强。'),
  P('进入压低时间', 'ms', 20, '越短越快压低，最大1008ms。'),
  P('启用小幅变化增强', 'switch', 0, '增强持续输入的小变化，不含起停。'),
  P('小变化检测门限', '', 2, '越低越敏感，按0–255强度判断。'),
  P('小变化增强量', '%', 60, '0%关闭，200%两倍；大跳变限32级。'),
  P('小变化消散时间', 'ms', 4, '越短越清晰；最大504ms，可合并。'),
].map((p, n) => ({ ...p, n, min: CUSTOM_PARAMETER_LIMITS[n][0], max: CUSTOM_PARAMETER_LIMITS[n][1] })));
export const CUSTOM_DEFAULTS = Object.freeze(CUSTOM_PARAMETERS.map((p) => p.def));
export const CUSTOM_GROUPS = Object.freeze([
  { title: '输入整形', params: [0, 1, 2, 3, 4, 5] },
  { title: '包络', params: [6, 7, 8, 9, 10] },
  { title: '冲击增强', params: [11, 12, 13, 14, 15] },
  { title: '左右分配', params: [16, 17, 18, 19] },
  { title: '持续震动压低', params: [21, 22, 23], extension: true },
  { title: '小幅变化增强', params: [24, 25, 26, 27], extension: true },
  { title: '混合', params: [20] },
]);
const FIRST_EXTENSION = 21;
const CUSTOM_COMMAND = Object.freeze({ APPLY: 0, SAVE: 1, DEFAULTS: 2, BYPASS: 3 });
const TIMING_UNIT_MS = 12;

export function customValueText(n, value) {
  const { unit } = CUSTOM_PARAMETERS[n];
  if (unit === 'ms') return `${value * TIMING_UNIT_MS}ms`;
  if (unit === 'curve') return (value / 100).toFixed(2);
  if (unit === '%') return `${value}%`;
  if (unit === 'switch') return value ? '开' : '关';
  return String(value);
}

// The note that says why a parameter has no effect now; the first that applies wins.
export function customNote(n, values, { bypass, active }) {
  if (bypass) return TEXTS.noteBypass;
  if (!active) return TEXTS.noteInactive;
  if (n !== 20 && values[20] === 0) return TEXTS.noteMix;
  if (n >= 12 && n <= 15 && !values[11]) return TEXTS.noteImpact;
  if (n >= 22 && n <= 23 && !values[21]) return TEXTS.noteSustain;
  if (n >= 25 && n <= 27 && !values[24]) return TEXTS.noteDetail;
  if ((n === 7 || n === 9) && !values[10]) return TEXTS.noteRelease;
  return '';
}

// Highest profile number a report-18 write may carry.
export function highestProfile(caps, mode) {
  const applies = algorithmApplies(mode, caps);
  if (caps.profile5 && applies) return 5;
  if (mode === MODE.XBOX && caps.profile4) return 4;
  if (caps.profile3 && applies) return 3;
  if (mode === MODE.XBOX && caps.profile2) return 2;
  return 1;
}

class PanelError extends Error {}
const eq = (a, b) => a.length === b.length && a.every((v, i) => v === b[i]);

// The 28 parameters of the custom profile (reports 20 and 21).
function customParameters({ win, state, io, liveFor, sleep, statusLine, mode, extension, customShown, customActive, nextCustomToken }) {
  async function readCustomPair(device) {
    for (let attempt = 0; attempt < CUSTOM_READ_TRIES; attempt++) {
      const a = await io.readWithBytes(device, 20, { mode: mode() });
      if (!extension()) return { r20: a.rec, r21: null };
      const b = await io.readWithBytes(device, 21, { mode: mode() });
      const head = (p) => [...p.subarray(0, 7), ...p.subarray(8, 16)];
      if (eq(head(a.payload), head(b.payload))) return { r20: a.rec, r21: b.rec };
    }
    throw new PanelError(TEXTS.customChangedDuringRead);
  }

  function customFrom({ r20, r21 }) {
    const current = [];
    const saved = [];
    for (let n = 0; n < CUSTOM_PARAMETERS.length; n++) {
      const rec = n < FIRST_EXTENSION ? r20 : r21;
      current.push(rec ? rec[`current${n}`] : CUSTOM_DEFAULTS[n]);
      saved.push(rec ? rec[`saved${n}`] : CUSTOM_DEFAULTS[n]);
    }
    return { r20, r21, current, saved, bypass: r20.bypass, generation: r20.generation };
  }

  function customLine() {
    const c = state.custom;
    if (c.bypass) return TEXTS.customBypass;
    if (c.r20.state === SAVING) return TEXTS.customProcessing;
    const saved = c.r20.savedValid === 1 && c.r20.dirty === 0;
    return `${saved ? TEXTS.customSaved : TEXTS.customUnsaved} · ${customActive() ? TEXTS.customActive : TEXTS.customInactive}`;
  }

  function renderCustom() {
    const shown = state.connected && customShown();
    show(win, 'xboxCustomPanel', shown);
    const c = state.custom;
    const values = c?.current ?? CUSTOM_DEFAULTS;
    const usable = shown && Boolean(c) && customActive() && !c.bypass && !state.customBusy;
    for (const group of CUSTOM_GROUPS) {
      if (group.extension) show(win, `xboxCustomGroup${group.params[0]}`, !state.connected || extension());
    }
    for (const p of CUSTOM_PARAMETERS) {
      const control = el(win, `xboxParam${p.n}`);
      if (control) {
        control.disabled = !usable;
        if (p.unit === 'switch') control.checked = values[p.n] === 1;
        else control.value = String(values[p.n]);
      }
      setText(win, `xboxParam${p.n}Value`, c ? customValueText(p.n, values[p.n]) : '—');
      const note = c ? customNote(p.n, values, { bypass: c.bypass === 1, active: customActive() }) : '';
      setText(win, `xboxParam${p.n}Help`, note + p.help);
    }
    const bypass = el(win, 'xboxCustomBypass');
    if (bypass) {
      bypass.checked = c?.bypass === 1;
      bypass.disabled = !(shown && c && customActive() && !state.customBusy);
    }
    for (const id of ['xboxCustomRead', 'xboxCustomSave', 'xboxCustomDefaults']) {
      const button = el(win, id);
      if (button) button.disabled = !shown || state.customBusy || (id !== 'xboxCustomRead' && !usable);
    }
    statusLine('xboxCustomState', state.connected && c ? customLine() : TEXTS.customDisconnected);
  }

  async function refreshCustom(device) {
    if (!customShown()) return;
    state.custom = customFrom(await readCustomPair(device));
    renderCustom();
  }

  function showCustomFailure(error) {
    renderCustom();
    setText(win, 'xboxCustomState', TEXTS.customUnconfirmed(errorText(error)));
  }

  // command: 0 apply (one parameter), 1 save, 2 defaults, 3 bypass.
  async function customCommand(command, { index, value, bypass } = {}) {
    const device = win.selectedDevice;
    const c = state.custom;
    if (!device || !c || state.customBusy || !customActive()) return false;
    if (command !== CUSTOM_COMMAND.BYPASS && c.bypass) return false;
    const target = command === CUSTOM_COMMAND.DEFAULTS ? CUSTOM_DEFAULTS.slice() : c.current.slice();
    let report = 20;
    if (command === CUSTOM_COMMAND.APPLY) {
      const p = CUSTOM_PARAMETERS[index];
      if (!p || !Number.isInteger(value) || value < p.min || value > p.max) return false;
      if (index >= FIRST_EXTENSION && !extension()) return false;
      target[index] = value;
      if (index >= FIRST_EXTENSION) report = 21;
    }
    const wantBypass = command === CUSTOM_COMMAND.BYPASS ? (bypass ? 1 : 0) : c.bypass;
    const compared = extension() ? CUSTOM_PARAMETERS.length : FIRST_EXTENSION;
    state.customBusy = true;
    renderCustom();
    const live = liveFor(state.epoch);
    let confirmed = false;
    try {
      await interactiveJob(win, device, async (d) => {
        const token = nextCustomToken();
        const values = { command, token, generation: c.generation };
        const from = report === 20 ? 0 : FIRST_EXTENSION;
        const to = report === 20 ? FIRST_EXTENSION : CUSTOM_PARAMETERS.length;
        for (let n = from; n < to; n++) values[`value${n}`] = target[n];
        if (report === 20) values.bypass = command === CUSTOM_COMMAND.BYPASS ? wantBypass : 0;
        await io.write(d, report, values);
        for (let i = 0; i < PANEL_POLLS; i++) {
          if (i > 0) await sleep(PANEL_POLL_MS);
          const read = customFrom(await readCustomPair(d));
          const rec = report === 20 ? read.r20 : read.r21;
          if (rec.token !== token || rec.command !== command) throw new PanelError(TEXTS.customChanged);
          if (rec.state === FAILED) throw new PanelError(TEXTS.customFailed);
          if (rec.state !== DONE) continue;
          const valuesOk = eq(read.current.slice(0, compared), target.slice(0, compared));
          const saveOk = command !== CUSTOM_COMMAND.SAVE || (read.r20.savedValid === 1 && read.r20.dirty === 0);
          const bypassOk = command !== CUSTOM_COMMAND.BYPASS || read.r20.bypass === wantBypass;
          if (!valuesOk || !saveOk || !bypassOk) throw new PanelError(TEXTS.customMismatch);
          if (!live()) return;
          state.custom = read;
          confirmed = true;
          return;
        }
        throw new PanelError(TEXTS.customTimeout);
      });
    } catch (error) {
      if (!live()) return false;
      state.customBusy = false;
      showCustomFailure(error);
      return false;
    }
    if (!live()) return false;
    state.customBusy = false;
    renderCustom();
    return confirmed;
  }
  return { customCommand, refreshCustom, renderCustom, showCustomFailure };
}

// The reference tuning of the default profile (report 23).
function referenceTuning({ win, state, io, liveFor, sleep, statusLine, mode, profile, switchOn, tuningShown, nextTuningToken }) {
  const tuningValues = (rec) => [...rec.current, rec.period, rec.depth];
  const savedTuningValues = (rec) => [...rec.saved, rec.savedPeriod, rec.savedDepth];

  function tuningLine() {
    const rec = state.tuning;
    if (rec.state === SAVING) return TEXTS.tuningApplying;
    const active = switchOn() && profile() === PROFILE.DEFAULT;
    return `${rec.dirty ? TEXTS.tuningUnsaved : TEXTS.tuningSaved} · ${active ? TEXTS.tuningActive : TEXTS.tuningInactive}`;
  }

  function renderTuning(values) {
    const shown = state.connected && tuningShown();
    show(win, 'referenceTuningPanel', shown);
    const usable = shown && !state.tuningHidden && Boolean(state.tuning) && switchOn() && profile() === PROFILE.DEFAULT
      && !state.tuningBusy;
    const shownValues = values ?? (state.tuning ? tuningValues(state.tuning) : null);
    for (const [i, spec] of TUNING.entries()) {
      const slider = el(win, spec.id);
      if (slider) {
        slider.disabled = !usable;
        slider.hidden = state.tuningHidden;
        if (shownValues) slider.value = String(shownValues[i]);
      }
      setText(win, `${spec.id}Label`, shownValues ? `${shownValues[i]}${spec.unit}` : '—');
    }
    for (const id of ['referenceRead', 'referenceSave', 'referenceDefaults']) {
      const button = el(win, id);
      if (button) {
        button.hidden = state.tuningHidden;
        button.disabled = !shown || state.tuningBusy || (id !== 'referenceRead' && !usable);
      }
    }
    if (state.tuningHidden) statusLine('referenceTuningState', TEXTS.tuningSchema);
    else if (state.tuning) statusLine('referenceTuningState', tuningLine());
  }

  async function refreshTuning(device) {
    if (!tuningShown()) return;
    try {
      state.tuning = await io.read(device, 23, { mode: mode() });
      state.tuningHidden = false;
    } catch (error) {
      if (error?.reason !== 'schema') throw error;
      state.tuning = null;
      state.tuningHidden = true;
    }
    renderTuning();
  }

  const tuningInRange = (values) => values.length === TUNING.length && values.every((v, i) => Number.isInteger(v)
    && v >= TUNING[i].min && v <= TUNING[i].max && (v - TUNING[i].min) % TUNING[i].step === 0);

  async function tuningCommand(command, values) {
    const device = win.selectedDevice;
    if (!device || !state.tuning || state.tuningHidden || state.tuningBusy || !tuningInRange(values)) return false;
    state.tuningBusy = true;
    renderTuning(values);
    const live = liveFor(state.epoch);
    let confirmed = false;
    try {
      await interactiveJob(win, device, async (d) => {
        const token = nextTuningToken();
        await io.write(d, 23, { schema: 3, command, token, generation: state.tuning.generation,
          values: values.slice(0, 3), period: values[3], depth: values[4] });
        for (let i = 0; i < PANEL_POLLS; i++) {
          if (i > 0) await sleep(PANEL_POLL_MS);
          const rec = await io.read(d, 23, { mode: mode() });
          if (rec.token !== token || rec.command !== command) throw new PanelError(TEXTS.tuningChanged);
          if (rec.state === FAILED) throw new PanelError(TEXTS.tuningFailed(rec.error));
          if (rec.state !== DONE) continue;
          const saveOk = command !== TUNING_COMMAND.SAVE
            || (rec.savedValid === 1 && rec.dirty === 0 && eq(savedTuningValues(rec), values));
          if (!eq(tuningValues(rec), values) || !saveOk) throw new PanelError(TEXTS.tuningMismatch);
          if (!live()) return;
          state.tuning = rec;
          confirmed = true;
          logLine(win, TEXTS.tuningLog(values, command === TUNING_COMMAND.SAVE));
          return;
        }
        throw new PanelError(TEXTS.tuningTimeout);
      });
    } catch (error) {
      if (!live()) return false;
      state.tuningBusy = false;
      renderTuning();
      setText(win, 'referenceTuningState', TEXTS.tuningUnconfirmed(errorText(error)));
      return false;
    }
    if (!live()) return false;
    state.tuningBusy = false;
    renderTuning();
    return confirmed;
  }

  const sliderTuning = () => TUNING.map((spec) => Number(el(win, spec.id)?.value));
  return { refreshTuning, renderTuning, sliderTuning, tuningCommand, tuningValues };
}

export function createAlgorithmPanels({ window: win = globalThis, timers = {}, uses = {} } = {}) {
  const io = reportIo(win);
  const sleep = sleeper(timers);
  const nextAlgorithmToken = requestCounter();
  const nextTuningToken = requestCounter();
  const nextCustomToken = requestCounter();

  const state = {
    connected: false, caps: {}, capsKnown: false, mode: MODE.DS5,
    s17: null, s18: null, changing: false,
    tuning: null, tuningHidden: false, tuningBusy: false,
    custom: null, customBusy: false,
    // Counts resets: a write that outlives its receiver leaves the reset panels alone.
    epoch: 0,
  };
  const liveFor = (epoch) => () => state.epoch === epoch;

  const { statusLine, refreshControls } = keptStatusLines(win, () => renderAll());

  const mode = () => state.mode;
  const applies = () => algorithmApplies(mode(), state.caps);
  const switchOn = () => state.s17?.value === 1;
  const profile = () => state.s18?.value ?? (switchOn() ? PROFILE.LINEAR : 0);
  const saving = () => state.s17?.save === SAVING || state.s18?.save === SAVING;
  const profilesShown = () => Boolean(state.caps.algorithmProfiles) && applies()
    && Boolean(state.caps.profile3 || state.caps.profile5);
  const tuningShown = () => Boolean(state.caps.referenceTuning) && applies();
  const customShown = () => Boolean(state.caps.profile3) && applies();
  const customActive = () => switchOn() && profile() === PROFILE.CUSTOM && customShown();
  const extension = () => Boolean(state.caps.parameterExtension);

  function algorithmLine() {
    if (!state.caps.algorithmSwitch) return TEXTS.noCapability;
    if (!state.connected || !state.s17) return TEXTS.disconnected;
    if (state.s17.available === 0) return TEXTS.hostControlled;
    if (saving()) return TEXTS.saving;
    let choice;
    if (!switchOn()) choice = TEXTS.raw;
    else if (profile() === PROFILE.DEFAULT) choice = TEXTS.defaultProfile;
    else if (profile() === PROFILE.CUSTOM) choice = TEXTS.customProfile;
    else if (mode() === MODE.XBOX && state.s18) choice = TEXTS.removedProfile;
    else choice = TEXTS.linear;
    const line = `${USB_MODE_NAMES[state.s17.mode]} · ${choice} · ${TEXTS.independent}`;
    return switchOn() && profile() === PROFILE.DEFAULT ? line + TEXTS.defaultSuffix : line;
  }

  // ---- algorithm switch and profile ----
  function renderAlgorithm() {
    const known = state.connected || (state.capsKnown && !state.caps.algorithmSwitch);
    statusLine('ordinaryAlgorithmState', known ? algorithmLine() : TEXTS.disconnected);
    const toggle = el(win, 'ordinaryAlgorithmToggle');
    const usable = state.connected && Boolean(state.s17) && state.s17.available === 1 && !state.changing && !saving()
      && mode() !== MODE.TOVREN;
    if (toggle) {
      toggle.checked = switchOn();
      toggle.disabled = !usable;
    }
    const list = el(win, 'ordinaryProfile');
    if (list) {
      list.hidden = !(state.connected && profilesShown());
      for (const option of list.options ?? []) {
        if (option.value === String(PROFILE.DEFAULT)) option.hidden = !state.caps.profile5;
        if (option.value === String(PROFILE.CUSTOM)) option.hidden = !state.caps.profile3;
      }
      const p = profile();
      list.value = p === PROFILE.DEFAULT || p === PROFILE.CUSTOM ? String(p) : '';
      list.disabled = !usable || !switchOn();
    }
  }

  async function readAlgorithm(device) {
    const s17 = await io.read(device, 17);
    let s18 = null;
    if (state.caps.algorithmProfiles) {
      s18 = await io.read(device, 18, { caps: state.caps });
      if (s18.mode !== s17.mode) throw new PanelError(TEXTS.modeMismatch);
    }
    return { s17, s18 };
  }

  async function refreshAlgorithm(device) {
    if (!state.caps.algorithmSwitch) return;
    const { s17, s18 } = await readAlgorithm(device);
    state.s17 = s17;
    state.s18 = s18;
    if (!Number.isInteger(uses.usbMode?.())) state.mode = s17.mode;
    renderAll();
  }

  // Writes report 17 (switch) or 18 (profile); answers true when the change was confirmed.
  async function change(report, value) {
    const device = win.selectedDevice;
    const highest = report === 17 ? 1 : highestProfile(state.caps, mode());
    if (!device || !state.connected || !state.s17 || state.changing || saving() || mode() === MODE.TOVREN
      || value > highest || (report === 18 && (!switchOn() || !profilesShown()))) {
      renderAlgorithm();
      return false;
    }
    state.changing = true;
    renderAlgorithm();
    setText(win, 'ordinaryAlgorithmState', WAIT_IDLE_TEXT);
    const forMode = state.s17.mode;
    const live = liveFor(state.epoch);
    let confirmed = false;
    try {
      await interactiveJob(win, device, async (d) => {
        setText(win, 'ordinaryAlgorithmState', TEXTS.saving);
        const token = nextAlgorithmToken();
        await io.write(d, report, { mode: forMode, value, token });
        const polls = Math.ceil(ALGORITHM_LIMIT_MS / ALGORITHM_POLL_MS);
        let done = null;
        for (let i = 0; i < polls && !done; i++) {
          if (i > 0) await sleep(ALGORITHM_POLL_MS);
          const read = await readAlgorithm(d);
          const rec = report === 17 ? read.s17 : read.s18;
          if (rec.mode !== forMode || rec.token !== token) throw new PanelError(TEXTS.changedElsewhere);
          if (rec.save === FAILED) throw new PanelError(TEXTS.saveFailed(rec.error));
          if (rec.save === DONE && rec.value === value) done = read;
        }
        if (!done) throw new PanelError(TEXTS.timeout);
        if (!live()) return;
        state.s17 = done.s17;
        state.s18 = done.s18;
        confirmed = true;
        dispatchSnapshot(uses, report === 17 ? { enabledMask: done.s17.enabledMask } : { customMask: done.s18.profile3Mask });
        if (customShown()) {
          try { await refreshCustom(d); } catch (error) { showCustomFailure(error); }
        }
        if (report === 18 && value === PROFILE.CUSTOM) {
          const panel = el(win, 'xboxCustomPanel');
          if (panel && 'open' in panel) panel.open = true;
        }
        logLine(win, TEXTS.confirmedLog(algorithmLine()));
      });
    } catch (error) {
      if (!live()) return false;
      state.changing = false;
      renderAll();
      setText(win, 'ordinaryAlgorithmState', TEXTS.unconfirmed(errorText(error)));
      return false;
    }
    if (!live()) return false;
    state.changing = false;
    renderAll();
    return confirmed;
  }

  // ---- reference tuning (report 23) ----
  const { refreshTuning, renderTuning, sliderTuning, tuningCommand, tuningValues } = referenceTuning({
    win, state, io, liveFor, sleep, statusLine, mode, profile, switchOn, tuningShown, nextTuningToken,
  });

  // ---- custom parameters (reports 20 and 21) ----
  const { customCommand, refreshCustom, renderCustom, showCustomFailure } = customParameters({
    win, state, io, liveFor, sleep, statusLine, mode, extension, customShown, customActive, nextCustomToken,
  });

  function renderAll() {
    renderAlgorithm();
    renderTuning();
    renderCustom();
  }

  function modeFrom(ctx, fallback) {
    const known = ctx?.facts?.usbMode;
    return currentMode(uses, Number.isInteger(known) ? known : fallback);
  }

  // Connect slots: "ordinaryAlgorithm", "referenceTuning", "xboxCustom".
  async function connectAlgorithm(ctx) {
    state.caps = ctx.caps ?? {};
    state.capsKnown = true;
    state.connected = false;
    state.s17 = null; state.s18 = null; state.tuning = null; state.custom = null; state.tuningHidden = false;
    if (!state.caps.algorithmSwitch) { state.mode = modeFrom(ctx); renderAll(); return; }
    const { s17, s18 } = await readAlgorithm(ctx.io);
    if (!ctx.isCurrent()) return;
    state.s17 = s17;
    state.s18 = s18;
    state.mode = modeFrom(ctx, s17.mode);
    state.connected = true;
    renderAll();
  }

  async function connectTuning(ctx) {
    if (!state.connected) return;
    await refreshTuning(ctx.io);
  }

  async function connectCustom(ctx) {
    if (!state.connected) return;
    await refreshCustom(ctx.io);
  }

  // The switch and profile again (the runtime panel's full refresh and the gains read button); a
  // failure shows on the algorithm line only.
  async function refreshState(device) {
    if (!state.connected) return;
    try {
      await refreshAlgorithm(device);
    } catch (error) {
      renderAll();
      setText(win, 'ordinaryAlgorithmState', TEXTS.unconfirmed(errorText(error)));
    }
  }

  // What the gains panel's read button refreshes: switch and profile, `between` (the Xbox layout),
  // then the custom parameters. Each shows its own failure, so the gains line keeps the gains.
  async function refreshAll(device, { between } = {}) {
    await refreshState(device);
    await between?.(device);
    if (!state.connected) return;
    try { await refreshCustom(device); } catch (error) { showCustomFailure(error); }
  }

  function reset() {
    Object.assign(state, { connected: false, capsKnown: false, s17: null, s18: null, changing: false, tuning: null, tuningHidden: false,
      tuningBusy: false, custom: null, customBusy: false, epoch: state.epoch + 1 });
    renderAll();
    setText(win, 'referenceTuningState', '');
  }

  function setMode(next) {
    state.mode = next;
    renderAll();
  }

  function tuningControlValue(i) { return Number(el(win, TUNING[i].id)?.value); }

  function bind() {
    el(win, 'ordinaryAlgorithmToggle')?.addEventListener('change', (event) => {
      change(17, event.target.checked ? 1 : 0);
    });
    el(win, 'ordinaryProfile')?.addEventListener('change', (event) => {
      const value = Number(event.target.value);
      if (value === PROFILE.CUSTOM || value === PROFILE.DEFAULT) change(18, value); else renderAlgorithm();
    });
    for (const [i, spec] of TUNING.entries()) {
      const slider = el(win, spec.id);
      slider?.addEventListener('input', () => setText(win, `${spec.id}Label`, `${tuningControlValue(i)}${spec.unit}`));
      slider?.addEventListener('change', () => { tuningCommand(TUNING_COMMAND.APPLY, sliderTuning()); });
    }
    el(win, 'referenceRead')?.addEventListener('click', () => {
      const device = win.selectedDevice;
      if (!device) return;
      interactiveJob(win, device, (d) => refreshTuning(d)).catch((error) => {
        setText(win, 'referenceTuningState', TEXTS.tuningUnconfirmed(errorText(error)));
      });
    });
    el(win, 'referenceSave')?.addEventListener('click', () => {
      if (state.tuning) tuningCommand(TUNING_COMMAND.SAVE, tuningValues(state.tuning));
    });
    el(win, 'referenceDefaults')?.addEventListener('click', () => { tuningCommand(TUNING_COMMAND.DEFAULTS, TUNING_DEFAULTS.slice()); });
    for (const p of CUSTOM_PARAMETERS) {
      const control = el(win, `xboxParam${p.n}`);
      if (!control) continue;
      const valueOf = () => (p.unit === 'switch' ? (control.checked ? 1 : 0) : Number(control.value));
      control.addEventListener('input', () => setText(win, `xboxParam${p.n}Value`, customValueText(p.n, valueOf())));
      control.addEventListener('change', () => { customCommand(CUSTOM_COMMAND.APPLY, { index: p.n, value: valueOf() }); });
    }
    el(win, 'xboxCustomBypass')?.addEventListener('change', (event) => {
      customCommand(CUSTOM_COMMAND.BYPASS, { bypass: event.target.checked });
    });
    el(win, 'xboxCustomRead')?.addEventListener('click', () => {
      const device = win.selectedDevice;
      if (!device) return;
      interactiveJob(win, device, (d) => refreshCustom(d)).catch(showCustomFailure);
    });
    el(win, 'xboxCustomSave')?.addEventListener('click', () => { customCommand(CUSTOM_COMMAND.SAVE); });
    el(win, 'xboxCustomDefaults')?.addEventListener('click', () => { customCommand(CUSTOM_COMMAND.DEFAULTS); });
  }

  return {
    connectAlgorithm, connectTuning, connectCustom, refreshAll, refreshState, reset, setMode, bind, renderAll, refreshControls,
    change, tuningCommand, customCommand, algorithmLine,
    state: () => ({ ...state }),
  };
}
