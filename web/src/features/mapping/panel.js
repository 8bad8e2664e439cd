// The button-mapping panel: a draft of the 21 bindings edited on the controller picture, applied to
// the receiver's working memory (report 7) and saved separately (report 8), plus the Xbox
// face-button layout switch (report 19). Every write is confirmed by reading back.
import { joinConnectionPanel } from '../../kit/connection-panels.js';
import { SAVE_STATE } from '../../hid/report-table.js';
import {
  MODE, SOURCE_COUNT, SOURCE_LABELS, SOURCE_LEFT_PADDLE, SOURCE_RIGHT_PADDLE, TARGET_COUNT,
  defaultMapping, modeName, pickerGroups, selectable, shortLabel, targetLabel,
} from './targets.js';
import { PanelError, cardFor, createPanelIo, element, errorText, nameOf, sameList } from '../../kit/panel-io.js';

export const MAPPING_TEXTS = Object.freeze({
  discard: '页面草稿尚未应用。继续将丢弃草稿，是否继续？',
  draftKept: '设备配置已更新，未应用的映射草稿已保留。',
  draftDiffers: '页面草稿尚未应用；点击“应用映射”使其生效。',
  inSync: '页面与设备映射一致。',
  saving: '设备正在保存映射…',
  saveError: (code) => `映射保存错误 0x${(code >>> 0).toString(16).toUpperCase()}，保存值未确认。`,
  unsaved: (saved) => `当前设备映射尚未保存；重启恢复${saved ? '此前保存的映射' : '默认映射'}。`,
  usesDefault: '当前设备使用默认映射。',
  saved: '当前设备映射已保存，断电重启后恢复。',
  applyMismatch: '回读与草稿不一致；设备映射可能已由组合键或其他页面修改，请先读取再编辑。',
  applied: '映射已应用并回读确认。',
  applyFirst: '请先应用页面草稿，再保存。',
  changed: '设备映射已改变，已刷新显示；请确认后再次保存。',
  notAccepted: '映射保存请求未被接受，设备可能正在处理其他请求。',
  savedLog: '映射 NVS 提交及读回确认成功。',
  saveTimeout: '保存超时，请重新读取保存状态。',
  failed: (message) => `操作未确认：${message}`,
  droppedDraft: '接收器已断开，页面草稿已丢弃。重新连接后请读取设备映射。',
  disconnected: '连接后读取设备映射',
  lostUnsaved: '断开前的设备映射尚未确认保存；重新连接后请读取保存状态。',
  unsupported: '当前固件不支持按键映射。',
  pickerTitle: '选择输出目标',
  pickerSearch: '搜索按键，如 Ctrl、F12…',
  keyboardNote: '同一时刻最多输出 6 个不同的普通键。超出时普通键停止输出，松开至 6 个以内后恢复；Ctrl、Shift 等修饰键不占名额。',
  keyboardNeedsUpdate: '键盘映射需更新固件。',
  keyboardFooterUpdate: '当前固件不支持键盘映射，请更新固件',
  paddlesNeedUpdate: 'TOVREN 原生 GL/GR 背键输出需更新固件。',
  xboxNoOutput: 'Xbox 不支持触摸板点击和麦克风静音，已有此类绑定时无输出。',
  layoutNeedsUpdate: '需更新固件',
  layoutSaving: '正在保存…',
  layoutOn: '已开启 · 自动保存',
  layoutOff: '已关闭 · 原映射',
  layoutNotConfirmed: '布局请求未确认，请重新读取',
  layoutSaveFailed: '设备保存失败',
  layoutSavedLog: 'Xbox Kalmor布局已保存并回读确认。',
  layoutTimeout: '保存超时，请重新读取',
  layoutFailed: (message) => `未确认：${message}`,
});
const T = MAPPING_TEXTS;

export const SAVE_POLLS = 50;
export const SAVE_POLL_MS = 100;
export const LAYOUT_POLLS = 50;
export const LAYOUT_POLL_MS = 80;
const REPORT_MAPPING = 7;
const REPORT_MAPPING_SAVE = 8;
const REPORT_XBOX_LAYOUT = 19;
const XBOX_LAYOUT_CONFIRMED = 'tovren-xbox-layout-confirmed';

