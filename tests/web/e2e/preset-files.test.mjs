// Preset files through the test host's native banks: a chosen file is previewed, imported into the
// native bank of its mode and mirrored in page storage, and the export writes the merged bank.
import assert from 'node:assert/strict';
import { mkdtempSync, readFileSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { after, before, describe, test } from 'node:test';

import { launchChromium, startTestHost } from './lib/harness.mjs';

const data = { gains: [100, 100, 100, 100], mapping: Array.from({ length: 21 }, (_, i) => i), deadzone: [0, 5, 95, 5, 95], trigger: false };
const file = (items) => Buffer.from(JSON.stringify({ format: 'tovren-presets', version: 1, mode: 1, modeName: 'Xbox', items }));

describe('preset files through the test host', { timeout: 90000 }, () => {
  const base = mkdtempSync(join(tmpdir(), 'tovren-e2e-preset-files-'));
  const exported = join(base, 'exported.json');
  let browser;
  let host;
  before(async () => {
    host = await startTestHost([`--user-data=${base}`, `--export-path=${exported}`]);
    browser = await launchChromium();
  });
  after(async () => {
    await browser?.close();
    await host?.stop();
    rmSync(base, { recursive: true, force: true });
  });

  test('import twice renames the second copy, the bank is native and mirrored, export writes it', async () => {
    const page = await browser.newPage();
    const errors = [];
    page.on('pageerror', (error) => errors.push(error.message));
    await page.goto(`${host.url}#presets`);
    await page.waitForFunction(() => window.tovrenPresetFiles !== undefined && document.documentElement.dataset.dashboard === 'ready');
    await page.click('[data-presets-tab="files"]');
    await page.selectOption('#presetFilesMode', '1');
    const status = (text) => page.waitForFunction((t) => document.getElementById('presetFilesStatus').textContent === t, text, { timeout: 15000 });
    const preview = (text) => page.waitForFunction((t) => document.getElementById('presetFilesPreview').textContent === t, text, { timeout: 15000 });

    const upload = { name: 'presets.json', mimeType: 'application/json', buffer: file([{ id: 'a', name: '赛车', data }]) };
    await page.setInputFiles('#presetFilesInput', upload);
    await preview('Xbox：准备导入 1 个预设，合并后共 1 个。同名项将另存：无');
    await page.click('#presetFilesImport');
    await status('已合并导入 1 个 Xbox 预设，未修改设备参数。');

    await page.setInputFiles('#presetFilesInput', []);
    await page.setInputFiles('#presetFilesInput', upload);
    await preview('Xbox：准备导入 1 个预设，合并后共 2 个（其中 1 项与现有预设参数完全一致）。同名项将另存：赛车（导入1）（参数相同）');
    await page.click('#presetFilesImport');
    await status('已合并导入 1 个 Xbox 预设，未修改设备参数。');

    const { native, mirror } = await page.evaluate(async () => ({
      native: (await window.__WVHOST__.invoke('games_state', {})).config.banks[1],
      mirror: window.tovrenStorage.getItem('tovren.presets.v2.mode1'),
    }));
    assert.equal(mirror, native);
    const bank = JSON.parse(native);
    assert.deepEqual(bank.items.map((i) => i.name), ['赛车', '赛车（导入1）']);
    assert.notEqual(bank.items[0].id, 'a');

    await page.click('#presetFilesExportAll');
    await status(`已导出 2 个 Xbox 预设：${exported}`);
    const written = JSON.parse(readFileSync(exported, 'utf8'));
    assert.equal(written.format, 'tovren-presets');
    assert.deepEqual(written.items.map((i) => i.name), ['赛车', '赛车（导入1）']);
    assert.deepEqual(errors, []);
  });

  // A file action and a games action never run together: both take the games view's busy lock.
  // Calls are held at the bridge (the page's own host API is frozen), so nothing is timed.
  test('file actions and games actions share the games view busy lock', async () => {
    const page = await browser.newPage();
    const errors = [];
    page.on('pageerror', (error) => errors.push(error.message));
    const seen = [];
    const held = new Map();
    const release = (name) => { held.get(name)?.(); held.delete(name); };
    await page.route('**/__bridge/invoke', async (route) => {
      const { name } = JSON.parse(route.request().postData() ?? '{}');
      seen.push(name);
      if (name === 'preset_export' || name === 'games_pause') await new Promise((go) => held.set(name, go));
      await route.continue();
    });
    const heldCall = async (name) => {
      for (let i = 0; i < 300 && !held.has(name); i++) await new Promise((r) => setTimeout(r, 50));
      assert.ok(held.has(name), `${name} reached the bridge`);
    };
    const gamesIdle = () => page.waitForFunction(() => window.__tovrenTest.games.state.busy === false
      && !document.getElementById('gamesPause').disabled, null, { timeout: 15000 });
    await page.goto(`${host.url}#presets`);
    await page.waitForFunction(() => document.documentElement.dataset.dashboard === 'ready' && window.__tovrenTest?.games?.state.loaded === true);
    await gamesIdle();
    await page.click('[data-presets-tab="files"]');
    await page.selectOption('#presetFilesMode', '1');

    // An export holds the lock: the games controls are disabled and a pause click sends nothing.
    await page.evaluate(() => document.getElementById('presetFilesExportAll').click());
    await heldCall('preset_export');
    assert.equal(await page.evaluate(() => document.getElementById('gamesPause').disabled), true);
    await page.evaluate(() => document.getElementById('gamesPause').click());
    release('preset_export');
    await page.waitForFunction((t) => document.getElementById('presetFilesStatus').textContent === t,
      `已导出 2 个 Xbox 预设：${exported}`, { timeout: 15000 });
    await gamesIdle();
    assert.equal(seen.includes('games_pause'), false);

    // A games action holds it: an export clicked meanwhile does not start (no bank read, no export
    // call before the echo sent after the click), and the tab's status stays as it was.
    await page.evaluate(() => { document.getElementById('presetFilesStatus').textContent = ''; });
    await page.evaluate(() => document.getElementById('gamesPause').click());
    await heldCall('games_pause');
    const from = seen.length;
    await page.evaluate(() => document.getElementById('presetFilesExportAll').click());
    await page.evaluate(() => window.__WVHOST__.invoke('test_host_echo', { marker: true }));
    const between = seen.slice(from, seen.indexOf('test_host_echo', from));
    assert.deepEqual(between.filter((n) => n === 'games_state' || n === 'preset_export'), []);
    release('games_pause');
    await gamesIdle();
    assert.equal(await page.textContent('#presetFilesStatus'), '');
    assert.equal(seen.filter((n) => n === 'preset_export').length, 1);
    await page.unrouteAll({ behavior: 'wait' });
    await page.evaluate(() => window.__WVHOST__.invoke('games_pause', { paused: false }));
    assert.deepEqual(errors, []);
  });
});
