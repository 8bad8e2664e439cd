// The mapping and dead-zone panels against the real backend over the simulated receiver: a draft
// applied and saved, a failed save, and a dead-zone change and save, each checked in the receiver.
import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';

import { openConnectedPage, simReport, textOfIdIs as textIs } from './lib/sim-host.mjs';

// Payload byte 7: configuration interface, gains, button mapping and dead zones.
const CAPS = String(0x01 | 0x02 | 0x10 | 0x40);

// A click on a control the page lock holds disabled does nothing, as for a user: wait until it is
// enabled (background reads of the page take the lock for a moment).
async function click(page, selector) {
  await page.waitForFunction((s) => document.querySelector(s) && !document.querySelector(s).disabled, selector, { polling: 50, timeout: 15000 });
  await page.evaluate((s) => document.querySelector(s).click(), selector);
}
const idle = (page) => page.waitForFunction(() => window.configBusy === false, null, { polling: 50, timeout: 15000 });

async function pick(page, source, code) {
  await idle(page);
  await click(page, `[data-map-source="${source}"]`);
  await click(page, `#mapPicker [data-target-code="${code}"]`);
  await click(page, '#mapPicker [data-picker-confirm]');
}

describe('mapping and dead zones over the simulated receiver', { timeout: 110000 }, () => {
  let session;
  let host;
  let page;
  before(async () => {
    session = await openConnectedPage({ caps: CAPS });
    ({ host, page } = session);
  });
  after(() => session?.close());

  test('a draft is applied and saved, each confirmed by the receiver', { timeout: 30000 }, async () => {
    await textIs(page, 'mapState', '页面与设备映射一致。');
    await pick(page, 0, 4);
    await textIs(page, 'mapState', '页面草稿尚未应用；点击“应用映射”使其生效。');
    await click(page, '#mapApply');
    await textIs(page, 'mapState', '映射已应用并回读确认。');
    const applied = await simReport(page, 7);
    assert.equal(applied[7], 4);
    assert.equal(applied[3], 2, 'generation advanced once');
    await textIs(page, 'mapSavedState', '当前设备映射尚未保存；重启恢复默认映射。');
    await idle(page);
    await click(page, '#mapSave');
    await textIs(page, 'mapSavedState', '当前设备映射已保存，断电重启后恢复。');
    const saved = await simReport(page, 8);
    assert.deepEqual([saved[2], saved[4], saved[9]], [2, 1, 4]);
  });

  test('a save the receiver fails is shown with its error code', { timeout: 30000 }, async () => {
    assert.equal(await host.sim('save-error 8 31'), 'ok');
    await pick(page, 1, 3);
    await click(page, '#mapApply');
    await textIs(page, 'mapState', '映射已应用并回读确认。');
    await idle(page);
    await click(page, '#mapSave');
    await textIs(page, 'mapState', '操作未确认：映射保存错误 0x1F，保存值未确认。');
    assert.equal((await simReport(page, 8))[2], 3);
  });

  test('a dead-zone change is written whole and saved', { timeout: 30000 }, async () => {
    await idle(page);
    await page.evaluate(() => {
      const slider = document.getElementById('leftInnerZone');
      slider.value = '20';
      slider.dispatchEvent(new Event('change'));
    });
    await textIs(page, 'deadzoneState', '已恢复旧模式；滑块参数暂不生效。');
    const profile = await simReport(page, 10);
    assert.deepEqual(profile.slice(2, 8), [0, 20, 100, 10, 100, 2]);
    await idle(page);
    await click(page, '#deadzoneSave');
    await textIs(page, 'deadzoneState', '保存提交及读回确认成功。');
    await textIs(page, 'deadzoneSavedState', '当前死区已保存，断电保留。');
    const saved = await simReport(page, 11);
    assert.deepEqual([saved[2], saved[4], ...saved.slice(9, 14)], [2, 1, 0, 20, 100, 10, 100]);
  });
});
