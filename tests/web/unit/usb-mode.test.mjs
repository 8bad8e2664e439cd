import { test, describe } from 'node:test';
import assert from 'node:assert/strict';
import { JSDOM } from 'jsdom';
import { installUsbMode } from '../../../web/src/features/usb-mode/index.js';
import { nextRates, motorText, backoffMs } from '../../../web/src/features/usb-mode/runtime.js';
import { interpret, stateLine } from '../../../web/src/features/usb-mode/ble.js';
import { encode } from './support/report-layout.mjs';
import { createHidQueue, createBusyLock } from '../../../web/src/hid/queue.js';
import { createReportValidator } from '../../../web/src/hid/validator.js';
import { fakeTimers } from './support/fake-timers.mjs';
import { connectionPanels } from '../../../web/src/kit/connection-panels.js';

const get = (id, values) => encode(id, values, { direction: 'get' }).slice(1);
const sample = (time, ble, usb, extra = {}) => ({ time, ble, usb, epoch: 1, flags: 3, ...extra });
const ble14 = (v = {}) => ({ report: 14, supported: 1, connected: 1, selected: 0, units: 6, state: 2, token: 0, error: 0, event: 0,
  minimumCode: 2, targetUnits: 0, byte18: 0, phy: 1, presetCode: 0, ...v });

describe('runtime and BLE rules', () => {
  test('rates need two samples at least 500 ms apart and survive a counter wrap', () => {
    const cases = [
      ['no previous sample', null, sample(1000, 0, 0), { text: '正在采样…' }],
      ['400 ms apart', sample(1000, 0, 0), sample(1400, 40, 40), { text: null }],
      ['600 ms apart', sample(1000, 0, 0), sample(1600, 120, 600), { ble: 200, usb: 1000, text: '' }],
      ['counter wrap', sample(0xfffffe0c, 0xffffff00, 10), sample(500, 0x60, 510), { ble: 352, usb: 500, text: '' }],
      ['over 10 s', sample(1000, 0, 0), sample(11_001, 10, 10), { text: '正在采样…' }],
      ['epoch changed', sample(1000, 0, 0), sample(2000, 10, 10, { epoch: 2 }), { text: '正在采样…' }],
      ['flags changed', sample(1000, 0, 0), sample(2000, 10, 10, { flags: 1 }), { text: '正在采样…' }],
      ['counter reset', sample(1000, 100, 0), sample(2000, 50, 0), { text: '计数已重置，重新采样…' }],
    ];
    for (const [what, prev, rec, want] of cases) {
      const got = nextRates(prev, rec);
      for (const [k, v] of Object.entries(want)) assert.equal(got[k], v, `${what}: ${k}`);
    }
    // A sample too close keeps the older one for the next computation.
    assert.equal(nextRates(sample(1000, 0, 0), sample(1400, 4, 4)).sample.time, 1000);
  });

  test('motor output lines and the failure back-off', () => {
    const m = { motor: true, flags: 1, vibrating: 1, left: 512, right: 0, leftPeak: 1023, rightPeak: 7, leftFull: 125, rightFull: 0 };
    assert.equal(motorText(m), '软件输出 L 512 / R 0 · 近2秒峰值 1023 / 7 · 触顶 12.5% / 0.0%');
    assert.equal(motorText({ ...m, vibrating: 0 }), '软件输出：等待振动指令');
    assert.equal(motorText({ ...m, flags: 2 }), '软件输出：手柄未连接');
    assert.equal(motorText({ motor: false }), '软件输出：需更新固件');
    assert.deepEqual([0, 1, 2, 4, 5, 9].map(backoffMs), [250, 500, 1000, 4000, 5000, 5000]);
  });

  test('BLE state lines', () => {
    const cases = [
      [{ supported: 0 }, '需更新支持 200Hz 的实验固件'],
      [{ selected: 1, targetUnits: 3, minimumCode: 4 }, '当前固件不支持预设目标档位，请选择可用档位。'],
      [{ state: 3, error: 0x1f, selected: 1, targetUnits: 3 }, '保存或协商未确认：0x1f · 目标 266Hz，可重新选择重试'],
      [{ state: 3, error: 2 }, '保存或协商未确认：0x2 · 目标 默认，可重新选择重试'],
      [{ connected: 0, selected: 1, targetUnits: 3 }, '已保留超频档位 266Hz · 手柄连接后恢复'],
      [{ state: 1, selected: 1 }, '正在协商，请稍候…'],
      [{ presetCode: 3 }, '正在协商，请稍候…'],
      [{ selected: 1, units: 4 }, '已启用 · 实际间隔 5ms · 断连重连后自动恢复'],
      [{ selected: 1, targetUnits: 3, units: 6 }, '超频目标已保留 · 实际间隔 7.5ms，尚未确认目标档位'],
      [{ units: 6 }, '已关闭 · 实际间隔 7.5ms'],
      [{ units: 12 }, '已关闭 · 实际间隔 15ms'],
      [{ connected: 0 }, '超频已关闭 · 手柄未连接，设置仍可保存'],
      [{ selected: 1, targetUnits: 2, units: 2, phy: 1 }, '已启用 · 实际间隔 2.5ms · 断连重连后自动恢复 · 当前全局 PHY 偏好为 1M，可单独选择 2M'],
      [{ selected: 1, targetUnits: 2, units: 2, phy: 0 }, '已启用 · 实际间隔 2.5ms · 断连重连后自动恢复'],
    ];
    for (const [values, want] of cases) assert.equal(stateLine(interpret(ble14(values))), want, JSON.stringify(values));
  });
});

