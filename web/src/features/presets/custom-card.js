// The custom-preset card: the preset bank of the receiver's mode (create, overwrite, rename, delete,
// undo), applying a preset to the receiver (whole block, or the short reports with roll-back on
// failure) and applying it into power-off storage. Bank writes compare-and-set page storage and, in
// the desktop host, go through `tovrenPresetStore.commit` first.
//
//   const card = installPresetCard({ window, host, automation, ledSlots, presets });   // once
import { FULL_BLOCK, USB_MODE_NAMES } from '../../hid/report-table.js';
import { joinConnectionPanel, CONNECT_ORDER, PRESET_SLOTS, connectionPanels } from '../../kit/connection-panels.js';
import { blockToPresetData, checkPresetData, extendPresetData } from '../../kit/preset-block.js';
import { readFullConfig, writeFullConfig } from '../../kit/full-config.js';
import { bankText, readLibrary, BANK_ITEMS } from './files.js';
import { BANK_KEY, LEGACY_KEY } from './store.js';
import { MODE_EVENT } from '../../kit/events.js';
import { PART_NAMES, cloneConfig, decodeBlock, encodeConfig, sameBytes } from '../../kit/turbo-block.js';
import { decodeReply, errorText, randomByte as cryptoByte, sleeper } from '../../kit/report-io.js';
import { calibrating as calibrationShowing } from '../../kit/busy.js';

export const CARD_TEXTS = Object.freeze({
  title: '自定义预设',
  noMode: '连接接收器后显示当前固件模式的预设。',
  storageUnavailable: '本地存储不可用，设备连接不受影响',
  corrupt: '预设库损坏，禁止覆盖：',
  changedElsewhere: '另一个页面修改了预设，已刷新，请重试',
  changedDuringRead: '读取期间其他页面修改了预设，请重试',
  nameRule: '请输入 1–40 字的预设名称',
  nameTaken: '已有同名预设，请换一个名称或使用覆盖',
  full: '最多保存 100 个预设',
  select: '请先选择预设',
  calibrating: '请先完成或取消摇杆校准',
  noFull: '固件不支持完整预设，请先升级固件',
  applying: '正在应用并回读全部参数…',
  oldGains: '旧固件不支持提高后的增益',
  mappingConflict: '映射冲突，设备未接受预设',
  deadzoneConflict: '死区冲突，设备未接受预设',
  readbackMismatch: '全部参数回读与预设不一致',
  restored: '；已恢复应用前参数',
  restoreFailed: '；恢复未确认，设备可能仅应用了部分参数，请重新连接读取',
  presetChanged: '预设已被其他页面修改',
  lastAppliedFailed: '；参数已生效，但无法记住默认预设：',
  saveConflict: '设备保存请求冲突',
  saveFailed: '设备保存失败',
  saveTimeout: '设备保存超时',
  saveChanged: '保存期间设备配置发生变化',
  saved: '预设参数已保存到设备。',
  notSaved: '尚未写入设备的断电配置。',
  legacy: '旧预设仅恢复原有项目；算法细项和超频沿用当前设置，可覆盖更新为完整预设。',
  refreshIncomplete: ' 面板刷新未完成：',
  undoRefused: '存在同名预设或预设数量已满，无法恢复',
  undone: '已恢复删除的预设。',
  notSavedPrefix: '未保存：',
  failedPrefix: '操作未完成：',
  synced: '已同步其他页面修改的预设。',
  firstPreset: '连接接收器，设置好参数后保存第一个预设。',
  empty: '还没有预设',
  busy: '设备正忙，请稍后重试',
  legacyTail: ' · 旧预设尚未包含宏与连发，可应用后覆盖保存补全',
});
export const cardTitle = (mode) => (mode === null ? CARD_TEXTS.title : `${USB_MODE_NAMES[mode]} 自定义预设`);
export const modeStatus = (mode) => `${USB_MODE_NAMES[mode]} 的预设独立保存，点击应用才会恢复参数。`;
export const unreadable = (message) => `无法读取预设：${message}，原存储未覆盖。`;
export const migrationFailed = (message) => `迁移预设失败：${message}`;
export const savedText = (name) => `“${name}”已保存到当前浏览器。`;
export const overwrittenText = (name) => `“${name}”已覆盖到当前浏览器。`;
export const appliedText = (name) => `“${name}”已应用，全部参数回读一致。`;
export const renamedText = (name) => `已重命名为“${name}”。`;
export const deletedText = (name) => `已删除“${name}”，可撤销。`;
export const preselectedText = (name) => `已选中上次预设“${name}”。连接和切换模式时保留设备当前参数，点击应用才会恢复预设。`;
export const saveIncomplete = (message) => `预设已即时生效，但断电保存未完整确认：${message}。请重试“应用并保存到设备”`;

