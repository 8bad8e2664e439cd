import { test, describe } from 'node:test';
import assert from 'node:assert/strict';
import { JSDOM } from 'jsdom';
import {
  emptyConfig, encodeConfig, decodeBlock, crc32, NEVER_SAVED_BLOCK, BLOCK_LENGTH, partDiff, cloneConfig, BlockError,
} from '../../../web/src/kit/turbo-block.js';
import { installAutomation, savedCrcOf } from '../../../web/src/features/turbo/index.js';
import { DRAFT_KEY } from '../../../web/src/features/turbo/editor.js';
import { createHidQueue, createBusyLock } from '../../../web/src/hid/queue.js';
import { createReportValidator } from '../../../web/src/hid/validator.js';
import { createPageStorage, createMemoryStorage } from '../../../web/src/storage/page-storage.js';
import { fakeTimers } from './support/fake-timers.mjs';
import { encode, fieldView } from './support/report-layout.mjs';
import { connectionPanels } from '../../../web/src/kit/connection-panels.js';

const MACRO = (m) => 8 + 228 * m;

function sampleConfig() {
  const c = emptyConfig();
  c.turbo = { buttons: [1, 20], mode: 'toggle', rate: 25 };
  c.macros[0] = { name: '连招', trigger: 18, mode: 'hold', steps: [{ type: 'button', button: 1, duration: 50 }, { type: 'wait', duration: 200 }] };
  c.macros[3] = { name: 'x', trigger: 19, mode: 'toggle', steps: [{ type: 'button', button: 0, duration: 10000 }] };
  return c;
}

