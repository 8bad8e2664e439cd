// The custom-preset card over the test host's native banks and the simulated receiver: create,
// overwrite, rename, delete and undo in the native bank and its page mirror; applying a full
// preset through report 25; applying a short one over the live reports, rolled back when a read-back
// fails; and a bank that only the native name rule accepts stays readable and editable.
import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';

import { openConnectedPage, simReport, simSends, textOfIdIs } from './lib/sim-host.mjs';

// Payload byte 7: configuration interface, gains, four gains, mapping, runtime status, dead zones;
// byte 40: USB output mode; byte 42 bit 2: the full configuration (full path only).
const BYTE7 = 0x01 | 0x02 | 0x08 | 0x10 | 0x20 | 0x40;
const FULL_CAPS = `${BYTE7} 4 0 32`;
const SHORT_CAPS = `${BYTE7} 0 0 32`;
const WAIT = { polling: 50, timeout: 15000 };

const stateIs = (page, text) => textOfIdIs(page, 'presetState', text);
const nativeBank = (page) => page.evaluate(async () => {
  const { config } = await window.__WVHOST__.invoke('games_state', {});
  return { raw: config.banks[0], mirror: window.tovrenStorage.getItem('tovren.presets.v2.mode0') };
});
// The native bank of mode 0, which page storage must mirror byte for byte.
async function bankOf(page) {
  const { raw, mirror } = await nativeBank(page);
  assert.equal(mirror, raw);
  return JSON.parse(raw);
}
const cardReady = (page) => page.waitForFunction(() => {
  const card = window.__tovrenTest?.presetCard;
  return Boolean(card?.receiverReady() && !card.state.busy && window.configBusy === false)
    && !document.getElementById('presetCreate').disabled;
}, null, WAIT);
const selectPreset = (page, id) => page.selectOption('#presetList', id);
// The receiver's block (report 25), or one written into it, through the pages' own reader and writer.
const readBlock = (page) => page.evaluate(() => window.tovrenHidQueue.run(window.selectedDevice, async (d) => (
  Array.from((await window.__tovrenTest.presets.fullConfig.read(d)).block))));
const writeBlock = (page, changes) => page.evaluate((edits) => window.tovrenHidQueue.run(window.selectedDevice, async (d) => {
  const io = window.__tovrenTest.presets.fullConfig;
  const block = Uint8Array.from((await io.read(d)).block);
  for (const [at, value] of edits) block[at] = value;
  await io.write(d, block);
}, { lockUI: true }), changes);
// Four 16-bit gains from the simulator's report 5 (format 2).
const gainsOf = (report) => [0, 1, 2, 3].map((i) => report[2 + 2 * i] | (report[3 + 2 * i] << 8));

describe('custom-preset card, full presets', { timeout: 150000 }, () => {
  let session;
  let page;
  before(async () => {
    session = await openConnectedPage({ caps: FULL_CAPS, hash: '#presets' });
    ({ page } = session);
    await page.click('[data-presets-tab="custom"]');
  });
  after(() => session?.close());

  test('create, overwrite, rename, apply, delete and undo', { timeout: 60000 }, async () => {
    await cardReady(page);
    const start = await readBlock(page);
    await page.fill('#presetName', '  竞速  ');
    await page.click('#presetCreate');
    await stateIs(page, '“竞速”已保存到当前浏览器。');
    let bank = await bankOf(page);
    assert.equal(bank.items.length, 1);
    const [made] = bank.items;
    assert.equal(made.name, '竞速');
    assert.deepEqual(made.data.full, start);
    assert.equal(bank.lastApplied, null);

    // The receiver changes (total gain and BLE code); overwrite keeps the id and takes the new block.
    await writeBlock(page, [[0, 150], [68, 2]]);
    await cardReady(page);
    await page.click('#presetOverwrite');
    await stateIs(page, '“竞速”已覆盖到当前浏览器。');
    bank = await bankOf(page);
    assert.deepEqual(bank.items.map((i) => [i.id, i.name, i.data.gains[0], i.data.full[68]]), [[made.id, '竞速', 150, 2]]);
    const stored = bank.items[0].data.full;

    await page.fill('#presetName', '竞速 二');
    await page.click('#presetRename');
    await stateIs(page, '已重命名为“竞速 二”。');
    bank = await bankOf(page);
    assert.deepEqual(bank.items.map((i) => [i.id, i.name]), [[made.id, '竞速 二']]);
    assert.deepEqual(bank.items[0].data.full, stored);
    // The field's maxlength cuts typing at 40 UTF-16 units; a longer value set by script meets the
    // card's own rule, which counts the same units.
    await page.evaluate((v) => { document.getElementById('presetName').value = v; }, '😀'.repeat(21));
    await page.click('#presetRename');
    await stateIs(page, '请输入 1–40 字的预设名称');

    // Apply: the receiver holds something else, the preset's block is written and becomes lastApplied.
    await writeBlock(page, [[0, 120], [68, 6]]);
    await cardReady(page);
    await selectPreset(page, made.id);
    await page.click('#presetApply');
    await page.waitForFunction(() => document.getElementById('presetState').textContent.startsWith('“竞速 二”已应用'), null, WAIT);
    assert.equal(await page.textContent('#presetState'), '“竞速 二”已应用，全部参数回读一致。尚未写入设备的断电配置。');
    assert.deepEqual(await readBlock(page), stored);
    assert.equal((await bankOf(page)).lastApplied, made.id);

    // Deleting the last applied preset clears lastApplied; undo puts the same preset back.
    await cardReady(page);
    await page.click('#presetDelete');
    await stateIs(page, '已删除“竞速 二”，可撤销。');
    bank = await bankOf(page);
    assert.deepEqual({ items: bank.items, lastApplied: bank.lastApplied }, { items: [], lastApplied: null });
    assert.equal(await page.textContent('#presetList'), '还没有预设');
    await page.click('#presetUndo');
    await stateIs(page, '已恢复删除的预设。');
    bank = await bankOf(page);
    assert.deepEqual(bank.items.map((i) => [i.id, i.name, i.data.full]), [[made.id, '竞速 二', stored]]);
    assert.deepEqual(session.errors, []);
  });

  // The native bank check counts names in code points, so it stores 25 emoji (50 UTF-16 units);
  // the card must read that bank, not call it damaged, and let the user rename the preset.
  test('a bank with a name only the native rule accepts is read and can be renamed', { timeout: 60000 }, async () => {
    const name = '😀'.repeat(25);
    await page.evaluate(async (n) => {
      const { config } = await window.__WVHOST__.invoke('games_state', {});
      const bank = JSON.parse(config.banks[0]);
      bank.items.push({ ...bank.items[0], id: 'emoji', name: n });
      await window.__WVHOST__.invoke('games_bank', { mode: 0, expected: config.banks[0], raw: JSON.stringify(bank) });
    }, name);
    await page.reload();
    await textOfIdIs(page, 'result', '连接成功');
    await page.click('[data-presets-tab="custom"]');
    await cardReady(page);
    await page.waitForFunction(() => [...document.getElementById('presetList').options].some((o) => o.value === 'emoji'), null, WAIT);
    assert.doesNotMatch(await page.textContent('#presetState'), /无法读取预设/);
    const names = await page.evaluate(() => [...document.getElementById('presetList').options].map((o) => o.textContent));
    assert.deepEqual(names, ['竞速 二', name]);
    await selectPreset(page, 'emoji');
    await page.fill('#presetName', '表情');
    await page.click('#presetRename');
    await stateIs(page, '已重命名为“表情”。');
    assert.deepEqual((await bankOf(page)).items.map((i) => i.name), ['竞速 二', '表情']);
    assert.deepEqual(session.errors, []);
  });
});

