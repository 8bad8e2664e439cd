import { test } from 'node:test';
import assert from 'node:assert/strict';
import { rawToPercent, percentToRaw } from '../../../web/src/features/vibration/gains.js';
import { vibrationPage, fakeReceiver, receiverState, FOUR_GAIN_CAPS } from './vibration-fake.mjs';
import { connectionPanels } from '../../../web/src/kit/connection-panels.js';

test('raw gains and displayed percentages convert both ways at each scale and format', () => {
  // [channel, scale, format, raw, percent shown, percent written, raw written]
  const cases = [
    [2, 2, 1, 140, 50, 75, 170],
    [2, 2, 1, 200, 100, 50, 140],
    [2, 2, 2, 280, 100, 25, 70],
    [3, 2, 2, 180, 50, 100, 360],
    [3, 2, 1, 190, 75, 25, 90],
    [0, 2, 1, 150, 75, 50.5, 101],
    [1, 1, 1, 60, 60, 33, 33],
    [2, 1, 1, 90, 90, 100, 100],
  ];
  for (const [ch, scale, format, raw, shown, percent, written] of cases) {
    assert.equal(rawToPercent(ch, raw, scale, format), shown, `show ch${ch} s${scale} f${format} raw ${raw}`);
    assert.equal(percentToRaw(ch, percent, scale, format), written, `write ch${ch} s${scale} f${format} ${percent}%`);
  }
  assert.equal(rawToPercent(2, 139, 2, 1), 49.5, 'rounded to the nearest half');
});

test('at connect the panel shows the channels the USB mode allows', async () => {
  for (const [mode, shown, text] of [
    [0, ['sources', 'ordinaryRow', 'hdRow', 'triggerRow'], '当前设备回读：总 50% / 普通 50% / HD 35.5% / 扳机 28%'],
    [1, ['sources', 'ordinaryRow', 'triggerRow'], '当前设备回读：总 50% / 普通 50%'],
    [3, [], '当前设备回读：总 50%'],
  ]) {
    const page = await vibrationPage({ caps: FOUR_GAIN_CAPS, mode, usbMode: mode });
    assert.equal(page.text('gainState'), text, `mode ${mode}`);
    for (const id of ['sources', 'ordinaryRow', 'hdRow', 'triggerRow']) {
      assert.equal(page.$(id).hidden, !shown.includes(id), `mode ${mode}: ${id}`);
    }
    assert.equal(page.$('saveGain').hidden, false);
    assert.equal(page.text('saveState'), `当前 ${text.slice('当前设备回读：'.length)} 尚未保存；断电重启恢复默认 50%`);
    page.close();
  }
});

test('in the Xbox mode a changed ordinary slider writes only that channel and confirms it by reading back', async () => {
  const reports = receiverState({ mode: 1, gains: { format: 1, gains: [100, 100, 150, 170] } });
  const page = await vibrationPage({ caps: FOUR_GAIN_CAPS, receiver: fakeReceiver(reports), usbMode: 1 });
  page.$('ordinary').value = '75';
  await page.run(page.vib.gains.apply(1));
  const writes = page.receiver.sent.filter((s) => s.id === 5);
  assert.deepEqual(writes.map((s) => s.values.gains), [[100, 150, 150, 170]]);
  assert.equal(page.text('gainState'), '当前设备回读：总 50% / 普通 75%');
  assert.match(page.text('log'), /\d\d:\d\d:\d\d 震动配置回读: 总 50% \/ 普通 75%/);
  assert.equal(page.text('ordinaryLabel'), '75%');
  page.close();
});

test('format 2 re-reads the gains before a write, so a change made elsewhere is kept', async () => {
  const reports = receiverState({ mode: 0, gains: { format: 2, total: 200, ordinary: 200, hd: 280, trigger: 360 } });
  const page = await vibrationPage({ caps: FOUR_GAIN_CAPS, receiver: fakeReceiver(reports), usbMode: 0 });
  assert.equal(page.text('gainState'), '当前设备回读：总 100% / 普通 100% / HD 100% / 扳机 100%');
  reports[5].trigger = 90;
  page.$('hd').value = '25';
  await page.run(page.vib.gains.apply(2));
  const [write] = page.receiver.sent;
  assert.deepEqual([write.id, write.values.total, write.values.ordinary, write.values.hd, write.values.trigger], [5, 200, 200, 70, 90]);
  page.close();
});

