// Preset data of the pages: the check of a preset's short fields and its full configuration block,
// the block-to-preset conversion, and the extension of a stored block to the receiver's length.
import { checkFullBlock, fullBlockGains } from '../hid/report-codec.js';
import { FULL_BLOCK, GAIN_LIMITS, MAPPING_SOURCES, MAPPING_TARGET_LIMIT } from '../hid/report-table.js';

export const PRESET_TEXTS = Object.freeze({
  shortFields: '预设参数格式无效',
  full: '完整预设参数无效',
  automation: '宏、连发或扳机参数无效',
  audio: '音频或虚拟扳机参数无效',
  newerApply: '预设包含宏等新参数，请先升级固件，避免不完整应用',
  newerSlot: '固件不支持此预设的宏与扳机参数，请先升级固件',
  oldGains: '旧固件不支持提高后的增益，请先更新固件',
});

export class PresetDataError extends Error {}

// The 31 short bytes at the start of every block: gain low bytes, mapping, dead zones, trigger.
export const SHORT_BYTES = 31;
const DEADZONE_LIMITS = Object.freeze([[0, 3], [0, 50], [55, 100], [0, 50], [55, 100]]);
const TRIGGER_FEEDBACK = 989;
const VIRTUAL_MASK = 993;
const AUDIO_FROM = 991;

const isInt = (v) => Number.isInteger(v);
const intsIn = (a, n, lo, hi) => Array.isArray(a) && a.length === n && a.every((v) => isInt(v) && v >= lo && v <= hi);

function shortFieldsOk(data) {
  if (!data || typeof data !== 'object' || Array.isArray(data)) return false;
  const { gains, mapping, deadzone, trigger } = data;
  if (!intsIn(gains, 4, 0, 360) || gains.some((g, i) => g > GAIN_LIMITS[i])) return false;
  if (!intsIn(mapping, MAPPING_SOURCES, 0, MAPPING_TARGET_LIMIT)) return false;
  if (!Array.isArray(deadzone) || deadzone.length !== 5
    || !deadzone.every((v, i) => isInt(v) && v >= DEADZONE_LIMITS[i][0] && v <= DEADZONE_LIMITS[i][1])) return false;
  return typeof trigger === 'boolean';
}

function shortBytesOf(data) {
  return [...data.gains.map((g) => g & 0xff), ...data.mapping, ...data.deadzone, data.trigger ? 1 : 0];
}

// The pages read macro names strictly: valid UTF-8, at most 32 characters.
function macroNamesOk(block) {
  const A = FULL_BLOCK.automation;
  const decoder = new TextDecoder('utf-8', { fatal: true });
  for (let m = 0; m < A.macros; m++) {
    const base = A.offset + A.macroOffset + m * A.macroLength;
    const length = block[base + 3];
    let name;
    try { name = decoder.decode(block.subarray(base + 4, base + 4 + length)); } catch { return false; }
    if ([...name].length > 32) return false;
  }
  return true;
}

// Which text a failing block rule gives.
function blockFailure(reason) {
  if (reason.startsWith('automation.') || reason === 'triggerFeedback' || reason === 'hdReserve') return PRESET_TEXTS.automation;
  const field = FULL_BLOCK.fields.find((f) => f.name === reason);
  if (field && field.offset >= AUDIO_FROM && field.offset < 996) return PRESET_TEXTS.audio;
  return PRESET_TEXTS.full;
}

// The preset data check: a copy of the data, or a PresetDataError with the rule's text.
export function checkPresetData(data) {
  if (!shortFieldsOk(data)) throw new PresetDataError(PRESET_TEXTS.shortFields);
  const copy = { ...data, gains: [...data.gains], mapping: [...data.mapping], deadzone: [...data.deadzone] };
  if (!Object.hasOwn(data, 'full')) return copy;
  const full = data.full;
  if (!Array.isArray(full) && !(full instanceof Uint8Array)) throw new PresetDataError(PRESET_TEXTS.full);
  const values = Array.from(full);
  if (!FULL_BLOCK.sizes.includes(values.length) || !values.every((v) => isInt(v) && v >= 0 && v <= 255)) {
    throw new PresetDataError(PRESET_TEXTS.full);
  }
  const block = Uint8Array.from(values);
  const short = shortBytesOf(data);
  if (short.some((v, i) => block[i] !== v) || fullBlockGains(block).some((g, i) => g !== data.gains[i])) {
    throw new PresetDataError(PRESET_TEXTS.full);
  }
  const reason = checkFullBlock(block);
  if (reason) throw new PresetDataError(blockFailure(reason));
  if (block.length > 69 && !macroNamesOk(block)) throw new PresetDataError(PRESET_TEXTS.automation);
  copy.full = values;
  return copy;
}

// A receiver block as preset data (checked).
export function blockToPresetData(block) {
  const b = Uint8Array.from(block);
  return checkPresetData({
    gains: fullBlockGains(b),
    mapping: Array.from(b.subarray(4, 25)),
    deadzone: Array.from(b.subarray(25, 30)),
    trigger: b[30] !== 0,
    full: Array.from(b),
  });
}

// Brings a preset to the receiver's block length: the receiver's bytes fill what the preset lacks,
// and options the older form did not carry follow the preset's trigger switch. `use` is 'apply' or
// 'slot' and picks the refusal text for a preset newer than the firmware. Answers checked preset data.
export function extendPresetData(data, receiverBlock, { use = 'apply' } = {}) {
  const preset = checkPresetData(data);
  const receiver = Uint8Array.from(receiverBlock);
  const own = preset.full ? Uint8Array.from(preset.full) : Uint8Array.from(shortBytesOf(preset));
  if (own.length > receiver.length) {
    throw new PresetDataError(use === 'slot' ? PRESET_TEXTS.newerSlot : PRESET_TEXTS.newerApply);
  }
  const out = Uint8Array.from(receiver);
  out.set(own, 0);
  const gains = preset.gains;
  if (out.length === 998) {
    out[996] = gains[2] >> 8;
    out[997] = gains[3] >> 8;
  } else if (gains.some((g) => g > 200)) {
    throw new PresetDataError(PRESET_TEXTS.oldGains);
  }
  if (own.length < 996 && out.length >= 996) {
    const on = out[30] !== 0;
    if (on) out[TRIGGER_FEEDBACK] = 1;
    out[VIRTUAL_MASK] = on ? 3 : 0;
  }
  return checkPresetData({ ...preset, full: Array.from(out) });
}
