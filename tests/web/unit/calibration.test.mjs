import { test } from 'node:test';
import assert from 'node:assert/strict';
import { installCalibration } from '../../../web/src/features/calibration/index.js';
import { DEADZONE_TEXTS as D, LEGACY_SAVE_REASON } from '../../../web/src/features/calibration/deadzone.js';
import { GYRO_TEXTS as G, STICK_TEXTS as S, phaseText } from '../../../web/src/features/calibration/procedures.js';
import {
  deadzoneReport, deadzoneSaveReport, fakeReceiver, gyroReport, identity, makePage, stickReport,
} from './mapping-fake-receiver.mjs';
import { fieldView } from './support/report-layout.mjs';

async function setup({ reports = {}, ident = identity(), usbMode = 0 } = {}) {
  const page = makePage();
  const links = { usbModeControl: null };
  const panels = installCalibration({ window: page.win, timers: page.timers, random: page.random, usbModeControl: () => links.usbModeControl });
  const device = fakeReceiver(reports);
  await page.connect(device, { ident, usbMode, slots: ['deadzone', 'calibration', 'gyro'] });
  return { ...page, ...panels, device, links, text: (id) => page.$(id).textContent };
}
const slide = (s, id, value) => { s.$(id).value = String(value); return s.deadzone.change('slider'); };
const protocolEntries = (s) => s.diagnostics.recent().filter((e) => e.event?.startsWith('protocol.'));

test('dead zones: connect shows the profile; a slider release writes the whole profile and confirms it', async () => {
  const s = await setup({ reports: { 10: deadzoneReport([1, 12, 95, 8, 90], 7) } });
  assert.equal(s.text('deadzoneMode'), `${D.fixedCustom}${D.round}`);
  assert.equal(s.text('deadzoneState'), D.connected);
  assert.equal(s.text('deadzoneSavedState'), D.nothingSaved);
  assert.equal(s.$('leftOuterZone').value, '95');
  assert.equal(await slide(s, 'rightInnerZone', 20), true);
  assert.deepEqual(s.device.sentOf(10)[0].slice(0, 10), [1, 1, 12, 95, 20, 90, 7, 0, 0, 0]);
  assert.equal(s.text('deadzoneState'), D.appliedCustom);
  assert.equal(s.deadzone.state().generation, 8);
});

test('dead zones: a changed generation is refused before writing; a write answered with the same generation shows the device', async () => {
  const s = await setup({ reports: { 10: deadzoneReport([1, 12, 95, 8, 90], 7) } });
  s.device.set(10, deadzoneReport([1, 30, 95, 8, 90], 8));
  assert.equal(await slide(s, 'leftInnerZone', 5), false);
  assert.equal(s.text('deadzoneState'), D.failed(D.staleBefore));
  assert.equal(s.device.sentOf(10).length, 0);
  assert.equal(s.$('leftInnerZone').value, '30');

  const t = await setup({ reports: { 10: deadzoneReport([1, 12, 95, 8, 90], 7) } });
  t.device.hooks.send10 = () => {};                 // accepted by nobody: generation stays
  assert.equal(await slide(t, 'leftInnerZone', 5), false);
  assert.equal(t.text('deadzoneState'), D.failed(D.staleAfter));
  assert.equal(t.$('leftInnerZone').value, '12');
  assert.match(t.$('log').value, /^死区 PanelError: 设备配置已变化，已同步设备值/m);
});

test('dead zones with a valid stick calibration: fixed sliders, and turning custom on keeps the device values', async () => {
  const s = await setup({ reports: { 10: deadzoneReport([0, 12, 95, 8, 90], 3), 12: stickReport({ valid: 1 }) } });
  assert.equal(s.text('deadzoneMode'), `${D.calibratedPlain}${D.round}`);
  assert.deepEqual(['leftInnerZone', 'leftOuterZone'].map((id) => s.$(id).value), ['0', '100']);
  assert.equal(s.$('leftInnerZone').disabled, true);
  s.$('squareMode').checked = true;
  assert.equal(await s.deadzone.change('square'), true);
  assert.deepEqual(s.device.sentOf(10)[0].slice(1, 6), [2, 12, 95, 8, 90]);
  assert.equal(s.text('deadzoneState'), D.appliedSquare);
  s.$('deadzoneEnabled').checked = true;
  assert.equal(await s.deadzone.change('custom'), true);
  assert.deepEqual(s.device.sentOf(10)[1].slice(1, 6), [3, 12, 95, 8, 90]);
  assert.equal(s.text('deadzoneMode'), `${D.calibratedCustom}${D.square}`);
  assert.equal(await s.deadzone.change('defaults'), true);
  assert.deepEqual(s.device.sentOf(10)[2].slice(1, 6), [0, 10, 100, 10, 100]);
  assert.equal(s.text('deadzoneState'), D.appliedCalibrated);
});