test('a single-channel receiver writes and saves the total only', async () => {
  const page = await vibrationPage({ caps: { gains: true, gainSave: true }, mode: 0 });
  assert.equal(page.text('gainState'), '当前设备回读：100%');
  assert.equal(page.$('sources').hidden, true);
  page.$('gain').value = '40';
  await page.run(page.vib.gains.apply(0));
  await page.run(page.vib.gains.save());
  assert.deepEqual(page.receiver.sent.map((s) => s.id), [3, 4]);
  assert.equal(page.receiver.sent[0].values.total, 40);
  assert.deepEqual(page.receiver.sent[1].values, { report: 4, format: 1, command: 1, total: 40, token: 40 });
  assert.equal(page.text('saveState'), '已保存到设备：40%，断电重启后恢复此值');
  assert.match(page.text('log'), /NVS 保存并读回确认：40%/);
  page.close();
});

test('a read-back that disagrees leaves the sliders on the device values and says so', async () => {
  const receiver = fakeReceiver(receiverState({ mode: 0 }));
  receiver.onSet[5] = () => {};  // the receiver ignores the write
  const page = await vibrationPage({ caps: FOUR_GAIN_CAPS, receiver, usbMode: 0 });
  page.$('trigger').value = '10';
  await page.run(page.vib.gains.apply(3));
  assert.equal(page.text('gainState'), '未确认当前设备值：设备回读与目标配置不一致。请重新读取或连接。');
  assert.equal(page.$('trigger').value, '28');
  assert.equal(page.win.configBusy, false, 'the lock is released');
  assert.equal(receiver.opened, false, 'the receiver is closed again');
  page.close();
});

test('saving in format 2 sends the high bytes and polls until the saved values match', async () => {
  const reports = receiverState({ mode: 0, gains: { format: 2, total: 100, ordinary: 100, hd: 280, trigger: 300 } });
  const receiver = fakeReceiver(reports);
  const page = await vibrationPage({ caps: FOUR_GAIN_CAPS, receiver, usbMode: 0 });
  await page.run(page.vib.gains.save());
  const save = receiver.sent.find((s) => s.id === 6).values;
  assert.deepEqual([save.format, save.total, save.ordinary, save.hdLow, save.hdHigh, save.triggerLow, save.triggerHigh],
    [2, 100, 100, 280 & 0xff, 1, 300 & 0xff, 1]);
  assert.equal(page.text('saveState'), '已保存到设备：总 50% / 普通 50% / HD 100% / 扳机 83.5%，断电重启后恢复此值');
  page.close();
});

test('save outcomes: refused request, failed state, time-out', async () => {
  const cases = [
    ['refused', (v, r) => { Object.assign(r[6], { token: (v.token + 1) & 0xff, save: 1 }); }, '保存未确认：保存请求未被接受，设备可能正在处理其他请求'],
    ['failed', (v, r) => { Object.assign(r[6], { token: v.token, save: 3, error: 0x1f, requestedTotal: v.total,
      requested: [v.ordinary, v.hd, v.trigger] }); }, '保存未确认：保存状态错误：0x1F，保存值未确认'],
    ['stuck', (v, r) => { Object.assign(r[6], { token: v.token, save: 1, requestedTotal: v.total,
      requested: [v.ordinary, v.hd, v.trigger] }); }, '保存未确认：保存超时，请点击“读取当前值”重新查询保存状态'],
  ];
  for (const [name, onSet, text] of cases) {
    const receiver = fakeReceiver(receiverState({ mode: 0 }));
    receiver.onSet[6] = onSet;
    const page = await vibrationPage({ caps: FOUR_GAIN_CAPS, receiver, usbMode: 0 });
    await page.run(page.vib.gains.save());
    assert.equal(page.text('saveState'), text, name);
    const polls = receiver.reads.filter((id) => id === 6).length - 1;  // one read was the connect's
    assert.equal(polls, name === 'stuck' ? 50 : 1, `${name}: polls`);
    page.close();
  }
});

