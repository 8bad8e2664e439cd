// The settings view's battery-notice and start-at-log-on switches on the real page through the
// test host: switching notices off reaches the Preferences file, a native notice failure shows in
// the state line, and the log-on switch reports what the host answers (the test host has no
// log-on entry, so its read fails and offers a retry).
import assert from 'node:assert/strict';
import { mkdtempSync, readFileSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { after, before, describe, test } from 'node:test';

import { openSettingsView } from './lib/harness.mjs';

const WAIT = { polling: 50, timeout: 15000 };

describe('settings view switches through the test host', { timeout: 60000 }, () => {
  const base = mkdtempSync(join(tmpdir(), 'tovren-e2e-settings-'));
  const file = join(base, 'user-data', 'ui-preferences-v1.json');
  let host;
  let browser;
  let page;
  before(async () => {
    ({ host, browser, page } = await openSettingsView(base));
  });
  after(async () => {
    await browser?.close();
    await host?.stop();
    rmSync(base, { recursive: true, force: true });
  });

  test('battery notices: on by default, switched off into the Preferences file; a native failure is shown', { timeout: 30000 }, async () => {
    const box = '[data-battery-notice-toggle]';
    const stateIs = (text) => page.waitForFunction((t) => document.querySelector('[data-battery-notice-state]').textContent === t, text, WAIT);
    await stateIs('已开启 · 关闭窗口后后台继续提醒');
    assert.deepEqual(await page.$eval(box, (b) => [b.checked, b.disabled]), [true, false]);
    await page.uncheck(box);
    await stateIs('已关闭 · 不发送电量通知');
    const stored = JSON.parse(readFileSync(file, 'utf8')).values['tovren.battery-notice.enabled.v1'];
    assert.equal(stored, 'false');
    host.emit('native-battery-notification-error', '通知服务不可用');
    await stateIs('电量通知发送失败：通知服务不可用');
  });

  test('start at log-on: a failed read shows the reason and the retry button', { timeout: 30000 }, async () => {
    await page.waitForFunction(() => document.getElementById('autostartState').dataset.error === 'true', null, WAIT);
    const view = await page.evaluate(() => ({
      text: document.getElementById('autostartState').textContent,
      retry: document.getElementById('autostartRetry').hidden,
      disabled: document.getElementById('autostartToggle').disabled,
    }));
    assert.ok(view.text.startsWith('读取失败：'), view.text);
    assert.deepEqual([view.retry, view.disabled], [false, true]);
  });
});
