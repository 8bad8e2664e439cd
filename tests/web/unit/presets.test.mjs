import { test } from 'node:test';
import assert from 'node:assert/strict';
import { checkPresetData, blockToPresetData, extendPresetData } from '../../../web/src/kit/preset-block.js';
import { readFullConfig, writeFullConfig } from '../../../web/src/kit/full-config.js';
import { createPresetModule, installPresets } from '../../../web/src/features/presets/index.js';
import { encode } from './support/report-layout.mjs';
import { shortBlock, fullBlock, presetOf, fullReceiver, countingTimers } from './presets-fake.mjs';

const sleep = () => new Promise((r) => setImmediate(r));
const rejects = (promise, text) => assert.rejects(promise, (e) => { assert.equal(e.message, text); return true; });

test('the preset data check accepts the limits and names the failing group', () => {
  const edit = (block, changes) => { const b = Uint8Array.from(block); for (const [o, v] of changes) b[o] = v; return b; };
  const withFull = (b, over = {}) => ({ ...presetOf(b), ...over });
  const macro = (m) => 69 + 8 + 228 * m;
  const hdHigh = edit(fullBlock(998), [[2, 24], [996, 1]]);
  const cases = [
    ['limits of short data', { gains: [200, 200, 280, 360], mapping: Array(21).fill(141), deadzone: [3, 50, 55, 50, 100], trigger: true }, null],
    ['gain over its channel limit', { ...presetOf(shortBlock()), full: undefined, gains: [201, 0, 0, 0] }, '预设参数格式无效'],
    ['dead-zone flags 4', { ...withFull(shortBlock()), deadzone: [4, 5, 95, 5, 95] }, '预设参数格式无效'],
    ['outer limit 54', { gains: [0, 0, 0, 0], mapping: Array(21).fill(0), deadzone: [0, 5, 54, 5, 95], trigger: false }, '预设参数格式无效'],
    ['trigger not boolean', { gains: [0, 0, 0, 0], mapping: Array(21).fill(0), deadzone: [0, 5, 95, 5, 95], trigger: 1 }, '预设参数格式无效'],
    ['69-byte block', withFull(shortBlock()), null],
    ['byte 68 = 5', withFull(edit(shortBlock(), [[68, 5]])), '完整预设参数无效'],
    ['byte 65 = 65', withFull(edit(shortBlock(), [[65, 65]])), '完整预设参数无效'],
    ['byte 66 = 70', withFull(edit(shortBlock(), [[66, 70]])), null],
    ['wrong length', { ...presetOf(shortBlock()), full: Array(70).fill(0) }, '完整预设参数无效'],
    ['null block', { ...presetOf(shortBlock()), full: null }, '完整预设参数无效'],
    ['block disagrees with mapping', { ...withFull(shortBlock()), mapping: Array(21).fill(3) }, '完整预设参数无效'],
    ['HD gain 280 from byte 996', withFull(hdHigh), null],
    ['HD gain 280 but gains say 24', { ...withFull(hdHigh), gains: [100, 100, 24, 100] }, '完整预设参数无效'],
    ['HD gain 536 in the block', { ...withFull(edit(hdHigh, [[996, 2]])), gains: [100, 100, 280, 100] }, '完整预设参数无效'],
    ['HD gain 536 in the short data', withFull(edit(hdHigh, [[996, 2]])), '预设参数格式无效'],
    ['two macros on trigger 3 with steps', withFull(edit(fullBlock(991), [
      [macro(0), 3], [macro(0) + 2, 1], [macro(0) + 100, 0], [macro(0) + 101, 2], [macro(0) + 102, 10],
      [macro(1), 3], [macro(1) + 2, 1], [macro(1) + 100, 0], [macro(1) + 101, 2], [macro(1) + 102, 10]])), '宏、连发或扳机参数无效'],
    ['the second without steps', withFull(edit(fullBlock(991), [
      [macro(0), 3], [macro(0) + 2, 1], [macro(0) + 100, 0], [macro(0) + 101, 2], [macro(0) + 102, 10], [macro(1), 3]])), null],
    ['wait step with source 0', withFull(edit(fullBlock(991), [[macro(0), 3], [macro(0) + 2, 1], [macro(0) + 100, 1], [macro(0) + 102, 10]])), '宏、连发或扳机参数无效'],
    ['step of 9 ms', withFull(edit(fullBlock(991), [[macro(0), 3], [macro(0) + 2, 1], [macro(0) + 101, 2], [macro(0) + 102, 9]])), '宏、连发或扳机参数无效'],
    ['macro name not UTF-8', withFull(edit(fullBlock(991), [[macro(0) + 3, 1], [macro(0) + 4, 0xff]])), '宏、连发或扳机参数无效'],
    ['HD reserve 101', withFull(edit(fullBlock(991), [[990, 101]])), '宏、连发或扳机参数无效'],
    ['virtual mask 4', withFull(edit(fullBlock(996), [[993, 4]])), '音频或虚拟扳机参数无效'],
  ];
  for (const [name, data, text] of cases) {
    if (text === null) assert.deepEqual(checkPresetData(data).gains, data.gains, name);
    else assert.throws(() => checkPresetData(data), (e) => e.message === text, name);
  }
  const data = presetOf(shortBlock());
  const copy = checkPresetData(data);
  copy.mapping[0] = 99;
  assert.equal(data.mapping[0], 0, 'the check answers a copy');
  assert.deepEqual(blockToPresetData(hdHigh).gains, [100, 100, 280, 100]);
});

