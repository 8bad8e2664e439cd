import { test } from 'node:test';
import assert from 'node:assert/strict';
import { CUSTOM_DEFAULTS, customNote, highestProfile } from '../../../web/src/features/vibration/algorithms.js';
import { DEFAULTS } from '../../support/receiver-defaults.mjs';
import { encode } from './support/report-layout.mjs';
import { vibrationPage, fakeReceiver, receiverState } from './vibration-fake.mjs';
import { connectionPanels } from '../../../web/src/kit/connection-panels.js';

const CAPS = Object.freeze({
  gains: true, algorithmSwitch: true, algorithmProfiles: true, profile3: true, profile5: true,
  parameterExtension: true, referenceTuning: true,
});
const SUFFIX = ' · 连射更分明，单发有冲击和回落；也适合载具，跳跃等动作也可能带颗粒感';

function withAlgorithm(mode, { on = true, profile = 5 } = {}) {
  const r = receiverState({ mode });
  const bit = 1 << mode;
  r[17].enabledMask = on ? bit : 0;
  r[17].value = on ? 1 : 0;
  Object.assign(r[18], { enabledMask: r[17].enabledMask, profile3Mask: profile === 3 ? bit : 0, profile5Mask: profile === 5 ? bit : 0 });
  r[18].value = profile === 3 || profile === 5 ? profile : r[17].value;
  return r;
}

test('the algorithm line names the mode and the choice', async () => {
  const cases = [
    [1, { profile: 5 }, `Xbox · 默认（仿枪械触觉反馈） · 各模式独立保存${SUFFIX}`],
    [1, { profile: 3 }, 'Xbox · 自定义（传统转子） · 各模式独立保存'],
    [1, { on: true, profile: 1 }, 'Xbox · 旧档位已移除，请选择默认或自定义 · 各模式独立保存'],
    [0, { on: true, profile: 1 }, 'DS5 · 线性优化 · 各模式独立保存'],
    [2, { on: false, profile: 5 }, 'DSE · 原始震动 · 各模式独立保存'],
    [3, { on: false, profile: 0 }, 'TOVREN 由主机控制震动'],
  ];
  for (const [mode, setup, line] of cases) {
    const page = await vibrationPage({ caps: CAPS, receiver: fakeReceiver(withAlgorithm(mode, setup)), usbMode: mode });
    assert.equal(page.text('ordinaryAlgorithmState'), line, `mode ${mode} ${JSON.stringify(setup)}`);
    page.close();
  }
  const old = await vibrationPage({ caps: { gains: true } });
  assert.equal(old.text('ordinaryAlgorithmState'), '需更新支持算法开关的固件');
  old.close();
});

test('a report 18 naming profile 5 while the profile-3 mask holds the mode is refused at connect', async () => {
  const r = withAlgorithm(1, { profile: 5 });
  const receiver = fakeReceiver(r);
  receiver.onGet[18] = (reports) => {
    const bytes = encode(18, reports[18], { direction: 'get' });
    bytes[1 + 13] = 0x02;  // profile-3 mask for the Xbox mode
    bytes[1 + 15] = 0;
    return bytes;
  };
  await assert.rejects(vibrationPage({ caps: CAPS, receiver, usbMode: 1 }), { message: '普通震动算法状态格式无效' });
});

test('choosing the custom profile writes report 18, confirms it, opens the custom panel and logs the line', async () => {
  const receiver = fakeReceiver(withAlgorithm(1, { profile: 5 }));
  const page = await vibrationPage({ caps: CAPS, receiver, usbMode: 1 });
  const snapshots = [];
  page.vib.use({ recordSnapshot: (change) => snapshots.push(change) });
  assert.equal(page.$('xboxCustomPanel').open, false);
  assert.equal(await page.run(page.vib.algorithms.change(18, 3)), true);
  assert.deepEqual(receiver.sent.map((s) => [s.id, s.values.mode, s.values.value, s.values.token]), [[18, 1, 3, 1]]);
  assert.equal(page.text('ordinaryAlgorithmState'), 'Xbox · 自定义（传统转子） · 各模式独立保存');
  assert.equal(page.$('xboxCustomPanel').open, true);
  assert.deepEqual(snapshots, [{ customMask: 2 }]);
  assert.match(page.text('log'), /普通震动：Xbox · 自定义（传统转子） · 各模式独立保存，已保存并回读确认。/);
  // The next write of this panel carries the next token.
  await page.run(page.vib.algorithms.change(17, 0));
  assert.equal(receiver.sent.at(-1).values.token, 2);
  page.close();
});

