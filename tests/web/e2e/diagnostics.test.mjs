// The diagnostics log through the test host: page entries reach the native log, the settings
// log view shows them, and the export writes the chosen file.
import assert from 'node:assert/strict';
import { mkdtempSync, readFileSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { after, before, describe, test } from 'node:test';

import { launchChromium, startTestHost } from './lib/harness.mjs';

// The log view's module as a page script (the main bundle mounts it once the settings view has its section).

describe('diagnostics through the test host', { timeout: 90000 }, () => {
  let host;
  let browser;
  let page;
  const dir = mkdtempSync(join(tmpdir(), 'tovren-e2e-export-'));
  const exportPath = join(dir, 'Tovren-diagnostics.log');

  before(async () => {
    host = await startTestHost([`--export-path=${exportPath}`]);
    browser = await launchChromium();
    page = await browser.newPage();
    await page.goto(host.url);
    await page.waitForFunction(() => Boolean(window.__WVHOST__));
  });
  after(async () => {
    await browser?.close();
    await host?.stop();
    rmSync(dir, { recursive: true, force: true });
  });

  test('page entries are recorded natively; a batch over 32 is refused whole', { timeout: 30000 }, async () => {
    const result = await page.evaluate(async () => {
      const invoke = window.__WVHOST__.invoke;
      const entry = (i) => ({ time: new Date().toISOString(), level: 'error', event: 'ui.error', data: { error: `e${i}`, stage: 'x' } });
      await invoke('diagnostics_record', { entries: [entry(1)] });
      const refused = await invoke('diagnostics_record', { entries: Array.from({ length: 33 }, (_, i) => entry(i)) })
        .then(() => 'accepted', (e) => String(e?.message ?? e));
      return { refused, recent: await invoke('diagnostics_recent'), status: await invoke('diagnostics_status') };
    });
    assert.equal(result.refused, '单次日志数量过多');
    const mine = result.recent.filter((e) => e.event === 'ui.error');
    assert.equal(mine.length, 1);
    assert.deepEqual(mine[0].data, { error: 'e1', stage: 'x' });
    assert.equal(result.status.lastError.data.error, 'e1');
    assert.equal(result.status.fileCount, 3);
  });

  test('a text cut inside a surrogate pair still reaches the native log with its whole batch', { timeout: 30000 }, async () => {
    const result = await page.evaluate(async () => {
      const diagnostics = window.tovrenDiagnostics;
      diagnostics.record('warn', 'ui.cut', { error: `${'x'.repeat(1199)}😀` });
      diagnostics.record('info', 'ui.after_cut', { reason: 'same batch' });
      await diagnostics.flush();
      return (await window.__WVHOST__.invoke('diagnostics_recent')).filter((e) => e.event.startsWith('ui.'));
    });
    const cut = result.find((e) => e.event === 'ui.cut');
    assert.equal(cut?.data.error, 'x'.repeat(1199));
    assert.ok(result.some((e) => e.event === 'ui.after_cut'));
  });

  test('settings log view shows the log and exports it', { timeout: 30000 }, async () => {
    // The settings view mounts the log view itself; refresh it so it shows the entries just recorded.
    await page.evaluate(() => { location.hash = '#appsettings'; });
    await page.click('#diagnosticsRefresh');
    await page.waitForFunction(() => document.getElementById('diagnosticsState')?.textContent.startsWith('日志位置：'));
    const shown = await page.evaluate(() => ({
      state: document.getElementById('diagnosticsState').textContent,
      recent: document.getElementById('diagnosticsRecent').value,
    }));
    assert.match(shown.state, /最近错误（.+）：ui\.error · e1/);
    // The view prints the entries as they come: each line keeps the entry's member order.
    const line = shown.recent.split('\n').find((l) => l.includes('"event":"ui.error"'));
    assert.match(line, /^\{"time_ms":\d+,"session":"[^"]+","level":"error","event":"ui\.error","data":\{"error":"e1","stage":"x"\}\}$/);

    await page.click('#diagnosticsExport');
    await page.waitForFunction((path) => document.getElementById('diagnosticsState').textContent === `日志已导出：${path}`,
      exportPath);

    const lines = readFileSync(exportPath, 'utf8').split('\n');
    assert.equal(lines.pop(), '');
    assert.match(lines[0], /^\{"dropped":\d+,"format":"tovren-diagnostics","schema":1,"version":"0\.4\.38"\}$/);
    assert.ok(lines.some((l) => JSON.parse(l).event === 'ui.error'));
    const last = JSON.parse(lines.at(-1));
    assert.equal(last.event, 'receiver.firmware_diagnostics');
    assert.equal(last.session, 'export');
    assert.equal(typeof last.data.connected, 'boolean');
  });
});
