import { test } from 'node:test';
import assert from 'node:assert/strict';
import { createMappingPanel, MAPPING_TEXTS as T } from '../../../web/src/features/mapping/panel.js';
import { installMapping } from '../../../web/src/features/mapping/index.js';
import { createPanelIo } from '../../../web/src/kit/panel-io.js';
import {
  MODE, TARGET_COUNT, defaultMapping, pickerGroups, selectable, shortLabel, targetLabel,
} from '../../../web/src/features/mapping/targets.js';
import {
  DEFAULT_TARGETS, fakeReceiver, identity, layoutReport, makePage, mappingReport, mappingSaveReport,
} from './mapping-fake-receiver.mjs';

async function setup({ usbMode = 0, ident = identity(), reports = {}, confirm = () => true } = {}) {
  const page = makePage();
  const panel = createMappingPanel({ window: page.win, timers: page.timers, random: page.random, confirm });
  const device = fakeReceiver(reports);
  await page.connect(device, { ident, usbMode, slots: ['xboxLayout', 'mapping'] });
  return { ...page, panel, device, text: (id) => page.$(id).textContent };
}

test('target names, short labels and what may be selected follow the mode and the firmware', () => {
  const cases = [
    [1, { mode: MODE.DS5 }, '×', '×'],
    [16, { mode: MODE.DS5 }, 'PS / Home', 'PS'],
    [15, { mode: MODE.DSE }, '触摸板点击', '触摸板\n点击'],
    [11, { mode: MODE.DS5 }, '方向↑', '↑'],
    [9, { mode: MODE.XBOX }, 'LS（左摇杆按下）', 'LS'],
    [15, { mode: MODE.XBOX }, '无输出（Xbox 不支持触摸板）', '无输出'],
    [17, { mode: MODE.XBOX }, 'Menu / Start', 'Menu\nStart'],
    [1, { mode: MODE.XBOX, kalmor: true }, 'B', 'B'],
    [1, { mode: MODE.TOVREN }, 'B（下）', 'B'],
    [10, { mode: MODE.TOVREN }, '右摇杆按下', 'R3'],
    [20, {}, '键盘 · A', 'A'],
    [60, {}, '键盘 · 空格', '空格'],
    [73, {}, '键盘 · Caps Lock', 'Caps'],
    [100, {}, '键盘 · 小键盘 /', 'Num/'],
    [104, {}, '键盘 · 小键盘 Enter', 'Num↵'],
    [131, {}, '键盘 · F24', 'F24'],
    [132, {}, '键盘 · 左 Ctrl', 'LCtrl'],
    [139, {}, '键盘 · 右 Win / GUI', 'RWin'],
    [140, { mode: MODE.TOVREN }, 'GL（左背键）', 'GL'],
    [141, { mode: MODE.DS5 }, '无输出（仅 TOVREN 支持原生 GR）', '无输出'],
  ];
  for (const [code, view, label, short] of cases) {
    assert.equal(targetLabel(code, view), label, `label ${code}`);
    assert.equal(shortLabel(code, view), short, `short ${code}`);
  }
  const all = { keyboardTargets: true, backPaddles: true };
  const sel = [
    [140, MODE.TOVREN, all, true], [140, MODE.TOVREN, { keyboardTargets: true }, false], [140, MODE.DS5, all, false],
    [15, MODE.XBOX, all, false], [19, MODE.XBOX, all, false], [15, MODE.DS5, {}, true],
    [20, MODE.DS5, {}, false], [20, MODE.DS5, all, true], [TARGET_COUNT, MODE.DS5, all, false],
  ];
  for (const [code, mode, caps, want] of sel) assert.equal(selectable(code, { mode, caps }), want, `select ${code} mode ${mode}`);
  const paddles = defaultMapping({ mode: MODE.TOVREN, caps: all });
  assert.deepEqual([paddles[18], paddles[19]], [141, 140]);
  assert.deepEqual(defaultMapping({ mode: MODE.TOVREN, caps: {} }), DEFAULT_TARGETS);
});

