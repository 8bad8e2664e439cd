import { test } from 'node:test';
import assert from 'node:assert/strict';
import { JSDOM } from 'jsdom';
import { installConnection } from '../../../web/src/connection/index.js';
import { joinConnectionPanel, CONNECT_ORDER } from '../../../web/src/kit/connection-panels.js';
import { createHidQueue, createBusyLock, RECOVERY_TEXT } from '../../../web/src/hid/queue.js';
import { createReportValidator } from '../../../web/src/hid/validator.js';
import { createDiagnostics } from '../../../web/src/diagnostics/recorder.js';
import { fakeTimers } from './support/fake-timers.mjs';
import { fieldView, frame } from './support/report-layout.mjs';

const HANG = Symbol('hang');

// Report 1 as the receiver answers it; caps = payload byte 7, ext42 = payload byte 42. The layout is
// the configuration interface's whatever the magic says, so a wrong magic or version can be shown.
function identityBytes({ magic = 'QKCF', version = 1, caps = 0x03, ext42 = 0x04, firmware = '2.4.1' } = {}) {
  const r = frame(1, { kind: 1, payloadLength: 63 }, { variant: 'QKCF' });
  const v = fieldView(r, 1, { variant: 'QKCF' });
  v.set('magic', [...magic].map((c) => c.charCodeAt(0)));
  v.set('version', version); v.set('capabilities', caps); v.set('ext42', ext42);
  v.set('firmware', new TextEncoder().encode(firmware));
  return r;
}

// Report 25's status fields in the long form's layout, whatever `schema` says.
function fullConfigBytes({ schema = 2, state = 0, mode = 1, error = 0 } = {}) {
  return frame(25, { format: schema, state, mode, error }, { variant: 2 });
}

// A WebHID-shaped receiver: report 2 echoes the last write, except a chosen round's echo.
function fakeReceiver({ identity = {}, fullConfig = {}, corruptRound = 0, vendorId = 0x054c, productId = 0x0ce6,
  hangOpen = false } = {}) {
  const reports = { 1: identityBytes(identity), 2: new Uint8Array(64), 25: fullConfigBytes(fullConfig) };
  reports[2][0] = 2;
  let loopbackWrites = 0;
  const device = {
    id: 9, vendorId, productId, productName: 'Tovren Receiver', opened: false, calls: [],
    async open() { this.calls.push('open'); if (hangOpen) return new Promise(() => {}); this.opened = true; return undefined; },
    async close() { this.calls.push('close'); this.opened = false; },
    async sendFeatureReport(report, data) {
      this.calls.push(`send ${report}`);
      const bytes = new Uint8Array(64);
      bytes[0] = report;
      bytes.set(new Uint8Array(data.buffer ?? data, data.byteOffset ?? 0, 63), 1);
      if (report === 2 && ++loopbackWrites === corruptRound) bytes[17] ^= 0x5a;
      reports[report] = bytes;
    },
    async receiveFeatureReport(report) {
      this.calls.push(`get ${report}`);
      return new DataView(Uint8Array.from(reports[report]).buffer);
    },
    setFullConfig(values) { reports[25] = fullConfigBytes(values); },
  };
  return device;
}