describe('automation block', () => {
  test('the empty configuration is the never-saved block, and a configuration survives the round trip', () => {
    const b = encodeConfig(emptyConfig());
    assert.equal(b.length, BLOCK_LENGTH);
    assert.deepEqual([b[0], b[1], b[2], b[3]], [1, 10, 0, 0]);
    for (let m = 0; m < 4; m++) assert.equal(b[MACRO(m)], 255);
    assert.equal(b.filter((x) => x !== 0).length, 6, 'only version, rate and the four "no trigger" bytes are set');
    assert.deepEqual(NEVER_SAVED_BLOCK, b);

    const c = sampleConfig();
    const bytes = encodeConfig(c);
    assert.equal(new DataView(bytes.buffer).getUint32(4, true), (1 << 1) | (1 << 20));
    const m0 = MACRO(0);
    assert.deepEqual(Array.from(bytes.subarray(m0, m0 + 4)), [18, 1, 2, 6]);
    assert.deepEqual(Array.from(bytes.subarray(m0 + 100, m0 + 108)), [0, 1, 50, 0, 1, 255, 200, 0]);
    assert.deepEqual(decodeBlock(bytes), c);
  });

  test('CRC-32 is the zlib one', () => {
    assert.equal(crc32(new TextEncoder().encode('123456789')), 0xcbf43926);
    assert.equal(savedCrcOf({ saved: 0, savedCrc: 7 }), crc32(NEVER_SAVED_BLOCK));
    assert.equal(savedCrcOf({ saved: 1, savedCrc: 7 }), 7);
  });

  test('encoding refuses long names, shared triggers and bad durations', () => {
    const cases = [
      ['name over 96 bytes', (c) => { c.macros[1].name = '长'.repeat(33); }, '宏 2 名称过长'],
      ['two macros with steps on one trigger', (c) => { c.macros[1] = { ...cloneConfig(c.macros[0]) }; }, '多个宏不能使用相同的触发键'],
      ['step shorter than 10 ms', (c) => { c.macros[0].steps[0].duration = 9; }, '请检查步骤时长：须为 10–10000 ms 的整数'],
      ['fractional duration', (c) => { c.macros[0].steps[1].duration = 20.5; }, '请检查步骤时长：须为 10–10000 ms 的整数'],
      ['rate 31', (c) => { c.turbo.rate = 31; }, '请检查步骤时长：须为 10–10000 ms 的整数'],
    ];
    for (const [what, spoil, text] of cases) {
      const c = sampleConfig();
      spoil(c);
      assert.throws(() => encodeConfig(c), (e) => e instanceof BlockError && e.message === text, what);
    }
    // A trigger shared with an empty macro is allowed.
    const c = sampleConfig();
    c.macros[2].trigger = 18;
    assert.doesNotThrow(() => encodeConfig(c));
  });

  test('decoding refuses malformed blocks with their own texts', () => {
    const good = encodeConfig(sampleConfig());
    const cases = [
      ['version 2', (b) => { b[0] = 2; }, '设备连发/宏配置版本无效'],
      ['byte 3 set', (b) => { b[3] = 1; }, '设备连发/宏配置版本无效'],
      ['turbo mode 2', (b) => { b[2] = 2; }, '设备连发/宏配置版本无效'],
      ['mask bit 21', (b) => { b[6] |= 0x20; }, '设备连发按键无效'],
      ['33 steps', (b) => { b[MACRO(0) + 2] = 33; }, '设备宏长度无效'],
      ['name length 97', (b) => { b[MACRO(0) + 3] = 97; }, '设备宏长度无效'],
      ['step kind 2', (b) => { b[MACRO(0) + 100] = 2; }, '设备宏步骤类型无效'],
      ['invalid UTF-8', (b) => { b[MACRO(3) + 4] = 0xff; }, '宏名称超过 32 个字符或 96 字节'],
      ['33 characters', (b) => { b[MACRO(3) + 3] = 33; b.fill(0x61, MACRO(3) + 4, MACRO(3) + 37); }, '宏名称超过 32 个字符或 96 字节'],
      ['bytes after the name', (b) => { b[MACRO(3) + 4 + 1] = 0x41; }, '设备宏配置包含无效或未识别数据'],
      ['wait with a button', (b) => { b[MACRO(0) + 105] = 3; }, '设备宏配置包含无效或未识别数据'],
      ['unused step not zero', (b) => { b[MACRO(0) + 100 + 4 * 5] = 1; }, '设备宏配置包含无效或未识别数据'],
      ['step of 5 ms', (b) => { b[MACRO(0) + 102] = 5; }, '设备宏配置包含无效或未识别数据'],
      ['short block', (b) => b.subarray(0, 919), '设备连发/宏配置版本无效'],
    ];
    for (const [what, spoil, text] of cases) {
      let b = Uint8Array.from(good);
      b = spoil(b) ?? b;
      assert.throws(() => decodeBlock(b), (e) => e.message === text, what);
    }
  });

  test('change lines: turbo fields, macro fields and at most two step lines', () => {
    const a = sampleConfig();
    const b = cloneConfig(a);
    b.turbo = { buttons: [0], mode: 'hold', rate: 5 };
    assert.deepEqual(partDiff('turbo', a, b), ['按键 A（右） · C → B（下）', '速度 25 → 5 次/秒', '方式 切换 → 按住']);
    b.macros[0].name = '新';
    b.macros[0].mode = 'once';
    b.macros[0].trigger = null;
    b.macros[0].steps = [{ type: 'wait', duration: 60 }, { type: 'wait', duration: 200 }, { type: 'button', button: 2, duration: 10 },
      { type: 'wait', duration: 10 }, { type: 'wait', duration: 10 }];
    assert.deepEqual(partDiff('macros', a, b), ['宏 1：名称 连招 → 新，方式 按住循环 → 单次，触发键 GR 右背键 → 未绑定，步数 2 → 5，'
      + '第 1 步 A（右） 50 ms → 等待 60 ms，第 3 步 无 → Y（左） 10 ms，另有 2 步变动']);
    assert.deepEqual(partDiff('macros', a, a), []);
  });
});