const NAME_LENGTH = 40;
const LOCK_TRIES = 100;
const LOCK_MS = 25;
const SAVE_POLLS = 50;
const SAVE_POLL_MS = 100;
const GAIN_BASE = Object.freeze([100, 100, 140, 180]);
const DONE = 2;
const FAILED = 3;
const SHORT_FIELDS = ['Flags', 'LeftInner', 'LeftOuter', 'RightInner', 'RightOuter'];
// The panels that a full write re-reads, by connect slot.
const PANEL_NAMES = Object.freeze({
  gainScale: '增益', usbMode: '运行状态', ordinaryAlgorithm: '普通算法', xboxLayout: 'Xbox 布局',
  referenceTuning: '参考参数', xboxCustom: '自定义参数', gains: '震动增益', mapping: '按键映射', deadzone: '摇杆死区',
  calibration: '摇杆校准', gyro: '陀螺仪校准', virtualTrigger: '虚拟扳机', textureSwitch: '握把', hdReserve: 'HD 保留',
  hdAudio: '音频', standby: '待机', automation: '连发与宏', runtime: '运行状态与蓝牙回报率',
});

export class CardError extends Error {}
const fail = (text) => { throw new CardError(text); };
const same = (a, b) => a.length === b.length && a.every((v, i) => v === b[i]);
const payload = (bytes) => { const p = new Uint8Array(63); p.set(bytes, 0); return p; };
const u32 = (v) => [v & 0xff, (v >>> 8) & 0xff, (v >>> 16) & 0xff, (v >>> 24) & 0xff];

// The summary line of one preset.
export function summaryOf(data, percent = null) {
  const pct = (raw, ch) => (percent ? percent(raw, ch) : Math.round((raw * 50 / GAIN_BASE[ch]) * 2) / 2);
  const g = data.gains.map((raw, ch) => pct(raw, ch));
  const shape = data.deadzone[0] & 2 ? '圆角微方' : '纯圆';
  let line = `总强度 ${g[0]}% · 普通 ${g[1]}% · HD ${g[2]}% · 扳机 ${g[3]}% · ${shape} · 扳机开关${data.trigger ? '开启' : '关闭'}`;
  const full = data.full ? Uint8Array.from(data.full) : null;
  if (full && full.length >= 991) {
    const A = FULL_BLOCK.automation;
    const k = data.mapping.filter((t) => t >= 20 && t <= 139).length;
    const o = A.offset + 4;
    let mask = (full[o] | (full[o + 1] << 8) | (full[o + 2] << 16) | (full[o + 3] << 24)) >>> 0;
    let t = 0;
    for (; mask; mask >>>= 1) t += mask & 1;
    let m = 0;
    for (let i = 0; i < A.macros; i++) {
      const base = A.offset + A.macroOffset + i * A.macroLength;
      if (full[base] !== A.noTrigger && full[base + 2] > 0) m += 1;
    }
    line += ` · 键盘 ${k} 项 · 连发 ${t} 键 · 宏 ${m}/4`;
  } else {
    line += CARD_TEXTS.legacyTail;
  }
  return line;
}

// The name rule of create and rename: trimmed, 1..40 UTF-16 code units.
export function checkName(raw) {
  const name = String(raw ?? '').trim();
  if (name === '' || name.length > NAME_LENGTH) fail(CARD_TEXTS.nameRule);
  return name;
}

