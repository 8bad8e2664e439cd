import { test } from 'node:test';
import assert from 'node:assert/strict';

import {
  checkArtifact, checkChannel, checkDeviceManifest, checkRollback, checkShardManifest, TEXTS,
} from '../../../web/src/updates/browser-rules.js';
import {
  A, B, consoleArtifact, D, makePackage, NOW, release, sha, shardPayload,
} from './support/browser-release-kit.mjs';

const edited = (value, edit) => {
  const copy = structuredClone(value);
  edit(copy);
  return copy;
};

test('channel payloads: time window, sources, artifact count and keys', () => {
  const base = release(8, { artifacts: [consoleArtifact(), makePackage().artifact] }).payload;
  const check = (p, options = { checkExpiry: true, now: NOW }) => () => checkChannel(p, 'aa', options);
  assert.doesNotThrow(check(base));
  const passing = [
    ['a window of exactly 90 days', (p) => { p.expires = p.issued + 7776000; }],
    ['issued 300 s ahead', (p) => { p.issued = NOW + 300; p.expires = NOW + 900; }],
    ['layouts 5 and 7 of one device', (p) => { p.artifacts.push(makePackage({ layout: 7 }).artifact); }],
  ];
  for (const [what, edit] of passing) assert.doesNotThrow(check(edited(base, edit)), what);
  const cases = [
    ['a window of 90 days and a second', (p) => { p.expires = p.issued + 7776001; }, TEXTS.channel],
    ['expired now', (p) => { p.expires = NOW; }, TEXTS.channel],
    ['issued 301 s ahead', (p) => { p.issued = NOW + 301; p.expires = NOW + 900; }, TEXTS.channel],
    ['sequence 0', (p) => { p.sequence = 0; }, TEXTS.channel],
    ['sequence beyond 32 bits', (p) => { p.sequence = 4294967296; }, TEXTS.channel],
    ['no artifacts', (p) => { p.artifacts = []; }, TEXTS.channel],
    ['one device and layout twice', (p) => { p.artifacts.push(makePackage({ sequence: '10' }).artifact); }, TEXTS.channel],
    ['an extra key', (p) => { p.extra = 1; }, TEXTS.fields],
    ['sources equal once normalised', (p) => { p.sources = [A, A.replace('https://a', 'HTTPS://A')]; }, TEXTS.sources],
    ['five sources', (p) => { p.sources = [1, 2, 3, 4, 5].map((n) => `https://s${n}.example/u/`); }, TEXTS.sources],
    ['a plain http source', (p) => { p.sources = ['http://a.example/u/']; }, TEXTS.sources],
    ['an artifact of another kind', (p) => { p.artifacts[0].kind = 'receiver-esp32s3-4mb-ota1'; }, TEXTS.artifact],
  ];
  for (const [what, edit, text] of cases) assert.throws(check(edited(base, edit)), { message: text }, what);
  // Without the expiry check an expired channel reads (the stored root).
  assert.doesNotThrow(check(edited(base, (p) => { p.expires = NOW; }), {}));
});

test('artifacts: sizes, versions, chunks and the encrypted target', () => {
  const eota = makePackage().artifact;
  const shard = (edit) => {
    const a = edited(eota, (x) => {
      x.chunks = [{ path: `objects/${'1'.repeat(64)}.part`, bytes: 960, sha256: '1'.repeat(64) },
        { path: `objects/${'2'.repeat(64)}.part`, bytes: x.bytes - 960, sha256: '2'.repeat(64) }];
    });
    return edited(a, edit);
  };
  assert.doesNotThrow(() => checkArtifact(shard(() => {})));
  assert.doesNotThrow(() => checkArtifact(edited(eota, (a) => { a.eota.sequence = '18446744073709551615'; })));
  const cases = [
    ['console version with a suffix', edited(consoleArtifact(), (a) => { a.version = '1.2.3-beta'; }), TEXTS.consoleVersion],
    ['version of 32 characters', edited(eota, (a) => { a.version = `1.2.3-${'a'.repeat(26)}`; }), TEXTS.artifact],
    ['two-part version', edited(eota, (a) => { a.version = '1.2'; }), TEXTS.artifact],
    ['upper-case digest', edited(eota, (a) => { a.sha256 = a.sha256.toUpperCase(); }), TEXTS.artifact],
    ['an encrypted package too large', edited(eota, (a) => { a.bytes = 1579969; }), TEXTS.artifact],
    ['console without eota key rule', edited(consoleArtifact(), (a) => { a.eota = eota.eota; }), TEXTS.artifact],
    ['first chunk of 961 bytes', shard((a) => { a.chunks[0].bytes = 961; a.chunks[1].bytes -= 1; }), TEXTS.chunkCount],
    ['one chunk', shard((a) => { a.chunks.pop(); }), TEXTS.chunkCount],
    ['chunk path', shard((a) => { a.chunks[1].path = a.chunks[1].path.replace('.part', '.bin'); }), TEXTS.chunk],
    ['chunks short of the whole', shard((a) => { a.chunks[1].bytes -= 1; }), TEXTS.chunkTotal],
    ['sequence with a leading zero', edited(eota, (a) => { a.eota.sequence = '09'; }), TEXTS.sequence],
    ['sequence beyond 64 bits', edited(eota, (a) => { a.eota.sequence = '18446744073709551616'; }), TEXTS.sequence],
    ['sequence zero', edited(eota, (a) => { a.eota.sequence = '0'; }), TEXTS.sequence],
    ['layout 6', edited(eota, (a) => { a.eota.layout = 6; }), TEXTS.identity],
    ['layout 9 without its keyset', edited(eota, (a) => { a.eota.layout = 9; }), TEXTS.identity],
    ['family on layout 5', edited(eota, (a) => { a.eota.family = 'stage-b'; a.eota.keyset = {}; }), TEXTS.identity],
    ['short NVS identity', edited(eota, (a) => { a.eota.nvs_identity = 'e'.repeat(94); }), TEXTS.identity],
    ['catalog of 4095 bytes', edited(eota, (a) => { a.eota.catalog.bytes = 4095; }), TEXTS.catalog],
  ];
  for (const [what, artifact, text] of cases) assert.throws(() => checkArtifact(artifact), { message: text }, what);
});

