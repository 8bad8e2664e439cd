// Controller pairing and host switching (report 44): the protocol module, and the panel over a fake
// receiver through the real queue and report validator.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { JSDOM } from 'jsdom';
import { createHidQueue, createBusyLock } from '../../../web/src/hid/queue.js';
import { createReportValidator } from '../../../web/src/hid/validator.js';
import { decode, encode } from './support/report-layout.mjs';
import { connectionPanels } from '../../../web/src/kit/connection-panels.js';
import * as P from '../../../web/src/features/pairing/protocol.js';
import { installPairing } from '../../../web/src/features/pairing/index.js';
import { fakeTimers } from './support/fake-timers.mjs';

const { ACTIONS, CMD_STATES, RESULTS } = P;
const FLAG = { pc: 1, qkv: 2, pairing: 4, paused: 8, dual: 16, busy: 32, ready: 64 };
const flags = (...names) => names.reduce((m, n) => m | FLAG[n], 0);

function reply44(values) {
  return encode(44, { schema: 2, result: 0, cmdState: 0, lastAction: 0, lastToken: 0, generation: 0, error: 0, ...values },
    { direction: 'get' });
}

// A receiver that takes a command with the shown generation, acknowledges it (action, token,
// generation + 1, queued), runs it on the next read and finishes it on the one after.
// `misbehave`: 'oldGeneration' (acknowledges without advancing), 'reject', 'stuck'.
function fakeReceiver({ hostSwitch = true, record = {}, misbehave = null } = {}) {
  const state = { schema: 2, flags: flags('pc', 'ready'), result: 0, cmdState: 0, lastAction: 0, lastToken: 0, generation: 20, error: 0, ...record };
  const outcome = {
    [ACTIONS.START_PAIRING]: { flags: flags('pc', 'pairing'), result: RESULTS.PAIRING_WAITING },
    [ACTIONS.CANCEL_PAIRING]: { flags: flags('pc'), result: RESULTS.PAIRING_CANCELLED },
    [ACTIONS.PAUSE_FOR_QKV]: { flags: flags('pc', 'paused'), result: RESULTS.IDLE },
    [ACTIONS.RESUME_PC]: { flags: flags('pc', 'ready'), result: RESULTS.IDLE },
    [ACTIONS.UNBIND_PC]: { flags: flags('qkv'), result: RESULTS.UNBOUND_PC },
    [ACTIONS.UNBIND_ALL]: { flags: 0, result: RESULTS.UNBOUND_ALL },
  };
  let running = null;
  const device = {
    id: 3, productName: 'Receiver', opened: false, sends: [], reads: [], state,
    async open() { this.opened = true; },
    async close() { this.opened = false; },
    async receiveFeatureReport(id) {
      this.reads.push(id);
      if (id === 1) {
        return new DataView(encode(1, { magic: 'QKCF', capabilities: 3, firmware: 'sim', ext40: 0, ext41: 0,
          ext42: 0, ext47: hostSwitch ? 0x80 : 0, ext48: 0 }, { direction: 'get' }).buffer);
      }
      const bytes = reply44(state);
      if (running && misbehave !== 'stuck') {
        if (state.cmdState === CMD_STATES.QUEUED) state.cmdState = CMD_STATES.RUNNING;
        else if (misbehave === 'reject') Object.assign(state, { cmdState: CMD_STATES.REJECTED, error: 5 }), running = null;
        else Object.assign(state, outcome[running], { cmdState: CMD_STATES.DONE }), running = null;
      }
      return new DataView(bytes.buffer);
    },
    async sendFeatureReport(id, data) {
      const sent = decode(44, Uint8Array.of(44, ...Array.from(data).slice(0, 63)), { direction: 'set' });
      this.sends.push(Array.from(data).slice(0, 8));
      if (sent.generation !== state.generation) return;
      if (P.UNBINDING.includes(sent.action) && sent.confirm !== P.CONFIRM_MAGIC) return;
      Object.assign(state, { lastAction: sent.action, lastToken: sent.token, cmdState: CMD_STATES.QUEUED });
      if (misbehave !== 'oldGeneration') state.generation += 1;
      running = sent.action;
    },
  };
  return device;
}