const shortOf = (data) => ({ gains: [...data.gains], mapping: [...data.mapping], deadzone: [...data.deadzone], trigger: Boolean(data.trigger) });
const sameShort = (a, b) => same(a.gains, b.gains) && same(a.mapping, b.mapping) && same(a.deadzone, b.deadzone) && a.trigger === b.trigger;

// Reads, writes and saves over the short live reports (receivers without the full block).
export function createShortIo(device, { sleep, random, decode }) {
  const read = async (id) => decode(await device.receiveFeatureReport(id), id);
  const send = (id, bytes) => device.sendFeatureReport(id, payload(bytes));

  async function readShort() {
    const g = await read(5);
    const m = await read(7);
    const d = await read(10);
    const t = await read(9);
    const gains = g.format === 2 ? [g.total, g.ordinary, g.hd, g.trigger] : [...g.gains];
    return {
      format: g.format, mappingGeneration: m.generation, deadzoneGeneration: d.generation,
      data: { gains, mapping: [...m.targets], deadzone: SHORT_FIELDS.map((f) => d[f]), trigger: t.adaptiveTrigger === 1 },
    };
  }

  async function writeShort(data, before) {
    const gains = data.gains;
    if (before.format === 2) {
      await send(5, [2, ...gains.flatMap((v) => [v & 0xff, v >> 8])]);
    } else {
      if (gains.some((v) => v > 200)) fail(CARD_TEXTS.oldGains);
      await send(5, [1, ...gains]);
    }
    await send(7, [1, 21, ...u32(before.mappingGeneration), ...data.mapping]);
    const m = await read(7);
    if (!same([...m.targets], data.mapping) || m.generation !== ((before.mappingGeneration + 1) >>> 0)) fail(CARD_TEXTS.mappingConflict);
    await send(10, [1, ...data.deadzone, ...u32(before.deadzoneGeneration)]);
    const d = await read(10);
    if (!same(SHORT_FIELDS.map((f) => d[f]), data.deadzone) || d.generation !== ((before.deadzoneGeneration + 1) >>> 0)) {
      fail(CARD_TEXTS.deadzoneConflict);
    }
    await send(9, [1, data.trigger ? 1 : 0]);
    const back = await readShort();
    if (!sameShort(back.data, data)) fail(CARD_TEXTS.readbackMismatch);
    return back;
  }

  async function pollSave(id, token, requested, savedOf) {
    for (let i = 0; i < SAVE_POLLS; i++) {
      if (i > 0) await sleep(SAVE_POLL_MS);
      const r = await read(id);
      const got = savedOf(r);
      if (r.token !== token || !same(got.requested, requested)) fail(CARD_TEXTS.saveConflict);
      if (r.save === FAILED) fail(CARD_TEXTS.saveFailed);
      if (r.save === DONE && r.savedValid === 1 && same(got.saved, requested)) return;
    }
    fail(CARD_TEXTS.saveTimeout);
  }

  async function saveShort(data, format) {
    const [g0, g1, g2, g3] = data.gains;
    let token = random();
    if (format === 2) {
      await send(6, [2, 1, g0, token, g1, g2 & 0xff, g3 & 0xff, g2 >> 8, g3 >> 8]);
      await pollSave(6, token, data.gains, (r) => ({
        requested: [r.requestedTotal, r.requestedOrdinary, r.requestedHdLow | (r.requestedHdHigh << 8), r.requestedTriggerLow | (r.requestedTriggerHigh << 8)],
        saved: [r.savedTotal, r.savedOrdinary, r.savedHdLow | (r.savedHdHigh << 8), r.savedTriggerLow | (r.savedTriggerHigh << 8)],
      }));
    } else {
      await send(6, [1, 1, g0, token, g1, g2, g3]);
      await pollSave(6, token, data.gains, (r) => ({ requested: [r.requestedTotal, ...r.requested], saved: [r.savedTotal, ...r.saved] }));
    }
    token = random();
    await send(8, [1, 1, token, ...data.mapping]);
    await pollSave(8, token, data.mapping, (r) => ({ requested: [...r.requested], saved: [...r.saved] }));
    token = random();
    await send(11, [1, 1, token, ...data.deadzone]);
    await pollSave(11, token, data.deadzone, (r) => ({
      requested: SHORT_FIELDS.map((f) => r[`requested${f}`]), saved: SHORT_FIELDS.map((f) => r[`saved${f}`]),
    }));
    const back = await readShort();
    if (!sameShort(back.data, data)) fail(CARD_TEXTS.saveChanged);
  }

  return { readShort, writeShort, saveShort };
}

