// A receiver without the gains capability (the simulated receiver's default, capabilities 0x01)
// passes the connection test but is never selected. Auto-connect must not test it again every
// cycle: over 15 s the page writes report 2 (the loopback) for one test only, until the receiver
// is replaced.
import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';

import { launchChromium } from './lib/harness.mjs';
import { simSends, startSimHost } from './lib/sim-host.mjs';

const LOOPBACK = 2;
const WINDOW_MS = 15000;
const WAIT = { polling: 50, timeout: 15000 };

const connectedTestOnly = (page) => page.waitForFunction(() => {
  const el = document.getElementById('result');
  return el.textContent === '连接成功' && el.dataset.connected === 'true' && !document.getElementById('test').disabled
    && window.configBusy === false;
}, null, WAIT);

// Counts the attempts the connect flow starts ("等待选择设备…" shows at the start of each).
function countAttempts() {
  window.__attempts = 0;
  window.__connectedEvents = 0;
  window.addEventListener('tovren-receiver-connected', () => { window.__connectedEvents += 1; });
  const line = document.getElementById('result');
  new MutationObserver(() => { if (line.textContent === '等待选择设备…') window.__attempts += 1; })
    .observe(line, { childList: true, characterData: true, subtree: true });
}

describe('auto-connect and a receiver that can only be tested', { timeout: 90000 }, () => {
  let host;
  let browser;
  let page;
  before(async () => {
    host = await startSimHost();
    browser = await launchChromium();
    page = await browser.newPage();
    await page.goto(host.url);
    await page.waitForFunction(() => Boolean(window.__tovrenTest?.connection && document.getElementById('result')));
    await page.evaluate(countAttempts);
  });
  after(async () => {
    await browser?.close();
    await host?.stop();
  });

  test('one connection test in 15 s, not one every cycle; a replaced receiver is tested once again', { timeout: 70000 }, async () => {
    await connectedTestOnly(page);
    const first = await simSends(page, LOOPBACK);
    assert.ok(first > 0, 'the connection test wrote report 2');
    const attempts = await page.evaluate(() => window.__attempts);
    // The observation window: five auto-connect cycles.
    await new Promise((resolve) => setTimeout(resolve, WINDOW_MS));
    assert.equal(await simSends(page, LOOPBACK), first, 'report-2 writes over 15 s');
    assert.equal(await page.evaluate(() => window.__attempts), attempts);
    assert.deepEqual(await page.evaluate(() => [document.getElementById('result').textContent, window.selectedDevice,
      window.__connectedEvents]), ['连接成功', null, 0]);

    // The same receiver under a new connection is a new receiver for the page: tested once.
    assert.equal(await host.sim('replug'), 'ok');
    await page.waitForFunction((n) => window.__attempts > n, attempts, WAIT);
    await connectedTestOnly(page);
    const second = await simSends(page, LOOPBACK);
    assert.equal(second, 2 * first);
    await new Promise((resolve) => setTimeout(resolve, 6500));
    assert.equal(await simSends(page, LOOPBACK), second, 'report-2 writes after the replug');
    assert.equal(await page.evaluate(() => window.selectedDevice), null);
  });
});