function page({ receiver = fakeReceiver() } = {}) {
  const dom = new JSDOM('<!doctype html><body><main class="dashboard"><section data-host-switch></section></main></body>', { pretendToBeVisual: true });
  const win = dom.window;
  const timers = fakeTimers();
  const queue = createHidQueue({ window: win, timers });
  win.tovrenHidQueue = queue;
  win.busy = createBusyLock({ window: win, onIdle: () => queue.kick() });
  win.configBusy = false;
  win.tovrenReports = createReportValidator({});
  win.selectedDevice = receiver;
  let token = 0x70;
  const panel = installPairing({ window: win, timers, random: () => token++ });
  const root = win.document.querySelector('[data-host-switch]');
  const q = (sel) => root.querySelector(sel);
  const button = (action) => q(`[data-host-action="${action}"]`);
  const click = async (el) => { el.click(); await timers.advance(3000); };
  const view = () => ({
    badge: q('[data-host-switch-badge]').textContent, detail: q('[data-host-switch-detail]').textContent,
    status: q('[data-host-switch-status]').textContent, tone: q('[data-host-switch-badge]').getAttribute('data-tone'),
  });
  return { win, timers, receiver, panel, root, q, button, click, view, tick: () => timers.advance(2000) };
}

test('protocol: both buffer forms, refused replies and their texts', () => {
  const long = reply44({ flags: flags('pc', 'qkv', 'dual', 'ready'), result: 1, cmdState: 3, lastAction: 1, lastToken: 9, generation: 77 });
  const record = P.decode(long);
  assert.deepEqual(P.decode(long.subarray(1)), record);
  assert.deepEqual(record.flags, { pc: true, qkv: true, pairing: false, paused: false, dual: true, busy: false, ready: true });
  assert.deepEqual([record.result, record.cmdState, record.lastAction, record.lastToken, record.generation], [1, 3, 1, 9, 77]);

  const spoilt = (at, value) => { const b = Uint8Array.from(long); b[at + 1] = value; return b; };
  const refused = [
    [spoilt(0, 1), '固件版本较旧，请先在「设置 → 接收器更新」更新接收器固件'],
    [spoilt(0, 3), '双主机绑定状态格式无效'],
    [spoilt(3, 15), '双主机绑定状态格式无效'],
    [spoilt(1, 0x80), '双主机绑定状态格式无效'],
    [spoilt(20, 1), '双主机绑定状态格式无效'],
    [long.subarray(0, 62), '双主机绑定报告长度或编号无效'],
    [spoilt(-1, 43), '双主机绑定报告长度或编号无效'],
  ];
  for (const [bytes, message] of refused) assert.throws(() => P.decode(bytes), { message });
  assert.throws(() => P.payload(new Uint8Array(65)), { message: '双主机绑定报告长度或编号无效' });
});

test('protocol: command payloads, the unbinding confirmation and the acknowledgement rule', () => {
  assert.deepEqual(Array.from(P.encode(ACTIONS.START_PAIRING, 0x12, 0x01020304).subarray(0, 8)), [2, 1, 0x12, 0, 4, 3, 2, 1]);
  assert.deepEqual(Array.from(P.encode(ACTIONS.UNBIND_ALL, 7, 5, true).subarray(0, 8)), [2, 6, 7, P.CONFIRM_MAGIC, 5, 0, 0, 0]);
  assert.notEqual(P.CONFIRM_MAGIC, 0);
  assert.equal(P.encode(ACTIONS.RESUME_PC, 1, 1, true)[3], 0, 'only unbinding carries the confirmation byte');
  for (const action of [0, 7, 1.5]) assert.throws(() => P.encode(action, 1, 1), { message: '无效的双主机操作指令' });
  for (const action of [ACTIONS.UNBIND_PC, ACTIONS.UNBIND_ALL]) assert.throws(() => P.encode(action, 1, 1), { message: '危险解绑操作需要二次确认' });

  const ack = { lastAction: 3, lastToken: 0x40, generation: 10 };
  assert.equal(P.matchesCommand(ack, 3, 0x40, 9), true);
  assert.equal(P.matchesCommand(ack, 3, 0x40, 10), false, 'the old generation is no acknowledgement');
  assert.equal(P.matchesCommand(ack, 3, 0x41, 9), false);
  assert.equal(P.matchesCommand(ack, 4, 0x40, 9), false);
  assert.equal(P.matchesCommand({ ...ack, generation: 0 }, 3, 0x40, 0xffffffff), true, 'the generation wraps');
});

