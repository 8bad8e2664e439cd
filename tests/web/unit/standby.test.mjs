// The receiver's stored switches over a fake receiver: stand-by (29), host wake and board LED (30),
// idle hide (45) and the receiver hotkeys (34), through the real queue, lock and report validator.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import { JSDOM } from 'jsdom';
import { createHidQueue, createBusyLock } from '../../../web/src/hid/queue.js';
import { createReportValidator } from '../../../web/src/hid/validator.js';
import { createDiagnostics } from '../../../web/src/diagnostics/recorder.js';
import { encodeReport, frameReport } from '../../../web/src/hid/report-codec.js';
import { decode, encode } from './support/report-layout.mjs';
import { connectionPanels } from '../../../web/src/kit/connection-panels.js';
import { installStandby } from '../../../web/src/features/standby/index.js';
import { GROUPS } from '../../../web/src/features/standby/receiver-hotkeys.js';
import { fakeTimers } from './support/fake-timers.mjs';

// The stand-by block exactly as the main page carries it.
const PAGE = readFileSync(new URL('../../../web/pages/index.html', import.meta.url), 'utf8');
const BLOCK = PAGE.match(/<div id="standbySettings"[\s\S]*?\n {2}<\/div>\n/)[0];

const CAPS = { ext42: 0xe0, ext47: 0x02 };  // stand-by, host wake, hotkeys; idle hide

// A receiver that stores settings as the firmware does: a write with the shown generation is taken,
// echoes the token, advances the generation and saves (1, then 2 on the next read). `misbehave`
// per report: 'ignore' (echo the token, keep the generation), 'token' (take the write but echo
// another token), 'different' (saved value differs), 'differ:FIELD' (only that field stored
// otherwise), 'stuck' (saving forever), 'fail' (save state 3 with error 22).
function fakeReceiver({ caps = CAPS, led = true, misbehave = {} } = {}) {
  const values = {
    29: { schema: 1, enabled: 1, sleeping: 0, save: 2, token: 0, link: 0, lights: 1, generation: 7, error: 0, minutes: 5 },
    30: { schema: 1, enabled: 1, save: 2, token: 0, generation: 3, error: 0, ledPresent: led ? 1 : 0,
      ledEnabled: led ? 1 : 0, ledSave: led ? 2 : 0, ledToken: 0, ledGeneration: led ? 40 : 0, ledError: 0 },
    34: { schema: 1, save: 2, token: 0, generation: 11, error: 0, mask: 0b0000001111, supported: 0b0111111111 },
    45: { schema: 1, enabled: 0, save: 2, token: 0, generation: 1, error: 0, hidden: 0 },
  };
  const saving = new Set();  // `${report}|${record prefix}` of the saves under way
  const device = {
    id: 5, productName: 'Receiver', opened: false, sends: [], reads: [], values,
    async open() { this.opened = true; },
    async close() { this.opened = false; },
    async receiveFeatureReport(id) {
      this.reads.push(id);
      let bytes;
      if (id === 1) {
        bytes = encode(1, { magic: 'QKCF', capabilities: 0x03, firmware: 'sim', ext40: 0, ext41: 0,
          ext42: caps.ext42, ext47: caps.ext47, ext48: 0 }, { direction: 'get' });
      } else {
        bytes = encode(id, values[id], { direction: 'get' });
        for (const key of [...saving]) {
          const [report, prefix] = key.split('|');
          if (Number(report) !== id || misbehave[id] === 'stuck') continue;
          const fail = misbehave[id] === 'fail';
          values[id][prefix ? `${prefix}Save` : 'save'] = fail ? 3 : 2;
          values[id][prefix ? `${prefix}Error` : 'error'] = fail ? 22 : 0;
          saving.delete(key);
        }
      }
      return new DataView(bytes.buffer);
    },
    async sendFeatureReport(id, data) {
      const bytes = Uint8Array.from(data);
      this.sends.push([id, Array.from(bytes.subarray(0, 10))]);
      const sent = decode(id, Uint8Array.of(id, ...bytes.subarray(0, 63)), { direction: 'set' });
      const prefix = id === 30 && sent.kind === 2 ? 'led' : '';
      const name = (n) => (prefix ? `${prefix}${n[0].toUpperCase()}${n.slice(1)}` : n);
      const v = values[id];
      v[name('token')] = misbehave[id] === 'token' ? (sent.token + 1) & 0xff : sent.token;
      if (sent.generation !== v[name('generation')] || misbehave[id] === 'ignore') return;
      for (const field of ['enabled', 'minutes', 'lights', 'mask']) {
        if (sent[field] === undefined) continue;
        const differ = misbehave[id] === 'different' ? field !== 'minutes' : misbehave[id] === `differ:${field}`;
        v[name(field)] = !differ ? sent[field] : field === 'minutes' ? sent[field] + 1 : 1 - Math.min(sent[field], 1);
      }
      v[name('generation')] += 1;
      v[name('save')] = 1;
      saving.add(`${id}|${prefix}`);
    },
    // Another page changes a setting.
    bump(id, change) { Object.assign(values[id], change); values[id].generation += 1; },
  };
  return device;
}