const helpText = (mode) => `点击图中实体按键，选择 ${modeName(mode)} 或键盘输出。应用后即时生效，保存后断电保留。`;

// The panel's controls in `card`; `on` answers their events (the panel's own steps).
function buildView(doc, card, on) {
  const button = (id, text) => element(doc, 'button', { id, type: 'button', text, dataset: { busyLock: '' } });
  const select = (id) => element(doc, 'select', { id, dataset: { busyLock: '' } });
  const help = element(doc, 'p', { className: 'note map-help' });
  const picture = element(doc, 'div', { className: 'map-picture' });
  const sources = SOURCE_LABELS.map((label, source) => {
    const b = element(doc, 'button', { type: 'button', className: 'map-source', dataset: { mapSource: String(source) },
      attrs: { 'aria-label': label } });
    b.addEventListener('click', () => on.openPicker(source));
    picture.append(b);
    return b;
  });
  const target = select('mapTarget');
  const leftPaddle = select('mapLeftPaddle');
  const rightPaddle = select('mapRightPaddle');
  const read = button('mapRead', '读取映射');
  const apply = button('mapApply', '应用映射');
  const save = button('mapSave', '保存映射');
  const defaults = button('mapDefaults', '恢复默认');
  const rows = element(doc, 'tbody', { id: 'mapRows' });
  const mapState = element(doc, 'p', { id: 'mapState', className: 'note', attrs: { role: 'status' } });
  const savedState = element(doc, 'p', { id: 'mapSavedState', className: 'note' });
  const layoutToggle = element(doc, 'input', { id: 'xboxLayoutToggle', type: 'checkbox', dataset: { busyLock: '' } });
  const layoutState = element(doc, 'span', { id: 'xboxLayoutState', className: 'note' });
  const layoutBox = element(doc, 'div', { className: 'xbox-layout', hidden: true }, [
    element(doc, 'label', {}, [layoutToggle, ' Kalmor 布局']), layoutState]);
  const box = element(doc, 'div', { className: 'mapping-panel' }, [
    help, picture,
    element(doc, 'label', { className: 'map-target' }, ['输出目标 ', target]),
    element(doc, 'label', {}, ['左背键 ', leftPaddle]),
    element(doc, 'label', {}, ['右背键 ', rightPaddle]),
    element(doc, 'div', { className: 'actions' }, [read, apply, save, defaults]),
    mapState, savedState, layoutBox,
    element(doc, 'table', { className: 'map-rows' }, [rows]),
  ]);
  card.append(box);
  target.addEventListener('change', () => on.setDraft(on.selected(), Number(target.value)));
  leftPaddle.addEventListener('change', () => on.setDraft(SOURCE_LEFT_PADDLE, Number(leftPaddle.value)));
  rightPaddle.addEventListener('change', () => on.setDraft(SOURCE_RIGHT_PADDLE, Number(rightPaddle.value)));
  read.addEventListener('click', () => { on.read(); });
  apply.addEventListener('click', () => { on.apply(); });
  save.addEventListener('click', () => { on.save(); });
  defaults.addEventListener('click', () => on.defaults());
  layoutToggle.addEventListener('change', () => { on.changeLayout(layoutToggle.checked); });
  return {
    help, sources, target, leftPaddle, rightPaddle, read, apply, save, defaults, rows, mapState, savedState,
    layoutToggle, layoutState, layoutBox, picker: buildPicker(doc, card, on),
  };
}

