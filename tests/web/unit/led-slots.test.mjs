import { test } from 'node:test';
import assert from 'node:assert/strict';
import { webcrypto, createHash } from 'node:crypto';
import {
  parseSlotReply, chunkRequests, commitRequest, selectRequest, cutName, receiverDigest, linkKey, parseLink, pageCount,
  SLOT_TEXTS,
} from '../../../web/src/features/led-slots/slot-codec.js';
import { readAllSlots, readWholeSlot, writeSlot, WRITE_TEXTS } from '../../../web/src/features/led-slots/slots.js';
import { slotReceiver, content } from './led-slots-fake.mjs';
import { fullBlock, shortBlock, presetOf } from './presets-fake.mjs';

const sleep = async () => {};

test('reply checks: page count, page index and mode', () => {
  const r = slotReceiver({ size: 998, mode: 1 });
  const ok = r.reply();
  assert.equal(parseSlotReply(ok, { mode: 1 }).pages, pageCount(998));
  assert.equal(pageCount(998), 22);
  const cases = [
    [14, 13, 1, SLOT_TEXTS.format], // page count not ceil((size+24)/47)
    [13, 22, 1, SLOT_TEXTS.format], // page index not below the count
    [8, 0, 1, SLOT_TEXTS.mode],
  ];
  for (const [offset, value, mode, text] of cases) {
    const bad = ok.slice();
    bad[offset] = value;
    assert.throws(() => parseSlotReply(bad, { mode }), { message: text }, `byte ${offset - 1}`);
  }
  assert.throws(() => parseSlotReply(ok.subarray(0, 63)), (e) => e.kind === 'format');
});

test('requests carry their fields at the documented offsets', () => {
  assert.deepEqual(Array.from(selectRequest({ format: 3, slot: 2, mode: 1, page: 5 }).subarray(0, 8)), [3, 0, 2, 0, 0, 1, 5, 0]);
  const body = content(fullBlock(998), 'A');
  const chunks = chunkRequests({ format: 3, slot: 1, mode: 0, size: 998, revision: 0x01020304, request: 9, content: body });
  assert.equal(chunks.length, 22);
  assert.deepEqual(Array.from(chunks[21].subarray(0, 12)), [3, 1, 1, 9, 1, 0, 21, 0, 4, 3, 2, 1]);
  assert.deepEqual(Array.from(chunks[21].subarray(16, 16 + 998 + 24 - 21 * 47)), Array.from(body.subarray(21 * 47)));
  const cleared = chunkRequests({ format: 2, slot: 0, mode: 0, size: 69, revision: 1, request: 2, content: null });
  assert.ok(cleared.every((c) => c[4] === 0 && c.subarray(16).every((b) => b === 0)));
  assert.deepEqual(Array.from(commitRequest({ format: 2, slot: 3, mode: 2, revision: 7, request: 5, holds: false }).subarray(0, 12)),
    [2, 2, 3, 5, 0, 2, 0, 0, 7, 0, 0, 0]);
});

test('names keep only whole characters within 23 bytes', () => {
  const name = `${'a'.repeat(22)}灯`; // the 3-byte character would start at byte 22
  assert.equal(cutName(name), 'a'.repeat(22));
  assert.equal(cutName('灯'.repeat(8)), '灯'.repeat(7));
  assert.equal(cutName('x'.repeat(30)).length, 23);
});

test('link keys: digest of the normalised serial, refused for non-unicast or all-zero serials', async () => {
  const d = await receiverDigest('A0:1B-2C:3D:4E:5F', webcrypto.subtle);
  assert.equal(d, createHash('sha256').update('slot:a01b2c3d4e5f').digest('hex'));
  assert.equal(linkKey(d, 1, 3), `tovren.slotLinks.v1.${d}.1.3`);
  for (const bad of ['01:1b:2c:3d:4e:5f', '00:00:00:00:00:00', 'a01b2c3d4e', 'zz1b2c3d4e5f']) {
    assert.equal(await receiverDigest(bad, webcrypto.subtle), null, bad);
  }
  assert.equal(await receiverDigest('a01b2c3d4e5f', {}), null);
});