// A page with the real queue, lock, validator and recorder, the fake receiver behind navigator.hid.
function page({ receiver = fakeReceiver(), inHost = true, secure = true, webHid = true, confirm } = {}) {
  const dom = new JSDOM('<!doctype html><header class="connection"><span id="result"></span></header><main class="dashboard"></main>');
  const win = dom.window;
  const timers = fakeTimers();
  Object.defineProperty(win, 'isSecureContext', { value: secure, configurable: true });
  const hid = new win.EventTarget();
  hid.requested = 0;
  hid.requestDevice = async () => { hid.requested += 1; return receiver ? [receiver] : []; };
  hid.getDevices = async () => (receiver ? [receiver] : []);
  if (webHid) Object.defineProperty(win.navigator, 'hid', { value: hid, configurable: true });
  const diagnostics = createDiagnostics({ window: win, timers, host: false });
  win.tovrenDiagnostics = diagnostics;
  const queue = createHidQueue({ window: win, timers });
  win.tovrenHidQueue = queue;
  win.busy = createBusyLock({ window: win, onIdle: () => queue.kick() });
  win.configBusy = false;
  win.tovrenReports = createReportValidator({ diagnostics, log: (line) => { win.document.getElementById('log').textContent += `${line}\n`; } });
  const events = [];
  for (const type of ['tovren-receiver-connected', 'tovren-receiver-disconnected']) {
    win.addEventListener(type, (e) => events.push([type, e.detail]));
  }
  let byte = 0;
  const random = (n) => Uint8Array.from({ length: n }, () => (byte = (byte * 37 + 11) & 0xff));
  // What the page wires in from the presets; a test sets it.
  const links = { fullConfig: null };
  const connection = installConnection({ window: win, timers, random, inHost, confirm, fullConfig: () => links.fullConfig });
  const el = (id) => win.document.getElementById(id);
  return {
    win, timers, hid, receiver, diagnostics, queue, events, connection, el, links,
    logLines: () => el('log').textContent.split('\n').filter(Boolean),
    line: () => [el('result').textContent, el('result').dataset.connected],
    stages: () => diagnostics.recent().filter((e) => e.event === 'connection.stage').map((e) => e.data.stage),
    eventsNamed: (name) => diagnostics.recent().filter((e) => e.event === name),
  };
}

// Panels that record what the flow asks of them.
function joinPanels(win, slots) {
  const seen = [];
  for (const slot of slots) {
    joinConnectionPanel(slot, {
      async connect(ctx) { seen.push(['connect', slot, ctx.isCurrent(), win.selectedDevice === ctx.device]); },
      reset({ reason }) { seen.push(['reset', slot, reason]); },
    }, win);
  }
  return seen;
}

test('a receiver with gains connects: log lines, stages, panel order, selection and one connected event', async () => {
  const p = page();
  const slots = ['runtime', 'gains', 'gainScale', 'usbMode', 'mapping', 'gyro', 'hdAudio', 'controllerPresets'];
  const seen = joinPanels(p.win, slots);
  await p.connection.connect({});

  const lines = p.logLines();
  assert.deepEqual(lines.slice(0, 4), ['设备: Tovren Receiver', 'VID:PID 054c:0ce6',
    '接口信息通过: QKCF / 协议 v1 / payload 63 字节', '固件版本: 2.4.1']);
  assert.deepEqual(lines.slice(4, 14), Array.from({ length: 10 }, (_, i) => `第 ${i + 1}/10 轮: 63 字节逐字节比对通过`));
  assert.match(lines[14], /^完成时间: \S+/);
  assert.deepEqual(lines.slice(15), ['通信比对通过；实际震动手感需在游戏中单独验证。', '已读取总震动强度。松开滑块后实时应用，并回读确认。']);
  assert.deepEqual(p.line(), ['连接成功', 'true']);

  const connects = seen.filter((s) => s[0] === 'connect');
  assert.deepEqual(connects.map((s) => s[1]),
    ['gainScale', 'usbMode', 'gains', 'mapping', 'gyro', 'hdAudio', 'runtime', 'controllerPresets']);
  assert.ok(connects.every((s) => s[2]), 'every panel ran while the device was current');
  // Selected after the gains and before the mapping, as the order says.
  assert.deepEqual(connects.map((s) => s[3]), [false, false, false, true, true, true, true, true]);
  assert.deepEqual(p.stages(), ['select_receiver', 'read_identity', 'usbModeConnected', 'mappingConnected',
    'gyroConnected', 'runtimeConnected', 'controller_presets', 'ready']);
  assert.ok(seen.filter((s) => s[0] === 'reset').every((s) => s[2] === 'connect'));
  const identity = p.eventsNamed('connection.identity')[0].data;
  assert.deepEqual([identity.firmware, identity.capabilities], ['2.4.1', 3]);
  assert.equal(p.eventsNamed('connection.success').length, 1);

  assert.equal(p.win.selectedDevice, p.receiver);
  assert.deepEqual(p.events, [['tovren-receiver-connected', p.receiver]]);
  assert.equal(p.receiver.opened, false, 'the connect closes its session');
  assert.equal(p.win.configBusy, false);
  assert.equal(p.el('test').disabled, false);
  assert.equal(p.timers.pendingCount(), 0, 'no guard timer left behind');
  assert.equal(CONNECT_ORDER.filter((s) => s.stage).length, 12);
});

