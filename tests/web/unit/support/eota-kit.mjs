// Builds encrypted receiver packages, candidate catalogs, Stage B keysets and public device
// profiles for the page checks, signed with RSA-3072 keys made here (node:crypto, not Web Crypto,
// so the signing side does not share code with the checks). The byte layout follows the native
// test kit (tests/support/signed_updates/release_kit.h); every field sits in a spec that a test
// changes before building.
import { constants, createHash, generateKeyPair, sign } from 'node:crypto';
import { promisify } from 'node:util';

import { packageTrust, readSettings } from '../../../../src/signed_updates/gen-trust.mjs';

export const settings = readSettings();
const generate = promisify(generateKeyPair);
export const sha = (bytes) => createHash('sha256').update(bytes).digest('hex');
const bytesOf = (hexText) => Buffer.from(hexText, 'hex');

export async function rsaKey() {
  const { privateKey, publicKey } = await generate('rsa', { modulusLength: 3072, publicExponent: 65537 });
  const der = publicKey.export({ type: 'spki', format: 'der' });
  if (der.length !== 422) throw new Error('unexpected key size');
  return { privateKey, derHex: der.toString('hex'), der };
}

export const pss = (key, message) => sign('sha256', message, {
  key: key.privateKey, padding: constants.RSA_PKCS1_PSS_PADDING, saltLength: 32,
});

// Keys sorted, compact; the keyset strings are plain ASCII.
const sortedJson = (v) => (v && typeof v === 'object' && !Array.isArray(v)
  ? `{${Object.keys(v).sort().map((k) => `${JSON.stringify(k)}:${sortedJson(v[k])}`).join(',')}}`
  : JSON.stringify(v));

// The secure-boot key digest by modular inverse through exponentiation, not Newton steps.
export function efuseDigest(derHex) {
  const n = BigInt(`0x${derHex.slice(66, 66 + 768)}`);
  const m32 = 1n << 32n;
  let inv = 1n;
  let base = n % m32;
  for (let e = (1n << 30n) - 1n; e > 0n; e >>= 1n) { // n^(2^30 - 1) is n's inverse modulo 2^32
    if (e & 1n) inv = (inv * base) % m32;
    base = (base * base) % m32;
  }
  const le = (value, length) => Buffer.from(value.toString(16).padStart(2 * length, '0'), 'hex').reverse();
  let rr = 1n;
  for (let i = 0; i < 6144; i += 1) rr = (rr * 2n) % n;
  return sha(Buffer.concat([le(n, 384), le(65537n, 4), le(rr, 384), le((m32 - inv) % m32, 4)]));
}

export const keysetLabel = Buffer.concat([Buffer.from(settings.stageB.keysetLabel), Buffer.alloc(1)]);

export function signKeyset(keyset, sbKey, otaKey) {
  const { sb_signature: _s, ota_signature: _o, ...signedForm } = keyset;
  const message = Buffer.concat([keysetLabel, Buffer.from(sortedJson(signedForm))]);
  return { ...keyset, sb_signature: pss(sbKey, message).toString('hex'), ota_signature: pss(otaKey, message).toString('hex') };
}

export const keysetDigest = (keyset) => sha(Buffer.from(sortedJson(keyset)));

// One set of keys for a test file: Stage A publisher, Stage B secure-boot and OTA keys.
export async function makeKeys() {
  const [stageA, sb, ota, stranger] = await Promise.all([rsaKey(), rsaKey(), rsaKey(), rsaKey()]);
  const keyset = signKeyset({
    schema: 'TOVREN-SHW-KEYSET-1', keyset_id: '0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0', test_only: false,
    sb_der: sb.derHex, ota_der: ota.derHex, sb_efuse_digest: efuseDigest(sb.derHex), sb_signature: '', ota_signature: '',
  }, sb, ota);
  // The committed profiles and labels with this file's Stage A key and keyset pin.
  const trust = packageTrust({ ...settings, stageB: { ...settings.stageB, stageAKeyHex: stageA.derHex,
    pins: [keysetDigest(keyset)] } });
  return { stageA, sb, ota, stranger, keyset, trust };
}

