// The USB output mode against the real backend over the simulated receiver: the mode read at
// connect, and a switch the receiver confirms but never restarts for, which holds the page lock
// for 3 s and then asks for a reconnect.
import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';

import { launchChromium } from './lib/harness.mjs';
import { startSimHost } from './lib/sim-host.mjs';

// Payload byte 7: configuration interface and gains; byte 40 bit 5: USB mode switching.
const CAPS = `${0x01 | 0x02} 0 0 ${0x20}`;

const textIs = (page, selector, text) => page.waitForFunction(([s, t]) => document.querySelector(s)?.textContent === t,
  [selector, text], { polling: 50, timeout: 15000 });
const simReport = (page, report) => page.evaluate((r) => window.__WVHOST__.invoke('test_host_sim_report', { report: r }), report);

describe('USB output mode over the simulated receiver', { timeout: 110000 }, () => {
  let host;
  let browser;
  let page;
  const errors = [];
  before(async () => {
    host = await startSimHost();
    assert.equal(await host.sim(`caps ${CAPS}`), 'ok');
    browser = await launchChromium();
    page = await browser.newPage();
    page.on('pageerror', (error) => errors.push(error.message));
    await page.goto(host.url);
    await textIs(page, '#result', '连接成功');
  });
  after(async () => {
    await browser?.close();
    await host?.stop();
  });

  test('a confirmed switch keeps the page locked until the restart time has passed', { timeout: 30000 }, async () => {
    await textIs(page, '#usbModeState', '当前：DS5');
    await page.waitForFunction(() => !document.getElementById('usbMode').disabled && window.configBusy === false,
      null, { polling: 50, timeout: 15000 });
    await page.evaluate(() => {
      const list = document.getElementById('usbMode');
      list.value = '1';
      list.dispatchEvent(new Event('change', { bubbles: true }));
    });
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