test('protocol: the state description takes the first matching row', () => {
  const rec = (names, extra = {}) => ({ flags: Object.fromEntries(Object.keys(FLAG).map((k) => [k, names.includes(k)])), cmdState: 0, result: 0, ...extra });
  const rows = [
    [null, '未连接', 'muted', /^连接接收器后可查看/],
    [rec(['dual', 'pairing'], { cmdState: CMD_STATES.RUNNING }), '写入核验中…', 'busy', /期间请勿拔线或断电/],
    [rec(['busy']), '写入核验中…', 'busy', /期间请勿拔线/],
    [rec(['dual', 'pairing']), '等待手柄 SYNC 配对…', 'busy', /^请长按手柄顶部 SYNC/],
    [rec(['dual', 'paused', 'ready']), 'PC + QKV 双主机（已切到 QKV）', 'ok', /^手柄已连接 PC/],
    [rec(['dual', 'paused']), 'PC + QKV 双主机（已切到 QKV）', 'ok', /^接收器当前暂停让路/],
    [rec(['dual']), 'PC + QKV 双主机', 'ok', /^双主机绑定有效/],
    [rec(['pc', 'ready']), '仅 PC', 'ok', /^当前仅绑定本 PC/],
    [rec(['pc']), '仅 PC', 'ok', /^已保存 PC 绑定记录/],
    [rec(['qkv']), '未绑定', 'muted', /^先让 QKV 休眠或关机/],
  ];
  for (const [record, badge, tone, detail] of rows) {
    const d = P.describeState(record);
    assert.deepEqual([d.badge, d.tone], [badge, tone], JSON.stringify(record));
    assert.match(d.detail, detail);
  }
  assert.equal(P.describeResult(RESULTS.IDLE), '');
  assert.equal(P.describeResult(RESULTS.TABLE_FULL), '手柄已有 2 台其他主机记录且不含本机，请先在下方“清空全部绑定”后再配对。');
});

test('the panel: initial texts, the read state, and which actions it offers', async () => {
  const p = page();
  assert.equal(p.q('.host-switch-title').textContent, '手柄配对与双主机切换');
  assert.deepEqual([p.view().badge, p.view().detail, p.view().status],
    ['未连接', '连接接收器后可配对手柄、升级双主机或切换 PC / QKV。', '连接接收器后读取']);
  await p.tick();
  assert.deepEqual([p.view().badge, p.view().status], ['仅 PC', '设置与状态直接从接收器读取。']);
  assert.equal(typeof p.win.tovrenHostProtocol.describeState, 'function');
  assert.equal(p.win.tovrenHostSwitch, p.panel);

  // [receiver flags, shown actions, enabled actions, text of action 3]
  const rules = [
    [flags('pc', 'ready'), [1, 3, 5, 6], [1, 3, 6], '暂停让路（去绑 QKV）'],
    [flags('pc', 'qkv', 'dual', 'ready'), [1, 3, 5, 6], [1, 3, 5, 6], '切到 QKV'],
    [flags('dual', 'paused'), [1, 4, 5, 6], [1, 4], null],
    [flags('pc', 'pairing', 'ready'), [2, 3, 5, 6], [2], null],
    [0, [1, 5, 6], [1], null],
  ];
  for (const [f, shown, enabled, text3] of rules) {
    p.receiver.state.flags = f;
    await p.tick();
    const all = [1, 2, 3, 4, 5, 6];
    assert.deepEqual(all.filter((a) => !p.button(a).hidden), shown, `shown for ${f}`);
    assert.deepEqual(all.filter((a) => !p.button(a).hidden && !p.button(a).disabled), enabled, `enabled for ${f}`);
    if (text3) assert.equal(p.button(3).textContent, text3);
  }
  p.win.busy(true);
  assert.ok([1, 2, 3, 4, 5, 6].every((a) => p.button(a).disabled), 'the page lock disables every action');
  assert.equal(p.q('[data-host-switch-refresh]').disabled, true);
  p.win.busy(false);
});

