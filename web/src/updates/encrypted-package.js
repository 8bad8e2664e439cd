// The pages' own checks of an encrypted receiver package before it is uploaded: the signed
// 960-byte header and the signed 4096-byte candidate catalog against the target receiver, the
// publisher key of its trust stage and, for Stage B receivers, its keyset. The pages repeat the
// console's binding because they also take local files. Nothing here decrypts anything.
//
//   const checks = createPackageChecks({ trust, subtle?, inspectAppImage? });
//   checks.envelopeHeader(bytes, totalSize?) -> header record
//   await checks.inspectEncrypted(pkg, catalog, options) -> inspection
//   await checks.checkKeysetInPage(keyset, stageAKeyHex?) -> keyset digest
//   await checks.readPublicProfile(file) / checks.checkPublicProfile(value) -> profile record
//   await checks.checkExperimentalSignedImage(image, { trustedKeyDigest, layout })
//
// `trust` is the generated PACKAGE_TRUST of '@tovren/update-trust' (tests pass their own).
// Every refusal is thrown as an Error whose message is the text the dialog shows.

export const HEADER_BYTES = 960;
export const CATALOG_BYTES = 4096;
export const IMAGE_MIN_BYTES = 69632;
export const IMAGE_MAX_BYTES = 1572864;
export const CHUNK_BYTES = 4096;
const IMAGE_STEP = 65536;
const CHUNK_OVERHEAD = 16;
export const MAX_EOTA = HEADER_BYTES + IMAGE_MAX_BYTES + CHUNK_OVERHEAD * (IMAGE_MAX_BYTES / CHUNK_BYTES);
const HEADER_SIGNED_BYTES = 576;
const CATALOG_SIGNED_BYTES = 144;
const CATALOG_FILL_START = 528;
const RSA3072_BYTES = 384;
const PROFILE_MAX_BYTES = 65536;
const U64_MAX = (1n << 64n) - 1n;

export const STORAGE_NAME_HEX = '544f5652454e2d53332d344d00000000'; // "TOVREN-S3-4M" and four zero bytes
export const KEYSET_SCHEMA = 'TOVREN-SHW-KEYSET-1';
export const PUBLIC_PROFILE_SCHEMA = 'TOVREN-SHW-PUBLIC-DEVICE-1';
export const STAGE_B_FAMILY = 'stage-b';
const STAGE_B_LAYOUTS = [9, 10];
const KEYSET_KEYS = ['schema', 'keyset_id', 'test_only', 'sb_der', 'ota_der', 'sb_efuse_digest', 'sb_signature',
  'ota_signature'];
const PROFILE_KEYS = ['record', 'schema', 'signature'];
const RSA3072_HEAD = '308201a2300d06092a864886f70d01010105000382018f003082018a0282018100';
const RSA_E65537 = '0203010001';
const RSA3072_KEY = new RegExp(`^${RSA3072_HEAD}[0-9a-f]{768}${RSA_E65537}$`);
const KEY_CACHE_MAX = 32;
const CATALOG_CACHE_MAX = 64;
const EXPERIMENTAL_SUFFIX = { 2: '-otasig1', 3: '-nvslab1', 4: '-nvsboot1' };

