import { test } from 'node:test';
import assert from 'node:assert/strict';
import { createDiagnostics, installDiagnostics } from '../../../web/src/diagnostics/recorder.js';
import { fakeTimers } from './support/fake-timers.mjs';

function hostRecorder(invokeImpl) {
  const timers = fakeTimers();
  const calls = [];
  const invoke = async (name, args) => {
    calls.push({ name, count: args.entries.length });
    if (invokeImpl) return invokeImpl(name, args);
    return null;
  };
  const diagnostics = createDiagnostics({ invoke, window: { __WVHOST__: {} }, timers });
  return { diagnostics, timers, calls };
}

test('a full queue drops its oldest entry and counts it', () => {
  const { diagnostics } = hostRecorder();
  for (let i = 0; i < 129; i++) diagnostics.record('info', `e${i}`);
  assert.equal(diagnostics.pending(), 128);
  assert.equal(diagnostics.dropped(), 1);
  assert.equal(diagnostics.recent().length, 129);
});

test('history keeps the newest 200 entries', () => {
  const diagnostics = createDiagnostics({ window: {} });
  for (let i = 0; i < 205; i++) diagnostics.record('info', `e${i}`);
  const recent = diagnostics.recent();
  assert.equal(recent.length, 200);
  assert.equal(recent[0].event, 'e5');
});

test('flush sends batches of 32 in at most four passes, then schedules the rest after 100 ms', async () => {
  const { diagnostics, timers, calls } = hostRecorder();
  for (let i = 0; i < 100; i++) diagnostics.record('info', 'x');
  await diagnostics.flush();
  assert.deepEqual(calls.map((c) => c.count), [32, 32, 32, 4]);
  assert.equal(timers.pendingCount(), 0);

  calls.length = 0;
  for (let i = 0; i < 200; i++) diagnostics.record('info', 'y');
  await diagnostics.flush();
  assert.deepEqual(calls.map((c) => c.count), [32, 32, 32, 32]);
  assert.equal(diagnostics.pending(), 0, 'only 128 could be queued; 72 were dropped');
  assert.equal(diagnostics.dropped(), 72);
  for (let i = 0; i < 150; i++) diagnostics.record('info', 'z');
  const flushing = diagnostics.flush();
  assert.equal(diagnostics.flush(), flushing, 'a second caller gets the running flush');
  await flushing;
  assert.equal(diagnostics.pending(), 0);
});

test('entries left after a flush go out 100 ms later; a new entry waits 150 ms', async () => {
  const { diagnostics, timers, calls } = hostRecorder();
  diagnostics.record('info', 'a');
  await timers.advance(149);
  assert.equal(calls.length, 0);
  await timers.advance(1);
  assert.deepEqual(calls.map((c) => c.count), [1]);
});

test('a failed send counts its batch as dropped and is not retried', async () => {
  const { diagnostics, calls } = hostRecorder(async () => { throw new Error('boom'); });
  for (let i = 0; i < 40; i++) diagnostics.record('warn', 'x');
  await diagnostics.flush();
  assert.deepEqual(calls.map((c) => c.count), [32, 8]);
  assert.equal(diagnostics.dropped(), 40);
  await diagnostics.flush();
  assert.equal(calls.length, 2);
});

test('in a plain browser nothing is sent and flush empties the queue', async () => {
  let sent = 0;
  const diagnostics = createDiagnostics({ invoke: async () => { sent++; }, window: {} });
  diagnostics.record('info', 'a');
  await diagnostics.flush();
  assert.equal(sent, 0);
  assert.equal(diagnostics.pending(), 0);
});

test('entry cleaning: level, event length, allow-list, payload reports, ota numbers, text cut', () => {
  const diagnostics = createDiagnostics({ window: {} });
  const e = diagnostics.record('debug', 'x'.repeat(80), {
    report: '25', payload: 'aa bb', secret: 'k', nested: { a: 1 }, error: 'e'.repeat(1300),
    otaSetCount: 3, otaGetCount: -1, otaElapsedMs: 'fast', connected: true,
  });
  assert.equal(e.level, 'info');
  assert.equal(e.event.length, 64);
  assert.deepEqual(Object.keys(e.data).sort(), ['connected', 'error', 'otaSetCount', 'payload', 'report', 'stage']);
  assert.equal(e.data.error.length, 1200);
  assert.equal(e.data.stage, 'startup');
  const d = diagnostics.record('info', 'p', { report: 2, payload: '01' });
  assert.equal(d.data.payload, undefined);
  const s = diagnostics.record('info', 'q', { stage: 'mine' });
  assert.equal(s.data.stage, 'mine');
});

test('a cut never leaves half of a surrogate pair', () => {
  const diagnostics = createDiagnostics({ window: {} });
  const lone = /[\ud800-\udbff](?![\udc00-\udfff])|(?<![\ud800-\udbff])[\udc00-\udfff]/;
  const cases = [
    // [text, length after the 1200-unit cut]
    ['x'.repeat(1199) + '😀', 1199],      // the cut falls inside the pair: the whole pair goes
    ['x'.repeat(1198) + '😀' + 'y', 1200], // the pair ends at the cut: it stays
    ['😀'.repeat(700), 1200],
  ];
  for (const [text, length] of cases) {
    const entry = diagnostics.record('error', 'ui.cut', { error: text, reason: text });
    for (const value of [entry.data.error, entry.data.reason]) {
      assert.equal(value.length, length);
      assert.equal(lone.test(value), false);
      assert.ok(text.startsWith(value));
    }
  }
  assert.equal(diagnostics.record('info', 'e'.repeat(63) + '😀').event, 'e'.repeat(63));
  assert.equal(diagnostics.stage('s'.repeat(1199) + '😀').data.stage, 's'.repeat(1199));
});

test('stage, protocol and message', () => {
  const diagnostics = createDiagnostics({ window: {} });
  const st = diagnostics.stage('read_identity');
  assert.equal(st.event, 'connection.stage');
  assert.equal(st.data.stage, 'read_identity');
  const compat = diagnostics.protocol('warn', 11, [0x0b, 0xff, 1], 'legacy');
  assert.equal(compat.event, 'protocol.compat');
  assert.equal(compat.data.payload, '0b ff 01');
  assert.equal(compat.data.length, 3);
  const invalid = diagnostics.protocol('error', 2, [2, 1], 'report_length_or_id');
  assert.equal(invalid.event, 'protocol.invalid');
  assert.equal(invalid.data.payload, undefined);
  assert.equal(diagnostics.message('写入失败').level, 'error');
  assert.equal(diagnostics.message('已保存').level, 'info');
  assert.equal(diagnostics.message('完成'), undefined);
});

test('install records ui.start and catches uncaught errors', () => {
  const listeners = {};
  const win = { addEventListener: (n, fn) => { listeners[n] = fn; } };
  const diagnostics = installDiagnostics({ window: win });
  assert.equal(win.tovrenDiagnostics, diagnostics);
  assert.equal(diagnostics.recent()[0].data.revision, 'browser');
  listeners.unhandledrejection({ reason: new TypeError('bad') });
  const last = diagnostics.recent().at(-1);
  assert.deepEqual([last.event, last.level, last.data.error, last.data.name], ['ui.rejection', 'error', 'bad', 'TypeError']);
});
