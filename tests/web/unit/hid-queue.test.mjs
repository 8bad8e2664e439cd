import { test } from 'node:test';
import assert from 'node:assert/strict';
import {
  createHidQueue, createBusyLock, LEASE_BUSY_TEXT, LEASE_TIMEOUT_TEXT, LEASE_DEAD_TEXT, RECOVERY_TEXT, BUSY_TEXT, NO_DEVICE_TEXT,
} from '../../../web/src/hid/queue.js';
import { fakeTimers } from './support/fake-timers.mjs';

function fakeDevice({ hangWrite = false } = {}) {
  const device = { opened: false, writes: 0, closes: 0, opens: 0 };
  let release;
  device.stuck = new Promise((resolve) => { release = resolve; });
  device.unstick = () => release();
  device.open = async () => { device.opens++; device.opened = true; };
  device.close = async () => { device.closes++; device.opened = false; };
  device.sendFeatureReport = async () => { device.writes++; if (hangWrite) await device.stuck; };
  device.receiveFeatureReport = async (n) => new DataView(new Uint8Array([n]).buffer);
  return device;
}

function setup() {
  const timers = fakeTimers();
  const win = { configBusy: false, document: { visibilityState: 'visible' } };
  const timeouts = [];
  const queue = createHidQueue({ window: win, timers, onTimeout: (d) => timeouts.push(d), draining: new Set() });
  return { timers, win, queue, timeouts };
}

test('a job opens, runs and closes the device, with the busy flag held meanwhile', async () => {
  const { queue, win } = setup();
  const device = fakeDevice();
  const seen = [];
  const result = await queue.run(device, async (d) => { seen.push([d.opened, win.configBusy]); return 42; }, { lockUI: false });
  assert.equal(result, 42);
  assert.deepEqual(seen, [[true, true]]);
  assert.deepEqual([device.opens, device.closes, device.opened, win.configBusy], [1, 1, false, false]);
});

test('passive jobs coalesce by key; interactive jobs go first', async () => {
  const { queue } = setup();
  const device = fakeDevice();
  const order = [];
  let unblock;
  const gate = new Promise((r) => { unblock = r; });
  const first = queue.run(device, async () => { order.push('i1'); await gate; });
  const p1 = queue.run(device, async () => { order.push('poll'); return 'p'; }, { priority: 'passive', coalesceKey: 'runtime-poll' });
  const p2 = queue.run(device, async () => { order.push('poll2'); return 'q'; }, { priority: 'passive', coalesceKey: 'runtime-poll' });
  const i2 = queue.run(device, async () => { order.push('i2'); });
  assert.equal(await p2, undefined, 'the same key already queued');
  assert.deepEqual(queue.pendingCounts(), { interactive: 1, passive: 1, running: true, externalInteractiveWaiters: 0 });
  unblock();
  await Promise.all([first, i2]);
  assert.equal(await p1, 'p');
  assert.deepEqual(order, ['i1', 'i2', 'poll']);
});

test('a job for an invalidated device resolves with no value and never runs', async () => {
  const { queue } = setup();
  const device = fakeDevice();
  let unblock;
  const gate = new Promise((r) => { unblock = r; });
  let started;
  const inWork = new Promise((r) => { started = r; });
  const first = queue.run(device, () => { started(); return gate; });
  let ran = false;
  const second = queue.run(device, async () => { ran = true; return 1; });
  await inWork;
  queue.invalidate(device);
  unblock();
  await first;
  assert.equal(device.opened, false, 'the invalidated session is still closed');
  assert.equal(await second, undefined);
  assert.equal(ran, false);
  const stale = await queue.run(device, async () => 2, { isCurrent: () => false });
  assert.equal(stale, undefined);
});

// A page that asks for the receiver while it is away gets an empty list: a job for "no device"
// must fail by itself and leave the queue and the busy flag free for the next one.
test('a job without a device is refused and the queue stays free', async () => {
  const { queue, win } = setup();
  const busy = createBusyLock({ window: win });
  win.busy = busy;
  let ran = false;
  for (const missing of [undefined, null]) {
    await assert.rejects(queue.run(missing, async () => { ran = true; }), { message: NO_DEVICE_TEXT });
  }
  assert.equal(ran, false);
  assert.equal(win.configBusy, false);
  assert.deepEqual(queue.pendingCounts(), { interactive: 0, passive: 0, running: false, externalInteractiveWaiters: 0 });
  assert.equal(await queue.run(fakeDevice(), async () => 'next'), 'next');
  assert.equal(win.configBusy, false);
});

test('during recovery a normal job fails and a repair job runs', async () => {
  const { queue, win } = setup();
  win.tovrenRecoveryActive = true;
  const device = fakeDevice();
  await assert.rejects(queue.run(device, async () => 1), { message: RECOVERY_TEXT });
  assert.equal(await queue.run(device, async () => 2, { repair: true }), 2);
});