export const TEXT = Object.freeze({
  macRequired: '此 USB 模式未公开 MAC，请填写目标板的 12 位 MAC；维护模式会再次核对',
  sequence: 'OTA 序号须为 uint64 十进制字符串',
  badHex: '无效的十六进制标识',
  packageSize: '密文包大小无效',
  notOurs: '不是本项目的密文 OTA 包',
  headerFields: '密文头 layout、序号或长度无效',
  stageBRole: 'Stage B requires its OTA signing role',
  stageAFixed: 'Stage A publisher is fixed',
  otherDevice: '密文包不属于此设备或容量',
  oldSequence: '拒绝旧 OTA 序号',
  catalogSize: '请选择完整 candidate-catalog.bin',
  catalogFrame: '签名目录结构无效',
  catalogProduct: '签名目录产品不匹配',
  nvsFamily: 'NVS trust family mismatch',
  certificateMetadata: 'Stage B certificate metadata mismatch',
  buildDescription: '构建家族/HMAC slot/NVS派生域/storage不匹配',
  buildMismatch: 'Signed build family mismatch',
  catalogBounds: '目录镜像边界无效',
  catalogAuthorisation: '目录未唯一授权此密文镜像',
  rsa3072: '需要 RSA-3072 固件发布者',
  signature: '密文包或目录 RSA-PSS 签名校验失败',
  targetMismatch: '签名清单与密文内容不一致：',
  keysetRoles: 'Stage B certificate family/roles invalid',
  keysetKeys: 'Stage B requires canonical RSA3072 keys',
  keysetSignatureBounds: 'Stage B certificate signature bounds',
  keysetNotPinned: 'Stage B certificate is not explicitly pinned',
  keysetSbDigest: 'Stage B SB digest mismatch',
  keysetSignature: 'Stage B certificate signature invalid',
  profileSize: 'Stage B 公开档案大小无效',
  profileFormat: 'Stage B public profile format',
  profileRoles: 'Stage B public profile roles',
  profileBinding: 'Stage B public device/domain binding',
  profileSignature: 'Stage B public profile signature',
  experimentalLayout: '不支持的实验布局',
  experimentalKeyDigest: '必须提供独立可信的 RSA 公钥摘要',
  experimentalSize: '签名实验镜像长度或安全填充不正确',
  experimentalImage: '请选择对应布局的 4 MB 软件签名实验镜像',
  experimentalSector: '不支持的签名块结构；实验版只允许一个 RSA 签名',
  experimentalCrc: '签名块 CRC 校验失败',
  experimentalKey: '签名公钥不受信任',
  experimentalDigest: '签名覆盖的镜像摘要不匹配',
  experimentalKeyParameters: '不支持的 RSA 公钥参数',
  experimentalSignature: 'RSA-PSS 签名校验失败',
});

const fail = (text) => {
  throw new Error(text);
};

// ---- small helpers ----

const encoder = new TextEncoder();
const utf8 = (text) => encoder.encode(text);
const isPlainObject = (v) => v !== null && typeof v === 'object' && !Array.isArray(v);
const isLowerHex = (text, digits) => typeof text === 'string' && text.length === digits && /^[0-9a-f]*$/.test(text);

function asBytes(value) {
  if (value instanceof Uint8Array) return value;
  if (value instanceof ArrayBuffer) return new Uint8Array(value);
  if (ArrayBuffer.isView(value)) return new Uint8Array(value.buffer, value.byteOffset, value.byteLength);
  return null;
}

export const concat = (...parts) => {
  const out = new Uint8Array(parts.reduce((n, p) => n + p.length, 0));
  let at = 0;
  for (const p of parts) {
    out.set(p, at);
    at += p.length;
  }
  return out;
};

const sameBytes = (a, b) => a.length === b.length && a.every((v, i) => v === b[i]);
const u32 = (bytes, at) => new DataView(bytes.buffer, bytes.byteOffset, bytes.byteLength).getUint32(at, true);
const u64 = (bytes, at) => new DataView(bytes.buffer, bytes.byteOffset, bytes.byteLength).getBigUint64(at, true);
const isZero = (bytes) => bytes.every((v) => v === 0);

const defaultSubtle = () => globalThis.crypto?.subtle ?? fail('浏览器不支持 Web Crypto');

export function hex(bytes) {
  const b = asBytes(bytes) ?? fail(TEXT.badHex);
  let out = '';
  for (const v of b) out += v.toString(16).padStart(2, '0');
  return out;
}

// Lower-case digit pairs only.
export function unhex(text) {
  if (typeof text !== 'string' || text.length % 2 !== 0 || !/^[0-9a-f]*$/.test(text)) fail(TEXT.badHex);
  const out = new Uint8Array(text.length / 2);
  for (let i = 0; i < out.length; i += 1) out[i] = parseInt(text.slice(2 * i, 2 * i + 2), 16);
  return out;
}

export async function sha256(bytes, subtle = defaultSubtle()) {
  return hex(new Uint8Array(await subtle.digest('SHA-256', asBytes(bytes) ?? fail(TEXT.badHex))));
}

// A decimal u64 without leading zeros ("0" allowed), as a BigInt.
export function sequence(text) {
  if (typeof text !== 'string' || !/^(0|[1-9][0-9]{0,19})$/.test(text) || BigInt(text) > U64_MAX) fail(TEXT.sequence);
  return BigInt(text);
}

