// The pages' stored values through the test host and the real user-data store: a value set in
// the page reaches the Preferences file, another instance's save is merged, a restart brings the
// values back, and a damaged file leaves the pages on the backup without writing anything.
import assert from 'node:assert/strict';
import { mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { after, before, describe, test } from 'node:test';

import { launchChromium, startTestHost } from './lib/harness.mjs';

const CLASH = '同一设置已被其他窗口修改，已保留本地草稿，请核对后重试';

describe('user data through the test host', { timeout: 90000 }, () => {
  const base = mkdtempSync(join(tmpdir(), 'tovren-e2e-user-data-'));
  const file = join(base, 'user-data', 'ui-preferences-v1.json');
  const backup = join(base, 'user-data', 'ui-preferences-v1.bak');
  const readFile = () => JSON.parse(readFileSync(file, 'utf8'));
  // What another instance's save leaves on disk.
  const otherInstance = (revision, values) =>
    writeFileSync(file, `${JSON.stringify({ schema: 1, revision, values }, null, 2)}\n`);

  let browser;
  let host;
  // At start the page's preset store mirrors the native preset banks into stored values; those
  // keys and the saves they cost are part of every later state.
  let presets = {};
  let r0 = 0;
  const open = async () => {
    await host?.stop();
    host = await startTestHost([`--user-data=${base}`]);
    const context = await browser.newContext();
    const page = await context.newPage();
    const errors = [];
    page.on('pageerror', (error) => errors.push(error.message));
    await page.goto(host.url);
    await page.waitForFunction(() => window.tovrenUserData !== undefined);
    return { page, errors };
  };

  before(async () => {
    browser = await launchChromium();
  });
  after(async () => {
    await browser?.close();
    await host?.stop();
    rmSync(base, { recursive: true, force: true });
  });

  test('values set in the page reach the file, and another instance\'s save is merged', async () => {
    const { page, errors } = await open();
    // First run: no file yet, so the page's values are saved at once, then the mirrored banks.
    await page.evaluate(async () => {
      await window.tovrenPresetStore?.ready();
      await window.tovrenUserData.flush();
    });
    const start = readFile();
    r0 = start.revision;
    presets = start.values;
    assert.ok(r0 >= 1);
    assert.ok(Object.keys(presets).every((key) => key.startsWith('tovren.presets.')), Object.keys(presets).join());

    await page.evaluate(() => {
      localStorage.setItem('tovren.theme', 'light');
      localStorage.setItem('not.mirrored', 'x');
      return window.tovrenUserData.flush();
    });
    assert.deepEqual(readFile(), { schema: 1, revision: r0 + 1, values: { ...presets, 'tovren.theme': 'light' } });

    otherInstance(r0 + 4, { ...presets, 'tovren.theme': 'light', 'tovren.other': 'theirs' });
    const merged = await page.evaluate(async () => {
      window.tovrenStorage.setItem('tovren.mine', 'ours');
      await window.tovrenUserData.flush();
      return { other: localStorage.getItem('tovren.other'), error: window.tovrenUserData.error() };
    });
    assert.deepEqual(merged, { other: 'theirs', error: null });
    assert.deepEqual(readFile(), {
      schema: 1,
      revision: r0 + 5,
      values: { ...presets, 'tovren.mine': 'ours', 'tovren.other': 'theirs', 'tovren.theme': 'light' },
    });

    // The same key changed on both sides: the page keeps its draft and says so.
    otherInstance(r0 + 6, { ...presets, 'tovren.mine': 'ours', 'tovren.other': 'theirs', 'tovren.theme': 'dark' });
    await page.evaluate(() => localStorage.setItem('tovren.theme', 'light-again'));
    await page.waitForFunction((text) => window.tovrenUserData.error() === text, CLASH);
    assert.equal(readFile().values['tovren.theme'], 'dark');
    const clash = await page.evaluate(async () => {
      const flushed = await window.tovrenUserData.flush().then(() => 'saved', (error) => error.message);
      return { flushed, theme: localStorage.getItem('tovren.theme'), error: window.tovrenUserData.error() };
    });
    // The flush's own retry, knowing the disk state now, writes the kept draft.
    assert.deepEqual(clash, { flushed: 'saved', theme: 'light-again', error: null });
    assert.equal(readFile().values['tovren.theme'], 'light-again');
    assert.equal(readFile().revision, r0 + 7);
    assert.deepEqual(errors, []);
  });

  test('a restart brings the saved values back into the page', async () => {
    const { page } = await open();
    const seen = await page.evaluate(() => ({
      mode: window.__TOVREN_USER_MODE__,
      revision: window.__TOVREN_USER_REVISION__,
      theme: localStorage.getItem('tovren.theme'),
      other: window.tovrenStorage.read('tovren.other'),
    }));
    assert.deepEqual(seen, {
      mode: 'normal', revision: r0 + 7, theme: 'light-again', other: { state: 'valid', raw: 'theirs', value: 'theirs' },
    });
  });

  test('a damaged file loads the backup into a private copy and nothing is written', async () => {
    writeFileSync(file, '{ damaged');
    const backupBytes = readFileSync(backup);
    const backupValues = JSON.parse(backupBytes).values;
    const { page, errors } = await open();
    const seen = await page.evaluate(async () => {
      const before = localStorage.getItem('tovren.theme');
      localStorage.setItem('tovren.theme', 'changed');
      await window.tovrenUserData.flush();
      return {
        mode: window.__TOVREN_USER_MODE__,
        before,
        after: window.tovrenStorage.getItem('tovren.theme'),
        webViewStorage: localStorage instanceof Storage,
        note: document.querySelector('.connection p.note[role="status"]')?.textContent ?? null,
      };
    });
    assert.deepEqual(seen, {
      mode: 'backup',
      before: backupValues['tovren.theme'],
      after: 'changed',
      webViewStorage: false,
      note: '已从备份载入设置。 本次仅临时使用设置。请退出后在用户数据目录恢复有效文件，再重新打开控制台。',
    });
    assert.equal(readFileSync(file, 'utf8'), '{ damaged');
    assert.deepEqual(readFileSync(backup), backupBytes);
    assert.deepEqual(errors, []);
  });
});
