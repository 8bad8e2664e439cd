// Valid configuration blocks and a report-25 receiver for the preset tests: paged reads follow the
// page selects, chunks are kept until a commit, which stores them with a new revision.
import { CUSTOM_PARAMETER_LIMITS } from '../../../web/src/hid/report-table.js';

export function shortBlock({ gains = [100, 100, 100, 100], trigger = 0 } = {}) {
  const b = new Uint8Array(69);
  b.set(gains.map((g) => g & 0xff), 0);
  for (let i = 0; i < 21; i++) b[4 + i] = i;
  b.set([0, 5, 95, 5, 95], 25);
  b[30] = trigger;
  CUSTOM_PARAMETER_LIMITS.forEach(([min], n) => { b[34 + n] = min; });
  b.set([100, 100, 100, 100, 70, 0, 4], 62);
  return b;
}

export function fullBlock(size = 998, options = {}) {
  const b = new Uint8Array(size);
  b.set(shortBlock(options), 0);
  b.set([1, 10, 0, 0], 69);
  for (let m = 0; m < 4; m++) b[69 + 8 + 228 * m] = 255;
  b[989] = 0; b[990] = 50;
  if (size >= 996) b.set([1, 1, 0, 16, 16], 991);
  if (size === 998) { b[996] = (options.gains?.[2] ?? 0) >> 8; b[997] = (options.gains?.[3] ?? 0) >> 8; }
  return b;
}

export const presetOf = (block) => ({
  gains: [block[0], block[1], block[2] + (block.length === 998 ? 256 * block[996] : 0), block[3] + (block.length === 998 ? 256 * block[997] : 0)],
  mapping: Array.from(block.subarray(4, 25)), deadzone: Array.from(block.subarray(25, 30)), trigger: block[30] !== 0,
  full: Array.from(block),
});

// `hooks.reply(r, page)` may answer a raw 64-byte reply of its own (null: the normal one);
// `hooks.commit(r, op)` may set the state a commit ends in (default 2); `live` answers other reports.
export function fullReceiver({ block = fullBlock(), mode = 0, revision = 40, hooks = {}, live = {} } = {}) {
  const r = { block: Uint8Array.from(block), mode, revision, owner: 0, state: 2, page: 0, pending: null, request: 0,
    sent: [], reads: 0, commitOps: [] };
  const format = () => (r.block.length === 69 ? 1 : 2);
  const header = () => {
    const out = new Uint8Array(64);
    out[0] = 25;
    const p = out.subarray(1);
    p[0] = format(); p[1] = r.state; p[2] = r.mode; p[3] = r.owner; p[4] = r.page;
    p[5] = Math.ceil(r.block.length / 47);
    if (format() === 1) p[6] = r.block.length; else { p[6] = r.block.length & 0xff; p[7] = r.block.length >> 8; }
    new DataView(out.buffer).setUint32(9, r.revision, true);
    p.set(r.block.subarray(r.page * 47, r.page * 47 + 47), 16);
    return out;
  };
  r.device = {
    async receiveFeatureReport(id) {
      if (id !== 25) {
        if (live[id]) return new DataView(live[id].buffer);
        throw new Error(`report ${id} unsupported`);
      }
      r.reads += 1;
      const own = hooks.reply?.(r);
      return new DataView((own ?? header()).buffer);
    },
    async sendFeatureReport(id, data) {
      const p = Uint8Array.from(data);
      r.sent.push({ id, p });
      if (id !== 25) return;
      const op = p[1];
      if (op === 0 || op === 1) { if (!hooks.stickyPage) r.page = p[4]; return; }
      if (op === 2) {
        r.pending ??= new Uint8Array(r.block.length);
        r.pending.set(p.subarray(16, 16 + Math.min(47, r.block.length - p[4] * 47)), p[4] * 47);
        return;
      }
      r.commitOps.push(op);
      r.owner = p[3];
      r.state = hooks.commit?.(r, op) ?? 2;
      if (r.state === 2) { r.block = r.pending; r.revision += 1; }
      r.pending = null;
      r.page = 0;
    },
  };
  return r;
}

// A sleep that only counts, so retries run without waiting.
export function countingTimers() {
  const t = { waits: [], setTimeout(fn, ms) { t.waits.push(ms); setImmediate(fn); return 0; } };
  return t;
}
