// Every view and tab of the console, connected to the simulated receiver, in the dark and the light
// theme at 1280×800: the pictures land in BUILD/screenshots for a reviewer to look at. The run fails
// when the page throws, a request fails or an asset answers with an error status.
import assert from 'node:assert/strict';
import { mkdirSync, rmSync, statSync } from 'node:fs';
import { join } from 'node:path';
import { after, before, describe, test } from 'node:test';

import { buildDir, launchChromium } from './lib/harness.mjs';
import { startSimHost, textOfIdIs } from './lib/sim-host.mjs';

// Payload bytes 7, 42, 47 and 40: the features whose cards the simulated receiver fills (mapping,
// dead zones, gains, runtime status; automation, standby, wake; idle hide, back paddles, host
// switch; LED slots, USB mode).
const CAPS = '115 112 194 48';
const VIEWS = [
  ['controls', 'controls', ['mapping', 'sticks', 'calibration', 'triggers']],
  ['vibration', 'vibration', ['main', 'linear', 'audio']],
  ['presets', 'presets', ['custom', 'leds', 'files']],
  ['automation', 'automation', ['turbo', 'macro']],
  ['games', null, [null]],
  ['appsettings', null, [null]],
];
const out = join(buildDir, 'screenshots');

describe('screenshots of every view in both themes', { timeout: 180000 }, () => {
  let host;
  let browser;
  before(async () => {
    rmSync(out, { recursive: true, force: true });
    mkdirSync(out, { recursive: true });
    host = await startSimHost();
    assert.equal(await host.sim(`caps ${CAPS}`), 'ok');
    browser = await launchChromium();
  });
  after(async () => {
    await browser?.close();
    await host?.stop();
  });

  test('each view and tab, dark then light, without a page error or a failed request', { timeout: 150000 }, async () => {
    const page = await browser.newPage({ viewport: { width: 1280, height: 800 } });
    const faults = [];
    let watching = true;
    page.on('pageerror', (error) => faults.push(`page error: ${error.message}`));
    // Closing the page at the end aborts the pending event poll; only what fails before counts.
    page.on('requestfailed', (request) => {
      if (watching) faults.push(`request failed: ${request.url()} ${request.failure()?.errorText}`);
    });
    page.on('response', (response) => {
      if (response.status() >= 400) faults.push(`HTTP ${response.status()}: ${response.url()}`);
    });
    await page.goto(host.url);
    await textOfIdIs(page, 'result', '连接成功');
    await page.waitForFunction(() => window.configBusy === false, null, { polling: 50, timeout: 15000 });
    // The pictures are part of what is judged: every one must have loaded.
    await page.waitForFunction(() => [...document.images].every((img) => img.complete), null, { polling: 50, timeout: 15000 });
    assert.deepEqual(await page.evaluate(() => [...document.images].filter((img) => img.naturalWidth === 0).map((img) => img.src)), []);

    const written = [];
    for (const theme of ['dark', 'light']) {
      if (theme === 'light') await page.click('#themeToggle');
      await page.waitForFunction((t) => (document.documentElement.dataset.theme ?? 'dark') === t, theme);
      for (const [view, tabAttr, tabs] of VIEWS) {
        await page.evaluate((v) => { location.hash = `#${v}`; }, view);
        await page.waitForFunction((v) => document.body.dataset.appView === v, view);
        for (const tab of tabs) {
          if (tab) {
            await page.click(`button[data-${tabAttr}-tab="${tab}"]`);
            await page.waitForFunction(([a, t]) => document.querySelector(`button[data-${a}-tab="${t}"]`)
              .getAttribute('aria-pressed') === 'true', [tabAttr, tab]);
          }
          // The cards fade in as a view opens; the picture is taken once they stand still.
          await page.waitForFunction(() => document.getAnimations().every((a) => a.playState !== 'running'));
          const file = join(out, `${[view, tab, theme].filter(Boolean).join('-')}.png`);
          await page.screenshot({ path: file, animations: 'disabled' });
          written.push(file);
        }
      }
    }
    watching = false;
    assert.deepEqual(faults, []);
    assert.equal(written.length, 28);
    for (const file of written) assert.ok(statSync(file).size > 10000, `${file} holds a picture`);
    await page.close();
  });
});
