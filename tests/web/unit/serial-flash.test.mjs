import { describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { createHash } from 'node:crypto';

import {
  builtInImageFor, checkBootloaderImage, checkPartitionTable, classifyFirmwareImage, confirmTargetUnchanged,
  detectFlashTarget, fits, flashSizeOfHeader, TEXT, validateCatalog,
} from '../../../web/src/firmware/serial-flash.js';
import { createFlashLog, eraseWholeFlash, LOG_LIMIT, TEXT as OPS, writeFirmware } from '../../../web/src/firmware/flash-ops.js';
import { resetToApplication } from '../../../web/src/firmware/restart.js';
import { TEXT as APP } from '../../../web/src/updates/hid-upload.js';
import { appImage, EXPECTED, fakeBoard, fullImage, md5, partitionTable } from './support/flash-board.mjs';

const refused = (text) => (error) => {
  assert.equal(error.message, text);
  return true;
};
const sha = (bytes) => createHash('sha256').update(bytes).digest('hex');

describe('partition table and image headers', () => {
  const [nvs, phy, factory] = EXPECTED;
  const cases = [
    ['the expected three in order', partitionTable(), true],
    ['the same entries in another order', partitionTable([phy, nvs, factory]), false],
    ['a factory partition of another size', partitionTable([nvs, phy, ['factory', 0, 0, 0x10000, 0x180000]]), false],
    ['a fourth entry', partitionTable([...EXPECTED, ['spiffs', 1, 0x82, 0x110000, 0x10000]]), false],
    ['a wrong MD5 entry', partitionTable(EXPECTED, { badMd5: true }), false],
    ['an entry with flags', partitionTable(EXPECTED, { flags: 1 }), false],
    ['no MD5 entry', new Uint8Array(4096).fill(0xff), false],
  ];
  for (const [name, table, ok] of cases) {
    test(`partition table: ${name}`, () => assert.equal(checkPartitionTable(table, md5), ok));
  }

  test('flash size of a header: 2^(20+s) for nibble s up to 7, else 0', () => {
    const header = (magic, byte3) => Uint8Array.of(magic, 1, 0, byte3);
    assert.deepEqual([0x00, 0x20, 0x40, 0x7f, 0x80].map((b3) => flashSizeOfHeader(header(0xe9, b3))),
      [1048576, 4194304, 16777216, 134217728, 0]);
    assert.equal(flashSizeOfHeader(header(0xea, 0x20)), 0);
  });

  test('bootloader image: ends where its digest ends, and stays inside its bound', async () => {
    const boot = appImage({ version: 'boot' });
    const padded = new Uint8Array(40000).fill(0xff);
    padded.set(boot);
    assert.equal(await checkBootloaderImage(padded, 32768), boot.length);
    await assert.rejects(checkBootloaderImage(padded, boot.length - 1), refused(TEXT.bootDigest));
    await assert.rejects(checkBootloaderImage(appImage({ edit: (b) => b.writeUInt16LE(5, 12) }), 32768), refused(TEXT.bootHeader));
    await assert.rejects(checkBootloaderImage(appImage({ edit: (b) => b.writeUInt32LE(40000, 28), after: true }), 32768),
      refused(TEXT.bootSegmentBounds));
    await assert.rejects(checkBootloaderImage(appImage({ hashed: false, edit: (b) => { b[b.length - 1] ^= 1; }, after: true }), 32768),
      refused(TEXT.bootChecksum));
  });
});

describe('classifyFirmwareImage', () => {
  test('a full image for address 0 and an application image for 0x10000', async () => {
    const full = fullImage({ flashBytes: 8388608, version: '1.4.0' });
    assert.deepEqual(await classifyFirmwareImage(full, { md5 }),
      { version: '1.4.0', size: full.length, sha256: sha(full), type: 'full', address: 0, flashBytes: 8388608 });
    const app = appImage({ version: '1.4.1', flashNibble: 2 });
    assert.deepEqual(await classifyFirmwareImage(app, { md5 }),
      { version: '1.4.1', size: app.length, sha256: sha(app), type: 'application', address: 65536, flashBytes: 4194304 });
  });

  const cases = [
    ['a byte of NVS data', () => fullImage({ edit: (b) => { b[40000] = 0x5a; } }), TEXT.fullNvs],
    ['the partitions reordered', () => fullImage({ table: partitionTable([EXPECTED[1], EXPECTED[0], EXPECTED[2]]) }), TEXT.fullTable],
    ['bootloader and application for different flash sizes', () => fullImage({ bootFlash: 8388608 }), TEXT.fullFlash],
    ['a damaged application inside', () => fullImage({ edit: (b) => { b[b.length - 1] ^= 1; } }), APP.appDigest],
    ['a damaged bootloader', () => fullImage({ edit: (b) => { b[200] ^= 1; } }), TEXT.bootChecksum],
    ['more than 1114112 bytes', () => new Uint8Array(1114113), TEXT.imageTooLarge],
    ['an application of another project', () => appImage({ edit: (b) => b.write('other', 80) }), APP.appProject],
  ];
  for (const [name, make, text] of cases) {
    test(`refuses ${name}`, async () => {
      await assert.rejects(classifyFirmwareImage(make(), { md5 }), refused(text));
    });
  }
});

describe('detectFlashTarget', () => {
  const detect = (board) => detectFlashTarget(board.loader(), { md5 });

  test('a blank board is a first install, our layout an application update', async () => {
    const blank = fakeBoard();
    const t = await detect(blank);
    assert.deepEqual([t.mode, t.reason, t.flashBytes, t.mac], ['install', 'blank', 4194304, 'f412fa010203']);
    assert.equal(t.label, '4MB · 未检测到固件，需要完整首次烧录');
    assert.equal(t.bootDigest, sha(blank.flash.subarray(0, 66048)));
    assert.deepEqual(blank.calls, ['detectFlashSize', 'readFlash 0 66048']);
    const installed = await detect(fakeBoard({ contents: fullImage({ version: '1.4.0' }) }));
    assert.deepEqual([installed.mode, installed.reason, installed.version], ['update', 'compatible', '1.4.0']);
    assert.equal(installed.label, '4MB · 已安装本项目固件，使用应用升级并保留配对和校准');
  });

  test('a board whose images ask for another flash size, or that holds something else, is not written', async () => {
    const mismatch = await detect(fakeBoard({ flashBytes: 8388608, contents: fullImage({ flashBytes: 4194304 }) }));
    assert.deepEqual([mismatch.mode, mismatch.reason], ['unsupported', 'flash_mismatch']);
    assert.match(mismatch.label, /^8MB · 现有启动环境缺失/);
    const other = await detect(fakeBoard({ contents: fullImage({ edit: (b) => b.set(Buffer.from('someone-else\0'), 65616) }) }));
    assert.deepEqual([other.mode, other.reason], ['unsupported', 'incomplete_or_other']);
    const noTable = await detect(fakeBoard({ contents: fullImage({ table: new Uint8Array(4096) }) }));
    assert.equal(noTable.reason, 'incomplete_or_other');
  });

  test('an address, a flash size or a boot read it cannot trust stops it', async () => {
    for (const mac of ['00:00:00:00:00:00', '01:12:fa:01:02:03', 'f412fa0102']) {
      await assert.rejects(detect(fakeBoard({ mac })), refused(TEXT.mac), mac);
    }
    for (const sizeText of [undefined, '3MB', '256MB', '4 MB']) {
      const board = fakeBoard();
      board.sizeText = sizeText;
      await assert.rejects(detect(board), refused(TEXT.flashSize), String(sizeText));
    }
    const short = fakeBoard();
    const loader = short.loader();
    loader.readFlash = async () => new Uint8Array(66047).fill(0xff);
    await assert.rejects(detectFlashTarget(loader, { md5 }), refused(TEXT.bootRead));
  });

  test('the target must stay the one detected', async () => {
    const board = fakeBoard({ contents: fullImage() });
    const first = await detect(board);
    assert.equal((await confirmTargetUnchanged(board.loader(), first, { md5 })).bootDigest, first.bootDigest);
    board.flash[65600] ^= 1;  // the application's version, inside the boot area read
    await assert.rejects(confirmTargetUnchanged(board.loader(), first, { md5 }), refused(TEXT.targetChanged));
    const unsupported = { ...first, mode: 'unsupported', reason: 'flash_mismatch' };
    await assert.rejects(confirmTargetUnchanged(fakeBoard({ contents: fullImage() }).loader(), unsupported, { md5 }),
      refused(TEXT.targetChanged));
  });
});

describe('what may be written where', () => {
  const install = { mode: 'install', reason: 'blank', flashBytes: 4194304 };
  const update = { mode: 'update', reason: 'compatible', flashBytes: 4194304 };
  const image = (type, flashBytes = 4194304) => ({ type, flashBytes });
  test('a full image fits a blank board, an application image a compatible one, both of the same flash size', () => {
    assert.deepEqual([
      fits(image('full'), install), fits(image('application'), install), fits(image('application'), update),
      fits(image('full'), update), fits(image('application', 8388608), update),
      fits(image('application'), { ...update, mode: 'unsupported', reason: 'flash_mismatch' }),
    ], [true, false, true, false, false, false]);
  });

  const item = (over) => ({ id: 'r1', name: '接收器', file: 'receiver-full.bin', version: '1.4.0', bytes: 66096,
    sha256: 'ab'.repeat(32), chip: 'ESP32-S3', type: 'full', address: '0x0', flashBytes: 4194304, ...over });

  test('the built-in list: the shipped one has none, a listed one is checked item by item', () => {
    assert.deepEqual(validateCatalog({ schema: 2, unavailable: true, encryptedOnly: true, items: [] }),
      { schema: 2, unavailable: true, items: [] });
    const app = item({ id: 'a1', file: 'app.bin', type: 'application', address: '0x10000', bytes: 560 });
    const catalog = validateCatalog({ schema: 2, items: [item(), app] });
    assert.equal(builtInImageFor(catalog, install).id, 'r1');
    assert.equal(builtInImageFor(catalog, update).id, 'a1');
    assert.equal(builtInImageFor(catalog, { ...update, flashBytes: 8388608 }), null);
    // schema 1 lets an application item leave out its flash size
    const { flashBytes, ...old } = app;
    assert.equal(flashBytes, 4194304);
    assert.equal(validateCatalog({ schema: 1, items: [old] }).items.length, 1);
    for (const bad of [null, [], { schema: 3, items: [item()] }, { schema: 2, items: [] }, { schema: 2, unavailable: 'yes' }]) {
      assert.throws(() => validateCatalog(bad), refused(TEXT.catalogList), JSON.stringify(bad));
    }
    for (const over of [{ file: '../evil.bin' }, { file: 'x.exe' }, { sha256: 'AB'.repeat(32) }, { bytes: 287 },
      { bytes: 1114113 }, { address: '0x10000' }, { chip: 'ESP32' }, { flashBytes: 2097152 }, { id: '' }]) {
      assert.throws(() => validateCatalog({ schema: 2, items: [item(over)] }), refused(TEXT.catalogItem), JSON.stringify(over));
    }
    assert.throws(() => validateCatalog({ schema: 1, items: [{ ...item(), flashBytes: undefined }] }), refused(TEXT.catalogItem));
    assert.throws(() => validateCatalog({ schema: 2, items: [item(), item()] }), refused(TEXT.catalogItem));
  });
});

describe('writing and erasing', () => {
  test('a write counts only with the flasher reporting the verified hash during it', async () => {
    const app = appImage({ version: '1.4.1' });
    const good = fakeBoard({ contents: fullImage() });
    const log = createFlashLog();
    const progress = [];
    const loader = good.loader(log.terminal);
    await writeFirmware({ loader, bytes: app, address: 65536, md5, log, onProgress: (p) => progress.push(p) });
    assert.deepEqual(Array.from(good.flash.subarray(65536, 65536 + app.length)), Array.from(app));
    assert.deepEqual(progress, [0, 99]);

    // The line from an earlier write does not count for this one.
    const silent = fakeBoard({ contents: fullImage(), verifyLine: false });
    log.line('Hash of data verified.');
    await assert.rejects(writeFirmware({ loader: silent.loader(log.terminal), bytes: app, address: 65536, md5, log }),
      refused(OPS.writeUnverified));
    await assert.rejects(writeFirmware({ loader, bytes: app, address: 65536, md5: undefined, log }), refused(OPS.noMd5));
  });

  test('the log keeps the newest characters only', () => {
    const log = createFlashLog();
    log.append('x'.repeat(LOG_LIMIT));
    log.append('tail');
    assert.equal(log.text.length, 24000);
    assert.ok(log.text.endsWith('xtail'));
  });

  test('erasing is proven by the chip MD5 of the whole flash and a blank detection after it', async () => {
    const board = fakeBoard({ contents: fullImage() });
    const loader = board.loader();
    const target = await detectFlashTarget(loader, { md5 });
    const blank = await eraseWholeFlash({ loader, target, md5 });
    assert.deepEqual([blank.mode, blank.reason], ['install', 'blank']);
    assert.ok(board.calls.includes('flashMd5sum 0 4194304'));

    const wrong = fakeBoard({ contents: fullImage(), md5Answer: 'f'.repeat(32) });
    const w = wrong.loader();
    await assert.rejects(eraseWholeFlash({ loader: w, target: await detectFlashTarget(w, { md5 }), md5 }), refused(OPS.eraseReadBack));
  });

  test('erasing stops before the erase when anything is not confirmed', async () => {
    const board = fakeBoard({ contents: fullImage() });
    const loader = board.loader();
    const target = await detectFlashTarget(loader, { md5 });
    const cases = [
      [{ target: { ...target, mode: 'unsupported', reason: 'flash_mismatch' } }, OPS.eraseTarget],
      [{ target: { ...target, flashBytes: 3145728 } }, OPS.eraseSize],
      [{ md5: () => '' }, OPS.eraseTools],
      [{ isCurrent: () => false }, OPS.eraseConnection],
      [{ md5: Object.assign(() => '', { create: () => ({ update() {}, hex: () => 'nope' }) }) }, OPS.eraseMd5],
    ];
    for (const [over, text] of cases) {
      await assert.rejects(eraseWholeFlash({ loader, target, md5, ...over }), refused(text), text);
    }
    board.sizeText = '8MB';
    await assert.rejects(eraseWholeFlash({ loader, target, md5 }), refused(OPS.eraseSizeChanged));
    assert.ok(!board.calls.includes('eraseFlash'));
    board.sizeText = '4MB';
    const refusing = fakeBoard({ contents: fullImage(), eraseAnswer: 1 }).loader();
    await assert.rejects(eraseWholeFlash({ loader: refusing, target, md5 }), refused(OPS.eraseRefused));
  });

  test('the restart: DTR off, an RTS pulse of 150 ms, then 150 ms more', async () => {
    const seen = [];
    const transport = { setDTR: async (v) => seen.push(`dtr ${v}`), setRTS: async (v) => seen.push(`rts ${v}`) };
    await resetToApplication(transport, async (ms) => seen.push(`wait ${ms}`));
    assert.deepEqual(seen, ['dtr false', 'rts true', 'wait 150', 'rts false', 'wait 150']);
  });
});
