// Turbo and macros against the real backend over the simulated receiver: the block read at connect,
// a turbo part applied and a macro part applied and saved, each checked in the receiver's status;
// and the runtime panel showing the receiver's battery record and polling it.
import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';

import { launchChromium } from './lib/harness.mjs';
import { startSimHost } from './lib/sim-host.mjs';
import { untilPage } from './lib/page-poll.mjs';
import { crc32, emptyConfig, encodeConfig } from '../../../web/src/kit/turbo-block.js';

// Payload byte 7: configuration interface, gains and the runtime panel; byte 42: turbo and macros.
const CAPS = `${0x01 | 0x02 | 0x20} ${0x10}`;

async function textIs(page, id, text) {
  try {
    await page.waitForFunction(([i, t]) => document.getElementById(i)?.textContent === t, [id, text], { polling: 50, timeout: 15000 });
  } catch (error) {
    const shown = await page.evaluate((i) => document.getElementById(i)?.textContent, id);
    throw new Error(`#${id} shows "${shown}", not "${text}": ${error.message}`);
  }
}
const simReport = (page, report) => page.evaluate((r) => window.__WVHOST__.invoke('test_host_sim_report', { report: r }), report);
// Clicks once the control is enabled: a poll of the page may hold the busy lock for a moment, and a
// disabled button ignores the click.
const click = (page, selector) => page.waitForFunction((s) => {
  const el = document.querySelector(s);
  if (!el || el.disabled) return false;
  el.click();
  return true;
}, selector, { polling: 50, timeout: 15000 });
const idle = (page) => page.waitForFunction(() => window.configBusy === false, null, { polling: 50, timeout: 15000 });
const u32 = (bytes, at) => (bytes[at] | (bytes[at + 1] << 8) | (bytes[at + 2] << 16) | (bytes[at + 3] << 24)) >>> 0;

describe('turbo and macros over the simulated receiver', { timeout: 110000 }, () => {
  let host;
  let browser;
  let page;
  const questions = [];
  before(async () => {
    host = await startSimHost();
    assert.equal(await host.sim(`caps ${CAPS}`), 'ok');
    browser = await launchChromium();
    page = await browser.newPage();
    page.on('dialog', (dialog) => { questions.push(dialog.message()); dialog.accept(); });
    await page.goto(host.url);
    await textIs(page, 'result', '连接成功');
  });
  after(async () => {
    await browser?.close();
    await host?.stop();
  });

  test('the turbo part is applied and the macro part saved, each proven in the receiver', { timeout: 40000 }, async () => {
    await textIs(page, 'turboDraftState', '已读取接收器当前连发与宏配置。');
    await idle(page);
    await click(page, '.turbo-editor [data-source="4"]');
    await textIs(page, 'turboDraftState', '已读取接收器当前连发与宏配置。 本地草稿与设备配置不一致（连发）。可分别应用，或载入设备覆盖全部草稿。');
    await click(page, '#automationApply');
    await textIs(page, 'turboDraftState', '连发已应用并逐字节读回确认，当前配置尚未保存到设备。请松开触发键后再按下。');
    assert.equal(questions.at(-1), '应用连发？\n按键 无 → L\n参数即时生效。');
    const expected = emptyConfig();
    expected.turbo.buttons = [4];
    let status = await simReport(page, 27);
    assert.equal(u32(status, 5), 2, 'one accepted upload');
    assert.equal(u32(status, 13), crc32(encodeConfig(expected)));
    assert.equal(status[24], 0, 'not saved yet');

    await idle(page);
    await click(page, '.macro-editor [data-template="2"]');
    await page.evaluate(() => {
      const list = document.getElementById('macroTrigger');
      list.value = '18';
      list.dispatchEvent(new Event('change'));
    });
    await click(page, '#macroDeviceSave');
    await textIs(page, 'macroDraftState', '宏已应用，设备当前连发和宏均已写入并校验，断电后恢复。请松开触发键后再按下。');
    expected.macros[0] = { name: '长按蓄力', trigger: 18, mode: 'once', steps: [{ type: 'button', button: 1, duration: 1000 }] };
    const crc = crc32(encodeConfig(expected));
    status = await simReport(page, 27);
    assert.deepEqual([u32(status, 5), u32(status, 13), u32(status, 17), status[2], status[24]], [3, crc, crc, 4, 1]);
  });

  test('load replaces a changed draft with the receiver block', { timeout: 30000 }, async () => {
    await idle(page);
    await click(page, '.turbo-editor [data-rate="30"]');
    await click(page, '#macroDeviceRead');
    await textIs(page, 'macroDraftState', '已载入设备并替换编辑器草稿。当前设备配置已保存，断电保留。');
    assert.equal(await page.evaluate(() => window.automationEditor.get().turbo.rate), 10);
    assert.equal(await page.evaluate(() => window.tovrenStorage.getItem('tovren.automation-drafts.v1')), null);
  });

  test('the runtime panel shows the battery record and keeps polling it', { timeout: 30000 }, async () => {
    await textIs(page, 'batteryLevel', '5 / 7 档');
    await textIs(page, 'batteryMeta', '最近有效放电档位，采样时间未知。');
    await textIs(page, 'chargeState', '充电状态未知');
    await textIs(page, 'batteryVoltage', '电压未知');
    await textIs(page, 'receiverTemperature', '—');
    await textIs(page, 'rateState', '需更新固件以显示回报率');
    const gets = () => page.evaluate(() => window.__WVHOST__.invoke('test_host_sim_calls', { op: 'get', report: 9 }));
    const first = await gets();
    await untilPage(page, async (n) => (await window.__WVHOST__.invoke('test_host_sim_calls', { op: 'get', report: 9 })) > n,
      first, { intervalMs: 200, timeoutMs: 10000 });
  });
});