// A receiver's turbo and macro reports (27 status and commands, 28 pages), WebHID-shaped.
function fakeAutomationReceiver(config = sampleConfig()) {
  const r = {
    block: encodeConfig(config), generation: 7, session: 0, state: 0, token: 0, saved: 0, savedCrc: 0, saving: 0,
    runningMask: 0, toggleMask: 0, select: new Uint8Array(14), upload: null, sent: [], opened: false,
    saveOutcome: 4, failPageWrite: false, onPageRead: null,
    // Test hooks: onStatusRead(r) before each report-27 answer, afterCommand(command, r) after each command.
    onStatusRead: null, afterCommand: null,
  };
  r.crc = crc32(r.block);
  const status = () => encode(27, { schema: 1, state: r.state, token: r.token, error: 0, generation: r.generation,
    session: r.session, crc: r.crc, savedCrc: r.savedCrc, runningMask: r.runningMask, saved: r.saved, saving: r.saving,
    toggleMask: r.toggleMask });
  Object.assign(r, {
    async open() { r.opened = true; },
    async close() { r.opened = false; },
    async receiveFeatureReport(id) {
      if (id === 27) { r.onStatusRead?.(r); return new DataView(status().buffer); }
      const p = new Uint8Array(64);
      p[0] = 28;
      p.set(r.select, 1);
      const asked = fieldView(r.select, 28, { direction: 'set', framed: false });
      const offset = asked.get('offset');
      fieldView(p, 28).set('data', r.block.subarray(offset, offset + asked.get('pageLength')));
      r.onPageRead?.(p, offset);
      return new DataView(p.buffer);
    },
    async sendFeatureReport(id, data) {
      const p = Uint8Array.from(data);
      r.sent.push([id, p]);
      const v = fieldView(p, id, { direction: 'set', framed: false });
      if (id === 28) {
        if (v.get('direction') === 2) { r.select = p.slice(0, 14); return; }
        if (r.failPageWrite && v.get('offset') === 98) throw new Error('Broken pipe');
        r.upload.buf.set(v.get('data').slice(0, v.get('pageLength')), v.get('offset'));
        return;
      }
      const [cmd, token] = [v.get('command'), v.get('token')];
      const gen = v.get('generation'); const session = v.get('session'); const crc = v.get('crc');
      r.token = token;
      if (cmd === 1) r.upload = { session, crc, buf: new Uint8Array(920) };
      if (cmd === 2 && r.upload && crc32(r.upload.buf) === crc && gen === r.generation) {
        r.block = r.upload.buf; r.crc = crc; r.generation = (r.generation + 1) >>> 0; r.session = session; r.upload = null;
      }
      if (cmd === 3) { r.state = r.saveOutcome; if (r.saveOutcome === 4) { r.saved = 1; r.savedCrc = r.crc; } }
      if (cmd === 4) { r.runningMask = r.stuck ? 1 : 0; r.toggleMask = 0; }
      if (cmd === 5) r.upload = null;
      r.afterCommand?.(cmd, r);
    },
    commands: () => r.sent.filter(([id]) => id === 27).map(([, p]) => p[1]),
  });
  return r;
}

function page({ receiver = fakeAutomationReceiver(), stored, storageBroken = false, confirm = () => true } = {}) {
  const dom = new JSDOM('<!doctype html><main class="dashboard"><section class="card" aria-labelledby="turboTitle"><h2 id="turboTitle">连发</h2></section>'
    + '<section class="card" aria-labelledby="macroTitle"><h2 id="macroTitle">宏</h2></section></main>');
  const win = dom.window;
  const timers = fakeTimers();
  const memory = createMemoryStorage(stored === undefined ? {} : { [DRAFT_KEY]: stored });
  if (storageBroken) memory.removeItem = () => { throw new Error('quota'); };
  win.tovrenStorage = createPageStorage(() => memory);
  const queue = createHidQueue({ window: win, timers });
  win.tovrenHidQueue = queue;
  win.busy = createBusyLock({ window: win, onIdle: () => queue.kick() });
  win.tovrenReports = createReportValidator({});
  const asked = [];
  let n = 0;
  const random = (len) => Uint8Array.from({ length: len }, () => (n = (n * 31 + 17) & 0xff));
  const automation = installAutomation({ window: win, timers, random, confirm: (text) => { asked.push(text); return confirm(text); } });
  const el = (id) => win.document.getElementById(id);
  const panel = connectionPanels(win).inSlot('automation')[0];
  async function connect({ automationCap = true } = {}) {
    win.selectedDevice = receiver;
    await panel.connect({ device: receiver, io: receiver, caps: { automation: automationCap }, isCurrent: () => true });
  }
  // Clicks a device button and lets the queue job finish, save polls included.
  async function click(id) {
    el(id).click();
    await timers.advance(10_000);
  }
  return { win, timers, receiver, memory, automation, el, asked, connect, click, line: () => el('turboDraftState').textContent };
}