test('a preset is brought to the receiver block length with the trigger-driven options', () => {
  const receiver = fullBlock(998);
  receiver[989] = 0;
  receiver.set([9, 9, 9, 9, 9, 9, 9], 62);
  receiver[62] = 150; receiver[66] = 30;
  receiver[120] = 0; // inside the automation block, kept as the receiver has it
  const on = extendPresetData(presetOf(shortBlock({ trigger: 1 })), fullBlock(998)).full;
  assert.equal(on.length, 998);
  assert.deepEqual([on[989], on[993]], [1, 3]);
  const base = fullBlock(998); base[989] = 1; base[993] = 3;
  const off = extendPresetData(presetOf(shortBlock({ trigger: 0 })), base).full;
  assert.deepEqual([off[989], off[993], off[990]], [1, 0, 50], 'trigger off keeps 989, clears 993, keeps the receiver tail');
  assert.deepEqual(off.slice(0, 69), Array.from(shortBlock()), 'the preset owns its 69 bytes');

  const legacy = { gains: [100, 100, 250, 300], mapping: Array(21).fill(7), deadzone: [1, 5, 95, 5, 95], trigger: true };
  const ext = extendPresetData(legacy, fullBlock(998)).full;
  assert.deepEqual([ext[2], ext[996], ext[3], ext[997], ext[4], ext[30], ext[68]], [250, 0, 44, 1, 7, 1, 4]);
  assert.equal(ext[993], 3);

  assert.throws(() => extendPresetData(legacy, fullBlock(991)), { message: '旧固件不支持提高后的增益，请先更新固件' });
  assert.throws(() => extendPresetData(presetOf(fullBlock(998)), shortBlock()), { message: '预设包含宏等新参数，请先升级固件，避免不完整应用' });
  assert.throws(() => extendPresetData(presetOf(fullBlock(998)), shortBlock(), { use: 'slot' }), { message: '固件不支持此预设的宏与扳机参数，请先升级固件' });
});

