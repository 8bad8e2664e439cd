import { test } from 'node:test';
import assert from 'node:assert/strict';
import { JSDOM } from 'jsdom';
import { createNativeCaller, WRITE_UNKNOWN_TEXT, RECEIVER_TIMEOUT_TEXT } from '../../../web/src/hid/native-call.js';
import { createHidBridge, STALE_TEXT, NOT_OPEN_TEXT } from '../../../web/src/hid/bridge.js';
import { createReportValidator } from '../../../web/src/hid/validator.js';
import { createAutoConnect, createPermissionNotice, MAINTENANCE_TEXT } from '../../../web/src/hid/connect.js';
import { installHidBridge } from '../../../web/src/hid/index.js';
import { createDiagnostics } from '../../../web/src/diagnostics/recorder.js';
import { fakeTimers } from './support/fake-timers.mjs';

const RECEIVER = { id: 7, vendorId: 0x054c, productId: 0x0ce6, productName: 'Tovren Receiver', serialNumber: null,
  connectionKey: 'ab'.repeat(32), displaySwitchSupported: true };

// A fake native side: answers per command, or hangs when the handler returns `HANG`.
const HANG = Symbol('hang');
function fakeNative(handlers) {
  const calls = [];
  const invoke = (name, args) => {
    calls.push({ name, args });
    const handler = handlers[name];
    if (!handler) return Promise.reject(new Error(`no ${name}`));
    try {
      const value = handler(args);
      if (value === HANG) return new Promise(() => {});
      return Promise.resolve(value);
    } catch (error) {
      return Promise.reject(error.message);
    }
  };
  return { invoke, calls };
}

function setup(handlers) {
  const timers = fakeTimers();
  const native = fakeNative({ hid_status: () => RECEIVER, hid_ui_session: (a) => (a.active ? 11 : null), ...handlers });
  const diagnostics = createDiagnostics({ window: {} });
  const caller = createNativeCaller({ invoke: native.invoke, diagnostics, timers });
  const hid = createHidBridge({ caller, diagnostics, timers });
  return { timers, native, diagnostics, caller, hid };
}

test('a failing command becomes a NetworkError with its text and is logged', async () => {
  const { caller, diagnostics } = setup({ hid_read: () => { throw new Error('接收器已断开'); } });
  await assert.rejects(caller.call('hid_read', { id: 1, report: 9 }), (e) => e instanceof DOMException
    && e.name === 'NetworkError' && e.message === '接收器已断开');
  const entry = diagnostics.recent().at(-1);
  assert.deepEqual([entry.event, entry.data.api, entry.data.error], ['native.command.error', 'hid_read', '接收器已断开']);
});

test('open and close run one interface session; reads and writes carry id, token and expiry', async () => {
  const data = Array.from({ length: 64 }, (_, i) => (i === 0 ? 10 : i));
  const { hid, native, timers, diagnostics } = setup({ hid_read: () => data, hid_write: () => null });
  const [device] = await hid.getDevices();
  assert.deepEqual(device.collections, [{ usagePage: 0xff00, usage: 1 }]);
  await assert.rejects(device.receiveFeatureReport(10), (e) => e.name === 'InvalidStateError' && e.message === NOT_OPEN_TEXT);
  await device.open();
  assert.equal(device.sessionToken, 11);
  const view = await device.receiveFeatureReport(10);
  assert.equal(view.byteLength, 64);
  assert.equal(diagnostics.recent().at(-1).event, 'hid.read');
  await device.sendFeatureReport(10, new Uint8Array(63).fill(2));
  const write = native.calls.find((c) => c.name === 'hid_write').args;
  assert.deepEqual([write.id, write.report, write.data.length, write.sessionToken, write.expiresAt],
    [7, 10, 63, 11, timers.now() + 4000]);
  await device.close();
  assert.deepEqual(native.calls.filter((c) => c.name === 'hid_ui_session').map((c) => c.args),
    [{ id: 7, active: true }, { id: 7, active: false, token: 11 }]);
  assert.equal(device.opened, false);
});