test('an action is sent, acknowledged and watched to the end; the result text is shown', async () => {
  const p = page();
  await p.tick();
  await p.click(p.button(ACTIONS.START_PAIRING));
  assert.deepEqual(p.receiver.sends, [[2, 1, 0x70, 0, 20, 0, 0, 0]]);
  assert.equal(p.view().status, '已进入配对模式（蓝灯呼吸），请长按手柄顶部 SYNC。');
  assert.equal(p.view().badge, '等待手柄 SYNC 配对…');
  assert.equal(p.button(ACTIONS.START_PAIRING).hidden, true);

  // The receiver gives up waiting: the next read shows it.
  Object.assign(p.receiver.state, { flags: flags('pc', 'ready'), result: RESULTS.PAIRING_TIMEOUT, generation: 22 });
  await p.tick();
  assert.equal(p.view().status, '配对等待已超时（60 秒），需要时请重新点击“配对 / 换绑手柄”。');
});

test('commands the receiver does not take end unconfirmed with the reason', async (t) => {
  // [receiver behaviour, status, reads of report 44 after the one at the start (null: not counted)]
  const cases = [
    ['oldGeneration', '操作未完成：设备未接受请求', 1],
    ['reject', '操作未完成：操作被接收器拒绝 (5)', null],
    ['stuck', '操作未完成：指令提交超时，请点“刷新状态”确认', 20],
  ];
  for (const [misbehave, status, polls] of cases) {
    await t.test(misbehave, async () => {
      const p = page({ receiver: fakeReceiver({ misbehave }) });
      await p.tick();
      p.panel.stop();  // only the command's own reads
      const before = p.receiver.reads.length;
      await p.click(p.button(ACTIONS.PAUSE_FOR_QKV));
      assert.equal(p.receiver.sends.length, 1);
      assert.equal(p.view().status, status);
      if (polls !== null) assert.equal(p.receiver.reads.length - before, 1 + polls);
    });
  }
});

test('unbinding is sent only after the confirmation, and a change in between cancels it', async () => {
  const p = page({ receiver: fakeReceiver({ record: { flags: flags('pc', 'qkv', 'dual', 'ready') } }) });
  await p.tick();
  await p.click(p.button(ACTIONS.UNBIND_PC));
  assert.equal(p.receiver.sends.length, 0, 'asking is not sending');
  assert.equal(p.q('[data-host-switch-confirm]').hidden, false);
  assert.match(p.q('[data-host-switch-question]').textContent, /^确认「仅解绑 PC（保留 QKV）」？/);
  assert.equal(p.panel.pendingConfirm().action, ACTIONS.UNBIND_PC);

  await p.click(p.q('[data-host-switch-no]'));
  assert.equal(p.panel.pendingConfirm(), null);
  assert.equal(p.q('[data-host-switch-confirm]').hidden, true);

  // The state moves between the question and the answer: nothing is sent.
  await p.click(p.button(ACTIONS.UNBIND_ALL));
  Object.assign(p.receiver.state, { flags: flags('pc', 'dual', 'ready'), generation: 21 });
  await p.tick();
  await p.click(p.q('[data-host-switch-yes]'));
  assert.equal(p.receiver.sends.length, 0);
  assert.equal(p.view().detail, '绑定状态刚刚在其他位置被修改，已自动刷新，请重新点击。');

  await p.click(p.button(ACTIONS.UNBIND_ALL));
  await p.click(p.q('[data-host-switch-yes]'));
  assert.deepEqual(p.receiver.sends, [[2, 6, 0x70, P.CONFIRM_MAGIC, 21, 0, 0, 0]]);
  assert.equal(p.view().status, '已清空手柄与接收器的全部绑定并读回核验。');
  assert.equal(p.view().badge, '未绑定');
});

