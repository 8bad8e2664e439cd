// The stand-by settings against the real backend over the simulated receiver: read at connect,
// a change of all three values written and confirmed in the receiver, a refused minutes entry,
// a save the receiver fails, and the panel after the receiver is unplugged.
import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';

import { openConnectedPage, simReport, simSends, textOfIdIs as textIs } from './lib/sim-host.mjs';

// Payload byte 7: configuration interface and gains; byte 42 bit 5: automatic stand-by.
const CAPS = `${0x01 | 0x02} ${0x20}`;

const sends = (page) => simSends(page, 29);
const enabled = (page) => page.waitForFunction(() => !document.getElementById('standbyToggle').disabled, null, { polling: 50, timeout: 15000 });

// Sets the controls as a user would and fires the one change event the panel listens to.
function setControls(page, { on, minutes, lights }) {
  return page.evaluate(([o, m, l]) => {
    const $ = (id) => document.getElementById(id);
    if (o !== undefined) $('standbyToggle').checked = o;
    if (l !== undefined) $('standbyLights').checked = l;
    if (m !== undefined) $('standbyMinutes').value = m;
    $(m !== undefined ? 'standbyMinutes' : 'standbyToggle').dispatchEvent(new Event('change'));
  }, [on, minutes, lights]);
}

describe('stand-by over the simulated receiver', { timeout: 110000 }, () => {
  let session;
  let host;
  let page;
  let errors;
  before(async () => {
    session = await openConnectedPage({ caps: CAPS, hash: '#appsettings' });
    ({ host, page, errors } = session);
  });
  after(() => session?.close());

  test('the setting read at connect; a change of all three is written and confirmed', { timeout: 30000 }, async () => {
    // A fresh receiver: off, 1 minute, lights flag clear.
    await textIs(page, 'standbyState', '已关闭 · 已保存');
    await enabled(page);
    assert.equal(await page.evaluate(() => document.getElementById('standbyMinutes').value), '1');
    await setControls(page, { on: true, lights: true, minutes: '30' });
    await textIs(page, 'standbyState', '已开启 · 静止 30 分钟');
    const r = await simReport(page, 29);
    assert.deepEqual([r[2], r[4], r[7], r[21] | (r[22] << 8)], [1, 2, 1, 30], 'on, saved, lights, 30 minutes');
    assert.equal(r[9], 1, 'generation advanced once');
  });

  test('minutes outside 1-120 are refused in the page and nothing is written', { timeout: 30000 }, async () => {
    await enabled(page);
    const before = await sends(page);
    await setControls(page, { minutes: '121' });
    await textIs(page, 'standbyState', '请输入 1–120 的整数分钟');
    assert.equal(await page.evaluate(() => document.getElementById('standbyMinutes').value), '30');
    assert.equal(await sends(page), before);
  });

  test('a save the receiver fails is unconfirmed with its error', { timeout: 30000 }, async () => {
    assert.equal(await host.sim('save-error 29 22'), 'ok');
    await enabled(page);
    await setControls(page, { on: false });
    await textIs(page, 'standbyState', '状态未确认：设备保存失败 (22)');
    assert.equal((await simReport(page, 29))[4], 3);
  });

  test('unplugging the receiver shows the defaults again', { timeout: 30000 }, async () => {
    assert.equal(await host.sim('unplug'), 'ok');
    await textIs(page, 'standbyState', '连接后读取');
    const controls = await page.evaluate(() => ['standbyToggle', 'standbyMinutes', 'standbyLights']
      .map((id) => { const el = document.getElementById(id); return el.type === 'checkbox' ? el.checked : el.value; }));
    assert.deepEqual(controls, [true, '5', true]);
    assert.deepEqual(errors, [], 'no uncaught page errors');
  });
});
