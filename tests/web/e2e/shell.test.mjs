// A new user's first steps in the console through the test host: open it, move between views and
// tabs, switch the theme, and have the window's close request answered by the page.
import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';

import { launchChromium, startTestHost } from './lib/harness.mjs';

// The test host serves the real dispatcher without the shell's own commands; these calls are
// answered and recorded here so the page's answer to the close request can be checked.
const ANSWERED = new Set(['app_mode', 'hid_ui_guard', 'close_window', 'app_quit', 'hid_status']);

describe('page shell through the test host', { timeout: 90000 }, () => {
  let host;
  let browser;
  before(async () => {
    host = await startTestHost();
    browser = await launchChromium();
  });
  after(async () => {
    await browser?.close();
    await host?.stop();
  });

  test('open the console, switch views, answer the close request', { timeout: 60000 }, async () => {
    const page = await browser.newPage();
    const calls = [];
    let closeAnswered;
    const closeCall = new Promise((resolve) => { closeAnswered = resolve; });
    await page.route('**/__bridge/invoke', async (route) => {
      const { name, args } = JSON.parse(route.request().postData() ?? '{}');
      if (!ANSWERED.has(name)) return route.continue();
      calls.push([name, args]);
      if (name === 'close_window') closeAnswered();
      const value = name === 'app_mode' ? false : null;
      return route.fulfill({ contentType: 'application/json', body: JSON.stringify({ ok: true, value }) });
    });
    await page.goto(host.url);
    await page.waitForFunction(() => document.documentElement.dataset.appMode === 'normal');
    assert.equal(await page.title(), '◎ 按键与摇杆 · TOVREN');
    assert.equal(await page.isVisible('#controllerPreviewTitle'), true);
    assert.equal(await page.isVisible('#vibrationTitle'), false);

    await page.click('a[href="#vibration"]');
    await page.waitForFunction(() => document.body.dataset.appView === 'vibration');
    assert.equal(await page.title(), '≋ 震动调节 · TOVREN');
    assert.equal(await page.isVisible('#vibrationTitle'), true);
    assert.equal(await page.isVisible('#controllerPreviewTitle'), false);
    await page.click('button[data-vibration-tab="audio"]');
    assert.equal(await page.isVisible('#audioConversionTitle'), true);
    assert.equal(await page.isVisible('#vibrationTitle'), false);

    await page.click('.app-nav-desktop a[href="#appsettings"]');
    await page.waitForFunction(() => document.title === '⚙ 设置 · TOVREN');
    assert.equal(await page.isVisible('#appSettingsTitle'), true);

    await page.click('#themeToggle');
    assert.equal(await page.getAttribute('html', 'data-theme'), 'light');
    assert.equal(await page.evaluate(() => localStorage.getItem('tovren.theme')), 'light');

    const before = calls.length;
    host.emit('native-close-requested', null);
    await closeCall;
    // The guard's own 1.5 s refresh may come in between; the answer ends with its release and the close.
    const since = calls.slice(before);
    assert.deepEqual(since.slice(-2), [['hid_ui_guard', { active: false }], ['close_window', { keepAlive: false }]]);
    assert.deepEqual(since.slice(0, -2).filter(([name]) => name !== 'hid_ui_guard'), []);
    assert.deepEqual(await page.evaluate(() => window.tovrenStartupErrors), []);
    await page.close();
  });

  test('the periodic reconnect lists the receivers every 3 s, except while a receiver update works', async () => {
    const page = await browser.newPage();
    let listings = 0;
    await page.route('**/__bridge/invoke', async (route) => {
      const { name } = JSON.parse(route.request().postData() ?? '{}');
      if (!ANSWERED.has(name)) return route.continue();
      if (name === 'hid_status') listings += 1;
      const value = name === 'app_mode' ? false : null;
      return route.fulfill({ contentType: 'application/json', body: JSON.stringify({ ok: true, value }) });
    });
    // The page's timers run on a clock the test moves.
    await page.clock.install();
    await page.goto(host.url);
    await page.waitForFunction(() => document.documentElement.dataset.appMode === 'normal');
    const listed = async (count) => {
      for (let i = 0; i < 200 && listings < count; i++) await new Promise((r) => setTimeout(r, 25));
      return listings;
    };
    // Start-up lists once, then the reconnect starts with one cycle of its own.
    const atStart = await listed(2);
    assert.ok(atStart >= 2, `listed ${atStart} times at start`);
    await page.clock.runFor(3000);
    assert.equal(await listed(atStart + 1), atStart + 1);

    await page.evaluate(() => { window.tovrenReceiverUpdateState = { working: true }; });
    const beforeUpdate = listings;
    await page.clock.runFor(9000);
    await page.evaluate(() => new Promise((r) => requestAnimationFrame(() => r())));
    assert.equal(listings, beforeUpdate, 'no listing while the update works');

    await page.evaluate(() => { window.tovrenReceiverUpdateState = { working: false }; });
    await page.clock.runFor(3000);
    assert.equal(await listed(beforeUpdate + 1), beforeUpdate + 1);
    await page.close();
  });
});