test('a loopback mismatch in round 3 fails the connection with both byte lines', async () => {
  const p = page({ receiver: fakeReceiver({ corruptRound: 3 }) });
  const seen = joinPanels(p.win, ['gains']);
  await p.connection.connect({});
  assert.deepEqual(p.line(), ['连接失败：第 3 轮回读数据不一致', 'false']);
  const lines = p.logLines();
  const at = lines.indexOf('第 2/10 轮: 63 字节逐字节比对通过');
  assert.ok(at > 0);
  assert.match(lines[at + 1], /^发送: ([0-9a-f]{2} ){62}[0-9a-f]{2}$/);
  assert.match(lines[at + 2], /^回读: /);
  assert.notEqual(lines[at + 1].slice(4), lines[at + 2].slice(4));
  assert.deepEqual(lines.slice(at + 3), ['Error: 第 3 轮回读数据不一致',
    '请保留以上错误信息。如果提示设备占用，请关闭其他配置页或 HID 调试工具后重试。']);
  assert.deepEqual(p.eventsNamed('connection.failure').map((e) => e.data.error), ['第 3 轮回读数据不一致']);
  assert.equal(p.win.selectedDevice, null);
  assert.deepEqual(p.events, []);
  assert.equal(seen.some((s) => s[0] === 'connect'), false);
  assert.deepEqual(seen.at(-1), ['reset', 'gains', 'failure']);
  assert.equal(p.receiver.opened, false);
  assert.equal(p.win.configBusy, false);
});

test('report 25 decides between recovery and an ordinary failure after a failed loopback', async () => {
  const cases = [
    { name: 'processing', fullConfig: { state: 1 }, recovery: '完整配置正在处理，请稍候再检查。' },
    { name: 'failed save', fullConfig: { state: 3, error: -5 }, recovery: '上次配置保存异常（-5）。已暂停独立配置写入，可查看诊断或打开接收器更新。' },
    { name: 'failed save with error 0', fullConfig: { state: 3, error: 0 } },
    { name: 'schema 1', fullConfig: { schema: 1, state: 1 } },
    { name: 'mode out of range', fullConfig: { state: 1, mode: 4 } },
    { name: 'saved', fullConfig: { state: 2 } },
    { name: 'no full-configuration support', fullConfig: { state: 1 }, identity: { ext42: 0 } },
  ];
  for (const c of cases) {
    const p = page({ receiver: fakeReceiver({ corruptRound: 1, fullConfig: c.fullConfig, identity: c.identity }) });
    await p.connection.connect({});
    if (c.recovery) {
      assert.deepEqual(p.line(), ['配置恢复受限模式', 'true'], c.name);
      assert.equal(p.win.tovrenRecoveryActive, true, c.name);
      assert.equal(p.el('configRecovery').hidden, false, c.name);
      assert.equal(p.el('configRecoveryText').textContent, c.recovery, c.name);
      assert.equal(p.logLines().at(-1), c.recovery, c.name);
      assert.equal(p.win.selectedDevice, p.receiver, c.name);
      assert.equal(p.connection.state().facts.usbMode, 1, c.name);
      assert.equal(p.stages().at(-1), 'recovery', c.name);
      assert.equal(p.eventsNamed('connection.recovery')[0].level, 'warn', c.name);
      assert.deepEqual(p.events, [], `${c.name}: no connected event in recovery`);
      assert.equal(p.receiver.opened, false, c.name);
      await assert.rejects(p.queue.run(p.receiver, async () => 'ran'), { message: RECOVERY_TEXT });
    } else {
      assert.deepEqual(p.line(), ['连接失败：第 1 轮回读数据不一致', 'false'], c.name);
      assert.equal(p.win.tovrenRecoveryActive, false, c.name);
      assert.equal(p.el('configRecovery').hidden, true, c.name);
      assert.equal(p.win.selectedDevice, null, c.name);
    }
  }
});

