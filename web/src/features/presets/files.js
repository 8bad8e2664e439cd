// Preset files: the reader of an exported preset file, the merge of its presets into a bank with
// fresh ids and collision-free names, and the per-group comparison that the import preview shows.
import { checkPresetData } from '../../kit/preset-block.js';

export const FILE_FORMAT = 'tovren-presets';
export const FILE_LIMIT = 1048576;
export const BANK_LIMIT = 524288;
export const BANK_ITEMS = 100;
const ID_BYTES = 128;
const NAME_LENGTH = 40;

export const FILE_TEXTS = Object.freeze({
  tooLarge: '文件超过 1 MiB',
  unsupported: '不是支持的预设文件',
  modeMismatch: '文件所属模式不匹配，请先选择相同模式后重新导入',
  itemInvalid: '文件中预设编号或名称无效、重复',
  tooMany: '合并后超过此模式 100 个预设的上限',
  bankTooLarge: '合并后的预设库超过 512 KiB',
  storeFormat: '预设存储格式无效',
  storeName: '预设名称或编号无效',
  storeLastApplied: '默认预设编号无效',
});

export class PresetFileError extends Error {}
const fail = (text) => { throw new PresetFileError(text); };

const utf8Length = (text) => new TextEncoder().encode(text).length;
const codePoints = (text) => [...text].length;
const isPlainObject = (v) => v !== null && typeof v === 'object' && !Array.isArray(v);

// The header of a preset file; `allowEmpty` is the plain-browser reading of an empty list.
function readHeader(text, mode, { allowEmpty = false } = {}) {
  if (typeof text !== 'string' || text.length > FILE_LIMIT || utf8Length(text) > FILE_LIMIT) fail(FILE_TEXTS.tooLarge);
  let file;
  try { file = JSON.parse(text); } catch { fail(FILE_TEXTS.unsupported); }
  if (!isPlainObject(file) || file.format !== FILE_FORMAT || file.version !== 1
    || !Number.isInteger(file.mode) || file.mode < 0 || file.mode > 3
    || !Array.isArray(file.items) || (!allowEmpty && file.items.length === 0) || file.items.length > BANK_ITEMS) {
    fail(FILE_TEXTS.unsupported);
  }
  if (file.mode !== mode) fail(FILE_TEXTS.modeMismatch);
  return file;
}

// A file's presets, each with its data passed through `check`.
export function parse(text, mode, check = checkPresetData) {
  const file = readHeader(text, mode);
  const ids = new Set();
  const names = new Set();
  return file.items.map((item) => {
    const ok = isPlainObject(item)
      && typeof item.id === 'string' && item.id.length > 0 && utf8Length(item.id) <= ID_BYTES && !ids.has(item.id)
      && typeof item.name === 'string' && item.name.trim() !== '' && codePoints(item.name) <= NAME_LENGTH && !names.has(item.name);
    if (!ok) fail(FILE_TEXTS.itemInvalid);
    ids.add(item.id);
    names.add(item.name);
    return { id: item.id, name: item.name, data: check(item.data) };
  });
}

// The page's reader of a stored bank value (already parsed JSON): its items and `lastApplied`.
export function readLibrary(value, check = checkPresetData) {
  if (!isPlainObject(value) || value.version !== 1 || !Array.isArray(value.items) || value.items.length > BANK_ITEMS) {
    fail(FILE_TEXTS.storeFormat);
  }
  const items = readLibraryItems(value.items, check);
  const last = value.lastApplied;
  if (last !== undefined && last !== null && typeof last !== 'string') fail(FILE_TEXTS.storeLastApplied);
  return { items, lastApplied: typeof last === 'string' && items.some((i) => i.id === last) ? last : null };
}

// Names count in code points, as the native bank check counts them: a bank the desktop side
// stored must read back here.
function readLibraryItems(list, check) {
  const ids = new Set();
  const names = new Set();
  return list.map((item) => {
    const ok = isPlainObject(item) && typeof item.id === 'string' && item.id !== '' && !ids.has(item.id)
      && typeof item.name === 'string' && item.name.trim() !== '' && codePoints(item.name) <= NAME_LENGTH && !names.has(item.name);
    if (!ok) fail(FILE_TEXTS.storeName);
    ids.add(item.id);
    names.add(item.name);
    return { id: item.id, name: item.name, data: check(item.data) };
  });
}

const randomId = () => globalThis.crypto.randomUUID();

// A free name for `name`: kept, or cut so that name and "（导入<n>）" fit in 40 units of `unit`.
function freeName(name, taken, unit) {
  if (!taken.has(name)) return name;
  for (let n = 1; ; n++) {
    const suffix = `（导入${n}）`;
    const room = NAME_LENGTH - (unit === 'codeUnits' ? suffix.length : codePoints(suffix));
    const cut = unit === 'codeUnits' ? name.slice(0, room) : [...name].slice(0, room).join('');
    const candidate = cut + suffix;
    if (!taken.has(candidate)) return candidate;
  }
}