// The update device id of a receiver address: SHA-256 of its six bytes.
export async function deviceIdentity(address, subtle = defaultSubtle()) {
  const digits = typeof address === 'string' ? address.replace(/[:-]/g, '').toLowerCase() : '';
  if (!/^[0-9a-f]{12}$/.test(digits) || /^0+$/.test(digits) || /^f+$/.test(digits) ||
      (parseInt(digits.slice(0, 2), 16) & 1) !== 0) {
    fail(TEXT.macRequired);
  }
  return sha256(unhex(digits), subtle);
}

// Keys sorted at every level, compact, everything from U+007F upward as a \u escape.
export function canonicalJson(value) {
  const text = (v) => JSON.stringify(v).replace(/[\u007f-\uffff]/g, (c) => `\\u${c.charCodeAt(0).toString(16).padStart(4, '0')}`);
  if (Array.isArray(value)) return `[${value.map(canonicalJson).join(',')}]`;
  if (isPlainObject(value)) {
    return `{${Object.keys(value).sort().map((k) => `${text(k)}:${canonicalJson(value[k])}`).join(',')}}`;
  }
  if (typeof value === 'string') return text(value);
  if (value === null || typeof value === 'boolean' || (typeof value === 'number' && Number.isFinite(value))) {
    return JSON.stringify(value);
  }
  throw new TypeError('value has no JSON form');
}

// JSON values equal as values: objects member by member in any order, numbers by value.
function jsonEqual(a, b) {
  if (Array.isArray(a) || Array.isArray(b)) {
    return Array.isArray(a) && Array.isArray(b) && a.length === b.length && a.every((v, i) => jsonEqual(v, b[i]));
  }
  if (isPlainObject(a) || isPlainObject(b)) {
    if (!isPlainObject(a) || !isPlainObject(b)) return false;
    const keys = Object.keys(a);
    return keys.length === Object.keys(b).length && keys.every((k) => Object.hasOwn(b, k) && jsonEqual(a[k], b[k]));
  }
  return a === b;
}

// A bounded insertion-ordered cache: the oldest entry leaves first.
function remember(map, key, value, max) {
  map.delete(key);
  map.set(key, value);
  while (map.size > max) map.delete(map.keys().next().value);
}

// The reflected CRC-32 (polynomial 0xEDB88320) with initial and final inversion.
function crc32(bytes) {
  let crc = 0xffffffff;
  for (const v of bytes) {
    crc ^= v;
    for (let k = 0; k < 8; k += 1) crc = (crc >>> 1) ^ (0xedb88320 & -(crc & 1));
  }
  return (crc ^ 0xffffffff) >>> 0;
}

const bigFromBytes = (bytes) => (bytes.length ? BigInt(`0x${hex(bytes)}`) : 0n);
function littleEndian(value, length) {
  const out = new Uint8Array(length);
  let v = value;
  for (let i = 0; i < length; i += 1) {
    out[i] = Number(v & 0xffn);
    v >>= 8n;
  }
  return out;
}

// The ESP32 Secure Boot V2 digest of an RSA-3072 key (the one burned into the eFuse):
// SHA-256 of N, e, R² mod N and -N⁻¹ mod 2³², each little-endian.
export async function secureBootKeyDigest(keyBytes, subtle = defaultSubtle()) {
  const n = bigFromBytes(keyBytes.subarray(33, 33 + RSA3072_BYTES));
  const rr = (1n << 6144n) % n;
  const mask = 0xffffffffn;
  const low = n & mask;
  let x = 1n;
  for (let i = 0; i < 5; i += 1) x = (x * ((2n - ((low * x) & mask)) & mask)) & mask;
  const mPrime = (-x) & mask;
  return sha256(concat(littleEndian(n, RSA3072_BYTES), littleEndian(65537n, 4), littleEndian(rr, RSA3072_BYTES),
    littleEndian(mPrime, 4)), subtle);
}

// ---- the checks, bound to one trust ----