// Reports 9, 13, 14 and 16 of a receiver; `onSet[id](payload, r)` changes them, and `onGet[id](r)`
// may answer a read itself (values by name, or a throw) before the stored report.
function fakeReceiver() {
  const r = {
    reports: {
      9: get(9, { connected: 1, levelValid: 1, level: 5, chargingKnown: 1, charging: 0, levelAgeMs: 12_345, voltageValid: 1,
        voltageMv: 3987, voltageAgeMs: 6000, temperatureValid: 1, temperature: 4321 }),
      13: get(13, { flags: 3, time: 1000, ble: 0, usb: 0, epoch: 1 }),
      14: get(14, ble14()),
      16: get(16, { mode: 1, pending: 255, token: 0, error: 0 }),
    },
    sent: [], fail: new Set(), onSet: {}, onGet: {},
    async open() { this.opened = true; },
    async close() { this.opened = false; },
    async receiveFeatureReport(id) {
      if (this.fail.has(id)) throw new Error('Broken pipe');
      const answer = this.onGet[id]?.(this);
      const out = new Uint8Array(64);
      out[0] = id;
      out.set(answer ? get(id, answer) : this.reports[id], 1);
      return new DataView(out.buffer);
    },
    async sendFeatureReport(id, data) {
      const p = Uint8Array.from(data);
      this.sent.push([id, p]);
      this.onSet[id]?.(p, this);
    },
  };
  r.set = (id, values) => { r.reports[id] = get(id, values); };
  return r;
}

function page({ receiver = fakeReceiver() } = {}) {
  const dom = new JSDOM(`<!doctype html><header class="topbar"><div class="connection">
    <span id="usbRate">--</span><span id="bleRate">--</span><span id="receiverTemperature">--</span>
    <select id="usbMode" disabled><option value="0">DS5</option><option value="1">Xbox</option><option value="2">DSE</option><option value="3">TOVREN</option></select>
    <span id="usbModeState"></span></div></header>
    <main class="dashboard"><section class="card" aria-labelledby="vibrationTitle"><h2 id="vibrationTitle">震动强度</h2></section></main><textarea id="log"></textarea>`);
  const win = dom.window;
  const timers = fakeTimers();
  const queue = createHidQueue({ window: win, timers });
  win.tovrenHidQueue = queue;
  win.busy = createBusyLock({ window: win, onIdle: () => queue.kick() });
  win.tovrenReports = createReportValidator({});
  let n = 0;
  const random = (len) => Uint8Array.from({ length: len }, () => (n = (n * 31 + 17) & 0xff));
  const handle = installUsbMode({ window: win, timers, random });
  const el = (id) => win.document.getElementById(id);
  const panels = connectionPanels(win);
  async function connect(caps = { usbMode: true, runtimeStatus: true, reportRates: true, bleInterval: true }) {
    win.selectedDevice = receiver;
    const ctx = { device: receiver, io: receiver, caps, facts: {}, isCurrent: () => win.selectedDevice === receiver };
    for (const slot of ['usbMode', 'runtime']) for (const p of panels.inSlot(slot)) await p.connect(ctx);
    return ctx;
  }
  const lost = () => { win.selectedDevice = null; panels.resetAll({ reason: 'lost' }); };
  const choose = (id, value) => { el(id).value = String(value); el(id).dispatchEvent(new win.Event('change')); };
  const text = (id) => el(id).textContent;
  return { win, timers, receiver, handle, el, connect, lost, choose, text };
}