test('a confirmation given during a background read is sent after it; under the page lock it waits', async () => {
  const p = page({ receiver: fakeReceiver({ record: { flags: flags('pc', 'qkv', 'dual', 'ready') } }) });
  await p.tick();
  await p.click(p.button(ACTIONS.UNBIND_PC));
  let finishRead;
  const read = p.win.tovrenHidQueue.run(p.receiver, () => new Promise((resolve) => { finishRead = resolve; }), { priority: 'passive' });
  await p.timers.advance(0);
  assert.equal(p.win.configBusy, true, 'the background read sets the flag');
  p.q('[data-host-switch-yes]').click();
  assert.equal(p.panel.pendingConfirm(), null, 'the answer is taken');
  finishRead();
  await read;
  await p.timers.advance(3000);
  assert.deepEqual(p.receiver.sends.map((s) => s[1]), [ACTIONS.UNBIND_PC]);

  const q = page({ receiver: fakeReceiver({ record: { flags: flags('pc', 'qkv', 'dual', 'ready') } }) });
  await q.tick();
  await q.click(q.button(ACTIONS.UNBIND_PC));
  q.win.busy.force('test', true);
  q.q('[data-host-switch-yes]').dispatchEvent(new q.win.Event('click', { bubbles: true }));
  await q.timers.advance(3000);
  assert.equal(q.receiver.sends.length, 0, 'nothing is sent under the lock');
  assert.equal(q.panel.pendingConfirm().action, ACTIONS.UNBIND_PC, 'the question stays open');
});

test('a state changed elsewhere before sending is shown and nothing is written', async () => {
  const p = page();
  await p.tick();
  p.receiver.state.generation = 30;
  await p.click(p.button(ACTIONS.PAUSE_FOR_QKV));
  assert.equal(p.receiver.sends.length, 0);
  assert.equal(p.view().detail, '绑定状态刚刚在其他位置被修改，已自动刷新，请重新点击。');
  assert.equal(p.view().status, '操作未完成：状态已更新，请重试');

  p.receiver.state.cmdState = CMD_STATES.RUNNING;
  await p.tick();
  assert.ok(p.button(ACTIONS.PAUSE_FOR_QKV).disabled, 'a running command blocks the actions');
});

