import { before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { webcrypto } from 'node:crypto';

import {
  canonicalJson, createPackageChecks, deviceIdentity, hex, MAX_EOTA, secureBootKeyDigest, sequence, sha256, TEXT, unhex,
} from '../../../web/src/updates/encrypted-package.js';
import { pageModule, readSettings } from '../../../src/signed_updates/gen-trust.mjs';
import {
  build, efuseDigest, experimentalImage, keysetDigest, makeKeys, packageSpec, profileOf, publicProfile, rsaKey, sha, signKeyset, tag,
  targetFor,
} from './support/eota-kit.mjs';

const { subtle } = webcrypto;
let keys;
before(async () => {
  keys = await makeKeys();
});

const refused = (text) => (error) => {
  assert.equal(error.message, text);
  return true;
};

// Counts the RSA verifications, so a test can tell a cached check from a full one.
const countingSubtle = () => {
  const counter = { verifies: 0 };
  counter.subtle = new Proxy(subtle, {
    get(target, name) {
      if (name === 'verify') {
        return (...args) => {
          counter.verifies += 1;
          return target.verify(...args);
        };
      }
      const value = target[name];
      return typeof value === 'function' ? value.bind(target) : value;
    },
  });
  return counter;
};

describe('helpers', () => {
  test('deviceIdentity hashes the six address bytes and refuses what is no unicast address', async () => {
    const expected = sha(Buffer.from('02a1b2c3d4e5', 'hex'));
    for (const text of ['02a1b2c3d4e5', '02:A1:B2:C3:D4:E5', '02-a1-b2-c3-d4-e5']) {
      assert.equal(await deviceIdentity(text, subtle), expected, text);
    }
    assert.notEqual(expected, sha(Buffer.from('02a1b2c3d4e5')));
    for (const text of ['03a1b2c3d4e5', '000000000000', 'ffffffffffff', '02a1b2c3d4', '02a1b2c3d4e5f6', 'g2a1b2c3d4e5', 42]) {
      await assert.rejects(deviceIdentity(text, subtle), refused(TEXT.macRequired), String(text));
    }
  });

  test('sequence, hex and unhex', async () => {
    assert.equal(sequence('0'), 0n);
    assert.equal(sequence('18446744073709551615'), (1n << 64n) - 1n);
    for (const text of ['01', '18446744073709551616', '-1', '1.0', '', ' 1', 7]) {
      assert.throws(() => sequence(text), refused(TEXT.sequence), String(text));
    }
    assert.deepEqual([...unhex('00ff7a')], [0, 255, 122]);
    assert.equal(hex(unhex('00ff7a')), '00ff7a');
    for (const text of ['0F', 'abc', 'zz']) assert.throws(() => unhex(text), refused(TEXT.badHex), text);
    assert.equal(await sha256(new Uint8Array(), subtle), sha(Buffer.alloc(0)));
  });

  test('canonicalJson sorts keys at every level and escapes from U+007F upward', () => {
    assert.equal(canonicalJson({ b: [2, { d: 1, c: null }], a: 'x\u007fé\u4e2d"\n' }),
      '{"a":"x\\u007f\\u00e9\\u4e2d\\"\\n","b":[2,{"c":null,"d":1}]}');
  });

  test('the secure-boot key digest matches one computed by exponentiation', async () => {
    const key = await rsaKey();
    assert.equal(await secureBootKeyDigest(unhex(key.derHex), subtle), efuseDigest(key.derHex));
  });
});

describe('generated trust', () => {
  test('the pages copy carries the settings Stage B material and a per-layout table', async () => {
    const settings = readSettings();
    const page = await import(`data:text/javascript,${encodeURIComponent(pageModule(settings))}`);
    const t = page.PACKAGE_TRUST;
    assert.equal(t.stageAKeyHex, settings.stageB.stageAKeyHex);
    assert.equal(t.keysetLabel, settings.stageB.keysetLabel);
    assert.deepEqual([...t.pins], settings.stageB.pins);
    assert.deepEqual(JSON.parse(JSON.stringify(t.profiles)), settings.stageB.profiles);
    assert.equal(t.packageLabel.length, 27);
    assert.equal(t.publicProfileLabel.length, 27);
    const layouts = JSON.parse(JSON.stringify(t.layouts));
    assert.deepEqual(Object.keys(layouts), ['5', '7', '9', '10']);
    assert.deepEqual([4194304, 16777216, 4194304, 16777216], Object.values(layouts).map((l) => l.flashBytes));
    assert.deepEqual(layouts['7'].storageIds, [profileOf(7).storage_id, profileOf(7, true).storage_id]);
    assert.equal(layouts['5'].storageIds.length, 1);
    assert.equal(`${layouts['9'].stageBNvsIdentity}544f5652454e2d53332d344d00000000`, profileOf(9).nvs_identity);
    assert.equal(layouts['5'].stageBNvsIdentity, null);
    assert.ok(Object.isFrozen(t.layouts['7'].storageIds));
    const checks = createPackageChecks({ trust: t, subtle });
    assert.equal(checks.layoutForStorageId(profileOf(7, true).storage_id), 7);
    assert.equal(checks.layoutForStorageId('0'.repeat(64)), 0);
  });
});

describe('inspectEncrypted', { timeout: 120000 }, () => {
  const inspect = async ({ layout = 5, second, width, edit = () => {}, options = () => ({}) } = {}) => {
    const spec = packageSpec(keys, { layout, second, width });
    const target = targetFor(spec, keys, layout);
    const opts = { deviceId: spec.header.deviceId, layout, expectedTarget: target };
    edit(spec, opts, target);
    Object.assign(opts, options(spec));
    const { pkg, catalog } = build(spec);
    const checks = opts.checks ?? createPackageChecks({ trust: keys.trust, subtle });
    return checks.inspectEncrypted(opts.bytes?.(pkg) ?? pkg, opts.catalogBytes?.(catalog) ?? catalog, opts);
  };

  test('Stage A and Stage B packages that match their signed target pass', async () => {
    for (const [layout, second] of [[5, false], [7, false], [7, true], [9, false], [10, false]]) {
      const spec = packageSpec(keys, { layout, second });
      const { pkg, catalog } = build(spec);
      const checks = createPackageChecks({ trust: keys.trust, subtle });
      const got = await checks.inspectEncrypted(pkg, catalog, { deviceId: spec.header.deviceId, layout,
        expectedTarget: targetFor(spec, keys, layout), minimumSequence: '6' });
      const stageB = layout >= 9;
      assert.equal(got.layout, layout);
      assert.equal(got.sequence, '7');
      assert.equal(got.image_size, 69632);
      assert.equal(got.device_id, spec.header.deviceId);
      assert.equal(got.nvs_identity, spec.catalog.nvsIdentity);
      assert.equal(got.family, stageB ? 'stage-b' : null);
      assert.equal(got.certificate, stageB ? keysetDigest(keys.keyset) : sha(keys.stageA.der));
      assert.equal(got.build.certificate_sha256, got.certificate);
      assert.equal(got.sha256, sha(pkg));
      assert.equal(got.catalogSha256, sha(catalog));
      assert.equal(got.signatureVerified, true);
    }
  });

  test('a header alone with the total size, or a skipped digest, answers no package digest', async () => {
    const got = await inspect({ options: (spec) => ({ bytes: (pkg) => pkg.subarray(0, 960), totalSize: 960 + 69632 + 16 * 17 }) });
    assert.equal(got.sha256, null);
    assert.equal((await inspect({ options: () => ({ skipWholeDigest: true }) })).sha256, null);
    assert.equal(MAX_EOTA, 1579968);
  });

  // Each row: what it shows, the change, the first message the check must answer.
  const drop = (n) => (bytes) => bytes.subarray(0, bytes.length - n);
  const flip = (at) => (bytes) => {
    const copy = bytes.slice();
    copy[at] ^= 1;
    return copy;
  };
  const mutations = [
    ['a header whose chunk count is one too low', { edit: (s) => { s.header.chunkCount -= 1; } }, TEXT.headerFields],
    ['a header sequence equal to the minimum sequence', { options: () => ({ minimumSequence: '7' }) }, TEXT.oldSequence],
    ['a catalog with two entries that both name the header image',
      { edit: (s) => { s.catalog.entries.push({ ...s.catalog.entries[0], bound: 300 }); } }, TEXT.catalogAuthorisation],
    ['a catalog with no entry naming the header image',
      { edit: (s) => { s.catalog.entries[0].digest = tag('other image'); } }, TEXT.catalogAuthorisation],
    ['a catalog entry with bound 287', { edit: (s) => { s.catalog.entries[0].bound = 287; } }, TEXT.catalogBounds],
    ['a catalog entry whose bound passes size - 80',
      { edit: (s) => { s.catalog.entries[0].bound = 69632 - 79; } }, TEXT.catalogBounds],
    ['a Stage A package presented with a keyset', { options: () => ({ keyset: keys.keyset }) }, TEXT.stageAFixed],
    ['a Stage A package with another publisher key',
      { options: () => ({ publisherKey: keys.ota.derHex }) }, TEXT.stageAFixed],
    ['an image of 73728 bytes (73728 - 4096 is no multiple of 65536)',
      { edit: (s) => { s.header.width = 73728; s.header.chunkCount = 18; } }, TEXT.headerFields],
    ['an image of 1572864 bytes (off the 65536 step)',
      { edit: (s) => { s.header.width = 1572864; s.header.chunkCount = 384; } }, TEXT.headerFields],
    ['sequence 0', { edit: (s) => { s.header.sequence = 0n; } }, TEXT.headerFields],
    ['a storage id of no layout', { edit: (s) => { s.header.storageId = tag('storage'); } }, TEXT.headerFields],
    ['a package one byte longer than its header says', { edit: (s) => { s.header.extra = 1; } }, TEXT.headerFields],
    ['a package shorter than a header', { options: () => ({ bytes: (pkg) => pkg.subarray(0, 959) }) }, TEXT.packageSize],
    ['a package beyond MAX_EOTA', { options: () => ({ bytes: (pkg) => pkg.subarray(0, 960), totalSize: MAX_EOTA + 1 }) },
      TEXT.packageSize],
    ['bytes neither the whole package nor the header', { options: () => ({ bytes: drop(1), totalSize: 960 + 69632 + 272 }) },
      TEXT.packageSize],
    ['another magic', { edit: (s) => { s.header.magic = 'QKENC002'; } }, TEXT.notOurs],
    ['flags 2', { edit: (s) => { s.header.flags = 2; } }, TEXT.notOurs],
    ['another storage name', { edit: (s) => { s.header.storage = 'TOVREN-S3-8M'; } }, TEXT.notOurs],
    ['a reserved word that is not zero', { edit: (s) => { s.header.reserved = 1; } }, TEXT.notOurs],
    ['another receiver', { options: () => ({ deviceId: tag('someone else') }) }, TEXT.otherDevice],
    ['another layout', { options: () => ({ layout: 7 }) }, TEXT.otherDevice],
    ['a catalog of 4095 bytes', { options: () => ({ catalogBytes: drop(1) }) }, TEXT.catalogSize],
    ['a catalog with another magic', { edit: (s) => { s.catalog.magic = 'QKCAT002'; } }, TEXT.catalogFrame],
    ['a catalog of three entries', { edit: (s) => { s.catalog.count = 3; } }, TEXT.catalogFrame],
    ['a catalog with bytes after its entries', { edit: (s) => { s.catalog.gapByte = 1; } }, TEXT.catalogFrame],
    ['a catalog without its 0xFF fill', { edit: (s) => { s.catalog.fillByte = 0xfe; } }, TEXT.catalogFrame],
    ['a catalog of another product',
      { edit: (s) => { s.catalog.nvsIdentity = `${s.catalog.nvsIdentity.slice(0, 64)}${'11'.repeat(16)}`; } },
      TEXT.catalogProduct],
    ['a Stage A catalog naming a Stage B identity',
      { edit: (s) => { s.catalog.nvsIdentity = profileOf(9).nvs_identity; } }, TEXT.nvsFamily],
    ['a Stage B catalog naming another identity',
      { layout: 9, edit: (s) => { s.catalog.nvsIdentity = profileOf(10).nvs_identity; } }, TEXT.nvsFamily],
    ['a Stage A identity of no profile',
      { edit: (s) => { s.catalog.nvsIdentity = `${tag('nvs')}544f5652454e2d53332d344d00000000`; } },
      TEXT.buildDescription],
    ['the layout 7 second storage id with the first profile identity',
      { layout: 7, edit: (s) => { s.header.storageId = profileOf(7, true).storage_id; } }, TEXT.buildDescription],
    ['a Stage B package without a keyset', { layout: 9, edit: (s, o, t) => { delete t.keyset; } }, TEXT.keysetRoles],
    ['a Stage B package with another publisher key',
      { layout: 10, options: () => ({ publisherKey: keys.stageA.derHex }) }, TEXT.stageBRole],
    ['a Stage B target without its family', { layout: 9, edit: (s, o, t) => { delete t.family; } },
      TEXT.certificateMetadata],
    ['a Stage B target whose keyset differs from the one given',
      { layout: 9, edit: (s, o, t) => { o.keyset = t.keyset; t.keyset = { ...t.keyset, keyset_id: tag('x').slice(0, 36) }; } },
      TEXT.certificateMetadata],
    ['a signed build of another HMAC slot',
      { edit: (s, o, t) => { t.build = { ...t.build, nvs_hmac_slot: 1 }; } }, TEXT.buildMismatch],
    ['a header signature with one bit changed', { options: () => ({ bytes: flip(700) }) }, TEXT.signature],
    ['a catalog signature with one bit changed', { options: () => ({ catalogBytes: flip(200) }) }, TEXT.signature],
    ['a header signed by another key',
      { edit: (s) => { s.signer = keys.stranger; } }, TEXT.signature],
    ['a Stage B header signed by the Stage A key', { layout: 9, edit: (s) => { s.signer = keys.stageA; } }, TEXT.signature],
    ['a signed target with another recipient',
      { edit: (s, o, t) => { t.recipient_id = tag('other recipient'); } }, `${TEXT.targetMismatch}recipient_id`],
    ['a signed target with another sequence', { edit: (s, o, t) => { t.sequence = '8'; } }, `${TEXT.targetMismatch}sequence`],
    ['a signed target with another image', { edit: (s, o, t) => { t.image_sha256 = tag('x'); } },
      `${TEXT.targetMismatch}image_sha256`],
  ];
  for (const [name, row, text] of mutations) {
    test(name, async () => {
      await assert.rejects(inspect(row), refused(text));
    });
  }

  test('an image of 69632 bytes is accepted, the largest one on the 65536 step too', async () => {
    assert.equal((await inspect({ width: 69632 })).image_size, 69632);
    assert.equal((await inspect({ width: 4096 + 23 * 65536 })).image_size, 1511424);
  });

  test('a publisher key of another size than RSA-3072 is refused', async () => {
    const small = await webcrypto.subtle.generateKey({ name: 'RSA-PSS', modulusLength: 2048, publicExponent: new Uint8Array([1, 0, 1]),
      hash: 'SHA-256' }, true, ['sign', 'verify']);
    const der = hex(new Uint8Array(await subtle.exportKey('spki', small.publicKey)));
    const checks = createPackageChecks({ trust: { ...keys.trust, stageAKeyHex: der }, subtle });
    await assert.rejects(inspect({ options: () => ({ checks, expectedTarget: undefined }) }), refused(TEXT.rsa3072));
  });

  test('a verified catalog is not verified again; a failed one is not remembered', async () => {
    const counter = countingSubtle();
    const checks = createPackageChecks({ trust: keys.trust, subtle: counter.subtle });
    const spec = packageSpec(keys);
    const { pkg, catalog } = build(spec);
    await assert.rejects(checks.inspectEncrypted(flip(700)(pkg), catalog), refused(TEXT.signature));
    assert.equal(counter.verifies, 2);
    await checks.inspectEncrypted(pkg, catalog);
    assert.equal(counter.verifies, 4);
    await checks.inspectEncrypted(pkg, catalog);
    assert.equal(counter.verifies, 5);
  });
});

describe('checkKeysetInPage', { timeout: 120000 }, () => {
  const withPins = (extra) => createPackageChecks({ trust: { ...keys.trust, pins: [...keys.trust.pins, ...extra] }, subtle });
  const rows = [
    ['sb_der and ota_der the same text', (k) => ({ ...k, ota_der: k.sb_der }), TEXT.keysetRoles],
    ['test_only true', (k) => ({ ...k, test_only: true }), TEXT.keysetRoles],
    ['a keyset_id of 35 characters', (k) => ({ ...k, keyset_id: k.keyset_id.slice(1) }), TEXT.keysetRoles],
    ['an upper-case keyset_id', (k) => ({ ...k, keyset_id: k.keyset_id.toUpperCase() }), TEXT.keysetRoles],
    ['another schema', (k) => ({ ...k, schema: 'TOVREN-SHW-KEYSET-2' }), TEXT.keysetRoles],
    ['a ninth member', (k) => ({ ...k, note: '' }), TEXT.keysetRoles],
    ['a missing member', ({ ota_signature: _, ...k }) => k, TEXT.keysetRoles],
    ['the Stage A key as OTA key', (k) => ({ ...k, ota_der: keys.stageA.derHex }), TEXT.keysetRoles],
    ['an upper-case eFuse digest', (k) => ({ ...k, sb_efuse_digest: k.sb_efuse_digest.toUpperCase() }), TEXT.keysetRoles],
    ['exponent 3', (k) => ({ ...k, sb_der: `${k.sb_der.slice(0, -10)}0203000003` }), TEXT.keysetKeys],
    ['a key of 421 bytes', (k) => ({ ...k, ota_der: k.ota_der.slice(2) }), TEXT.keysetKeys],
    ['an upper-case key', (k) => ({ ...k, ota_der: k.ota_der.toUpperCase() }), TEXT.keysetKeys],
    ['a signature of 383 bytes', (k) => ({ ...k, sb_signature: k.sb_signature.slice(2) }), TEXT.keysetSignatureBounds],
    ['one signature byte changed (another digest)',
      (k) => ({ ...k, ota_signature: `${k.ota_signature.slice(0, -2)}${k.ota_signature.endsWith('00') ? '01' : '00'}` }),
      TEXT.keysetNotPinned],
  ];
  for (const [name, change, text] of rows) {
    test(name, async () => {
      const checks = createPackageChecks({ trust: keys.trust, subtle });
      await assert.rejects(checks.checkKeysetInPage(change(keys.keyset)), refused(text));
    });
  }

  test('a pinned keyset with a wrong eFuse digest or a bad signature is refused', async () => {
    const wrongDigest = signKeyset({ ...keys.keyset, sb_efuse_digest: tag('efuse') }, keys.sb, keys.ota);
    const badSignature = { ...keys.keyset, keyset_id: 'ffffffff-4b5a-6978-8796-a5b4c3d2e1f0' }; // old signatures
    const otaByStranger = signKeyset({ ...keys.keyset, keyset_id: 'eeeeeeee-4b5a-6978-8796-a5b4c3d2e1f0' }, keys.sb,
      keys.stranger);
    const checks = withPins([wrongDigest, badSignature, otaByStranger].map(keysetDigest));
    await assert.rejects(checks.checkKeysetInPage(wrongDigest), refused(TEXT.keysetSbDigest));
    await assert.rejects(checks.checkKeysetInPage(badSignature), refused(TEXT.keysetSignature));
    await assert.rejects(checks.checkKeysetInPage(otaByStranger), refused(TEXT.keysetSignature));
  });

  test('a keyset that passed once is answered from the cache; another Stage A key checks it again', async () => {
    const counter = countingSubtle();
    const checks = createPackageChecks({ trust: keys.trust, subtle: counter.subtle });
    assert.equal(await checks.checkKeysetInPage(keys.keyset), keysetDigest(keys.keyset));
    assert.equal(counter.verifies, 2);
    assert.equal(await checks.checkKeysetInPage(structuredClone(keys.keyset)), keysetDigest(keys.keyset));
    assert.equal(counter.verifies, 2);
    await checks.checkKeysetInPage(keys.keyset, keys.stranger.derHex);
    assert.equal(counter.verifies, 4);
  });
});

describe('public device profile', { timeout: 120000 }, () => {
  const checks = () => createPackageChecks({ trust: keys.trust, subtle });
  const bytesOf = (value) => new TextEncoder().encode(JSON.stringify(value));

  test('a signed profile of a Stage B receiver answers its record', async () => {
    for (const layout of [9, 10]) {
      const record = await checks().readPublicProfile(bytesOf(publicProfile(keys, { layout })));
      assert.equal(record.usb_layout, layout);
      assert.equal(record.device, sha(Buffer.from('02a1b2c3d4e5', 'hex')));
    }
    const file = new Blob([bytesOf(publicProfile(keys))]);
    assert.equal((await checks().readPublicProfile(file)).minimum_sequence, '5');
  });

  const rows = [
    ['an empty file', () => new Uint8Array(), TEXT.profileSize],
    ['a file of 65537 bytes', () => new Uint8Array(65537).fill(32), TEXT.profileSize],
    ['no JSON', () => new TextEncoder().encode('{'), TEXT.profileFormat],
    ['a fourth member', () => bytesOf({ ...publicProfile(keys), note: 1 }), TEXT.profileFormat],
    ['another schema', () => bytesOf({ ...publicProfile(keys), schema: 'TOVREN-SHW-PUBLIC-DEVICE-2' }), TEXT.profileFormat],
    ['a keyset that is not pinned',
      () => bytesOf(publicProfile(keys, { edit: (r) => { r.keyset = { ...r.keyset, keyset_id: 'a'.repeat(36) }; } })),
      TEXT.keysetNotPinned],
    ['a publisher that is not the OTA key',
      () => bytesOf(publicProfile(keys, { edit: (r) => { r.publisher_der = keys.keyset.sb_der; } })), TEXT.profileRoles],
    ['a Stage A layout', () => bytesOf(publicProfile(keys, { edit: (r) => { r.usb_layout = 5; } })), TEXT.profileRoles],
    ['another layout storage id',
      () => bytesOf(publicProfile(keys, { edit: (r) => { r.layout = profileOf(10).storage_id; } })), TEXT.profileBinding],
    ['a flash size of the other layout',
      () => bytesOf(publicProfile(keys, { edit: (r) => { r.flash_bytes = 16777216; } })), TEXT.profileBinding],
    ['a device id of another serial',
      () => bytesOf(publicProfile(keys, { edit: (r) => { r.device = sha(Buffer.from('02a1b2c3d4e6', 'hex')); } })),
      TEXT.profileBinding],
    ['a recipient digest of other bytes',
      () => bytesOf(publicProfile(keys, { edit: (r) => { r.recipient = tag('recipient'); } })), TEXT.profileBinding],
    ['a minimum sequence with a leading zero',
      () => bytesOf(publicProfile(keys, { edit: (r) => { r.minimum_sequence = '05'; } })), TEXT.profileBinding],
    ['a signature over other content', () => {
      const value = publicProfile(keys);
      value.record.minimum_sequence = '6';
      return bytesOf(value);
    }, TEXT.profileSignature],
  ];
  for (const [name, make, text] of rows) {
    test(name, async () => {
      await assert.rejects(checks().readPublicProfile(make()), refused(text));
    });
  }
});

describe('checkExperimentalSignedImage', { timeout: 120000 }, () => {
  // Stands in for the application image check of the upload module: version and the limit it was given.
  const limits = [];
  const inspectAppImage = (app, limit) => {
    limits.push(limit);
    if (app[0] !== 0xe9) throw new Error('请选择 ESP32-S3 应用固件，不支持整包、其他芯片或引导程序');
    const version = Buffer.from(app.subarray(48, 80)).toString('latin1').replace(/\0.*$/s, '');
    return { version, size: app.length, sha256: sha(app) };
  };
  const checks = () => createPackageChecks({ trust: keys.trust, subtle, inspectAppImage });

  test('a signed image of layouts 2, 3 and 4 passes against its trusted key digest', async () => {
    for (const [layout, version] of [[2, '1.2.3-otasig1'], [3, '10.0.12-nvslab1'], [4, '0.0.1-nvsboot1']]) {
      const { image, keyDigest } = experimentalImage(keys.stranger, { version });
      assert.deepEqual(await checks().checkExperimentalSignedImage(image, { trustedKeyDigest: keyDigest, layout }),
        { size: 69632, sha256: sha(image), signatureVerified: true, keyDigest, layout });
    }
    assert.deepEqual([...new Set(limits)], [1572864]);
  });

  const flipAt = (at) => (image) => {
    const copy = image.slice();
    copy[image.length - 4096 + at] ^= 1;
    return copy;
  };
  const rows = [
    ['layout 5', { layout: 5 }, TEXT.experimentalLayout],
    ['an upper-case key digest', { digest: (d) => d.toUpperCase() }, TEXT.experimentalKeyDigest],
    ['an image of 73728 bytes', { image: { size: 73728 } }, TEXT.experimentalSize],
    ['no application image', { image: { edit: (app) => { app[0] = 0; } } },
      '请选择 ESP32-S3 应用固件，不支持整包、其他芯片或引导程序'],
    ['a 16 MB image', { image: { flashNibble: 3 } }, TEXT.experimentalImage],
    ['no appended SHA-256', { image: { edit: (app) => { app[23] = 0; } } }, TEXT.experimentalImage],
    ['the version of another layout', { layout: 3 }, TEXT.experimentalImage],
    ['a version without the x.y.z part', { image: { version: '1.2-otasig1' } }, TEXT.experimentalImage],
    ['a sector of another version', { image: { editSector: (s) => { s[1] = 3; } } }, TEXT.experimentalSector],
    ['a second signature block', { image: { editSector: (s) => { s[1200] = 0xe7; } } }, TEXT.experimentalSector],
    ['a sector without its 0xFF tail', { image: { editSector: (s) => { s[3000] = 0; } } }, TEXT.experimentalSector],
    ['a sector whose CRC does not match', { after: flipAt(1196) }, TEXT.experimentalCrc],
    ['a key that is not the trusted one', { digest: () => tag('other key') }, TEXT.experimentalKey],
    ['a sector over another image', { image: { editSector: (s) => { s[4] ^= 1; } } }, TEXT.experimentalDigest],
    ['exponent 3', { image: { editSector: (s) => { s.writeUInt32LE(3, 420); } } }, TEXT.experimentalKeyParameters],
    ['an even modulus', { image: { editSector: (s) => { s[36] &= 0xfe; } } }, TEXT.experimentalKeyParameters],
    ['a modulus below 3072 bits', { image: { editSector: (s) => { s[419] &= 0x7f; } } }, TEXT.experimentalKeyParameters],
    ['a signature with one bit changed', { image: { editSector: (s) => { s[900] ^= 1; } } }, TEXT.experimentalSignature],
  ];
  for (const [name, row, text] of rows) {
    test(name, async () => {
      const { image, keyDigest } = experimentalImage(keys.stranger, row.image);
      const bytes = row.after ? row.after(image) : image;
      await assert.rejects(checks().checkExperimentalSignedImage(bytes, {
        trustedKeyDigest: row.digest ? row.digest(keyDigest) : keyDigest, layout: row.layout ?? 2,
      }), refused(text));
    });
  }
});