describe('USB mode', () => {
  test('connect reads the mode, tells the others, and lists the modes in page order', async () => {
    const p = page();
    p.receiver.set(16, { mode: 1, pending: 255, error: -5 });
    const ctx = await p.connect({ usbMode: true });
    assert.equal(ctx.facts.usbMode, 1);
    assert.equal(p.handle.control.current(), 1);
    assert.equal(p.text('usbModeState'), '当前：Xbox · 上次切换或加载失败（-5），可重试');
    assert.deepEqual([...p.el('usbMode').options].map((o) => o.textContent), ['DS5', 'DSE', 'TOVREN', 'Xbox']);
    assert.equal(p.el('usbMode').value, '1');
    assert.equal(p.el('usbMode').disabled, false);
    p.lost();
    assert.equal(p.text('usbModeState'), '当前：未连接');

    const q = page();
    await q.connect({});
    assert.equal(q.text('usbModeState'), '模式切换需更新固件');
    assert.equal(q.el('usbMode').disabled, true);
  });

  test('a confirmed switch keeps the page locked until the receiver goes or 3 s pass', async () => {
    const p = page();
    p.receiver.onSet[16] = (data, r) => r.set(16, { mode: 1, pending: data[1], token: data[2], error: 0 });
    await p.connect({ usbMode: true });
    p.choose('usbMode', 3);
    await p.timers.advance(0);
    assert.deepEqual(Array.from(p.receiver.sent[0][1].subarray(0, 2)), [1, 3]);
    assert.equal(p.text('usbModeState'), '当前：Xbox · 正在切至 TOVREN，重启后请重新连接');
    assert.equal(p.win.configBusy, true);
    assert.equal(p.el('usbMode').disabled, true);
    await p.timers.advance(2999);
    assert.equal(p.win.configBusy, true);
    await p.timers.advance(1);
    assert.equal(p.win.configBusy, false);
    assert.equal(p.text('usbModeState'), '切换结果待确认，请重新连接接收器');
    assert.equal(p.el('usbMode').disabled, true, 'switching stays off until the next connection');
    await p.handle.usb.control.refresh(p.receiver);
    assert.equal(p.text('usbModeState'), '切换结果待确认，请重新连接接收器', 'a later read keeps asking for the reconnect');

    const q = page();
    q.receiver.onSet[16] = (data, r) => r.set(16, { mode: 1, pending: data[1], token: data[2], error: 0 });
    await q.connect({ usbMode: true });
    q.choose('usbMode', 0);
    await q.timers.advance(100);
    q.lost();
    assert.equal(q.text('usbModeState'), '已重启切换，请重新连接确认模式');
    assert.equal(q.win.configBusy, false);
  });

  test('an unconfirmed or refused switch returns the list to the current mode', async () => {
    const cases = [
      [(data, r) => r.set(16, { mode: 1, pending: data[1], token: (data[2] + 1) & 0xff }), '切换未确认：切换请求未被设备确认，请重新连接读取实际模式'],
      [(data, r) => r.set(16, { mode: 1, pending: 255, token: data[2], error: 7 }), '切换未确认：设备切换失败：7，请重新连接读取实际模式'],
    ];
    for (const [onSet, line] of cases) {
      const p = page();
      p.receiver.onSet[16] = onSet;
      await p.connect({ usbMode: true });
      p.choose('usbMode', 2);
      await p.timers.advance(0);
      assert.equal(p.text('usbModeState'), line);
      assert.equal(p.el('usbMode').value, '1');
      assert.equal(p.win.configBusy, false);
    }
    const p = page();
    await p.connect({ usbMode: true });
    p.win.calibrationActive = () => true;
    p.choose('usbMode', 2);
    await p.timers.advance(0);
    assert.equal(p.receiver.sent.length, 0);
    assert.equal(p.el('usbMode').value, '1');
  });

  test('a switch chosen during a background read waits for it; one chosen under the page lock is refused', async () => {
    const p = page();
    p.receiver.onSet[16] = (data, r) => r.set(16, { mode: 1, pending: data[1], token: data[2], error: 0 });
    await p.connect({ usbMode: true });
    let finishRead;
    const read = p.win.tovrenHidQueue.run(p.receiver, () => new Promise((resolve) => { finishRead = resolve; }), { priority: 'passive' });
    await p.timers.advance(0);
    assert.equal(p.win.configBusy, true, 'the passive read sets the flag');
    p.choose('usbMode', 3);
    assert.equal(p.text('usbModeState'), '等待设备空闲，准备切至 TOVREN…');
    assert.deepEqual(p.receiver.sent, [], 'nothing is sent while the read runs');
    finishRead();
    await read;
    await p.timers.advance(100);
    assert.deepEqual(Array.from(p.receiver.sent[0][1].subarray(0, 2)), [1, 3]);
    assert.equal(p.text('usbModeState'), '当前：Xbox · 正在切至 TOVREN，重启后请重新连接');

    const q = page();
    await q.connect({ usbMode: true });
    q.win.busy.force('calibrationGuide', true);
    q.choose('usbMode', 3);
    await q.timers.advance(100);
    assert.deepEqual(q.receiver.sent, []);
    assert.equal(q.el('usbMode').value, '1');
  });

  test('a calibration that starts while the switch job opens the receiver stops it before anything is sent', async () => {
    const p = page();
    p.receiver.onSet[16] = (data, r) => r.set(16, { mode: 1, pending: data[1], token: data[2], error: 0 });
    await p.connect({ usbMode: true });
    p.choose('usbMode', 2);
    assert.equal(p.text('usbModeState'), '等待设备空闲，准备切至 DSE…');
    p.win.calibrationActive = () => true;     // the job has not started its work yet
    await p.timers.advance(0);
    assert.deepEqual(p.receiver.sent, []);
    assert.equal(p.text('usbModeState'), '切换未确认：请等待校准或保存结束，请重新连接读取实际模式');
    assert.equal(p.el('usbMode').value, '1');
    assert.equal(p.win.configBusy, false);
  });
});