test('defaults without the full configuration move the available sliders to the default values', async () => {
  const reports = receiverState({ mode: 1, gains: { format: 1, gains: [20, 30, 40, 50] } });
  const page = await vibrationPage({ caps: FOUR_GAIN_CAPS, receiver: fakeReceiver(reports), usbMode: 1 });
  await page.run(page.vib.gains.restoreDefaults());
  assert.deepEqual(page.receiver.sent.map((s) => s.values.gains), [[100, 100, 40, 50]], 'Xbox: HD and trigger untouched');
  page.close();

  // At scale 1 a one-byte gain cannot hold the HD and trigger defaults; they stop at the channel limit.
  const scale1 = await vibrationPage({ caps: { gains: true, fourGains: true }, receiver: fakeReceiver(receiverState({ mode: 0,
    gains: { format: 1, gains: [20, 30, 40, 50] } })), usbMode: 0 });
  await scale1.run(scale1.vib.gains.restoreDefaults());
  assert.deepEqual(scale1.receiver.sent.map((s) => s.values.gains), [[100, 100, 100, 100]]);
  assert.equal(scale1.text('saveState'), '当前固件仅支持 RAM 调节，重启恢复 100%');
  scale1.close();
});

test('defaults with the full configuration edit the block and write it without the persist commit', async () => {
  const writes = [];
  const block = new Uint8Array(998);
  block[30] = 1;
  const fullConfig = {
    read: async () => ({ block, unsaved: [] }),
    write: async (device, b, options) => { writes.push({ b, options }); return { warning: '' }; },
  };
  const page = await vibrationPage({ caps: { ...FOUR_GAIN_CAPS, fullConfiguration: true }, usbMode: 0 });
  page.vib.use({ fullConfig });
  await page.run(page.vib.gains.restoreDefaults());
  const [{ b, options }] = writes;
  assert.deepEqual(options, { persist: false });
  assert.deepEqual([...b.subarray(0, 4)], [100, 100, 140, 180]);
  assert.deepEqual([...b.subarray(989, 998)], [1, 50, 1, 1, 3, 16, 16, 0, 0]);
  assert.equal(page.text('saveState'), '已恢复默认：HD音频、扳机反馈与HD保留比例均为50%，两项实验优化开启；点击保存到设备后持久恢复。');
  page.close();
});

test('a held lock makes the operation give up with the busy text; a lost receiver resets the panel', async () => {
  const page = await vibrationPage({ caps: FOUR_GAIN_CAPS, usbMode: 0 });
  page.win.configBusy = true;
  await page.run(page.vib.gains.read());
  assert.equal(page.text('saveState'), '设备正忙，请稍后重试。');
  assert.equal(page.receiver.reads.length > 0 && page.receiver.sent.length, 0);
  page.win.configBusy = false;
  connectionPanels(page.win).resetAll({ reason: 'lost' });
  assert.equal(page.text('gainState'), '连接后读取震动参数');
  assert.deepEqual(['gainLabel', 'ordinaryLabel', 'hdLabel', 'triggerLabel'].map(page.text), ['—', '—', '—', '—']);
  assert.equal(page.$('gain').disabled, true);
  page.close();
});

test('an operation waits for a running job and then takes the receiver itself', async () => {
  const page = await vibrationPage({ caps: FOUR_GAIN_CAPS, usbMode: 0 });
  let release;
  const held = page.win.tovrenHidQueue.run(page.receiver, () => new Promise((r) => { release = r; }));
  page.$('saveState').textContent = '';
  page.receiver.reads.length = 0;
  const reading = page.vib.gains.read();
  await page.timers.advance(1000);
  assert.deepEqual(page.receiver.reads, [], 'nothing read while the job holds the receiver');
  release();
  await page.run(Promise.all([held, reading]));
  assert.deepEqual(page.receiver.reads, [5, 6]);
  assert.equal(page.text('saveState'), '当前 总 50% / 普通 50% / HD 35.5% / 扳机 28% 尚未保存；断电重启恢复默认 50%');
  assert.equal(page.win.configBusy, false);
  page.close();
});

