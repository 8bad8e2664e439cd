// Valid configuration blocks and a report-25 receiver for the preset tests: paged reads follow the
// page selects, chunks are kept until a commit, which stores them with a new revision.
import { defaultFullBlock, fullBlockField, REPORT_TABLE } from '../../support/receiver-defaults.mjs';
import { fieldView, frame } from './support/report-layout.mjs';

const SHORT = REPORT_TABLE.fullBlock.sizes[0];
const PAGE = REPORT_TABLE.fullBlock.pageBytes;
const [HD_HIGH, TRIGGER_HIGH] = REPORT_TABLE.fullBlock.gainHighBytes;
const GAINS = fullBlockField('gainsLow').offset;
const MAPPING = fullBlockField('mapping');
const DEADZONE = fullBlockField('deadzoneFlags').offset;
const TRIGGER = fullBlockField('trigger').offset;
const DEFAULT_GAINS = Array.from(defaultFullBlock(SHORT).subarray(GAINS, GAINS + 4));

// A fresh receiver's block of `size` bytes with the given gains and trigger switch.
export function fullBlock(size = 998, { gains = DEFAULT_GAINS, trigger = 0 } = {}) {
  const b = defaultFullBlock(size);
  b.set(gains.map((g) => g & 0xff), GAINS);
  b[TRIGGER] = trigger;
  if (size > TRIGGER_HIGH) { b[HD_HIGH] = gains[2] >> 8; b[TRIGGER_HIGH] = gains[3] >> 8; }
  return b;
}

export function shortBlock(options = {}) {
  return fullBlock(SHORT, options);
}

export const presetOf = (block) => {
  const high = (at) => (block.length > TRIGGER_HIGH ? 256 * block[at] : 0);
  return {
    gains: [block[GAINS], block[GAINS + 1], block[GAINS + 2] + high(HD_HIGH), block[GAINS + 3] + high(TRIGGER_HIGH)],
    mapping: Array.from(block.subarray(MAPPING.offset, MAPPING.offset + MAPPING.count)),
    deadzone: Array.from(block.subarray(DEADZONE, DEADZONE + 5)), trigger: block[TRIGGER] !== 0,
    full: Array.from(block),
  };
};

// `hooks.reply(r, page)` may answer a raw 64-byte reply of its own (null: the normal one);
// `hooks.commit(r, op)` may set the state a commit ends in (default 2); `live` answers other reports.
export function fullReceiver({ block = fullBlock(), mode = 0, revision = 40, hooks = {}, live = {} } = {}) {
  const r = { block: Uint8Array.from(block), mode, revision, owner: 0, state: 2, page: 0, pending: null, request: 0,
    sent: [], reads: 0, commitOps: [] };
  const format = () => (r.block.length === SHORT ? 1 : 2);
  const header = () => frame(25, { format: format(), state: r.state, mode: r.mode, owner: r.owner, page: r.page,
    pages: Math.ceil(r.block.length / PAGE), size: r.block.length, revision: r.revision,
    data: r.block.subarray(r.page * PAGE, r.page * PAGE + PAGE) }, { variant: format() });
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
      const v = fieldView(p, 25, { direction: 'set', framed: false });
      const op = v.get('operation');
      const page = v.get('page');
      if (op === 0 || op === 1) { if (!hooks.stickyPage) r.page = page; return; }
      if (op === 2) {
        r.pending ??= new Uint8Array(r.block.length);
        r.pending.set(v.get('data').slice(0, Math.min(PAGE, r.block.length - page * PAGE)), page * PAGE);
        return;
      }
      r.commitOps.push(op);
      r.owner = v.get('request');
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
