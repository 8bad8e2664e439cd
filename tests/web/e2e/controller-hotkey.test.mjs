// The controller hotkey's settings row and the gamepad navigation on the real page through the
// test host: saves reach the settings file with the generation last seen, the status event is
// followed, and emitted controller readings steer the page.
import assert from 'node:assert/strict';
import { existsSync, mkdtempSync, readFileSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { after, before, describe, test } from 'node:test';

import { openSettingsView } from './lib/harness.mjs';

const WAIT = { polling: 50, timeout: 15000 };
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

describe('controller hotkey settings and gamepad navigation through the test host', { timeout: 120000 }, () => {
  const base = mkdtempSync(join(tmpdir(), 'tovren-e2e-hotkey-'));
  const file = join(base, 'user-data', 'controller-hotkey-v1.json');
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

  const stateIs = (text) => page.waitForFunction((t) => document.getElementById('controllerHotkeyState').textContent === t, text, WAIT);

  test('saves and follows the status event', { timeout: 60000 }, async () => {
    await stateIs('已关闭 · 可选择按键和长按时间后开启');
    assert.equal(existsSync(file), false);
    await page.check('#controllerHotkeyToggle');
    await stateIs('等待手柄输入接口…');
    assert.equal(readFileSync(file, 'utf8'), '{\n  "enabled": true,\n  "buttons": [\n    "lstick",\n    "rstick"\n  ],\n  "holdMs": 800\n}');

    await page.selectOption('#controllerHotkeySecond', '');
    await page.waitForFunction(() => window.tovrenControllerHotkey.config()?.buttons.length === 1
      && !document.getElementById('controllerHotkeySeconds').disabled, null, WAIT);
    await page.fill('#controllerHotkeySeconds', '0.25');
    await page.dispatchEvent('#controllerHotkeySeconds', 'change');
    await stateIs('长按时间应为 0.3–5 秒');
    await page.fill('#controllerHotkeySeconds', '5');
    await page.dispatchEvent('#controllerHotkeySeconds', 'change');
    await page.waitForFunction(() => window.tovrenControllerHotkey.config()?.holdMs === 5000, null, WAIT);
    assert.deepEqual(JSON.parse(readFileSync(file, 'utf8')), { enabled: true, buttons: ['lstick'], holdMs: 5000 });

    // Another page saves: its status event reaches this one, which shows the stored settings.
    const other = await page.evaluate(async () => {
      const s = await window.__WVHOST__.invoke('controller_hotkey_status', {});
      const saved = await window.__WVHOST__.invoke('controller_hotkey_save', { config: { enabled: true, buttons: ['plus'], holdMs: 1200 }, expectedGeneration: s.generation });
      return { before: s.generation, after: saved.generation };
    });
    assert.equal(other.after, other.before + 1);
    await page.waitForFunction(() => document.getElementById('controllerHotkeyFirst').value === 'plus', null, WAIT);
    assert.equal(await page.inputValue('#controllerHotkeySeconds'), '1.2');

    // The hotkey loop's status line, as the native side announces it.
    host.emit('controller-hotkey-status', { config: { enabled: true, buttons: ['plus'], holdMs: 1200 }, generation: other.after, supported: true, connected: true, message: '已就绪 · 共享读取输入，按住所选组合键唤出 / 收起' });
    await stateIs('已就绪 · 共享读取输入，按住所选组合键唤出 / 收起');
  });

  test('controller readings steer the page', { timeout: 60000 }, async () => {
    await page.waitForFunction(() => window.tovrenGamepadNavigation?.status().supported === true, null, WAIT);
    await page.bringToFront();
    const reading = (held = []) => [{ id: 'TOVREN:0', buttons: Array.from({ length: 17 }, (_, i) => held.includes(i)), axes: [0, 0, 0, 0], sampleAgeMs: 0 }];
    // The native side repeats its reading every few milliseconds while the window is in front.
    const hold = async (held, ms) => { for (const end = Date.now() + ms; Date.now() < end;) { host.emit('controller-native-input', reading(held)); await sleep(15); } };
    const until = async (check, held) => {
      for (let i = 0; i < 12; i += 1) {
        await hold([], 150);
        await hold(held, 150);
        if (await page.evaluate(check)) return;
      }
      await hold([], 150);
      assert.fail(`page state not reached: ${await page.evaluate(() => JSON.stringify(window.tovrenGamepadNavigation.status()))}`);
    };
    // The hotkey is on with `plus` (see above): its tap is not a navigation press; button 2 enters.
    await until(() => window.tovrenGamepadNavigation.status().mode === 'gamepad', [2]);
    assert.equal(await page.textContent('#gamepadNavState'), '自动切换已开启 · 正在使用手柄');
    assert.equal(await page.evaluate(() => document.documentElement.dataset.inputMode), 'gamepad');
    // R switches to the next view, wrapping around to the first.
    await until(() => location.hash === '#controls', [5]);
    assert.equal(await page.evaluate(() => document.activeElement.getAttribute('data-app-view')), 'controls');
    // L goes back to the settings.
    await until(() => location.hash === '#appsettings', [4]);
    await hold([], 200);

    // The mouse takes over at once.
    await page.mouse.move(400, 300);
    await page.waitForFunction(() => window.tovrenGamepadNavigation.status().mode === 'mouse', null, WAIT);
    assert.equal(await page.textContent('#gamepadNavState'), '自动切换已开启 · 鼠标 / 键盘');
  });
});
