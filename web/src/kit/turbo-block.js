// The turbo and macro configuration and its 920-byte receiver block: encode, decode, checksum,
// validity of a draft and the change lines shown before an apply.
import { FULL_BLOCK } from '../hid/report-table.js';

const A = FULL_BLOCK.automation;
export const BLOCK_LENGTH = A.length;
export const MACRO_COUNT = A.macros;
export const MAX_STEPS = A.steps;
export const SOURCE_COUNT = A.sources;
export const NO_TRIGGER = A.noTrigger;
export const MIN_STEP_MS = A.minStepMs;
export const MAX_STEP_MS = A.maxStepMs;
export const MAX_RATE = A.maxTurboRate;
export const MAX_NAME_CHARS = 32;
export const MAX_NAME_BYTES = A.nameLength;
export const DEFAULT_RATE = 10;
const MACRO_BASE = A.macroOffset;
const MACRO_LENGTH = A.macroLength;
const STEP_BASE = 100;

export const TURBO_MODES = Object.freeze(['hold', 'toggle']);
export const MACRO_MODES = Object.freeze(['once', 'hold', 'toggle']);
export const STEP_TYPES = Object.freeze(['button', 'wait']);

export const SOURCE_LABELS = Object.freeze(['B（下）', 'A（右）', 'Y（左）', 'X（上）', 'L', 'R', 'ZL', 'ZR', '−', '+',
  '左摇杆按下', '右摇杆按下', '方向↓', '方向→', '方向←', '方向↑', 'HOME', '截图', 'GR 右背键', 'GL 左背键', 'C']);
export const UNBOUND_LABEL = '未绑定';

export const TEXTS = Object.freeze({
  nameTooLong: (m) => `宏 ${m} 名称过长`,
  duplicateTrigger: '多个宏不能使用相同的触发键',
  invalid: '请检查步骤时长：须为 10–10000 ms 的整数',
  version: '设备连发/宏配置版本无效',
  mask: '设备连发按键无效',
  length: '设备宏长度无效',
  stepKind: '设备宏步骤类型无效',
  name: '宏名称超过 32 个字符或 96 字节',
  unknown: '设备宏配置包含无效或未识别数据',
});

export class BlockError extends Error {
  constructor(message) { super(message); this.name = 'BlockError'; }
}

export function emptyMacro() {
  return { name: '', trigger: null, mode: 'once', steps: [] };
}

export function emptyConfig() {
  return {
    version: 1,
    turbo: { buttons: [], mode: 'hold', rate: DEFAULT_RATE },
    macros: Array.from({ length: MACRO_COUNT }, emptyMacro),
  };
}

export function cloneConfig(c) {
  return JSON.parse(JSON.stringify(c));
}

const isSource = (v) => Number.isInteger(v) && v >= 0 && v < SOURCE_COUNT;
const noTrigger = (t) => t === null || t === undefined || t === '';
const nameBytes = (name) => new TextEncoder().encode(name).length;
const nameChars = (name) => [...name].length;

function stepValid(s) {
  if (!s || !STEP_TYPES.includes(s.type)) return false;
  if (!Number.isInteger(s.duration) || s.duration < MIN_STEP_MS || s.duration > MAX_STEP_MS) return false;
  return s.type === 'wait' || isSource(s.button);
}

// Shape and limits of a configuration (a trigger used twice is checked when encoding).
export function validConfig(c) {
  if (!c || typeof c !== 'object' || c.version !== 1) return false;
  const t = c.turbo;
  if (!t || !Array.isArray(t.buttons) || !t.buttons.every(isSource) || new Set(t.buttons).size !== t.buttons.length) return false;
  if (!TURBO_MODES.includes(t.mode) || !Number.isInteger(t.rate) || t.rate < 1 || t.rate > MAX_RATE) return false;
  if (!Array.isArray(c.macros) || c.macros.length !== MACRO_COUNT) return false;
  return c.macros.every((m) => m && typeof m.name === 'string' && nameChars(m.name) <= MAX_NAME_CHARS
    && nameBytes(m.name) <= MAX_NAME_BYTES && (noTrigger(m.trigger) || isSource(m.trigger))
    && MACRO_MODES.includes(m.mode) && Array.isArray(m.steps) && m.steps.length <= MAX_STEPS && m.steps.every(stepValid));
}