test('a receiver lost while a gain operation runs leaves the panel in its disconnected state', async () => {
  const gone = () => { throw new Error('设备已断开'); };
  // [name, what the read after the loss answers, operation]
  const cases = [
    ['apply, read fails', gone, (g, page) => { page.$('trigger').value = '10'; return g.apply(3); }],
    ['apply, read answers', null, (g, page) => { page.$('trigger').value = '10'; return g.apply(3); }],
    ['save, poll fails', gone, (g) => g.save()],
  ];
  for (const [name, afterLoss, operation] of cases) {
    const receiver = fakeReceiver(receiverState({ mode: 0 }));
    const page = await vibrationPage({ caps: FOUR_GAIN_CAPS, receiver, usbMode: 0 });
    const lose = () => {
      page.win.selectedDevice = null;
      connectionPanels(page.win).resetAll({ reason: 'lost' });
      if (afterLoss) { receiver.onGet[5] = afterLoss; receiver.onGet[6] = afterLoss; }
    };
    receiver.onSet[5] = (v, r) => { r[5] = { format: 1, gains: v.gains }; lose(); };
    receiver.onSet[6] = lose;
    await page.run(operation(page.vib.gains, page));
    assert.equal(page.text('gainState'), '连接后读取震动参数', name);
    assert.equal(page.text('saveState'), '', name);
    assert.deepEqual(['gainLabel', 'ordinaryLabel', 'hdLabel', 'triggerLabel'].map(page.text), ['—', '—', '—', '—'], name);
    assert.equal(page.win.configBusy, false, `${name}: the lock is released`);
    page.close();
  }
});

test('a receiver that cannot be opened for a gain operation says so and releases the lock', async () => {
  const page = await vibrationPage({ caps: FOUR_GAIN_CAPS, usbMode: 0 });
  page.receiver.open = async () => { throw new Error('无法打开设备'); };
  await page.run(page.vib.gains.read());
  assert.equal(page.text('saveState'), '无法打开设备');
  assert.equal(page.win.configBusy, false);
  page.close();
});

test('a slider moved while another holds the page lock returns to the device value when the operation gives up', async () => {
  const page = await vibrationPage({ caps: FOUR_GAIN_CAPS, usbMode: 0 });
  page.win.busy(true);
  assert.equal(page.$('trigger').disabled, true, 'the lock disables the sliders with the buttons');
  page.$('trigger').value = '10';
  await page.run(page.vib.gains.apply(3));
  assert.equal(page.text('saveState'), '设备正忙，请稍后重试。');
  assert.equal(page.$('trigger').value, '28', 'back on the device value while the lock is still held');
  assert.equal(page.$('trigger').disabled, true);
  assert.equal(page.receiver.sent.length, 0);
  page.win.busy(false);
  assert.equal(page.$('trigger').disabled, false);
  page.close();
});

test('the save line compares only the channels the USB mode has', async () => {
  // [mode, saved total, saved ordinary/HD/trigger, expected line]
  const cases = [
    [1, 100, [100, 140, 180], '已保存到设备：总 50% / 普通 50%，断电重启后恢复此值'],
    [1, 100, [90, 150, 170], '设备已保存 总 50% / 普通 45%；当前 总 50% / 普通 50% 尚未保存'],
    [3, 100, [10, 10, 10], '已保存到设备：总 50%，断电重启后恢复此值'],
    [0, 100, [100, 140, 180], '设备已保存 总 50% / 普通 50% / HD 50% / 扳机 50%；当前 总 50% / 普通 50% / HD 58.5% / 扳机 47% 尚未保存'],
  ];
  for (const [mode, savedTotal, saved, line] of cases) {
    const reports = receiverState({ mode, gains: { format: 1, gains: [100, 100, 150, 170] } });
    Object.assign(reports[6], { save: 2, savedValid: 1, savedTotal, saved, requestedTotal: savedTotal, requested: saved });
    const page = await vibrationPage({ caps: FOUR_GAIN_CAPS, receiver: fakeReceiver(reports), usbMode: mode });
    assert.equal(page.text('saveState'), line, `mode ${mode}`);
    page.close();
  }
});

