import { describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { createHash } from 'node:crypto';

import {
  callDevice, decodeStatus, describeBootTarget, describeStatus, inspectAppImage, inspectOta, observeBoot, packet, REPORT,
  sessionGuard, TEXT, upload,
} from '../../../web/src/updates/hid-upload.js';
import { appImage, otaReceiver } from './ota-receiver-fake.mjs';

const refused = (text) => (error) => {
  assert.equal(error.message, text);
  return true;
};
const noSleep = async () => {};
// A clock that moves 1 ms on every look, so a deadline passes without waiting.
const steppingClock = () => {
  let now = 0;
  return () => (now += 1);
};

describe('report-42 status and packets', () => {
  test('a framed 64-byte status decodes like its 63 payload bytes; other forms are refused', () => {
    const r = otaReceiver({ version: '2.1.0-ota1' });
    const framed = r.frame({ state: 3, session: 0xdeadbeef, offset: 104, error: 0 });
    const a = decodeStatus(framed);
    assert.deepEqual(decodeStatus(framed.subarray(1)), a);
    assert.equal(a.session, 0xdeadbeef);
    assert.equal(a.version, '2.1.0-ota1');
    assert.equal(a.mac, '02a1b2c3d4e5');
    for (const bad of [framed.subarray(2), Uint8Array.from(framed.subarray(1), (v, i) => (i === 0 ? 2 : v))]) {
      assert.throws(() => decodeStatus(bad), refused(TEXT.unsupported));
    }
  });

  test('an address with a wrong check byte, all zeros or the group bit set gives no mac', () => {
    const r = otaReceiver();
    const wrongCheck = r.frame({ addressCheck: 0 });
    assert.equal(decodeStatus(wrongCheck).mac, undefined);
    for (const mac of ['000000000000', 'ffffffffffff', '03a1b2c3d4e5']) {
      r.mac = mac;
      assert.equal(decodeStatus(r.frame()).mac, undefined, mac);
    }
  });

  test('packets: data count only on plain data, bare commands carry nothing, 53 bytes refused', () => {
    const open = packet(2, 7, 1000, new Uint8Array(32).fill(9));
    assert.equal(open.length, 63);
    assert.deepEqual([open[0], open[1], open[2], open[6], open[10], open[11]], [1, 2, 7, 0xe8, 0, 9]);
    assert.equal(packet(3, 7, 52, new Uint8Array(52))[10], 52);
    assert.deepEqual(Array.from(packet(5, 7, 9, new Uint8Array(4).fill(1)).subarray(2)), Array(61).fill(0));
    assert.throws(() => packet(3, 7, 0, new Uint8Array(53)), refused(TEXT.packetTooLarge));
    assert.equal(REPORT, 42);
  });
});

describe('application image check', () => {
  test('a sound image answers its version, size and digest', async () => {
    const image = appImage();
    const d = await inspectAppImage(image, 1572864);
    assert.deepEqual(d, { version: '1.2.0-ota1', size: image.length,
      sha256: createHash('sha256').update(image).digest('hex') });
    assert.equal((await inspectAppImage(appImage({ hashed: false }))).version, '1.2.0-ota1');
    assert.equal((await inspectOta(image)).size, image.length);
  });

  const cases = [
    ['too small', () => new Uint8Array(100), TEXT.appSize],
    ['other chip', () => appImage({ edit: (b) => b.writeUInt16LE(5, 12) }), TEXT.appChip],
    ['no segments', () => appImage({ edit: (b) => { b[1] = 0; } }), TEXT.appChip],
    ['other project', () => appImage({ edit: (b) => b.write('x', 80) }), TEXT.appProject],
    ['overlong segment', () => appImage({ edit: (b) => b.writeUInt32LE(100000, 28), after: true }), TEXT.segmentData],
    ['segment header past the end', () => appImage({ edit: (b) => { b[1] = 2; }, after: true }), TEXT.segmentData],
    ['byte 23 is 2', () => appImage({ edit: (b) => { b[23] = 2; }, after: true }), TEXT.appLength],
    ['bad checksum', () => appImage({ hashed: false, edit: (b) => { b[b.length - 1] ^= 1; }, after: true }), TEXT.appLength],
    ['wrong appended digest', () => appImage({ edit: (b) => { b[b.length - 1] ^= 1; }, after: true }), TEXT.appDigest],
  ];
  for (const [name, make, text] of cases) {
    test(`refuses: ${name}`, async () => {
      await assert.rejects(inspectAppImage(make(), 1048576), refused(text));
    });
  }

  test('a second segment header cut by the file end answers the header text', async () => {
    // Two segments whose first fills the file up to 4 bytes before its end.
    const image = appImage({ segment: 480 });
    const b = Buffer.from(image);
    b[1] = 2;
    b.writeUInt32LE(image.length - 32 - 4, 28);
    await assert.rejects(inspectAppImage(b), refused(TEXT.segmentHeader));
  });

  test('only the two partition limits are taken; OTA images need 4 MB and -ota1', async () => {
    await assert.rejects(inspectAppImage(appImage(), 2000000), refused(TEXT.appSize));
    await assert.rejects(inspectOta(appImage({ flashNibble: 3 })), refused(TEXT.otaImage));
    await assert.rejects(inspectOta(appImage({ version: '1.2.0' })), refused(TEXT.otaImage));
  });
});

describe('guarded device call', () => {
  test('a send that times out is unknown, and the next call waits for the late one', async () => {
    const r = otaReceiver({ hooks: { send: () => ({ hang: true }) } });
    await assert.rejects(callDevice(r.device, 'sendFeatureReport', [42, packet(1)], 5), (e) => {
      assert.equal(e.name, 'TimeoutError');
      assert.equal(e.message, TEXT.writeUnknown);
      assert.equal(e.noReplay, true);
      assert.equal(e.outcomeUnknown, true);
      return true;
    });
    await assert.rejects(callDevice(r.device, 'receiveFeatureReport', [42]), refused(TEXT.lateCall));
    assert.equal(r.sent.length, 1);
    r.settle();
    await new Promise((resolve) => setTimeout(resolve, 0));
    assert.equal(decodeStatus(await callDevice(r.device, 'receiveFeatureReport', [42])).state, 2);
  });

  test('a result that arrives after a close is dropped; a missing method is refused', async () => {
    let release;
    const device = { receiveFeatureReport: () => new Promise((resolve) => { release = resolve; }), close: async () => {} };
    const read = callDevice(device, 'receiveFeatureReport', [42]);
    await callDevice(device, 'close');
    release(new DataView(new ArrayBuffer(64)));
    await assert.rejects(read, refused(TEXT.staleResult));
    await assert.rejects(callDevice(device, 'open'), refused(TEXT.noInterface));
    await assert.rejects(callDevice(null, 'receiveFeatureReport', [42]), refused(TEXT.noInterface));
  });

  test('the session guard falls with a new token, a close or the caller test', async () => {
    const r = otaReceiver();
    let mine = true;
    const guard = sessionGuard(r.device, () => mine);
    assert.equal(guard(), true);
    mine = false;
    assert.equal(guard(), false);
    mine = true;
    r.device.sessionToken = 't2';
    assert.equal(guard(), false);
    const other = otaReceiver();
    const g2 = sessionGuard(other.device);
    await callDevice(other.device, 'close');
    assert.equal(g2(), false);
  });
});

describe('plain upload', () => {
  test('opens, sends every 52-byte piece once and commits; the receiver holds the image', async () => {
    const r = otaReceiver();
    const image = appImage({ segment: 700 });
    const seen = [];
    const phases = [];
    const d = await upload(r.device, image, { sleep: noSleep, progress: (sent, size) => seen.push([sent, size]),
      onCommand: (p) => phases.push(p) });
    assert.equal(d.version, '1.2.0-ota1');
    assert.deepEqual(Buffer.from(r.image()), Buffer.from(image));
    const pieces = Math.ceil(image.length / 52);
    assert.deepEqual(r.sent.map((c) => c.command), [2, ...Array(pieces).fill(3), 6]);
    assert.equal(new Set(r.sent.map((c) => c.session)).size, 1);
    assert.notEqual(r.sent[0].session, 0);
    assert.deepEqual(phases, ['open', ...Array(pieces).fill('data'), 'commit']);
    assert.deepEqual(seen.at(-1), [image.length, image.length]);
    assert.equal(r.status.state, 5);
  });

  // Receiver answers after a command; every one stops the transfer without a second send of it.
  const answers = [
    ['refusal of the open', 2, { reads: [{ state: 6, error: 0x2a }] }, `${TEXT.refused}2a${TEXT.uncertain}`, 'open'],
    ['error on a data piece', 3, { reads: [{ error: 0x10, state: 3 }] }, `${TEXT.refused}10${TEXT.uncertain}`, 'data'],
    ['slot changed in the answer', 6, { reads: [{ slot: 17 }] }, `${TEXT.confirmChanged}${TEXT.uncertain}`, 'commit'],
    ['send threw', 3, { throws: new Error('USB 传输失败') }, `USB 传输失败${TEXT.uncertain}`, 'data'],
    ['command lost, status never moves', 6, { apply: false }, `${TEXT.confirmTimeout}${TEXT.uncertain}`, 'commit'],
  ];
  for (const [name, command, answer, text, phase] of answers) {
    test(`uncertain outcome is never resent: ${name}`, async () => {
      let done = false;
      const r = otaReceiver({ hooks: { send: (c) => (c === command && !done ? ((done = true), answer) : undefined) } });
      const image = appImage();
      await assert.rejects(upload(r.device, image, { sleep: noSleep, clock: steppingClock(), timeoutMs: 50 }), (e) => {
        assert.equal(e.message, text);
        assert.equal(e.phase, phase);
        assert.equal(e.noReplay, true);
        assert.equal(e.outcomeUnknown, true);
        assert.equal(e.commitUncertain, phase === 'commit');
        return true;
      });
      const last = r.sent.at(-1);
      assert.equal(last.command, command);
      assert.equal(r.sent.filter((c) => c.command === command && c.offset === last.offset).length, 1);
    });
  }

  test('a hung write answers unknown and nothing follows it', async () => {
    const r = otaReceiver({ hooks: { send: (c) => (c === 2 ? { hang: true } : undefined) } });
    const stop = setTimeout(() => r.settle?.(), 4500);
    await assert.rejects(upload(r.device, appImage(), { sleep: noSleep }),
      refused(`${TEXT.writeUnknown}${TEXT.uncertain}`));
    clearTimeout(stop);
    r.settle();
    assert.equal(r.sent.length, 1);
  });

  const before = [
    ['not in update mode', { state: 1 }, {}, TEXT.notReady],
    ['too little room', { capacity: 100 }, {}, TEXT.notReady],
    ['16 MB flash', { flash: 16777216 }, {}, TEXT.notReady],
    ['other USB serial', {}, { serialNumber: '02:00:00:00:00:02' }, TEXT.serialConflict],
    ['snapshot differs', {}, { snapshot: { slot: 17 } }, TEXT.deviceChanged],
    ['bad time-out', {}, { timeoutMs: 0 }, TEXT.badTimeout],
    ['experimental layout without a key digest', {}, { experimentalLayout: 3 }, TEXT.experimentalLayout],
  ];
  for (const [name, receiver, extra, text] of before) {
    test(`refused before any write: ${name}`, async () => {
      const { serialNumber, ...opts } = extra;
      const r = otaReceiver({ ...receiver, serialNumber });
      const snapshot = opts.snapshot ? { ...decodeStatus(r.frame()), ...opts.snapshot } : undefined;
      await assert.rejects(upload(r.device, appImage(), { sleep: noSleep, ...opts, snapshot }), (e) => {
        assert.equal(e.message, text);
        assert.equal(e.noReplay, undefined);
        return true;
      });
      assert.equal(r.sent.length, 0);
    });
  }
});

describe('boot watch and status texts', () => {
  test('the watch ends when the trial ends, and past its deadline answers its text', async () => {
    const r = otaReceiver({ state: 1 });
    r.status.trial = 1;
    r.queued.push({ trial: 1 }, { trial: 0 });
    const seen = [];
    const s = await observeBoot(r.device, { sleep: noSleep, onStatus: (x) => seen.push(x.trial) });
    assert.deepEqual(seen, [true, false]);
    assert.equal(s.trial, false);
    await assert.rejects(observeBoot(r.device, { sleep: noSleep, clock: steppingClock(), timeoutMs: 3 }),
      refused(TEXT.bootTimeout));
  });

  test('describes confirmed, rolled-back and foreign boots', () => {
    const expected = { slot: 17, version: '1.2.0-ota1', previousSlot: 16, previousVersion: '1.0.0-ota1' };
    const base = { state: 1, pending: false, trial: false, error: 0 };
    assert.equal(describeStatus({ ...base, slot: 17, version: '1.2.0-ota1' }, expected),
      '1.2.0-ota1 · B 槽 · 启动已确认，与本次升级目标一致。请检查手柄重连、配对和设置。');
    assert.match(describeStatus({ ...base, slot: 16, version: '1.0.0-ota1' }, expected), /可能已自动回退.*预期 B 槽 \/ 1\.2\.0-ota1，实际 A 槽 \/ 1\.0\.0-ota1。$/);
    assert.equal(describeStatus({ ...base, slot: 3, version: '' }, expected),
      '与本次升级目标不一致，升级结果未确认。预期 B 槽 / 1.2.0-ota1，实际 未知 槽 / 版本未知。请确认接收器后重新读取状态。');
    assert.equal(describeStatus({ ...base, state: 2, slot: 16, version: 'v' }), 'v · A 槽 · 升级模式已就绪');
    assert.equal(describeStatus({ ...base, error: 0xffffffc4, slot: 16, version: 'v' }), 'v · A 槽 · 设备报告错误：0xffffffc4');
    assert.equal(describeBootTarget({ slot: 16, version: 'a' }, { slot: 17 }), '预期 B 槽，实际 A 槽 / a。');
  });
});

describe('experimental signed images', () => {
  test('the package checks take this image check, and the upload sends a signed image to its layout', async () => {
    const { createPackageChecks } = await import('../../../web/src/updates/encrypted-package.js');
    const { experimentalImage, makeKeys } = await import('./support/eota-kit.mjs');
    const keys = await makeKeys();
    // A 64 KiB application image of the project, closed by the kit's signature sector.
    const app = appImage({ version: '1.2.3-otasig1', segment: 65456 });
    assert.equal(app.length, 65536);
    const { image, keyDigest } = experimentalImage(keys.stranger, {
      edit: (b) => b.set(app) });
    const checks = createPackageChecks({ trust: keys.trust, inspectAppImage });
    const r = otaReceiver({ layout: 2 });
    const d = await upload(r.device, image, { sleep: noSleep, trustedKeyDigest: keyDigest, experimentalLayout: 2, checks });
    assert.equal(d.signatureVerified, true);
    assert.deepEqual(Buffer.from(r.image()), Buffer.from(image));
    const plain = otaReceiver({ layout: 1 });
    await assert.rejects(upload(plain.device, image, { sleep: noSleep, trustedKeyDigest: keyDigest, checks }),
      refused(TEXT.notReady));
    const broken = experimentalImage(keys.stranger, { edit: (b) => { b.set(app); b[1] = 0; } });
    await assert.rejects(checks.checkExperimentalSignedImage(broken.image, { trustedKeyDigest: broken.keyDigest, layout: 2 }),
      refused(TEXT.appChip));
  });
});
