// A full save through the preset card, then the gains panel's save over the simulated receiver:
// what the first save made permanent is not listed as unsaved by the second.
import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';

import { openConnectedPage, textOfIdIs as textIs } from './lib/sim-host.mjs';

// Byte 7: configuration interface, gains, gain save, four gains, dead zones; byte 42 bit 2: the full
// configuration; byte 40 bit 5: the USB mode (the preset card's bank follows it).
const CAPS = `${0x01 | 0x02 | 0x04 | 0x08 | 0x40} 4 0 ${0x20}`;
// The groups that only a full save makes permanent.
const SNAPSHOT_GROUPS = ['线性优化', '虚拟扳机', '蓝牙回报率', 'Xbox 布局'];
const WAIT = { polling: 50, timeout: 20000 };

const idleWith = (page, id, prefix) => page.waitForFunction(([i, p]) => window.configBusy === false
  && document.getElementById(i)?.textContent.startsWith(p), [id, prefix], WAIT);
const enabled = (page, id) => page.waitForFunction((i) => document.getElementById(i)?.disabled === false, id, WAIT);
// The card and the gains panel live on different views: press their controls without switching.
const press = (page, id) => page.evaluate((i) => document.getElementById(i).click(), id);

describe('full save, then the gains save', { timeout: 90000 }, () => {
  let session;
  let page;
  const asked = [];
  before(async () => {
    session = await openConnectedPage({ caps: CAPS });
    ({ page } = session);
    page.on('dialog', (dialog) => { asked.push(dialog.message()); dialog.accept(); });
  });
  after(() => session?.close());

  test('after the preset card saved the whole block the gains save lists none of its groups', { timeout: 60000 }, async () => {
    await enabled(page, 'presetCreate');
    await page.evaluate(() => { document.getElementById('presetName').value = '整套'; });
    await press(page, 'presetCreate');
    await textIs(page, 'presetState', '“整套”已保存到当前浏览器。');
    await enabled(page, 'presetApplySave');
    await press(page, 'presetApplySave');
    await idleWith(page, 'presetState', '“整套”已应用，全部参数回读一致。预设参数已保存到设备。');

    asked.length = 0;
    await enabled(page, 'saveGain');
    await press(page, 'saveGain');
    await idleWith(page, 'saveState', '已保存到设备：当前完整配置，包含震动、映射、死区、连发与宏、蓝牙间隔、布局及虚拟扳机。');
    // The simulated mapping and dead zones keep their own save reports, so a question may come.
    for (const question of asked) {
      for (const group of SNAPSHOT_GROUPS) assert.equal(question.includes(group), false, `${group} in: ${question}`);
    }
  });
});