// The target picker dialog, on the page body.
function buildPicker(doc, card, on) {
  const title = element(doc, 'h3', { id: 'mapPickerTitle' });
  const search = element(doc, 'input', { type: 'search', id: 'mapPickerSearch', placeholder: T.pickerSearch });
  const tabs = [['all', '全部'], ['gamepad', '手柄'], ['keyboard', '键盘']].map(([tab, text]) =>
    element(doc, 'button', { type: 'button', text, dataset: { pickerTab: tab } }));
  const counter = element(doc, 'p', { className: 'map-picker-counter' });
  const list = element(doc, 'div', { className: 'map-picker-list' });
  const footer = element(doc, 'p', { className: 'note map-picker-footer' });
  const ok = element(doc, 'button', { type: 'button', text: '确认选择', dataset: { pickerConfirm: '' } });
  const cancel = element(doc, 'button', { type: 'button', text: '取消', dataset: { pickerCancel: '' } });
  const box = element(doc, 'div', { id: 'mapPicker', className: 'map-picker', hidden: true,
    attrs: { role: 'dialog', 'aria-modal': 'true', 'aria-labelledby': 'mapPickerTitle' } },
  [title, search, element(doc, 'div', { className: 'map-picker-tabs' }, tabs), counter, list, footer,
    element(doc, 'div', { className: 'actions' }, [ok, cancel])]);
  (card.ownerDocument.body ?? card).append(box);
  const picker = { box, title, search, tabs, counter, list, footer, ok, cancel, source: null, tab: 'all', choice: null };
  search.addEventListener('input', () => on.renderPicker());
  for (const t of tabs) t.addEventListener('click', () => { picker.tab = t.dataset.pickerTab; on.renderPicker(); });
  ok.addEventListener('click', () => {
    const { source, choice } = picker;
    on.closePicker();
    if (source !== null && choice !== null) on.setDraft(source, choice);
  });
  cancel.addEventListener('click', () => on.closePicker());
  return picker;
}

// Options: window, timers, random (token bytes), confirm(text) -> boolean, root (the card).
// `recordSnapshot(change)`: the presets' device snapshot, which takes the confirmed Xbox layout; it
// may also arrive later through the panel's `use`.
// The target picker: what it offers for one source, opening and closing it.
function targetPicker({ doc, state, ui, view, connected, render }) {
  function renderPicker() {
    const p = ui.picker;
    if (p.source === null) return;
    const current = state.draft[p.source];
    const result = pickerGroups({ ...view(), query: p.search.value, tab: p.tab, current });
    for (const t of p.tabs) t.setAttribute('aria-pressed', String(t.dataset.pickerTab === p.tab));
    p.counter.textContent = result.hint ? `${result.counter} · ${result.hint}` : result.counter;
    p.list.textContent = '';
    for (const g of result.groups) {
      const items = g.items.map((item) => {
        const b = element(doc, 'button', { type: 'button', text: item.label, disabled: !item.selectable,
          dataset: { targetCode: String(item.code) } });
        b.setAttribute('aria-pressed', String(item.code === p.choice));
        b.addEventListener('click', () => { p.choice = item.code; renderPicker(); });
        return b;
      });
      p.list.append(element(doc, 'section', { dataset: { pickerGroup: g.id } }, [
        element(doc, 'h4', {}, [g.title, ' ', element(doc, 'span', { className: 'tag', text: g.tag })]), ...items]));
    }
    p.footer.textContent = state.caps.keyboardTargets ? T.keyboardNote : T.keyboardFooterUpdate;
    p.ok.disabled = p.choice === null || !selectable(p.choice, view());
  }

  function openPicker(source) {
    if (!connected() || !state.deviceMap) return;
    state.selected = source;
    const p = ui.picker;
    p.source = source;
    p.choice = state.draft[source];
    p.tab = 'all';
    p.search.value = '';
    p.title.textContent = `${T.pickerTitle} · ${SOURCE_LABELS[source]}`;
    p.box.hidden = false;
    render();
    renderPicker();
  }

  function closePicker() {
    ui.picker.box.hidden = true;
    ui.picker.source = null;
  }
  return { closePicker, openPicker, renderPicker };
}

