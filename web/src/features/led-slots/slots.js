// Reading and writing the receiver's LED slots over report 15 on an already opened device, inside a
// queue job of the caller: the four-slot overview, one whole slot, and the confirmed slot write.
import { blockToPresetData, extendPresetData, PresetDataError, PRESET_TEXTS } from '../../kit/preset-block.js';
import {
  SLOT_REPORT, SLOT_COUNT, NAME_FIELD, PAGE_BYTES, SLOT_TEXTS, SlotError, parseSlotReply, selectRequest,
  chunkRequests, commitRequest, cutName, slotContent, nameOf, nameOffsetInLastPage,
} from './slot-codec.js';

export const READ_ATTEMPTS = 3;
export const READ_RETRY_MS = [30, 60];
export const COMMIT_POLLS = 50;
export const COMMIT_POLL_MS = 100;

export const WRITE_TEXTS = Object.freeze({
  changed: '接收器或预设已改变',
  modified: '灯位已被修改，已刷新，请重新选择',
  undecodable: '此灯位内容无法解析，已保留原关联。请核对后明确清除或更新控制台。',
  legacy: '这是旧预设，请先应用后覆盖保存，补全算法和超频参数',
  lengthMismatch: '灯位与完整预设协议长度不一致，请重新连接',
  otherPage: '另一个页面修改了灯位，请重新连接读取',
  saveFailed: '接收器保存未确认，请重试',
  timeout: '保存超时，请重新连接确认',
  readback: '保存回读与所选预设不一致',
  linkStore: '灯位已回读确认，但自动同步记录未保存，请重新保存关联',
});

const bytesOf = (view) => (view instanceof Uint8Array ? view
  : new Uint8Array(view.buffer, view.byteOffset ?? 0, view.byteLength ?? view.length));
const sameBytes = (a, b) => a.length === b.length && a.every((v, i) => v === b[i]);

async function readReply(device, mode) {
  const raw = bytesOf(await device.receiveFeatureReport(SLOT_REPORT));
  return parseSlotReply(raw, { mode });
}

// One page of one slot: the reply must answer exactly what was selected.
export async function readSlotPage(device, { format, size, mode, slot, page }) {
  await device.sendFeatureReport(SLOT_REPORT, selectRequest({ format, slot, mode, page }));
  const r = await readReply(device, mode);
  if (r.slot !== slot || r.page !== page || r.mode !== mode || r.format !== format || r.size !== size) {
    throw new SlotError(SLOT_TEXTS.conflict);
  }
  return r;
}

const retryable = (e) => e instanceof SlotError && (e.kind === 'format' || e.kind === 'changed');

// The four slots' occupancy and names. `isCurrent()` false once receiver, session or mode changed.
export async function readAllSlots(device, { mode, sleep, isCurrent = () => true }) {
  const guard = () => { if (!isCurrent()) throw new SlotError(SLOT_TEXTS.session); };
  for (let attempt = 1; ; attempt++) {
    try {
      guard();
      const first = await readReply(device, mode);
      const at = nameOffsetInLastPage(first.size, first.pages);
      const slots = [];
      let last = first;
      for (let slot = 0; slot < SLOT_COUNT; slot++) {
        guard();
        const r = await readSlotPage(device, { ...first, mode, slot, page: first.pages - 1 });
        if (r.mask !== first.mask || r.holds !== ((first.mask >> slot) & 1)) throw new SlotError(SLOT_TEXTS.maskChanged, 'changed');
        let name = null;
        let nameError = null;
        if (r.holds) {
          try { name = nameOf(r.data.subarray(at, at + NAME_FIELD)); } catch (e) { nameError = e.message; }
        }
        slots.push({ slot, holds: r.holds === 1, revision: r.revision, name, nameError });
        last = r;
      }
      return { format: first.format, size: first.size, pages: first.pages, mode, mask: first.mask,
        active: last.active, state: last.save, slots };
    } catch (error) {
      if (!retryable(error) || attempt >= READ_ATTEMPTS) throw error;
      await sleep(READ_RETRY_MS[attempt - 1]);
    }
  }
}