test('dead-zone save: token and profile sent, polled until saved, then read back', async () => {
  const s = await setup({ reports: { 10: deadzoneReport([1, 12, 95, 8, 90], 7) } });
  const done = s.deadzone.save();
  await s.timers.advance(500);
  assert.equal(await done, true);
  const [payload] = s.device.sentOf(11);
  assert.deepEqual([payload[0], payload[1], ...payload.slice(3, 8)], [1, 1, 1, 12, 95, 8, 90]);
  assert.equal(s.text('deadzoneState'), D.saveDone);
  assert.equal(s.text('deadzoneSavedState'), D.saved);
});

// After the save request the receiver answers report 11 with `fields`, echoing the token it was sent.
const SHOWN = [1, 12, 95, 8, 90];
// `valid: 0` with `saved` keeps the saved bytes and clears only the flag.
const answer11 = ({ valid, saved, ...fields }) => (d) => {
  d.hooks.get11 = () => {
    if (!d.sentOf(11).length) return null;
    const r = deadzoneSaveReport({ token: d.sentOf(11)[0][2], requested: SHOWN, valid: saved ? 1 : valid, saved, ...fields });
    if (saved && valid === 0) fieldView(r, 11).set('savedValid', 0);
    return r;
  };
};

test('dead-zone save outcomes: changed before saving, failed, not accepted, not saved as asked, time-out', async () => {
  // [name, receiver, text, save requests sent, profile shown afterwards]
  const cases = [
    ['generation moved', (d) => d.set(10, deadzoneReport(SHOWN, 8)), D.saveStale, 0, SHOWN],
    ['profile changed, same generation', (d) => d.set(10, deadzoneReport([1, 30, 95, 8, 90], 7)), D.saveStale, 0, [1, 30, 95, 8, 90]],
    ['failed', answer11({ save: 3 }), D.saveFailed, 1, SHOWN],
    ['not accepted', answer11({ save: 1, token: 99 }), D.saveNotAccepted, 1, SHOWN],
    ['another profile requested', answer11({ save: 1, requested: [1, 12, 95, 8, 91] }), D.saveNotAccepted, 1, SHOWN],
    ['done without the saved flag', answer11({ save: 2, valid: 0, saved: SHOWN }), D.saveTimeout, 1, SHOWN],
    ['done with another saved profile', answer11({ save: 2, valid: 1, saved: [1, 12, 95, 8, 91] }), D.saveTimeout, 1, SHOWN],
    ['still saving, an earlier save equal', answer11({ save: 1, valid: 1, saved: SHOWN }), D.saveTimeout, 1, SHOWN],
    ['time-out', answer11({ save: 1 }), D.saveTimeout, 1, SHOWN],
  ];
  for (const [name, rig, text, sends, shown] of cases) {
    const s = await setup({ reports: { 10: deadzoneReport(SHOWN, 7) } });
    rig(s.device);
    const done = s.deadzone.save();
    await s.timers.advance(6000);
    assert.equal(await done, false, name);
    assert.equal(s.text('deadzoneState'), D.failed(text), name);
    assert.equal(s.device.sentOf(11).length, sends, name);
    assert.deepEqual(s.deadzone.state().profile, shown, name);
    assert.notEqual(s.text('deadzoneSavedState'), D.saved, name);
  }
});