// The Xbox layout switch (report 19).
function xboxLayout({ win, state, io, uses, render }) {
  async function readLayout(d) {
    return io.read(d, REPORT_XBOX_LAYOUT, { mode: state.mode });
  }

  function changeLayout(requested) {
    const value = requested ? 1 : 0;
    const device = state.device;
    const epoch = state.epoch;
    const current = () => state.device === device && state.epoch === epoch && win.selectedDevice === device;
    if (!device || !state.layout || !current()) { render(); return Promise.resolve(false); }
    state.layoutNote = null;
    return io.interactive(device, async (d) => {
      state.layoutCounter = (state.layoutCounter + 1) % 256;
      const token = state.layoutCounter;
      await io.write(d, REPORT_XBOX_LAYOUT, { value, token });
      for (let i = 0; i < LAYOUT_POLLS; i++) {
        if (i > 0) await io.sleep(LAYOUT_POLL_MS);
        if (!current()) return false;
        const r = await io.read(d, REPORT_XBOX_LAYOUT);
        if (r.mode !== MODE.XBOX || r.token !== token || r.requested !== value) throw new PanelError(T.layoutNotConfirmed);
        if (r.save === SAVE_STATE.FAILED) throw new PanelError(T.layoutSaveFailed);
        if (r.save === SAVE_STATE.DONE && r.value === value) {
          state.layout = r;
          try { uses.recordSnapshot?.({ xboxLayout: value }); } catch { /* the snapshot is advisory */ }
          io.log(T.layoutSavedLog);
          const Ctor = win.CustomEvent ?? globalThis.CustomEvent;
          win.dispatchEvent?.(new Ctor(XBOX_LAYOUT_CONFIRMED, { detail: { device, value } }));
          return true;
        }
      }
      throw new PanelError(T.layoutTimeout);
    }, current).then((ok) => { render(); return ok === true; }, (error) => {
      if (!current()) return false;
      state.layoutNote = T.layoutFailed(errorText(error));
      io.log(`映射 ${nameOf(error)}: ${errorText(error)}`);
      render();
      return false;
    });
  }
  return { changeLayout, readLayout };
}

// The read, apply and save buttons of the mapping panel, each one queue job.
function mappingJobs({ win, state, io, ask, draftDiffers, render, showDevice }) {
  function job(work) {
    const device = state.device;
    const epoch = state.epoch;
    const current = () => state.device === device && state.epoch === epoch && win.selectedDevice === device;
    if (!device || !current()) return Promise.resolve(false);
    return io.interactive(device, (d) => work(d, current), current).then(() => { render(); return true; }, (error) => {
      if (!current()) return false;
      state.note = T.failed(errorText(error));
      io.log(`映射 ${nameOf(error)}: ${errorText(error)}`);
      render();
      return false;
    });
  }

  const readMapping = (d) => io.read(d, REPORT_MAPPING);
  const readSave = (d) => io.read(d, REPORT_MAPPING_SAVE);

  function readButton() {
    if (draftDiffers() && !ask(T.discard)) return Promise.resolve(false);
    return job(async (d, current) => {
      const mapping = await readMapping(d);
      const save = await readSave(d);
      if (!current()) return;
      showDevice(mapping, { replaceDraft: true });
      state.save = save;
    });
  }

  function applyDraft() {
    const draft = [...state.draft];
    return job(async (d, current) => {
      await io.write(d, REPORT_MAPPING, { generation: state.generation, targets: draft });
      const back = await readMapping(d);
      if (!current()) return;
      if (!sameList(back.targets, draft)) {
        showDevice(back);
        throw new PanelError(T.applyMismatch);
      }
      showDevice(back, { replaceDraft: sameList(state.draft, draft) });
      state.save = await readSave(d);
      if (current()) state.note = T.applied;
    });
  }

  function saveMapping() {
    if (draftDiffers()) {
      state.note = T.applyFirst;
      render();
      return Promise.resolve(false);
    }
    return job(async (d, current) => {
      const now = await readMapping(d);
      if (!current()) return;
      if (now.generation !== state.generation || !sameList(now.targets, state.deviceMap)) {
        showDevice(now);
        throw new PanelError(T.changed);
      }
      const targets = [...state.deviceMap];
      const token = io.token();
      await io.write(d, REPORT_MAPPING_SAVE, { token, targets });
      for (let i = 0; i < SAVE_POLLS; i++) {
        if (i > 0) await io.sleep(SAVE_POLL_MS);
        if (!current()) return;
        const s = await readSave(d);
        if (s.token !== token || !sameList(s.requested, targets)) throw new PanelError(T.notAccepted);
        state.save = s;
        if (s.save === SAVE_STATE.FAILED) throw new PanelError(T.saveError(s.error));
        if (s.save === SAVE_STATE.DONE && s.savedValid && sameList(s.saved, targets)) {
          const after = await readMapping(d);
          if (!current()) return;
          showDevice(after);
          io.log(T.savedLog);
          return;
        }
      }
      throw new PanelError(T.saveTimeout);
    });
  }
  return { applyDraft, readButton, saveMapping };
}