test('an unconfirmed algorithm change restores the controls and says why', async () => {
  const cases = [
    ['other token', (v, r) => { Object.assign(r[17], { token: v.token + 1 }); }, '算法选择已被其他操作修改，请重新读取'],
    ['save failed', (v, r) => { Object.assign(r[17], { token: v.token, save: 3, error: 0xbeef }); }, '设备保存失败：0xBEEF'],
    ['never done', (v, r) => { Object.assign(r[17], { token: v.token, save: 1 }); }, '保存超时，请重新读取'],
  ];
  for (const [name, onSet, reason] of cases) {
    const receiver = fakeReceiver(withAlgorithm(0, { on: true, profile: 1 }));
    receiver.onSet[17] = onSet;
    const page = await vibrationPage({ caps: { gains: true, algorithmSwitch: true }, receiver, usbMode: 0 });
    page.$('ordinaryAlgorithmToggle').checked = false;
    assert.equal(await page.run(page.vib.algorithms.change(17, 0)), false, name);
    assert.equal(page.text('ordinaryAlgorithmState'), `算法未确认：${reason}。点击“读取”重试。`, name);
    assert.equal(page.$('ordinaryAlgorithmToggle').checked, true, `${name}: back to the confirmed state`);
    if (name === 'never done') assert.equal(receiver.reads.filter((id) => id === 17).length - 1, 63, 'polled for 5 s');
    page.close();
  }
});

test('changes the receiver cannot take are refused without a write', async () => {
  const tovren = await vibrationPage({ caps: CAPS, receiver: fakeReceiver(withAlgorithm(3, { on: false, profile: 0 })), usbMode: 3 });
  assert.equal(await tovren.run(tovren.vib.algorithms.change(17, 1)), false);
  assert.equal(tovren.receiver.sent.length, 0);
  tovren.close();

  const noDefault = await vibrationPage({ caps: { ...CAPS, profile5: false }, receiver: fakeReceiver(withAlgorithm(1, { profile: 3 })), usbMode: 1 });
  assert.equal(await noDefault.run(noDefault.vib.algorithms.change(18, 5)), false);
  assert.equal(noDefault.receiver.sent.length, 0);
  noDefault.close();

  assert.equal(highestProfile({ profile5: true, profile4: true }, 0), 1, 'DS5 without the all-modes bit');
  assert.equal(highestProfile({ profile4: true, profile3: true }, 1), 4);
  assert.equal(highestProfile({ profile3: true, profilesAllModes: true }, 2), 3);
});

test('in the DS5 mode without the all-modes capability the profile list and both tuning panels stay hidden', async () => {
  const page = await vibrationPage({ caps: CAPS, receiver: fakeReceiver(withAlgorithm(0, { on: true, profile: 1 })), usbMode: 0 });
  assert.equal(page.$('ordinaryProfile').hidden, true);
  assert.equal(page.$('referenceTuningPanel').hidden, true);
  assert.equal(page.$('xboxCustomPanel').hidden, true);
  assert.equal(page.receiver.reads.includes(23) || page.receiver.reads.includes(20), false, 'nothing read for them');
  page.close();
  const all = await vibrationPage({ caps: { ...CAPS, profilesAllModes: true }, receiver: fakeReceiver(withAlgorithm(0, { profile: 5 })), usbMode: 0 });
  assert.deepEqual(['ordinaryProfile', 'referenceTuningPanel', 'xboxCustomPanel'].map((id) => all.$(id).hidden), [false, false, false]);
  all.close();
});