export const profileOf = (layout, second = false) => settings.stageB.profiles.filter((p) => p.usb_layout === layout)[second ? 1 : 0];
export const tag = (text) => sha(Buffer.from(text));

// A package spec for one receiver; `signer` is the publisher key (Stage A or the keyset's OTA key).
export function packageSpec(keys, { layout = 5, second = false, width = 69632, sequence = 7n } = {}) {
  const profile = profileOf(layout, second);
  const deviceId = tag(`device ${layout}`);
  const image = tag(`image ${layout}`);
  return {
    signer: layout === 9 || layout === 10 ? keys.ota : keys.stageA,
    header: {
      magic: 'QKENC001', version: 1, flags: 0, storage: 'TOVREN-S3-4M', deviceId, recipientId: tag(`recipient ${layout}`),
      storageId: profile.storage_id, imageSha256: image, sequence, width, chunkSize: 4096, chunkCount: width / 4096,
      reserved: 0, signature: null, extra: 0,
    },
    catalog: {
      magic: 'QKCAT001', version: 1, count: null, nvsIdentity: profile.nvs_identity,
      entries: [{ size: width, bound: 288, digest: image }], fillByte: 0xff, gapByte: 0, signature: null,
    },
  };
}

export const packageLabel = Buffer.concat([Buffer.from(settings.pageLabels.encryptedPackage), Buffer.alloc(1)]);

export function buildHeader(spec, signer) {
  const s = spec.header;
  const h = Buffer.alloc(960);
  h.write(s.magic, 0, 'latin1');
  h.writeUInt32LE(s.version, 8);
  h.writeUInt32LE(s.flags, 12);
  h.write(s.storage, 16, 'latin1');
  bytesOf(s.deviceId).copy(h, 32);
  bytesOf(s.recipientId).copy(h, 64);
  bytesOf(s.storageId).copy(h, 96);
  bytesOf(s.imageSha256).copy(h, 128);
  h.writeBigUInt64LE(s.sequence, 160);
  h.writeUInt32LE(s.width, 168);
  h.writeUInt32LE(s.chunkSize, 172);
  h.writeUInt32LE(s.chunkCount, 176);
  h.writeUInt32LE(s.reserved, 188);
  (s.signature ?? pss(signer, Buffer.concat([packageLabel, h.subarray(0, 576)]))).copy(h, 576);
  return h;
}

export function buildCatalog(spec, signer) {
  const s = spec.catalog;
  const c = Buffer.alloc(4096);
  c.write(s.magic, 0, 'latin1');
  c.writeUInt32LE(s.version, 8);
  c.writeUInt32LE(s.count ?? s.entries.length, 12);
  bytesOf(s.nvsIdentity).copy(c, 16);
  c.fill(s.gapByte, 64 + 40 * s.entries.length, 144);
  s.entries.forEach((e, k) => {
    c.writeUInt32LE(e.size, 64 + 40 * k);
    c.writeUInt32LE(e.bound, 68 + 40 * k);
    bytesOf(e.digest).copy(c, 72 + 40 * k);
  });
  c.fill(s.fillByte, 528);
  (s.signature ?? pss(signer, c.subarray(0, 144))).copy(c, 144);
  return c;
}

// Header, stand-in ciphertext (w + 16 per chunk) and catalog; `extra` bytes make the package longer.
export function build(spec) {
  const header = buildHeader(spec, spec.signer);
  const body = Buffer.alloc(spec.header.width + 16 * (spec.header.width / 4096) + spec.header.extra, 0x5a);
  return { pkg: new Uint8Array(Buffer.concat([header, body])), catalog: new Uint8Array(buildCatalog(spec, spec.signer)) };
}

