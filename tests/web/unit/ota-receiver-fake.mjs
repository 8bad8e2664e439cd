// A receiver in its maintenance endpoint for the report-42 upload tests, its bytes laid out by the
// pages' report table. It keeps the transfer state the firmware keeps; `hooks.send(command, r)`
// may answer { hang: true } (the write never settles), { throws: error }, { reads: [status...] }
// (the next status reads, before the modelled ones) or { apply: false } (the command is lost).
import { createHash } from 'node:crypto';

import { decode, encode } from './support/report-layout.mjs';

export function otaReceiver({ state = 2, layout = 1, flash = 4194304, capacity = 1572864, slot = 16, version = '1.0.0-ota1',
  mac = '02a1b2c3d4e5', serialNumber, hooks = {} } = {}) {
  const r = {
    status: { state, pending: 0, trial: 0, session: 0, total: 0, offset: 0, error: 0, capacity, flash, layout, slot,
      target: 33 - slot, version },
    mac, sent: [], queued: [], reads: 0, written: [],
  };
  const addressFields = () => {
    if (!r.mac) return {};
    const a = Array.from(Buffer.from(r.mac, 'hex'));
    return { addressMarker0: 0, addressMarker1: 77, addressCheck: a.reduce((x, v) => x ^ v, 0xa5), address: a };
  };
  r.frame = (over = {}) => encode(42, { format: 1, ...r.status, ...addressFields(), ...over });
  function apply(c) {
    const s = r.status;
    const data = Uint8Array.from(c.data.slice(0, c.dataLength));
    if (c.command === 2 || c.command === 32) Object.assign(s, { state: c.command === 2 ? 3 : 17, session: c.session, total: c.offset, offset: 0 });
    else if (c.command === 3 || c.command === 34) {
      if (c.offset !== s.offset) Object.assign(s, { state: 6, error: 0xffffffc4 });
      else { r.written.push(data); s.offset += data.length; }
    } else if (c.command === 33) {
      if (c.offset !== s.offset) Object.assign(s, { state: 6, error: 0xffffffc4 });
      else if (c.offset + data.length === 4096) Object.assign(s, { state: 18, offset: 0 });
      else s.offset += data.length;
    } else if (c.command === 6 || c.command === 35) s.state = 5;
    else if (c.command === 5) Object.assign(s, { state: 1, trial: 1, slot: s.target, target: s.slot, session: 0 });
  }
  r.image = () => Buffer.concat(r.written);
  r.imageSha = () => createHash('sha256').update(r.image()).digest('hex');
  r.device = {
    opened: true, operation: 'maintenance', sessionToken: 't1', serialNumber,
    async receiveFeatureReport(id) {
      if (id !== 42) throw new Error(`report ${id} unsupported`);
      r.reads += 1;
      const next = r.queued.shift();
      return new DataView(r.frame(next ?? {}).buffer);
    },
    sendFeatureReport(id, data) {
      const bytes = new Uint8Array(64);
      bytes[0] = id;
      bytes.set(Uint8Array.from(data), 1);
      const c = decode(42, bytes);
      r.sent.push(c);
      const answer = hooks.send?.(c.command, r) ?? {};
      if (answer.hang) return new Promise((resolve) => { r.settle = resolve; });
      if (answer.throws) return Promise.reject(answer.throws);
      if (answer.apply !== false) apply(c);
      if (answer.reads) r.queued.push(...answer.reads);
      return Promise.resolve();
    },
    async close() { this.opened = false; },
  };
  return r;
}

// A plain application image of the receiver project: one segment, a flash-size nibble, an
// appended SHA-256; `edit(bytes)` changes it before the checksum and digest are written unless
// `after` is set.
export function appImage({ version = '1.2.0-ota1', segment = 480, flashNibble = 2, hashed = true, edit, after = false } = {}) {
  const end = 32 + segment;
  const padded = end - (end % 16) + 16;
  const b = Buffer.alloc(padded + (hashed ? 32 : 0));
  b[0] = 0xe9; b[1] = 1; b[3] = flashNibble << 4; b.writeUInt16LE(9, 12); b[23] = hashed ? 1 : 0;
  b.writeUInt32LE(0x3c000020, 24); b.writeUInt32LE(segment, 28);
  b.writeUInt32LE(0xabcd5432, 32);
  b.write(version, 48); b.write('vad32u3_zaroravid_ezazozar_erav', 80);
  for (let i = 112; i < end; i += 1) b[i] = (i * 7) & 0xff;
  if (edit && !after) edit(b);
  let checksum = 0xef;
  for (let i = 32; i < 32 + b.readUInt32LE(28) && i < b.length; i += 1) checksum ^= b[i];
  b[padded - 1] = checksum;
  if (hashed) createHash('sha256').update(b.subarray(0, padded)).digest().copy(b, padded);
  if (edit && after) edit(b);
  return new Uint8Array(b);
}
