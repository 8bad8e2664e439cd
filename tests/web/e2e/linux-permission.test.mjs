// The Linux permission notice over the test host: a receiver node this user may not open shows
// the notice and the repair button; a refused repair shows the helper's words, a repair that
// succeeds brings the receiver in and the notice goes.
import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';

import { launchChromium } from './lib/harness.mjs';
import { untilPage } from './lib/page-poll.mjs';
import { startSimHost, textOfIdIs } from './lib/sim-host.mjs';

const BLOCKED = '无法访问接收器：当前用户没有接收器设备的读写权限。';
const HELPER_FAILED = '写入设备规则失败：/etc/udev/rules.d/70-tovren-receiver.rules: Read-only file system';
const WAIT = { polling: 50, timeout: 15000 };

// Every text the connection line has shown, so one replaced at once is still seen.
function watchLine() {
  window.__lines = [];
  const line = document.getElementById('result');
  new MutationObserver(() => { window.__lines.push(line.textContent); })
    .observe(line, { childList: true, characterData: true, subtree: true });
}
const lineShown = (page, text) => page.waitForFunction((t) => window.__lines.includes(t), text, WAIT);
const repairs = (page) => page.evaluate(() => window.__WVHOST__.invoke('test_host_permission_repairs', {}));

async function control(host, line) {
  assert.equal(await host.sim(line), 'ok', `sim ${line}`);
}

describe('the Linux permission notice', { timeout: 110000 }, () => {
  let host;
  let browser;
  let page;
  const errors = [];
  before(async () => {
    // The receiver is known to the simulator (gains make it selectable) but its node refuses us.
    host = await startSimHost([]);
    for (const line of ['plug', 'caps 3 4', 'unplug', 'permission-block']) await control(host, line);
    browser = await launchChromium();
    page = await browser.newPage();
    page.on('pageerror', (error) => errors.push(error.message));
    await page.goto(host.url);
    await page.waitForFunction(() => Boolean(document.getElementById('result')));
    await page.evaluate(watchLine);
  });
  after(async () => {
    await browser?.close();
    await host?.stop();
  });

  test('a refused receiver node shows the notice and the repair button', { timeout: 30000 }, async () => {
    await textOfIdIs(page, 'result', BLOCKED);
    await textOfIdIs(page, 'hidPermissionRepair', '修复设备权限');
    assert.equal(await page.evaluate(() => document.getElementById('result').nextElementSibling?.id), 'hidPermissionRepair');
    assert.deepEqual(await page.evaluate(() => navigator.hid.getDevices()), []);
    assert.equal(await repairs(page), 0);
  });

  test('a repair the helper fails shows its words and runs it once', { timeout: 30000 }, async () => {
    await control(host, `repair-result 1 ${HELPER_FAILED}`);
    await page.click('#hidPermissionRepair');
    await lineShown(page, '正在请求系统授权修复 Linux 设备权限…');
    await lineShown(page, `权限修复未完成：${HELPER_FAILED}`);
    await page.waitForFunction(() => {
      const b = document.getElementById('hidPermissionRepair');
      return b && !b.disabled && b.textContent === '修复设备权限';
    }, null, WAIT);
    assert.equal(await repairs(page), 1);
  });

  test('a repair that succeeds brings the receiver in and the notice goes', { timeout: 40000 }, async () => {
    await control(host, 'repair-result 0');
    await page.evaluate(() => { window.__lines = []; });
    await page.click('#hidPermissionRepair');
    await textOfIdIs(page, 'result', '连接成功');
    await page.waitForFunction(() => document.getElementById('hidPermissionRepair') === null, null, WAIT);
    await untilPage(page, async () => (await navigator.hid.getDevices()).length === 1);
    assert.ok(await page.evaluate(() => window.__lines.includes('正在请求系统授权修复 Linux 设备权限…')));
    assert.equal(await repairs(page), 2);
    assert.deepEqual(errors, []);
  });
});
