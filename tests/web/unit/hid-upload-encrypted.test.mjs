import { describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { createHash } from 'node:crypto';

import { redactForDisplay } from '../../../web/src/updates/display-redaction.js';
import {
  encryptedPacket, EncryptedTransferError, observeEncryptedHealth, OtaTiming, receiverRejection, recordOtaTiming,
  restartEncrypted, TEXT, TIMING_KEY, uploadEncrypted,
} from '../../../web/src/updates/hid-upload-encrypted.js';
import { otaReceiver } from './ota-receiver-fake.mjs';

const MAC = '02a1b2c3d4e5';
const DEVICE_ID = createHash('sha256').update(Buffer.from(MAC, 'hex')).digest('hex');
const noSleep = async () => {};
const steppingClock = () => {
  let now = 0;
  return () => (now += 1);
};
const refused = (text) => (error) => {
  assert.equal(error.message, text);
  return true;
};

// The package checks are their own module's tests; here they only record what they were asked.
const recordingChecks = () => {
  const asked = [];
  return { asked, async inspectEncrypted(pkg, catalog, options) {
    asked.push({ size: pkg.length, catalog: catalog.length, ...options });
    return { device_id: options.deviceId, layout: options.layout, sequence: '7' };
  } };
};
const endpoint = (over = {}) => otaReceiver({ layout: 5, version: '1.0.0', ...over });
const pkg = Uint8Array.from({ length: 1500 }, (_, i) => i & 0xff);
const catalog = Uint8Array.from({ length: 4096 }, (_, i) => (i * 3) & 0xff);
const run = (r, over = {}) => uploadEncrypted(r.device, pkg, catalog, { checks: recordingChecks(), deviceId: DEVICE_ID, layout: 5,
  sleep: noSleep, ...over });

describe('encrypted packets and refusal texts', () => {
  test('packets carry their data count; session 0, other commands or 53 bytes are refused', () => {
    const p = encryptedPacket(33, 9, 4056, new Uint8Array(40).fill(1));
    assert.deepEqual([p[0], p[1], p[2], p[10], p[11], p[51]], [1, 33, 9, 40, 1, 0]);
    for (const args of [[33, 0, 0], [3, 1, 0], [34, 1, -1], [34, 1, 0, new Uint8Array(53)], [35, 2 ** 32, 0]]) {
      assert.throws(() => encryptedPacket(...args), refused(TEXT.badPacket), String(args.slice(0, 3)));
    }
  });

  test('refusal codes', () => {
    const cases = [
      [-7, '接收器拒绝密文升级：密文分块认证失败（错误码 -7）'],
      [-63, '接收器拒绝密文升级：升级会话被占用（错误码 -63）'],
      [-44, '接收器拒绝密文升级：上次升级仍待启动确认（错误码 -44）'],
      [5, '接收器拒绝密文升级：接收器未提供可识别的拒收原因（错误码 5）'],
      [4294967289, '接收器拒绝密文升级：密文分块认证失败（错误码 4294967289 / -7）'],
    ];
    for (const [code, text] of cases) assert.equal(receiverRejection(code), text);
  });
});

describe('encrypted upload', () => {
  test('open, 79 catalog pieces, the ciphertext and the commit, each sent once', async () => {
    const r = endpoint();
    const checks = recordingChecks();
    const phases = [];
    let sunk;
    const out = await run(r, { checks, onCommand: (p) => phases.push(p), timingSink: (s) => { sunk = s; } });
    const pieces = Math.ceil(pkg.length / 52);
    assert.deepEqual(r.sent.map((c) => c.command), [32, ...Array(79).fill(33), ...Array(pieces).fill(34), 35]);
    assert.equal(r.sent.filter((c) => c.command === 33).at(-1).dataLength, 40);
    assert.deepEqual(Buffer.from(r.image()), Buffer.from(pkg));
    assert.deepEqual(phases.slice(0, 2), ['open', 'catalog']);
    assert.equal(phases.at(-1), 'commit');
    assert.equal(checks.asked[0].deviceId, DEVICE_ID);
    assert.equal(out.packets, r.sent.length);
    assert.deepEqual([out.commitAcknowledged, out.bootConfirmed, out.slot, out.previousSlot, out.previousVersion],
      [true, false, 17, 16, '1.0.0']);
    assert.equal(sunk.set.count, r.sent.length);
    assert.equal(out.timing.get.count, r.reads);
  });

  // Receiver answers after one command: each stops the transfer, the command is not sent again.
  const answers = [
    ['refusal while receiving ciphertext', 34, { reads: [{ state: 6, error: -7 >>> 0 }] }, receiverRejection(-7), 'ciphertext', -7],
    ['error on the open (no refused state)', 32, { reads: [{ state: 17, error: -61 >>> 0 }] }, receiverRejection(-61), 'open',
      undefined],
    ['refusal on the commit', 35, { reads: [{ state: 6, error: -10 >>> 0 }] }, receiverRejection(-10), 'commit', -10],
    ['other slot in an answer', 33, { reads: [{ slot: 17 }] }, TEXT.identityChanged, 'catalog', undefined],
    ['commit never confirmed', 35, { apply: false }, TEXT.confirmTimeout, 'commit', undefined],
    ['send failed', 34, { throws: new Error('写入失败 password=hunter2') }, '写入失败 password=[已隐藏]', 'ciphertext', undefined],
  ];
  for (const [name, command, answer, text, phase, code] of answers) {
    test(`no replay: ${name}`, async () => {
      let done = false;
      const r = endpoint({ hooks: { send: (c) => (c === command && !done ? ((done = true), answer) : undefined) } });
      let sunk = null;
      await assert.rejects(run(r, { clock: steppingClock(), timeoutMs: 40, timingSink: (s) => { sunk = s; } }), (e) => {
        assert.ok(e instanceof EncryptedTransferError);
        assert.equal(e.name, 'EncryptedTransferError');
        assert.equal(e.message, text);
        assert.equal(e.phase, phase);
        assert.equal(e.receiverError, code);
        assert.deepEqual([e.commandSent, e.noReplay, e.commitUncertain], [true, true, phase === 'commit']);
        assert.ok(e.timing);
        return true;
      });
      assert.ok(sunk);
      const last = r.sent.at(-1);
      assert.equal(last.command, command);
      assert.equal(r.sent.filter((c) => c.command === command && c.offset === last.offset).length, 1);
    });
  }

  const before = [
    ['short catalog', {}, { catalog: new Uint8Array(4095) }, TEXT.sizes],
    ['no device id', {}, { deviceId: undefined }, TEXT.notTarget],
    ['unknown layout', {}, { layout: 6 }, TEXT.notTarget],
    ['bad time-out', {}, { timeoutMs: -1 }, TEXT.badTimeout],
    ['another receiver', { mac: '02a1b2c3d4e6' }, {}, TEXT.otherDevice],
    ['USB serial and status disagree', { serialNumber: '02a1b2c3d4e6' }, {}, TEXT.serialConflict],
    ['not in its endpoint', { state: 1 }, {}, TEXT.notEndpoint],
    ['16 MB flash on layout 5', { flash: 16777216 }, {}, TEXT.notEndpoint],
  ];
  for (const [name, receiver, over, text] of before) {
    test(`refused before any write: ${name}`, async () => {
      const r = endpoint(receiver);
      const { catalog: c = catalog, ...rest } = over;
      await assert.rejects(uploadEncrypted(r.device, pkg, c, { checks: recordingChecks(), deviceId: DEVICE_ID, layout: 5,
        sleep: noSleep, ...rest }), (e) => {
        assert.equal(e.message, text);
        assert.deepEqual([e.commandSent, e.noReplay, e.commitUncertain], [false, false, false]);
        return true;
      });
      assert.equal(r.sent.length, 0);
    });
  }
});

describe('restart and health watch', () => {
  test('the restart goes once after a confirmed commit and never without one', async () => {
    const r = endpoint({ state: 5 });
    assert.deepEqual(await restartEncrypted(r.device), { restartSent: true });
    assert.deepEqual(r.sent.map((c) => [c.command, c.session, c.offset, c.dataLength]), [[5, 0, 0, 0]]);
    const idle = endpoint({ state: 2 });
    await assert.rejects(restartEncrypted(idle.device), refused(TEXT.restartUnconfirmed));
    const failing = endpoint({ state: 5, hooks: { send: () => ({ throws: new Error('stall') }) } });
    await assert.rejects(restartEncrypted(failing.device), (e) => {
      assert.equal(e.message, `${TEXT.restartUnknown}stall`);
      assert.deepEqual([e.phase, e.noReplay], ['restart', true]);
      return true;
    });
  });

  test('health: the confirmed target slot answers; a rollback or a timeout answers its text', async () => {
    const r = endpoint({ state: 1, slot: 17, version: '1.1.0' });
    let calls = 0;
    const source = async () => ((calls += 1) === 1 ? null : r.device);
    const ok = await observeEncryptedHealth(source, { layout: 5, slot: 17, version: '1.1.0', deviceId: DEVICE_ID, sleep: noSleep });
    assert.deepEqual([ok.bootConfirmed, ok.identityVerified, ok.versionMatched, ok.imageDigestReadBack], [true, true, true, false]);
    const back = endpoint({ state: 1, slot: 16, version: '1.0.0' });
    await assert.rejects(observeEncryptedHealth(async () => back.device, { layout: 5, slot: 17, version: '1.1.0', sleep: noSleep }),
      refused('目标槽位或版本不匹配，升级未确认。预期 B 槽 / 1.1.0，实际 A 槽 / 1.0.0。可能已回退。'));
    await assert.rejects(observeEncryptedHealth(async () => null, { layout: 5, slot: 17, sleep: noSleep, clock: steppingClock(),
      timeoutMs: 3 }), refused(TEXT.healthTimeout));
    await assert.rejects(observeEncryptedHealth(async () => null, { layout: 5, slot: 3 }), refused(TEXT.healthParameters));
  });
});

describe('timing', () => {
  test('percentiles, overshoots and a history of at most 20 normalised entries', async () => {
    let now = 0;
    const t = new OtaTiming(() => now);
    for (const ms of [4, 1, 3, 2]) t.record('get', ms);
    await t.sleep(async () => { now += 4.5; }, 2);
    const s = t.summary();
    assert.deepEqual([s.get.p50, s.get.p95, s.get.p99, s.get.count, s.set.p50], [2, 4, 4, 4, 0]);
    assert.deepEqual([s.sleepCount, s.sleepOvershootCount, s.sleepOvershootTotalMs], [1, 1, 2.5]);
    const store = new Map([[TIMING_KEY, JSON.stringify(Array.from({ length: 25 }, (_, i) => ({ time: i, data: { otaSetCount: 'x' } })))]]);
    const storage = { getItem: (k) => store.get(k) ?? null, setItem: (k, v) => store.set(k, v) };
    const logged = [];
    const history = await recordOtaTiming(s, { storage, now: () => 99, log: (...a) => logged.push(a), flush: () => logged.push('flush') });
    assert.equal(history.length, 20);
    assert.equal(JSON.parse(store.get(TIMING_KEY)).length, 20);
    assert.equal(history[0].data.otaSetCount, 0);
    assert.equal(Object.keys(history[0].data).length, 12);
    assert.deepEqual(history.at(-1), { time: 99, data: logged[0][2] });
    assert.deepEqual([logged[0][0], logged[0][1], logged[1]], ['info', 'ota.encrypted.timing', 'flush']);
  });
});

describe('display redaction', () => {
  test('hides secrets, credentials and long hex, and cuts the text', () => {
    assert.equal(redactForDisplay('seed=abc key1: zz'), 'seed=[已隐藏] key1: [已隐藏]');
    assert.equal(redactForDisplay('https://u:p@host/x'), 'https://[凭证已隐藏]@host/x');
    assert.equal(redactForDisplay(`x${'0'.repeat(64)}y\nz`), 'x[长值已隐藏]y z');
    assert.equal(redactForDisplay('-----BEGIN PRIVATE KEY-----\nMII\n-----END PRIVATE KEY-----'), '[私钥已隐藏]');
    assert.equal(redactForDisplay('字'.repeat(2000)).length, 1024);
  });
});

describe('upload progress', () => {
  test('text, speed and remaining time; updates closer than 250 ms wait for the refresh', async () => {
    const { progressText, uploadProgress } = await import('../../../web/src/updates/hid-upload-encrypted.js');
    assert.equal(progressText(0, 1000, 0).text, '正在上传密文与签名目录 · 0% · 已耗时 0 秒 · 平均 0.0 KiB/s · 预计剩余 计算中');
    assert.equal(progressText(1000, 1000, 2000, 'x').percent, 99);
    assert.equal(progressText(51200, 1024000, 5000, 'x').text, 'x · 5% · 已耗时 5 秒 · 平均 10.0 KiB/s · 预计剩余 1 分 35 秒');
    let now = 0;
    let tick;
    const timers = { setInterval: (f) => { tick = f; return 1; }, clearInterval: () => { tick = null; } };
    const bar = {};
    const text = {};
    const p = uploadProgress(bar, text, { label: 'L', clock: () => now, timers });
    now = 1000;
    p.update(10, 100);
    assert.equal(bar.value, 10);
    now = 1100;
    p.update(50, 100);
    assert.equal(bar.value, 10);
    now = 1500;
    tick();
    assert.equal(bar.value, 50);
    assert.match(text.textContent, /^L · 50% · 已耗时 1 秒/);
    p.stop();
    assert.equal(tick, null);
  });
});
