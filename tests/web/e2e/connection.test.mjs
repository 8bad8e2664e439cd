// The connect button of the pages against the real backend over the simulated receiver: a full
// connection with its log, a spoilt loopback round, a locked receiver entering the recovery mode,
// and unplugging and replugging the selected receiver.
import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';

import { launchChromium } from './lib/harness.mjs';
import { startSimHost } from './lib/sim-host.mjs';

// Gains (bit 1) make the receiver selectable; byte 42 bit 2 offers the full configuration.
const CAPS = '3 4';

// Every text the connection line has shown, kept from the mutation records so a line that is
// replaced at once is still seen.
function watchLine() {
  window.__lines = [];
  const line = document.getElementById('result');
  new MutationObserver((records) => {
    for (const r of records) {
      for (const node of r.addedNodes) window.__lines.push(node.textContent);
      if (r.type === 'characterData') window.__lines.push(r.target.data);
    }
  }).observe(line, { childList: true, characterData: true, subtree: true });
}

const lineIs = (page, text, connected) => page.waitForFunction(([t, c]) => {
  const el = document.getElementById('result');
  return el.textContent === t && el.dataset.connected === c;
}, [text, connected], { polling: 50, timeout: 15000 });

const lineShown = (page, text) => page.waitForFunction((t) => window.__lines.includes(t), text, { polling: 50, timeout: 15000 });

const logLines = (page) => page.evaluate(() => document.getElementById('log').textContent.split('\n').filter(Boolean));

async function control(host, line) {
  assert.equal(await host.sim(line), 'ok', `sim ${line}`);
}

// Connect by hand once the page is idle (auto-connect may be between its own tries).
async function clickConnect(page) {
  await page.waitForFunction(() => window.configBusy === false && !document.getElementById('test').disabled,
    null, { polling: 50, timeout: 15000 });
  await page.evaluate(() => { window.__lines = []; document.getElementById('test').click(); });
}

describe('receiver connection over the simulated receiver', { timeout: 110000 }, () => {
  let host;
  let browser;
  let page;
  before(async () => {
    host = await startSimHost();
    await control(host, `caps ${CAPS}`);
    browser = await launchChromium();
    page = await browser.newPage();
    await page.addInitScript(() => document.addEventListener('DOMContentLoaded', () => {
      window.__connected = 0;
      window.addEventListener('tovren-receiver-connected', () => { window.__connected += 1; });
    }));
    await page.goto(host.url);
    await page.waitForFunction(() => Boolean(window.__tovrenTest?.connection && document.getElementById('result')));
    await page.evaluate(watchLine);
  });
  after(async () => {
    await browser?.close();
    await host?.stop();
  });

  test('the receiver connects and the log shows every step', { timeout: 30000 }, async () => {
    await lineIs(page, '连接成功', 'true');
    const lines = await logLines(page);
    assert.equal(lines[0], '设备: Tovren Receiver Sim');
    assert.equal(lines[1], 'VID:PID 054c:0ce6');
    assert.equal(lines[2], '接口信息通过: QKCF / 协议 v1 / payload 63 字节');
    assert.equal(lines[3], '固件版本: 1.0.0-sim');
    for (let n = 1; n <= 10; n++) assert.ok(lines.includes(`第 ${n}/10 轮: 63 字节逐字节比对通过`), `round ${n}`);
    assert.ok(lines.some((l) => l.startsWith('完成时间: ')));
    assert.ok(lines.includes('通信比对通过；实际震动手感需在游戏中单独验证。'));
    assert.ok(lines.includes('已读取总震动强度。松开滑块后实时应用，并回读确认。'));
    assert.equal(await page.evaluate(() => Boolean(window.selectedDevice)), true);
    assert.equal(await page.evaluate(() => window.__connected), 1);
    // Eleven writes of report 2 would mean a round was repeated.
    assert.equal(await page.evaluate(() => window.__WVHOST__.invoke('test_host_sim_calls', { op: 'send', report: 2 })), 10);
  });

  test('a spoilt echo in round 3 fails the connection', { timeout: 30000 }, async () => {
    await control(host, 'loopback-corrupt 3');
    await clickConnect(page);
    await lineShown(page, '连接失败：第 3 轮回读数据不一致');
    const lines = await logLines(page);
    const at = lines.findIndex((l) => l.startsWith('发送: '));
    assert.ok(at > 0 && lines[at - 1] === '第 2/10 轮: 63 字节逐字节比对通过');
    assert.match(lines[at + 1], /^回读: /);
    assert.notEqual(lines[at].slice(4), lines[at + 1].slice(4));
    assert.ok(lines.includes('Error: 第 3 轮回读数据不一致'));
  });

  test('a receiver whose last full-configuration save failed enters the recovery mode', { timeout: 30000 }, async () => {
    // Auto-connect reconnects after the failure above; wait for it before spoiling the next try.
    await lineIs(page, '连接成功', 'true');
    await control(host, 'full-config 3 -5 1');
    await control(host, 'loopback-corrupt 1');
    await clickConnect(page);
    await lineIs(page, '配置恢复受限模式', 'true');
    const state = await page.evaluate(() => ({
      active: window.tovrenRecoveryActive,
      shown: !document.getElementById('configRecovery').hidden,
      text: document.getElementById('configRecoveryText').textContent,
      selected: Boolean(window.selectedDevice),
    }));
    assert.deepEqual(state, {
      active: true, shown: true, selected: true,
      text: '上次配置保存异常（-5）。已暂停独立配置写入，可查看诊断或打开接收器更新。',
    });
    const refused = await page.evaluate(() => window.tovrenHidQueue.run(window.selectedDevice, async () => 'ran')
      .then(() => null, (e) => e.message));
    assert.equal(refused, '配置恢复期间暂停独立配置操作');

    await control(host, 'full-config 0 0');
    await clickConnect(page);
    await lineIs(page, '连接成功', 'true');
    assert.equal(await page.evaluate(() => window.tovrenRecoveryActive), false);
  });

  test('unplugging the selected receiver says so', { timeout: 30000 }, async () => {
    await page.evaluate(() => { window.__lines = []; window.__connected = 0; });
    await control(host, 'unplug');
    await lineShown(page, '接收器已断开');
    assert.equal(await page.evaluate(() => window.selectedDevice), null);
  });

  // The status event that follows the unplug must not overwrite the lost line.
  test('the lost line stays after the status event', { timeout: 10000 }, async () => {
    await page.waitForFunction(() => window.__lines.length >= 2, null, { polling: 50, timeout: 3000 }).catch(() => {});
    assert.deepEqual(await page.evaluate(() => [document.getElementById('result').textContent,
      document.getElementById('result').dataset.connected]), ['接收器已断开', 'false']);
  });

  test('replugging reconnects the receiver', { timeout: 30000 }, async () => {
    await control(host, 'plug');
    await lineIs(page, '连接成功', 'true');
    assert.equal(await page.evaluate(() => Boolean(window.selectedDevice)), true);
    assert.equal(await page.evaluate(() => window.__connected), 1);
  });
});