test('picker search uses labels, short labels and synonyms, and counts what may be chosen', () => {
  const caps = { keyboardTargets: true };
  assert.equal(pickerGroups({ caps, query: '回车' }).counter, '2 个匹配 · 2 可选');
  assert.equal(pickerGroups({ caps, query: 'pgdn' }).counter, '1 个匹配 · 1 可选');
  assert.equal(pickerGroups({ caps: {}, query: 'ctrl' }).counter, '2 个匹配 · 0 可选');
  const none = pickerGroups({ caps, query: 'zzz' });
  assert.deepEqual([none.counter, none.hint, none.groups.length], ['没有匹配按键', '试试其他关键词或分类', 0]);
  assert.equal(pickerGroups({ caps, tab: 'gamepad' }).counter, '共 20 个可选按键');
  assert.equal(pickerGroups({ caps, mode: MODE.XBOX, tab: 'gamepad' }).counter, '共 18 个可选按键');
  const tovren = pickerGroups({ caps: { backPaddles: true }, mode: MODE.TOVREN, tab: 'gamepad', query: '背键' });
  assert.deepEqual(tovren.groups[0].items.map((i) => i.code), [140, 141]);
  assert.equal(pickerGroups({ caps: {} }).groups[1].tag, '需更新固件');
});

test('connect shows the device mapping; apply writes the draft with the last generation and confirms it', async () => {
  const s = await setup({ reports: { 7: mappingReport(DEFAULT_TARGETS, 41) } });
  assert.equal(s.text('mapState'), T.inSync);
  assert.equal(s.text('mapSavedState'), T.usesDefault);
  assert.equal(s.$('mapRows').rows[0].cells[1].textContent, '×');
  s.panel.setDraft(0, 21);                       // B -> keyboard B
  assert.equal(s.text('mapState'), T.draftDiffers);
  assert.equal(s.panel.unappliedDraft(), true);
  assert.equal(s.$('mapRows').rows[0].cells[1].textContent, '键盘 · B');

  assert.equal(await s.panel.apply(), true);
  const [payload] = s.device.sentOf(7);
  assert.deepEqual(payload.slice(0, 6), [1, 21, 41, 0, 0, 0]);
  assert.deepEqual(payload.slice(6, 27), [21, ...DEFAULT_TARGETS.slice(1)]);
  assert.equal(s.text('mapState'), T.applied);
  assert.equal(s.text('mapSavedState'), T.unsaved(false));
  assert.equal(s.panel.unappliedDraft(), false);
  assert.equal(s.panel.state().generation, 42);
});

test('an unselectable target is refused in the draft', async () => {
  const s = await setup({ ident: identity({ ext48: 0 }) });
  s.panel.setDraft(0, 30);
  assert.equal(s.panel.state().draft[0], 1);
  assert.equal(s.$('mapTarget').querySelector('option[value="30"]'), null);
});

test('save is refused while a draft is unapplied, without sending anything', async () => {
  const s = await setup();
  s.panel.setDraft(3, 6);
  assert.equal(await s.panel.save(), false);
  assert.equal(s.text('mapState'), T.applyFirst);
  assert.deepEqual(s.device.sent, []);
});

test('save sends the device mapping with a fresh token, polls until saved and reads back', async () => {
  const mapping = [...DEFAULT_TARGETS]; mapping[4] = 6; mapping[5] = 5;
  const s = await setup({ reports: { 7: mappingReport(mapping, 3) } });
  const done = s.panel.save();
  await s.timers.advance(500);
  assert.equal(await done, true);
  const [payload] = s.device.sentOf(8);
  assert.equal(payload[0], 1);
  assert.equal(payload[1], 1);
  assert.deepEqual(payload.slice(3, 24), mapping);
  assert.equal(s.text('mapSavedState'), T.saved);
  assert.match(s.$('log').value, /映射 NVS 提交及读回确认成功。/);
});

// After the save request the receiver answers report 8 with `fields`, echoing the token it was sent;
// the mapping asked for is the device's unless the case names another.
const OTHER_TARGETS = [...DEFAULT_TARGETS.slice(0, 20), 0];
const answer8 = (fields) => (d) => {
  d.hooks.get8 = () => (d.sentOf(8).length ? mappingSaveReport({ token: d.sentOf(8)[0][2], requested: DEFAULT_TARGETS, ...fields }) : null);
};

