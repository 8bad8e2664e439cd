import { test } from 'node:test';
import assert from 'node:assert/strict';
import { vtReadLine, curveText } from '../../../web/src/features/vibration/triggers.js';
import { vibrationPage, fakeReceiver, receiverState } from './vibration-fake.mjs';
import { connectionPanels } from '../../../web/src/kit/connection-panels.js';

const CAPS = Object.freeze({
  gains: true, runtimeStatus: true, virtualTrigger: true, hdReserve: true, hdAudioOptions: true,
  hdAudioLayering: true, hdAudioAntialias: true,
});

function receiverWith(mode, change = () => {}) {
  const r = receiverState({ mode });
  change(r);
  return fakeReceiver(r);
}

test('the adaptive trigger switch is written, read back with the runtime status and followed by the virtual trigger', async () => {
  const page = await vibrationPage({ caps: CAPS, receiver: receiverWith(0), usbMode: 0 });
  assert.equal(page.text('triggerState'), '已关闭');
  page.receiver.reads.length = 0;
  assert.equal(await page.run(page.vib.triggers.setTrigger(true)), true);
  assert.deepEqual(page.receiver.sent.map((s) => [s.id, s.values.adaptiveTrigger]), [[9, 1]]);
  assert.deepEqual(page.receiver.reads.slice(0, 2), [9, 31], 'read back, then the virtual trigger');
  assert.equal(page.text('triggerState'), '已开启');
  assert.match(page.text('log'), /自适应混合扳机震动：开启，已回读确认。/);

  page.receiver.onSet[9] = () => {};
  assert.equal(await page.run(page.vib.triggers.setTrigger(false)), false);
  assert.equal(page.text('triggerState'), '当前状态未确认：扳机开关回读与目标不一致');
  assert.equal(page.$('triggerToggle').checked, true, 'the switch shows the confirmed state');
  page.close();

  const xbox = await vibrationPage({ caps: CAPS, receiver: receiverWith(1), usbMode: 1 });
  assert.equal(xbox.text('triggerHelp'), 'Xbox 扳机反馈预留，暂未启用。');
  assert.equal(xbox.text('triggerState'), 'Xbox 扳机反馈待开发');
  assert.equal(xbox.$('triggerToggle').disabled, true);
  xbox.close();
});

test('virtual trigger times: schema 1 refuses 150 ms, schema 2 writes 500 ms as 100', async () => {
  const one = await vibrationPage({ caps: CAPS, receiver: receiverWith(0, (r) => Object.assign(r[31], { schema: 1, leftRamp: 80, rightRamp: 80 })), usbMode: 0 });
  assert.equal(one.text('vtState'), '当前固件仅支持 100 ms；请更新接收器固件以使用 500 ms 范围。');
  assert.equal(one.$('vtLMs').max, '100');
  assert.equal(one.win.document.querySelector('[data-vt-side="R"][data-vt-ms="500"]').disabled, true);
  assert.equal(await one.run(one.vib.triggers.applyVt({ mask: 3, leftMs: 150, rightMs: 80 })), false);
  assert.equal(one.text('vtState'), '操作未确认：时间超出当前固件支持范围，请更新固件');
  assert.equal(one.receiver.sent.length, 0);
  one.close();

  const two = await vibrationPage({ caps: CAPS, receiver: receiverWith(0), usbMode: 0 });
  assert.equal(await two.run(two.vib.triggers.applyVt({ mask: 2, leftMs: 80, rightMs: 500 })), true);
  const [write] = two.receiver.sent;
  assert.deepEqual([write.values.schema, write.values.mask, write.values.leftRamp, write.values.rightRamp, write.values.generation],
    [2, 2, 16, 100, 11]);
  assert.equal(two.text('vtState'), '调试已生效。请先松开扳机，再按下测试；点击“保存到设备”后，重启与模式切换均可恢复。');
  assert.equal(two.text('vtRCurve'), '已开启 · 500 ms 达满');
  assert.equal(two.text('vtLCurve'), '未开启 · 直接输出 255');
  two.close();
});