function page({ receiver = fakeReceiver(), platformSync } = {}) {
  const dom = new JSDOM(`<!doctype html><body><main class="dashboard">${BLOCK}</main></body>`, { pretendToBeVisual: true });
  const win = dom.window;
  const timers = fakeTimers();
  const diagnostics = createDiagnostics({ window: win, timers, host: false });
  win.tovrenDiagnostics = diagnostics;
  const queue = createHidQueue({ window: win, timers });
  win.tovrenHidQueue = queue;
  win.busy = createBusyLock({ window: win, onIdle: () => queue.kick() });
  win.configBusy = false;
  win.tovrenReports = createReportValidator({ diagnostics });
  if (platformSync) win.tovrenSyncHostWake = platformSync;
  win.selectedDevice = receiver;
  let token = 0x40;
  const links = { usbModeControl: null };
  const installed = installStandby({ window: win, timers, random: () => token++, usbModeControl: () => links.usbModeControl });
  const $ = (sel) => win.document.querySelector(sel);
  const text = (sel) => $(sel).textContent;
  const toggle = async (sel, checked) => {
    const input = $(sel);
    if (checked !== undefined) input.checked = checked;
    input.dispatchEvent(new win.Event('change', { bubbles: true }));
    await timers.advance(5000);
  };
  const stopTimers = () => { for (const h of Object.values(installed)) h.stop(); };
  return { win, timers, receiver, diagnostics, installed, links, $, text, toggle, stopTimers, tick: () => timers.advance(2000) };
}

test('host wake and board LED: first read, a confirmed write with its bytes, and the diagnostics records', async () => {
  const p = page();
  assert.equal(p.text('[data-host-wake-state]'), '连接后读取');
  assert.equal(p.$('[data-host-wake-toggle]').checked, true, 'on before the first read');
  assert.equal(p.$('[data-idle-hide-toggle]').checked, false, 'idle hide off before the first read');
  await p.tick();
  assert.equal(p.text('[data-host-wake-state]'), '已开启 · 设置保存在接收器');
  assert.equal(p.text('[data-board-led-state]'), '已开启 · 设置保存在接收器');
  assert.equal(p.$('[data-host-wake-toggle]').disabled, false);

  await p.toggle('[data-host-wake-toggle]', false);
  const [id, bytes] = p.receiver.sends.at(-1);
  assert.equal(id, 30);
  assert.deepEqual(bytes.slice(0, 7), [1, 0, 0x40, 3, 0, 0, 0], 'kind 1, off, token, generation 3');
  assert.equal(p.text('[data-host-wake-state]'), '已关闭 · 设置保存在接收器');
  assert.equal(p.$('[data-host-wake-toggle]').checked, false);

  await p.toggle('[data-board-led-toggle]', false);
  assert.deepEqual(p.receiver.sends.at(-1)[1].slice(0, 7), [2, 0, 0x41, 40, 0, 0, 0], 'kind 2 carries the LED generation');
  assert.equal(p.text('[data-board-led-state]'), '已关闭 · 设置保存在接收器');
  assert.equal(p.receiver.values[30].generation, 4, 'the LED write left host wake alone');

  const wake = p.diagnostics.recent().filter((e) => e.event === 'receiver.host_wake_setting').map((e) => e.data);
  assert.deepEqual(wake.map((d) => [d.enabled, d.save, d.generation]), [[true, 2, 3], [false, 2, 4]],
    'one record per change, none for unchanged polls');
  assert.ok(p.diagnostics.recent().some((e) => e.event === 'receiver.board_led_setting' && e.data.enabled === false));
});