test('report 11: the older firmware form is accepted with a compatibility note; each fault records its reason', async () => {
  const legacy = deadzoneSaveReport({ save: 2, token: 0, valid: 1, saved: [1, 12, 95, 8, 90] });
  const s = await setup({ reports: { 10: deadzoneReport([1, 12, 95, 8, 90], 7), 11: legacy } });
  assert.equal(s.text('deadzoneSavedState'), D.saved);
  const note = protocolEntries(s).find((e) => e.level === 'warn');
  assert.equal(note?.data.reason, LEGACY_SAVE_REASON);
  const done = s.deadzone.save();                    // no token echo in this form; its saved profile answers
  await s.timers.advance(500);
  assert.equal(await done, true);

  const bad = (mutate) => { const r = deadzoneSaveReport({ save: 0, valid: 1, saved: [0, 10, 100, 10, 100] }); mutate(r); return r; };
  const faults = [
    ['length', new Uint8Array(10)],
    ['schema', bad((r) => { r[1] = 2; })],
    ['state', bad((r) => { r[2] = 4; })],
    ['saved_valid', bad((r) => { r[4] = 2; })],
    ['reserved', bad((r) => { r[20] = 1; })],
    ['saved_profile', bad((r) => { r[10] = 51; })],
    ['requested_profile', bad((r) => { r[2] = 1; })],
  ];
  for (const [reason, bytes] of faults) {
    const page = makePage();
    installCalibration({ window: page.win, timers: page.timers });
    const device = fakeReceiver({ 11: bytes });
    await assert.rejects(page.connect(device, { slots: ['deadzone'] }), new RegExp(D.saveStateMalformed), reason);
    const entry = page.diagnostics.recent().find((e) => e.event === 'protocol.invalid');
    assert.equal(entry?.data.reason, reason, reason);
  }
});

test('dead zones on firmware without them: preview only', async () => {
  const s = await setup({ ident: identity({ caps: 0x33 }) });
  assert.equal(s.text('deadzoneMode'), D.legacyMode);
  assert.equal(s.text('deadzoneState'), D.unsupported);
  assert.equal(s.device.reads.includes(10), false);
  assert.equal(s.$('leftInnerZone').disabled, false);
});

test('phase texts carry the error text after one blank', () => {
  const cases = [
    [S, { phase: 0, valid: 1, error: 0 }, '已加载校准基准，默认按实测中心与外沿输出。'],
    [S, { phase: 1, error: 2 }, '松开两根摇杆与所有按键，保持静止约 1.5 秒。 检测到移动，已重新计时；请松开两根摇杆。'],
    [S, { phase: 6, error: 7 }, '校准未完成，原有配置继续生效。 外沿采样不一致，部分方向可能未推满，请继续贴边转动后再完成。'],
    [G, { phase: 2, error: 0, biasX: -3, biasY: 4, biasZ: 0 }, '校准已保存并生效，断电后自动恢复。零偏 X / Y / Z：-3 / 4 / 0。'],
    [G, { phase: 3, error: 3 }, '校准未完成，保留之前的零偏。 静置采样超时，请重新开始。'],
  ];
  for (const [texts, record, want] of cases) assert.equal(phaseText(texts, record), want);
});

test('stick commands: begin and cancel advance the session, finish does not; a receiver that does not is refused', async () => {
  const s = await setup({ reports: { 12: stickReport({ phase: 0, session: 5 }) } });
  assert.equal(s.text('calibrationBadge'), S.badgeInvalid);
  assert.equal(s.$('calibrationFinish').disabled, true);
  const blocks = [];
  s.links.usbModeControl = { block: (name, on) => blocks.push([name, on]) };
  assert.equal(await s.stick.begin(), true);
  assert.deepEqual(blocks, [['calibration', true], ['calibration', false]]);
  assert.deepEqual(s.device.sentOf(12)[0].slice(0, 7), [1, 1, s.device.sentOf(12)[0][2], 5, 0, 0, 0]);
  assert.equal(s.text('calibrationBadge'), S.badgeRunning);
  assert.equal(s.win.calibrationActive(), true);
  assert.equal(s.win.tovrenCalibrationNavPaused, true);
  s.device.set(12, stickReport({ phase: 2, session: 6, left: 32, leftMask: 0xffffffff, right: 5, rightMask: 0x1f }));
  await s.timers.advance(500);                         // the watch shows phase 2
  assert.equal(s.text('calibrationLeftText'), '32 / 32');
  assert.equal(s.$('calibrationRightRing').querySelectorAll('path.lit').length, 5);
  assert.equal(s.$('calibrationFinish').disabled, false);
  assert.equal(await s.stick.finish(), true);          // session stays 6
  assert.equal(s.stick.record().phase, 3);
  s.device.hooks.send12 = (p) => { s.device.reports[12][4] = p[2]; };   // echoes the token, keeps the session
  assert.equal(await s.stick.cancel(), false);
  assert.equal(s.text('calibrationState'), S.refused);
});