test('off keeps the device times whatever the sliders show; a stale draft is refreshed instead of written', async () => {
  const page = await vibrationPage({ caps: CAPS, receiver: receiverWith(2, (r) => Object.assign(r[31], { leftRamp: 10, rightRamp: 30 })), usbMode: 2 });
  page.$('vtLMs').value = '200';
  page.vib.triggers.startDraft();
  assert.equal(page.text('vtState'), '有未应用的调整，请点击“应用调试”。');
  assert.equal(await page.run(page.vib.triggers.vtOff()), true);
  const off = page.receiver.sent[0].values;
  assert.deepEqual([off.mask, off.leftRamp, off.rightRamp], [0, 10, 30]);
  assert.equal(page.text('vtState'), '虚拟扳机已关闭，恢复直接输出。');
  assert.equal(page.$('vtLMs').value, '50', 'the controls show the device again');

  page.$('vtROn').checked = true;
  page.vib.triggers.startDraft();
  page.receiver.reports[31].generation += 5;  // another page changed it meanwhile
  assert.equal(await page.run(page.vib.triggers.applyVt()), false);
  assert.equal(page.text('vtState'), '操作未确认：其他页面已修改，已刷新，请重新调整');
  assert.equal(page.$('vtROn').checked, false);
  assert.equal(page.receiver.sent.length, 1);
  page.close();
});

test('the live view polls report 31 passively and keeps a draft when another page changes the device', async () => {
  const page = await vibrationPage({ caps: CAPS, receiver: receiverWith(0), usbMode: 0 });
  Object.assign(page.receiver.reports[31], { rightValue: 200, rightDown: 1, rightLastPeak: 250, rightLastMs: 312, rightCount: 4 });
  await page.timers.advance(100);
  assert.equal(page.text('vtRValue'), '200 / 255');
  assert.equal(page.text('vtRStats'), '上次按住 312 ms · 峰值 250 / 255 · 已完成 4 次');
  assert.equal(page.text('vtLStats'), '松开后显示本次按住时长与峰值');

  Object.assign(page.receiver.reports[31], { generation: 12, leftRamp: 4 });
  await page.timers.advance(100);
  assert.equal(page.text('vtState'), '已同步其他页面的修改。');
  assert.equal(page.$('vtLMs').value, '20');

  page.$('vtLMs').value = '300';
  page.vib.triggers.startDraft();
  Object.assign(page.receiver.reports[31], { generation: 13, leftRamp: 8 });
  await page.timers.advance(100);
  assert.equal(page.text('vtState'), '其他页面修改了设备；应用前将重新检查。');
  assert.equal(page.$('vtLMs').value, '300');

  // In the TOVREN mode the panel is disabled and the polling stops.
  page.vib.setUsbMode(3);
  const before = page.receiver.reads.length;
  await page.timers.advance(1000);
  assert.equal(page.receiver.reads.length, before);
  assert.equal(page.text('vtMode'), 'TOVREN 只有数字扳机，请切换到 DS5 / DSE / Xbox 测试。');
  assert.equal(page.$('vtApply').disabled, true);
  page.close();
});

test('the read line follows the firmware feature flags', () => {
  const vt = (schema, features) => ({ schema, features: { positionHaptics: Boolean(features & 1), weaponSnap: Boolean(features & 2),
    directionalFocus: Boolean(features & 4) } });
  assert.match(vtReadLine(vt(2, 7)), /^已读取接收器。/);
  assert.equal(vtReadLine(vt(2, 3)), '当前固件尚未支持左右强调，请更新接收器固件。');
  assert.equal(vtReadLine(vt(2, 5)), '当前固件支持位置转译，但尚未支持新版右侧单发轮廓，请更新接收器固件。');
  assert.equal(vtReadLine(vt(2, 0)), '当前固件支持渐变输入，但尚未支持按位置转译触觉，请更新接收器固件。');
  assert.equal(curveText(true, 0), '已开启 · 0 ms 直达');
});

test('the HD reserve ratio is written with the generation just read and confirmed by token, generation and value', async () => {
  const page = await vibrationPage({ caps: CAPS, receiver: receiverWith(0), usbMode: 0 });
  assert.equal(page.text('triggerHdMixLabel'), '50%');
  page.receiver.reports[33].generation = 20;  // changed elsewhere since the connect
  assert.equal(await page.run(page.vib.triggers.setHd(0)), true);
  assert.deepEqual(page.receiver.sent.map((s) => [s.values.percent, s.values.token, s.values.generation]), [[0, 40, 20]]);
  assert.equal(page.text('triggerHdMixState'), '0%：扳机期间保持同侧独占，结束后恢复背景。');

  page.receiver.onSet[33] = (v, r) => { Object.assign(r[33], { percent: v.percent, token: v.token }); };  // no generation step
  assert.equal(await page.run(page.vib.triggers.setHd(70)), false);
  assert.equal(page.text('triggerHdMixState'), '操作未确认：设备未确认修改，请重新读取');
  assert.equal(page.text('triggerHdMixLabel'), '70%', 'the panel shows what the re-read found');
  page.close();

  const old = await vibrationPage({ caps: { ...CAPS, hdReserve: false }, receiver: receiverWith(0), usbMode: 0 });
  assert.equal(old.text('triggerHdMixState'), '当前固件不支持此比例，请更新固件。');
  assert.equal(old.$('triggerHdMix').disabled, true);
  old.close();
});

