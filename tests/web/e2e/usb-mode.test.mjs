// The USB output mode against the real backend over the simulated receiver: the mode read at
// connect, and a switch the receiver confirms but never restarts for, which holds the page lock
// for 3 s and then asks for a reconnect.
import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';

import { openConnectedPage, simReport, textOfIs as textIs } from './lib/sim-host.mjs';

// Payload byte 7: configuration interface and gains; byte 40 bit 5: USB mode switching.
const CAPS = `${0x01 | 0x02} 0 0 ${0x20}`;

describe('USB output mode over the simulated receiver', { timeout: 110000 }, () => {
  let session;
  let host;
  let page;
  let errors;
  before(async () => {
    session = await openConnectedPage({ caps: CAPS });
    ({ host, page, errors } = session);
  });
  after(() => session?.close());

  test('a confirmed switch keeps the page locked until the restart time has passed', { timeout: 30000 }, async () => {
    await textIs(page, '#usbModeState', '当前：DS5');
    // Checked and chosen in one task: a passive read between two page calls would take the lock
    // and the switch would be refused.
    await page.waitForFunction(() => {
      const list = document.getElementById('usbMode');
      if (list.disabled || window.configBusy !== false) return false;
      list.value = '1';
      list.dispatchEvent(new Event('change', { bubbles: true }));
      return true;
    }, null, { polling: 50, timeout: 15000 });
    await textIs(page, '#usbModeState', '当前：DS5 · 正在切至 Xbox，重启后请重新连接');
    assert.equal(await page.evaluate(() => window.configBusy), true, 'the pending switch holds the lock');
    const r = await simReport(page, 16);
    assert.deepEqual([r[2], r[3]], [0, 1], 'still DS5, Xbox pending in the receiver');

    await textIs(page, '#usbModeState', '切换结果待确认，请重新连接接收器');
    await page.waitForFunction(() => window.configBusy === false, null, { polling: 50, timeout: 15000 });
    assert.equal(await page.evaluate(() => document.getElementById('usbMode').disabled), true, 'switching waits for a reconnect');
    assert.deepEqual(errors, [], 'no uncaught page errors');
  });
});