test('a stick command against a changed session shows the new state and sends nothing', async () => {
  const s = await setup({ reports: { 12: stickReport({ phase: 0, session: 5 }) } });
  s.device.set(12, stickReport({ phase: 1, session: 6 }));
  assert.equal(await s.stick.begin(), false);
  assert.equal(s.text('calibrationState'), S.changed);
  assert.equal(s.device.sentOf(12).length, 0);
  assert.equal(s.stick.record().session, 6);
});

test('the stick watch reads every 500 ms, every fourth tick while hidden, and stops outside phases 1-4', async () => {
  const s = await setup({ reports: { 12: stickReport({ phase: 1, session: 2 }) } });
  const reads = () => s.device.reads.filter((r) => r === 12).length;
  const start = reads();
  await s.timers.advance(1000);
  assert.equal(reads(), start + 2);
  Object.defineProperty(s.win.document, 'visibilityState', { value: 'hidden', configurable: true });
  await s.timers.advance(2000);                        // four ticks, one read
  assert.equal(reads(), start + 3);
  Object.defineProperty(s.win.document, 'visibilityState', { value: 'visible', configurable: true });
  s.device.set(12, stickReport({ phase: 5, valid: 1, session: 2 }));
  await s.timers.advance(500);
  assert.equal(s.text('calibrationBadge'), S.badgeValid);
  const after = reads();
  await s.timers.advance(3000);
  assert.equal(reads(), after);
  assert.equal(s.win.calibrationActive(), false);
  assert.equal(s.text('deadzoneMode').startsWith(D.calibratedPlain), true);
});

test('losing the receiver during a stick calibration says the result is pending', async () => {
  const s = await setup({ reports: { 12: stickReport({ phase: 2 }) } });
  s.lose(s.device);
  assert.equal(s.text('calibrationBadge'), S.badgeOffline);
  assert.equal(s.text('calibrationState'), S.offlineRunning);
  assert.equal(s.win.calibrationActive(), false);
  const t = await setup();
  t.lose(t.device);
  assert.equal(t.text('calibrationState'), S.offline);
});

test('stick calibration on older firmware shows the old-firmware badge', async () => {
  const s = await setup({ ident: identity({ caps: 0x73 }) });
  assert.equal(s.text('calibrationBadge'), S.badgeOld);
  assert.equal(s.text('calibrationState'), S.unsupported);
  assert.equal(s.$('calibrationBegin').disabled, true);
});

test('gyro: begin, watch every 400 ms until saved, the bias shown; cancel only while sampling', async () => {
  const s = await setup({ reports: { 26: gyroReport({ phase: 0, session: 9 }) } });
  assert.equal(s.text('gyroBadge'), '待校准');
  assert.equal(s.$('gyroCancel').disabled, true);
  assert.equal(await s.gyro.begin(), true);
  assert.deepEqual(s.device.sentOf(26)[0].slice(3, 7), [9, 0, 0, 0]);
  assert.equal(s.text('gyroBadge'), '采样中');
  assert.equal(s.$('gyroProgress').parentElement.hidden, false);
  assert.equal(s.$('gyroCancel').disabled, false);
  s.device.set(26, gyroReport({ phase: 2, valid: 1, session: 10, progress: 100, bias: [-12, 3, 40] }));
  await s.timers.advance(400);
  assert.equal(s.text('gyroState'), G.phase[2]({ biasX: -12, biasY: 3, biasZ: 40 }));
  assert.equal(s.$('gyroProgress').parentElement.hidden, true);
  s.device.hooks.send26 = () => {};                    // nothing echoed
  assert.equal(await s.gyro.begin(), false);
  assert.equal(s.text('gyroState'), G.refused);
});

test('gyro: hidden in the Xbox mode, old firmware, and a failed first read that keeps the connection', async () => {
  const xbox = await setup({ usbMode: 1 });
  assert.equal(xbox.$('gyroTitle').closest('section').hidden, true);
  assert.equal(xbox.device.reads.includes(26), false);
  const old = await setup({ ident: identity({ ext42: 0 }) });
  assert.equal(old.text('gyroBadge'), G.badgeOld);
  assert.equal(old.text('gyroState'), G.unsupported);
  const bad = gyroReport(); bad[1] = 1;
  const failed = await setup({ reports: { 26: bad } });
  assert.equal(failed.text('gyroState'), G.firstReadFailed);
  assert.equal(failed.$('gyroBegin').disabled, true);
  failed.lose(failed.device);
  assert.equal(failed.text('gyroState'), G.offline);
});
