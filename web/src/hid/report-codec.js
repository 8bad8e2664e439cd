// Encode and decode the receiver's feature reports from the layouts in report-table.js, plus the
// cross-field rules a layout cannot say, the full-configuration block check and the write confirmation.
import {
  REPORTS, PAYLOAD_LENGTH, REPORT_LENGTH, CAPABILITY_BITS, FULL_BLOCK, GAIN_LIMITS, SAVE_STATE,
  UNCONFIRMED_TEXT, MAGIC_UPDATE, lengthOrIdText,
} from './report-table.js';

const WIDTH = { u8: 1, u16: 2, u32: 4, i16: 2, i32: 4 };

export class ReportError extends Error {
  constructor(report, reason, message, bytes) {
    super(message);
    this.name = 'ReportError';
    this.report = report;
    this.reason = reason;
    this.bytes = bytes ? Array.from(bytes) : [];
  }
}

export function hex(bytes) {
  return Array.from(bytes, (b) => (b & 0xff).toString(16).padStart(2, '0')).join(' ');
}

function toBytes(input) {
  if (input instanceof Uint8Array) return input;
  if (ArrayBuffer.isView(input)) return new Uint8Array(input.buffer, input.byteOffset, input.byteLength);
  if (input instanceof ArrayBuffer) return new Uint8Array(input);
  if (Array.isArray(input)) return Uint8Array.from(input);
  return null;
}

function fieldSize(field) {
  if (WIDTH[field.type]) return WIDTH[field.type] * (field.count ?? 1);
  return field.length;
}

function readScalar(p, type, o) {
  const dv = new DataView(p.buffer, p.byteOffset, p.byteLength);
  switch (type) {
    case 'u8': return dv.getUint8(o);
    case 'u16': return dv.getUint16(o, true);
    case 'u32': return dv.getUint32(o, true);
    case 'i16': return dv.getInt16(o, true);
    case 'i32': return dv.getInt32(o, true);
    default: throw new Error(`unknown field type ${type}`);
  }
}

function writeScalar(p, type, o, v) {
  const dv = new DataView(p.buffer, p.byteOffset, p.byteLength);
  switch (type) {
    case 'u8': return dv.setUint8(o, v);
    case 'u16': return dv.setUint16(o, v, true);
    case 'u32': return dv.setUint32(o, v, true);
    case 'i16': return dv.setInt16(o, v, true);
    case 'i32': return dv.setInt32(o, v, true);
    default: throw new Error(`unknown field type ${type}`);
  }
}

export function readField(p, field) {
  const { type, offset } = field;
  if (type === 'ascii') return String.fromCharCode(...p.subarray(offset, offset + field.length));
  if (type === 'bytes') return Array.from(p.subarray(offset, offset + field.length));
  if (type === 'utf8z') {
    const raw = p.subarray(offset, offset + field.length);
    const end = raw.indexOf(0);
    return new TextDecoder().decode(end < 0 ? raw : raw.subarray(0, end));
  }
  if (field.count) {
    const w = WIDTH[type];
    return Array.from({ length: field.count }, (_, i) => readScalar(p, type, offset + i * w));
  }
  return readScalar(p, type, offset);
}

// True when a scalar value satisfies the field's limits.
export function withinLimits(field, v) {
  if (!Number.isInteger(v)) return false;
  const w = WIDTH[field.type];
  const signed = field.type[0] === 'i';
  const lo = signed ? -(2 ** (8 * w - 1)) : 0;
  const hi = signed ? 2 ** (8 * w - 1) - 1 : 2 ** (8 * w) - 1;
  if (v < lo || v > hi) return false;
  if (field.eq !== undefined && v !== field.eq) return false;
  if (field.min !== undefined && v < field.min) return false;
  if (field.max !== undefined && v > field.max) return false;
  if (field.oneOf && !field.oneOf.includes(v)) return false;
  if (field.step && v % field.step !== 0) return false;
  if (field.bits !== undefined && (v & ~field.bits) !== 0) return false;
  return true;
}

function fieldOk(field, value) {
  if (field.type === 'ascii') return field.oneOf ? field.oneOf.includes(value) : true;
  if (!WIDTH[field.type]) return true;
  return Array.isArray(value) ? value.every((v) => withinLimits(field, v)) : withinLimits(field, value);
}

function pickLayout(def, p) {
  if (!def.variantBy) return { layout: def, variant: undefined };
  const key = readField(p, def.variantBy);
  return { layout: def.variants[key], variant: key };
}

