// Report layouts for the fake receivers, read from the pages' report table
// (web/src/hid/report-table.json) rather than from the page code, so a fake writes and reads its
// bytes by field name. Offsets count the 63 payload bytes; `frame` answers 64 bytes, number first.
import { REPORT_TABLE } from '../../../support/receiver-defaults.mjs';

const WIDTH = { u8: 1, u16: 2, u32: 4, i16: 2, i32: 4 };

function layout(id, direction, variant) {
  const def = REPORT_TABLE.reports[id]?.[direction];
  if (!def) throw new Error(`report table: no ${direction} layout for report ${id}`);
  if (!def.variantBy) return def;
  const chosen = def.variants[String(variant)];
  if (!chosen) throw new Error(`report table: report ${id} has no form ${variant}`);
  return chosen;
}

// The fields of one direction by name; `variant` picks the form of a report that has several.
export function fieldsOf(id, direction = 'get', variant) {
  return Object.fromEntries(layout(id, direction, variant).fields.map((f) => [f.name, f]));
}

function fieldOf(fields, name) {
  const f = fields[name];
  if (!f) throw new Error(`report table: no field ${name}`);
  return f;
}

// Writes `value` (an array for repeated or byte fields) at the field; `base` is 1 in a framed report.
export function put(bytes, base, f, value) {
  const view = new DataView(bytes.buffer, bytes.byteOffset, bytes.byteLength);
  const width = WIDTH[f.type];
  if (!width) { bytes.set(value, base + f.offset); return; }
  const values = f.count ? value : [value];
  values.forEach((v, i) => {
    const at = base + f.offset + i * width;
    if (width === 1) view.setUint8(at, v & 0xff);
    else if (width === 2) view.setUint16(at, v & 0xffff, true);
    else view.setUint32(at, v >>> 0, true);
  });
}

export function take(bytes, base, f) {
  const view = new DataView(bytes.buffer, bytes.byteOffset, bytes.byteLength);
  const width = WIDTH[f.type];
  if (!width) return Array.from(bytes.subarray(base + f.offset, base + f.offset + f.length));
  const one = (at) => ({ u8: () => view.getUint8(at), u16: () => view.getUint16(at, true), u32: () => view.getUint32(at, true),
    i16: () => view.getInt16(at, true), i32: () => view.getInt32(at, true) })[f.type]();
  if (!f.count) return one(base + f.offset);
  return Array.from({ length: f.count }, (_, i) => one(base + f.offset + i * width));
}

// Named access to one report's bytes: `framed` bytes start with the report number.
export function fieldView(bytes, id, { direction = 'get', variant, framed = true } = {}) {
  const fields = fieldsOf(id, direction, variant);
  const base = framed ? 1 : 0;
  return {
    get: (name) => take(bytes, base, fieldOf(fields, name)),
    set: (name, value) => put(bytes, base, fieldOf(fields, name), value),
  };
}

// A framed 64-byte report with the named fields written, the rest zero.
export function frame(id, values, { direction = 'get', variant } = {}) {
  const out = new Uint8Array(64);
  out[0] = id;
  const v = fieldView(out, id, { direction, variant });
  for (const [name, value] of Object.entries(values)) v.set(name, value);
  return out;
}

function layoutFor(id, direction, pick) {
  const def = REPORT_TABLE.reports[id]?.[direction];
  if (!def) throw new Error(`report table: no ${direction} layout for report ${id}`);
  return def.variantBy ? layout(id, direction, pick(def.variantBy)) : def;
}

function allowed(f, v) {
  if (f.lazy || !WIDTH[f.type]) return true;
  return [f.count ? v : [v]].flat().every((x) => (f.eq === undefined || x === f.eq) && (f.min === undefined || x >= f.min) &&
    (f.max === undefined || x <= f.max) && (!f.oneOf || f.oneOf.includes(x)) &&
    (!f.step || (x - (f.min ?? 0)) % f.step === 0));
}

// Every field of a framed report by name, as the receiver reads a write; a value outside the
// table's limits is refused as the firmware would.
export function decode(id, bytes, { direction = 'set' } = {}) {
  const fields = layoutFor(id, direction, (by) => take(bytes, 1, by)).fields;
  const out = { report: id };
  for (const f of fields) {
    let v = take(bytes, 1, f);
    if (f.type === 'ascii' || f.type === 'utf8z') {
      const raw = Uint8Array.from(v);
      const end = raw.indexOf(0);
      v = new TextDecoder().decode(end < 0 ? raw : raw.subarray(0, end));
    }
    if (!allowed(f, v)) throw new Error(`fake receiver: report ${id} refuses ${f.name} = ${v}`);
    out[f.name] = v;
  }
  return out;
}

// A framed report from values by name; fields not given take their fixed value or 0.
export function encode(id, values, { direction = 'get' } = {}) {
  const out = new Uint8Array(64);
  out[0] = id;
  for (const f of layoutFor(id, direction, (by) => values[by.name]).fields) {
    let v = values[f.name] ?? f.eq ?? (f.count ? Array(f.count).fill(0) : WIDTH[f.type] ? 0 : []);
    if (typeof v === 'string') v = new TextEncoder().encode(v);
    put(out, 1, f, v);
  }
  return out;
}
