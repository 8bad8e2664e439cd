// Host wake, the board LED, idle hide and the receiver hotkeys against the real backend over the
// simulated receiver: each switch written and confirmed in the receiver, a failed save, and the
// hotkey mask changed one bit at a time.
import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';

import { openConnectedPage, simReport, textOfIs as textIs } from './lib/sim-host.mjs';

// Payload byte 7: configuration interface and gains; byte 42 bits 6 and 7: host wake, hotkeys;
// byte 47 bit 1: idle hide.
const CAPS = `${0x01 | 0x02} ${0x40 | 0x80} ${0x02}`;

const usable = (page, selector) => page.waitForFunction((s) => !document.querySelector(s).disabled, selector, { polling: 50, timeout: 15000 });

async function flip(page, selector, checked) {
  await usable(page, selector);
  await page.evaluate(([s, c]) => {
    const input = document.querySelector(s);
    input.checked = c;
    input.dispatchEvent(new Event('change', { bubbles: true }));
  }, [selector, checked]);
}

describe('host wake, board LED, idle hide and receiver hotkeys over the simulated receiver', { timeout: 110000 }, () => {
  let session;
  let host;
  let page;
  let errors;
  before(async () => {
    session = await openConnectedPage({ caps: CAPS, hash: '#appsettings' });
    ({ host, page, errors } = session);
  });
  after(() => session?.close());

  test('host wake and the board LED are switched off and confirmed by the receiver', { timeout: 30000 }, async () => {
    // On Linux the page follows each host-wake value with the system wake permission.
    assert.equal(await page.evaluate(() => typeof window.tovrenSyncHostWake), 'function');
    const suffix = ' · 系统唤醒权限已同步';
    await textIs(page, '[data-host-wake-state]', `已开启 · 设置保存在接收器${suffix}`);
    await textIs(page, '[data-board-led-state]', '已开启 · 设置保存在接收器');
    await flip(page, '[data-host-wake-toggle]', false);
    await textIs(page, '[data-host-wake-state]', `已关闭 · 设置保存在接收器${suffix}`);
    await flip(page, '[data-board-led-toggle]', false);
    await textIs(page, '[data-board-led-state]', '已关闭 · 设置保存在接收器');
    const r = await simReport(page, 30);
    assert.deepEqual([r[2], r[3], r[5]], [0, 2, 1], 'host wake off, saved, generation 1');
    assert.deepEqual([r[13], r[14], r[15], r[17]], [1, 0, 2, 1], 'LED off, saved, its own generation 1');
  });

  test('a host-wake save the receiver fails is unconfirmed with its error', { timeout: 30000 }, async () => {
    assert.equal(await host.sim('save-error 30 9'), 'ok');
    await flip(page, '[data-host-wake-toggle]', true);
    await textIs(page, '[data-host-wake-state]', '状态未确认：保存失败 (9)');
    assert.equal((await simReport(page, 30))[3], 3);
  });

  test('idle hide is switched on and confirmed by the receiver', { timeout: 30000 }, async () => {
    await textIs(page, '[data-idle-hide-state]', '已关闭 · 虚拟手柄常驻系统');
    await flip(page, '[data-idle-hide-toggle]', true);
    await textIs(page, '[data-idle-hide-state]', '已开启 · 手柄在线（断连后自动隐藏）');
    const r = await simReport(page, 45);
    assert.deepEqual([r[2], r[3], r[5]], [1, 2, 1], 'on, saved, generation 1');
  });

  test('a hotkey switch changes one bit of the receiver mask', { timeout: 30000 }, async () => {
    await textIs(page, '[data-hotkeys-summary]', '10 / 10 组已开启');
    await textIs(page, '[data-hotkeys-state]', '开关保存在接收器，四种 USB 模式共用');
    await flip(page, '[data-hotkey-bit="7"]', false);
    await textIs(page, '[data-hotkeys-summary]', '9 / 10 组已开启');
    await flip(page, '[data-hotkey-bit="2"]', false);
    await textIs(page, '[data-hotkeys-summary]', '8 / 10 组已开启');
    const r = await simReport(page, 34);
    assert.equal(r[13] | (r[14] << 8), 0x3ff & ~(1 << 7) & ~(1 << 2));
    assert.deepEqual([r[2], r[5]], [2, 2], 'saved, two accepted changes');
    assert.deepEqual(errors, [], 'no uncaught page errors');
  });
});