test('a write of any length but 63 bytes is refused with the length text and nothing is sent', async () => {
  const { hid, native } = setup({ hid_write: () => null });
  const [device] = await hid.getDevices();
  await device.open();
  // 64 bytes is a page that put the report number in front: cutting it would send shifted data.
  const withId = Uint8Array.from({ length: 64 }, (_, i) => (i === 0 ? 32 : i));
  for (const data of [withId, new Uint8Array(65), new Uint8Array(62), new ArrayBuffer(0), new DataView(new ArrayBuffer(64)), []]) {
    await assert.rejects(device.sendFeatureReport(32, data),
      (e) => e instanceof DOMException && e.message === '需要 1 字节报告编号和 63 字节数据', `${data.byteLength ?? data.length} bytes`);
  }
  assert.equal(native.calls.filter((c) => c.name === 'hid_write').length, 0);
  await device.sendFeatureReport(32, new DataView(withId.buffer, 1));
  assert.deepEqual(native.calls.filter((c) => c.name === 'hid_write').map((c) => c.args.data), [Array.from(withId.subarray(1))]);
});

test('a write that does not answer in 4 s fails as unknown outcome and closes the device', async () => {
  const { hid, native, timers } = setup({ hid_write: () => HANG });
  const [device] = await hid.getDevices();
  await device.open();
  const outcome = device.sendFeatureReport(5, new Uint8Array(63)).catch((e) => e);
  await timers.advance(4000);
  const error = await outcome;
  assert.deepEqual([error.name, error.message], ['TimeoutError', WRITE_UNKNOWN_TEXT]);
  assert.equal(device.opened, false);
  assert.equal(native.calls.filter((c) => c.name === 'hid_write').length, 1);
});

test('a read time-out has its own text; a passive read times out sooner and keeps the device open', async () => {
  const { hid, timers } = setup({ hid_read: () => HANG });
  const [device] = await hid.getDevices();
  await device.open();
  const passive = device.receiveFeatureReportPassive(9).catch((e) => e);
  await timers.advance(1200);
  assert.equal((await passive).message, RECEIVER_TIMEOUT_TEXT);
  assert.equal(device.opened, true);
  const read = device.receiveFeatureReport(9).catch((e) => e);
  await timers.advance(4000);
  assert.equal((await read).message, RECEIVER_TIMEOUT_TEXT);
  assert.equal(device.opened, false);
});

test('a session token that arrives after the time-out is released at once', async () => {
  let answer;
  const { hid, native, timers } = setup({
    hid_ui_session: (a) => (a.active ? new Promise((r) => { answer = r; }) : null),
  });
  const [device] = await hid.getDevices();
  const opening = device.open().catch((e) => e);
  await timers.advance(4000);
  assert.equal((await opening).name, 'TimeoutError');
  answer(99);
  await timers.settle();
  assert.deepEqual(native.calls.at(-1), { name: 'hid_ui_session', args: { id: 7, active: false, token: 99 } });
  assert.equal(device.opened, false);
});

test('device change: another id expires the old device with disconnect, then connects the new one', async () => {
  let identity = RECEIVER;
  const { hid } = setup({ hid_status: () => identity });
  const events = [];
  hid.addEventListener('connect', (e) => events.push(['connect', e.device.id]));
  hid.addEventListener('disconnect', (e) => events.push(['disconnect', e.device.id]));
  const [first] = await hid.getDevices();
  await hid.getDevices();
  await first.open();
  identity = { ...RECEIVER, id: 8 };
  const [second] = await hid.getDevices();
  assert.notEqual(first, second);
  assert.equal(first.opened, false);
  await assert.rejects(first.open(), { message: STALE_TEXT });
  hid.applyStatusEvent(null);
  assert.deepEqual(events, [['connect', 7], ['disconnect', 7], ['connect', 8], ['disconnect', 8]]);
  assert.deepEqual(await hid.getDevices().then(() => hid.current()?.id), 8, 'a later status call brings it back');
});

test('only the newest status answer is applied', async () => {
  let release;
  const { hid } = setup({ hid_status: () => new Promise((r) => { release = r; }) });
  const slow = hid.getDevices();
  hid.applyStatusEvent({ ...RECEIVER, id: 9 });
  release(null);
  await slow;
  assert.equal(hid.current().id, 9);
});