describe('custom-preset card, short presets', { timeout: 120000 }, () => {
  let session;
  let page;
  let host;
  before(async () => {
    session = await openConnectedPage({ caps: SHORT_CAPS, hash: '#presets' });
    ({ page, host } = session);
    await page.click('[data-presets-tab="custom"]');
  });
  after(() => session?.close());

  test('apply writes the live reports, and a failed read-back rolls every one of them back', { timeout: 60000 }, async () => {
    await cardReady(page);
    const before = gainsOf(await simReport(page, 5));
    await page.fill('#presetName', '基础');
    await page.click('#presetCreate');
    await stateIs(page, '“基础”已保存到当前浏览器。');
    const [base] = (await bankOf(page)).items;
    assert.equal(base.data.full, undefined);
    assert.deepEqual(base.data.gains, before);

    // The receiver's gains change; the preset wants the old ones back.
    await page.evaluate(() => window.tovrenHidQueue.run(window.selectedDevice, (d) => {
      const p = new Uint8Array(63);
      p.set([2, 150, 0, 120, 0, 90, 0, 60, 0]);
      return d.sendFeatureReport(5, p);
    }, { lockUI: true }));
    assert.deepEqual(gainsOf(await simReport(page, 5)), [150, 120, 90, 60]);
    const mapping = (await simReport(page, 7)).slice(7, 28);
    const deadzone = (await simReport(page, 10)).slice(2, 7);
    const gainWrites = await simSends(page, 5);
    const mappingGeneration = (await simReport(page, 7)).slice(3, 7);

    // The dead-zone read-back after its write answers a wrong report id: gains, mapping and dead
    // zones are written back as they were before the apply.
    await cardReady(page);
    await selectPreset(page, base.id);
    assert.equal(await host.sim('bad-read 10 1'), 'ok');
    await page.click('#presetApply');
    await stateIs(page, '操作未完成：Feature Report 长度或编号无效；已恢复应用前参数');
    assert.deepEqual(gainsOf(await simReport(page, 5)), [150, 120, 90, 60]);
    assert.deepEqual((await simReport(page, 7)).slice(7, 28), mapping);
    assert.deepEqual((await simReport(page, 10)).slice(2, 7), deadzone);
    // Written once and once more back: two gain writes, the mapping generation two on.
    assert.equal(await simSends(page, 5), gainWrites + 2);
    const generation = (await simReport(page, 7)).slice(3, 7);
    const u32 = (b) => (b[0] | (b[1] << 8) | (b[2] << 16) | (b[3] << 24)) >>> 0;
    assert.equal(u32(generation), u32(mappingGeneration) + 2);
    assert.equal((await bankOf(page)).lastApplied, null);

    await cardReady(page);
    await page.click('#presetApply');
    await stateIs(page, '“基础”已应用，全部参数回读一致。尚未写入设备的断电配置。'
      + '旧预设仅恢复原有项目；算法细项和超频沿用当前设置，可覆盖更新为完整预设。');
    assert.deepEqual(gainsOf(await simReport(page, 5)), before);
    assert.equal((await bankOf(page)).lastApplied, base.id);
    assert.deepEqual(session.errors, []);
  });
});