test('a save the read-back does not prove is shown unconfirmed, with the reason', async (t) => {
  // [receiver behaviour, line, polls after the write (null: not counted), switch afterwards]
  const cases = [
    ['ignore', '状态未确认：设备未接受请求', 1, true],
    ['token', '状态未确认：设备未接受请求', 1, true],
    ['different', '状态未确认：保存读回不一致', null, true],
    ['fail', '状态未确认：保存失败 (22)', null, false],
    ['stuck', '状态未确认：保存超时，请重新读取', 25, true],
  ];
  for (const [misbehave, line, polls, checked] of cases) {
    await t.test(misbehave, async () => {
      const p = page({ receiver: fakeReceiver({ misbehave: { 30: misbehave } }) });
      await p.tick();
      p.stopTimers();  // only the save's own reads below
      const before = p.receiver.reads.length;
      await p.toggle('[data-host-wake-toggle]', false);
      assert.equal(p.text('[data-host-wake-state]'), line);
      // The switch goes back to the last record read (a failed save shows the failing record).
      assert.equal(p.$('[data-host-wake-toggle]').checked, checked);
      if (polls !== null) {
        const after = p.receiver.reads.slice(before).filter((r) => r === 30).length;
        assert.equal(after, 1 + polls, 'the read at the start, then the polls');
      }
    });
  }
});

test('a save after another page changed the setting refreshes, writes nothing and asks to retry', async () => {
  const p = page();
  await p.tick();
  p.receiver.bump(30, { enabled: 0 });
  await p.toggle('[data-host-wake-toggle]', false);
  assert.equal(p.receiver.sends.length, 0);
  assert.equal(p.text('[data-host-wake-state]'), '状态未确认：其他页面已修改，已刷新，请重试');
  assert.equal(p.$('[data-host-wake-toggle]').checked, false, 'the new record is shown');
});

test('firmware without the LED record or without the features says so; host wake keeps working', async () => {
  const p = page({ receiver: fakeReceiver({ led: false }) });
  await p.tick();
  assert.equal(p.text('[data-board-led-state]'), '需更新接收器固件');
  assert.equal(p.$('[data-board-led-toggle]').disabled, true);
  await p.toggle('[data-host-wake-toggle]', false);
  assert.equal(p.text('[data-host-wake-state]'), '已关闭 · 设置保存在接收器');

  const old = page({ receiver: fakeReceiver({ caps: { ext42: 0, ext47: 0 } }) });
  await old.tick();
  assert.equal(old.text('[data-host-wake-state]'), '需更新接收器固件');
  assert.equal(old.text('[data-idle-hide-state]'), '需更新接收器固件');
  assert.equal(old.text('[data-hotkeys-state]'), '当前固件不支持快捷键开关，需更新接收器固件');
  const reads = old.receiver.reads.length;
  await old.tick();
  assert.equal(old.receiver.reads.length, reads, 'a missing feature is not read again');
});

test('on Linux the wake permission follows the host-wake setting once per receiver and value', async () => {
  const calls = [];
  let fail = false;
  const p = page({
    platformSync: (on) => { calls.push(on); return fail ? Promise.reject(new Error('权限不足')) : Promise.resolve(null); },
  });
  await p.tick();
  assert.deepEqual(calls, [true]);
  assert.equal(p.text('[data-host-wake-state]'), '已开启 · 设置保存在接收器 · 系统唤醒权限已同步');
  await p.tick();
  assert.deepEqual(calls, [true], 'the same value is not synced again');
  fail = true;
  await p.toggle('[data-host-wake-toggle]', false);
  assert.deepEqual(calls, [true, false]);
  assert.equal(p.text('[data-host-wake-state]'), '已关闭 · 设置保存在接收器 · 系统权限同步失败：权限不足');
  const sync = p.diagnostics.recent().filter((e) => e.event === 'receiver.host_wake_sync').map((e) => e.data);
  assert.deepEqual(sync.map((d) => [d.enabled, d.outcome]), [[true, 'success'], [false, 'failure']]);
});

