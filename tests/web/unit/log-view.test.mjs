import { test } from 'node:test';
import assert from 'node:assert/strict';
import { JSDOM } from 'jsdom';
import { mountLogView, statusText } from '../../../web/src/diagnostics/log-view.js';

const fmt = (ms) => `T${ms}`;

function setup({ status = {}, recent = [], exportAnswer = null, fail = {}, pageDropped = 0 } = {}) {
  const dom = new JSDOM('<section id="diagnosticsLogView"></section>', { url: 'http://127.0.0.1/index.html' });
  const win = dom.window;
  const calls = [];
  let release;
  const gate = { wait: null };
  const invoke = async (name) => {
    calls.push(name);
    if (gate.wait) await gate.wait;
    if (fail[name]) throw fail[name];
    if (name === 'diagnostics_status') return { directory: '/logs', dropped: 0, lastError: null, writeError: null, ...status };
    if (name === 'diagnostics_recent') return recent;
    if (name === 'diagnostics_export') return exportAnswer;
    throw new Error(`unexpected ${name}`);
  };
  const flushes = [];
  const diagnostics = { flush: async () => { flushes.push(calls.length); }, dropped: () => pageDropped };
  const view = mountLogView(win.document.getElementById('diagnosticsLogView'), {
    invoke, diagnostics, window: win, host: true, formatTime: fmt,
  });
  const el = (id) => win.document.getElementById(id);
  const hold = () => { gate.wait = new Promise((r) => { release = r; }); };
  return { win, view, calls, flushes, el, hold, release: () => { gate.wait = null; release(); } };
}

test('status text: location, write error, last error and dropped counts', () => {
  assert.equal(statusText({ directory: '/l', dropped: 0 }, 0, fmt), '日志位置：/l\n本次启动尚未记录到错误。');
  const last = { time_ms: 5, event: 'hid.read.failed', data: { error: '超时', reason: 'r' } };
  assert.equal(
    statusText({ directory: '/l', dropped: 2, writeError: '磁盘已满', lastError: last }, 0, fmt),
    '日志位置：/l\n日志写入失败：磁盘已满\n最近错误（T5）：hid.read.failed · 超时\n队列丢弃记录：2；界面丢弃记录：0',
  );
  const reasonOnly = { time_ms: 6, event: 'operation.message', data: { reason: '写入失败' } };
  assert.equal(statusText({ directory: '/l', dropped: 0, lastError: reasonOnly }, 3, fmt),
    '日志位置：/l\n最近错误（T6）：operation.message · 写入失败\n队列丢弃记录：0；界面丢弃记录：3');
});

test('mounting creates the four elements, flushes first and fills status and recent entries', async () => {
  const entries = [{ time_ms: 1, event: 'a', data: {} }, { time_ms: 2, event: 'b', data: { x: 1 } }];
  const { view, el, calls, flushes } = setup({ recent: entries });
  for (const id of ['diagnosticsExport', 'diagnosticsRefresh', 'diagnosticsState', 'diagnosticsRecent']) assert.ok(el(id), id);
  await view.ready;
  assert.deepEqual(flushes, [0]);  // before any native call
  assert.deepEqual(calls.sort(), ['diagnostics_recent', 'diagnostics_status']);
  assert.equal(el('diagnosticsState').textContent, '日志位置：/logs\n本次启动尚未记录到错误。');
  assert.equal(el('diagnosticsRecent').value, '{"time_ms":1,"event":"a","data":{}}\n{"time_ms":2,"event":"b","data":{"x":1}}');
});

test('export: the path, a cancel, and a failure with its text', async () => {
  const done = setup({ exportAnswer: '/home/u/Tovren-diagnostics.log' });
  await done.view.ready;
  done.el('diagnosticsExport').click();
  await done.view.exportLog();  // joins the running operation
  assert.equal(done.el('diagnosticsState').textContent, '日志已导出：/home/u/Tovren-diagnostics.log');

  const cancelled = setup({ exportAnswer: null });
  await cancelled.view.ready;
  await cancelled.view.exportLog();
  assert.equal(cancelled.el('diagnosticsState').textContent, '已取消导出，自动记录继续。');

  const failed = setup({ fail: { diagnostics_export: '请导出到其他文件，不能覆盖正在记录的日志' } });
  await failed.view.ready;
  await failed.view.exportLog();
  assert.equal(failed.el('diagnosticsState').textContent,
    '日志操作未完成：请导出到其他文件，不能覆盖正在记录的日志。可从“查看最近日志”复制已经读取的内容。');
  assert.equal(failed.el('diagnosticsExport').disabled, false);
});

test('one operation at a time, with both buttons disabled meanwhile', async () => {
  const { view, el, calls, hold, release } = setup();
  await view.ready;
  calls.length = 0;
  hold();
  const first = view.exportLog();
  assert.equal(el('diagnosticsExport').disabled, true);
  assert.equal(el('diagnosticsRefresh').disabled, true);
  el('diagnosticsRefresh').click();
  view.refresh();
  await Promise.resolve();
  release();
  await first;
  assert.deepEqual(calls.filter((c) => c === 'diagnostics_status').length, 1);
  assert.ok(calls.includes('diagnostics_export'));
  assert.equal(el('diagnosticsRefresh').disabled, false);
});

test('navigating to the settings route refreshes; other routes do not', async () => {
  const { win, view, calls } = setup();
  await view.ready;
  calls.length = 0;
  win.location.hash = '#games';
  await new Promise((r) => win.setTimeout(r, 0));
  assert.equal(calls.length, 0);
  win.location.hash = '#appsettings';
  await new Promise((r) => win.setTimeout(r, 0));
  assert.ok(calls.includes('diagnostics_status'));
});

test('a failed refresh shows the failure; outside the host nothing is mounted', async () => {
  const { view, el } = setup({ fail: { diagnostics_status: new Error('poisoned lock: another task failed inside') } });
  await view.ready;
  assert.equal(el('diagnosticsState').textContent,
    '日志操作未完成：poisoned lock: another task failed inside。可从“查看最近日志”复制已经读取的内容。');

  const dom = new JSDOM('<section id="v"></section>');
  assert.equal(mountLogView(dom.window.document.getElementById('v'), { invoke: async () => null, window: dom.window }), null);
  assert.equal(dom.window.document.getElementById('diagnosticsExport'), null);
});