// What the connect flow runs for the mapping panel: the reads at connect and the reset.
function mappingConnect({ win, state, io, ui, view, render, showDevice, closePicker, draftDiffers, deviceUnsaved }) {
  async function connectMapping(ctx) {
    state.device = ctx.device;
    state.caps = ctx.caps ?? {};
    state.mode = ctx.facts?.usbMode ?? state.mode;
    if (!state.caps.mapping) { state.note = T.unsupported; render(); return; }
    const mapping = await io.decode(await ctx.io.receiveFeatureReport(REPORT_MAPPING), REPORT_MAPPING);
    const save = await io.decode(await ctx.io.receiveFeatureReport(REPORT_MAPPING_SAVE), REPORT_MAPPING_SAVE);
    if (!ctx.isCurrent()) return;
    showDevice(mapping, { replaceDraft: true });
    state.save = save;
    render();
  }

  async function connectLayout(ctx) {
    state.device = ctx.device;
    state.caps = ctx.caps ?? {};
    state.mode = ctx.facts?.usbMode ?? MODE.DS5;
    state.layout = null;
    state.layoutNote = null;
    if (state.mode !== MODE.XBOX || !state.caps.xboxLayout) { render(); return; }
    const layout = await io.decode(await ctx.io.receiveFeatureReport(REPORT_XBOX_LAYOUT), REPORT_XBOX_LAYOUT, { mode: state.mode });
    if (!ctx.isCurrent()) return;
    state.layout = layout;
    render();
  }

  function reset({ reason } = {}) {
    const hadDraft = draftDiffers();
    const wasUnsaved = deviceUnsaved();
    const hadDevice = Boolean(state.deviceMap);
    closePicker();
    state.epoch += 1;
    state.device = null;
    state.deviceMap = null;
    state.save = null;
    state.layout = null;
    state.layoutNote = null;
    state.draft = defaultMapping(view());
    const lost = reason === 'lost' || reason === 'timeout';
    state.note = lost && hadDraft ? T.droppedDraft : T.disconnected;
    ui.savedState.textContent = lost && hadDevice && wasUnsaved ? T.lostUnsaved : '';
    state.caps = {};
    state.mode = MODE.DS5;
    render();
  }
  return { connectLayout, connectMapping, reset };
}