// Where a schema value decides the text: an older firmware gets its own sentence, others the plain one.
const OLDER_SCHEMA = { 23: (v) => v < 3, 44: (v) => v === 1 };

function schemaReason(id, value) {
  const older = OLDER_SCHEMA[id];
  if (!older) return 'schema';
  return older(value) ? 'schema' : 'malformed';
}

function textFor(id, reason, variant, field) {
  const texts = REPORTS[id]?.texts ?? {};
  if (reason === 'length') return texts.length ?? lengthOrIdText(id);
  if (field?.text && texts[field.text]) return texts[field.text];
  if (texts[reason]) return texts[reason];
  if (variant === 1 && texts.format1) return texts.format1;
  return texts.malformed ?? `Report ${id} 数据格式无效`;
}

function fail(id, reason, bytes, variant, field) {
  throw new ReportError(id, reason, textFor(id, reason, variant, field), bytes);
}

// The 63 payload bytes of a reply: exactly 64 bytes starting with the report number, or for the
// reports that may come back without it, exactly 63 bytes.
export function payloadOf(id, input) {
  const bytes = toBytes(input);
  if (!bytes) fail(id, 'length', []);
  if (bytes.length === REPORT_LENGTH && bytes[0] === id) return bytes.slice(1);
  if (bytes.length === PAYLOAD_LENGTH && REPORTS[id]?.short63) return bytes.slice();
  fail(id, 'length', bytes);
}

function layoutFor(id, direction) {
  const report = REPORTS[id];
  if (!report) throw new RangeError(`unknown report ${id}`);
  const def = report[direction];
  if (!def) throw new RangeError(`report ${id} has no ${direction} layout`);
  return def;
}

// Decode a reply (or, with direction 'set', a request). Options: caps (from report 1) and
// gainScale, fourGains, mode (the current USB mode) where a report's rules depend on them.
export function decodeReport(id, input, options = {}) {
  const direction = options.direction ?? 'get';
  const def = layoutFor(id, direction);
  const p = payloadOf(id, input);
  const { layout, variant } = pickLayout(def, p);
  if (!layout) fail(id, schemaReason(id, readField(p, def.variantBy)), p);
  const out = { report: id };
  for (const field of layout.fields) {
    const value = readField(p, field);
    if (!field.lazy && !fieldOk(field, value)) {
      fail(id, field.name === 'schema' ? schemaReason(id, value) : field.name, p, variant, field);
    }
    out[field.name] = value;
  }
  // A named zero byte belongs to the layout (a wrong one is a format fault); the range from
  // zeroFrom is the reserved tail, which some reports name separately.
  for (const o of layout.zero ?? []) if (p[o] !== 0) fail(id, 'zero', p, variant);
  if (layout.zeroFrom !== undefined) {
    for (let o = layout.zeroFrom; o < PAYLOAD_LENGTH; o++) if (p[o] !== 0) fail(id, 'reserved', p, variant);
  }
  const check = direction === 'get' ? CROSS_CHECKS[id] : undefined;
  if (check) {
    const reason = check(out, p, options);
    if (reason) fail(id, reason, p, variant);
  }
  return out;
}

// Build the 63 payload bytes from values; fields not given take their fixed value or 0.
export function encodeReport(id, values = {}, options = {}) {
  const direction = options.direction ?? 'set';
  const def = layoutFor(id, direction);
  const p = new Uint8Array(PAYLOAD_LENGTH);
  let layout = def;
  if (def.variantBy) {
    const key = values[def.variantBy.name];
    layout = def.variants[key];
    if (!layout) throw new ReportError(id, 'schema', textFor(id, 'schema'), []);
  }
  for (const field of layout.fields) {
    let value = values[field.name];
    if (value === undefined) value = field.eq ?? (field.count ? Array(field.count).fill(0) : field.type === 'bytes' ? [] : 0);
    if (field.type === 'ascii' || field.type === 'utf8z') {
      const enc = new TextEncoder().encode(String(value));
      if (enc.length > field.length) throw new ReportError(id, field.name, textFor(id, field.name, undefined, field), []);
      p.set(enc, field.offset);
    } else if (field.type === 'bytes') {
      if (!Array.isArray(value) && !ArrayBuffer.isView(value)) throw new ReportError(id, field.name, textFor(id, field.name), []);
      if (value.length > field.length || !Array.from(value).every((b) => Number.isInteger(b) && b >= 0 && b <= 255)) {
        throw new ReportError(id, field.name, textFor(id, field.name, undefined, field), []);
      }
      p.set(value, field.offset);
    } else {
      const list = field.count ? value : [value];
      const limits = field.lazy ? { type: field.type } : field;
      if (!Array.isArray(list) || list.length !== (field.count ?? 1) || !list.every((v) => withinLimits(limits, v))) {
        throw new ReportError(id, field.name, textFor(id, field.name, layout === def ? undefined : values[def.variantBy.name], field), []);
      }
      list.forEach((v, i) => writeScalar(p, field.type, field.offset + i * WIDTH[field.type], v));
    }
  }
  return p;
}