test('idle hide: the three lines and a confirmed switch-on', async () => {
  const p = page();
  await p.tick();
  assert.equal(p.text('[data-idle-hide-state]'), '已关闭 · 虚拟手柄常驻系统');
  await p.toggle('[data-idle-hide-toggle]', true);
  assert.deepEqual(p.receiver.sends.at(-1), [45, [1, 1, 0x40, 1, 0, 0, 0, 0, 0, 0]]);
  assert.equal(p.text('[data-idle-hide-state]'), '已开启 · 手柄在线（断连后自动隐藏）');
  p.receiver.values[45].hidden = 1;
  await p.tick();
  assert.equal(p.text('[data-idle-hide-state]'), '已开启 · 当前已隐藏虚拟手柄（未连手柄）');
});

test('receiver hotkeys: switches by supported group, one bit changed on the mask read at save time', async () => {
  const p = page();
  assert.equal(p.text('[data-hotkeys-summary]'), '10 组组合与用途');
  assert.equal(p.win.document.querySelectorAll('[data-hotkey-bit]').length, GROUPS.length);
  await p.tick();
  assert.equal(p.text('[data-hotkeys-summary]'), '4 / 10 组已开启');
  assert.equal(p.text('[data-hotkeys-state]'), '开关保存在接收器，四种 USB 模式共用');
  assert.equal(p.$('[data-hotkey-bit="9"]').disabled, true, 'group 9 is not supported');
  assert.equal(p.$('[data-hotkey-bit="8"]').disabled, false);

  await p.toggle('[data-hotkey-bit="8"]', true);
  assert.deepEqual(p.receiver.sends.at(-1)[1].slice(0, 8), [1, 0x0f, 0x01, 0x40, 11, 0, 0, 0], 'mask 0x10f little-endian');
  assert.equal(p.text('[data-hotkeys-summary]'), '5 / 10 组已开启');

  // Another page switched group 0 off: the save refuses, shows the new mask and writes nothing.
  p.receiver.bump(34, { mask: 0x10e });
  const sends = p.receiver.sends.length;
  await p.toggle('[data-hotkey-bit="1"]', false);
  assert.equal(p.receiver.sends.length, sends);
  assert.equal(p.text('[data-hotkeys-state]'), '状态未确认：其他页面已修改，已刷新，请重试');
  assert.equal(p.$('[data-hotkey-bit="0"]').checked, false);
  assert.equal(p.$('[data-hotkey-bit="1"]').checked, true);
});

test('receiver hotkeys page global: both buffer forms, refused lengths and malformed records', () => {
  const p = page();
  const api = p.win.tovrenReceiverHotkeys;
  assert.deepEqual(api.groups.map((g) => g.bit), [0, 1, 2, 3, 4, 5, 6, 7, 8, 9]);
  assert.equal(typeof api.panel.refresh, 'function');
  const payload = encodeReport(34, { mask: 3, supported: 7, generation: 9, save: 2, token: 5 }, { direction: 'get' });
  const long = frameReport(34, payload);
  assert.deepEqual(api.decode(payload), api.decode(long));
  assert.deepEqual(api.payload(long), payload);
  assert.equal(api.decode(payload).mask, 3);
  assert.throws(() => api.decode(long.subarray(0, 40)), { message: '快捷键报告长度或编号无效' });
  const wrongId = Uint8Array.from(long); wrongId[0] = 33;
  assert.throws(() => api.payload(wrongId), { message: '快捷键报告长度或编号无效' });
  const outside = Uint8Array.from(payload); outside[12] = 0x0b;  // mask bit 3 outside supported 0b111
  assert.throws(() => api.decode(outside), { message: '快捷键设置格式无效' });
  assert.deepEqual(Array.from(api.encode(0x201, 7, 0x01020304).subarray(0, 8)), [1, 1, 2, 7, 4, 3, 2, 1]);
});