test('save outcomes: failed save, request not echoed, device changed meanwhile, time-out, not saved as asked', async () => {
  const cases = [
    ['failed', (d) => { d.hooks.get8 = () => mappingSaveReport({ save: 3, token: d.sentOf(8)[0]?.[2] ?? 0, error: 0x1f, requested: DEFAULT_TARGETS }); },
      T.failed(T.saveError(0x1f)), 1],
    ['not echoed', (d) => { d.hooks.get8 = () => (d.sentOf(8).length ? mappingSaveReport({ save: 1, token: 0 }) : null); }, T.failed(T.notAccepted), 1],
    ['changed', (d) => { d.set(7, mappingReport(DEFAULT_TARGETS, 9)); }, T.failed(T.changed), 0],
    ['time-out', (d) => { d.hooks.get8 = () => (d.sentOf(8).length ? mappingSaveReport({ save: 1, token: d.sentOf(8)[0][2] }) : null); },
      T.failed(T.saveTimeout), 1],
    ['changed on the controller, same generation', (d) => { d.set(7, mappingReport(OTHER_TARGETS, 1)); }, T.failed(T.changed), 0],
    ['another mapping requested', answer8({ save: 1, requested: OTHER_TARGETS }), T.failed(T.notAccepted), 1],
    ['done without the saved flag', answer8({ save: 2, valid: 0 }), T.failed(T.saveTimeout), 1],
    ['done with another saved mapping', answer8({ save: 2, valid: 1, saved: OTHER_TARGETS }), T.failed(T.saveTimeout), 1],
    ['still saving, an earlier save equal', answer8({ save: 1, valid: 1 }), T.failed(T.saveTimeout), 1],
  ];
  for (const [name, rig, text, sends] of cases) {
    const s = await setup();
    rig(s.device);
    const done = s.panel.save();
    await s.timers.advance(6000);
    assert.equal(await done, false, name);
    assert.equal(s.text('mapState'), text, name);
    assert.equal(s.device.sentOf(8).length, sends, name);
    if (name === 'time-out') assert.equal(s.device.reads.filter((r) => r === 8).length, 1 + 50, name);
    assert.match(s.$('log').value, /^映射 PanelError: /m, name);
    assert.notEqual(s.text('mapSavedState'), T.saved, name);
    assert.doesNotMatch(s.$('log').value, /映射 NVS/, name);
  }
});

test('a mapping changed on the controller between read and apply is reported, and the draft is kept', async () => {
  const s = await setup();
  s.device.hooks.send7 = () => { s.device.set(7, mappingReport([...DEFAULT_TARGETS.slice(0, 20), 0], 2)); };
  s.panel.setDraft(0, 2);
  assert.equal(await s.panel.apply(), false);
  assert.equal(s.text('mapState'), T.failed(T.applyMismatch));
  assert.equal(s.panel.state().deviceMap[20], 0);
  assert.equal(s.panel.state().draft[0], 2);
});

test('read asks before discarding a draft and replaces it when allowed', async () => {
  let answer = false;
  const s = await setup({ confirm: (text) => { assert.equal(text, T.discard); return answer; } });
  s.panel.setDraft(0, 2);
  assert.equal(await s.panel.read(), false);
  assert.equal(s.panel.state().draft[0], 2);
  answer = true;
  assert.equal(await s.panel.read(), true);
  assert.equal(s.panel.state().draft[0], 1);
});

test('Xbox mode: help names the mode, the picker disables 15 and 19, an existing 15 shows no output', async () => {
  const held = [...DEFAULT_TARGETS]; held[0] = 15;
  const s = await setup({ usbMode: MODE.XBOX, reports: { 7: mappingReport(held), 19: layoutReport({ mode: 1, value: 0 }) } });
  assert.equal(s.text('controllerPreviewTitle'), '按键映射 · Xbox');
  assert.match(s.win.document.querySelector('.map-help').textContent, /Xbox 不支持触摸板点击和麦克风静音/);
  const source0 = s.win.document.querySelector('[data-map-source="0"]');
  assert.equal(source0.textContent, '无输出');
  assert.equal(source0.dataset.unavailable, 'true');
  s.panel.openPicker(0);
  const picker = s.$('mapPicker');
  assert.equal(picker.hidden, false);
  assert.equal(picker.querySelector('[data-target-code="15"]').disabled, true);
  assert.equal(picker.querySelector('[data-target-code="19"]').disabled, true);
  assert.equal(picker.querySelector('[data-target-code="1"]').disabled, false);
  picker.querySelector('[data-target-code="1"]').click();
  picker.querySelector('[data-picker-confirm]').click();
  assert.equal(picker.hidden, true);
  assert.equal(s.panel.state().draft[0], 1);
});