describe('runtime panel', () => {
  test('a full refresh shows battery, voltage, temperature and starts sampling; the next poll gives rates', async () => {
    const p = page();
    const statuses = [];
    p.win.addEventListener('tovren-runtime-status', (e) => statuses.push(e.detail.level));
    p.receiver.set(13, { flags: 1, time: 1000, ble: 0, usb: 0, epoch: 1, motorPresent: 1, windowMs: 2000 });
    await p.connect();
    assert.equal(p.text('batteryLevel'), '5 / 7 档');
    assert.equal(p.text('batteryMeta'), '沿用最近有效放电档位，档位更新约 12 秒前。');
    assert.equal(p.win.document.querySelector('.battery-icon').dataset.tone, 'green');
    assert.equal(p.win.document.querySelectorAll('.battery-cell[data-filled="true"]').length, 5);
    assert.equal(p.text('chargeState'), '未充电');
    assert.equal(p.text('batteryVoltage'), '电压未知', 'a sample 6 s old is not shown');
    assert.equal(p.text('receiverTemperature'), '43.2 °C');
    assert.equal(p.text('rateState'), '正在采样…');
    assert.equal(p.text('motorOutput'), '软件输出：等待振动指令');
    assert.equal(p.text('bleIntervalState'), '已关闭 · 实际间隔 7.5ms');
    assert.deepEqual(statuses, [5]);
    // The motor block sets the fast pace: the next (light) poll reads only report 13.
    p.receiver.set(13, { flags: 1, time: 1600, ble: 120, usb: 0, epoch: 1, motorPresent: 1, windowMs: 2000 });
    p.receiver.set(9, { connected: 0, level: 255 });
    await p.timers.advance(200);
    assert.equal(p.text('bleRate'), '200.0 Hz');
    assert.equal(p.text('usbRate'), '未就绪');
    assert.equal(p.text('rateState'), '');
    assert.equal(p.text('batteryLevel'), '5 / 7 档', 'a light poll leaves the status alone');
    await p.timers.advance(200 * 9);
    assert.equal(p.text('batteryMeta'), '手柄尚未通过 BLE 连接。', 'every tenth poll is a full one');
    p.lost();
    assert.equal(p.text('batteryMeta'), '等待真实手柄数据。');
    assert.equal(p.text('motorOutput'), '连接接收器后显示');
  });

  test('failed polls back off and a success resets the count', async () => {
    const p = page();
    await p.connect({ runtimeStatus: true });
    assert.equal(p.text('motorOutput'), '软件输出：需更新固件');
    assert.equal(p.text('rateState'), '需更新固件以显示回报率');
    p.receiver.fail.add(9);
    let calls = 0;
    const original = p.receiver.receiveFeatureReport.bind(p.receiver);
    p.receiver.receiveFeatureReport = (id) => { calls += 1; return original(id); };
    await p.timers.advance(2000);
    assert.equal(p.text('receiverTemperature'), '连接异常');
    assert.equal(p.text('batteryMeta'), '状态读取失败：Broken pipe');
    // Back-offs of 250, 500, 1000 and 2000 ms fit in the 2 s pace; the fifth failure's 4000 ms skips a tick.
    await p.timers.advance(8000);
    assert.equal(calls, 5);
    await p.timers.advance(2000);
    assert.equal(calls, 5);
    p.receiver.fail.delete(9);
    await p.timers.advance(2000);
    assert.equal(calls, 6);
    assert.equal(p.text('receiverTemperature'), '43.2 °C');
    // The count starts over: the next failure waits only 250 ms.
    p.receiver.fail.add(9);
    await p.timers.advance(4000);
    assert.equal(calls, 8);
  });

  test('a malformed motor block is shown in its own line and does not fail the poll', async () => {
    const p = page();
    p.receiver.set(13, { flags: 1, time: 1000, ble: 0, usb: 0, epoch: 1, motorPresent: 1, windowMs: 1999 });
    await p.connect();
    assert.equal(p.text('motorOutput'), '输出数据格式无效');
    assert.equal(p.text('receiverTemperature'), '43.2 °C');
    assert.equal(p.text('batteryMeta'), '沿用最近有效放电档位，档位更新约 12 秒前。');
  });

  test('the TOVREN mode hides the panel', async () => {
    const p = page();
    p.receiver.set(16, { mode: 3, pending: 255 });
    await p.connect({ usbMode: true });
    assert.equal(p.el('runtimePanel').hidden, true);
  });
});

