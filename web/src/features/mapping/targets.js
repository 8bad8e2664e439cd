// What the button mapping can bind: the 21 physical sources, the 142 target codes with their names
// per USB mode, the short labels of the controller picture, which targets a receiver may select,
// the default mapping and the picker's search.
import { USB_MODE_NAMES } from '../../hid/report-table.js';

export const MODE = Object.freeze({ DS5: 0, XBOX: 1, DSE: 2, TOVREN: 3 });
export const SOURCE_COUNT = 21;
export const TARGET_COUNT = 142;
export const GAMEPAD_LAST = 19;
export const KEYBOARD_FIRST = 20;
export const KEYBOARD_LAST = 139;
export const CODE_GL = 140;
export const CODE_GR = 141;
export const SOURCE_LEFT_PADDLE = 19;
export const SOURCE_RIGHT_PADDLE = 18;
const XBOX_NO_OUTPUT = [15, 19];

export const SOURCE_LABELS = Object.freeze([
  'B（下）', 'A（右）', 'Y（左）', 'X（上）', 'L', 'R', 'ZL', 'ZR', '−', '+', '左摇杆按下', '右摇杆按下',
  '方向↓', '方向→', '方向←', '方向↑', 'HOME', '截图', '右背键', '左背键', 'C',
]);

const GAMEPAD = Object.freeze({
  ps: ['禁用', '×', '○', '□', '△', 'L1', 'R1', 'L2', 'R2', 'L3', 'R3', '方向↑', '方向→', '方向↓', '方向←',
    '触摸板点击', 'PS / Home', 'Options', 'Create / Share', '麦克风静音'],
  xbox: ['禁用', 'A', 'B', 'X', 'Y', 'LB', 'RB', 'LT', 'RT', 'LS（左摇杆按下）', 'RS（右摇杆按下）', '方向↑', '方向→',
    '方向↓', '方向←', '无输出（Xbox 不支持触摸板）', 'Xbox / Guide', 'Menu / Start', 'View / Back',
    '无输出（Xbox 不支持麦克风静音）'],
  tovren: ['禁用', 'B（下）', 'A（右）', 'Y（左）', 'X（上）', 'L', 'R', 'ZL', 'ZR', '左摇杆按下', '右摇杆按下',
    '方向↑', '方向→', '方向↓', '方向←', '截图', 'HOME', '+', '−', 'C'],
});
const KALMOR_FACE = ['B', 'A', 'Y', 'X'];

const range = (from, to, fn) => Array.from({ length: to - from + 1 }, (_, i) => fn(from + i));
// Keyboard usages 0x04-0x73 in order, then the eight modifiers 0xE0-0xE7.
export const KEY_NAMES = Object.freeze([
  ...range(0, 25, (i) => String.fromCharCode(65 + i)), ...range(1, 9, String), '0',
  'Enter', 'Esc', 'Backspace', 'Tab', '空格', '-', '=', '[', ']', '\\', '非美式 #', ';', "'", '`', ',', '.', '/',
  'Caps Lock', ...range(1, 12, (n) => `F${n}`), 'Print Screen', 'Scroll Lock', 'Pause', 'Insert', 'Home', 'Page Up',
  'Delete', 'End', 'Page Down', '→', '←', '↓', '↑', 'Num Lock', '小键盘 /', '小键盘 *', '小键盘 -', '小键盘 +',
  '小键盘 Enter', ...range(1, 9, (n) => `小键盘 ${n}`), '小键盘 0', '小键盘 .', '非美式 \\', '菜单', 'Power', '小键盘 =',
  ...range(13, 24, (n) => `F${n}`),
  '左 Ctrl', '左 Shift', '左 Alt', '左 Win / GUI', '右 Ctrl', '右 Shift', '右 Alt', '右 Win / GUI',
]);

const KEY_SHORT = {
  'Print Screen': 'PrtSc', 'Page Down': 'PgDn', 'Page Up': 'PgUp', Backspace: 'Bksp', 'Caps Lock': 'Caps',
  'Scroll Lock': 'ScrLk', 'Num Lock': 'NumLk', '非美式 #': 'Intl #', '非美式 \\': 'Intl \\', '左 Ctrl': 'LCtrl',
  '右 Ctrl': 'RCtrl', '左 Shift': 'LShift', '右 Shift': 'RShift', '左 Alt': 'LAlt', '右 Alt': 'RAlt',
  '左 Win / GUI': 'LWin', '右 Win / GUI': 'RWin', '小键盘 Enter': 'Num↵',
};

const SYNONYMS = [
  ['Enter', '回车'], ['Esc', '退出 逃逸'], ['Backspace', '退格'], ['Tab', '制表'], ['Ctrl', '控制'], ['Shift', '上档'],
  ['Alt', '替换'], ['Delete', '删除'], ['Insert', '插入'], ['Home', '起始'], ['End', '末尾'], ['Page Up', '上翻页'],
  ['Page Down', '下翻页'], ['GL', '背键 左背键'], ['GR', '背键 右背键'],
];

export const DEFAULT_MAPPING = Object.freeze([1, 2, 3, 4, 5, 6, 7, 8, 18, 17, 9, 10, 13, 12, 14, 11, 16, 15, 10, 9, 19]);

export const modeName = (mode) => USB_MODE_NAMES[mode] ?? USB_MODE_NAMES[MODE.DS5];
const family = (mode) => (mode === MODE.XBOX ? 'xbox' : mode === MODE.TOVREN ? 'tovren' : 'ps');
export const isKeyboard = (code) => code >= KEYBOARD_FIRST && code <= KEYBOARD_LAST;
const keyName = (code) => KEY_NAMES[code - KEYBOARD_FIRST];