test('HD audio options: one switch changes, the others keep the device values; schema 1 has no anti-alias switch', async () => {
  // Starting values unlike the fake's defaults, and a compensation another page turned off after the read.
  const page = await vibrationPage({ caps: CAPS, receiver: receiverWith(0, (r) => {
    Object.assign(r[37], { compensated: 1, layered: 0, antialias: 0, generation: 40 });
  }), usbMode: 0 });
  assert.equal(page.text('audioLayerState'), '当前：上一版输出 · 开启后比较细节层次与冲击边缘。');
  assert.equal(page.text('audioResponseState'), '当前：温和补偿 · 点击保存到设备可持久恢复。');
  Object.assign(page.receiver.reports[37], { compensated: 0, generation: 41 });
  assert.equal(await page.run(page.vib.triggers.setAudio('layered', true)), true);
  const w = page.receiver.sent[0].values;
  assert.deepEqual([w.schema, w.enabled, w.optimized, w.compensated, w.layered, w.antialias, w.generation], [2, 1, 1, 0, 1, 0, 41]);
  assert.equal(page.text('audioLayerState'), '当前：层次与冲击优化开启 · 可只切换本项比较。');
  assert.equal(page.text('audioResponseState'), '当前：未补偿 · 保留已优化的频率和纹理。');
  page.receiver.onSet[37] = (v, r) => { Object.assign(r[37], { token: v.token }); r[37].generation += 1; };
  assert.equal(await page.run(page.vib.triggers.setAudio('compensated', true)), false);
  assert.equal(page.text('audioResponseState'), '操作未确认：设备未确认修改，请重新连接后读取');
  page.close();

  const one = await vibrationPage({ caps: CAPS, receiver: receiverWith(0, (r) => { r[37] = { schema: 1, enabled: 1, token: 0, generation: 1,
    optimized: 1, compensated: 0, layered: 0 }; }), usbMode: 0 });
  assert.equal(one.$('audioAntialiasToggle').disabled, true);
  assert.equal(one.text('audioAntialiasState'), '更新接收器固件后可独立对比滤波。');
  assert.equal(await one.run(one.vib.triggers.setAudio('antialias', true)), false);
  assert.equal(one.receiver.sent.length, 0);
  one.close();
});

test('a lost receiver puts every trigger panel back to its disconnected texts', async () => {
  const page = await vibrationPage({ caps: CAPS, receiver: receiverWith(0), usbMode: 0 });
  connectionPanels(page.win).resetAll({ reason: 'lost' });
  assert.equal(page.text('vtState'), '连接接收器后读取；随自适应混合扳机联动。');
  assert.deepEqual([page.text('vtLValue'), page.text('vtRStats'), page.$('vtLMs').value, page.$('vtROn').checked], ['—', '尚无记录', '80', false]);
  assert.equal(page.text('triggerHdMixState'), '连接接收器后读取。');
  assert.equal(page.text('triggerHdMixLabel'), '—');
  for (const id of ['audioResponseState', 'audioLayerState', 'audioAntialiasState']) assert.equal(page.text(id), '连接接收器后读取。');
  const reads = page.receiver.reads.length;
  await page.timers.advance(500);
  assert.equal(page.receiver.reads.length, reads, 'no live polling after the loss');
  page.close();
});

