// A report-15 receiver for the LED-slot tests: selects pick slot and page, chunks are kept until a
// commit, which stores them with revision +1. `hooks.reply(r)` may answer a raw reply of its own;
// `hooks.commitState` the state polls report after a commit (default 2).
const PAGE = 47;

export function slotReceiver({ size = 998, mode = 0, active = 255, slots = [], hooks = {}, live = {} } = {}) {
  const r = {
    size, mode, active, state: 0, request: 0, slot: 0, page: 0, sent: [], commits: 0,
    slots: Array.from({ length: 4 }, (_, i) => ({ content: slots[i]?.content ?? null, revision: slots[i]?.revision ?? 1 })),
    pending: null,
  };
  const format = () => (r.size === 69 ? 2 : 3);
  const pages = () => Math.ceil((r.size + 24) / PAGE);
  const mask = () => r.slots.reduce((m, s, i) => m | (s.content ? 1 << i : 0), 0);
  r.reply = () => {
    const out = new Uint8Array(64);
    out[0] = 15;
    const p = out.subarray(1);
    const s = r.slots[r.slot];
    p[0] = format(); p[1] = r.state; p[2] = r.request; p[3] = r.slot; p[4] = s.content ? 1 : 0;
    p[5] = r.active; p[6] = mask(); p[7] = r.mode;
    new DataView(out.buffer).setUint32(9, s.revision, true);
    p[12] = r.page; p[13] = pages();
    p[14] = r.size & 0xff; if (format() === 3) p[15] = r.size >> 8;
    if (s.content) p.set(s.content.subarray(r.page * PAGE, r.page * PAGE + PAGE), 16);
    return out;
  };
  r.device = {
    async receiveFeatureReport(id) {
      if (id !== 15) {
        if (live[id]) return new DataView(live[id].buffer);
        throw new Error(`report ${id} unsupported`);
      }
      const own = hooks.reply?.(r);
      return new DataView((own ?? r.reply()).buffer);
    },
    async sendFeatureReport(id, data) {
      const p = Uint8Array.from(data);
      r.sent.push([id, p]);
      if (id !== 15) return;
      const op = p[1];
      if (op === 0) { r.slot = p[2]; r.page = p[6]; r.state = 0; return; }
      const revision = new DataView(p.buffer).getUint32(8, true);
      if (op === 1) {
        if (!r.pending || r.pending.request !== p[3]) r.pending = { request: p[3], content: new Uint8Array(pages() * PAGE), holds: p[4] };
        r.pending.content.set(p.subarray(16, 63), p[6] * PAGE);
        r.pending.revision = revision;
        return;
      }
      if (op === 2) {
        r.commits += 1;
        r.slot = p[2]; r.request = p[3]; r.page = 0;
        const s = r.slots[p[2]];
        if (r.pending?.request === p[3] && revision === s.revision) {
          s.content = p[4] ? r.pending.content.slice(0, r.size + 24) : null;
          s.revision += 1;
        }
        r.pending = null;
        r.state = hooks.commitState ?? 2;
      }
    },
  };
  return r;
}

// Slot content for a fixture: block bytes then the NUL-padded name field.
export function content(block, name) {
  const out = new Uint8Array(block.length + 24);
  out.set(block, 0);
  out.set(new TextEncoder().encode(name), block.length);
  return out;
}
