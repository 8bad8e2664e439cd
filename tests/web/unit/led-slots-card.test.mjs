import { test } from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import { webcrypto, createHash } from 'node:crypto';
import { JSDOM } from 'jsdom';
import { createMemoryStorage, createPageStorage } from '../../../web/src/storage/page-storage.js';
import { createLedSlots, LED_TEXTS } from '../../../web/src/features/led-slots/index.js';
import { slotReceiver, content } from './led-slots-fake.mjs';
import { fullBlock, presetOf } from './presets-fake.mjs';

const PAGE = readFileSync(new URL('../../../web/pages/index.html', import.meta.url), 'utf8');
const SERIAL = 'a0:1b:2c:3d:4e:5f';
const DIGEST = createHash('sha256').update('slot:a01b2c3d4e5f').digest('hex');
const clock = { t: 0 };
const instant = { setTimeout: (fn) => { fn(); return 0; }, now: () => clock.t };

function page({ slots = [], items = [], confirm = () => true, serial = SERIAL } = {}) {
  const { window: win } = new JSDOM(PAGE, { url: 'http://localhost/' });
  const store = createMemoryStorage({ 'tovren.presets.v2.mode0': JSON.stringify({ version: 1, items, lastApplied: null }) });
  win.tovrenStorage = createPageStorage(() => store);
  win.tovrenHidQueue = { run: async (device, fn) => fn(device) };
  const diag = [];
  win.tovrenDiagnostics = { record: (...a) => diag.push(a) };
  const r = slotReceiver({ size: 998, slots });
  r.device.serialNumber = serial;
  win.selectedDevice = r.device;
  const card = createLedSlots({ window: win, timers: instant, random: () => 0x33, subtle: webcrypto.subtle, confirm });
  const ctx = { device: r.device, io: r.device, caps: { ledSlots: true, fullConfiguration: true }, facts: { usbMode: 0 },
    isCurrent: () => true };
  const text = (id) => win.document.getElementById(id).textContent;
  return { win, store, r, card, ctx, text, diag };
}

const P1 = { id: 'p1', name: '竞速', data: presetOf(fullBlock(998)) };
const P2 = { id: 'p2', name: '射击', data: presetOf(fullBlock(998, { gains: [50, 50, 50, 50] })) };

test('connect reads the four slots and shows title, saved states and the active line', async () => {
  const { card, ctx, text, win } = page({ slots: [{ content: content(fullBlock(998), '竞速') }, {}, { content: content(fullBlock(998), '') }] });
  await card.panel.connect(ctx);
  assert.equal(text('controllerPresetTitle'), 'DS5 指示灯预设（4 / 16）');
  assert.deepEqual([0, 1, 2, 3].map((n) => text(`ledSlotSaved${n}`)), ['设备已保存：竞速', '设备未关联', '设备已保存：未命名预设', '设备未关联']);
  assert.equal(text('ledSlotActive'), LED_TEXTS.noActive);
  assert.equal(text('ledSlotStatus'), LED_TEXTS.readDone);
  card.panel.reset();
  assert.equal(text(`ledSlotSaved0`), '未读取');
  assert.equal(win.document.getElementById('ledSlotSave0').disabled, true);
});

test('without the capability the card asks for new firmware; a failed read pauses saving and is logged', async () => {
  const a = page();
  await a.card.panel.connect({ ...a.ctx, caps: { ledSlots: true } });
  assert.equal(a.text('ledSlotStatus'), '需更新支持灯位预设的固件。');
  const b = page();
  b.r.device.receiveFeatureReport = async () => new DataView(new Uint8Array(64).buffer);
  await b.card.panel.connect(b.ctx);
  assert.equal(b.text('ledSlotStatus'), LED_TEXTS.readPaused);
  assert.equal(b.win.document.getElementById('ledSlotSave0').disabled, true);
  assert.deepEqual(b.diag[0].slice(0, 2), ['warn', 'controller_presets.unavailable']);
  assert.equal(b.diag[0][2].report, 15);
});