test('Xbox layout switch writes a counter token, polls until saved, and names faces by the layout', async () => {
  const s = await setup({ usbMode: MODE.XBOX });
  const events = [];
  const snapshots = [];
  s.win.addEventListener('tovren-xbox-layout-confirmed', (e) => events.push(e.detail.value));
  s.panel.use({ recordSnapshot: (change) => snapshots.push(change) });
  assert.equal(s.text('xboxLayoutState'), T.layoutOff);
  const done = s.panel.changeLayout(true);
  await s.timers.advance(1000);
  assert.equal(await done, true);
  assert.deepEqual(s.device.sentOf(19)[0].slice(0, 3), [1, 1, 1]);
  assert.equal(s.text('xboxLayoutState'), T.layoutOn);
  assert.equal(s.$('xboxLayoutToggle').checked, true);
  assert.equal(s.$('mapRows').rows[0].cells[1].textContent, 'B');
  assert.deepEqual(events, [1]);
  assert.deepEqual(snapshots, [{ xboxLayout: 1 }]);
  assert.match(s.$('log').value, /Xbox Kalmor布局已保存并回读确认。/);

  s.device.hooks.get19 = () => layoutReport({ mode: 1, value: 1, save: 3, token: 2, requested: 0 });
  s.$('xboxLayoutToggle').checked = false;
  const failed = s.panel.changeLayout(false);
  await s.timers.advance(1000);
  assert.equal(await failed, false);
  assert.equal(s.device.sentOf(19)[1][2], 2);
  assert.equal(s.text('xboxLayoutState'), T.layoutFailed(T.layoutSaveFailed));
  assert.equal(s.$('xboxLayoutToggle').checked, true);
});

test('Xbox layout answers that do not confirm the request restore the switch and record nothing', async () => {
  // The receiver's answer to the layout request (turning it on); `token` is the one the page sent.
  const cases = [
    ['token not echoed', (token) => ({ token: token + 1, requested: 1, save: 2, value: 1 }), T.layoutNotConfirmed],
    ['not in the Xbox mode', (token) => ({ mode: 0, token, requested: 1, save: 2, value: 1 }), T.layoutNotConfirmed],
    ['other value requested', (token) => ({ token, requested: 0, save: 2, value: 0 }), T.layoutNotConfirmed],
    ['save failed', (token) => ({ token, requested: 1, save: 3, value: 0 }), T.layoutSaveFailed],
    ['saved, layout unchanged', (token) => ({ token, requested: 1, save: 2, value: 0 }), T.layoutTimeout],
    ['still saving, layout already on', (token) => ({ token, requested: 1, save: 1, value: 1 }), T.layoutTimeout],
  ];
  for (const [name, answer, text] of cases) {
    const s = await setup({ usbMode: MODE.XBOX });
    const events = [];
    const snapshots = [];
    s.win.addEventListener('tovren-xbox-layout-confirmed', (e) => events.push(e.detail.value));
    s.panel.use({ recordSnapshot: (change) => snapshots.push(change) });
    s.device.hooks.get19 = () => { const sent = s.device.sentOf(19)[0]; return sent && layoutReport({ mode: 1, ...answer(sent[2]) }); };
    s.$('xboxLayoutToggle').checked = true;
    const done = s.panel.changeLayout(true);
    await s.timers.advance(5000);
    assert.equal(await done, false, name);
    assert.deepEqual(s.device.sentOf(19).map((p) => p.slice(0, 3)), [[1, 1, 1]], name);
    assert.equal(s.text('xboxLayoutState'), T.layoutFailed(text), name);
    assert.equal(s.$('xboxLayoutToggle').checked, false, name);
    assert.equal(s.$('mapRows').rows[0].cells[1].textContent, 'A', name);
    assert.deepEqual([events, snapshots], [[], []], name);
    assert.doesNotMatch(s.$('log').value, /Kalmor布局已保存/, name);
    if (text === T.layoutTimeout) assert.equal(s.device.reads.filter((r) => r === 19).length, 1 + 50, name);
  }
});

