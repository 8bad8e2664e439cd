import { test } from 'node:test';
import assert from 'node:assert/strict';
import { createMemoryStorage, createPageStorage } from '../../../web/src/storage/page-storage.js';
import { createPresetStore, EMPTY_BANK } from '../../../web/src/features/presets/store.js';
import { createPresetCard, summaryOf, cardTitle, CARD_TEXTS } from '../../../web/src/features/presets/custom-card.js';
import { createPresetModule } from '../../../web/src/features/presets/index.js';
import { fullBlock, fullReceiver, presetOf, shortBlock, countingTimers } from './presets-fake.mjs';
import { shortReceiver } from './preset-store-fake.mjs';

const KEY = (m) => `tovren.presets.v2.mode${m}`;
const bank = (items, lastApplied = null) => JSON.stringify({ version: 1, items, lastApplied });
const shortData = (block) => { const { full, ...rest } = presetOf(block); return rest; };

function pageWindow(entries = {}) {
  const mem = createMemoryStorage(entries);
  return { mem, win: { tovrenStorage: createPageStorage(() => mem), addEventListener() {} } };
}

function fakeHost(banks = [null, null, null, null], { failBank } = {}) {
  const calls = [];
  const invoke = async (name, args) => {
    calls.push({ name, args });
    if (name === 'games_state') return { config: { banks: [...banks] } };
    if (name === 'games_bank') {
      const refusal = failBank?.();
      if (refusal) throw refusal;
      if ((banks[args.mode] ?? null) !== args.expected) throw '预设已被其他窗口修改，请关闭并重新打开控制台';
      banks[args.mode] = args.raw;
      return null;
    }
    throw new Error(name);
  };
  return { calls, banks, invoke };
}

test('first desktop start creates the native banks from the page banks once', async () => {
  const mode1 = bank([{ id: 'a', name: 'A', data: shortData(shortBlock()) }]);
  const v1 = bank([]).replace('null', '"gone"');
  const { mem, win } = pageWindow({ [KEY(1)]: mode1, 'tovren.presets.v1': v1 });
  const host = fakeHost();
  const store = createPresetStore({ window: win, invoke: host.invoke });
  await Promise.all([store.ready(), store.ready()]);
  assert.deepEqual(host.banks, [v1, mode1, v1, v1]);
  assert.equal(mem.getItem(`${KEY(1)}.native-migration-backup`), mode1);
  assert.equal(mem.getItem(`${KEY(0)}.native-migration-backup`), null);
  for (let m = 0; m < 4; m++) assert.equal(mem.getItem(KEY(m)), host.banks[m]);
  const banks = host.calls.filter((c) => c.name === 'games_bank').length;
  await store.ready();
  assert.equal(host.calls.filter((c) => c.name === 'games_bank').length, banks);

  // Without any page bank a native bank that exists is mirrored, a missing one is the empty bank.
  const other = pageWindow();
  const host2 = fakeHost(['X', null, null, null]);
  await createPresetStore({ window: other.win, invoke: host2.invoke }).ready();
  assert.deepEqual(host2.banks, ['X', EMPTY_BANK, EMPTY_BANK, EMPTY_BANK]);
  assert.equal(other.mem.getItem(KEY(0)), 'X');
});

test('ready: a data failure is final and marks bad data, other failures are retried; commit waits for ready', async () => {
  for (const [text, final] of [['预设存储格式无效', true], ['JSON 解析失败', true], ['磁盘已满', false]]) {
    const { win } = pageWindow();
    let failing = true;
    const host = fakeHost(undefined, { failBank: () => (failing ? text : null) });
    const store = createPresetStore({ window: win, invoke: host.invoke });
    await assert.rejects(store.ready(), (e) => e === text);
    assert.equal(store.hasBadData(), final);
    failing = false;
    if (final) await assert.rejects(store.ready());
    else {
      await store.commit(0, EMPTY_BANK, 'T', 9);
      assert.deepEqual(host.calls.at(-1), { name: 'games_bank', args: { mode: 0, expected: EMPTY_BANK, raw: 'T', appliedDevice: 9 } });
    }
  }
});