// The index (0-3) of another macro with steps that uses this macro's trigger, or -1.
export function triggerConflict(c, m) {
  const macro = c.macros[m];
  if (noTrigger(macro.trigger)) return -1;
  return c.macros.findIndex((other, i) => i !== m && other.steps.length > 0 && other.trigger === macro.trigger);
}

export function encodeConfig(c) {
  c?.macros?.forEach((m, i) => {
    if (typeof m?.name === 'string' && nameBytes(m.name) > MAX_NAME_BYTES) throw new BlockError(TEXTS.nameTooLong(i + 1));
  });
  if (!validConfig(c)) throw new BlockError(TEXTS.invalid);
  const used = new Set();
  for (const m of c.macros) {
    if (noTrigger(m.trigger) || m.steps.length === 0) continue;
    if (used.has(m.trigger)) throw new BlockError(TEXTS.duplicateTrigger);
    used.add(m.trigger);
  }
  const b = new Uint8Array(BLOCK_LENGTH);
  const dv = new DataView(b.buffer);
  b[0] = 1;
  b[1] = c.turbo.rate;
  b[2] = TURBO_MODES.indexOf(c.turbo.mode);
  dv.setUint32(4, c.turbo.buttons.reduce((mask, i) => (mask | (1 << i)) >>> 0, 0), true);
  c.macros.forEach((m, i) => {
    const base = MACRO_BASE + i * MACRO_LENGTH;
    const name = new TextEncoder().encode(m.name);
    b[base] = noTrigger(m.trigger) ? NO_TRIGGER : m.trigger;
    b[base + 1] = MACRO_MODES.indexOf(m.mode);
    b[base + 2] = m.steps.length;
    b[base + 3] = name.length;
    b.set(name, base + 4);
    m.steps.forEach((s, k) => {
      const o = base + STEP_BASE + 4 * k;
      b[o] = s.type === 'button' ? 0 : 1;
      b[o + 1] = s.type === 'button' ? s.button : NO_TRIGGER;
      dv.setUint16(o + 2, s.duration, true);
    });
  });
  return b;
}

export function decodeBlock(input) {
  const b = input instanceof Uint8Array ? input : Uint8Array.from(input ?? []);
  if (b.length !== BLOCK_LENGTH || b[0] !== 1 || b[3] !== 0 || b[2] > 1) throw new BlockError(TEXTS.version);
  const dv = new DataView(b.buffer, b.byteOffset, b.byteLength);
  const mask = dv.getUint32(4, true);
  if (mask >>> SOURCE_COUNT !== 0) throw new BlockError(TEXTS.mask);
  const config = {
    version: 1,
    turbo: { buttons: [...Array(SOURCE_COUNT).keys()].filter((i) => (mask >>> i) & 1), mode: TURBO_MODES[b[2]], rate: b[1] },
    macros: [],
  };
  for (let i = 0; i < MACRO_COUNT; i++) {
    const base = MACRO_BASE + i * MACRO_LENGTH;
    const count = b[base + 2];
    const nameLength = b[base + 3];
    if (count > MAX_STEPS || nameLength > MAX_NAME_BYTES) throw new BlockError(TEXTS.length);
    let name;
    try {
      name = new TextDecoder('utf-8', { fatal: true }).decode(b.subarray(base + 4, base + 4 + nameLength));
    } catch {
      throw new BlockError(TEXTS.name);
    }
    if (nameChars(name) > MAX_NAME_CHARS) throw new BlockError(TEXTS.name);
    const steps = [];
    for (let k = 0; k < count; k++) {
      const o = base + STEP_BASE + 4 * k;
      if (b[o] > 1) throw new BlockError(TEXTS.stepKind);
      const duration = dv.getUint16(o + 2, true);
      steps.push(b[o] === 0 ? { type: 'button', duration, button: b[o + 1] } : { type: 'wait', duration });
    }
    const trigger = b[base];
    config.macros.push({ name, trigger: trigger === NO_TRIGGER ? null : trigger, mode: MACRO_MODES[b[base + 1]] ?? 'invalid', steps });
  }
  // Anything the fields above do not carry (padding, a bad source, a wait with a button) shows here.
  let again;
  try { again = encodeConfig(config); } catch { throw new BlockError(TEXTS.unknown); }
  if (!sameBytes(again, b)) throw new BlockError(TEXTS.unknown);
  return config;
}

export function sameBytes(a, b) {
  if (!a || !b || a.length !== b.length) return false;
  for (let i = 0; i < a.length; i++) if (a[i] !== b[i]) return false;
  return true;
}