// A whole slot: every page, one revision throughout; a preset block is decoded (a failure is kept).
export async function readWholeSlot(device, { format, size, pages, mode, slot }) {
  const content = new Uint8Array(pages * PAGE_BYTES);
  let head = null;
  for (let page = 0; page < pages; page++) {
    const r = await readSlotPage(device, { format, size, mode, slot, page });
    if (head && r.revision !== head.revision) throw new SlotError(SLOT_TEXTS.conflict);
    head ??= r;
    content.set(r.data.subarray(0, PAGE_BYTES), page * PAGE_BYTES);
  }
  const out = { slot, holds: head.holds === 1, revision: head.revision, mask: head.mask, active: head.active,
    state: head.save, block: null, name: null, preset: null, decodeError: null };
  if (!out.holds) return out;
  out.block = content.slice(0, size);
  try { out.name = nameOf(content.subarray(size, size + NAME_FIELD)); } catch (e) { out.decodeError = e.message; }
  try { out.preset = blockToPresetData(out.block); } catch (e) { out.decodeError ??= e.message; }
  return out;
}

// Writes `preset` ({ id, name, data }) into a slot, or clears it when `preset` is null, and proves it
// by reading back. `known` the slot as read before ({ revision, holds }); `header` the overview's
// { format, size, pages, mode }; `stillValid()` the caller's preconditions; `readFull()` answers the
// receiver's full configuration block; `storeLink(value)` keeps the link record. Answers
// { written, revision, name }.
export async function writeSlot(device, {
  slot, known, header, preset, stillValid, readFull, storeLink, random, sleep,
}) {
  const check = () => { if (!stillValid()) throw new SlotError(WRITE_TEXTS.changed); };
  const { format, size, mode } = header;
  check();
  let current;
  try {
    current = await readWholeSlot(device, { ...header, slot });
  } catch (e) {
    if (e instanceof SlotError && e.message === SLOT_TEXTS.mode) throw new SlotError(WRITE_TEXTS.modified, 'modified');
    throw e;
  }
  if (current.revision !== known.revision || current.holds !== known.holds) {
    throw new SlotError(WRITE_TEXTS.modified, 'modified');
  }
  if (preset && current.holds && current.decodeError) throw new SlotError(WRITE_TEXTS.undecodable);
  let block = null;
  let name = '';
  if (preset) {
    if (!preset.data?.full) throw new SlotError(WRITE_TEXTS.legacy);
    block = Uint8Array.from(preset.data.full);
    if (block.length !== size) {
      if (block.length > size) throw new SlotError(PRESET_TEXTS.newerSlot);
      check();
      const receiver = bytesOf(await readFull());
      if (receiver.length !== size) throw new SlotError(WRITE_TEXTS.lengthMismatch);
      try {
        block = Uint8Array.from(extendPresetData(preset.data, receiver, { use: 'slot' }).full);
      } catch (e) {
        if (e instanceof PresetDataError) throw new SlotError(e.message);
        throw e;
      }
    }
    name = cutName(preset.name);
  }
  check();
  const unchanged = preset ? current.holds && !current.decodeError && sameBytes(current.block, block) && current.name === name
    : !current.holds;
  let revision = current.revision;
  if (!unchanged) {
    const request = random() & 0xff;
    const content = preset ? slotContent(block, name) : null;
    for (const chunk of chunkRequests({ format, slot, mode, size, revision, request, content })) {
      await device.sendFeatureReport(SLOT_REPORT, chunk);
    }
    await device.sendFeatureReport(SLOT_REPORT, commitRequest({ format, slot, mode, revision, request, holds: !!preset }));
    for (let poll = 0; ; poll++) {
      if (poll >= COMMIT_POLLS) throw new SlotError(WRITE_TEXTS.timeout);
      const r = await readReply(device, mode);
      if (r.request !== request || r.slot !== slot) throw new SlotError(WRITE_TEXTS.otherPage);
      if (r.save === 3) throw new SlotError(WRITE_TEXTS.saveFailed);
      if (r.save === 2) break;
      await sleep(COMMIT_POLL_MS);
    }
    const back = await readWholeSlot(device, { ...header, slot });
    const ok = preset ? back.holds && sameBytes(back.block, block) && back.name === name : !back.holds;
    if (!ok) throw new SlotError(WRITE_TEXTS.readback);
    revision = back.revision;
  }
  try {
    await storeLink(preset ? { id: preset.id, revision } : null);
  } catch {
    throw new SlotError(WRITE_TEXTS.linkStore);
  }
  return { written: !unchanged, revision, name: preset ? name : null };
}

