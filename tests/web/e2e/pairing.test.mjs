// The controller pairing panel against the real backend over the simulated receiver: pairing
// started and cancelled, and an unbinding action that waits for the confirmation box.
import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';

import { openConnectedPage, simReport, simSends as sends, textOfIs as textIs } from './lib/sim-host.mjs';

// Payload byte 7: configuration interface and gains; byte 47 bit 7: pairing under page control.
const CAPS = `${0x01 | 0x02} 0 ${0x80}`;

async function press(page, selector) {
  await page.waitForFunction((s) => {
    const b = document.querySelector(s);
    return b && !b.disabled && !b.hidden;
  }, selector, { polling: 50, timeout: 15000 });
  await page.evaluate((s) => document.querySelector(s).click(), selector);
}

describe('controller pairing over the simulated receiver', { timeout: 110000 }, () => {
  let session;
  let host;
  let page;
  let errors;
  before(async () => {
    session = await openConnectedPage({ caps: CAPS, hash: '#appsettings' });
    ({ host, page, errors } = session);
  });
  after(() => session?.close());

  test('pairing is started and cancelled, each confirmed by the receiver', { timeout: 30000 }, async () => {
    await textIs(page, '[data-host-switch-badge]', 'PC + QKV 双主机');
    await textIs(page, '[data-host-switch-status]', '设置与状态直接从接收器读取。');
    await press(page, '[data-host-action="1"]');
    await textIs(page, '[data-host-switch-status]', '已进入配对模式（蓝灯呼吸），请长按手柄顶部 SYNC。');
    await textIs(page, '[data-host-switch-badge]', '等待手柄 SYNC 配对…');
    await press(page, '[data-host-action="2"]');
    await textIs(page, '[data-host-switch-status]', '已取消本次配对。');
    await textIs(page, '[data-host-switch-badge]', 'PC + QKV 双主机');
    const r = await simReport(page, 44);
    assert.deepEqual([r[5], r[6], r[9]], [3, 2, 3], 'cancel done, two accepted commands');
  });

  test('unbinding the PC is sent only after the confirmation', { timeout: 30000 }, async () => {
    const before44 = await sends(page, 44);
    await press(page, '[data-host-action="5"]');
    await textIs(page, '[data-host-switch-question]',
      '确认「仅解绑 PC（保留 QKV）」？将从手柄移除本 PC 密钥并仅保留 QKV，随后接收器会移除本地绑定并断连。');
    assert.equal(await sends(page, 44), before44, 'nothing sent before the answer');
    await press(page, '[data-host-switch-yes]');
    await textIs(page, '[data-host-switch-status]', '已仅解绑 PC 接收器并保留 QKV 记录。');
    await textIs(page, '[data-host-switch-badge]', '未绑定');
    const r = await simReport(page, 44);
    assert.equal(await sends(page, 44), before44 + 1);
    assert.deepEqual([r[2], r[5], r[6], r[9]], [0x42, 3, 5, 4], 'console record and controller kept, PC unbound');
    assert.deepEqual(errors, [], 'no uncaught page errors');
  });
});