test('one changed value among 21-27 writes report 21 only, with the generation of report 20', async () => {
  const r = withAlgorithm(1, { profile: 3 });
  r[20].generation = 41;
  r[21].generation = 41;
  const page = await vibrationPage({ caps: CAPS, receiver: fakeReceiver(r), usbMode: 1 });
  assert.equal(page.text('xboxCustomState'), '当前参数已保存，断电保留 · 自定义生效中');
  assert.equal(await page.run(page.vib.algorithms.customCommand(0, { index: 22, value: 80 })), true);
  const [write] = page.receiver.sent;
  assert.equal(write.id, 21);
  assert.deepEqual([write.values.command, write.values.generation, write.values.value22, write.values.value21], [0, 41, 80, 0]);
  assert.equal(page.text('xboxParam22Value'), '80%');
  assert.equal(page.text('xboxCustomState'), '当前参数未保存 · 自定义生效中');
  page.close();
});

test('restoring the custom defaults is confirmed only when all 28 values read back as the defaults', async () => {
  const r = withAlgorithm(1, { profile: 3 });
  r[20].current0 = 150;
  r[21].current27 = 9;
  for (const [name, broken] of [['all default', false], ['one value off', true]]) {
    const receiver = fakeReceiver(structuredClone(r));
    if (broken) {
      receiver.onSet[20] = (v, reports) => {
        for (let n = 0; n < 21; n++) reports[20][`current${n}`] = DEFAULTS.customParameters[n];
        Object.assign(reports[20], { state: 2, token: v.token, command: v.command });
        Object.assign(reports[21], { state: 2, token: v.token, command: v.command });
      };
    }
    const page = await vibrationPage({ caps: CAPS, receiver, usbMode: 1 });
    const ok = await page.run(page.vib.algorithms.customCommand(2));
    assert.equal(ok, !broken, name);
    if (broken) {
      assert.equal(page.text('xboxCustomState'), '操作未确认：设备回读与目标不一致');
      assert.equal(page.$('xboxParam0').value, '150', 'the last confirmed values are redrawn');
    }
    page.close();
  }
});

test('a report 21 that keeps disagreeing with report 20 fails the read after three tries', async () => {
  const receiver = fakeReceiver(withAlgorithm(1, { profile: 3 }));
  receiver.onGet[21] = (reports) => encode(21, { ...reports[21], generation: reports[20].generation + 1 }, { direction: 'get' });
  await assert.rejects(vibrationPage({ caps: CAPS, receiver, usbMode: 1 }), { message: '两组参数读取期间发生变化，请重新读取' });
  assert.equal(receiver.reads.filter((id) => id === 21).length, 3);
});

test('parameter notes: the first reason a parameter has no effect wins', () => {
  const v = CUSTOM_DEFAULTS.slice();
  const on = { bypass: false, active: true };
  assert.equal(customNote(13, v, { bypass: true, active: false }), '当前旁路中，本项不生效。');
  assert.equal(customNote(13, v, { bypass: false, active: false }), '自定义方案未启用。');
  assert.equal(customNote(13, v, on), '冲击增强关闭。');
  assert.equal(customNote(13, Object.assign(v.slice(), { 20: 0 }), on), '处理混合为 0%，本项不生效。');
  assert.equal(customNote(20, Object.assign(v.slice(), { 20: 0 }), on), '');
  assert.equal(customNote(23, v, on), '持续震动压低关闭。');
  assert.equal(customNote(26, v, on), '小幅变化增强关闭。');
  assert.equal(customNote(9, v, on), '游戏停止时立即停振。');
  assert.equal(customNote(9, Object.assign(v.slice(), { 10: 1 }), on), '');
});

