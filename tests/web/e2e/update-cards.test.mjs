// The settings view's update cards on the real page through the test host, with the update
// commands answered here: the start-up health confirmation, the smoke-test run that never checks,
// and an automatic check that finds a console update and offers its install.
import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';

import { launchChromium, startTestHost } from './lib/harness.mjs';
import { startSimHost } from './lib/sim-host.mjs';

const WAIT = { polling: 50, timeout: 15000 };
const SHA = 'a'.repeat(64);
const status = (over = {}) => ({
  consoleAvailable: false, receiverPending: false, acceptedSequence: 7, currentVersion: '0.4.38', source: 'https://u.example/',
  sources: ['https://u.example/'], sequence: null, artifacts: [], warning: null, ...over,
});
const found = status({
  consoleAvailable: true, sequence: 8,
  artifacts: [{ kind: 'console-linux-x86_64-appimage', version: '0.4.40', path: `objects/${SHA}.appimage`, bytes: 4096, sha256: SHA }],
});

describe('update cards through the test host', { timeout: 120000 }, () => {
  let browser;
  const hosts = [];
  before(async () => {
    browser = await launchChromium();
  });
  after(async () => {
    await browser?.close();
    for (const host of hosts) await host.stop();
  });

  // Opens the settings view with the given answers (name -> value) for the commands the test
  // host does not serve; every call is recorded. Each page gets a host of its own: the stored
  // page values (the schedule record among them) live in the host's user data.
  async function open(answers, { sim = false } = {}) {
    const host = sim ? await startSimHost() : await startTestHost();
    hosts.push(host);
    // A receiver with the gains capability is the one the page selects.
    if (sim) assert.equal(await host.sim('caps 3 4'), 'ok');
    const page = await browser.newPage();
    const calls = [];
    await page.route('**/__bridge/invoke', async (route) => {
      const { name, args } = JSON.parse(route.request().postData() ?? '{}');
      if (!Object.hasOwn(answers, name)) return route.continue();
      calls.push([name, args]);
      return route.fulfill({ contentType: 'application/json', body: JSON.stringify({ ok: true, value: answers[name] }) });
    });
    await page.addInitScript(() => { window.__TOVREN_PLATFORM__ = 'linux'; });
    await page.goto(`${host.url}#appsettings`);
    await page.waitForFunction(() => document.documentElement.dataset.dashboard === 'ready', null, WAIT);
    const count = (name) => calls.filter(([n]) => n === name).length;
    return { page, calls, count, host };
  }

  const text = (page, id) => page.$eval(`#${id}`, (e) => e.textContent);

  test('start-up: confirmed once without a warning, not at all with one', { timeout: 60000 }, async () => {
    const plain = await open({ app_mode: false, signed_update_status: status(), signed_update_ready: null, signed_update_check: status() });
    await plain.page.waitForFunction(() => document.getElementById('signedUpdateState').textContent !== '', null, WAIT);
    await plain.page.evaluate(() => window.tovrenOnlineUpdates.startupCheck({ delay: 0 }));
    assert.equal(plain.count('signed_update_ready'), 1);
    assert.equal(plain.count('signed_update_status'), 1);
    assert.deepEqual(await plain.page.evaluate(() => window.tovrenStartupErrors), []);
    await plain.page.close();

    const warned = await open({ app_mode: false, signed_update_status: status({ warning: 'Invalid source text' }), signed_update_ready: null, signed_update_check: status() });
    await warned.page.waitForFunction(() => document.getElementById('signedUpdateState').textContent === 'Invalid source text', null, WAIT);
    await warned.page.evaluate(() => window.tovrenOnlineUpdates.startupCheck({ delay: 0 }));
    assert.equal(warned.count('signed_update_status'), 1);
    assert.equal(warned.count('signed_update_ready'), 0);
    await warned.page.close();
  });

  test('the smoke-test run never checks automatically', { timeout: 60000 }, async () => {
    const smoke = await open({ app_mode: true, signed_update_status: status(), signed_update_ready: null, signed_update_check: found });
    await smoke.page.waitForFunction(() => document.getElementById('signedUpdateState').textContent !== '', null, WAIT);
    for (let i = 0; i < 3; i++) await smoke.page.evaluate(() => window.tovrenOnlineUpdates.startupCheck({ delay: 0 }));
    await smoke.page.evaluate(() => document.dispatchEvent(new Event('visibilitychange')));
    assert.equal(smoke.count('signed_update_check'), 0);
    assert.equal(await smoke.page.isHidden('#signedUpdateInstall'), true);
    await smoke.page.close();
  });

  test('an automatic check shows the new console version and offers the install', { timeout: 60000 }, async () => {
    const run = await open({
      app_mode: false, signed_update_status: status(), signed_update_ready: null, signed_update_check: found, signed_update_notes: null,
    });
    await run.page.waitForFunction(() => document.getElementById('signedUpdateConsoleState').textContent.startsWith('发现新版本 '), null, WAIT);
    assert.equal(await text(run.page, 'signedUpdateConsoleState'), '发现新版本 0.4.40');
    assert.equal(await run.page.isVisible('#signedUpdateInstall'), true);
    assert.equal(await run.page.isEnabled('#signedUpdateInstall'), true);
    assert.equal(await run.page.isVisible('#settingsUpdateDot'), true);
    assert.equal(await run.page.getAttribute('.app-nav-desktop a[href="#appsettings"]', 'title'), '设置（发现可用更新）');
    await run.page.waitForFunction(() => document.getElementById('signedUpdateState').textContent === '检查完成。', null, WAIT);
    assert.equal(run.count('signed_update_check'), 1);
    const stored = await run.page.evaluate(() => JSON.parse(localStorage.getItem('tovren.updateCheck.schedule.v1')));
    assert.deepEqual(stored.consoleUpdate, { version: '0.4.40', currentVersion: '0.4.38' });
    assert.deepEqual(await run.page.evaluate(() => window.tovrenStartupErrors), []);
    await run.page.close();
  });

  test('the connected receiver is read through the page queue and its layout judged', { timeout: 60000 }, async () => {
    // The simulated receiver answers report 42 with its address only: layout 0, no version.
    const run = await open({ app_mode: false, signed_update_status: status(), signed_update_ready: null, signed_update_check: status({ sequence: 8 }) }, { sim: true });
    await run.page.waitForFunction(() => document.getElementById('signedUpdateReceiverState').textContent.includes('当前设备尚未采用密文升级布局'), null, WAIT);
    assert.equal(await text(run.page, 'signedUpdateReceiverState'), '已发布最新版本：暂时无法检查（当前设备尚未采用密文升级布局）');
    assert.equal(await text(run.page, 'signedUpdateReceiverConnection'), '当前固件版本：—');
    const reads = await run.page.evaluate(() => window.__WVHOST__.invoke('test_host_sim_calls', { op: 'get', report: 42 }));
    assert.ok(reads >= 1, `report 42 read ${reads} times`);
    assert.equal(run.count('signed_update_device_check'), 0, 'no lookup for a layout without encrypted updates');

    // The receiver button hands over to the page's USB update dialog, which shows the card's check.
    const checks = run.count('signed_update_check');
    await run.page.click('#signedUpdateReceiverInstall');
    await run.page.waitForFunction(() => document.getElementById('usbOtaDialog')?.open === true, null, WAIT);
    await run.page.waitForFunction(() => document.getElementById('usbOtaVersions').textContent.includes(' · 已发布最新版本：'), null, WAIT);
    assert.match(await text(run.page, 'usbOtaVersions'), /^当前固件版本：.+ · 已发布最新版本：.+$/);
    assert.equal(run.count('signed_update_check'), checks + 1, 'the hand-off runs one online check');
    assert.deepEqual(await run.page.evaluate(() => window.tovrenStartupErrors), []);
    await run.page.close();
  });
});