test('link values: null or { id, revision } in range, else refused', () => {
  assert.equal(parseLink('null'), null);
  assert.deepEqual(parseLink('{"id":"p1","revision":4294967295}'), { id: 'p1', revision: 4294967295 });
  for (const bad of ['{"id":"","revision":1}', '{"id":"p","revision":-1}', '{"id":"p","revision":4294967296}',
    '{"id":"p","revision":1.5}', '{"revision":1}', '[]', 'nope']) {
    assert.throws(() => parseLink(bad), { message: SLOT_TEXTS.badLink }, bad);
  }
});

test('the four-slot read gives occupancy and names, and restarts when the mask moves', async () => {
  const r = slotReceiver({ size: 998, active: 1, slots: [{ content: content(fullBlock(998), '竞速') }, {}, { content: content(fullBlock(998), 'B'), revision: 9 }] });
  const all = await readAllSlots(r.device, { mode: 0, sleep });
  assert.deepEqual(all.slots.map((s) => [s.holds, s.name, s.revision]), [[true, '竞速', 1], [false, null, 1], [true, 'B', 9], [false, null, 1]]);
  assert.equal(all.mask, 5);
  assert.equal(all.active, 1);

  let moves = 0;
  const flaky = slotReceiver({ size: 69, slots: [{ content: content(shortBlock(), 'x') }] });
  flaky.device.sendFeatureReport = ((send) => async (id, p) => {
    await send(id, p);
    if (p[2] === 2 && moves < 2) { moves += 1; flaky.slots[3].content = flaky.slots[3].content ? null : content(shortBlock(), 'y'); }
  })(flaky.device.sendFeatureReport);
  const waits = [];
  const again = await readAllSlots(flaky.device, { mode: 0, sleep: async (ms) => waits.push(ms) });
  assert.deepEqual(waits, [30, 60]);
  assert.equal(again.slots[0].name, 'x');

  const always = slotReceiver({ hooks: { reply: (rr) => { const b = rr.reply(); b[1] = 9; return b; } } });
  await assert.rejects(readAllSlots(always.device, { mode: 0, sleep }), { message: SLOT_TEXTS.format });
  await assert.rejects(readAllSlots(r.device, { mode: 0, sleep, isCurrent: () => false }), { message: SLOT_TEXTS.session });
});

test('a whole-slot read needs one revision on every page', async () => {
  const r = slotReceiver({ size: 998, slots: [{ content: content(fullBlock(998), 'N') }] });
  const header = { format: 3, size: 998, pages: 22, mode: 0 };
  const whole = await readWholeSlot(r.device, { ...header, slot: 0 });
  assert.equal(whole.name, 'N');
  assert.equal(whole.block.length, 998);
  assert.equal(whole.decodeError, null);
  r.device.sendFeatureReport = ((send) => async (id, p) => { await send(id, p); if (p[6] === 3) r.slots[0].revision += 1; })(r.device.sendFeatureReport);
  await assert.rejects(readWholeSlot(r.device, { ...header, slot: 0 }), { message: SLOT_TEXTS.conflict });
});

const base = (r, extra = {}) => {
  const links = [];
  return {
    links,
    options: {
      slot: 0, known: { revision: r.slots[0].revision, holds: !!r.slots[0].content },
      header: { format: r.size === 69 ? 2 : 3, size: r.size, pages: Math.ceil((r.size + 24) / 47), mode: r.mode },
      stillValid: () => true, readFull: async () => fullBlock(r.size), storeLink: async (v) => links.push(v),
      random: () => 0x5a, sleep, ...extra,
    },
  };
};

test('a 69-byte preset goes into a 998-byte slot extended, with the cut name, and is read back', async () => {
  const r = slotReceiver({ size: 998 });
  const { links, options } = base(r);
  const longName = `${'a'.repeat(22)}灯`;
  const out = await writeSlot(r.device, { ...options, preset: { id: 'p1', name: longName, data: presetOf(shortBlock()) } });
  assert.deepEqual(out, { written: true, revision: 2, name: 'a'.repeat(22) });
  assert.equal(r.slots[0].content.length, 998 + 24);
  assert.deepEqual(Array.from(r.slots[0].content.subarray(0, 69)), Array.from(shortBlock()));
  assert.deepEqual(links, [{ id: 'p1', revision: 2 }]);
  // The same block and name again: nothing is sent, the link is stored anew.
  const before = r.commits;
  const same = await writeSlot(r.device, { ...options, known: { revision: 2, holds: true }, preset: { id: 'p1', name: longName, data: presetOf(shortBlock()) } });
  assert.equal(same.written, false);
  assert.equal(r.commits, before);
});