export function createMappingPanel({ window: win = globalThis, timers, random, confirm, root, recordSnapshot } = {}) {
  const uses = { recordSnapshot };
  const doc = win.document;
  const io = createPanelIo({ window: win, timers, random });
  const ask = confirm ?? ((text) => (typeof win.confirm === 'function' ? win.confirm(text) : false));
  const card = root ?? cardFor(doc, 'controllerPreviewTitle', '按键映射');

  const state = {
    device: null, caps: {}, mode: MODE.DS5, epoch: 0,
    draft: defaultMapping(), deviceMap: null, generation: 0, save: null,
    note: null, selected: 0,
    layout: null, layoutNote: null, layoutCounter: 0,
  };

  // ---- view ----
  const ui = buildView(doc, card, {
    openPicker: (source) => openPicker(source),
    setDraft: (source, code) => setDraft(source, code),
    selected: () => state.selected,
    read: () => readButton(),
    apply: () => applyDraft(),
    save: () => saveMapping(),
    defaults: () => restoreDefaults(),
    changeLayout: (on) => changeLayout(on),
    renderPicker: () => renderPicker(),
    closePicker: () => closePicker(),
  });

  const kalmor = () => state.mode === MODE.XBOX && state.layout?.value === 1;
  const view = () => ({ mode: state.mode, kalmor: kalmor(), caps: state.caps });
  const connected = () => Boolean(state.device) && win.selectedDevice === state.device;
  const draftDiffers = () => Boolean(state.deviceMap) && !sameList(state.draft, state.deviceMap);
  const savedMap = () => (state.save?.savedValid ? state.save.saved : defaultMapping(view()));
  const deviceUnsaved = () => Boolean(state.deviceMap) && Boolean(state.save) && !sameList(state.deviceMap, savedMap());

  function fillTargets(sel, current) {
    const v = view();
    sel.textContent = '';
    for (let code = 0; code < TARGET_COUNT; code++) {
      const ok = selectable(code, v);
      if (!ok && code !== current) continue;
      const opt = element(doc, 'option', { value: String(code), text: targetLabel(code, v) });
      opt.disabled = !ok;
      sel.append(opt);
    }
    sel.value = String(current);
  }

  function savedLine() {
    const s = state.save;
    if (!s) return '';
    if (s.save === SAVE_STATE.SAVING) return T.saving;
    if (s.save === SAVE_STATE.FAILED) return T.saveError(s.error);
    if (deviceUnsaved()) return T.unsaved(Boolean(s.savedValid));
    return s.savedValid ? T.saved : T.usesDefault;
  }

  function render() {
    const v = view();
    const title = doc.getElementById('controllerPreviewTitle');
    if (title) title.textContent = state.mode === MODE.XBOX || state.mode === MODE.TOVREN ? `按键映射 · ${modeName(state.mode)}` : '按键映射';
    const lines = [helpText(state.mode), state.caps.keyboardTargets ? T.keyboardNote : T.keyboardNeedsUpdate];
    if (state.mode === MODE.TOVREN && !state.caps.backPaddles) lines.push(T.paddlesNeedUpdate);
    if (state.mode === MODE.XBOX) lines.push(T.xboxNoOutput);
    ui.help.textContent = lines.join(' ');
    state.draft.forEach((code, source) => {
      const b = ui.sources[source];
      b.textContent = shortLabel(code, v);
      b.dataset.unavailable = String(!selectable(code, v));
      b.setAttribute('aria-pressed', String(source === state.selected));
      b.title = `${SOURCE_LABELS[source]} → ${targetLabel(code, v)}`;
    });
    fillTargets(ui.target, state.draft[state.selected]);
    fillTargets(ui.leftPaddle, state.draft[SOURCE_LEFT_PADDLE]);
    fillTargets(ui.rightPaddle, state.draft[SOURCE_RIGHT_PADDLE]);
    ui.rows.textContent = '';
    state.draft.forEach((code, source) => {
      const row = element(doc, 'tr', { dataset: { source: String(source), unavailable: String(!selectable(code, v)) } }, [
        element(doc, 'th', { text: SOURCE_LABELS[source] }), element(doc, 'td', { text: targetLabel(code, v) })]);
      ui.rows.append(row);
    });
    if (state.deviceMap) ui.mapState.textContent = state.note ?? (draftDiffers() ? T.draftDiffers : T.inSync);
    else ui.mapState.textContent = state.note ?? T.disconnected;
    if (state.deviceMap) ui.savedState.textContent = savedLine();
    renderLayout();
    refreshControls();
  }

  function renderLayout() {
    ui.layoutBox.hidden = !(connected() && state.mode === MODE.XBOX);
    if (!state.caps.xboxLayout) { ui.layoutState.textContent = T.layoutNeedsUpdate; ui.layoutToggle.checked = false; return; }
    const l = state.layout;
    if (!l) { ui.layoutState.textContent = state.layoutNote ?? ''; return; }
    ui.layoutToggle.checked = l.value === 1;
    let line = l.save === SAVE_STATE.SAVING ? T.layoutSaving : l.value === 1 ? T.layoutOn : T.layoutOff;
    if (state.layoutNote) line = state.layoutNote;
    ui.layoutState.textContent = line;
  }

  // The lock enables every locked control when it lets go; the panel's own rules apply after it.
  function refreshControls() {
    const busyNow = win.configBusy === true;
    const on = connected() && Boolean(state.deviceMap) && !busyNow;
    for (const el of [ui.target, ui.leftPaddle, ui.rightPaddle, ui.read, ui.apply, ui.save, ui.defaults]) el.disabled = !on;
    for (const b of ui.sources) b.disabled = !on;
    ui.layoutToggle.disabled = !(connected() && state.caps.xboxLayout && state.layout && !busyNow);
  }

  // ---- the draft ----
  function setDraft(source, code) {
    if (!Number.isInteger(code) || !selectable(code, view())) { render(); return; }
    state.draft[source] = code;
    state.note = null;
    render();
  }

  function restoreDefaults() {
    if (!connected()) return;
    state.draft = defaultMapping(view());
    state.note = null;
    render();
  }

  // Takes a report-7 read; the draft follows unless a draft is kept.
  function showDevice(record, { replaceDraft = false } = {}) {
    const kept = !replaceDraft && draftDiffers();
    state.deviceMap = [...record.targets];
    state.generation = record.generation;
    if (kept) state.note = T.draftKept;
    else { state.draft = [...record.targets]; state.note = null; }
  }

  // ---- jobs ----
  const { applyDraft, readButton, saveMapping } = mappingJobs({ win, state, io, ask, draftDiffers, render, showDevice });

  // ---- Xbox layout ----
  const { changeLayout, readLayout } = xboxLayout({ win, state, io, uses, render });

  // ---- picker ----
  const { closePicker, openPicker, renderPicker } = targetPicker({ doc, state, ui, view, connected, render });

  // ---- connection ----
  const { connectLayout, connectMapping, reset } = mappingConnect({
    win, state, io, ui, view, render, showDevice, closePicker, draftDiffers, deviceUnsaved,
  });

  const leaves = [
    joinConnectionPanel('xboxLayout', { connect: connectLayout, reset: () => {} }, win),
    joinConnectionPanel('mapping', { connect: connectMapping, reset, unappliedDraft: () => draftDiffers() }, win),
  ];
  const onIdle = () => refreshControls();
  win.addEventListener?.('tovren-config-idle', onIdle);
  // Leaving the page with a draft or an unsaved device mapping asks first.
  const onLeave = (event) => {
    if (!draftDiffers() && !deviceUnsaved()) return undefined;
    event.preventDefault();
    event.returnValue = '';
    return '';
  };
  win.addEventListener?.('beforeunload', onLeave);
  render();

  return {
    use(links) { Object.assign(uses, links); },
    read: readButton,
    apply: applyDraft,
    save: saveMapping,
    defaults: restoreDefaults,
    setDraft,
    openPicker,
    closePicker,
    changeLayout,
    // The gains panel's read button re-reads the layout through this, inside its own job.
    // A failure shows on the layout line, so the gains line keeps the gains.
    async refreshLayout(d) {
      if (state.mode !== MODE.XBOX || !state.caps.xboxLayout || d !== state.device) return;
      const epoch = state.epoch;
      try {
        const layout = await readLayout(d);
        if (epoch !== state.epoch) return;
        state.layout = layout;
        state.layoutNote = null;
      } catch (error) {
        if (epoch !== state.epoch) return;
        state.layoutNote = T.layoutFailed(errorText(error));
        io.log(`映射 ${nameOf(error)}: ${errorText(error)}`);
      }
      render();
    },
    unappliedDraft: () => draftDiffers(),
    deviceUnsaved: () => deviceUnsaved(),
    xboxLayout: () => (state.layout ? state.layout.value : null),
    state: () => ({ ...state, draft: [...state.draft], deviceMap: state.deviceMap ? [...state.deviceMap] : null }),
    elements: ui,
    dispose() {
      for (const leave of leaves) leave();
      win.removeEventListener?.('tovren-config-idle', onIdle);
      win.removeEventListener?.('beforeunload', onLeave);
    },
  };
}