test('reference tuning: an older schema hides it; apply and save are confirmed by reading back', async () => {
  const old = withAlgorithm(1, { profile: 5 });
  const receiver = fakeReceiver(old);
  receiver.onGet[23] = () => { const b = new Uint8Array(64); b[0] = 23; b[1] = 2; return b; };
  const hidden = await vibrationPage({ caps: CAPS, receiver, usbMode: 1 });
  assert.equal(hidden.text('referenceTuningState'), '需更新支持持续纹理的固件');
  assert.equal(hidden.$('referenceImpact').hidden, true);
  hidden.close();

  const page = await vibrationPage({ caps: CAPS, receiver: fakeReceiver(withAlgorithm(1, { profile: 5 })), usbMode: 1 });
  assert.equal(page.text('referenceTuningState'), '已保存 · 默认档位生效');
  assert.equal(await page.run(page.vib.algorithms.tuningCommand(0, [120, 90, 60, 150, 40])), true);
  const write = page.receiver.sent[0].values;
  assert.deepEqual([write.command, write.token, write.generation, ...write.values, write.period, write.depth], [0, 1, 3, 120, 90, 60, 150, 40]);
  assert.match(page.text('log'), /默认震动参数：冲击 120%，主体 90%，瞬态纹理 60%，持续间隔 150ms、深度 40%，已应用，保存后断电保留。/);
  assert.equal(page.text('referenceTuningState'), '当前参数未保存 · 默认档位生效');
  assert.equal(await page.run(page.vib.algorithms.tuningCommand(0, [120, 90, 60, 155, 40])), false, 'off-step period is not sent');
  assert.equal(page.receiver.sent.length, 1);
  page.receiver.onSet[23] = (v, r) => { Object.assign(r[23], { state: 2, token: v.token, command: v.command, dirty: 0, savedValid: 1 }); };
  assert.equal(await page.run(page.vib.algorithms.tuningCommand(1, [120, 90, 60, 150, 40])), false);
  assert.equal(page.text('referenceTuningState'), '参数未确认：参数回读不一致。点击“读取参数”重试。');
  page.close();
});

test('the gains read button also re-reads the algorithm state and the custom parameters, then the save state', async () => {
  const page = await vibrationPage({ caps: { ...CAPS, fourGains: true, gainSave: true }, receiver: fakeReceiver(withAlgorithm(1, { profile: 3 })), usbMode: 1 });
  page.receiver.reports[17].enabledMask = 0;
  page.receiver.reports[17].value = 0;
  page.receiver.reports[18].enabledMask = 0;
  page.receiver.reads.length = 0;
  await page.run(page.vib.gains.read());
  assert.deepEqual(page.receiver.reads, [5, 17, 18, 20, 21, 6]);
  assert.equal(page.text('ordinaryAlgorithmState'), 'Xbox · 原始震动 · 各模式独立保存');
  assert.equal(page.text('xboxCustomState'), '当前参数已保存，断电保留 · 当前未启用自定义');
  assert.equal(page.$('xboxParam0').disabled, true, 'custom controls wait for the switch');
  assert.equal(page.text('xboxParam0Help'), '自定义方案未启用。主体力度；0%关闭。');
  page.close();
});

test('a failure line stays when the page lock is released later by another panel', async () => {
  const receiver = fakeReceiver(withAlgorithm(1, { profile: 5 }));
  receiver.onSet[23] = () => {};
  const page = await vibrationPage({ caps: CAPS, receiver, usbMode: 1 });
  await page.run(page.vib.algorithms.tuningCommand(0, [90, 90, 90, 100, 70]));
  assert.equal(page.text('referenceTuningState'), '参数未确认：参数被其他操作修改，请重新读取。点击“读取参数”重试。');
  page.win.busy(true);
  page.win.busy(false);
  assert.equal(page.text('referenceTuningState'), '参数未确认：参数被其他操作修改，请重新读取。点击“读取参数”重试。');
  assert.equal(page.$('referenceImpact').disabled, false, 'the controls are redrawn for the current state');
  assert.equal(page.$('ordinaryProfile').disabled, false);
  page.close();
});

test('a receiver lost while an algorithm, tuning or custom write runs leaves the disconnected texts in place', async () => {
  const cases = [
    ['switch', 17, (a) => a.change(17, 0), 'ordinaryAlgorithmState', '连接后读取算法'],
    ['tuning', 23, (a) => a.tuningCommand(0, [90, 100, 100, 100, 70]), 'referenceTuningState', ''],
    ['custom', 20, (a) => a.customCommand(1), 'xboxCustomState', '选择 自定义（传统转子）后调节；松开滑块应用，保存后断电保留。'],
  ];
  for (const [name, report, operation, line, text] of cases) {
    const receiver = fakeReceiver(withAlgorithm(1, { on: true, profile: report === 20 ? 3 : 5 }));
    const page = await vibrationPage({ caps: CAPS, receiver, usbMode: 1 });
    receiver.onSet[report] = () => {
      page.win.selectedDevice = null;
      connectionPanels(page.win).resetAll({ reason: 'lost' });
      for (const id of [17, 18, 20, 21, 23]) receiver.onGet[id] = () => { throw new Error('设备已断开'); };
    };
    assert.equal(await page.run(operation(page.vib.algorithms)), false, name);
    assert.equal(page.text(line), text, name);
    page.close();
  }
});