// Existing items followed by the incoming ones with fresh ids and names that collide with nothing.
// `unit` says how name lengths count: code points (desktop) or UTF-16 code units (plain browser).
export function merge(existing, incoming, newId = randomId, { unit = 'codePoints' } = {}) {
  if (existing.length + incoming.length > BANK_ITEMS) fail(FILE_TEXTS.tooMany);
  const names = new Set(existing.map((i) => i.name));
  const ids = new Set(existing.map((i) => i.id));
  const added = incoming.map((item) => {
    const name = freeName(item.name, names, unit);
    let id = newId();
    while (ids.has(id)) id = newId();
    names.add(name);
    ids.add(id);
    return { id, name, data: item.data };
  });
  return [...existing, ...added];
}

const sameList = (a, b) => a.length === b.length && a.every((v, i) => v === b[i]);
const slice = (block, from, to) => Array.from(block).slice(from, to + 1);
const sameRange = (a, b, from, to) => sameList(slice(a, from, to), slice(b, from, to));

function sameData(a, b) {
  if (!sameList(a.gains, b.gains) || !sameList(a.mapping, b.mapping) || !sameList(a.deadzone, b.deadzone)) return false;
  if (a.trigger !== b.trigger) return false;
  const fa = a.full ? Array.from(a.full) : null;
  const fb = b.full ? Array.from(b.full) : null;
  return fa === null ? fb === null : fb !== null && sameList(fa, fb);
}

// The groups in which two preset data differ.
export function diffSections(a, b) {
  if (!a || !b) return ['预设数据'];
  if (sameData(a, b)) return [];
  const both = Boolean(a.full && b.full);
  const out = [];
  if (!sameList(a.gains, b.gains)) out.push('震动增益');
  if (!sameList(a.mapping, b.mapping)) out.push('按键映射');
  if (!sameList(a.deadzone, b.deadzone)) out.push('摇杆死区');
  if (a.trigger !== b.trigger || (both && (!sameRange(a.full, b.full, 31, 33) || !sameRange(a.full, b.full, 989, 995)))) {
    out.push('扳机/音频');
  }
  if (both) {
    if (!sameRange(a.full, b.full, 34, 66)) out.push('自定义震动');
    if (!sameRange(a.full, b.full, 67, 68)) out.push('布局/连接率');
    if (!sameRange(a.full, b.full, 69, 988)) out.push('宏与连发');
  } else if (a.full || b.full) {
    out.push('扩展完整参数');
  }
  return out.length ? out : ['细项参数'];
}

// What the import preview tells: the renamed collisions and how many presets are already there.
export function summarizeImport(existing, incoming, merged) {
  const collisions = [];
  let identicalCount = 0;
  incoming.forEach((item, index) => {
    const same = existing.find((e) => e.name === item.name);
    if (!same) {
      if (existing.some((e) => sameData(e.data, item.data))) identicalCount += 1;
      return;
    }
    const renamedName = merged[existing.length + index].name;
    const sections = diffSections(same.data, item.data);
    const identical = sections.length === 0;
    if (identical) identicalCount += 1;
    const label = identical ? `${renamedName}（参数相同）` : `${renamedName}（差异：${sections.join('、')}）`;
    collisions.push({ originalName: item.name, renamedName, identical, sections, label });
  });
  return { collisions, identicalCount };
}

// The plain-browser import's reading of a file: the header rules with an empty list allowed, then
// the items as the page's bank reader reads them.
export function parseForBrowser(text, mode, check = checkPresetData) {
  const file = readHeader(text, mode, { allowEmpty: true });
  return readLibraryItems(file.items, check);
}

// The plain-browser export text of presets of one mode (compact, keys in this order).
export function exportText(mode, items) {
  const text = JSON.stringify({ format: FILE_FORMAT, version: 1, mode, items });
  if (utf8Length(text) > FILE_LIMIT) fail('导出超过 1 MiB，请分批导出');
  return text;
}

export const DOWNLOAD_MODE_NAMES = Object.freeze(['ds5', 'xbox', 'edge', 'tovren']);
export const downloadName = (mode, presetName) => `tovren-presets-${DOWNLOAD_MODE_NAMES[mode]}${presetName ? `-${presetName}` : ''}.json`;

export function bankText(bank, items) {
  const lastApplied = typeof bank?.lastApplied === 'string' && items.some((i) => i.id === bank.lastApplied) ? bank.lastApplied : null;
  return JSON.stringify({ version: 1, items, lastApplied });
}

export const tovrenPresetFiles = Object.freeze({ parse, merge, diffSections, summarizeImport });
