// The full configuration of report 25 against the simulated receiver: the pages read the whole
// block, a changed block is saved, and the repair of the recovery mode writes the working
// block back as the saved one.
import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';

import { launchChromium } from './lib/harness.mjs';
import { startSimHost } from './lib/sim-host.mjs';

// Gains (bit 1) make the receiver selectable; byte 42 bit 2 offers the full configuration.
const CAPS = '3 4';

const lineIs = (page, text) => page.waitForFunction((t) => {
  const el = document.getElementById('result');
  return el.textContent === t && el.dataset.connected === 'true';
}, text, { polling: 50, timeout: 15000 });

async function control(host, line) {
  assert.equal(await host.sim(line), 'ok', `sim ${line}`);
}

// The raw header of report 25 and the block, read in one queue job.
const readFull = (page) => page.evaluate(() => window.tovrenHidQueue.run(window.selectedDevice, async (d) => {
  const { block, unsaved } = await window.__tovrenTest.presets.fullConfig.read(d);
  const view = await d.receiveFeatureReport(25);
  const h = new Uint8Array(view.buffer, view.byteOffset, view.byteLength);
  return { length: block.length, ble: block[68], reserve: block[990], unsaved,
    state: h[2], revision: h[9] | (h[10] << 8), error: h[13] };
}));

describe('full configuration over the simulated receiver', { timeout: 110000 }, () => {
  let host;
  let browser;
  let page;
  before(async () => {
    host = await startSimHost();
    await control(host, `caps ${CAPS}`);
    browser = await launchChromium();
    page = await browser.newPage();
    page.on('dialog', (dialog) => dialog.accept());
    await page.goto(host.url);
    await page.waitForFunction(() => Boolean(window.__tovrenTest?.connection && window.__tovrenTest.presets?.fullConfig));
  });
  after(async () => {
    await browser?.close();
    await host?.stop();
  });

  test('the pages read the whole block page by page', { timeout: 30000 }, async () => {
    await lineIs(page, '连接成功');
    const full = await readFull(page);
    assert.deepEqual({ length: full.length, ble: full.ble, reserve: full.reserve, revision: full.revision },
      { length: 998, ble: 4, reserve: 50, revision: 1 });
  });

  test('a changed block is saved with the save commit and read back', { timeout: 30000 }, async () => {
    const saved = await page.evaluate(() => window.tovrenHidQueue.run(window.selectedDevice, async (d) => {
      const { block, unsaved } = await window.__tovrenTest.presets.fullConfig.read(d);
      const next = Uint8Array.from(block);
      next[68] = 2;
      await window.__tovrenTest.presets.fullConfig.write(d, next, { persist: true });
      return { unsaved, ble: (await window.__tovrenTest.presets.fullConfig.read(d)).block[68] };
    }, { lockUI: true }));
    assert.equal(saved.ble, 2);
    assert.ok(saved.unsaved.includes('按键映射'), 'the simulated mapping was never saved');
    const full = await readFull(page);
    assert.deepEqual({ state: full.state, revision: full.revision }, { state: 2, revision: 2 });
  });

  test('the repair in the recovery mode saves the working block and reconnects', { timeout: 40000 }, async () => {
    // The recovery mode needs both: a locked status and a failed loopback round.
    await control(host, 'full-config 3 -5 0');
    await control(host, 'loopback-corrupt 1');
    await page.waitForFunction(() => window.configBusy === false && !document.getElementById('test').disabled,
      null, { polling: 50, timeout: 15000 });
    await page.evaluate(() => document.getElementById('test').click());
    await lineIs(page, '配置恢复受限模式');
    await page.waitForFunction(() => !document.getElementById('configRepair').disabled, null, { polling: 50, timeout: 15000 });
    await page.evaluate(() => document.getElementById('configRepair').click());
    await lineIs(page, '连接成功');
    assert.equal(await page.evaluate(() => window.tovrenRecoveryActive), false);
    const full = await readFull(page);
    assert.deepEqual({ length: full.length, state: full.state, error: full.error, revision: full.revision },
      { length: 998, state: 2, error: 0, revision: 3 });
  });
});
