// The receiver USB update dialog as the shipped main page carries it, in Chromium on the test host:
// the dialog and its globals are there, the update card's hand-off opens it, the report-42 module
// it loads on first use resolves inside the bundle, and it closes again.
import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';

import { launchChromium, startTestHost } from './lib/harness.mjs';

describe('receiver USB update dialog in Chromium', { timeout: 90000 }, () => {
  let browser;
  let host;
  before(async () => {
    [browser, host] = await Promise.all([launchChromium(), startTestHost()]);
  });
  after(async () => {
    await browser?.close();
    await host?.stop();
  });

  test('opens through the panel, checks a chosen file with the lazily loaded module, and closes', async () => {
    const page = await (await browser.newContext()).newPage();
    const errors = [];
    page.on('pageerror', (error) => errors.push(error.message));
    await page.goto(host.url);
    await page.waitForFunction(() => document.documentElement.dataset.dashboard === 'ready' &&
      window.tovrenReceiverUpdatePanel, null, { polling: 50, timeout: 15000 });

    const opened = await page.evaluate(async () => {
      window.__uiStates = [];
      window.addEventListener('tovren-ota-ui-state', (event) => window.__uiStates.push(event.detail));
      // Without an update object the automatic update names the local road.
      window.tovrenOnlineUpdates = undefined;
      const dialog = document.getElementById('usbOtaDialog');
      const before = dialog.open;
      const ok = await window.tovrenReceiverUpdatePanel.open({ preview: false });
      return { before, ok, open: dialog.open, state: { ...window.tovrenReceiverUpdateState },
        epoch: window.tovrenReceiverUpdatePanel.operationEpoch };
    });
    assert.deepEqual(opened, { before: false, ok: true, open: true, state: { blocked: false, working: false }, epoch: 0 });

    await page.click('#usbOtaAuto');
    await page.waitForFunction(() => document.getElementById('usbOtaMessage').textContent !== '', null, { timeout: 15000 });
    assert.equal(await page.textContent('#usbOtaMessage'), '在线更新尚未就绪；可在高级选项选择本地文件');

    // A file that is no application image: the plain module's own check answers.
    await page.click('#usbOtaAdvanced summary');
    await page.setInputFiles('#usbOtaFirmwareFile', { name: 'app.bin', mimeType: 'application/octet-stream',
      buffer: Buffer.alloc(100, 1) });
    await page.waitForFunction(() => document.getElementById('usbOtaMessage').textContent === '文件大小不符合应用分区要求',
      null, { timeout: 15000 });

    await page.click('#usbOtaClose');
    const closed = await page.evaluate(() => ({
      open: document.getElementById('usbOtaDialog').open,
      epoch: window.tovrenReceiverUpdatePanel.operationEpoch,
      last: window.__uiStates.at(-1),
      sawWorking: window.__uiStates.some((s) => s.working),
    }));
    assert.deepEqual(closed, { open: false, epoch: 2, last: { working: false, blocked: false, open: false }, sawWorking: true });
    assert.deepEqual(errors, []);
  });
});