test('gains save and full-save answers that must not pass as saved', async () => {
  const TIMEOUT = '保存未确认：保存超时，请点击“读取当前值”重新查询保存状态';
  // [name, receiver change after the save request, save line]
  const cases = [
    ['saved values not valid', (v, r) => { r[6].savedValid = 0; }, TIMEOUT],
    ['saved values not the gains', (v, r) => { r[6].saved = [v.ordinary, v.hd, v.trigger - 1]; }, TIMEOUT],
    ['saved total not the gains', (v, r) => { r[6].savedTotal = v.total - 1; }, TIMEOUT],
    ['requested gains not echoed', (v, r) => { r[6].requested = [v.ordinary, v.hd - 1, v.trigger]; }, '保存未确认：保存请求未被接受，设备可能正在处理其他请求'],
    ['saved', null, '已保存到设备：总 50% / 普通 50% / HD 35.5% / 扳机 28%，断电重启后恢复此值'],
  ];
  for (const [name, after, line] of cases) {
    const receiver = fakeReceiver(receiverState({ mode: 0 }));
    if (after) receiver.afterSet[6] = after;
    const page = await vibrationPage({ caps: FOUR_GAIN_CAPS, receiver, usbMode: 0 });
    await page.run(page.vib.gains.save());
    assert.equal(page.text('saveState'), line, name);
    page.close();
  }

  // The full configuration: ask for what else a save makes permanent; declined writes nothing.
  const block = new Uint8Array(998);
  block[30] = 0;
  block[993] = 3;
  const full = [
    ['nothing else unsaved', [], true, [], [{ persist: true }], '已保存到设备：当前完整配置，包含震动、映射、死区、连发与宏、蓝牙间隔、布局及虚拟扳机。'],
    ['asked and accepted', ['按键映射', 'Xbox 布局'], true, ['完整保存将一并固化以下未保存的设备配置：按键映射、Xbox 布局。是否继续？'], [{ persist: true }],
      '已保存到设备：当前完整配置，包含震动、映射、死区、连发与宏、蓝牙间隔、布局及虚拟扳机。 注意'],
    ['asked and declined', ['连发与宏'], false, ['完整保存将一并固化以下未保存的设备配置：连发与宏。是否继续？'], [], '已取消保存，设备参数未改动。'],
  ];
  for (const [name, unsaved, answer, questions, writes, line] of full) {
    const written = [];
    const fullConfig = {
      read: async () => ({ block: Uint8Array.from(block), unsaved }),
      write: async (device, b, options) => { written.push(options); return { warning: unsaved.length ? '注意' : null }; },
    };
    const page = await vibrationPage({ caps: { ...FOUR_GAIN_CAPS, fullConfiguration: true }, usbMode: 0 });
    const asked = [];
    page.win.confirm = (text) => { asked.push(text); return answer; };
    page.vib.use({ fullConfig });
    await page.run(page.vib.gains.save());
    assert.deepEqual(asked, questions, name);
    assert.deepEqual(written, writes, name);
    assert.equal(page.text('saveState'), line, name);
    assert.equal(page.receiver.sent.length, 0, `${name}: no report-6 save`);
    if (name === 'nothing else unsaved') {
      // Defaults with the trigger switch off clear the virtual trigger sides.
      let defaults = null;
      fullConfig.write = async (device, b) => { defaults = b; return { warning: null }; };
      await page.run(page.vib.gains.restoreDefaults());
      assert.deepEqual([defaults[30], defaults[993]], [0, 0]);
    }
    page.close();
  }
});

test('during the configuration recovery the gain operations do nothing', async () => {
  const page = await vibrationPage({ caps: FOUR_GAIN_CAPS, usbMode: 0 });
  page.win.tovrenRecoveryActive = true;
  page.receiver.reads.length = 0;
  const before = page.text('saveState');
  page.$('trigger').value = '10';
  for (const operation of [() => page.vib.gains.apply(3), () => page.vib.gains.save(), () => page.vib.gains.read(), () => page.vib.gains.restoreDefaults()]) {
    await page.run(operation());
  }
  assert.deepEqual([page.receiver.reads, page.receiver.sent], [[], []]);
  assert.equal(page.text('saveState'), before);
  assert.equal(page.$('trigger').value, '28');
  assert.equal(page.win.configBusy, false);
  page.close();
});