// A card connected to `r` in mode 0 with the given capabilities.
async function cardOn(r, { caps = { fullConfiguration: true }, entries = {}, host = null, presets = null } = {}) {
  const { mem, win } = pageWindow(entries);
  r.device.id = 42;             // the desktop host's receiver connection id
  win.selectedDevice = r.device;
  if (host) win.tovrenPresetStore = { commit: async (...a) => host.push(a) };
  let n = 0;
  const links = { usbMode: undefined };
  const card = createPresetCard({ window: win, host: Boolean(host), timers: countingTimers(), random: () => [77], newId: () => `id${++n}`,
    usbMode: () => links.usbMode, presets: () => presets });
  await card.panel.connect({ device: r.device, caps: { fourGains: true, deadZones: true, gainSave: true, ...caps },
    facts: { usbMode: 0 } });
  return { card, mem, win, links };
}
const stored = (mem) => JSON.parse(mem.getItem(KEY(0)));

test('create, name rules, rename, delete of the applied preset and undo', async () => {
  const r = fullReceiver();
  const { card, mem } = await cardOn(r);
  assert.equal(card.state.status, 'DS5 的预设独立保存，点击应用才会恢复参数。');
  for (const [name, text] of [['  ', CARD_TEXTS.nameRule], ['x'.repeat(41), CARD_TEXTS.nameRule]]) {
    await card.create(name);
    assert.equal(card.state.status, text);
  }
  await card.create(' 日常 ');
  assert.equal(card.state.status, '“日常”已保存到当前浏览器。');
  assert.deepEqual(stored(mem).items[0].data.full, Array.from(r.block));
  await card.create('日常');
  assert.equal(card.state.status, CARD_TEXTS.nameTaken);
  await card.rename('竞技');
  assert.equal(card.state.status, '已重命名为“竞技”。');
  await card.apply();
  assert.equal(stored(mem).lastApplied, 'id1');
  await card.remove();
  assert.equal(card.state.status, '已删除“竞技”，可撤销。');
  assert.deepEqual(stored(mem), { version: 1, items: [], lastApplied: null });
  await card.undo();
  assert.equal(card.state.status, '已恢复删除的预设。');
  assert.equal(stored(mem).items[0].name, '竞技');
});

test('a bank changed by another page is refused and reloaded', async () => {
  const r = fullReceiver();
  const { card, mem } = await cardOn(r);
  await card.create('A');
  const other = bank([{ id: 'z', name: 'Z', data: presetOf(r.block) }]);
  mem.setItem(KEY(0), other);
  await card.rename('B');
  assert.equal(card.state.status, `未保存：${CARD_TEXTS.changedElsewhere}`);
  assert.equal(mem.getItem(KEY(0)), other);
  assert.deepEqual(card.state.items.map((i) => i.name), ['Z']);
});

test('an old 69-byte preset applied to a 998-byte receiver keeps its automation; trigger drives 989 and 993', async () => {
  const base = fullBlock(998);
  base[69 + 1] = 20;            // the receiver's own turbo rate
  const r = fullReceiver({ block: base });
  const legacy = shortBlock({ gains: [150, 120, 100, 90], trigger: 1 });
  const item = { id: 'p', name: '旧', data: presetOf(legacy) };
  const host = [];
  const { card } = await cardOn(r, { entries: { [KEY(0)]: bank([item]) }, host });
  card.select('p');
  await card.apply();
  assert.equal(r.block.length, 998);
  assert.deepEqual(Array.from(r.block.subarray(0, 31)), Array.from(legacy.subarray(0, 31)));
  assert.equal(r.block[70], 20);
  assert.equal(r.block[989], 1);
  assert.equal(r.block[993], 3);
  assert.equal(card.state.status, `“旧”已应用，全部参数回读一致。${CARD_TEXTS.notSaved}`);
  assert.equal(host.at(-1)[3], 42);
});

test('a preset equal to the receiver writes nothing but records lastApplied with appliedDevice', async () => {
  const r = fullReceiver();
  const item = { id: 'p', name: '同', data: presetOf(r.block) };
  const host = [];
  const { card, mem } = await cardOn(r, { entries: { [KEY(0)]: bank([item]) }, host });
  card.select('p');
  await card.apply();
  assert.equal(r.commitOps.length, 0);
  assert.equal(stored(mem).lastApplied, 'p');
  assert.deepEqual(host.at(-1).slice(0, 1).concat(host.at(-1).slice(3)), [0, 42]);
  await card.applyAndSave();
  assert.deepEqual(r.commitOps, [4]);
  assert.equal(card.state.status, `“同”已应用，全部参数回读一致。${CARD_TEXTS.saved}`);
});