// The signed target the native side hands over for the package (an EncryptedTarget).
export function targetFor(spec, keys, layout) {
  const stageB = layout === 9 || layout === 10;
  const profile = settings.stageB.profiles.find((p) => p.usb_layout === layout && p.storage_id === spec.header.storageId &&
    p.nvs_identity === spec.catalog.nvsIdentity);
  const certificate = stageB ? keysetDigest(keys.keyset) : sha(keys.stageA.der);
  return {
    device_id: spec.header.deviceId, layout, sequence: spec.header.sequence.toString(), recipient_id: spec.header.recipientId,
    image_sha256: spec.header.imageSha256, nvs_identity: spec.catalog.nvsIdentity,
    catalog: { path: 'objects/x.bin', bytes: 4096, sha256: 'a'.repeat(64) },
    ...(stageB ? { family: 'stage-b', keyset: keys.keyset } : {}),
    build: { ...profile, certificate_sha256: certificate },
  };
}

export const profileLabel = Buffer.concat([Buffer.from(settings.pageLabels.publicProfile), Buffer.alloc(1)]);

// A signed public device profile of a Stage B receiver.
export function publicProfile(keys, { layout = 9, serial = '02a1b2c3d4e5', edit = () => {} } = {}) {
  const profile = profileOf(layout);
  const recipientDer = keys.stranger.derHex;
  const record = {
    keyset: keys.keyset, family: 'stage-b', publisher_der: keys.keyset.ota_der, usb_layout: layout,
    layout: profile.storage_id, nvs_identity: profile.nvs_identity, flash_bytes: layout === 9 ? 4194304 : 16777216,
    serial, device: sha(bytesOf(serial)), recipient_der: recipientDer, recipient: sha(bytesOf(recipientDer)),
    minimum_sequence: '5',
  };
  edit(record);
  const value = { schema: 'TOVREN-SHW-PUBLIC-DEVICE-1', record };
  const message = Buffer.concat([profileLabel, Buffer.from(sortedJson(value))]);
  return { ...value, signature: pss(keys.ota, message).toString('hex') };
}

// Reflected CRC-32 with initial and final inversion, bit by bit.
export function crc32(bytes) {
  let crc = 0xffffffff;
  for (const v of bytes) {
    crc ^= v;
    for (let k = 0; k < 8; k += 1) crc = crc & 1 ? (crc >>> 1) ^ 0xedb88320 : crc >>> 1;
  }
  return (crc ^ 0xffffffff) >>> 0;
}

// An experimental application image (what the application image check reads is in `app`)
// closed by a one-signature ESP32 Secure Boot V2 sector made with `key`.
export function experimentalImage(key, { size = 69632, version = '1.2.3-otasig1', flashNibble = 2, edit = () => {},
  editSector = () => {} } = {}) {
  const app = Buffer.alloc(size - 4096, 0x33);
  app[0] = 0xe9;
  app[3] = (flashNibble << 4) | 0x0f;
  app[23] = 1;
  app.fill(0, 48, 80);
  app.write(version, 48, 'latin1');
  edit(app);
  const n = BigInt(`0x${key.derHex.slice(66, 66 + 768)}`);
  const le = (value, length) => Buffer.from(value.toString(16).padStart(2 * length, '0'), 'hex').reverse();
  const sector = Buffer.alloc(4096, 0xff);
  sector.fill(0, 0, 1216);
  sector[0] = 0xe7;
  sector[1] = 2;
  Buffer.from(sha(app), 'hex').copy(sector, 4);
  le(n, 384).copy(sector, 36);
  sector.writeUInt32LE(65537, 420);
  le((1n << 6144n) % n, 384).copy(sector, 424);
  pss(key, app).reverse().copy(sector, 812);
  editSector(sector);
  sector.writeUInt32LE(crc32(sector.subarray(0, 1196)), 1196);
  return { image: new Uint8Array(Buffer.concat([app, sector])), keyDigest: sha(sector.subarray(36, 812)) };
}