test('the gains read button: an algorithm read that fails shows on the algorithm line; the gains and save state still show', async () => {
  const page = await vibrationPage({ caps: { ...CAPS, fourGains: true, gainSave: true }, receiver: fakeReceiver(withAlgorithm(1, { profile: 3 })), usbMode: 1 });
  const order = [];
  page.vib.use({ refreshLayout: async () => { order.push([...page.receiver.reads]); } });
  page.receiver.reports[18].mode = 0;  // report 18 names another mode than its masks
  page.receiver.reads.length = 0;
  await page.run(page.vib.gains.read());
  assert.equal(page.text('gainState'), '当前设备回读：总 100% / 普通 100%');
  assert.equal(page.text('saveState'), '当前 总 100% / 普通 100% 尚未保存；断电重启恢复默认 100%');
  assert.equal(page.text('ordinaryAlgorithmState'), '算法未确认：普通震动算法状态格式无效。点击“读取”重试。');
  assert.deepEqual(page.receiver.reads, [5, 17, 18, 20, 21, 6]);
  assert.deepEqual(order, [[5, 17, 18]], 'the layout is re-read after the algorithm state, before the custom parameters');
  page.close();
});

test('custom parameter answers that must not pass as confirmed', async () => {
  const MISMATCH = '操作未确认：设备回读与目标不一致';
  // [name, command and options, receiver change after the set, status line, confirmed]
  const cases = [
    ['apply confirmed', [0, { index: 13, value: 50 }], null, '当前参数未保存 · 自定义生效中', true],
    ['token not echoed', [0, { index: 13, value: 50 }], (v, r) => { r[20].token = (v.token + 1) & 0xff; r[21].token = r[20].token; }, '操作未确认：设备参数已变化，请读取后重试', false],
    ['command not echoed', [0, { index: 13, value: 50 }], (v, r) => { r[20].command = 1; r[21].command = 1; }, '操作未确认：设备参数已变化，请读取后重试', false],
    ['extension token not echoed', [0, { index: 22, value: 50 }], (v, r) => { r[21].token = (v.token + 1) & 0xff; r[20].token = r[21].token; }, '操作未确认：设备参数已变化，请读取后重试', false],
    ['state 3', [0, { index: 13, value: 50 }], (v, r) => { r[20].state = 3; r[21].state = 3; }, '操作未确认：设备处理失败，参数保存未确认', false],
    ['value not taken', [0, { index: 13, value: 50 }], (v, r) => { r[20].current13 = 35; }, MISMATCH, false],
    ['bypass not taken', [3, { bypass: true }], (v, r) => { r[20].bypass = 0; r[21].bypass = 0; }, MISMATCH, false],
    ['save leaves values unsaved', [1], (v, r) => { r[20].dirty = 1; r[21].dirty = 1; }, MISMATCH, false],
    ['save without valid saved values', [1], (v, r) => { r[20].savedValid = 0; r[21].savedValid = 0; }, MISMATCH, false],
    ['save confirmed', [1], null, '当前参数已保存，断电保留 · 自定义生效中', true],
    ['bypass confirmed', [3, { bypass: true }], null, '原始对照中：自定义处理已暂时旁路，参数保留。', true],
  ];
  for (const [name, [command, options], after, line, confirmed] of cases) {
    const receiver = fakeReceiver(withAlgorithm(1, { profile: 3 }));
    if (after) { receiver.afterSet[20] = after; receiver.afterSet[21] = after; }
    const page = await vibrationPage({ caps: CAPS, receiver, usbMode: 1 });
    assert.equal(await page.run(page.vib.algorithms.customCommand(command, options)), confirmed, name);
    assert.equal(page.text('xboxCustomState'), line, name);
    assert.equal(receiver.sent.length, 1, `${name}: one write`);
    if (!confirmed) assert.equal(page.$('xboxParam13').value, '35', `${name}: the last confirmed value is shown`);
    page.close();
  }

  // Without report 21 values 21-27 are neither shown nor written.
  const short = await vibrationPage({ caps: { ...CAPS, parameterExtension: false }, receiver: fakeReceiver(withAlgorithm(1, { profile: 3 })), usbMode: 1 });
  assert.equal(short.$('xboxCustomGroup21').hidden, true);
  for (const index of [21, 22, 27]) {
    assert.equal(await short.run(short.vib.algorithms.customCommand(0, { index, value: 1 })), false, `value ${index}`);
  }
  assert.equal(short.receiver.sent.length, 0);
  assert.equal(short.receiver.reads.includes(21), false);
  short.close();
});