test('requestDevice filters by vendor, product, usage page and usage', async () => {
  const { hid } = setup({});
  const match = async (filters) => (await hid.requestDevice({ filters })).length;
  assert.equal(await match([]), 1);
  assert.equal(await match([{ vendorId: 0x054c, usagePage: 0xff00, usage: 1 }]), 1);
  assert.equal(await match([{ vendorId: 0x057e }, { productId: 0x0ce6 }]), 1);
  assert.equal(await match([{ usage: 2 }]), 0);
  assert.equal(await match([{ usagePage: 1 }]), 0);
});

test('on Linux a blocked permission turns an empty request into NotAllowedError', async () => {
  const timers = fakeTimers();
  const native = fakeNative({ hid_status: () => null });
  const caller = createNativeCaller({ invoke: native.invoke, timers });
  const hid = createHidBridge({ caller, timers, permissionBlock: () => ({ message: '没有权限访问接收器' }) });
  await assert.rejects(hid.requestDevice({ filters: [] }), (e) => e.name === 'NotAllowedError' && e.message === '没有权限访问接收器');
});

test('the validator refuses a wrong length or id with its text, logs it and keeps the raw bytes in the log', () => {
  const lines = [];
  const diagnostics = createDiagnostics({ window: {} });
  const { validate, decodeReply } = createReportValidator({ diagnostics, log: (l) => lines.push(l) });
  const good = new Uint8Array(64); good[0] = 32; good[1] = 1;
  assert.equal(validate(new DataView(good.buffer), 32).byteLength, 63);
  assert.throws(() => validate(good.subarray(0, 63), 32), { message: 'Report 32 格式错误，预期 1 字节 ID + 63 字节数据' });
  assert.equal(lines[0].startsWith('收到原始数据 (63 字节): 20 01 00'), true);
  assert.equal(diagnostics.recent().at(-1).data.reason, 'report_length_or_id');
  good[10] = 1;
  assert.throws(() => decodeReply(good, 32), { message: 'Report 32 数据格式无效' });
  assert.equal(diagnostics.recent().at(-1).data.reason, 'reserved');
  const hotkeys = new Uint8Array(63); hotkeys[0] = 1;
  assert.equal(decodeReply(hotkeys, 34).mask, 0);
});

function page({ connected = false } = {}) {
  const dom = new JSDOM(`<div id="result" data-connected="${connected}">尚未连接</div><div id="log"></div><button id="test"></button>`);
  const win = dom.window;
  win.configBusy = false;
  let clicks = 0;
  win.document.getElementById('test').addEventListener('click', () => { clicks++; });
  return { win, clicks: () => clicks };
}

test('auto-connect clicks connect for a current device, never for the maintenance identity', async () => {
  for (const [identity, expected] of [[RECEIVER, 1], [{ ...RECEIVER, vendorId: 0xcafe, productId: 0x4041 }, 0]]) {
    const { hid } = setup({ hid_status: () => identity });
    const { win, clicks } = page();
    const auto = createAutoConnect({ hid, window: win });
    await auto.cycle();
    assert.equal(clicks(), expected);
    if (!expected) assert.equal(win.document.getElementById('result').textContent, MAINTENANCE_TEXT);
    win.selectedDevice = hid.current();
    await auto.cycle();
    assert.equal(clicks(), expected, 'the selected receiver is not connected again');
  }
  const { hid } = setup({});
  const { win, clicks } = page();
  win.configBusy = true;
  await createAutoConnect({ hid, window: win }).cycle();
  assert.equal(clicks(), 0, 'never while busy');

  // A connection the flow already tested (not selectable) is left alone; another one is tried.
  const tested = setup({ hid_status: () => RECEIVER });
  const seen = page();
  let testedDevice = null;
  const auto = createAutoConnect({ hid: tested.hid, window: seen.win, alreadyTested: (d) => d === testedDevice });
  await auto.cycle();
  testedDevice = tested.hid.current();
  await auto.cycle();
  assert.equal(seen.clicks(), 1);
  testedDevice = { id: 99 };
  await auto.cycle();
  assert.equal(seen.clicks(), 2);
});