test('what the command job reads first decides: a command under way or a record unfit for unbinding sends nothing', async () => {
  const dualReady = flags('pc', 'qkv', 'dual', 'ready');
  const changed = '绑定状态刚刚在其他位置被修改，已自动刷新，请重新点击。';
  // [name, record shown, action, receiver change before the job's read, status, detail (null: not checked)]
  const cases = [
    ['busy', {}, ACTIONS.PAUSE_FOR_QKV, { flags: flags('pc', 'ready', 'busy') }, '操作未完成：接收器正在处理上一个绑定操作，请稍后再试', null],
    ['queued', {}, ACTIONS.PAUSE_FOR_QKV, { cmdState: CMD_STATES.QUEUED }, '操作未完成：接收器正在处理上一个绑定操作，请稍后再试', null],
    ['running', {}, ACTIONS.PAUSE_FOR_QKV, { cmdState: CMD_STATES.RUNNING }, '操作未完成：接收器正在处理上一个绑定操作，请稍后再试', null],
    ['generation moved', {}, ACTIONS.PAUSE_FOR_QKV, { generation: 21 }, '操作未完成：状态已更新，请重试', changed],
    ['unbind PC without a QKV record', { flags: flags('pc', 'dual', 'ready') }, ACTIONS.UNBIND_PC, {}, '操作未完成：状态已更新，请重试', changed],
    ['unbind all, controller not ready', { flags: flags('pc', 'qkv', 'dual') }, ACTIONS.UNBIND_ALL, {}, '操作未完成：状态已更新，请重试', changed],
    ['unbind all while pairing', { flags: flags('pc', 'qkv', 'ready', 'pairing') }, ACTIONS.UNBIND_ALL, {}, '操作未完成：状态已更新，请重试', changed],
    ['another result after the question', { flags: dualReady }, ACTIONS.UNBIND_ALL, { result: RESULTS.ERROR },
      '操作未完成：状态已更新，请重试', changed],
    ['QKV record gone after the question', { flags: dualReady }, ACTIONS.UNBIND_PC, { flags: flags('pc', 'dual', 'ready') },
      '操作未完成：状态已更新，请重试', changed],
  ];
  for (const [name, record, action, change, status, detail] of cases) {
    const p = page({ receiver: fakeReceiver({ record }) });
    await p.tick();
    p.panel.stop();
    // Through the page global, past the buttons' own rules: the job's checks stand alone.
    const sent = p.panel.send(action);
    Object.assign(p.receiver.state, change);     // the shown record stays as it was read
    const done = P.UNBINDING.includes(action) ? p.panel.confirm() : sent;
    await p.timers.advance(3000);
    assert.equal(await done, false, name);
    assert.deepEqual(p.receiver.sends, [], name);
    assert.equal(p.view().status, status, name);
    if (detail) assert.equal(p.view().detail, detail, name);
    else assert.equal(p.view().badge, '写入核验中…', name);
  }
  // The same path with a fit record sends the command with the confirmation byte.
  const p = page({ receiver: fakeReceiver({ record: { flags: dualReady } }) });
  await p.tick();
  await p.panel.send(ACTIONS.UNBIND_PC);
  const done = p.panel.confirm();
  await p.timers.advance(3000);
  assert.equal(await done, true);
  assert.deepEqual(p.receiver.sends, [[2, 5, 0x70, P.CONFIRM_MAGIC, 20, 0, 0, 0]]);
  assert.equal(p.view().status, '已仅解绑 PC 接收器并保留 QKV 记录。');
});

test('old firmware, a missing capability, and the forced refresh when a receiver connects', async () => {
  // A receiver with the older layout answers schema 1.
  const old = page();
  const realRead = old.receiver.receiveFeatureReport.bind(old.receiver);
  old.receiver.receiveFeatureReport = async (id) => {
    const view = await realRead(id);
    if (id === 44) new Uint8Array(view.buffer)[1] = 1;
    return view;
  };
  await old.tick();
  assert.equal(old.view().status, '读取失败：固件版本较旧，请先在「设置 → 接收器更新」更新接收器固件；可点“刷新状态”重试');

  const none = page({ receiver: fakeReceiver({ hostSwitch: false }) });
  await none.tick();
  assert.equal(none.view().status, '当前接收器固件版本不支持控制台直接控制绑定，请先在「设置 → 接收器更新」升级固件。');
  const reads = none.receiver.reads.length;
  await none.tick();
  assert.equal(none.receiver.reads.length, reads, 'a missing capability is not read again by the timer');
  none.win.dispatchEvent(new none.win.Event('tovren-receiver-connected'));
  await none.timers.advance(100);
  assert.deepEqual(none.receiver.reads.slice(reads), [1], 'the forced refresh asks report 1 again');

  const p = page();
  await p.tick();
  p.win.selectedDevice = null;
  connectionPanels(p.win).resetAll({ reason: 'lost' });
  assert.deepEqual([p.view().badge, p.view().status], ['未连接', '连接接收器后读取']);
  assert.ok(p.button(ACTIONS.START_PAIRING).disabled);
});