test('an interactive job waits for the busy flag and gives up after waitMs', async () => {
  const { queue, win, timers } = setup();
  win.configBusy = true;
  const device = fakeDevice();
  const job = queue.run(device, async () => 1, { waitMs: 100 });
  const outcome = job.then(() => 'ok', (e) => e.message);
  await timers.advance(120);
  assert.equal(await outcome, BUSY_TEXT);
  const passive = await queue.run(device, async () => 1, { priority: 'passive' });
  assert.equal(passive, undefined, 'passive work is skipped while busy');
});

test('a hung write times out after 4 s, is never sent again, and the device drains until it settles', async () => {
  const { queue, timers, timeouts } = setup();
  const device = fakeDevice({ hangWrite: true });
  const job = queue.run(device, async (d) => { await d.sendFeatureReport(5, new Uint8Array(63)); return 'sent'; });
  const outcome = job.then(() => 'ok', (e) => e.message);
  await timers.advance(3999);
  assert.equal(device.writes, 1);
  await timers.advance(1);
  assert.equal(await outcome, LEASE_TIMEOUT_TEXT);
  assert.deepEqual(timeouts, [device]);
  assert.equal(queue.isDraining(device), true);
  // The queued retry of the same device neither runs nor gets a lease while the write is stuck.
  assert.throws(() => queue.lease(device), { message: LEASE_BUSY_TEXT });
  await assert.rejects(queue.run(device, async (d) => d.sendFeatureReport(5, new Uint8Array(63))), { message: LEASE_BUSY_TEXT });
  await timers.advance(10_000);
  assert.equal(device.writes, 1, 'the write is never repeated');
  const closesBefore = device.closes;
  device.unstick();
  await timers.settle();
  assert.equal(queue.isDraining(device), false);
  assert.equal(device.closes, closesBefore + 1, 'the device is closed once the stuck call settles');
  const lease = queue.lease(device);
  lease.release();
});

test('a leased call after the lease died fails; release restores the device methods', async () => {
  const { queue } = setup();
  const device = fakeDevice();
  const original = device.receiveFeatureReport;
  const lease = queue.lease(device);
  assert.notEqual(device.receiveFeatureReport, original);
  queue.invalidate(device);
  await assert.rejects(device.receiveFeatureReport(1), { message: LEASE_DEAD_TEXT });
  lease.release();
  assert.equal(device.receiveFeatureReport, original);
});

test('whenFree waits for the running job, holds back passive jobs, and answers false at the deadline', async () => {
  const { queue, timers, win } = setup();
  const device = fakeDevice();
  let unblock;
  const gate = new Promise((r) => { unblock = r; });
  const running = queue.run(device, () => gate);
  const free = queue.whenFree(() => true, 1000);
  let polled = false;
  const poll = queue.run(device, async () => { polled = true; }, { priority: 'passive', coalesceKey: 'host-wake' });
  assert.equal(queue.hasPendingInteractive(), true);
  unblock();
  await running;
  assert.equal(await free, true);
  await poll;
  assert.equal(polled, true, 'the queue was kicked when the waiter left');
  win.configBusy = true;
  const late = queue.whenFree(() => true, 200);
  await timers.advance(250);
  assert.equal(await late, false);
  assert.equal(await queue.whenFree(() => false), false);
});

test('the busy lock sets configBusy, calls panel hooks and announces idle', () => {
  const events = [];
  const hooks = [];
  const win = { dispatchEvent: (e) => events.push(e.type), hostWakeBusy: (on) => hooks.push(on) };
  let kicked = 0;
  const busy = createBusyLock({ window: win, onIdle: () => kicked++ });
  busy(true);
  assert.equal(win.configBusy, true);
  busy.force('firmware-panel', true);
  busy(false);
  assert.equal(win.configBusy, true, 'a forced lock outlasts busy(false)');
  busy.force('firmware-panel', false);
  assert.equal(win.configBusy, false);
  assert.deepEqual(events, ['tovren-config-idle']);
  assert.equal(kicked, 1);
  assert.deepEqual(hooks, [true, true, true, false]);
});

test('a passive job that ends gives the flag back to the page lock and announces the idle page', async () => {
  const { queue, win } = setup();
  const events = [];
  win.dispatchEvent = (e) => events.push(e.type);
  win.busy = createBusyLock({ window: win });
  const device = fakeDevice();
  let during = null;
  await queue.run(device, async () => { during = win.configBusy; }, { priority: 'passive' });
  assert.equal(during, true, 'held while the passive read runs');
  assert.equal(win.configBusy, false);
  assert.deepEqual(events, ['tovren-config-idle'], 'panels that disabled their controls meanwhile redraw');

  // A page lock taken while a passive read runs outlasts the read.
  events.length = 0;
  await queue.run(device, async () => { win.busy.force('usb-ota', true); }, { priority: 'passive' });
  assert.equal(win.configBusy, true);
  assert.deepEqual(events, []);
  win.busy.force('usb-ota', false);
  assert.equal(win.configBusy, false);
});