test('the paged read assembles 2 and 22 pages and retries a page that has not switched yet', async () => {
  for (const block of [shortBlock(), fullBlock(998)]) {
    const r = fullReceiver({ block, mode: 1 });
    const snap = await readFullConfig(r.device, { mode: 1, sleep });
    assert.deepEqual(Array.from(snap.block), Array.from(block));
    assert.deepEqual([snap.pages, snap.revision, snap.format], [block.length === 69 ? 2 : 22, 40, block.length === 69 ? 1 : 2]);
    assert.deepEqual(r.sent.slice(0, 2).map((s) => Array.from(s.p.subarray(0, 5))), [[snap.format, 0, 1, 0, 0], [snap.format, 1, 1, 0, 1]]);
  }
  // The receiver answers page 3 late: the page is read again, the select re-sent from the second retry.
  let late = 2;
  const r = fullReceiver({ hooks: { stickyPage: false } });
  const device = r.device;
  const send = device.sendFeatureReport.bind(device);
  device.sendFeatureReport = async (id, p) => { if (p[4] === 3 && late-- > 0) { r.sent.push({ id, p: Uint8Array.from(p) }); return undefined; } return send(id, p); };
  const snap = await readFullConfig(device, { sleep });
  assert.deepEqual(Array.from(snap.block), Array.from(fullBlock()));
  assert.equal(r.sent.filter((s) => s.p[4] === 3).length, 3);
});

test('the paged read refuses a foreign header, a mode change, a revision change and a stuck page', async () => {
  const bad = new Uint8Array(64); bad[0] = 25; bad[1] = 7;
  let r = fullReceiver({ hooks: { reply: () => bad } });
  await rejects(readFullConfig(r.device, { sleep }), '完整参数协议无效，请更新固件');
  assert.equal(r.reads, 4, 'the first reply is tried four times');

  r = fullReceiver({ mode: 2 });
  await rejects(readFullConfig(r.device, { mode: 1, sleep }), '固件模式已变化，请重新连接后读取预设');

  r = fullReceiver();
  r.device.sendFeatureReport = async (id, p) => { r.page = p[4]; if (p[4] === 5) r.revision += 1; };
  await rejects(readFullConfig(r.device, { sleep }), '读取期间完整参数发生变化，请重试');

  r = fullReceiver({ hooks: { stickyPage: true } });
  await rejects(readFullConfig(r.device, { sleep }), '完整参数页码未同步，请重试');

  r = fullReceiver();
  let calls = 0;
  await rejects(readFullConfig(r.device, { sleep, isCurrent: () => ++calls < 4 }), '接收器会话已改变');
});

test('the write pages the block with the snapshot revision, commits and confirms by reading back', async () => {
  for (const persist of [false, true]) {
    const r = fullReceiver({ mode: 3 });
    const snapshot = await readFullConfig(r.device, { sleep });
    const target = fullBlock(998, { gains: [150, 100, 100, 100] });
    r.sent.length = 0;
    const back = await writeFullConfig(r.device, target, { snapshot, mode: 3, persist, sleep, requestByte: () => 0x5a });
    const chunks = r.sent.filter((s) => s.p[1] === 2);
    assert.equal(chunks.length, 22);
    assert.deepEqual(Array.from(chunks[21].p.subarray(0, 12)), [2, 2, 3, 0x5a, 21, 0, 0, 0, 40, 0, 0, 0]);
    assert.deepEqual(r.commitOps, [persist ? 4 : 3]);
    assert.deepEqual(Array.from(back.block), Array.from(target));
    assert.equal(back.revision, 41);
  }
});

test('write failures say how far the write got', async () => {
  const target = fullBlock(998, { gains: [150, 100, 100, 100] });
  const run = async ({ hooks, persist = false, snapshotOf = (s) => s, block = target, tamper }) => {
    const r = fullReceiver({ hooks });
    const snapshot = snapshotOf(await readFullConfig(r.device, { sleep }));
    tamper?.(r);
    return writeFullConfig(r.device, block, { snapshot, mode: 0, persist, sleep, requestByte: () => 9 });
  };
  await rejects(run({ snapshotOf: () => null }), '未提交：原始配置快照失效，请重新读取');
  await rejects(run({ snapshotOf: (s) => ({ ...s, mode: 2 }) }), '未提交：原始配置快照失效，请重新读取');
  await rejects(run({ block: shortBlock() }), '未提交：预设包含宏等新参数，请先升级固件，避免不完整应用');
  await rejects(run({ hooks: { commit: () => 3 }, persist: true }), '设备报告失败：完整参数断电保存失败');
  await rejects(run({ hooks: { commit: () => 3 } }), '设备报告失败：完整参数应用失败');
  await rejects(run({ hooks: { commit: () => 1 } }), '提交结果未知：完整配置提交超时');
  await rejects(run({ tamper: (r) => { const send = r.device.sendFeatureReport; r.device.sendFeatureReport = async (id, p) => { await send(id, p); if (p[1] >= 3) r.owner = 77; }; } }),
    '提交结果未知：完整预设请求冲突');
  await rejects(run({ tamper: (r) => { const send = r.device.sendFeatureReport; r.device.sendFeatureReport = async (id, p) => { await send(id, p); if (p[1] >= 3) r.block[5] = 9; }; } }),
    '提交已完成，回读未确认：完整参数回读未确认');
  await rejects(run({ tamper: (r) => { r.device.sendFeatureReport = async () => { throw new Error('写入失败'); }; } }), '未提交：写入失败');
});

