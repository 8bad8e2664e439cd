// The vibration panels against the real backend over the simulated receiver: a gain change written
// and confirmed by reading back, and the adaptive trigger switch, each checked in the receiver.
import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';

import { openConnectedPage, simReport, textOfIdIs as textIs } from './lib/sim-host.mjs';

// Payload byte 7: configuration interface, gains and the runtime status.
const CAPS = String(0x01 | 0x02 | 0x20);

const idle = (page) => page.waitForFunction(() => window.configBusy === false, null, { polling: 50, timeout: 15000 });

describe('vibration panels over the simulated receiver', { timeout: 90000 }, () => {
  let session;
  let host;
  let page;
  before(async () => {
    session = await openConnectedPage({ caps: CAPS });
    ({ host, page } = session);
  });
  after(() => session?.close());

  test('a released gain slider is written to the receiver and confirmed by reading back', { timeout: 30000 }, async () => {
    await textIs(page, 'gainState', '当前设备回读：100%');
    await textIs(page, 'saveState', '当前固件仅支持 RAM 调节，重启恢复 100%');
    await idle(page);
    await page.evaluate(() => {
      const slider = document.getElementById('gain');
      slider.value = '40';
      slider.dispatchEvent(new Event('change'));
    });
    await textIs(page, 'gainState', '当前设备回读：40%');
    const stored = await simReport(page, 3);
    assert.deepEqual(stored.slice(0, 4), [3, 1, 40, 0]);
    assert.match(await page.evaluate(() => document.getElementById('log').textContent), /震动配置回读: 40%/);
  });

  test('the adaptive trigger switch is written and read back with the runtime status', { timeout: 30000 }, async () => {
    await textIs(page, 'triggerState', '已关闭');
    await idle(page);
    await page.evaluate(() => document.getElementById('triggerToggle').click());
    await textIs(page, 'triggerState', '已开启');
    assert.equal((await simReport(page, 9))[2], 1);
  });
});