describe('BLE interval', () => {
  // The receiver settles on what was asked at once, echoing token and PHY unless told otherwise.
  function settling(p, { phyEcho = true, refuse = false } = {}) {
    p.receiver.onSet[14] = (data, r) => {
      const [selected, token, target, phy] = [data[1], data[2], data[3], data[4]];
      const code = selected ? (target || 4) : 6;
      r.set(14, ble14(refuse ? { token, state: 3, error: 0x21 } : { token, selected, targetUnits: selected ? target : 0, units: code, phy: phyEcho ? phy : 1 }));
    };
  }

  test('choosing 200 Hz sends target 0 and is confirmed by the settled interval', async () => {
    const p = page();
    settling(p);
    await p.connect();
    p.el('bleIntervalToggle').checked = true;
    p.choose('bleIntervalRate', 4);
    await p.timers.advance(1000);
    const sent = p.receiver.sent.filter(([id]) => id === 14).map(([, d]) => Array.from(d.subarray(0, 5)));
    assert.deepEqual(sent, [[1, 1, 1, 0, 1]]);
    assert.equal(p.text('bleIntervalState'), '已启用 · 实际间隔 5ms · 断连重连后自动恢复');
    assert.match(p.text('log'), /PHY 偏好已保存为 1M，实际链路 PHY 尚未确认。\n蓝牙回报率：200Hz，实际连接间隔已回读确认，断连后保留目标。/);
  });

  test('400 Hz locks the PHY at 2M; refusals, a missing PHY echo and silence are failures', async () => {
    const p = page();
    settling(p, { phyEcho: false });
    await p.connect();
    p.el('bleIntervalToggle').checked = true;
    p.choose('bleIntervalRate', 2);
    await p.timers.advance(1000);
    assert.deepEqual(Array.from(p.receiver.sent.at(-1)[1].subarray(0, 5)), [1, 1, 1, 2, 2]);
    assert.equal(p.el('bleIntervalPhy').value, '2');
    assert.equal(p.el('bleIntervalPhy').disabled, true);
    assert.equal(p.text('bleIntervalState'), '切换未确认：间隔已确认，但 PHY 偏好未保存，请重新读取后重试');

    const b = page();
    await b.connect({ bleInterval: true });
    assert.equal(b.text('bleIntervalState'), '已关闭 · 实际间隔 7.5ms', 'read without the runtime panel too');

    const q = page();
    settling(q, { refuse: true });
    await q.connect();
    q.el('bleIntervalToggle').checked = true;
    q.choose('bleIntervalRate', 3);
    await q.timers.advance(1000);
    assert.equal(q.text('bleIntervalState'), '切换未确认：设备拒绝请求：0x21');

    const s = page();
    await s.connect();
    s.el('bleIntervalToggle').checked = true;
    s.choose('bleIntervalRate', 3);
    await s.timers.advance(9000);
    assert.equal(s.text('bleIntervalState'), '切换未确认：协商超时，实际模式未确认，请刷新状态');
    assert.equal(s.handle.control.canSwitch(), true, 'the mode-switch block ends with the command');
  });

  // Turning on 266 Hz; the receiver then answers every read of report 14 with the next entry of
  // `answers(token)` (the last one repeats), `token` being the one the page sent.
  async function answered(answers, { failAfter = Infinity } = {}) {
    const p = page();
    let script = null;
    let reads = 0;
    p.receiver.onSet[14] = (data) => { script = answers(data[2]); };
    p.receiver.onGet[14] = () => {
      if (!script) return null;
      if (reads++ >= failAfter) throw new Error('Broken pipe');
      return ble14(script[Math.min(reads - 1, script.length - 1)]);
    };
    await p.connect();
    p.el('bleIntervalToggle').checked = true;
    p.choose('bleIntervalRate', 3);
    await p.timers.advance(9000);
    return p;
  }

  test('BLE write answers: only the echoed token counts, and saved, confirmed or failed as the reply says', async () => {
    const at266 = { selected: 1, targetUnits: 3, units: 3, phy: 1 };
    const cases = [
      ['another token refused, then confirmed', (t) => [{ token: t + 1, state: 3, error: 0x21 }, { token: t, ...at266 }],
        '已启用 · 实际间隔 3.75ms · 断连重连后自动恢复', /蓝牙回报率：266Hz，实际连接间隔已回读确认，断连后保留目标。/],
      ['another token at the target', (t) => [{ token: t + 1, ...at266 }], '切换未确认：协商超时，实际模式未确认，请刷新状态', null],
      ['refused', (t) => [{ token: t, state: 3, error: 0x21 }], '切换未确认：设备拒绝请求：0x21', null],
      ['negotiation failed', (t) => [{ token: t, event: 5 }], '切换未确认：协商失败：5', null],
      ['an event with the selection asked for', (t) => [{ token: t, event: 5, selected: 1, targetUnits: 3 }],
        '切换未确认：协商超时，实际模式未确认，请刷新状态', null],
      ['saved, controller away', (t) => [{ token: t, connected: 0, selected: 1, targetUnits: 3, phy: 1 }],
        '已保留超频档位 266Hz · 手柄连接后恢复', /蓝牙回报率：266Hz，设置已保存，等待手柄连接后协商。/],
      ['controller away, another target stored', (t) => [{ token: t, connected: 0, selected: 1, targetUnits: 2 }],
        '切换未确认：协商超时，实际模式未确认，请刷新状态', null],
      ['at the interval, still negotiating', (t) => [{ token: t, ...at266, state: 1 }], '切换未确认：协商超时，实际模式未确认，请刷新状态', null],
    ];
    for (const [name, answers, line, log] of cases) {
      const p = await answered(answers);
      const sent = p.receiver.sent.filter(([id]) => id === 14).map(([, d]) => Array.from(d.subarray(0, 5)));
      assert.deepEqual(sent, [[1, 1, 1, 3, 1]], name);
      assert.equal(p.text('bleIntervalState'), line, name);
      if (log) assert.match(p.text('log'), log, name);
      else assert.doesNotMatch(p.text('log'), /蓝牙回报率/, name);
      assert.equal(p.handle.control.canSwitch(), true, name);
    }
  });

  test('a failed BLE write whose re-read fails too puts the controls back', async () => {
    const p = await answered((t) => [{ token: t, state: 3, error: 0x21 }], { failAfter: 1 });
    assert.equal(p.text('bleIntervalState'), '切换未确认：设备拒绝请求：0x21');
    assert.equal(p.el('bleIntervalRate').value, '4');
    assert.equal(p.el('bleIntervalToggle').checked, false);
    assert.equal(p.el('bleIntervalToggle').disabled, false);
  });
});