const liveReply = (id, values) => encode(id, values, { direction: 'get' });

test('the page module lists unsaved groups, refuses a running save and keeps its snapshot for the write', async () => {
  const block = fullBlock(998);
  const mapping = Array.from(block.subarray(4, 25));
  const live = {
    8: liveReply(8, { schema: 1, save: 2, token: 0, savedValid: 1, error: 0, saved: mapping.map((v, i) => (i === 0 ? 5 : v)), requested: mapping }),
    27: liveReply(27, { schema: 1, state: 0, token: 0, error: 0, generation: 1, session: 1, crc: 5, savedCrc: 5, capacity: 920,
      runningMask: 0, saved: 1, saving: 0, toggleMask: 0 }),
  };
  const r = fullReceiver({ block, live });
  const win = { selectedDevice: r.device };
  const links = { usbMode: 0 };
  const m = createPresetModule({ window: win, timers: countingTimers(), random: () => [3], usbMode: () => links.usbMode });
  m.record({ xboxLayout: 1 });
  let read = await m.fullConfig.read(r.device);
  assert.deepEqual(read.unsaved, ['按键映射', 'Xbox 布局']);
  const next = Uint8Array.from(read.block); next[0] = 120;
  assert.deepEqual(await m.fullConfig.write(r.device, next, { persist: true }), { warning: null });
  assert.equal(r.block[0], 120);
  read = await m.fullConfig.read(r.device);
  assert.deepEqual(read.unsaved, ['按键映射'], 'a full save clears the layout change');
  m.snapshot.recordBleCode(2);
  assert.deepEqual((await m.fullConfig.read(r.device)).unsaved, ['按键映射', '蓝牙回报率']);
  assert.equal(await m.bleCode(r.device), 4);

  live[8] = liveReply(8, { schema: 1, save: 1, token: 0, savedValid: 1, error: 0, saved: mapping, requested: mapping });
  await rejects(m.fullConfig.read(r.device), '映射或死区正在保存，请稍后重试');

  m.reset();
  await rejects(m.fullConfig.write(r.device, next, {}), '未提交：原始配置快照失效，请重新读取');
  links.usbMode = 1;
  await rejects(m.fullConfig.read(r.device), '固件模式已变化，请重新连接后读取预设');
});

test('the installed module forgets its snapshot when the receiver goes away', async () => {
  const r = fullReceiver();
  const win = Object.assign(new EventTarget(), { selectedDevice: r.device });
  const presets = installPresets({ window: win, timers: countingTimers(), random: () => [1], usbMode: () => 0 });
  assert.equal(typeof presets.snapshot.recordBleCode, 'function');
  const { block } = await presets.fullConfig.read(r.device);
  win.dispatchEvent(new Event('tovren-receiver-disconnected'));
  await rejects(presets.fullConfig.write(r.device, block, { persist: false }), '未提交：原始配置快照失效，请重新读取');
  assert.equal(await presets.bleCode(r.device), 4);
  await presets.fullConfig.write(r.device, block, { persist: false });
  assert.deepEqual(r.commitOps, [3]);
});