test('identities the page does not speak are refused with their messages', async () => {
  const cases = [
    [{ magic: 'QKUP' }, '设备处于固件升级维护模式，请在“设置 → 接收器更新”中完成或退出升级模式'],
    [{ magic: 'ABCD' }, '配置接口标识、版本或能力不符合预期'],
    [{ version: 2 }, '配置接口标识、版本或能力不符合预期'],
    [{ caps: 0x02 }, '配置接口标识、版本或能力不符合预期'],
  ];
  for (const [identity, message] of cases) {
    const p = page({ receiver: fakeReceiver({ identity }) });
    await p.connection.connect({});
    assert.deepEqual(p.line(), [`连接失败：${message}`, 'false'], JSON.stringify(identity));
    assert.ok(p.logLines().some((l) => l.startsWith('接口信息: ')), 'the bytes are logged');
    assert.equal(p.receiver.calls.includes('send 2'), false, 'no loopback on a refused identity');
  }
});

test('without the gains bit the link is tested but the receiver is not selected', async () => {
  const p = page({ receiver: fakeReceiver({ identity: { caps: 0x01 } }) });
  const seen = joinPanels(p.win, ['gains', 'controllerPresets']);
  await p.connection.connect({});
  assert.deepEqual(p.line(), ['连接成功', 'true']);
  assert.equal(p.logLines().at(-1), '当前固件仅支持通信测试；烧录支持总强度的新固件后可显示滑块。');
  assert.deepEqual(seen.filter((s) => s[0] === 'connect').map((s) => s[1]), ['controllerPresets']);
  assert.equal(p.win.selectedDevice, null);
  assert.deepEqual(p.events, []);
  // The flow remembers the tested connection for auto-connect, until it goes away or a new attempt starts.
  assert.deepEqual([p.connection.testedOnly(p.receiver), p.connection.testedOnly({ id: 99 })], [true, false]);
  const gone = new p.win.Event('disconnect');
  gone.device = p.receiver;
  p.hid.dispatchEvent(gone);
  assert.equal(p.connection.testedOnly(p.receiver), false);
  await p.connection.connect({});
  assert.equal(p.connection.testedOnly(p.receiver), true);
});

test('losing the selected receiver resets the panels and drops it; a time-out says so', async () => {
  for (const [how, text, reason] of [['disconnect', '接收器已断开', 'lost'], ['timeout', '设备响应超时，写入结果待核对，请重新连接', 'timeout']]) {
    const p = page();
    const seen = joinPanels(p.win, ['gains']);
    await p.connection.connect({});
    p.win.busy(true);
    const pending = p.queue.run(p.receiver, async () => 'stale work');
    const lockControl = p.win.document.createElement('button');
    lockControl.dataset.busyLock = '';
    p.win.document.body.append(lockControl);
    if (how === 'disconnect') {
      const event = new p.win.Event('disconnect');
      event.device = p.receiver;
      p.hid.dispatchEvent(event);
    } else {
      p.connection.drop(p.receiver, { timeout: true });
    }
    assert.deepEqual(p.line(), [text, 'false'], how);
    assert.equal(p.win.selectedDevice, null);
    assert.deepEqual(p.events.at(-1), ['tovren-receiver-disconnected', p.receiver]);
    assert.deepEqual(seen.at(-1), ['reset', 'gains', reason]);
    assert.equal(lockControl.disabled, true, `${how}: the lock is recomputed, still held`);
    assert.equal(p.win.configBusy, true);
    p.win.busy(false);
    await p.timers.advance(20);
    assert.equal(await pending, undefined, 'queued work for the lost receiver never runs');
    // Another device going away leaves the line alone.
    p.connection.drop({ id: 99 }, { timeout: true });
    assert.deepEqual(p.line(), [text, 'false']);
  }
});