test('the panels follow the USB-mode and runtime-status events of the other panels', async () => {
  const page = await vibrationPage({ caps: { ...CAPS, fourGains: true }, receiver: receiverWith(0), usbMode: 0 });
  const { CustomEvent } = page.win;
  page.win.dispatchEvent(new CustomEvent('tovren-runtime-status', { detail: { adaptiveTrigger: 1 } }));
  assert.equal(page.text('triggerState'), '已开启');
  page.win.dispatchEvent(new CustomEvent('tovren-usb-mode', { detail: { mode: 1 } }));
  assert.equal(page.text('triggerState'), 'Xbox 扳机反馈待开发');
  assert.equal(page.$('hdRow').hidden, true);
  assert.equal(page.$('triggerHdMix').disabled, true, 'the HD reserve ratio is for DS5 and DSE only');
  assert.equal(page.$('vtApply').disabled, false, 'the virtual trigger works in the Xbox mode');
  page.close();
});

test('a receiver lost while a trigger or HD write runs leaves the disconnected texts in place', async () => {
  const cases = [
    ['trigger switch', 9, (t) => t.setTrigger(true), 'triggerState', ''],
    ['HD reserve', 33, (t) => t.setHd(20), 'triggerHdMixState', '连接接收器后读取。'],
    ['HD audio', 37, (t) => t.setAudio('layered', false), 'audioLayerState', '连接接收器后读取。'],
    ['virtual trigger', 31, (t) => t.vtOff(), 'vtState', '连接接收器后读取；随自适应混合扳机联动。'],
    ['trigger switch, read answers', 9, (t) => t.setTrigger(true), 'triggerState', '', true],
    ['virtual trigger, read answers', 31, (t) => t.vtOff(), 'vtState', '连接接收器后读取；随自适应混合扳机联动。', true],
  ];
  for (const [name, report, operation, line, text, answers = false] of cases) {
    const receiver = receiverWith(0);
    const page = await vibrationPage({ caps: CAPS, receiver, usbMode: 0 });
    receiver.onSet[report] = (v, r) => {
      if (answers) Object.assign(r[report], report === 9 ? { adaptiveTrigger: v.adaptiveTrigger }
        : { mask: v.mask, token: v.token, generation: r[report].generation + 1 });
      page.win.selectedDevice = null;
      connectionPanels(page.win).resetAll({ reason: 'lost' });
      if (!answers) receiver.onGet[report] = () => { throw new Error('设备已断开'); };
    };
    assert.equal(await page.run(operation(page.vib.triggers)), false, name);
    assert.equal(page.text(line), text, name);
    page.close();
  }
});

test('the runtime read button and the trigger switch run the full refresh: the algorithm state is read again', async () => {
  const caps = { ...CAPS, algorithmSwitch: true, algorithmProfiles: true, profile3: true, profile5: true };
  const page = await vibrationPage({ caps, receiver: receiverWith(0), usbMode: 0, runtime: true });
  assert.equal(page.text('ordinaryAlgorithmState').startsWith('DS5 · 默认（仿枪械触觉反馈）'), true);
  // Another page turned the processing off.
  Object.assign(page.receiver.reports[17], { value: 0, enabledMask: 0 });
  Object.assign(page.receiver.reports[18], { enabledMask: 0, profile5Mask: 0, value: 0 });
  page.receiver.reads.length = 0;
  await page.run(page.usb.refresh());
  assert.deepEqual(page.receiver.reads.filter((id) => id !== 31), [9, 17, 18], 'besides the live view of report 31');
  assert.equal(page.text('ordinaryAlgorithmState'), 'DS5 · 原始震动 · 各模式独立保存');

  Object.assign(page.receiver.reports[17], { value: 1, enabledMask: 1 });
  Object.assign(page.receiver.reports[18], { enabledMask: 1, profile5Mask: 1, value: 5 });
  page.receiver.reads.length = 0;
  assert.equal(await page.run(page.vib.triggers.setTrigger(true)), true);
  assert.deepEqual(page.receiver.reads.slice(0, 4), [9, 17, 18, 31], 'the runtime status, the algorithm state, then the virtual trigger');
  assert.equal(page.text('ordinaryAlgorithmState').startsWith('DS5 · 默认（仿枪械触觉反馈）'), true);
  assert.equal(page.text('triggerState'), '已开启');
  page.close();
});

