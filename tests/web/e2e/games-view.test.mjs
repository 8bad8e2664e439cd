// The games view through the test host: a program chosen in the (fake) file dialog fills path and
// name, the rule is saved natively with the chosen preset, and a second edit from a stale view is
// refused while the draft stays.
import assert from 'node:assert/strict';
import { mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { after, before, describe, test } from 'node:test';

import { launchChromium, startTestHost } from './lib/harness.mjs';
import { fullBlock, presetOf } from '../unit/presets-fake.mjs';

const bank = JSON.stringify({ version: 1, items: [{ id: 'p1', name: '竞速', data: presetOf(fullBlock()) }], lastApplied: null });

describe('games view through the test host', { timeout: 90000 }, () => {
  const base = mkdtempSync(join(tmpdir(), 'tovren-e2e-games-'));
  let browser;
  let host;
  before(async () => {
    host = await startTestHost([`--user-data=${base}`, '--game-exe=C:\\Games\\Race.exe']);
    browser = await launchChromium();
  });
  after(async () => {
    await browser?.close();
    await host?.stop();
    rmSync(base, { recursive: true, force: true });
  });

  test('choose a program, save the rule, refuse a stale edit', async () => {
    const page = await browser.newPage();
    const errors = [];
    page.on('pageerror', (error) => errors.push(error.message));
    await page.goto(`${host.url}#games`);
    await page.waitForFunction(() => document.documentElement.dataset.dashboard === 'ready' && window.__tovrenTest?.games?.state.loaded === true);
    // The page's preset store fills the native bank once it is ready; replace what it stored.
    await page.evaluate(async (raw) => {
      await window.tovrenPresetStore?.ready();
      const { config } = await window.__WVHOST__.invoke('games_state', {});
      await window.__WVHOST__.invoke('games_bank', { mode: 0, expected: config.banks[0] ?? null, raw });
    }, bank);
    await page.click('#gamesRefresh');
    await page.waitForFunction(() => [...document.getElementById('gamesPreset').options].some((o) => o.value === 'p1'));
    await page.click('#gamesChoose');
    await page.waitForFunction(() => document.getElementById('gamesName').value === 'Race');
    assert.equal(await page.inputValue('#gamesPath'), 'C:\\Games\\Race.exe');
    await page.selectOption('#gamesPreset', 'p1');
    await page.click('#gamesSave');
    await page.waitForFunction(() => document.querySelectorAll('#gamesRules li').length === 1);
    const rules = await page.evaluate(async () => (await window.__WVHOST__.invoke('games_state', {})).config.rules[0]);
    assert.equal(rules.length, 1);
    assert.deepEqual({ ...rules[0], id: undefined }, { id: undefined, name: 'Race', path: 'C:\\Games\\Race.exe', presetId: 'p1', enabled: true, restore: true });
    assert.equal(await page.textContent('#gamesRuleCount'), '1 条 · 1 启用');

    // Begin an edit, then change the rule natively behind the view's back.
    await page.click('#gamesRules li button');
    await page.fill('#gamesName', 'Mine');
    await page.evaluate(async () => {
      const { config } = await window.__WVHOST__.invoke('games_state', {});
      const changed = config.rules[0].map((r) => ({ ...r, name: 'Theirs' }));
      await window.__WVHOST__.invoke('games_save', { mode: 0, revision: config.revision, rules: changed, enabled: config.enabled[0] });
    });
    await page.waitForFunction(() => document.querySelector('#gamesRules .game-name')?.textContent === 'Theirs');
    await page.click('#gamesSave');
    await page.waitForFunction(() => document.getElementById('gamesError').textContent === '关联已被修改或删除，保留编辑草稿，请重新核对');
    assert.equal(await page.inputValue('#gamesName'), 'Mine');
    assert.deepEqual(errors, []);
  });
});
