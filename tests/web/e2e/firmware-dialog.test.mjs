// The serial flashing dialog of the real main page through the test host: it opens with the
// shipped built-in list, and the flasher it loads on demand arrives as the setup script's chunks.
import assert from 'node:assert/strict';
import { mkdtempSync, readFileSync } from 'node:fs';
import { join } from 'node:path';
import { tmpdir } from 'node:os';
import { after, before, describe, test } from 'node:test';

import { buildDir, openSettingsView } from './lib/harness.mjs';

const SETUP_SCRIPT = './c.671ec9e2d66b877d.js';

describe('serial flashing in the page host', { timeout: 90000 }, () => {
  let host;
  let browser;
  let page;
  const requested = [];
  before(async () => {
    ({ host, browser, page } = await openSettingsView(mkdtempSync(join(tmpdir(), 'tovren-flash-'))));
    page.on('request', (request) => requested.push(new URL(request.url()).pathname));
  });
  after(async () => {
    await browser?.close();
    await host?.stop();
  });

  test('every chunk the build lists is served', async () => {
    const manifest = readFileSync(join(buildDir, 'web', 'dist', 'manifest.tsv'), 'utf8');
    const chunks = manifest.split('\n').map((line) => line.split('\t')[0]).filter((path) => path?.startsWith('/chunks/'));
    assert.ok(chunks.length > 0);
    for (const path of chunks) {
      const response = await fetch(`${host.origin}/${host.token}${path}`);
      assert.equal(response.status, 200, path);
      assert.match(response.headers.get('content-type'), /^text\/javascript/, path);
      await response.arrayBuffer();
    }
  });

  test('the dialog opens with only local files, and the flasher loads from its chunks', async () => {
    await page.click('#firmwareOpen');
    await page.waitForFunction(() => document.getElementById('firmwareState').textContent !== '', null, { polling: 50, timeout: 10000 });
    const shown = await page.evaluate(() => ({
      open: document.getElementById('firmwareDialog').open,
      state: document.getElementById('firmwareState').textContent,
      use: document.getElementById('bundledFirmwareUse').disabled,
      connect: document.getElementById('flashConnect').disabled,
      active: window.tovrenFlashState.active,
      busy: window.configBusy,
    }));
    assert.deepEqual(shown, { open: true, state: '此构建未附带固件，请选择本地固件文件；可以选择本地 .bin 文件。', use: true,
      connect: false, active: false, busy: true });
    const flasher = await page.evaluate(async (script) => {
      const setup = await import(script);
      const f = await setup.loadFlasher();
      return { loader: typeof f.ESPLoader, transport: typeof f.Transport, restart: typeof f.resetToApplication, md5: f.md5('abc') };
    }, SETUP_SCRIPT);
    assert.deepEqual(flasher, { loader: 'function', transport: 'function', restart: 'function', md5: '900150983cd24fb0d6963f7d28e17f72' });
    assert.ok(requested.some((path) => path.includes('/chunks/')), requested.join());
    await page.click('#firmwareClose');
    assert.deepEqual(await page.evaluate(() => [document.getElementById('firmwareDialog').open, window.configBusy]), [false, false]);
  });
});