test('algorithm and tuning answers that must not pass as confirmed', async () => {
  // [name, report, value, receiver change after the set, reason]
  const cases = [
    ['report 18 of another mode', 17, 0, (v, r) => {
      Object.assign(r[18], { mode: 0, available: 1, enabledMask: 1, profile5Mask: 1, profile3Mask: 0, value: 5 });
    }, '普通震动档位模式不一致'],
    ['done with another value', 17, 0, (v, r) => { Object.assign(r[17], { value: 1, enabledMask: 2 }); r[18].enabledMask = 2; }, '保存超时，请重新读取'],
    ['profile done with another value', 18, 3, (v, r) => { Object.assign(r[18], { value: 5, profile3Mask: 0, profile5Mask: 2 }); }, '保存超时，请重新读取'],
    ['profile token not echoed', 18, 3, (v, r) => { r[18].token = (v.token + 1) & 0xff; }, '算法选择已被其他操作修改，请重新读取'],
    ['profile save failed', 18, 3, (v, r) => { Object.assign(r[18], { save: 3, error: 0x21 }); }, '设备保存失败：0x21'],
  ];
  for (const [name, report, value, after, reason] of cases) {
    const receiver = fakeReceiver(withAlgorithm(1, { profile: 5 }));
    receiver.afterSet[report] = after;
    const page = await vibrationPage({ caps: CAPS, receiver, usbMode: 1 });
    assert.equal(await page.run(page.vib.algorithms.change(report, value)), false, name);
    assert.equal(page.text('ordinaryAlgorithmState'), `算法未确认：${reason}。点击“读取”重试。`, name);
    assert.equal(page.$('ordinaryAlgorithmToggle').checked, true, name);
    assert.equal(page.$('ordinaryProfile').value, '5', name);
    page.close();
  }

  const tuning = [
    ['state 3', (v, r) => { Object.assign(r[23], { state: 3, error: 0x2a }); }, [90, 100, 100, 100, 70], '参数未确认：设备操作失败：0x2A。点击“读取参数”重试。', 1],
    ['token not echoed', (v, r) => { r[23].token = (v.token + 1) & 0xff; }, [90, 100, 100, 100, 70], '参数未确认：参数被其他操作修改，请重新读取。点击“读取参数”重试。', 1],
    ['values not taken', (v, r) => { r[23].current = [100, 100, 100]; }, [90, 100, 100, 100, 70], '参数未确认：参数回读不一致。点击“读取参数”重试。', 1],
  ];
  for (const values of [[201, 100, 100, 100, 70], [100, 100, 100, 50, 70], [100, 100, 100, 220, 70], [100, 100, 100, 100, 110], [100, 100, 100, 100, 75], [100, 100, 100.5, 100, 70]]) {
    tuning.push([`out of range ${values}`, null, values, '已保存 · 默认档位生效', 0]);
  }
  for (const [name, after, values, line, writes] of tuning) {
    const receiver = fakeReceiver(withAlgorithm(1, { profile: 5 }));
    if (after) receiver.afterSet[23] = after;
    let attempts = 0;
    const send = receiver.sendFeatureReport.bind(receiver);
    receiver.sendFeatureReport = (id, data) => { attempts += 1; return send(id, data); };
    const page = await vibrationPage({ caps: CAPS, receiver, usbMode: 1 });
    assert.equal(await page.run(page.vib.algorithms.tuningCommand(0, values)), false, name);
    assert.equal(page.text('referenceTuningState'), line, name);
    assert.equal(attempts, writes, `${name}: writes`);
    assert.equal(page.$('referenceImpact').value, '100', `${name}: the confirmed values are shown`);
    page.close();
  }
});