test('after the card saved a preset into the receiver, the gains full save lists none of the groups it made permanent', async () => {
  const r = fullReceiver();
  const block = Uint8Array.from(r.block);
  Object.assign(block, { 31: 2, 32: 2, 33: 1, 68: 2, 993: 1, 994: 20, 995: 30 });
  const item = { id: 'p', name: '整套', data: presetOf(block) };
  const module = createPresetModule({ window: { selectedDevice: r.device }, timers: countingTimers(), random: () => [3], usbMode: () => 0 });
  const { card } = await cardOn(r, { entries: { [KEY(0)]: bank([item]) }, presets: module });
  card.select('p');
  await card.applyAndSave();
  assert.equal(card.state.status, `“整套”已应用，全部参数回读一致。${CARD_TEXTS.saved}`);
  assert.deepEqual((await module.fullConfig.read(r.device)).unsaved, []);
  assert.deepEqual(module.snapshot.get(), { enabledMask: 2, customMask: 2, xboxLayout: 1, bypass: block[67], bleCode: 2,
    virtualMask: 1, virtualRamp1: 20, virtualRamp2: 30 });
  // A later live change of one of them is unsaved again.
  module.record({ bleCode: 4 });
  assert.deepEqual((await module.fullConfig.read(r.device)).unsaved, ['蓝牙回报率']);
});

test('a full preset on a receiver without the full block is refused', async () => {
  const r = shortReceiver();
  const item = { id: 'p', name: '满', data: presetOf(fullBlock(998)) };
  const { card } = await cardOn(r, { caps: {}, entries: { [KEY(0)]: bank([item]) } });
  card.select('p');
  await card.apply();
  assert.equal(card.state.status, CARD_TEXTS.noFull);
  assert.equal(r.sent.length, 0);
});

test('short path: apply, save with tokens, and roll-back when the mapping is not accepted', async () => {
  const target = { gains: [150, 120, 260, 300], mapping: Array.from({ length: 21 }, (_, i) => 20 - i), deadzone: [2, 10, 90, 10, 90], trigger: true };
  const item = { id: 'p', name: '短', data: target };
  const ok = shortReceiver();
  const a = await cardOn(ok, { caps: {}, entries: { [KEY(0)]: bank([item]) } });
  a.card.select('p');
  await a.card.applyAndSave();
  assert.deepEqual([ok.gains, ok.mapping, ok.deadzone, ok.trigger], [target.gains, target.mapping, target.deadzone, true]);
  assert.deepEqual(ok.sent.filter((s) => [6, 8, 11].includes(s.id)).map((s) => s.id), [6, 8, 11]);
  assert.deepEqual(ok.sent.find((s) => s.id === 6).p.slice(0, 9), [2, 1, 150, 77, 120, 260 & 0xff, 300 & 0xff, 1, 1]);
  assert.equal(a.card.state.status, `“短”已应用，全部参数回读一致。${CARD_TEXTS.saved}${CARD_TEXTS.legacy}`);

  const failSave = shortReceiver({ fail: { save6: 3 } });
  const c = await cardOn(failSave, { caps: {}, entries: { [KEY(0)]: bank([item]) } });
  c.card.select('p');
  await c.card.applyAndSave();
  assert.match(c.card.state.status, /预设已即时生效，但断电保存未完整确认：设备保存失败。请重试“应用并保存到设备”/);

  const refusing = shortReceiver({ fail: { mapping: 1 } });
  const before = [...refusing.gains];
  const b = await cardOn(refusing, { caps: {}, entries: { [KEY(0)]: bank([item]) } });
  b.card.select('p');
  await b.card.apply();
  assert.equal(b.card.state.status, `操作未完成：${CARD_TEXTS.mappingConflict}${CARD_TEXTS.restored}`);
  assert.deepEqual(refusing.gains, before);
  assert.equal(JSON.parse(b.mem.getItem(KEY(0))).lastApplied, null);

  const stuck = shortReceiver({ fail: { mapping: 2 } });
  const d = await cardOn(stuck, { caps: {}, entries: { [KEY(0)]: bank([item]) } });
  d.card.select('p');
  await d.card.apply();
  assert.equal(d.card.state.status, `操作未完成：${CARD_TEXTS.mappingConflict}${CARD_TEXTS.restoreFailed}`);
});