let crcTable = null;
export function crc32(bytes) {
  if (!crcTable) {
    crcTable = new Uint32Array(256);
    for (let n = 0; n < 256; n++) {
      let c = n;
      for (let k = 0; k < 8; k++) c = c & 1 ? 0xedb88320 ^ (c >>> 1) : c >>> 1;
      crcTable[n] = c >>> 0;
    }
  }
  let crc = 0xffffffff;
  for (const byte of bytes) crc = crcTable[(crc ^ byte) & 0xff] ^ (crc >>> 8);
  return (crc ^ 0xffffffff) >>> 0;
}

// What a receiver that never saved a block holds; its checksum stands for "nothing saved".
export const NEVER_SAVED_BLOCK = encodeConfig(emptyConfig());
export const NEVER_SAVED_CRC = crc32(NEVER_SAVED_BLOCK);

export const keyLabel = (i) => (isSource(i) ? SOURCE_LABELS[i] : UNBOUND_LABEL);
export const TURBO_MODE_NAMES = Object.freeze({ hold: '按住', toggle: '切换' });
export const MACRO_MODE_NAMES = Object.freeze({ once: '单次', hold: '按住循环', toggle: '开关循环' });
export const PART_NAMES = Object.freeze({ turbo: '连发', macros: '宏' });

const buttonsText = (list) => (list.length ? [...list].sort((a, b) => a - b).map(keyLabel).join(' · ') : '无');
const stepText = (s) => {
  if (!s) return '无';
  return s.type === 'wait' ? `等待 ${s.duration} ms` : `${keyLabel(s.button)} ${s.duration} ms`;
};
const sameStep = (a, b) => a.type === b.type && a.duration === b.duration && (a.type === 'wait' || a.button === b.button);
const MAX_STEP_LINES = 2;

export function turboDiff(oldT, newT) {
  const lines = [];
  if (buttonsText(oldT.buttons) !== buttonsText(newT.buttons)) lines.push(`按键 ${buttonsText(oldT.buttons)} → ${buttonsText(newT.buttons)}`);
  if (oldT.rate !== newT.rate) lines.push(`速度 ${oldT.rate} → ${newT.rate} 次/秒`);
  if (oldT.mode !== newT.mode) lines.push(`方式 ${TURBO_MODE_NAMES[oldT.mode]} → ${TURBO_MODE_NAMES[newT.mode]}`);
  return lines;
}

export function macrosDiff(oldList, newList) {
  const lines = [];
  oldList.forEach((o, i) => {
    const n = newList[i];
    const parts = [];
    if (o.name !== n.name) parts.push(`名称 ${o.name || '无'} → ${n.name || '无'}`);
    if (o.mode !== n.mode) parts.push(`方式 ${MACRO_MODE_NAMES[o.mode]} → ${MACRO_MODE_NAMES[n.mode]}`);
    const ot = noTrigger(o.trigger) ? null : o.trigger;
    const nt = noTrigger(n.trigger) ? null : n.trigger;
    if (ot !== nt) parts.push(`触发键 ${keyLabel(ot)} → ${keyLabel(nt)}`);
    if (o.steps.length !== n.steps.length) parts.push(`步数 ${o.steps.length} → ${n.steps.length}`);
    const changed = [];
    for (let k = 0; k < Math.max(o.steps.length, n.steps.length); k++) {
      const a = o.steps[k]; const b = n.steps[k];
      if (!a || !b || !sameStep(a, b)) changed.push(k);
    }
    changed.slice(0, MAX_STEP_LINES).forEach((k) => parts.push(`第 ${k + 1} 步 ${stepText(o.steps[k])} → ${stepText(n.steps[k])}`));
    if (changed.length > MAX_STEP_LINES) parts.push(`另有 ${changed.length - MAX_STEP_LINES} 步变动`);
    if (parts.length) lines.push(`宏 ${i + 1}：${parts.join('，')}`);
  });
  return lines;
}

export function partDiff(part, oldC, newC) {
  return part === 'turbo' ? turboDiff(oldC.turbo, newC.turbo) : macrosDiff(oldC.macros, newC.macros);
}

// Round time of a macro: the durations plus the 10 ms release after every button step.
export const RELEASE_MS = 10;
export function roundMs(macro) {
  return macro.steps.reduce((sum, s) => sum + s.duration + (s.type === 'button' ? RELEASE_MS : 0), 0);
}