test('receiver hotkeys retry re-reads the capability even while the panel is hidden', async () => {
  const receiver = fakeReceiver({ caps: { ext42: 0x60, ext47: 0 } });
  const p = page({ receiver });
  await p.tick();
  assert.equal(p.text('[data-hotkeys-state]'), '当前固件不支持快捷键开关，需更新接收器固件');
  p.$('#standbySettings').hidden = true;
  const reads = receiver.reads.filter((r) => r === 1).length;
  // Firmware updated meanwhile: the retry asks report 1 again.
  const original = receiver.receiveFeatureReport.bind(receiver);
  receiver.receiveFeatureReport = async (id) => {
    const view = await original(id);
    if (id === 1) new Uint8Array(view.buffer)[43] = 0xe0;
    return view;
  };
  p.$('[data-hotkeys-retry]').click();
  await p.timers.advance(100);
  assert.equal(receiver.reads.filter((r) => r === 1).length, reads + 1);
  assert.equal(p.text('[data-hotkeys-summary]'), '4 / 10 组已开启');
});

test('stand-by: read at connect, the lines, minutes checked, all three saved, failure restores the controls', async () => {
  const receiver = fakeReceiver({ misbehave: {} });
  const p = page({ receiver });
  const [standby] = connectionPanels(p.win).inSlot('standby');
  receiver.opened = true;
  await standby.connect({ device: receiver, io: receiver, caps: { autoStandby: true }, isCurrent: () => true });
  assert.equal(p.text('#standbyState'), '已开启 · 静止 5 分钟');
  assert.equal(p.$('#standbyMinutes').disabled, false);

  const lines = [
    [{ enabled: 1, sleeping: 1, link: 2 }, '待机中 · 拿起唤醒'],
    [{ enabled: 1, sleeping: 1, link: 3 }, '待机中 · 降频未确认'],
    [{ enabled: 1, sleeping: 1, link: 1 }, '待机中 · 协商降频'],
    [{ enabled: 1, sleeping: 0, link: 3 }, '已唤醒 · 速率恢复未确认'],
    [{ enabled: 0, sleeping: 0, link: 0 }, '已关闭 · 已保存'],
    [{ enabled: 1, sleeping: 0, link: 0, save: 3 }, '保存失败 · 保留原设置'],
    [{ enabled: 1, sleeping: 0, link: 0, save: 1 }, '保存中…'],
  ];
  for (const [change, line] of lines) {
    Object.assign(receiver.values[29], { save: 2, ...change });
    await p.tick();
    assert.equal(p.text('#standbyState'), line, JSON.stringify(change));
  }
  Object.assign(receiver.values[29], { enabled: 1, sleeping: 0, link: 0, save: 2 });
  await p.tick();

  for (const bad of ['0', '121', '2.5', 'abc', '']) {
    p.$('#standbyMinutes').value = bad;
    await p.toggle('#standbyMinutes', undefined);
    assert.equal(p.text('#standbyState'), '请输入 1–120 的整数分钟', bad);
    assert.equal(p.$('#standbyMinutes').value, '5', 'the field returns to the device value');
  }
  assert.equal(receiver.sends.length, 0);

  p.$('#standbyMinutes').value = '30';
  p.$('#standbyLights').checked = false;
  await p.toggle('#standbyMinutes', undefined);
  assert.deepEqual(receiver.sends.at(-1), [29, [1, 1, 0x40, 7, 0, 0, 0, 30, 0, 0]], 'on, token, generation, 30 minutes, lights off');
  assert.equal(p.text('#standbyState'), '已开启 · 静止 30 分钟');

  const failing = fakeReceiver({ misbehave: { 29: 'fail' } });
  const q = page({ receiver: failing });
  await connectionPanels(q.win).inSlot('standby')[0].connect({ device: failing, io: failing, caps: { autoStandby: true }, isCurrent: () => true });
  await q.toggle('#standbyToggle', false);
  assert.equal(q.text('#standbyState'), '状态未确认：设备保存失败 (22)');
  assert.equal(q.$('#standbyToggle').checked, Boolean(failing.values[29].enabled));
});