test('one attempt per burst of clicks; a held page lock ends with the busy line', async () => {
  const p = page();
  p.el('test').click();
  p.el('test').click();
  await p.timers.settle();
  assert.equal(p.hid.requested, 1);
  assert.deepEqual(p.line(), ['连接成功', 'true']);

  const q = page();
  q.win.busy(true);
  const outcome = q.connection.connect({});
  q.el('test').click();
  await q.timers.advance(2500);
  assert.equal(await outcome, false);
  assert.equal(q.hid.requested, 0);
  assert.deepEqual(q.line(), ['设备正忙，请稍后再点连接', 'false']);
  q.win.busy(false);
  await q.connection.connect({});
  assert.deepEqual(q.line(), ['连接成功', 'true']);
});

test('nothing chosen, an unapplied draft declined, and the plain-browser checks', async () => {
  const none = page({ receiver: null });
  await none.connection.connect({});
  assert.deepEqual(none.line(), ['未连接', 'false']);
  assert.deepEqual(none.logLines(), ['没有选择设备。如果列表为空，请检查 USB 数据连接，并重新插拔接收器。']);
  assert.equal(none.win.configBusy, false);

  const asked = [];
  const draft = page({ confirm: (text) => { asked.push(text); return false; } });
  joinConnectionPanel('mapping', { unappliedDraft: () => true }, draft.win);
  await draft.connection.connect({});
  assert.deepEqual(asked, ['页面草稿尚未应用。继续将丢弃草稿，是否继续？']);
  assert.equal(draft.hid.requested, 0);

  for (const [options, message] of [
    [{ inHost: false, secure: false }, '请通过 http://localhost 或 HTTPS 打开本页'],
    [{ inHost: false, webHid: false }, '当前浏览器未提供 WebHID，请在桌面 Chrome 或 Edge 中打开'],
  ]) {
    const p = page(options);
    await p.connection.connect({});
    assert.deepEqual(p.line(), [`连接失败：${message}`, 'false']);
  }
});

test('in a plain browser a hanging open fails after 4 s and blocks a retry until the close settles', async () => {
  const receiver = fakeReceiver({ hangOpen: true });
  let finishClose;
  receiver.close = () => new Promise((resolve) => { finishClose = () => { receiver.opened = false; resolve(); }; });
  const p = page({ receiver, inHost: false });
  const first = p.connection.connect({});
  await p.timers.advance(4000);
  await first;
  assert.deepEqual(p.line(), ['连接失败：接收器响应超时，请重新连接', 'false']);
  assert.equal(p.win.configBusy, false);
  await p.connection.connect({});
  assert.deepEqual(p.line(), ['连接失败：上一次连接仍在关闭，请稍后重试', 'false']);
  finishClose();
  await p.timers.settle();
  receiver.open = async () => { receiver.opened = true; };
  receiver.close = async () => { receiver.opened = false; };
  await p.connection.connect({});
  assert.deepEqual(p.line(), ['连接成功', 'true']);
});

test('a receiver lost while its panels connect ends the attempt as void', async () => {
  const p = page();
  joinConnectionPanel('mapping', {
    async connect(ctx) {
      ctx.device.opened = false; // what the bridge does to a device that went away
    },
  }, p.win);
  await p.connection.connect({});
  assert.deepEqual(p.line(), ['连接失败：连接已作废，请重新连接', 'false']);
  assert.equal(p.win.selectedDevice, null);
  assert.deepEqual(p.events.map((e) => e[0]), ['tovren-receiver-disconnected']);
});

test('the guide reconnects its own receiver by id and keeps its storage warning on the line', async () => {
  const p = page();
  p.win.dispatchEvent(new p.win.CustomEvent('tovren-guide-finished', {
    detail: { device: { stale: true }, id: 9, storageWarning: '本地存储不可用' },
  }));
  await p.timers.settle();
  assert.equal(p.hid.requested, 0, 'no chooser for the guide');
  assert.deepEqual(p.line(), ['连接成功 · 本地存储不可用', 'true']);

  const gone = page({ receiver: fakeReceiver() });
  gone.hid.getDevices = async () => [];
  await gone.connection.connect({ fromGuide: true, id: 9 });
  assert.deepEqual(gone.line(), ['连接失败：原接收器已断开，请手动选择设备', 'false']);
});