describe('automation panel', () => {
  test('connect reads the block page by page and the editor takes it; reset shows the disconnected line', async () => {
    const p = page();
    await p.connect();
    const selects = p.receiver.sent.filter(([id, b]) => id === 28 && b[1] === 2);
    assert.equal(selects.length, 19);
    assert.deepEqual([selects[18][1][11] | (selects[18][1][12] << 8), selects[18][1][13]], [882, 38]);
    assert.deepEqual(p.win.automationEditor.get(), sampleConfig());
    assert.equal(p.win.automationEditor.hasDraft(), false);
    assert.equal(p.line(), '已读取接收器当前连发与宏配置。');
    assert.equal(p.el('macroDraftState').textContent, p.line());
    assert.equal(p.el('turboSummary').textContent, '已选 2 键：A（右） · C');
    assert.equal(p.el('automationApply').disabled, false);
    connectionPanels(p.win).resetAll({ reason: 'lost' });
    assert.equal(p.line(), '未连接 · 可编辑本地草稿，连接接收器后读取或应用。');
    assert.equal(p.el('automationRead').disabled, true);
  });

  test('a stored draft is kept over the device block and the line names the differing parts', async () => {
    const draft = emptyConfig();
    draft.turbo.rate = 3;
    const p = page({ stored: JSON.stringify(draft) });
    await p.connect();
    assert.equal(p.win.automationEditor.get().turbo.rate, 3);
    assert.equal(p.line(), '已读取接收器当前连发与宏配置。 本地草稿与设备配置不一致（连发、宏）。可分别应用，或载入设备覆盖全部草稿。');
  });

  test('an unreadable stored draft gives the empty configuration with a notice', () => {
    for (const stored of ['{nope', JSON.stringify({ version: 1 })]) {
      const p = page({ stored });
      assert.deepEqual(p.win.automationEditor.get(), emptyConfig());
      assert.equal(p.line(), '无法读取本地草稿，已显示默认值。连接后可读取设备配置。 未连接 · 可编辑本地草稿，连接接收器后读取或应用。');
    }
  });

  test('firmware without the feature and a failed read leave the draft alone', async () => {
    const p = page();
    await p.connect({ automationCap: false });
    assert.equal(p.line(), '当前固件不支持连发和宏；可编辑本地草稿，更新固件后可应用。');
    assert.equal(p.el('automationRead').disabled, true);
    assert.equal(p.receiver.sent.length, 0);

    // Another page's select between ours: the echoed header differs.
    const q = page();
    q.receiver.onPageRead = (reply, offset) => { if (offset === 98) reply[4] ^= 1; };
    await q.connect();
    assert.equal(q.line(), '连发/宏读取失败：读取被其他页面打断，请重新读取 设备配置待重新读取。可载入设备覆盖草稿。');
    assert.deepEqual(q.win.automationEditor.get(), emptyConfig());
  });

  test('applying the turbo part uploads, activates and keeps the device macros byte for byte', async () => {
    const p = page();
    await p.connect();
    const before = Uint8Array.from(p.receiver.block);
    p.el('turboDraftState').ownerDocument.querySelector('[data-rate="5"]').click();
    p.win.automationEditor.set({ ...p.win.automationEditor.get(), macros: emptyConfig().macros });
    await p.click('automationApply');
    assert.match(p.asked[0], /^应用连发？\n速度 25 → 5 次\/秒\n参数即时生效。$/);
    assert.deepEqual(p.receiver.commands(), [1, 2]);
    assert.equal(p.receiver.block[1], 5);
    assert.deepEqual(p.receiver.block.subarray(8), before.subarray(8));
    assert.equal(p.receiver.generation, 8);
    assert.match(p.line(), /^连发已应用并逐字节读回确认，当前配置尚未保存到设备。请松开触发键后再按下。 本地草稿与设备配置不一致（宏）/);
  });

  test('save: an unchanged draft on an unsaved block still saves; state 5 is a storage failure', async () => {
    const p = page();
    await p.connect();
    await p.click('macroDeviceSave');
    assert.deepEqual(p.receiver.commands(), [3]);
    assert.equal(p.line(), '宏已应用，设备当前连发和宏均已写入并校验，断电后恢复。请松开触发键后再按下。');
    await p.click('macroDeviceSave');
    assert.deepEqual(p.receiver.commands(), [3], 'saved and current: nothing more to send');
    assert.equal(p.line(), '宏草稿与设备一致。当前设备配置已保存，可断电恢复。');

    const q = page();
    q.receiver.saveOutcome = 5;
    await q.connect();
    q.win.document.querySelector('[data-source="4"]').click();
    await q.click('automationSave');
    assert.deepEqual(q.receiver.commands(), [1, 2, 3]);
    assert.equal(q.line(), '操作未确认：设备存储或校验失败。请载入设备核对。');
  });

  test('a failing upload is aborted; a block changed elsewhere forgets the status; declining sends nothing', async () => {
    const p = page();
    await p.connect();
    p.win.document.querySelector('[data-source="4"]').click();
    p.receiver.failPageWrite = true;
    await p.click('automationApply');
    assert.deepEqual(p.receiver.commands(), [1, 5]);
    assert.match(p.line(), /^操作未确认：Broken pipe。请载入设备核对。 本地草稿与设备配置不一致（连发）/);
    assert.equal(p.receiver.generation, 7);

    p.receiver.generation = 9;
    await p.click('automationApply');
    assert.equal(p.line(), '操作未确认：设备配置已被其他页面或灯位切换修改。请载入设备核对。 设备配置待重新读取。可载入设备覆盖草稿。');
    assert.equal(p.el('automationApply').disabled, true);

    const q = page({ confirm: () => false });
    await q.connect();
    q.win.document.querySelector('[data-source="4"]').click();
    await q.click('automationApply');
    assert.deepEqual(q.receiver.commands(), []);
    assert.match(q.line(), /^已取消，设备配置保持原样。/);
  });

  test('load replaces the draft and removes the stored one, saying when that failed', async () => {
    const draft = emptyConfig();
    draft.turbo.rate = 3;
    const p = page({ stored: JSON.stringify(draft), storageBroken: true });
    await p.connect();
    await p.click('automationRead');
    assert.deepEqual(p.win.automationEditor.get(), sampleConfig());
    assert.equal(p.line(), '已载入设备并替换编辑器草稿。当前设备配置尚未保存到设备。 浏览器旧草稿清除失败，重新打开页面时可能再次出现。');
    const q = page({ stored: JSON.stringify(draft) });
    await q.connect();
    await q.click('automationRead');
    assert.equal(q.memory.getItem(DRAFT_KEY), null);
  });

  test('stop refuses while something still runs', async () => {
    const p = page();
    await p.connect();
    await p.click('automationStop');
    assert.equal(p.line(), '已停止全部连发和宏。松开触发键后可重新触发。');
    p.receiver.stuck = true;
    await p.click('macroDeviceStop');
    assert.equal(p.line(), '操作未确认：仍检测到连发或宏运行，请松开触发键后重试。请载入设备核对。');
  });

  test('receiver answers that must not pass as read, applied, saved or stopped', async () => {
    const other = () => { const c = emptyConfig(); c.turbo.rate = 29; return encodeConfig(c); };
    // Another page stores its block between two of our reads.
    const replace = (r) => { r.block = other(); r.crc = crc32(r.block); r.generation += 1; };
    let reads = 0;
    const onNthStatus = (n, fn) => (r) => { reads += 1; if (reads === n) fn(r); };
    const READ_CHANGED = '操作未确认：设备配置在读取期间改变，请重新读取。请载入设备核对。';
    const NOT_CONFIRMED = '操作未确认：设备未确认应用。请载入设备核对。';
    const INTERRUPTED = '操作未确认：保存被其他操作打断。请载入设备核对。';
    const TIMEOUT = '操作未确认：等待保存超时。请载入设备核对。';
    // [name, setup after connect, button, change the turbo draft first, line (start), commands sent]
    const cases = [
      ['read: generation moved', (r) => { r.onPageRead = (p, at) => { if (at === 882) r.generation += 1; }; }, 'automationRead', false, READ_CHANGED, []],
      ['read: status CRC moved', (r) => { r.onPageRead = (p, at) => { if (at === 882) r.crc ^= 1; }; }, 'automationRead', false, READ_CHANGED, []],
      ['read: page bytes not the block of the status', (r) => { r.onPageRead = (p, at) => { if (at === 0) p[15] ^= 1; }; }, 'automationRead', false, READ_CHANGED, []],
      ['apply: device saving', (r) => { r.saving = 1; }, 'automationApply', true, '操作未确认：设备正在保存，请稍后再试。请载入设备核对。', []],
      ['apply: token not echoed', (r) => { r.afterCommand = (c) => { if (c === 2) r.token ^= 0xff; }; }, 'automationApply', true, NOT_CONFIRMED, [1, 2]],
      ['apply: generation not +1', (r) => { r.afterCommand = (c) => { if (c === 2) r.generation += 1; }; }, 'automationApply', true, NOT_CONFIRMED, [1, 2]],
      ['apply: CRC not the new one', (r) => { r.afterCommand = (c) => { if (c === 2) r.crc ^= 1; }; }, 'automationApply', true, NOT_CONFIRMED, [1, 2]],
      ['apply: another block read back', (r) => { reads = 0; r.afterCommand = (c) => { if (c === 2) { reads = 0; r.onStatusRead = onNthStatus(2, replace); } }; },
        'automationApply', true, '操作未确认：设备读回与草稿不一致。请载入设备核对。', [1, 2]],
      ['save: token changed', (r) => { r.afterCommand = (c) => { if (c === 3) r.token ^= 0xff; }; }, 'automationSave', false, INTERRUPTED, [3]],
      ['save: generation changed', (r) => { r.afterCommand = (c) => { if (c === 3) r.generation += 1; }; }, 'automationSave', false, INTERRUPTED, [3]],
      ['save: CRC changed', (r) => { r.afterCommand = (c) => { if (c === 3) r.crc ^= 1; }; }, 'automationSave', false, INTERRUPTED, [3]],
      ['save: state 4 while still saving', (r) => { r.afterCommand = (c) => { if (c === 3) r.saving = 1; }; }, 'automationSave', false, TIMEOUT, [3]],
      ['save: state 4 without the saved flag', (r) => { r.afterCommand = (c) => { if (c === 3) r.saved = 0; }; }, 'automationSave', false, TIMEOUT, [3]],
      ['save: saved CRC another block', (r) => { r.afterCommand = (c) => { if (c === 3) r.savedCrc ^= 1; }; }, 'automationSave', false, TIMEOUT, [3]],
      ['save: state not 4', (r) => { r.afterCommand = (c) => { if (c === 3) r.state = 2; }; }, 'automationSave', false, TIMEOUT, [3]],
      ['stop: a toggle still on', (r) => { r.afterCommand = (c) => { if (c === 4) r.toggleMask = 4; }; }, 'automationStop', false,
        '操作未确认：仍检测到连发或宏运行，请松开触发键后重试。请载入设备核对。', [4]],
    ];
    for (const [name, setup, button, change, line, commands] of cases) {
      const p = page();
      await p.connect();
      const before = Uint8Array.from(p.receiver.block);
      const sentBefore = p.receiver.sent.length;
      if (change) p.win.document.querySelector('[data-source="4"]').click();
      setup(p.receiver);
      await p.click(button);
      assert.ok(p.line().startsWith(line), `${name}: ${p.line()}`);
      assert.deepEqual(p.receiver.sent.slice(sentBefore).filter(([id]) => id === 27).map(([, b]) => b[1]), commands, `${name}: commands`);
      if (button === 'automationRead') assert.deepEqual(encodeConfig(p.win.automationEditor.get()), before, `${name}: the editor keeps its draft`);
    }
  });

  test('after a preset: parts changed locally are kept, others follow the device', async () => {
    const p = page();
    await p.connect();
    p.win.document.querySelector('[data-source="4"]').click();
    const preset = emptyConfig();
    preset.turbo.rate = 12;
    preset.macros[1] = { name: 'p', trigger: 2, mode: 'once', steps: [{ type: 'wait', duration: 30 }] };
    p.receiver.block = encodeConfig(preset);
    p.receiver.crc = crc32(p.receiver.block);
    assert.equal(await p.automation.afterPresetApplied(p.receiver.block), '设备已应用预设中的宏与连发，本地修改已保留。');
    const d = p.win.automationEditor.get();
    assert.deepEqual(d.macros, preset.macros);
    assert.deepEqual(d.turbo.buttons, [1, 4, 20]);
    const other = encodeConfig(emptyConfig());
    assert.equal(await p.automation.afterPresetApplied(other), '预设已应用，连发与宏的状态刷新失败：设备配置在预设回读后变化。请载入设备核对。');
  });

  test('macro editor: quick-add, step actions, the 32-step limit, summary and trigger conflict', () => {
    const p = page();
    const doc = p.win.document;
    const q = (sel) => doc.querySelector(`.macro-editor ${sel}`);
    q('[data-step-ms="50"]').click();
    q('[data-add-button="1"]').click();
    q('[data-add-wait]').click();
    q('[data-add-button="3"]').click();
    let steps = p.win.automationEditor.get().macros[0].steps;
    assert.deepEqual(steps, [{ type: 'button', button: 1, duration: 50 }, { type: 'wait', duration: 50 }, { type: 'button', button: 3, duration: 50 }]);
    assert.equal(p.el('macroSummary').textContent, '3 / 32 步 · 单轮 170 ms（按键后松开 10 ms）');
    assert.deepEqual([...p.el('macroSlot0').children].map((c) => c.textContent), ['01', '宏 1', '未绑定', '单次 · 3 步 · 170 ms']);
    assert.deepEqual([...p.el('macroSlot1').children].map((c) => c.textContent), ['02', '宏 2', '未绑定', '空闲槽位 · 0 步']);
    q('[data-step="2"][data-step-action="up"]').click();
    q('[data-step="0"][data-step-action="copy"]').click();
    q('[data-step="1"][data-step-action="delete"]').click();
    steps = p.win.automationEditor.get().macros[0].steps.map((x) => x.button ?? 'wait');
    assert.deepEqual(steps, [1, 3, 'wait']);
    for (let i = 0; i < 40; i++) q('[data-add-button="0"]').click();
    assert.equal(p.win.automationEditor.get().macros[0].steps.length, 32);
    assert.equal(q('[data-add-button="0"]').disabled, true);

    const trigger = p.el('macroTrigger');
    trigger.value = '18';
    trigger.dispatchEvent(new p.win.Event('change'));
    p.el('macroSlot1').click();
    q('[data-template="1"]').click();
    assert.deepEqual(p.win.automationEditor.get().macros[1], { name: '循环拾取', trigger: null, mode: 'hold',
      steps: [{ type: 'button', button: 1, duration: 50 }, { type: 'wait', duration: 200 }] });
    assert.equal(p.el('macroTemplateHint').textContent, '按住循环示例：A → 等待；先绑定触发键，再应用测试。');
    trigger.value = '18';
    trigger.dispatchEvent(new p.win.Event('change'));
    assert.equal(p.el('macroTriggerWarning').textContent, '此触发键已用于宏 1，请更换触发键后再下发。');
    assert.equal(p.el('macroModeHelp').textContent, '按住触发键持续循环，松手即停。');
  });

  test('turbo editor: key groups, mode cards, rate slider and its hints', () => {
    const p = page();
    const doc = p.win.document;
    const groups = [...doc.querySelectorAll('.turbo-group')].map((g) => [g.querySelector('legend').textContent,
      [...g.querySelectorAll('[data-source]')].map((b) => Number(b.dataset.source))]);
    assert.deepEqual(groups.map((g) => g[1]), [[3, 0, 2, 1], [15, 12, 14, 13], [4, 5, 6, 7], [19, 18, 10, 11], [8, 9, 16, 17, 20]]);
    assert.equal(p.el('turboSummary').textContent, '尚未选择按键');
    doc.querySelector('.turbo-editor [data-source="19"]').click();
    doc.querySelector('.turbo-editor [data-source="3"]').click();
    assert.equal(p.el('turboSummary').textContent, '已选 2 键：X（上） · GL 左背键');
    doc.querySelector('.turbo-editor [data-turbo-mode="toggle"]').click();
    const rate = p.el('turboRate');
    rate.value = '7';
    rate.dispatchEvent(new p.win.Event('input'));
    assert.deepEqual(p.win.automationEditor.get().turbo, { buttons: [3, 19], mode: 'toggle', rate: 7 });
    assert.equal(p.el('turboRateHint').textContent, '约每 143 ms 点 1 次');
    assert.equal(p.el('turboRatePreview').textContent, '节奏预览 · 每秒 7 次，每次按住约 71 ms');
    assert.equal(p.win.automationEditor.hasDraft(), true);
    assert.throws(() => p.win.automationEditor.set({ version: 2 }), /^Error: 连发\/宏配置格式无效$/);
  });

  test('draft save stores the whole draft or says why not', () => {
    const p = page();
    p.el('automationDraftSave').click();
    assert.equal(p.line(), '全部草稿已保存到当前浏览器。 未连接 · 可编辑本地草稿，连接接收器后读取或应用。');
    assert.deepEqual(JSON.parse(p.memory.getItem(DRAFT_KEY)), emptyConfig());
    p.win.document.querySelector('[data-template="0"]').click();
    const duration = p.win.document.querySelector('#macroSteps input[data-field="duration"]');
    duration.value = '5';
    duration.dispatchEvent(new p.win.Event('change', { bubbles: true }));
    p.el('macroDraftSave').click();
    assert.match(p.line(), /^请检查配置：步骤时长须为 10–10000 ms 的整数。/);
  });
});