// The features this card reaches, each a function answering its handle (or nothing): automation
// (afterPresetApplied), ledSlots (syncAfterPresetChange) and presets (record); gainPercent() the
// gain scale the summary shows, when a panel knows it; usbMode() the mode panel's current mode.
export function createPresetCard({
  window: win = globalThis, host = false, timers = {}, random, newId,
  automation = () => null, ledSlots = () => null, presets = () => null, gainPercent = () => null, usbMode = () => null,
} = {}) {
  const sleep = sleeper(timers);
  const randomByte = () => cryptoByte(random);
  const makeId = newId ?? (() => globalThis.crypto.randomUUID());
  const decode = (view, id) => decodeReply(win, view, id);
  const storage = () => win.tovrenStorage;
  const state = { mode: null, raw: null, items: [], lastApplied: null, selected: null, undo: null, error: null, busy: false,
    status: '', ctx: null };
  const listeners = new Set();
  const changed = () => { for (const fn of listeners) fn(state); };
  const setStatus = (text) => { state.status = text; changed(); };

  const currentMode = () => (Number.isInteger(usbMode()) ? usbMode() : null);
  const keyOf = (mode) => BANK_KEY + mode;
  const itemsOf = () => state.items;
  const find = (id) => state.items.find((i) => i.id === id) ?? null;

  function parseBank(text) {
    let value;
    try { value = JSON.parse(text); } catch (error) { throw new CardError(errorText(error)); }
    return readLibrary(value);
  }

  // Reads the bank of `state.mode` into the card; answers whether it came from the older key.
  function load() {
    state.error = null;
    if (state.mode === null) { state.raw = null; state.items = []; state.lastApplied = null; return false; }
    let got;
    try {
      got = storage().read(keyOf(state.mode));
      if (got.state === 'inaccessible') throw new CardError(CARD_TEXTS.storageUnavailable);
    } catch (error) {
      state.error = unreadable(CARD_TEXTS.storageUnavailable);
      state.items = []; state.raw = null;
      return false;
    }
    let legacy = false;
    let text = got.state === 'missing' ? null : got.raw;
    if (text === null) {
      const old = storage().read(LEGACY_KEY);
      if (old.state === 'inaccessible') { state.error = unreadable(CARD_TEXTS.storageUnavailable); state.items = []; return false; }
      if (old.state !== 'missing') { text = old.raw; legacy = true; }
    }
    state.raw = legacy ? null : text;
    if (text === null) { state.items = []; state.lastApplied = null; return false; }
    try {
      const bank = parseBank(text);
      state.items = bank.items;
      state.lastApplied = bank.lastApplied;
    } catch (error) {
      state.error = unreadable(`${CARD_TEXTS.corrupt}${errorText(error)}`);
      state.items = []; state.raw = null;
      return false;
    }
    if (state.selected && !find(state.selected)) state.selected = null;
    return legacy;
  }

  // The compare-and-set bank write; `expected` is what page storage must still hold.
  async function writeBank(items, lastApplied, { appliedDevice = null } = {}) {
    const key = keyOf(state.mode);
    const now = storage().read(key);
    const current = now.state === 'missing' ? null : now.raw;
    if (now.state === 'inaccessible' || current !== state.raw) {
      load();
      changed();
      fail(CARD_TEXTS.changedElsewhere);
    }
    const text = bankText({ lastApplied }, items);
    if (host) await win.tovrenPresetStore.commit(state.mode, state.raw, text, appliedDevice);
    storage().setItem(key, text);
    state.raw = text;
    const bank = parseBank(text);
    state.items = bank.items;
    state.lastApplied = bank.lastApplied;
    changed();
  }

  async function openBank(mode) {
    state.mode = Number.isInteger(mode) ? mode : null;
    state.selected = null;
    state.undo = null;
    const legacy = load();
    if (state.error) { setStatus(state.error); return; }
    if (state.mode === null) { setStatus(CARD_TEXTS.noMode); return; }
    if (legacy) {
      try {
        await writeBank(state.items, state.lastApplied);
      } catch (error) {
        setStatus(migrationFailed(errorText(error)));
        return;
      }
    }
    setStatus(modeStatus(state.mode));
  }

  // Receiver readiness: what the card saw at the last connect of this very receiver.
  function receiverReady(device = win.selectedDevice) {
    const ctx = state.ctx;
    const mode = currentMode();
    return Boolean(ctx && device && ctx.device === device && win.selectedDevice === device
      && state.mode !== null && ctx.mode === state.mode && (mode === null || mode === state.mode) && ctx.caps?.fourGains && ctx.caps?.deadZones);
  }
  const fullSupport = () => Boolean(state.ctx?.caps?.fullConfiguration);

  // One card operation at a time, on the receiver through the queue with the UI locked.
  async function exclusive(work) {
    if (state.busy) fail(CARD_TEXTS.busy);
    state.busy = true;
    changed();
    try { return await work(); } finally { state.busy = false; changed(); }
  }
  async function onReceiver(work) {
    const device = state.ctx?.device ?? win.selectedDevice;
    const isCurrent = () => win.selectedDevice === device && state.ctx?.device === device;
    const queue = win.tovrenHidQueue;
    if (queue?.run) return queue.run(device, (d) => work(d, isCurrent), { priority: 'interactive', isCurrent });
    for (let i = 0; win.configBusy === true; i++) {
      if (i >= LOCK_TRIES) fail(CARD_TEXTS.busy);
      await sleep(LOCK_MS);
    }
    win.configBusy = true;
    try {
      if (!device.opened) await device.open?.();
      return await work(device, isCurrent);
    } finally { win.configBusy = false; }
  }

  const calibrating = () => calibrationShowing(win);

  async function readCurrent(d, isCurrent) {
    if (calibrating()) fail(CARD_TEXTS.calibrating);
    if (fullSupport()) {
      const snap = await readFullConfig(d, { mode: state.mode, sleep, isCurrent });
      return blockToPresetData(snap.block);
    }
    return checkPresetData((await createShortIo(d, { sleep, random: randomByte, decode }).readShort()).data);
  }

  const requireReady = () => { if (!receiverReady()) fail(CARD_TEXTS.busy); };

  async function create(nameField) {
    return exclusive(async () => {
      try {
        if (state.error) fail(state.error);
        requireReady();
        const name = checkName(nameField);
        if (state.items.some((i) => i.name === name)) fail(CARD_TEXTS.nameTaken);
        if (state.items.length >= BANK_ITEMS) fail(CARD_TEXTS.full);
        const raw = state.raw;
        const data = await onReceiver(readCurrent);
        if (storageRaw() !== raw) { load(); fail(CARD_TEXTS.changedDuringRead); }
        const item = { id: makeId(), name, data };
        await bankWrite([...state.items, item], state.lastApplied);
        state.selected = item.id;
        setStatus(savedText(name));
      } catch (error) { report(error); }
    });
  }

  async function overwrite() {
    return exclusive(async () => {
      try {
        if (state.error) fail(state.error);
        requireReady();
        const old = find(state.selected);
        if (!old) fail(CARD_TEXTS.select);
        const raw = state.raw;
        const data = await onReceiver(readCurrent);
        if (storageRaw() !== raw) { load(); fail(CARD_TEXTS.changedDuringRead); }
        const item = { id: old.id, name: old.name, data };
        await bankWrite(state.items.map((i) => (i.id === old.id ? item : i)), state.lastApplied);
        state.selected = item.id;
        setStatus(overwrittenText(old.name));
        ledSlots()?.syncAfterPresetChange?.({ kind: 'overwrite', preset: item, oldName: old.name, oldData: old.data });
      } catch (error) { report(error); }
    });
  }

  function storageRaw() {
    const got = storage().read(keyOf(state.mode));
    return got.state === 'valid' ? got.raw : null;
  }

  // A bank-write failure and a receiver failure read differently.
  function report(error) {
    if (error?.bank) setStatus(`${CARD_TEXTS.notSavedPrefix}${errorText(error)}`);
    else if (error instanceof CardError && !error.receiver) setStatus(errorText(error));
    else setStatus(`${CARD_TEXTS.failedPrefix}${errorText(error)}`);
  }
  const bankWrite = async (...args) => {
    try { await writeBank(...args); } catch (error) { throw Object.assign(error instanceof Error ? error : new Error(errorText(error)), { bank: true }); }
  };

  async function rename(nameField) {
    return exclusive(async () => {
      try {
        if (state.error) fail(state.error);
        const old = find(state.selected);
        if (!old) fail(CARD_TEXTS.select);
        const name = checkName(nameField);
        if (state.items.some((i) => i.name === name && i.id !== old.id)) fail(CARD_TEXTS.nameTaken);
        const item = { ...old, name };
        await bankWrite(state.items.map((i) => (i.id === old.id ? item : i)), state.lastApplied);
        setStatus(renamedText(name));
        ledSlots()?.syncAfterPresetChange?.({ kind: 'rename', preset: item, oldName: old.name, oldData: old.data });
      } catch (error) { report(error); }
    });
  }

  async function remove() {
    return exclusive(async () => {
      try {
        if (state.error) fail(state.error);
        const old = find(state.selected);
        if (!old) fail(CARD_TEXTS.select);
        await bankWrite(state.items.filter((i) => i.id !== old.id), state.lastApplied === old.id ? null : state.lastApplied);
        state.undo = old;
        state.selected = null;
        setStatus(deletedText(old.name));
      } catch (error) { report(error); }
    });
  }

  async function undo() {
    return exclusive(async () => {
      try {
        const held = state.undo;
        if (!held) return;
        if (state.items.length >= BANK_ITEMS || state.items.some((i) => i.name === held.name || i.id === held.id)) fail(CARD_TEXTS.undoRefused);
        await bankWrite([...state.items, held], state.lastApplied);
        state.undo = null;
        state.selected = held.id;
        setStatus(CARD_TEXTS.undone);
      } catch (error) { report(error); }
    });
  }

  // Re-reads the live panels after a full write; answers the collected failures.
  async function refreshPanels(d, isCurrent) {
    const failures = [];
    const ctx = state.ctx;
    if (!ctx) return failures;
    const panelCtx = { ...ctx.raw, io: d, isCurrent };
    for (const { slot } of CONNECT_ORDER) {
      // The automation editor was brought up to date with the written block already.
      if (slot === 'select' || slot === 'automation') continue;
      for (const panel of connectionPanels(win).inSlot(slot)) {
        if (panel === self) continue;
        try { await panel.connect(panelCtx); } catch (error) { failures.push(`${PANEL_NAMES[slot] ?? slot}：${errorText(error)}`); }
      }
    }
    return failures;
  }

  // Hands the written turbo and macros to the automation editor; answers the note on a local draft
  // that it kept because it differs from the device.
  async function automationNote(d, block) {
    const auto = automation();
    const A = FULL_BLOCK.automation;
    if (typeof auto?.afterPresetApplied !== 'function' || block.length < A.offset + A.length) return '';
    const bytes = block.slice(A.offset, A.offset + A.length);
    await auto.afterPresetApplied(bytes, { device: d });
    const editor = win.automationEditor;
    if (!editor?.hasDraft?.()) return '';
    try {
      const device = decodeBlock(bytes);
      const draft = editor.get();
      const parts = ['turbo', 'macros'].filter((part) => !sameBytes(encodeConfig({ ...cloneConfig(device), [part]: draft[part] }), encodeConfig(device)));
      return parts.length ? ` 本地${parts.map((p) => PART_NAMES[p]).join('与')}草稿已保留，与设备配置不一致。可到连发与宏页面同步。` : '';
    } catch { return ''; }
  }

  async function applyFull(d, isCurrent, preset, save) {
    const snap = await readFullConfig(d, { mode: state.mode, sleep, isCurrent });
    const target = Uint8Array.from(extendPresetData(preset.data, snap.block).full);
    const opts = { snapshot: snap, mode: state.mode, sleep, requestByte: randomByte, isCurrent };
    let current = snap;
    if (!same(Array.from(snap.block), Array.from(target))) current = await writeFullConfig(d, target, opts);
    let saveError = null;
    if (save) {
      try {
        const back = await writeFullConfig(d, target, { ...opts, snapshot: current, persist: true });
        presets()?.recordSaved?.(back.block);
      } catch (error) { saveError = error; }
    }
    const failures = [];
    let draftNote = '';
    try { draftNote = await automationNote(d, target); } catch (error) { failures.push(`${PANEL_NAMES.automation}：${errorText(error)}`); }
    failures.push(...await refreshPanels(d, isCurrent));
    return { saveError, failures, draftNote };
  }

  async function applyShort(d, preset, save) {
    const io = createShortIo(d, { sleep, random: randomByte, decode });
    const before = await io.readShort();
    const data = shortOf(preset.data);
    let after = before;
    if (!sameShort(before.data, data)) {
      try {
        after = await io.writeShort(data, before);
      } catch (error) {
        const message = errorText(error);
        try {
          const now = await io.readShort();
          await io.writeShort(before.data, now);
        } catch {
          throw Object.assign(new CardError(`${message}${CARD_TEXTS.restoreFailed}`), { receiver: true });
        }
        throw Object.assign(new CardError(`${message}${CARD_TEXTS.restored}`), { receiver: true });
      }
    }
    let saveError = null;
    if (save) {
      try { await io.saveShort(data, after.format); } catch (error) { saveError = error; }
    }
    return { saveError, failures: [] };
  }

  async function apply({ save = false } = {}) {
    return exclusive(async () => {
      try {
        requireReady();
        const preset = find(state.selected);
        if (!preset) fail(CARD_TEXTS.select);
        const data = checkPresetData(preset.data);
        if (data.full && !fullSupport()) fail(CARD_TEXTS.noFull);
        setStatus(CARD_TEXTS.applying);
        const result = await onReceiver((d, isCurrent) => (fullSupport()
          ? applyFull(d, isCurrent, { ...preset, data }, save) : applyShort(d, { ...preset, data }, save)));
        let remember = '';
        try {
          const now = find(preset.id);
          if (!now || JSON.stringify(now.data) !== JSON.stringify(preset.data)) fail(CARD_TEXTS.presetChanged);
          await writeBank(state.items, preset.id, { appliedDevice: state.ctx?.id ?? null });
        } catch (error) {
          remember = `${CARD_TEXTS.lastAppliedFailed}${errorText(error)}`;
        }
        let text = appliedText(preset.name);
        if (save && result.saveError) text += saveIncomplete(errorText(result.saveError));
        else text += save ? CARD_TEXTS.saved : CARD_TEXTS.notSaved;
        if (!data.full) text += CARD_TEXTS.legacy;
        text += result.draftNote ?? '';
        text += remember;
        if (result.failures.length) text += `${CARD_TEXTS.refreshIncomplete}${result.failures.join('、')}`;
        setStatus(text);
      } catch (error) {
        if (error instanceof CardError && error.receiver) setStatus(`${CARD_TEXTS.failedPrefix}${errorText(error)}`);
        else if (error instanceof CardError) setStatus(errorText(error));
        else setStatus(`${CARD_TEXTS.failedPrefix}${errorText(error)}`);
      }
    });
  }

  function select(id) {
    state.selected = find(id) ? id : null;
    changed();
  }

  function showGamePreset({ mode, id, status }) {
    if (mode !== state.mode || !find(id)) return;
    state.selected = id;
    setStatus(status);
  }

  function summary() {
    const item = find(state.selected);
    return item ? summaryOf(item.data, gainPercent() ?? null) : CARD_TEXTS.firstPreset;
  }

  const self = {
    async connect(ctx) {
      const mode = Number.isInteger(ctx.facts?.usbMode) ? ctx.facts.usbMode : currentMode();
      state.ctx = { device: ctx.device, caps: ctx.caps, mode, id: Number.isSafeInteger(ctx.device?.id) ? ctx.device.id : null, raw: ctx };
      if (mode !== state.mode || state.raw === null) await openBank(mode);
    },
    reset() { state.ctx = null; changed(); },
  };

  // After a successful connection: the last applied preset is preselected, nothing is written.
  const restorePanel = {
    connect() {
      const last = state.ctx && state.lastApplied ? find(state.lastApplied) : null;
      if (last) { state.selected = last.id; setStatus(preselectedText(last.name)); }
    },
  };

  // The bank follows the receiver's published USB output mode (none without a receiver).
  function onMode(mode) {
    const next = Number.isInteger(mode) ? mode : null;
    if (next !== state.mode) return openBank(next);
    return undefined;
  }

  function onStorage(event) {
    if (state.mode === null || (event.key !== keyOf(state.mode) && event.key !== LEGACY_KEY)) return;
    load();
    if (state.error) setStatus(state.error);
    else setStatus(CARD_TEXTS.synced);
  }

  return {
    state, openBank, create, overwrite, apply, applyAndSave: () => apply({ save: true }), rename, remove, undo, select,
    showGamePreset, summary, receiverReady, panel: self, restorePanel, onStorage, onMode, items: itemsOf,
    subscribe: (fn) => { listeners.add(fn); return () => listeners.delete(fn); },
  };
}