test('repair writes through the presets seam, proves the link and reconnects the receiver', async () => {
  const receiver = fakeReceiver({ corruptRound: 1, fullConfig: { state: 3, error: 7 } });
  const p = page({ receiver, confirm: () => true });
  await p.connection.connect({});
  assert.equal(p.win.tovrenRecoveryActive, true);
  assert.equal(p.el('configRepair').disabled, true, 'no repair without the presets writer');
  const writes = [];
  p.connection.setRepairWriter(async ({ mode, confirm }) => {
    writes.push(mode);
    if (!confirm()) return false;
    receiver.setFullConfig({ state: 2 });
    return true;
  });
  assert.equal(p.el('configRepair').disabled, false);
  p.el('configRepair').click();
  await p.timers.settle();
  assert.deepEqual(writes, [1]);
  assert.deepEqual(p.line(), ['连接成功', 'true']);
  assert.equal(p.win.tovrenRecoveryActive, false);
  assert.equal(p.el('configRecovery').hidden, true);
  assert.deepEqual(p.events.map((e) => e[0]), ['tovren-receiver-disconnected', 'tovren-receiver-connected']);
});

test('a job the queue starts as the wait ends runs out before the connect takes the lock', async () => {
  const p = page();
  const order = [];
  let releaseFirst;
  const first = p.queue.run(p.receiver, () => new Promise((resolve) => { releaseFirst = resolve; }));
  await p.timers.settle();
  // Queued behind the running job: starts the moment that one ends.
  const second = p.queue.run(p.receiver, async () => {
    order.push('job start');
    await p.timers.settle();
    order.push(`job end, lock ${p.win.configBusy}`);
  });
  const request = p.hid.requestDevice;
  p.hid.requestDevice = async (options) => { order.push('choose'); return request(options); };
  const outcome = p.connection.connect({});
  await p.timers.advance(100);
  releaseFirst();
  await p.timers.advance(100);
  await first; await second;
  assert.equal(await outcome, true);
  assert.deepEqual(order, ['job start', 'job end, lock true', 'choose']);
  assert.deepEqual(p.line(), ['连接成功', 'true']);
  assert.equal(p.win.configBusy, false);
});

test('without a writer of its own the repair uses the page full configuration and persists the working copy', async () => {
  for (const agree of [true, false]) {
    const receiver = fakeReceiver({ corruptRound: 1, fullConfig: { state: 1 } });
    const p = page({ receiver, confirm: () => agree });
    await p.connection.connect({});
    assert.equal(p.win.tovrenRecoveryActive, true);
    assert.equal(p.el('configRepair').disabled, true, 'nothing to write with yet');
    receiver.setFullConfig({ state: 3, error: 9 });
    const calls = [];
    const block = Uint8Array.from({ length: 69 }, (_, i) => i);
    p.links.fullConfig = {
      async read(device) { calls.push(['read', device === receiver]); return { block, unsaved: [] }; },
      async write(device, written, options) {
        calls.push(['write', written === block, options.persist]);
        receiver.setFullConfig({ state: 2 });
        return {};
      },
    };
    p.win.dispatchEvent(new p.win.Event('tovren-config-idle'));
    assert.equal(p.el('configRepair').disabled, false);
    p.el('configRepair').click();
    await p.timers.settle();
    if (agree) {
      assert.deepEqual(calls, [['read', true], ['write', true, true]]);
      assert.deepEqual(p.line(), ['连接成功', 'true']);
      assert.equal(p.win.tovrenRecoveryActive, false);
    } else {
      assert.deepEqual(calls, [['read', true]], 'declined: nothing written');
      assert.deepEqual(p.line(), ['配置恢复受限模式', 'true']);
      assert.equal(p.win.tovrenRecoveryActive, true);
    }
  }
});
