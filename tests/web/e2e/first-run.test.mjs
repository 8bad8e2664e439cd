// The road a new user takes: open the console, let it connect to the receiver, open the settings
// and export the diagnostics log, whose receiver record then shows the connected receiver.
import assert from 'node:assert/strict';
import { mkdtempSync, readFileSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { after, before, test } from 'node:test';

import { launchChromium } from './lib/harness.mjs';
import { startSimHost } from './lib/sim-host.mjs';

const dir = mkdtempSync(join(tmpdir(), 'tovren-e2e-first-run-'));
const exportPath = join(dir, 'Tovren-diagnostics.log');
let host;
let browser;

before(async () => {
  host = await startSimHost(['--sim-receiver', `--export-path=${exportPath}`]);
  // Gains make the receiver selectable.
  assert.equal(await host.sim('caps 3 4'), 'ok');
  browser = await launchChromium();
});

after(async () => {
  await browser?.close();
  await host?.stop();
  rmSync(dir, { recursive: true, force: true });
});

test('open the console, connect, open the settings and export the log', { timeout: 60000 }, async () => {
  const page = await browser.newPage();
  const errors = [];
  page.on('pageerror', (error) => errors.push(error.message));
  await page.goto(host.url);

  // Auto-connect finds the receiver without a click.
  await page.waitForFunction(() => {
    const line = document.getElementById('result');
    return line.textContent === '连接成功' && line.dataset.connected === 'true';
  }, null, { polling: 100, timeout: 30000 });

  await page.click('.app-nav-desktop a[href="#appsettings"]');
  await page.waitForFunction(() => location.hash === '#appsettings');
  assert.ok(await page.isVisible('#diagnosticsExport'));

  await page.click('#diagnosticsExport');
  await page.waitForFunction((path) => document.getElementById('diagnosticsState').textContent === `日志已导出：${path}`,
    exportPath, { timeout: 15000 });

  const lines = readFileSync(exportPath, 'utf8').trimEnd().split('\n').map((l) => JSON.parse(l));
  assert.equal(lines[0].format, 'tovren-diagnostics');
  assert.ok(lines.some((e) => e.event === 'connection.success'), 'the page recorded its connection');
  const receiver = lines.at(-1);
  assert.equal(receiver.event, 'receiver.firmware_diagnostics');
  assert.equal(receiver.data.connected, true);
  assert.deepEqual(errors, []);
});
