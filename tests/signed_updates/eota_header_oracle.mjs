// The native header binding and the pages' package check over the same bytes: packages, catalogs
// and signed targets built by the page test kit, changed one field at a time, must be accepted by
// both or refused by both, each with its own text.
// Usage: node eota_header_oracle.mjs <native driver>
import { execFileSync } from 'node:child_process';
import { webcrypto } from 'node:crypto';

import { createPackageChecks, TEXT } from '../../web/src/updates/encrypted-package.js';
import { build, makeKeys, packageSpec, profileOf, sha, tag, targetFor } from '../web/unit/support/eota-kit.mjs';

const NATIVE = {
  header: '密文头与签名清单不匹配',
  catalog: '签名目录与清单不匹配',
  bounds: '目录边界无效',
  authorisation: '目录未唯一授权密文镜像',
  storage: 'Exact storage family mismatch',
  length: '密文/目录长度或摘要不匹配',
  notPinned: 'Stage B certificate not pinned',
  unknownProfile: 'Unknown HMAC/NVS/storage family',
};

const keys = await makeKeys();
const pins = keys.trust.pins;

// Each row: what it shows, the layout, the change, the pages' text and the native text (null: accepted).
const rows = [
  ['a layout 5 package', 5, () => {}, null, null],
  ['a layout 7 package on its first storage id', 7, () => {}, null, null],
  ['a layout 7 package on its second storage id', 7, () => {}, null, null, { second: true }],
  ['a layout 9 package', 9, () => {}, null, null],
  ['a layout 10 package', 10, () => {}, null, null],
  ['the largest image on the 65536 step', 5, () => {}, null, null, { width: 4096 + 23 * 65536 }],
  ['a chunk count one too low', 5, (s) => { s.header.chunkCount -= 1; }, TEXT.headerFields, NATIVE.header],
  ['an image of 73728 bytes', 5, (s) => { s.header.width = 73728; s.header.chunkCount = 18; }, TEXT.headerFields,
    NATIVE.header],
  ['a package one byte longer', 5, (s) => { s.header.extra = 1; }, TEXT.headerFields, NATIVE.header],
  ['another magic', 5, (s) => { s.header.magic = 'QKENC002'; }, TEXT.notOurs, NATIVE.header],
  ['flags 2', 5, (s) => { s.header.flags = 2; }, TEXT.notOurs, NATIVE.header],
  ['another storage name', 5, (s) => { s.header.storage = 'TOVREN-S3-8M'; }, TEXT.notOurs, NATIVE.header],
  ['a reserved word that is not zero', 5, (s) => { s.header.reserved = 1; }, TEXT.notOurs, NATIVE.header],
  ['a storage id of layout 7 for a layout 5 target', 5, (s) => { s.header.storageId = profileOf(7).storage_id; },
    TEXT.otherDevice, NATIVE.storage],
  ['a header for another device', 5, (s) => { s.header.deviceId = tag('other device'); }, TEXT.otherDevice,
    NATIVE.header],
  ['a header for another recipient', 5, (s) => { s.header.recipientId = tag('other recipient'); },
    `${TEXT.targetMismatch}recipient_id`, NATIVE.header],
  ['a header with another sequence', 5, (s) => { s.header.sequence = 8n; }, `${TEXT.targetMismatch}sequence`,
    NATIVE.header],
  ['a header naming another image', 5, (s) => { s.header.imageSha256 = tag('other image'); },
    TEXT.catalogAuthorisation, NATIVE.header],
  ['a catalog with another magic', 5, (s) => { s.catalog.magic = 'QKCAT002'; }, TEXT.catalogFrame, NATIVE.catalog],
  ['a catalog of three entries', 5, (s) => { s.catalog.count = 3; }, TEXT.catalogFrame, NATIVE.catalog],
  ['a catalog with bytes after its entries', 5, (s) => { s.catalog.gapByte = 1; }, TEXT.catalogFrame, NATIVE.catalog],
  ['a catalog without its 0xFF fill', 5, (s) => { s.catalog.fillByte = 0xfe; }, TEXT.catalogFrame, NATIVE.catalog],
  ['a catalog of another layout 5 identity', 5, (s) => { s.catalog.nvsIdentity = profileOf(5, true).nvs_identity; },
    `${TEXT.targetMismatch}nvs_identity`, NATIVE.catalog],
  ['a catalog entry with bound 287', 5, (s) => { s.catalog.entries[0].bound = 287; }, TEXT.catalogBounds, NATIVE.bounds],
  ['a catalog entry of 69631 bytes', 5, (s) => { s.catalog.entries.push({ size: 69631, bound: 288, digest: tag('x') }); },
    TEXT.catalogBounds, NATIVE.bounds],
  ['two catalog entries naming the image', 5,
    (s) => { s.catalog.entries.push({ ...s.catalog.entries[0], bound: 300 }); }, TEXT.catalogAuthorisation,
    NATIVE.authorisation],
  ['no catalog entry naming the image', 5, (s) => { s.catalog.entries[0].size = 135168; }, TEXT.catalogAuthorisation,
    NATIVE.authorisation],
  ['a layout 9 catalog naming the layout 10 identity', 9, (s) => { s.catalog.nvsIdentity = profileOf(10).nvs_identity; },
    TEXT.nvsFamily, NATIVE.catalog],
  ['a layout 9 keyset that is not pinned', 9, () => {}, TEXT.keysetNotPinned, NATIVE.notPinned, { pins: [] }],
];