test('the layout switch needs the firmware bit and shows only in the Xbox mode', async () => {
  const old = await setup({ usbMode: MODE.XBOX, ident: identity({ ext41: 0 }) });
  assert.equal(old.text('xboxLayoutState'), T.layoutNeedsUpdate);
  assert.equal(old.device.reads.includes(19), false);
  const ds5 = await setup({ usbMode: MODE.DS5 });
  assert.equal(ds5.win.document.querySelector('.xbox-layout').hidden, true);
});

test('a malformed mapping fails the connect with its text', async () => {
  const page = makePage();
  createMappingPanel({ window: page.win, timers: page.timers, random: page.random });
  const bad = mappingReport(); bad[30] = 9;
  await assert.rejects(page.connect(fakeReceiver({ 7: bad }), { slots: ['mapping'] }), /设备映射格式不符合预期/);
  const badSave = mappingSaveReport(); badSave[9] = 142;
  await assert.rejects(page.connect(fakeReceiver({ 8: badSave }), { slots: ['mapping'] }), /映射保存状态格式不符合预期/);
});

test('losing the receiver drops the draft and says what was unsaved', async () => {
  const s = await setup();
  s.panel.setDraft(0, 2);
  s.panel.openPicker(1);
  s.lose(s.device);
  assert.equal(s.$('mapPicker').hidden, true);
  assert.equal(s.text('mapState'), T.droppedDraft);
  assert.equal(s.panel.unappliedDraft(), false);
  assert.equal(s.$('mapApply').disabled, true);

  const t = await setup();
  await t.panel.setDraft(0, 2);
  await t.panel.apply();
  t.lose(t.device);
  assert.equal(t.text('mapState'), T.disconnected);
  assert.equal(t.text('mapSavedState'), T.lostUnsaved);
});

test('the picker searches and counts, and leaving the page with a draft asks first', async () => {
  const s = await setup();
  s.panel.openPicker(2);
  const picker = s.$('mapPicker');
  assert.match(picker.querySelector('h3').textContent, /选择输出目标.*Y（左）/);
  const search = picker.querySelector('input[type="search"]');
  search.value = '退格';
  search.dispatchEvent(new s.win.Event('input'));
  assert.equal(picker.querySelector('.map-picker-counter').textContent, '1 个匹配 · 1 可选');
  assert.deepEqual([...picker.querySelectorAll('[data-target-code]')].map((b) => b.dataset.targetCode), ['58']);
  picker.querySelector('[data-picker-cancel]').click();
  assert.equal(picker.hidden, true);
  assert.equal(s.panel.unappliedDraft(), false);

  const leave = () => { const e = new s.win.Event('beforeunload', { cancelable: true }); s.win.dispatchEvent(e); return e.defaultPrevented; };
  assert.equal(leave(), false);
  s.panel.setDraft(2, 58);
  assert.equal(leave(), true);
});

test('the gains read button re-reads the Xbox layout through the installed panel', async () => {
  const page = makePage();
  const mapping = installMapping({ window: page.win, timers: page.timers, random: page.random, confirm: () => true });
  const device = fakeReceiver();
  await page.connect(device, { usbMode: MODE.XBOX, slots: ['xboxLayout', 'mapping'] });
  assert.equal(page.$('xboxLayoutState').textContent, T.layoutOff);
  device.set(19, layoutReport({ mode: 1, value: 1, save: 2 }));
  await mapping.refreshLayout(device);
  assert.equal(page.$('xboxLayoutState').textContent, T.layoutOn);
  assert.equal(page.$('mapRows').rows[0].cells[1].textContent, 'B', 'the labels follow the layout');
  const bad = layoutReport({ mode: 1, value: 1 });
  bad[12] = 1;  // non-zero past the layout fields
  device.set(19, bad);
  await mapping.refreshLayout(device);
  assert.equal(page.$('xboxLayoutState').textContent, T.layoutFailed('Xbox 布局状态格式无效'), 'a failure stays on the layout line');
});

test('panel log lines and the other modules\' lines share the connection log', () => {
  const page = makePage();
  const area = page.$('log');
  const io = createPanelIo({ window: page.win });
  area.textContent += '连接成功\n';  // the connect flow and the validator append this way
  io.log('映射 PanelError: 回读不一致');
  area.textContent += '下一行\n';
  assert.equal(area.value, '连接成功\n映射 PanelError: 回读不一致\n下一行\n');
  area.textContent = '';  // the connect flow clears the log
  assert.equal(area.value, '');
});