function mountCard(win, card) {
  const doc = win.document;
  const $ = (id) => doc?.getElementById(id);
  const title = $('presetTitle');
  if (!title) return;
  const list = $('presetList');
  const name = $('presetName');
  const buttons = {
    presetCreate: () => card.create(name?.value), presetOverwrite: () => card.overwrite(), presetApply: () => card.apply(),
    presetApplySave: () => card.applyAndSave(), presetRename: () => card.rename(name?.value), presetDelete: () => card.remove(),
    presetUndo: () => card.undo(),
  };
  for (const [id, fn] of Object.entries(buttons)) $(id)?.addEventListener('click', () => { fn(); });
  list?.addEventListener('change', () => card.select(list.value || null));
  const render = (s) => {
    title.textContent = cardTitle(s.mode);
    const stateEl = $('presetState');
    if (stateEl) stateEl.textContent = s.status;
    const summary = $('presetSummary');
    if (summary) summary.textContent = card.summary();
    if (list) {
      list.replaceChildren();
      if (s.items.length === 0) {
        const o = doc.createElement('option'); o.value = ''; o.textContent = CARD_TEXTS.empty; list.append(o);
      }
      for (const item of s.items) {
        const o = doc.createElement('option'); o.value = item.id; o.textContent = item.name; o.selected = item.id === s.selected; list.append(o);
      }
    }
    const ready = card.receiverReady();
    const chosen = Boolean(s.selected);
    const set = (id, on) => { const el = $(id); if (el) el.disabled = s.busy || !on; };
    set('presetCreate', ready && !s.error);
    set('presetOverwrite', ready && chosen && !s.error);
    set('presetApply', ready && chosen);
    set('presetApplySave', ready && chosen && Boolean(card.state.ctx?.caps?.gainSave));
    set('presetRename', chosen && !s.error);
    set('presetDelete', chosen && !s.error);
    set('presetUndo', Boolean(s.undo));
  };
  card.subscribe(render);
  render(card.state);
}

export function installPresetCard({ window: win = globalThis, host, ...options } = {}) {
  const card = createPresetCard({ window: win, host: host ?? Boolean(win.__WVHOST__), ...options });
  joinConnectionPanel('runtime', card.panel, win);
  joinConnectionPanel(PRESET_SLOTS.restore, card.restorePanel, win);
  win.addEventListener?.('storage', (e) => card.onStorage(e));
  win.addEventListener?.(MODE_EVENT, (e) => { card.onMode(e.detail?.mode); });
  mountCard(win, card);
  card.openBank(null);
  return card;
}