export function frameReport(id, payload) {
  const out = new Uint8Array(REPORT_LENGTH);
  out[0] = id;
  out.set(toBytes(payload).subarray(0, PAYLOAD_LENGTH), 1);
  return out;
}

// Report 1 capability bits as named booleans.
export function capabilities(identity) {
  const caps = {};
  for (const [byte, bit, key] of CAPABILITY_BITS) {
    const value = byte === 7 ? identity.capabilities : identity[`ext${byte}`];
    caps[key] = Boolean(((value ?? 0) >> bit) & 1);
  }
  return caps;
}

export function gainScale(caps) {
  return caps?.halfStepGains ? 2 : 1;
}

const inRange = (v, lo, hi) => v >= lo && v <= hi;
const profileOk = (r, prefix) => r[`${prefix}Flags`] <= 3 && inRange(r[`${prefix}LeftInner`], 0, 50)
  && inRange(r[`${prefix}LeftOuter`], 55, 100) && inRange(r[`${prefix}RightInner`], 0, 50)
  && inRange(r[`${prefix}RightOuter`], 55, 100);
const modeMismatch = (r, o) => o.mode !== undefined && r.mode !== o.mode;

// Rules across fields; each answers the reason of the first failure, or nothing.
const CROSS_CHECKS = {
  1(r) {
    if (r.magic === MAGIC_UPDATE) { r.maintenance = true; return undefined; }
    if ((r.capabilities & 1) === 0) return 'capabilities';
    r.maintenance = false;
    r.caps = capabilities(r);
    return undefined;
  },
  3(r, p, o) { return r.total > 100 * (o.gainScale ?? 1) ? 'total' : undefined; },
  4(r, p, o) {
    const limit = 100 * (o.gainScale ?? 1);
    if (r.requestedTotal > limit) return 'requestedTotal';
    if (r.savedValid && r.savedTotal > limit) return 'savedTotal';
    return undefined;
  },
  5(r, p, o) {
    if (r.format === 1) return r.gains.some((g) => g > 100 * (o.gainScale ?? 1)) ? 'gains' : undefined;
    if (o.fourGains === false) return 'format';
    r.gains = [r.total, r.ordinary, r.hd, r.trigger];
    return undefined;
  },
  6(r, p, o) {
    if (r.format === 1) {
      const limit = 100 * (o.gainScale ?? 1);
      if (r.requestedTotal > limit || (r.savedValid && r.savedTotal > limit)) return 'total';
      return [...r.saved, ...r.requested].some((g) => g > limit) ? 'values' : undefined;
    }
    r.saved = [r.savedTotal, r.savedOrdinary, r.savedHdLow + 256 * r.savedHdHigh, r.savedTriggerLow + 256 * r.savedTriggerHigh];
    r.requested = [r.requestedTotal, r.requestedOrdinary, r.requestedHdLow + 256 * r.requestedHdHigh,
      r.requestedTriggerLow + 256 * r.requestedTriggerHigh];
    const over = (gains) => gains.some((g, i) => g > GAIN_LIMITS[i]);
    return over(r.saved) || over(r.requested) ? 'gains' : undefined;
  },
  9(r, p) {
    if (r.levelValid ? !inRange(r.level, 1, 7) : r.level !== 255) return 'level';
    if (!r.secondPresent && p.subarray(25, 32).some((b) => b !== 0)) return 'second';
    if (r.secondPresent && r.secondValid && !inRange(r.secondLevel, 1, 7)) return 'second';
    if (!r.temperatureValid && p.subarray(33, 36).some((b) => b !== 0)) return 'temperature';
    return undefined;
  },
  11(r, p) {
    if (r.savedValid && !profileOk(r, 'saved')) return 'saved_profile';
    if ((r.save === 1 || r.save === 2) && !profileOk(r, 'requested')) {
      // Older firmware answers a finished save without the requested profile.
      const legacy = r.save === 2 && r.token === 0 && r.savedValid === 1 && p.subarray(4, 8).every((b) => b === 0)
        && profileOk(r, 'saved') && p.subarray(13).every((b) => b === 0);
      if (!legacy) return 'requested_profile';
      r.legacy = true;
      for (const k of ['Flags', 'LeftInner', 'LeftOuter', 'RightInner', 'RightOuter']) r[`requested${k}`] = r[`saved${k}`];
    }
    return undefined;
  },
  13(r, p) {
    if (p.subarray(32, 63).every((b) => b === 0)) { r.motor = false; return undefined; }
    r.motor = true;
    const ok = r.motorPresent === 1 && r.vibrating <= 1
      && [r.left, r.right, r.leftPeak, r.rightPeak].every((v) => v <= 1023)
      && r.leftFull <= 1000 && r.rightFull <= 1000 && r.windowMs === 2000;
    return ok ? undefined : 'motor';
  },
  17(r) {
    if (r.available !== (r.mode <= 2 ? 1 : 0)) return 'available';
    return r.value !== ((r.enabledMask >> r.mode) & 1) ? 'value' : undefined;
  },
  18(r, p, o) {
    if (r.available !== (r.mode <= 2 ? 1 : 0)) return 'available';
    if (r.value > r.highestProfile) return 'value';
    const masks = [r.profile2Mask, r.profile3Mask, r.profile4Mask, r.profile5Mask];
    if (o.caps) {
      const offered = [o.caps.profile2, o.caps.profile3, o.caps.profile4, o.caps.profile5];
      if (masks.some((m, i) => m !== 0 && !offered[i])) return 'reserved';
    }
    for (let bit = 0; bit < 3; bit++) {
      if (masks.filter((m) => (m >> bit) & 1).length > 1) return 'masks';
    }
    const m = r.mode;
    const on = (mask) => (mask >> m) & 1;
    let expected = on(r.enabledMask);
    if (on(r.profile5Mask)) expected = 5;
    else if (on(r.profile4Mask)) expected = 4;
    else if (on(r.profile3Mask)) expected = 3;
    else if (on(r.profile2Mask)) expected = 2;
    return r.value !== expected ? 'value' : undefined;
  },
  19(r, p, o) { return modeMismatch(r, o) ? 'mode' : undefined; },
  20(r, p, o) { return modeMismatch(r, o) ? 'mode' : undefined; },
  21(r, p, o) { return modeMismatch(r, o) ? 'mode' : undefined; },
  23(r, p, o) { return modeMismatch(r, o) ? 'mode' : undefined; },
  25(r) {
    if (!FULL_BLOCK.sizes.includes(r.size)) return 'size';
    if ((r.format === 1) !== (r.size === 69)) return 'format';
    return r.pages !== Math.ceil(r.size / FULL_BLOCK.pageBytes) ? 'pages' : undefined;
  },
  30(r, p) { return !r.ledPresent && p.subarray(13, 24).some((b) => b !== 0) ? 'reserved' : undefined; },
  34(r) { return (r.mask & ~r.supported) !== 0 ? 'mask' : undefined; },
  37(r) {
    if (r.optimized && !r.enabled) return 'optimized';
    if ((r.compensated || r.layered) && !(r.enabled && r.optimized)) return 'options';
    return undefined;
  },
  42(r) {
    const a = r.address;
    const check = a.reduce((x, b) => x ^ b, 0xa5);
    const valid = r.addressMarker0 === 0 && r.addressMarker1 === 0x4d && r.addressCheck === check
      && !a.every((b) => b === 0) && !a.every((b) => b === 0xff) && (a[0] & 1) === 0;
    r.mac = valid ? a.map((b) => b.toString(16).padStart(2, '0')).join('') : null;
    return undefined;
  },
  46(r) {
    const idle = r.action === 0 && r.reason === 0;
    if (r.sequence === 0 ? !idle : r.action === 0 || r.reason === 0) return 'sequence';
    return undefined;
  },
};

