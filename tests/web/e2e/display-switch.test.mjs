// The display switch's settings view on the real page through the test host, whose display switch
// runs over two simulated monitors: turning it on lists the monitors, choosing one reaches the
// settings file, and the test switch reports through the announced status.
import assert from 'node:assert/strict';
import { mkdtempSync, readFileSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { after, before, describe, test } from 'node:test';

import { launchChromium, openSettingsView } from './lib/harness.mjs';
import { startSimHost } from './lib/sim-host.mjs';

const WAIT = { polling: 50, timeout: 15000 };

describe('display switch view through the test host', { timeout: 90000 }, () => {
  const base = mkdtempSync(join(tmpdir(), 'tovren-e2e-display-'));
  const file = join(base, 'user-data', 'display-switch-v1.json');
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

  const stateIs = (text) => page.waitForFunction((t) => document.getElementById('displaySwitchState').textContent === t, text, WAIT);

  test('on, choose a monitor, test switch', { timeout: 60000 }, async () => {
    await stateIs('已关闭 · 开启后可配置目标显示器与信号源');
    await page.check('#displaySwitchEnabled');
    await stateIs('已开启 · 请先选择目标显示器（选择前不会触发切屏）');
    const options = await page.$$eval('#displaySwitchMonitor option', (o) => o.map((x) => [x.value, x.textContent]));
    assert.deepEqual(options.map(([v]) => v), ['', 'edid:DEL-a0b1-SN1@card0-DP-1', 'card0-HDMI-A-1']);
    assert.ok(options[1][1].startsWith('DELL U2720Q'), options[1][1]);
    await page.selectOption('#displaySwitchMonitor', 'edid:DEL-a0b1-SN1@card0-DP-1');
    await stateIs('已开启 · 等待连接接收器');
    const saved = JSON.parse(readFileSync(file, 'utf8'));
    assert.equal(saved.enabled, true);
    assert.equal(saved.monitorId, 'edid:DEL-a0b1-SN1@card0-DP-1');
    assert.deepEqual([saved.pcInput, saved.qkvInput], [15, 17]);

    await page.selectOption('#displaySwitchQkvInput', 'custom');
    await page.fill('#displaySwitchQkvCustom', '0x0f');
    await page.dispatchEvent('#displaySwitchQkvCustom', 'change');
    await page.waitForFunction(() => document.getElementById('displaySwitchNote').textContent === 'PC 与 QKV 的信号源编码不能相同', null, WAIT);

    await page.selectOption('#displaySwitchQkvInput', '17');
    await page.waitForFunction(() => document.getElementById('displaySwitchNote').textContent === '', null, WAIT);
    await page.click('#displaySwitchTest');
    await stateIs('已切到 HDMI1 (0x11)，约 5 秒后尝试自动切回 DP1 (0x0F)…');
    await page.waitForFunction(() => document.getElementById('displaySwitchState').textContent.startsWith('测试指令已发出：HDMI1 (0x11) → DP1 (0x0F)'),
      null, { polling: 100, timeout: 20000 });
  });
});

describe('display switch driven by the receiver\'s switch events', { timeout: 90000 }, () => {
  const base = mkdtempSync(join(tmpdir(), 'tovren-e2e-display-events-'));
  let host;
  let browser;
  let page;
  before(async () => {
    host = await startSimHost(['--sim-receiver', `--user-data=${base}`]);
    browser = await launchChromium();
    page = await browser.newPage();
    await page.goto(`${host.url}#appsettings`);
    await page.waitForFunction(() => document.documentElement.dataset.dashboard === 'ready', null, WAIT);
  });
  after(async () => {
    await browser?.close();
    await host?.stop();
    rmSync(base, { recursive: true, force: true });
  });

  const stateIs = (text) => page.waitForFunction((t) => document.getElementById('displaySwitchState').textContent === t, text, WAIT);

  test('a to-console event from the receiver switches the monitor and the page shows it', { timeout: 60000 }, async () => {
    await page.check('#displaySwitchEnabled');
    await page.waitForFunction(() => document.querySelectorAll('#displaySwitchMonitor option').length === 3, null, WAIT);
    await page.selectOption('#displaySwitchMonitor', 'edid:DEL-a0b1-SN1@card0-DP-1');
    await stateIs('已开启 · 当前接收器固件暂不支持切屏事件（仅电脑唤醒恢复可用），请更新固件');
    assert.equal(await host.sim('switch-events'), 'ok');
    await stateIs('已开启 · 双主机切换将自动联动显示器');
    // The report the receiver held at connection is the baseline; the next event acts.
    assert.equal(await host.sim('switch-event 1 1 3 200'), 'ok');
    await stateIs('已切换显示器信号源至 HDMI1 (0x11)');
    const status = await page.evaluate(() => window.tovrenDisplaySwitch.status());
    assert.equal(status.lastSwitchOutcome, '已切换显示器信号源至 HDMI1 (0x11)');
    assert.equal(status.busy, false);
  });
});