test('saving a preset into a slot stores the link under the receiver key; clearing asks and stores null', async () => {
  const asked = [];
  const { card, ctx, text, win, store, r } = page({ items: [P1, P2], confirm: (t) => { asked.push(t); return true; } });
  await card.panel.connect(ctx);
  const choice = win.document.getElementById('ledSlotChoice1');
  assert.deepEqual([...choice.options].map((o) => o.textContent), [LED_TEXTS.keep, LED_TEXTS.clear, '竞速', '射击']);
  choice.value = 'p2';
  await card.saveSlot(1);
  assert.equal(text('ledSlotStatus'), '灯位 2 已关联“射击”，已写入设备并回读确认。');
  assert.equal(text('ledSlotSaved1'), '设备已保存：射击');
  assert.deepEqual(JSON.parse(store.getItem(`tovren.slotLinks.v1.${DIGEST}.0.1`)), { id: 'p2', revision: 2 });
  assert.equal(choice.value, '');

  choice.value = 'clear';
  await card.saveSlot(1);
  assert.deepEqual(asked, ['确认清除灯位 2 的已保存预设“射击”？']);
  assert.equal(text('ledSlotStatus'), '灯位 2 已清除关联，已写入设备并回读确认。');
  assert.equal(store.getItem(`tovren.slotLinks.v1.${DIGEST}.0.1`), 'null');
  assert.equal(r.slots[1].content, null);
});

test('a slot changed by someone else is refused, re-read and the selector reset', async () => {
  const { card, ctx, text, win, r } = page({ items: [P1] });
  await card.panel.connect(ctx);
  r.slots[0].content = content(fullBlock(998), 'other');
  r.slots[0].revision = 7;
  const choice = win.document.getElementById('ledSlotChoice0');
  choice.value = 'p1';
  await card.saveSlot(0);
  assert.equal(text('ledSlotStatus'), '关联未确认：灯位已被修改，已刷新，请重新选择');
  assert.equal(choice.value, '');
  assert.equal(text('ledSlotSaved0'), '设备已保存：other');
});

test('without a usable serial the links live in memory; a bad stored link stops the sync', async () => {
  const a = page({ items: [P1], serial: '01:00:00:00:00:01' });
  await a.card.panel.connect(a.ctx);
  a.win.document.getElementById('ledSlotChoice0').value = 'p1';
  await a.card.saveSlot(0);
  assert.equal([...Array(a.store.length).keys()].map((i) => a.store.key(i)).some((k) => k.startsWith('tovren.slotLinks')), false);
  const renamed = { ...P1, name: '竞速二' };
  assert.equal(await a.card.syncAfterPresetChange({ kind: 'rename', preset: renamed, oldName: '竞速', oldData: P1.data }), '灯位 1 已同步。');
  assert.equal(a.r.slots[0].content.subarray(998, 998 + 9).toString(), Array.from(new TextEncoder().encode('竞速二')).toString());

  const b = page({ items: [P1], slots: [{ content: content(fullBlock(998), '竞速') }] });
  await b.card.panel.connect(b.ctx);
  b.store.setItem(`tovren.slotLinks.v1.${DIGEST}.0.0`, '{"id":""}');
  assert.equal(await b.card.syncAfterPresetChange({ kind: 'overwrite', preset: P1, oldName: '竞速', oldData: P1.data }),
    '灯位同步未全部确认。灯位记录不可用，请重新保存关联');
});

