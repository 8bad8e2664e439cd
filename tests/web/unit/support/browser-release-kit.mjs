// Signed channel releases, device and shard manifests and encrypted packages for the tests of the
// browser update client, signed with an Ed25519 key made here; the labels are the committed ones.
import { createHash, generateKeyPairSync, sign } from 'node:crypto';

import { readSettings } from '../../../../src/signed_updates/gen-trust.mjs';
import { STORAGE_PREFIX } from '../../../../web/src/updates/browser-updates.js';

export const NOW = 1_800_000_000;
export const A = 'https://a.example/u/';
export const B = 'https://b.example/u/';
export const D = `ab${'1'.repeat(62)}`;
export const EOTA = 'receiver-esp32s3-eota';
export const { labels } = readSettings();
const { publicKey, privateKey } = generateKeyPairSync('ed25519');
const publicKeyHex = publicKey.export({ format: 'der', type: 'spki' }).subarray(-32).toString('hex');
export const trust = { schema: 1, publicKeyHex, sources: [A, B], labels };
export const K = STORAGE_PREFIX + publicKeyHex;

export const sha = (bytes) => createHash('sha256').update(bytes).digest('hex');
export function signed(label, payload) {
  const bytes = Buffer.from(JSON.stringify(payload));
  const signature = sign(null, Buffer.concat([Buffer.from(label), bytes]), privateKey);
  return { schema: 1, payloadHex: bytes.toString('hex'), signatureHex: signature.toString('hex') };
}

export const consoleArtifact = (version = '0.4.39') => {
  const s = sha(Buffer.from(version));
  return { kind: 'console-linux-x86_64-appimage', version, path: `objects/${s}.appimage`, bytes: 1000, sha256: s };
};

// One signed channel release: payload, envelope and the digest its child manifests name.
export function release(sequence, { artifacts = [consoleArtifact()], sources = [A, B], note } = {}) {
  const payload = { product: 'tovren', schema: 1, sequence, issued: NOW - 60, expires: NOW + 86400, sources, artifacts };
  if (note) payload.artifacts = [consoleArtifact(note)];
  const envelope = signed(labels.channel, payload);
  return { payload, envelope, digest: sha(Buffer.from(envelope.payloadHex, 'hex')) };
}

// An encrypted package of device D: a 960-byte header with flags 1, a body and its catalog.
export function makePackage({ sequence = '9', layout = 5, fill = 7, recipient = 'c'.repeat(64) } = {}) {
  const header = Buffer.alloc(960, fill);
  header.writeUInt32LE(1, 12);
  const body = Buffer.alloc(5000, fill + 1);
  const pkg = Buffer.concat([header, body]);
  const catalog = Buffer.alloc(4096, fill + 2);
  const eota = {
    device_id: D, layout, sequence, recipient_id: recipient, image_sha256: 'd'.repeat(64), nvs_identity: 'e'.repeat(96),
    catalog: { path: `objects/${sha(catalog)}.bin`, bytes: 4096, sha256: sha(catalog) }, build: { family: 'stage-a' },
  };
  const artifact = { kind: EOTA, version: '1.2.3', path: `objects/${sha(pkg)}.eota`, bytes: pkg.length, sha256: sha(pkg), eota };
  return { header, body, pkg, catalog, artifact };
}

export const deviceManifest = (rel, artifacts) => signed(labels.device, {
  product: 'tovren', schema: 1, scope: 'device', sequence: rel.payload.sequence, issued: rel.payload.issued,
  expires: rel.payload.expires, device_id: D, channel_sha256: rel.digest, artifacts,
});

export function shardPayload(rel, p) {
  const { eota } = p.artifact;
  return {
    product: 'tovren', schema: 1, scope: 'shard', prefix: D.slice(0, 2), sequence: rel.payload.sequence,
    issued: rel.payload.issued, expires: rel.payload.expires, channel_sha256: rel.digest,
    releases: [{
      kind: EOTA, version: p.artifact.version, layout: eota.layout, image_sha256: eota.image_sha256,
      nvs_identity: eota.nvs_identity, build: eota.build, catalog: eota.catalog,
      body: { path: `objects/${sha(p.body)}.part`, bytes: p.body.length, sha256: sha(p.body) },
    }],
    entries: [{
      r: 0, device_id: D, recipient_id: eota.recipient_id, sequence: eota.sequence, sha256: sha(p.pkg),
      head_b64: p.header.toString('base64'),
    }],
  };
}
export const shardManifest = (rel, p, edit = () => {}) => {
  const payload = shardPayload(rel, p);
  edit(payload);
  return signed(labels.shard, payload);
};
