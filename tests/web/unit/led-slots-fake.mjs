// A report-15 receiver for the LED-slot tests: selects pick slot and page, chunks are kept until a
// commit, which stores them with revision +1. `hooks.reply(r)` may answer a raw reply of its own;
// `hooks.commitState` the state polls report after a commit (default 2).
import { REPORT_TABLE } from '../../support/receiver-defaults.mjs';
import { fieldView, frame } from './support/report-layout.mjs';

const PAGE = REPORT_TABLE.fullBlock.pageBytes;
const SHORT = REPORT_TABLE.fullBlock.sizes[0];
const NAME_LENGTH = 24;  // the NUL-padded name after the block

export function slotReceiver({ size = 998, mode = 0, active = 255, slots = [], hooks = {}, live = {} } = {}) {
  const r = {
    size, mode, active, state: 0, request: 0, slot: 0, page: 0, sent: [], commits: 0,
    slots: Array.from({ length: 4 }, (_, i) => ({ content: slots[i]?.content ?? null, revision: slots[i]?.revision ?? 1 })),
    pending: null,
  };
  const format = () => (r.size === SHORT ? 2 : 3);
  const pages = () => Math.ceil((r.size + NAME_LENGTH) / PAGE);
  const mask = () => r.slots.reduce((m, s, i) => m | (s.content ? 1 << i : 0), 0);
  r.reply = () => {
    const s = r.slots[r.slot];
    return frame(15, { format: format(), save: r.state, request: r.request, slot: r.slot, holds: s.content ? 1 : 0,
      active: r.active, mask: mask(), mode: r.mode, revision: s.revision, page: r.page, pages: pages(), size: r.size,
      ...(s.content ? { data: s.content.subarray(r.page * PAGE, r.page * PAGE + PAGE) } : {}) }, { variant: format() });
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
      const v = fieldView(p, 15, { direction: 'set', framed: false });
      const op = v.get('operation');
      if (op === 0) { r.slot = v.get('slot'); r.page = v.get('page'); r.state = 0; return; }
      const revision = v.get('revision');
      const request = v.get('request');
      if (op === 1) {
        if (!r.pending || r.pending.request !== request) {
          r.pending = { request, content: new Uint8Array(pages() * PAGE), holds: v.get('holds') };
        }
        r.pending.content.set(v.get('data'), v.get('page') * PAGE);
        r.pending.revision = revision;
        return;
      }
      if (op === 2) {
        r.commits += 1;
        r.slot = v.get('slot'); r.request = request; r.page = 0;
        const s = r.slots[r.slot];
        if (r.pending?.request === request && revision === s.revision) {
          s.content = v.get('holds') ? r.pending.content.slice(0, r.size + NAME_LENGTH) : null;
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
  const out = new Uint8Array(block.length + NAME_LENGTH);
  out.set(block, 0);
  out.set(new TextEncoder().encode(name), block.length);
  return out;
}