// Full-configuration block check: answers nothing when the block is valid, else the failing rule.
export function checkFullBlock(block) {
  const b = toBytes(block);
  if (!b || !FULL_BLOCK.sizes.includes(b.length)) return 'length';
  const gains = fullBlockGains(b);
  if (gains.some((g, i) => g > GAIN_LIMITS[i])) return 'gains';
  for (const field of FULL_BLOCK.fields) {
    if (field.offset >= b.length || field.name === 'gainsLow' || field.offset >= 996) continue;
    if (field.offset >= 69 && field.offset < 989) continue;
    const value = readField(b, field);
    if (!fieldOk(field, value)) return field.name;
  }
  if (b.length > 69) {
    const reason = checkAutomationBlock(b.subarray(69, 989));
    if (reason) return `automation.${reason}`;
  }
  return undefined;
}

export function fullBlockGains(block) {
  const b = toBytes(block);
  const high = b.length === 998;
  return [b[0], b[1], b[2] + (high ? 256 * b[996] : 0), b[3] + (high ? 256 * b[997] : 0)];
}

export function checkAutomationBlock(a) {
  const A = FULL_BLOCK.automation;
  if (a.length !== A.length) return 'length';
  if (a[0] !== 1) return 'version';
  if (a[1] < 1 || a[1] > A.maxTurboRate) return 'rate';
  if (a[2] > 1) return 'mode';
  if (a[3] !== 0) return 'reserved';
  const mask = readScalar(a, 'u32', 4);
  if (mask >>> A.sources !== 0) return 'mask';
  const triggers = new Set();
  for (let m = 0; m < A.macros; m++) {
    const base = A.macroOffset + m * A.macroLength;
    const trigger = a[base]; const mode = a[base + 1]; const steps = a[base + 2]; const nameLength = a[base + 3];
    if (trigger !== A.noTrigger && trigger >= A.sources) return 'trigger';
    if (mode > 2) return 'macroMode';
    if (steps > A.steps) return 'steps';
    if (nameLength > A.nameLength) return 'nameLength';
    if (trigger !== A.noTrigger && steps !== 0) {
      if (triggers.has(trigger)) return 'duplicateTrigger';
      triggers.add(trigger);
    }
    if (a.subarray(base + 4 + nameLength, base + 100).some((x) => x !== 0)) return 'namePadding';
    for (let s = 0; s < A.steps; s++) {
      const o = base + 100 + s * 4;
      const step = a.subarray(o, o + 4);
      if (s >= steps) { if (step.some((x) => x !== 0)) return 'stepPadding'; continue; }
      const ms = step[2] | (step[3] << 8);
      if (step[0] > 1) return 'stepKind';
      if (step[0] === 0 ? step[1] >= A.sources : step[1] !== A.noTrigger) return 'stepSource';
      if (ms < A.minStepMs || ms > A.maxStepMs) return 'stepDuration';
    }
  }
  return undefined;
}