test('the Linux permission notice shows the block once, offers repair, and clears when it ends', async () => {
  let status = { blocked: true, message: '接收器权限不足', reason: 'hidraw_denied', driver: 'hidraw', rulesInstalled: false, canRepair: true };
  const native = fakeNative({ linux_hid_permission_status: () => status, linux_repair_permissions: () => { throw new Error('已取消授权'); } });
  const diagnostics = createDiagnostics({ window: {} });
  const caller = createNativeCaller({ invoke: native.invoke, diagnostics });
  const { win } = page();
  const notice = createPermissionNotice({ caller, window: win, diagnostics, platform: 'linux' });
  await notice.refresh();
  await notice.refresh();
  const line = win.document.getElementById('result');
  assert.equal(line.textContent, '接收器权限不足');
  assert.equal(diagnostics.recent().filter((e) => e.event === 'receiver.linux_permission_blocked').length, 1);
  const button = win.document.getElementById('hidPermissionRepair');
  assert.equal(button.textContent, '修复设备权限');
  button.click();
  await new Promise((r) => setImmediate(r));
  assert.equal(line.textContent, '权限修复未完成：已取消授权');
  status = null;
  await notice.refresh();
  assert.equal(line.textContent, '尚未连接');
  assert.equal(win.document.getElementById('hidPermissionRepair'), null);
  const other = createPermissionNotice({ caller, window: win, diagnostics, platform: 'windows' });
  assert.equal(await other.refresh(), null);
  assert.equal(native.calls.filter((c) => c.name === 'linux_hid_permission_status').length, 3);
});

test('a receiver that becomes current ends the permission notice without taking the line', async () => {
  let present = false;
  const status = { blocked: true, message: '接收器权限不足', reason: 'udev_rule_missing', driver: null, rulesInstalled: false, canRepair: true };
  const { hid, caller, diagnostics, native } = setup({
    hid_status: () => (present ? RECEIVER : null), linux_hid_permission_status: () => status,
  });
  const { win, clicks } = page();
  const notice = createPermissionNotice({ caller, window: win, diagnostics, platform: 'linux' });
  const auto = createAutoConnect({ hid, notice, window: win });
  await auto.cycle();
  assert.equal(win.document.getElementById('result').textContent, '接收器权限不足');
  assert.notEqual(win.document.getElementById('hidPermissionRepair'), null);
  present = true;
  await auto.cycle();
  assert.equal(win.document.getElementById('hidPermissionRepair'), null);
  assert.equal(notice.current(), null);
  assert.equal(win.document.getElementById('result').textContent, '接收器权限不足', 'the connection writes the line');
  assert.equal(clicks(), 1);
  assert.equal(native.calls.filter((c) => c.name === 'linux_hid_permission_status').length, 1);
});

test('install sets the page globals and drives a queued write through the bridge', async () => {
  const { win } = page();
  win.__WVHOST__ = {};
  const listeners = {};
  const native = fakeNative({
    hid_status: () => RECEIVER, hid_ui_session: (a) => (a.active ? 5 : null), hid_write: () => null,
    host_wake_usb_set: () => null, diagnostics_record: () => null,
  });
  const timers = fakeTimers();
  const installed = installHidBridge({ invoke: native.invoke, listen: (n, fn) => { listeners[n] = fn; }, window: win,
    timers, platform: 'linux', autoConnect: false });
  assert.equal(win.navigator.hid, installed.hid);
  assert.equal(typeof win.tovrenHidQueue.run, 'function');
  assert.equal(typeof win.tovrenSyncHostWake, 'function');
  assert.equal(win.configBusy, false);
  await win.tovrenSyncHostWake(1);
  assert.deepEqual(native.calls.at(-1), { name: 'host_wake_usb_set', args: { enabled: true } });
  listeners['native-hid-status'](RECEIVER);
  const device = win.navigator.hid.current();
  const payload = win.tovrenReports.encodeReport(32, { enabled: 1, token: 4, generation: 2 });
  await win.tovrenHidQueue.run(device, (d) => d.sendFeatureReport(32, payload));
  const write = native.calls.find((c) => c.name === 'hid_write').args;
  assert.deepEqual([write.report, write.sessionToken, write.data.slice(0, 3)], [32, 5, [1, 1, 4]]);
  assert.equal(device.opened, false);
  assert.equal(win.configBusy, false);
});
