// The sticks panel's dead zones: the radial profile of both sticks (report 10) written whole on
// every change and confirmed by reading back, and its separate save (report 11).
import { joinConnectionPanel } from '../../kit/connection-panels.js';
import { decodeReport } from '../../hid/report-codec.js';
import { SAVE_STATE } from '../../hid/report-table.js';
import { PanelError, cardFor, createPanelIo, element, errorText, nameOf, sameList } from '../../kit/panel-io.js';

export const DEADZONE_TEXTS = Object.freeze({
  legacyMode: '旧固件 · 仅预览',
  unsupported: '当前固件不支持死区设置，滑块只改变图示。',
  connected: '松开滑块自动应用；开启自定义后参数生效。',
  calibratedCustom: '校准基准 + 自定义死区',
  calibratedPlain: '校准默认 · 无额外死区',
  fixedCustom: '固定量程 + 自定义死区',
  fixedPlain: '旧模式 · 尚未校准',
  square: ' · 圆角微方',
  round: ' · 纯圆',
  saving: '正在保存…',
  saveFailedLine: '保存未确认，请重读或重试。',
  saved: '当前死区已保存，断电保留。',
  unsaved: '当前死区未保存。',
  nothingSaved: '尚未保存；重启使用旧模式。',
  staleBefore: '设备配置已变化，请读取后重试',
  staleAfter: '设备配置已变化，已同步设备值；确认后重试',
  appliedSquare: '圆角微方模式已应用并回读确认。',
  appliedCustom: '自定义死区已应用并回读确认。',
  appliedCalibrated: '已恢复校准默认，不叠加额外死区。',
  appliedLegacy: '已恢复旧模式；滑块参数暂不生效。',
  saveStale: '设备配置已变化，已刷新显示',
  saveNotAccepted: '保存请求未被接受',
  saveFailed: '设备保存失败',
  saveDone: '保存提交及读回确认成功。',
  saveTimeout: '保存超时',
  readDone: '已读取设备死区。',
  waiting: '等待设备空闲…',
  failed: (message) => `操作未确认：${message}；请读取确认。`,
  saveStateMalformed: '死区保存状态格式不符合预期',
});
const T = DEADZONE_TEXTS;

export const DEFAULT_PROFILE = Object.freeze([0, 10, 100, 10, 100]);
export const PREVIEW_PROFILE = Object.freeze([0, 10, 100, 10, 100]);
const CALIBRATED_VIEW = [0, 100, 0, 100];
export const PREVIEW_RADIUS = Object.freeze({ left: 76, right: 72 });
const FLAG_CUSTOM = 1;
const FLAG_SQUARE = 2;
const SAVE_POLLS = 50;
const SAVE_POLL_MS = 100;
const REPORT_PROFILE = 10;
const REPORT_SAVE = 11;
const KEYS = ['Flags', 'LeftInner', 'LeftOuter', 'RightInner', 'RightOuter'];
const SLIDERS = [
  ['leftInnerZone', '左内圈', 0, 50], ['leftOuterZone', '左外圈', 55, 100],
  ['rightInnerZone', '右内圈', 0, 50], ['rightOuterZone', '右外圈', 55, 100],
];
// Report-11 field names as the codec calls them, and the reasons the protocol entry records.
const SAVE_REASONS = { length: 'length', schema: 'schema', save: 'state', savedValid: 'saved_valid', reserved: 'reserved',
  saved_profile: 'saved_profile', requested_profile: 'requested_profile' };
export const LEGACY_SAVE_REASON = 'legacy_full_settings_save_missing_requested';

const profileOf = (record, prefix = '') => KEYS.map((k) => record[`${prefix}${k}`]);
const valuesOf = (profile) => Object.fromEntries(KEYS.map((k, i) => [k, profile[i]]));