export function createPackageChecks({ trust, subtle: givenSubtle, inspectAppImage } = {}) {
  if (!trust || !isPlainObject(trust.layouts)) throw new TypeError('package checks need the update trust');
  const subtle = () => givenSubtle ?? defaultSubtle();
  const stageBLayout = (layout) => STAGE_B_LAYOUTS.includes(layout);
  const layoutInfo = (layout) => trust.layouts[layout] ?? null;
  const fullStageBIdentity = (layout) => `${layoutInfo(layout).stageBNvsIdentity}${STORAGE_NAME_HEX}`;
  const stageBIdentities = STAGE_B_LAYOUTS.map(fullStageBIdentity);
  const packageLabel = concat(utf8(trust.packageLabel), new Uint8Array(1));
  const keysetLabel = concat(utf8(trust.keysetLabel), new Uint8Array(1));
  const profileLabel = concat(utf8(trust.publicProfileLabel), new Uint8Array(1));

  // Page-lifetime caches; each grows only on success.
  const verifiedKeysets = new Set();
  const importedKeys = new Map();
  const verifiedCatalogs = new Map();

  function layoutForStorageId(id) {
    for (const [layout, info] of Object.entries(trust.layouts)) {
      if (info.storageIds.includes(id)) return Number(layout);
    }
    return 0;
  }

  async function importKey(derHex) {
    if (importedKeys.has(derHex)) return importedKeys.get(derHex);
    const key = await subtle().importKey('spki', unhex(derHex), { name: 'RSA-PSS', hash: 'SHA-256' }, false, ['verify']);
    remember(importedKeys, derHex, key, KEY_CACHE_MAX);
    return key;
  }

  async function verifyPss(key, signature, message) {
    try {
      return await subtle().verify({ name: 'RSA-PSS', saltLength: 32 }, key, signature, message);
    } catch {
      return false;
    }
  }

  function envelopeHeader(bytes, totalSize) {
    const b = asBytes(bytes);
    const total = totalSize ?? b?.length;
    if (!b || b.length < HEADER_BYTES || !Number.isSafeInteger(total) || total <= HEADER_BYTES || total > MAX_EOTA ||
        (b.length !== total && b.length !== HEADER_BYTES)) {
      fail(TEXT.packageSize);
    }
    const h = b.subarray(0, HEADER_BYTES);
    const flags = u32(h, 12);
    if (!sameBytes(h.subarray(0, 8), utf8('QKENC001')) || u32(h, 8) !== 1 || (flags !== 0 && flags !== 1) ||
        hex(h.subarray(16, 32)) !== STORAGE_NAME_HEX || u32(h, 188) !== 0) {
      fail(TEXT.notOurs);
    }
    const layout = layoutForStorageId(hex(h.subarray(96, 128)));
    const size = u32(h, 168);
    const chunks = Math.ceil(size / CHUNK_BYTES);
    const seq = u64(h, 160);
    if (layout === 0 || size < IMAGE_MIN_BYTES || size > IMAGE_MAX_BYTES || (size - CHUNK_BYTES) % IMAGE_STEP !== 0 ||
        u32(h, 172) !== CHUNK_BYTES || u32(h, 176) !== chunks ||
        total !== HEADER_BYTES + size + CHUNK_OVERHEAD * chunks || seq === 0n) {
      fail(TEXT.headerFields);
    }
    return {
      device_id: hex(h.subarray(32, 64)), recipient_id: hex(h.subarray(64, 96)), layout,
      image_sha256: hex(h.subarray(128, 160)), sequence: seq.toString(), image_size: size, flags,
    };
  }

  async function checkKeysetInPage(keyset, stageAKeyHex = trust.stageAKeyHex) {
    if (!isPlainObject(keyset) || Object.keys(keyset).length !== KEYSET_KEYS.length ||
        !KEYSET_KEYS.every((k) => Object.hasOwn(keyset, k)) || keyset.schema !== KEYSET_SCHEMA ||
        keyset.test_only !== false || typeof keyset.keyset_id !== 'string' || !/^[0-9a-f-]{36}$/.test(keyset.keyset_id) ||
        keyset.sb_der === keyset.ota_der || keyset.sb_der === stageAKeyHex || keyset.ota_der === stageAKeyHex ||
        !isLowerHex(keyset.sb_efuse_digest, 64)) {
      fail(TEXT.keysetRoles);
    }
    for (const key of [keyset.sb_der, keyset.ota_der]) {
      if (typeof key !== 'string' || !RSA3072_KEY.test(key)) fail(TEXT.keysetKeys);
    }
    for (const signature of [keyset.sb_signature, keyset.ota_signature]) {
      if (!isLowerHex(signature, 2 * RSA3072_BYTES)) fail(TEXT.keysetSignatureBounds);
    }
    const digest = await sha256(utf8(canonicalJson(keyset)), subtle());
    if (!trust.pins.includes(digest)) fail(TEXT.keysetNotPinned);
    const cacheKey = `${digest}:${stageAKeyHex}`;
    if (verifiedKeysets.has(cacheKey)) return digest;
    if (await secureBootKeyDigest(unhex(keyset.sb_der), subtle()) !== keyset.sb_efuse_digest) fail(TEXT.keysetSbDigest);
    const { sb_signature: sbSignature, ota_signature: otaSignature, ...signedForm } = keyset;
    const message = concat(keysetLabel, utf8(canonicalJson(signedForm)));
    for (const [der, signature] of [[keyset.sb_der, sbSignature], [keyset.ota_der, otaSignature]]) {
      let key;
      try {
        key = await importKey(der);
      } catch {
        fail(TEXT.keysetKeys);
      }
      if (!(await verifyPss(key, unhex(signature), message))) fail(TEXT.keysetSignature);
    }
    verifiedKeysets.add(cacheKey);
    return digest;
  }

  async function inspectEncrypted(pkg, catalog, options = {}) {
    const {
      deviceId, layout, minimumSequence = '0', expectedTarget, publisherKey, keyset = expectedTarget?.keyset ?? null,
      totalSize, skipWholeDigest = false,
    } = options;
    const bytes = asBytes(pkg);
    const header = envelopeHeader(bytes, totalSize);
    const stageB = stageBLayout(header.layout);

    let publisher;
    let keysetDigest = null;
    if (stageB) {
      keysetDigest = await checkKeysetInPage(keyset);
      if (publisherKey != null && publisherKey !== keyset.ota_der) fail(TEXT.stageBRole);
      publisher = keyset.ota_der;
    } else {
      if (keyset != null || (publisherKey != null && publisherKey !== trust.stageAKeyHex)) fail(TEXT.stageAFixed);
      publisher = trust.stageAKeyHex;
    }
    const family = stageB ? STAGE_B_FAMILY : null;

    if ((deviceId != null && deviceId !== header.device_id) || (layout != null && layout !== header.layout)) {
      fail(TEXT.otherDevice);
    }
    if (BigInt(header.sequence) <= sequence(minimumSequence)) fail(TEXT.oldSequence);

    const c = asBytes(catalog);
    if (!c || c.length !== CATALOG_BYTES) fail(TEXT.catalogSize);
    const count = u32(c, 12);
    if (!sameBytes(c.subarray(0, 8), utf8('QKCAT001')) || u32(c, 8) !== 1 || (count !== 1 && count !== 2) ||
        !isZero(c.subarray(64 + 40 * count, CATALOG_SIGNED_BYTES)) ||
        !c.subarray(CATALOG_FILL_START).every((v) => v === 0xff)) {
      fail(TEXT.catalogFrame);
    }
    if (hex(c.subarray(48, 64)) !== STORAGE_NAME_HEX) fail(TEXT.catalogProduct);
    const nvsIdentity = hex(c.subarray(16, 64));
    if (stageB ? nvsIdentity !== fullStageBIdentity(header.layout) : stageBIdentities.includes(nvsIdentity)) {
      fail(TEXT.nvsFamily);
    }

    if (expectedTarget && stageB) {
      const expectedKeyset = expectedTarget.keyset;
      if (expectedTarget.family !== STAGE_B_FAMILY || !isPlainObject(expectedKeyset) ||
          canonicalJson(expectedKeyset) !== canonicalJson(keyset)) {
        fail(TEXT.certificateMetadata);
      }
    }

    const certificate = keysetDigest ?? await sha256(unhex(publisher), subtle());
    const storageId = hex(bytes.subarray(96, 128));
    const profile = trust.profiles.find((p) => p.usb_layout === header.layout && p.storage_id === storageId &&
      p.nvs_identity === nvsIdentity);
    if (!profile || !isLowerHex(certificate, 64)) fail(TEXT.buildDescription);
    const build = { ...profile, certificate_sha256: certificate };
    if (expectedTarget && expectedTarget.build != null && !jsonEqual(expectedTarget.build, build)) {
      fail(TEXT.buildMismatch);
    }

    let authorised = 0;
    for (let i = 0; i < count; i += 1) {
      const at = 64 + 40 * i;
      const size = u32(c, at);
      const bound = u32(c, at + 4);
      if (size < IMAGE_MIN_BYTES || size > IMAGE_MAX_BYTES || bound < 288 || bound > size - 80) fail(TEXT.catalogBounds);
      if (size === header.image_size && hex(c.subarray(at + 8, at + 40)) === header.image_sha256) authorised += 1;
    }
    if (authorised !== 1) fail(TEXT.catalogAuthorisation);

    let key;
    try {
      key = await importKey(publisher);
    } catch {
      fail(TEXT.rsa3072);
    }
    if (key.algorithm?.modulusLength !== 3072) fail(TEXT.rsa3072);
    const catalogSha256 = await sha256(c, subtle());
    const catalogKey = `${publisher}:${catalogSha256}`;
    const catalogOk = verifiedCatalogs.has(catalogKey) ||
      await verifyPss(key, c.subarray(CATALOG_SIGNED_BYTES, CATALOG_FILL_START), c.subarray(0, CATALOG_SIGNED_BYTES));
    const headerOk = catalogOk && await verifyPss(key, bytes.subarray(HEADER_SIGNED_BYTES, HEADER_BYTES),
      concat(packageLabel, bytes.subarray(0, HEADER_SIGNED_BYTES)));
    if (!catalogOk || !headerOk) fail(TEXT.signature);
    remember(verifiedCatalogs, catalogKey, true, CATALOG_CACHE_MAX);

    if (expectedTarget) {
      const got = { ...header, nvs_identity: nvsIdentity };
      for (const member of ['device_id', 'layout', 'sequence', 'recipient_id', 'image_sha256', 'nvs_identity']) {
        if (expectedTarget[member] !== got[member]) fail(`${TEXT.targetMismatch}${member}`);
      }
    }

    const whole = !skipWholeDigest && bytes.length === header.image_size + HEADER_BYTES +
      CHUNK_OVERHEAD * Math.ceil(header.image_size / CHUNK_BYTES);
    return {
      ...header, nvs_identity: nvsIdentity, family, keyset: stageB ? keyset : null, certificate, build,
      sha256: whole ? await sha256(bytes, subtle()) : null, catalogSha256, signatureVerified: true,
    };
  }

  async function checkPublicProfile(value) {
    if (!isPlainObject(value) || Object.keys(value).length !== PROFILE_KEYS.length ||
        !PROFILE_KEYS.every((k) => Object.hasOwn(value, k)) || value.schema !== PUBLIC_PROFILE_SCHEMA ||
        !isPlainObject(value.record) || typeof value.signature !== 'string' ||
        !/^([0-9a-f]{2})+$/.test(value.signature)) {
      fail(TEXT.profileFormat);
    }
    const { record } = value;
    await checkKeysetInPage(record.keyset);
    if (record.family !== STAGE_B_FAMILY || record.publisher_der !== record.keyset.ota_der ||
        !stageBLayout(record.usb_layout)) {
      fail(TEXT.profileRoles);
    }
    const info = layoutInfo(record.usb_layout);
    const bound = async () => {
      if (record.layout !== info.storageIds[0] || record.nvs_identity !== fullStageBIdentity(record.usb_layout) ||
          record.flash_bytes !== info.flashBytes || !isLowerHex(record.serial, 12) ||
          typeof record.recipient_der !== 'string' || typeof record.minimum_sequence !== 'string' ||
          !/^(0|[1-9][0-9]{0,19})$/.test(record.minimum_sequence) || BigInt(record.minimum_sequence) > U64_MAX) {
        return false;
      }
      if (await sha256(unhex(record.serial), subtle()) !== record.device) return false;
      try {
        return await sha256(unhex(record.recipient_der), subtle()) === record.recipient;
      } catch {
        return false;
      }
    };
    if (!(await bound())) fail(TEXT.profileBinding);
    const message = concat(profileLabel, utf8(canonicalJson({ schema: value.schema, record })));
    if (!(await verifyPss(await importKey(record.publisher_der), unhex(value.signature), message))) {
      fail(TEXT.profileSignature);
    }
    return record;
  }

  // A File, Blob or byte array of 1 to 65536 bytes holding the profile JSON.
  async function readPublicProfile(file) {
    const size = asBytes(file)?.length ?? file?.size;
    if (!Number.isSafeInteger(size) || size < 1 || size > PROFILE_MAX_BYTES) fail(TEXT.profileSize);
    const bytes = asBytes(file) ?? new Uint8Array(await file.arrayBuffer());
    if (bytes.length !== size) fail(TEXT.profileSize);
    let value;
    try {
      value = JSON.parse(new TextDecoder('utf-8', { fatal: true }).decode(bytes));
    } catch {
      fail(TEXT.profileFormat);
    }
    return checkPublicProfile(value);
  }

  // An image closed by an ESP32 Secure Boot V2 signature sector, for the experimental layouts.
  async function checkExperimentalSignedImage(image, { trustedKeyDigest, layout = 2 } = {}) {
    if (!Object.hasOwn(EXPERIMENTAL_SUFFIX, layout)) fail(TEXT.experimentalLayout);
    if (!isLowerHex(trustedKeyDigest, 64)) fail(TEXT.experimentalKeyDigest);
    const b = asBytes(image);
    if (!b || b.length < IMAGE_MIN_BYTES || b.length > IMAGE_MAX_BYTES || (b.length - CHUNK_BYTES) % IMAGE_STEP !== 0) {
      fail(TEXT.experimentalSize);
    }
    if (typeof inspectAppImage !== 'function') throw new Error('application image check not wired');
    const app = b.subarray(0, b.length - CHUNK_BYTES);
    const sector = b.subarray(b.length - CHUNK_BYTES);
    const description = await inspectAppImage(app, IMAGE_MAX_BYTES);
    const version = description?.version;
    if ((app[3] >> 4) !== 2 || app[23] !== 1 || typeof version !== 'string' ||
        !new RegExp(`^[0-9]+\\.[0-9]+\\.[0-9]+${EXPERIMENTAL_SUFFIX[layout]}$`).test(version)) {
      fail(TEXT.experimentalImage);
    }
    if (sector[0] !== 0xe7 || sector[1] !== 2 || sector[2] !== 0 || sector[3] !== 0 ||
        !isZero(sector.subarray(1200, 1216)) || !sector.subarray(1216).every((v) => v === 0xff)) {
      fail(TEXT.experimentalSector);
    }
    if (crc32(sector.subarray(0, 1196)) !== u32(sector, 1196)) fail(TEXT.experimentalCrc);
    const keyBlock = sector.subarray(36, 812);
    const keyDigest = await sha256(keyBlock, subtle());
    if (keyDigest !== trustedKeyDigest) fail(TEXT.experimentalKey);
    const appSha256 = await sha256(app, subtle());
    if (appSha256 !== hex(sector.subarray(4, 36))) fail(TEXT.experimentalDigest);
    if (u32(sector, 420) !== 65537 || (sector[419] & 0x80) === 0 || (sector[36] & 1) === 0) {
      fail(TEXT.experimentalKeyParameters);
    }
    // The sector holds the modulus and the signature little-endian.
    const modulus = sector.slice(36, 420).reverse();
    const signature = sector.slice(812, 1196).reverse();
    let key;
    try {
      key = await importKey(`${RSA3072_HEAD}${hex(modulus)}${RSA_E65537}`);
    } catch {
      fail(TEXT.experimentalKeyParameters);
    }
    if (!(await verifyPss(key, signature, app))) fail(TEXT.experimentalSignature);
    return { size: b.length, sha256: await sha256(b, subtle()), signatureVerified: true, keyDigest, layout };
  }

  return {
    layoutForStorageId, envelopeHeader, inspectEncrypted, checkKeysetInPage, checkPublicProfile, readPublicProfile,
    checkExperimentalSignedImage,
  };
}