test('summary line of full and legacy presets', () => {
  const b = fullBlock(998, { gains: [100, 100, 140, 180] });
  b[4] = 25; b[5] = 139; b[6] = 140;
  b[73] = 0b1011;
  b[69 + 8] = 3; b[69 + 8 + 2] = 1;
  b[25] = 2;
  assert.equal(summaryOf(presetOf(b)), '总强度 50% · 普通 50% · HD 50% · 扳机 50% · 圆角微方 · 扳机开关关闭 · 键盘 3 项 · 连发 3 键 · 宏 1/4');
  assert.equal(summaryOf({ gains: [101, 0, 0, 0], mapping: Array(21).fill(0), deadzone: [0, 5, 95, 5, 95], trigger: true }),
    '总强度 50.5% · 普通 0% · HD 0% · 扳机 0% · 纯圆 · 扳机开关开启 · 旧预设尚未包含宏与连发，可应用后覆盖保存补全');
});

test('opening a bank: the older key migrates through commit, bad content blocks editing, other pages sync', async () => {
  const item = { id: 'p', name: '旧库', data: presetOf(shortBlock()) };
  const v1 = bank([item], 'p');
  const host = [];
  const r = fullReceiver();
  const { card, mem } = await cardOn(r, { entries: { 'tovren.presets.v1': v1 }, host });
  assert.deepEqual(host[0], [0, null, v1, null]);
  assert.equal(mem.getItem(KEY(0)), v1);
  await card.restorePanel.connect();
  assert.equal(card.state.status, '已选中上次预设“旧库”。连接和切换模式时保留设备当前参数，点击应用才会恢复预设。');
  assert.equal(r.commitOps.length, 0);
  card.showGamePreset({ mode: 0, id: 'p', status: '游戏预设已生效' });
  assert.equal(card.state.status, '游戏预设已生效');

  mem.setItem(KEY(0), '{"version":1,"items":[{"id":"","name":"x"}]}');
  card.onStorage({ key: KEY(0) });
  assert.equal(card.state.status, '无法读取预设：预设库损坏，禁止覆盖：预设名称或编号无效，原存储未覆盖。');
  card.select('p');
  await card.rename('新');
  assert.equal(mem.getItem(KEY(0)), '{"version":1,"items":[{"id":"","name":"x"}]}');

  mem.setItem(KEY(0), bank([]));
  card.onStorage({ key: KEY(0) });
  assert.equal(card.state.status, CARD_TEXTS.synced);
  assert.equal(card.summary(), CARD_TEXTS.firstPreset);
});

test('the bank follows the published mode, and a receiver in another mode is not ready', async () => {
  const r = fullReceiver();
  const xbox = bank([{ id: 'x', name: 'X', data: presetOf(r.block) }]);
  const { card, links } = await cardOn(r, { entries: { [KEY(1)]: xbox } });
  assert.equal(card.receiverReady(), true);
  await card.onMode(1);
  assert.deepEqual([cardTitle(card.state.mode), card.state.status], ['Xbox 自定义预设', 'Xbox 的预设独立保存，点击应用才会恢复参数。']);
  assert.deepEqual(card.state.items.map((i) => i.id), ['x']);
  links.usbMode = 1;
  assert.equal(card.receiverReady(), false);
  await card.onMode(null);
  assert.deepEqual([cardTitle(card.state.mode), card.state.status], ['自定义预设', CARD_TEXTS.noMode]);
});

test('create and overwrite are refused while a stick calibration shows, without reading the receiver', async () => {
  const r = fullReceiver();
  const { card, mem, win } = await cardOn(r);
  await card.create('A');
  const before = mem.getItem(KEY(0));
  const reads = r.reads;
  let showing = true;
  win.calibrationActive = () => showing;
  await card.create('B');
  assert.equal(card.state.status, CARD_TEXTS.calibrating);
  await card.overwrite();
  assert.equal(card.state.status, CARD_TEXTS.calibrating);
  assert.deepEqual([mem.getItem(KEY(0)), r.reads], [before, reads]);
  showing = false;
  await card.create('B');
  assert.deepEqual(stored(mem).items.map((i) => i.name), ['A', 'B']);
});