test('roll-back between two channels: sources kept, console targets kept and not older', () => {
  const old = release(7, { artifacts: [consoleArtifact('0.4.39')] }).payload;
  const next = (edit) => edited(release(8, { artifacts: [consoleArtifact('0.4.40')] }).payload, edit);
  assert.doesNotThrow(() => checkRollback(next(() => {}), 'bb', old, 'aa'));
  assert.doesNotThrow(() => checkRollback(next((p) => { p.sources = [B]; }), 'bb', old, 'aa'));
  const cases = [
    ['no old source kept', next((p) => { p.sources = ['https://c.example/u/']; }), TEXTS.sourceMigration],
    ['console target dropped', next((p) => { p.artifacts = [makePackage().artifact]; }), TEXTS.consoleMissing],
    ['console version lower', next((p) => { p.artifacts = [consoleArtifact('0.4.38')]; }), TEXTS.consoleRollback],
    ['same version, other bytes', next((p) => { p.artifacts = [{ ...consoleArtifact('0.4.39'), bytes: 1001 }]; }),
      TEXTS.consoleRollback],
  ];
  for (const [what, p, text] of cases) assert.throws(() => checkRollback(p, 'bb', old, 'aa'), { message: text }, what);
  assert.throws(() => checkRollback(edited(old, (p) => { p.sequence = 6; }), 'cc', old, 'aa'), { code: 'ROOT_ROLLBACK' });
});

test('device and shard manifests bound to their channel', async () => {
  const rel = release(8);
  const p = makePackage();
  const bound = { channel: rel.payload, channelSha256: rel.digest, deviceId: D, layout: 5, now: NOW };
  const device = (edit) => edited({
    product: 'tovren', schema: 1, scope: 'device', sequence: 8, issued: rel.payload.issued, expires: rel.payload.expires,
    device_id: D, channel_sha256: rel.digest, artifacts: [p.artifact],
  }, edit);
  assert.deepEqual(checkDeviceManifest(device(() => {}), bound), p.artifact);
  for (const [what, edit] of [
    ['sequence one ahead of the channel', (m) => { m.sequence = 9; }],
    ['five artifacts', (m) => { m.artifacts = [5, 7, 9, 10, 5].map(() => p.artifact); }],
    ['an artifact of another device', (m) => { m.artifacts[0].eota.device_id = 'cd'.repeat(32); }],
    ['a null build', (m) => { m.artifacts[0].eota.build = null; }],
    ['another channel digest', (m) => { m.channel_sha256 = 'a'.repeat(64); }],
  ]) assert.throws(() => checkDeviceManifest(device(edit), bound), { message: TEXTS.device }, what);

  const shard = (edit) => edited(shardPayload(rel, p), edit);
  const found = await checkShardManifest(shard(() => {}), bound);
  assert.equal(found.artifact.bytes, 5960);
  assert.deepEqual(Buffer.from(found.header), p.header);
  assert.equal(found.artifact.chunks[0].sha256, sha(p.header));
  const flags2 = Buffer.from(p.header);
  flags2.writeUInt32LE(2, 12);
  const cases = [
    ['17 releases', (m) => { m.releases = Array(17).fill(m.releases[0]); }, TEXTS.shard],
    ['no entries', (m) => { m.entries = []; }, TEXTS.shard],
    ['another prefix', (m) => { m.prefix = 'cd'; }, TEXTS.shard],
    ['header of 1279 characters', (m) => { m.entries[0].head_b64 = m.entries[0].head_b64.slice(1); }, TEXTS.shardHeaderEncoding],
    ['header ending in =', (m) => { m.entries[0].head_b64 = `${m.entries[0].head_b64.slice(0, -1)}=`; }, TEXTS.shardHeaderEncoding],
    ['header flags 2', (m) => { m.entries[0].head_b64 = flags2.toString('base64'); }, TEXTS.shardHeaderFormat],
    ['two entries of one device and layout', (m) => { m.entries.push({ ...m.entries[0], sha256: 'f'.repeat(64) }); },
      TEXTS.shardDuplicate],
    ['a release no entry uses', (m) => { m.releases.push(m.releases[0]); }, TEXTS.shardUnreferenced],
    ['a null build', (m) => { m.releases[0].build = null; }, TEXTS.shardRelease],
    ['body path', (m) => { m.releases[0].body.path = 'objects/x.part'; }, TEXTS.shardBody],
    ['entry of another prefix', (m) => { m.entries[0].device_id = `cd${D.slice(2)}`; }, TEXTS.shardPrefix],
    ['entry past the releases', (m) => { m.entries[0].r = 1; }, TEXTS.shardPrefix],
    ['entry sequence', (m) => { m.entries[0].sequence = '007'; }, TEXTS.identity],
    ['a body of 20 MiB', (m) => { m.releases[0].body.bytes = 20971520; }, TEXTS.artifact],
    ['an extra entry key', (m) => { m.entries[0].extra = 1; }, TEXTS.fields],
  ];
  for (const [what, edit, text] of cases) await assert.rejects(checkShardManifest(shard(edit), bound), { message: text }, what);
  await assert.rejects(checkShardManifest(shard(() => {}), { ...bound, layout: 7 }), { message: TEXTS.noTarget });
});