const pageResults = [];
const cases = [];
for (const [name, layout, edit, , , options = {}] of rows) {
  const spec = packageSpec(keys, { layout, second: options.second, width: options.width });
  // The target is what was signed for the unchanged package.
  const target = targetFor(spec, keys, layout);
  edit(spec);
  const { pkg, catalog } = build(spec);
  // The Stage A certificate of the two sides differs (the pages sign with a test Stage A key), so
  // Stage A targets carry no build description here.
  if (layout < 9) delete target.build;
  // A changed catalog is the one the signed target names, so both sides get past its digest.
  const eota = { ...target, catalog: { path: `objects/${sha(catalog)}.bin`, bytes: 4096, sha256: sha(catalog) } };
  const artifact = { kind: 'receiver-esp32s3-eota', version: '1.4.0', path: `objects/${sha(pkg)}.eota`, bytes: pkg.length,
    sha256: sha(pkg), eota };
  const rowPins = options.pins ?? pins;
  cases.push({ artifact, header: Buffer.from(pkg.subarray(0, 960)).toString('hex'), total: pkg.length,
    catalog: Buffer.from(catalog).toString('hex'), pins: rowPins });
  const checks = createPackageChecks({ trust: { ...keys.trust, pins: rowPins }, subtle: webcrypto.subtle });
  pageResults.push(await checks.inspectEncrypted(pkg, catalog, { deviceId: target.device_id, layout,
    expectedTarget: eota }).then(() => null, (e) => e.message));
  if (!name) throw new Error('unnamed row');
}

const [driver] = process.argv.slice(2);
const native = JSON.parse(execFileSync(driver, { input: JSON.stringify(cases), encoding: 'utf8', maxBuffer: 1 << 26 }));
if (native.length !== rows.length) throw new Error(`driver answered ${native.length} of ${rows.length}`);

let failures = 0;
rows.forEach(([name, , , pageText, nativeText], i) => {
  const gotNative = native[i].ok ? null : native[i].error;
  if (pageResults[i] !== pageText || gotNative !== nativeText) {
    failures += 1;
    console.error(`${name}: pages ${JSON.stringify(pageResults[i])} (want ${JSON.stringify(pageText)}), ` +
      `native ${JSON.stringify(gotNative)} (want ${JSON.stringify(nativeText)})`);
  }
});
if (failures) process.exit(1);
console.log(`${rows.length} cases: the pages and the native header binding agree`);