// Options: window, timers, random, root (the card); `calibrationValid()` answers whether the stick
// calibration in use is valid (the stick panel tells through `calibrationChanged()`).
export function createDeadzonePanel({ window: win = globalThis, timers, random, root, calibrationValid = () => false } = {}) {
  const doc = win.document;
  const io = createPanelIo({ window: win, timers, random });
  const card = root ?? cardFor(doc, 'deadzoneTitle', '摇杆死区');
  const state = { device: null, caps: {}, epoch: 0, supported: false, profile: null, generation: 0, save: null, note: null };
  const ui = buildView();

  function buildView() {
    const sliders = SLIDERS.map(([id, text, min, max]) => {
      const input = element(doc, 'input', { id, type: 'range', min: String(min), max: String(max), step: '1', dataset: { busyLock: '' } });
      input.addEventListener('input', () => renderPreview());
      input.addEventListener('change', () => { change('slider'); });
      return { input, label: element(doc, 'label', {}, [`${text} `, input]) };
    });
    const svgNs = 'http://www.w3.org/2000/svg';
    const ring = (cx, cls) => {
      const c = doc.createElementNS(svgNs, 'circle');
      c.setAttribute('cx', String(cx)); c.setAttribute('cy', '90'); c.setAttribute('class', cls);
      return c;
    };
    const preview = doc.createElementNS(svgNs, 'svg');
    preview.setAttribute('viewBox', '0 0 360 180');
    preview.setAttribute('class', 'deadzone-preview');
    const rings = { leftInner: ring(90, 'inner'), leftOuter: ring(90, 'outer'), rightInner: ring(270, 'inner'), rightOuter: ring(270, 'outer') };
    preview.append(...Object.values(rings));
    const enabled = element(doc, 'input', { id: 'deadzoneEnabled', type: 'checkbox', dataset: { busyLock: '' } });
    const square = element(doc, 'input', { id: 'squareMode', type: 'checkbox', dataset: { busyLock: '' } });
    enabled.addEventListener('change', () => { change('custom'); });
    square.addEventListener('change', () => { change('square'); });
    const button = (id, text) => element(doc, 'button', { id, type: 'button', text, dataset: { busyLock: '' } });
    const read = button('deadzoneRead', '读取死区');
    const save = button('deadzoneSave', '保存死区');
    const defaults = button('deadzoneDefaults', '恢复默认');
    read.addEventListener('click', () => { readButton(); });
    save.addEventListener('click', () => { saveProfile(); });
    defaults.addEventListener('click', () => { change('defaults'); });
    const mode = element(doc, 'p', { id: 'deadzoneMode', className: 'note' });
    const line = element(doc, 'p', { id: 'deadzoneState', className: 'note', attrs: { role: 'status' } });
    const savedLine = element(doc, 'p', { id: 'deadzoneSavedState', className: 'note' });
    card.append(element(doc, 'div', { className: 'deadzone-panel' }, [
      mode, preview, ...sliders.map((s) => s.label),
      element(doc, 'label', {}, [enabled, ' 自定义死区']), element(doc, 'label', {}, [square, ' 圆角微方']),
      element(doc, 'div', { className: 'actions' }, [read, save, defaults]), line, savedLine]));
    return { sliders: sliders.map((s) => s.input), rings, enabled, square, read, save, defaults, mode, line, savedLine };
  }

  const connected = () => Boolean(state.device) && win.selectedDevice === state.device;
  const custom = () => Boolean((state.profile?.[0] ?? 0) & FLAG_CUSTOM);
  // With a valid calibration and the custom zone off the sliders show the calibrated range, fixed.
  const calibratedView = () => Boolean(state.profile) && calibrationValid() && !custom();
  const sliderValues = () => ui.sliders.map((s) => Number(s.value));

  function renderPreview() {
    const [li, lo, ri, ro] = sliderValues();
    const r = (radius, pct) => String((radius * pct) / 100);
    ui.rings.leftInner.setAttribute('r', r(PREVIEW_RADIUS.left, li));
    ui.rings.leftOuter.setAttribute('r', r(PREVIEW_RADIUS.left, lo));
    ui.rings.rightInner.setAttribute('r', r(PREVIEW_RADIUS.right, ri));
    ui.rings.rightOuter.setAttribute('r', r(PREVIEW_RADIUS.right, ro));
  }

  function savedText() {
    const s = state.save;
    if (!s) return '';
    if (s.save === SAVE_STATE.SAVING) return T.saving;
    if (s.save === SAVE_STATE.FAILED) return T.saveFailedLine;
    if (s.savedValid) return sameList(profileOf(s, 'saved'), state.profile ?? []) ? T.saved : T.unsaved;
    return T.nothingSaved;
  }

  function render() {
    const busyNow = win.configBusy === true;
    if (!connected() || !state.profile) {
      const preview = !connected() || !state.supported;
      ui.sliders.forEach((s) => { s.disabled = !preview; });
      ui.enabled.checked = false; ui.square.checked = false;
      ui.enabled.disabled = true; ui.square.disabled = true;
      for (const b of [ui.read, ui.save, ui.defaults]) b.disabled = true;
      ui.mode.textContent = connected() && !state.supported ? T.legacyMode : '';
      ui.line.textContent = state.note ?? (connected() && !state.supported ? T.unsupported : '');
      ui.savedLine.textContent = '';
      renderPreview();
      return;
    }
    const [flags, ...values] = state.profile;
    const shown = calibratedView() ? CALIBRATED_VIEW : values;
    ui.sliders.forEach((s, i) => { s.value = String(shown[i]); s.disabled = busyNow || calibratedView(); });
    ui.enabled.checked = Boolean(flags & FLAG_CUSTOM);
    ui.square.checked = Boolean(flags & FLAG_SQUARE);
    ui.enabled.disabled = busyNow;
    ui.square.disabled = busyNow || !state.caps.roundedSquare;
    for (const b of [ui.read, ui.save, ui.defaults]) b.disabled = busyNow;
    const base = calibrationValid() ? (custom() ? T.calibratedCustom : T.calibratedPlain) : (custom() ? T.fixedCustom : T.fixedPlain);
    ui.mode.textContent = base + (flags & FLAG_SQUARE ? T.square : T.round);
    ui.line.textContent = state.note ?? T.connected;
    ui.savedLine.textContent = savedText();
    renderPreview();
  }

  function decodeSave(view) {
    const bytes = ArrayBuffer.isView(view) ? new Uint8Array(view.buffer, view.byteOffset, view.byteLength) : Uint8Array.from(view ?? []);
    const refuse = (reason) => {
      io.protocol('error', REPORT_SAVE, bytes, reason);
      return new PanelError(T.saveStateMalformed);
    };
    if (bytes.length !== 64 || bytes[0] !== REPORT_SAVE) throw refuse('length');
    let record;
    try { record = decodeReport(REPORT_SAVE, bytes); } catch (error) { throw refuse(SAVE_REASONS[error.reason] ?? 'reserved'); }
    if (record.legacy) io.protocol('warn', REPORT_SAVE, bytes, LEGACY_SAVE_REASON);
    return record;
  }

  const readProfile = (d) => io.read(d, REPORT_PROFILE);
  const readSave = async (d) => decodeSave(await d.receiveFeatureReport(REPORT_SAVE));
  function showProfile(record) {
    state.profile = profileOf(record);
    state.generation = record.generation;
  }

  function job(work, { waitingNote = true } = {}) {
    const device = state.device;
    const epoch = state.epoch;
    const current = () => state.device === device && state.epoch === epoch && win.selectedDevice === device;
    if (!device || !current() || !state.supported) return Promise.resolve(false);
    if (waitingNote && io.queueWaits()) { state.note = T.waiting; render(); }
    return io.interactive(device, (d) => work(d, current), current).then((note) => {
      if (!current()) return false;
      if (typeof note === 'string') state.note = note;
      render();
      return true;
    }, (error) => {
      if (!current()) return false;
      state.note = T.failed(errorText(error));
      io.log(`死区 ${nameOf(error)}: ${errorText(error)}`);
      render();
      return false;
    });
  }

  // The whole profile a change writes.
  function profileFor(kind) {
    const [flags, ...device] = state.profile;
    const live = !calibratedView();
    const values = live ? sliderValues() : device;
    if (kind === 'defaults') return [...DEFAULT_PROFILE];
    if (kind === 'custom') {
      const on = ui.enabled.checked;
      const next = on ? flags | FLAG_CUSTOM : flags & ~FLAG_CUSTOM;
      if (on && calibrationValid() && !(flags & FLAG_CUSTOM)) return [next, ...device];
      return [next, ...values];
    }
    if (kind === 'square') return [ui.square.checked ? flags | FLAG_SQUARE : flags & ~FLAG_SQUARE, ...values];
    return [flags, ...values];
  }

  function change(kind) {
    if (!connected() || !state.profile) { renderPreview(); return Promise.resolve(false); }
    const profile = profileFor(kind);
    if (sameList(profile, state.profile)) { render(); return Promise.resolve(false); }
    const before = state.generation;
    return job(async (d, current) => {
      const now = await readProfile(d);
      if (!current()) return undefined;
      if (now.generation !== before) { showProfile(now); throw new PanelError(T.staleBefore); }
      await io.write(d, REPORT_PROFILE, { ...valuesOf(profile), generation: before });
      const back = await readProfile(d);
      if (!current()) return undefined;
      showProfile(back);
      if (back.generation !== ((before + 1) >>> 0) || !sameList(profileOf(back), profile)) throw new PanelError(T.staleAfter);
      state.save = await readSave(d);
      if (profile[0] & FLAG_SQUARE) return T.appliedSquare;
      if (profile[0] & FLAG_CUSTOM) return T.appliedCustom;
      return calibrationValid() ? T.appliedCalibrated : T.appliedLegacy;
    });
  }

  function saveProfile() {
    if (!connected() || !state.profile) return Promise.resolve(false);
    const shown = [...state.profile];
    const generation = state.generation;
    return job(async (d, current) => {
      const now = await readProfile(d);
      if (!current()) return undefined;
      if (now.generation !== generation || !sameList(profileOf(now), shown)) { showProfile(now); throw new PanelError(T.saveStale); }
      const token = io.token();
      await io.write(d, REPORT_SAVE, { command: 1, token, ...valuesOf(shown) });
      for (let i = 0; i < SAVE_POLLS; i++) {
        if (i > 0) await io.sleep(SAVE_POLL_MS);
        if (!current()) return undefined;
        const s = await readSave(d);
        // The older firmware form echoes no token; its saved profile stands for the request.
        if (!s.legacy && (s.token !== token || !sameList(profileOf(s, 'requested'), shown))) throw new PanelError(T.saveNotAccepted);
        state.save = s;
        if (s.save === SAVE_STATE.FAILED) throw new PanelError(T.saveFailed);
        if (s.save === SAVE_STATE.DONE && s.savedValid && sameList(profileOf(s, 'saved'), shown)) {
          const after = await readProfile(d);
          if (current()) showProfile(after);
          return T.saveDone;
        }
      }
      throw new PanelError(T.saveTimeout);
    });
  }

  function readButton() {
    return job(async (d, current) => {
      const profile = await readProfile(d);
      const save = await readSave(d);
      if (!current()) return undefined;
      showProfile(profile);
      state.save = save;
      return T.readDone;
    });
  }

  async function connect(ctx) {
    state.device = ctx.device;
    state.caps = ctx.caps ?? {};
    state.supported = Boolean(state.caps.deadZones);
    state.note = null;
    if (!state.supported) { showPreviewValues(); render(); return; }
    const profile = await io.decode(await ctx.io.receiveFeatureReport(REPORT_PROFILE), REPORT_PROFILE);
    const save = decodeSave(await ctx.io.receiveFeatureReport(REPORT_SAVE));
    if (!ctx.isCurrent()) return;
    showProfile(profile);
    state.save = save;
    render();
  }

  const showPreviewValues = () => ui.sliders.forEach((s, i) => { s.value = String(PREVIEW_PROFILE[i + 1]); });

  function reset() {
    state.epoch += 1;
    Object.assign(state, { device: null, caps: {}, supported: false, profile: null, generation: 0, save: null, note: null });
    showPreviewValues();
    render();
  }

  const leave = joinConnectionPanel('deadzone', { connect, reset }, win);
  const onIdle = () => render();
  win.addEventListener?.('tovren-config-idle', onIdle);
  showPreviewValues();
  render();

  return {
    change, save: saveProfile, read: readButton, render,
    calibrationChanged: () => render(),
    state: () => ({ ...state, profile: state.profile ? [...state.profile] : null }),
    elements: ui,
    dispose() { leave(); win.removeEventListener?.('tovren-config-idle', onIdle); },
  };
}
