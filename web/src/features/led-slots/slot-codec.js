// Report 15, the receiver's four LED slots per USB output mode: reply checks, the select, chunk and
// commit requests, the slot content (block plus name field) and the page-storage link records.
import { decodeReport, encodeReport, ReportError } from '../../hid/report-codec.js';
import { REPORTS } from '../../hid/report-table.js';

export const SLOT_REPORT = 15;
export const SLOT_COUNT = 4;
export const PAGE_BYTES = 47;
export const DATA_OFFSET = 16;
export const NAME_FIELD = 24;
export const NAME_MAX_BYTES = 23;
export const NO_ACTIVE_SLOT = 255;
export const LINK_PREFIX = 'tovren.slotLinks.v1.';
const OP = Object.freeze({ select: 0, chunk: 1, commit: 2 });

export const SLOT_TEXTS = Object.freeze({
  format: REPORTS[SLOT_REPORT].texts.malformed,
  mode: '灯位模式与接收器不一致，请重新连接',
  conflict: '灯位读取冲突，请重试',
  name: '灯位名称格式无效',
  maskChanged: '灯位关联已变化',
  session: '接收器会话已改变',
  badLink: '灯位记录不可用，请重新保存关联',
});

// `kind` 'format' marks the errors a full read retries.
export class SlotError extends Error {
  constructor(message, kind = 'other') { super(message); this.kind = kind; }
}

export const pageCount = (size) => Math.ceil((size + NAME_FIELD) / PAGE_BYTES);

const bytesOf = (view) => (view instanceof Uint8Array ? view
  : new Uint8Array(view.buffer, view.byteOffset ?? 0, view.byteLength ?? view.length));

// One checked reply; `mode` the receiver's current mode (null: not compared).
export function parseSlotReply(input, { mode = null } = {}) {
  let r;
  try {
    r = decodeReport(SLOT_REPORT, bytesOf(input));
  } catch (error) {
    if (error instanceof ReportError) throw new SlotError(SLOT_TEXTS.format, 'format');
    throw error;
  }
  if (r.pages !== pageCount(r.size) || r.page >= r.pages) throw new SlotError(SLOT_TEXTS.format, 'format');
  if (mode !== null && mode !== undefined && r.mode !== mode) throw new SlotError(SLOT_TEXTS.mode);
  return { ...r, data: Uint8Array.from(r.data) };
}

const encode = (values) => encodeReport(SLOT_REPORT, values, { direction: 'set' });

export const selectRequest = ({ format, slot, mode, page }) => encode({ format, operation: OP.select, slot, mode, page });

// The chunks of one write; `content` is null when the slot is cleared (all-zero content, holds 0).
export function chunkRequests({ format, slot, mode, size, revision, request, content }) {
  const all = content ? bytesOf(content) : new Uint8Array(size + NAME_FIELD);
  if (all.length !== size + NAME_FIELD) throw new RangeError('slot content length');
  return Array.from({ length: pageCount(size) }, (_, page) => encode({
    format, operation: OP.chunk, slot, request, holds: content ? 1 : 0, mode, page, revision,
    data: Array.from(all.subarray(page * PAGE_BYTES, page * PAGE_BYTES + PAGE_BYTES)),
  }));
}

export const commitRequest = ({ format, slot, mode, revision, request, holds }) =>
  encode({ format, operation: OP.commit, slot, request, holds: holds ? 1 : 0, mode, revision });

// The longest prefix of whole characters that fits the name field's 23 bytes.
export function cutName(name) {
  const enc = new TextEncoder();
  let out = '';
  let used = 0;
  for (const ch of String(name ?? '')) {
    const n = enc.encode(ch).length;
    if (used + n > NAME_MAX_BYTES) break;
    out += ch;
    used += n;
  }
  return out;
}

export function slotContent(block, name) {
  const b = bytesOf(block);
  const out = new Uint8Array(b.length + NAME_FIELD);
  out.set(b, 0);
  out.set(new TextEncoder().encode(cutName(name)), b.length);
  return out;
}

// The name in a name field (ended by the first NUL); invalid UTF-8 is a name-format fault.
export function nameOf(field) {
  const f = bytesOf(field);
  const end = f.indexOf(0);
  if (end < 0) throw new SlotError(SLOT_TEXTS.name);
  try {
    return new TextDecoder('utf-8', { fatal: true }).decode(f.subarray(0, end));
  } catch {
    throw new SlotError(SLOT_TEXTS.name);
  }
}

// Where the name field starts in the last page of a slot of `size` bytes.
export function nameOffsetInLastPage(size, pages) {
  const at = size - PAGE_BYTES * (pages - 1);
  if (at < 0 || at + NAME_FIELD > PAGE_BYTES) throw new SlotError(SLOT_TEXTS.name);
  return at;
}

// The receiver part of a link key, or null when the serial is no unicast address or no digest exists.
export async function receiverDigest(serial, subtle = globalThis.crypto?.subtle) {
  const s = String(serial ?? '').replace(/[:-]/g, '').toLowerCase();
  if (!/^[0-9a-f]{12}$/.test(s) || /^0+$/.test(s) || (parseInt(s.slice(0, 2), 16) & 1) !== 0) return null;
  if (!subtle?.digest) return null;
  const hash = new Uint8Array(await subtle.digest('SHA-256', new TextEncoder().encode(`slot:${s}`)));
  return Array.from(hash, (b) => b.toString(16).padStart(2, '0')).join('');
}

export const linkKey = (digest, mode, slot) => `${LINK_PREFIX}${digest}.${mode}.${slot}`;

// A stored link value: null (cleared) or { id, revision }; anything else is refused.
export function parseLink(raw) {
  let v = raw;
  if (typeof raw === 'string') {
    try { v = JSON.parse(raw); } catch { throw new SlotError(SLOT_TEXTS.badLink); }
  }
  if (v === null) return null;
  if (!v || typeof v !== 'object' || typeof v.id !== 'string' || !v.id
    || !Number.isInteger(v.revision) || v.revision < 0 || v.revision > 0xffffffff) throw new SlotError(SLOT_TEXTS.badLink);
  return { id: v.id, revision: v.revision };
}