// `view`: { mode, kalmor (Xbox face layout on), caps (report 1 capability names) }.
export function targetLabel(code, { mode = MODE.DS5, kalmor = false } = {}) {
  if (code >= 0 && code <= GAMEPAD_LAST) {
    if (mode === MODE.XBOX && kalmor && code >= 1 && code <= 4) return KALMOR_FACE[code - 1];
    return GAMEPAD[family(mode)][code];
  }
  if (isKeyboard(code)) return `键盘 · ${keyName(code)}`;
  if (code === CODE_GL) return mode === MODE.TOVREN ? 'GL（左背键）' : '无输出（仅 TOVREN 支持原生 GL）';
  if (code === CODE_GR) return mode === MODE.TOVREN ? 'GR（右背键）' : '无输出（仅 TOVREN 支持原生 GR）';
  return `未知目标 ${code}`;
}

function keyShort(name) {
  if (KEY_SHORT[name]) return KEY_SHORT[name];
  if (name.startsWith('小键盘 ')) return `Num${name.slice(4)}`;
  return name;
}

// The label on the controller picture; a line break splits two-line labels.
export function shortLabel(code, { mode = MODE.DS5, kalmor = false } = {}) {
  if (isKeyboard(code)) return keyShort(keyName(code));
  if (code === CODE_GL || code === CODE_GR) {
    if (mode !== MODE.TOVREN) return '无输出';
    return code === CODE_GL ? 'GL' : 'GR';
  }
  if (code < 0 || code > GAMEPAD_LAST) return String(code);
  const f = family(mode);
  if (f === 'xbox') {
    const special = { 9: 'LS', 10: 'RS', 15: '无输出', 19: '无输出', 16: 'Xbox\nGuide', 17: 'Menu\nStart', 18: 'View\nBack' };
    if (special[code]) return special[code];
  } else if (f === 'tovren') {
    if (code === 9) return 'L3';
    if (code === 10) return 'R3';
  } else {
    const special = { 15: '触摸板\n点击', 16: 'PS', 18: 'Create', 19: '麦克风\n静音' };
    if (special[code]) return special[code];
  }
  return targetLabel(code, { mode, kalmor }).replace(/^方向/, '').replace(/（[^）]*）$/, '');
}

// Whether this receiver in this mode may select the target.
export function selectable(code, { mode = MODE.DS5, caps = {} } = {}) {
  if (!Number.isInteger(code) || code < 0 || code >= TARGET_COUNT) return false;
  if (isKeyboard(code)) return Boolean(caps.keyboardTargets);
  if (code === CODE_GL || code === CODE_GR) return mode === MODE.TOVREN && Boolean(caps.backPaddles);
  return !(mode === MODE.XBOX && XBOX_NO_OUTPUT.includes(code));
}

export function defaultMapping({ mode = MODE.DS5, caps = {} } = {}) {
  const out = [...DEFAULT_MAPPING];
  if (mode === MODE.TOVREN && caps.backPaddles) {
    out[SOURCE_RIGHT_PADDLE] = CODE_GR;
    out[SOURCE_LEFT_PADDLE] = CODE_GL;
  }
  return out;
}

function searchText(code, view) {
  const label = targetLabel(code, view);
  const short = shortLabel(code, view).replace(/\n/g, ' ');
  const words = [label, short];
  const plain = isKeyboard(code) ? keyName(code) : label;
  for (const [key, extra] of SYNONYMS) {
    if (plain.includes(key) || short.includes(key)) words.push(extra);
  }
  return words.join(' ').toLowerCase();
}

// The picker's lists: `tab` is 'all' | 'gamepad' | 'keyboard'; `current` is the source's code now,
// which keeps a native paddle output listed even where it cannot be chosen.
export function pickerGroups({ mode = MODE.DS5, kalmor = false, caps = {}, query = '', tab = 'all', current } = {}) {
  const view = { mode, kalmor, caps };
  const needle = String(query).trim().toLowerCase();
  const terms = needle ? needle.split(/\s+/) : [];
  const matches = (code) => terms.every((t) => searchText(code, view).includes(t));
  const entry = (code) => ({ code, label: targetLabel(code, view), short: shortLabel(code, view), selectable: selectable(code, view) });
  const groups = [];
  if (tab !== 'keyboard') {
    const codes = range(0, GAMEPAD_LAST, (c) => c);
    for (const c of [CODE_GL, CODE_GR]) if (mode === MODE.TOVREN || current === c) codes.push(c);
    groups.push({ id: 'gamepad', title: '手柄按键', tag: modeName(mode), items: codes.filter(matches).map(entry) });
  }
  if (tab !== 'gamepad') {
    groups.push({
      id: 'keyboard', title: '键盘按键', tag: caps.keyboardTargets ? '已支持' : '需更新固件',
      items: range(KEYBOARD_FIRST, KEYBOARD_LAST, (c) => c).filter(matches).map(entry),
    });
  }
  const items = groups.flatMap((g) => g.items);
  const choosable = items.filter((i) => i.selectable).length;
  let counter;
  let hint = null;
  if (items.length === 0) { counter = '没有匹配按键'; hint = '试试其他关键词或分类'; }
  else if (terms.length > 0) counter = `${items.length} 个匹配 · ${choosable} 可选`;
  else counter = `共 ${choosable} 个可选按键`;
  return { groups: groups.filter((g) => g.items.length > 0), counter, hint };
}