test('sync after an overwrite: linked and exact legacy slots are rewritten, stale or ambiguous ones reported', async () => {
  const oldBlock = fullBlock(998);
  const newer = { ...P1, data: presetOf(fullBlock(998, { gains: [120, 120, 120, 120] })) };
  const { card, ctx, store, r } = page({
    items: [newer, P2],
    slots: [{ content: content(oldBlock, '竞速'), revision: 3 }, { content: content(oldBlock, '竞速'), revision: 5 },
      { content: content(fullBlock(998, { gains: [9, 9, 9, 9] }), '竞速') }],
  });
  await card.panel.connect(ctx);
  store.setItem(`tovren.slotLinks.v1.${DIGEST}.0.0`, JSON.stringify({ id: 'p1', revision: 3 }));
  // Slot 2 has no link and the old data: a legacy link; slot 3 has the name but other data.
  const out = await card.syncAfterPresetChange({ kind: 'overwrite', preset: newer, oldName: '竞速', oldData: presetOf(oldBlock) });
  assert.equal(out, '灯位 1、2 已同步。灯位同步未全部确认。旧关联无法唯一确认，请重新保存关联');
  assert.deepEqual(Array.from(r.slots[0].content.subarray(0, 4)), [120, 120, 120, 120]);
  assert.deepEqual(Array.from(r.slots[2].content.subarray(0, 4)), [9, 9, 9, 9]);
  assert.deepEqual(JSON.parse(store.getItem(`tovren.slotLinks.v1.${DIGEST}.0.1`)), { id: 'p1', revision: 6 });

  store.setItem(`tovren.slotLinks.v1.${DIGEST}.0.0`, JSON.stringify({ id: 'p1', revision: 1 }));
  assert.equal(await card.syncAfterPresetChange({ kind: 'overwrite', preset: newer, oldName: '竞速', oldData: newer.data }),
    '灯位同步未全部确认。灯位 1 已被修改，请重新保存关联');
  card.state.readFailed = true;
  assert.equal(await card.syncAfterPresetChange({ kind: 'overwrite', preset: newer }), ' 灯位未读全，未同步。');
});

test('the active-slot watch re-reads the panels once the controller switched to a held slot', async () => {
  const { card, ctx, r, win, text } = page({ slots: [{ content: content(fullBlock(998), 'A') }, { content: content(fullBlock(998), 'B') }] });
  const reads = [];
  const { connectionPanels } = await import('../../../web/src/kit/connection-panels.js');
  const leave = [connectionPanels(win).join('gains', { connect: async () => reads.push('gains') }),
    connectionPanels(win).join('hdAudio', { connect: async () => reads.push('hdAudio') })];
  await card.panel.connect(ctx);
  await card.watch(r.device);
  assert.deepEqual(reads, []);
  r.active = 1;
  await card.watch(r.device);
  assert.deepEqual(reads, [], 'at most one check per 500 ms');
  clock.t += 500;
  await card.watch(r.device);
  assert.deepEqual(reads, ['gains', 'hdAudio']);
  assert.equal(text('ledSlotActive'), '当前预设：灯位 2');
  r.active = 0;
  win.configBusy = true; // set by the poll job itself: no reason to wait
  win.tovrenHidQueue.hasPendingInteractive = () => true;
  clock.t += 500;
  await card.watch(r.device);
  assert.equal(text('ledSlotActive'), '当前预设：灯位 2');
  win.tovrenHidQueue.hasPendingInteractive = () => false;
  clock.t += 500;
  await card.watch(r.device);
  assert.equal(text('ledSlotActive'), '当前预设：灯位 1');
  leave.forEach((f) => f());
});

test('the runtime panel full refresh checks the active slot at once, the poll at most every 500 ms', async () => {
  const { ctx, r, win, text } = page({ slots: [{ content: content(fullBlock(998), 'A') }, { content: content(fullBlock(998), 'B') }] });
  const hooks = {};
  const runtime = { onPoll: (fn) => { hooks.poll = fn; }, onFullRefresh: (fn) => { hooks.full = fn; } };
  const { installLedSlots } = await import('../../../web/src/features/led-slots/index.js');
  const { connectionPanels, PRESET_SLOTS } = await import('../../../web/src/kit/connection-panels.js');
  installLedSlots({ window: win, timers: instant, random: () => 0x33, subtle: webcrypto.subtle, runtime: () => runtime });
  for (const panel of connectionPanels(win).inSlot(PRESET_SLOTS.presets)) await panel.connect(ctx);
  await hooks.poll(r.device);
  r.active = 1;
  await hooks.poll(r.device);
  assert.equal(text('ledSlotActive'), LED_TEXTS.noActive, 'the poll waits its turn');
  await hooks.full(r.device);
  assert.equal(text('ledSlotActive'), '当前预设：灯位 2');
});