test('a trigger switch that fails after taking the receiver shows the runtime panel failure texts too', async () => {
  // [name, receiver change after the write, trigger line, runtime line]
  const cases = [
    ['read fails', (rcv) => { rcv.onGet[9] = () => { throw new Error('Broken pipe'); }; },
      '当前状态未确认：Broken pipe', '状态读取失败：Broken pipe'],
    ['not taken', (rcv) => { rcv.onSet[9] = () => {}; },
      '当前状态未确认：扳机开关回读与目标不一致', '状态读取失败：扳机开关回读与目标不一致'],
  ];
  for (const [name, after, triggerLine, runtimeLine] of cases) {
    const receiver = receiverWith(0);
    const page = await vibrationPage({ caps: CAPS, receiver, usbMode: 0, runtime: true });
    const write = receiver.onSet[9];
    receiver.onSet[9] = (v, r) => { if (write) write(v, r); else r[9].adaptiveTrigger = v.adaptiveTrigger; after(receiver); };
    if (name === 'not taken') after(receiver);
    assert.equal(await page.run(page.vib.triggers.setTrigger(true)), false, name);
    assert.equal(page.text('triggerState'), triggerLine, name);
    assert.equal(page.text('batteryMeta'), runtimeLine, name);
    assert.equal(page.text('receiverTemperature'), '连接异常', name);
    assert.equal(page.$('triggerToggle').checked, false, name);
    page.close();
  }
});

test('virtual trigger and trigger switch answers that must not pass as confirmed', async () => {
  const MISMATCH = '操作未确认：设备读回不一致，请重新读取';
  const RANGE = '操作未确认：时间超出当前固件支持范围，请更新固件';
  // [name, schema, values, receiver change after the write, line, writes]
  const cases = [
    ['token not echoed', 2, { mask: 3, leftMs: 80, rightMs: 120 }, (v, r) => { r[31].token ^= 0xff; }, MISMATCH, 1],
    ['generation not +1', 2, { mask: 3, leftMs: 80, rightMs: 120 }, (v, r) => { r[31].generation += 1; }, MISMATCH, 1],
    ['mask not taken', 2, { mask: 3, leftMs: 80, rightMs: 120 }, (v, r) => { r[31].mask = 1; }, MISMATCH, 1],
    ['left time not taken', 2, { mask: 3, leftMs: 80, rightMs: 120 }, (v, r) => { r[31].leftRamp = 17; }, MISMATCH, 1],
    ['right time not taken', 2, { mask: 3, leftMs: 80, rightMs: 120 }, (v, r) => { r[31].rightRamp = 23; }, MISMATCH, 1],
    ['schema 1 off the 5 ms grid', 1, { mask: 3, leftMs: 83, rightMs: 80 }, null, RANGE, 0],
    ['schema 2 off the 5 ms grid', 2, { mask: 3, leftMs: 80, rightMs: 252 }, null, RANGE, 0],
    ['schema 1 above 100 ms', 1, { mask: 1, leftMs: 105, rightMs: 80 }, null, RANGE, 0],
    ['confirmed', 2, { mask: 3, leftMs: 80, rightMs: 120 }, null, '调试已生效。请先松开扳机，再按下测试；点击“保存到设备”后，重启与模式切换均可恢复。', 1],
  ];
  for (const [name, schema, values, after, line, writes] of cases) {
    const receiver = receiverWith(0, (r) => Object.assign(r[31], { schema, leftRamp: schema === 1 ? 80 : 16, rightRamp: schema === 1 ? 80 : 16 }));
    if (after) receiver.afterSet[31] = after;
    let attempts = 0;
    const send = receiver.sendFeatureReport.bind(receiver);
    receiver.sendFeatureReport = (id, data) => { attempts += 1; return send(id, data); };
    const page = await vibrationPage({ caps: CAPS, receiver, usbMode: 0 });
    // The line as the operation leaves it (the live view may sync the device afterwards).
    const [ok, shown] = await page.run(page.vib.triggers.applyVt(values).then((v) => [v, page.text('vtState')]));
    assert.equal(ok, writes === 1 && !after, name);
    assert.equal(shown, line, name);
    assert.equal(attempts, writes, `${name}: writes`);
    page.close();
  }

  // The adaptive trigger switch works in the DS5 and DSE modes only.
  for (const [mode, allowed] of [[0, true], [2, true], [1, false], [3, false]]) {
    const page = await vibrationPage({ caps: CAPS, receiver: receiverWith(mode), usbMode: mode });
    assert.equal(await page.run(page.vib.triggers.setTrigger(true)), allowed, `mode ${mode}`);
    assert.equal(page.receiver.sent.filter((s) => s.id === 9).length, allowed ? 1 : 0, `mode ${mode}: writes`);
    assert.equal(page.receiver.reports[9].adaptiveTrigger, allowed ? 1 : 0, `mode ${mode}`);
    page.close();
  }
});