test('clearing writes all-zero content with holds 0 and stores a null link', async () => {
  const r = slotReceiver({ size: 69, slots: [{ content: content(shortBlock(), 'old'), revision: 4 }] });
  const { links, options } = base(r);
  await writeSlot(r.device, { ...options, preset: null });
  const chunks = r.sent.filter(([, p]) => p[1] === 1).map(([, p]) => p);
  assert.ok(chunks.length === 2 && chunks.every((p) => p[4] === 0 && p.subarray(16).every((b) => b === 0)));
  assert.equal(r.slots[0].content, null);
  assert.deepEqual(links, [null]);
});

test('slot write refusals', async () => {
  const cases = [
    ['changed preconditions', {}, { stillValid: () => false }, { id: 'p', name: 'n', data: presetOf(fullBlock()) }, WRITE_TEXTS.changed],
    ['slot changed since the overview', {}, { known: { revision: 0, holds: false } }, null, WRITE_TEXTS.modified],
    ['legacy preset', {}, {}, { id: 'p', name: 'n', data: { ...presetOf(shortBlock()), full: undefined } }, WRITE_TEXTS.legacy],
    ['receiver block of another length', {}, { readFull: async () => fullBlock(996) }, { id: 'p', name: 'n', data: presetOf(shortBlock()) }, WRITE_TEXTS.lengthMismatch],
    ['save failed', { hooks: { commitState: 3 } }, {}, { id: 'p', name: 'n', data: presetOf(fullBlock()) }, WRITE_TEXTS.saveFailed],
    ['never saved', { hooks: { commitState: 1 } }, {}, { id: 'p', name: 'n', data: presetOf(fullBlock()) }, WRITE_TEXTS.timeout],
    ['link not stored', {}, { storeLink: async () => { throw new Error('quota'); } }, { id: 'p', name: 'n', data: presetOf(fullBlock()) }, WRITE_TEXTS.linkStore],
  ];
  for (const [label, receiver, extra, preset, text] of cases) {
    const r = slotReceiver({ size: 998, ...receiver });
    const { options } = base(r, extra);
    await assert.rejects(writeSlot(r.device, { ...options, preset }), { message: text }, label);
  }
  // A larger preset block than the slot size.
  const small = slotReceiver({ size: 69 });
  await assert.rejects(writeSlot(small.device, { ...base(small).options, preset: { id: 'p', name: 'n', data: presetOf(fullBlock()) } }),
    { message: '固件不支持此预设的宏与扳机参数，请先升级固件' });
  // Another page's commit answers the poll.
  const other = slotReceiver({ size: 998 });
  other.device.receiveFeatureReport = ((recv) => async (id) => { const v = new Uint8Array((await recv(id)).buffer); if (other.commits) v[3] = 0x11; return new DataView(v.buffer); })(other.device.receiveFeatureReport);
  await assert.rejects(writeSlot(other.device, { ...base(other).options, preset: { id: 'p', name: 'n', data: presetOf(fullBlock()) } }),
    { message: WRITE_TEXTS.otherPage });
  // A stored byte that differs from what was written.
  const spoilt = slotReceiver({ size: 998 });
  spoilt.device.sendFeatureReport = ((send) => async (id, p) => { await send(id, p); if (p[1] === 2 && spoilt.slots[0].content) spoilt.slots[0].content[5] ^= 1; })(spoilt.device.sendFeatureReport);
  await assert.rejects(writeSlot(spoilt.device, { ...base(spoilt).options, preset: { id: 'p', name: 'n', data: presetOf(fullBlock()) } }),
    { message: WRITE_TEXTS.readback });
});