test('stand-by save answers that do not prove the change leave the controls on the record', async () => {
  // [receiver behaviour, line, reads of 29 after the one at the start (null: not counted)]
  const cases = [
    ['token', '状态未确认：设备未接受请求', 1],
    ['ignore', '状态未确认：设备未接受请求', 1],
    ['differ:enabled', '状态未确认：保存读回不一致', null],
    ['differ:minutes', '状态未确认：保存读回不一致', null],
    ['differ:lights', '状态未确认：保存读回不一致', null],
    ['fail', '状态未确认：设备保存失败 (22)', null],
    ['stuck', '状态未确认：保存超时，请重新读取', 25],
  ];
  for (const [misbehave, line, polls] of cases) {
    const receiver = fakeReceiver({ misbehave: { 29: misbehave } });
    const p = page({ receiver });
    await connectionPanels(p.win).inSlot('standby')[0].connect({ device: receiver, io: receiver, caps: { autoStandby: true }, isCurrent: () => true });
    p.stopTimers();
    const before = receiver.reads.length;
    p.$('#standbyMinutes').value = '30';
    p.$('#standbyLights').checked = false;
    await p.toggle('#standbyMinutes', undefined);
    assert.deepEqual(receiver.sends.map(([id, b]) => [id, b.slice(0, 3)]), [[29, [1, 1, 0x40]]], misbehave);
    assert.equal(p.text('#standbyState'), line, misbehave);
    // A failed save shows the failing record; otherwise the controls return to the last one read.
    const shown = misbehave === 'fail' ? receiver.values[29] : { enabled: 1, minutes: 5, lights: 1 };
    assert.deepEqual([p.$('#standbyToggle').checked, p.$('#standbyMinutes').value, p.$('#standbyLights').checked],
      [Boolean(shown.enabled), String(shown.minutes), Boolean(shown.lights)], misbehave);
    if (polls !== null) assert.equal(receiver.reads.slice(before).filter((r) => r === 29).length, 1 + polls, misbehave);
  }
});

test('a stand-by save blocks the USB mode switch until it ends', async () => {
  const receiver = fakeReceiver({ misbehave: { 29: 'stuck' } });
  const p = page({ receiver });
  const blocks = [];
  p.links.usbModeControl = { block: (name, on) => blocks.push([name, on]) };
  await connectionPanels(p.win).inSlot('standby')[0].connect({ device: receiver, io: receiver, caps: { autoStandby: true }, isCurrent: () => true });
  p.$('#standbyToggle').checked = false;
  p.$('#standbyToggle').dispatchEvent(new p.win.Event('change', { bubbles: true }));
  await p.timers.advance(300);
  assert.deepEqual(blocks, [['standby', true]], 'blocked while the save polls');
  await p.timers.advance(1800);
  assert.deepEqual(blocks, [['standby', true]], 'still blocked late in the save');
  await p.timers.advance(2000);
  assert.deepEqual(blocks, [['standby', true], ['standby', false]], 'released once the save gave up');
});

test('losing the receiver forgets every record and shows the defaults', async () => {
  const p = page();
  await connectionPanels(p.win).inSlot('standby')[0].connect({ device: p.receiver, io: p.receiver, caps: { autoStandby: true }, isCurrent: () => true });
  await p.toggle('#standbyToggle', false);
  await p.tick();
  assert.equal(p.text('#standbyState'), '已关闭 · 已保存');
  p.win.selectedDevice = null;
  connectionPanels(p.win).resetAll({ reason: 'lost' });
  assert.equal(p.text('#standbyState'), '连接后读取');
  assert.deepEqual([p.$('#standbyToggle').checked, p.$('#standbyMinutes').value, p.$('#standbyLights').checked], [true, '5', true]);
  assert.equal(p.$('#standbyToggle').disabled, true);
  for (const sel of ['[data-host-wake-state]', '[data-idle-hide-state]', '[data-hotkeys-state]']) assert.equal(p.text(sel), '连接后读取');
  assert.equal(p.text('[data-hotkeys-summary]'), '10 组组合与用途');
  const reads = p.receiver.reads.length;
  await p.tick();
  assert.equal(p.receiver.reads.length, reads, 'nothing is read without a receiver');
});