// Confirmation of a write by reading back: the echoed token, the counter advanced as the feature
// expects, and every written value equal. Anything else is shown as "未确认".
export function confirmWrite({ token, readBack, counter, values = {}, tokenField = 'token' }) {
  const verdict = (reason) => ({ confirmed: reason === null, reason, text: reason === null ? null : UNCONFIRMED_TEXT });
  if (!readBack) return verdict('readback');
  if (token !== undefined && readBack[tokenField] !== token) return verdict('token');
  if (counter) {
    const field = counter.field ?? 'generation';
    const expected = (counter.before + (counter.advance ?? 1)) >>> 0;
    if (readBack[field] !== expected) return verdict(field);
  }
  for (const [name, value] of Object.entries(values)) {
    const got = readBack[name];
    const same = Array.isArray(value) ? Array.isArray(got) && got.length === value.length && value.every((v, i) => v === got[i])
      : got === value;
    if (!same) return verdict(`value:${name}`);
  }
  return verdict(null);
}

// Poll a stored setting's save state until done or failed, at most `tries` reads.
export async function pollSaveState(read, { tries, intervalMs, sleep, token, saveField = 'save', tokenField = 'token' }) {
  let last;
  for (let i = 0; i < tries; i++) {
    if (i > 0) await sleep(intervalMs);
    last = await read();
    if (token !== undefined && last[tokenField] !== token) continue;
    if (last[saveField] === SAVE_STATE.DONE) return { outcome: 'done', record: last };
    if (last[saveField] === SAVE_STATE.FAILED) return { outcome: 'failed', record: last };
  }
  return { outcome: 'unconfirmed', record: last, text: UNCONFIRMED_TEXT };
}
