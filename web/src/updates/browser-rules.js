// The pages' copy of the update record rules, for the browser mode that checks releases without the
// desktop host: source URLs, the channel payload and its artifacts, the roll-back rule between two
// channels, the per-device sequence floor, and the device and shard manifests bound to a channel.
// Each refusal is an Error whose message is the text the dialog shows; the channel roll-back and
// conflict errors also carry a `code`.
import { CATALOG_BYTES, canonicalJson, HEADER_BYTES, MAX_EOTA, sha256, unhex } from './encrypted-package.js';
import { isEncryptedLayout, STAGE_B_LAYOUTS } from './usb-ota-rules.js';

export const EOTA_KIND = 'receiver-esp32s3-eota';
const KINDS = Object.freeze({
  [EOTA_KIND]: { extension: 'eota', cap: MAX_EOTA },
  'console-windows-x64-portable': { extension: 'exe', cap: 100663296 },
  'console-linux-x86_64-appimage': { extension: 'appimage', cap: 100663296 },
});
const CHUNK_MAX = 20971520;
const WINDOW_SECS = 90 * 86400;
const ISSUED_SKEW_SECS = 300;
const U32_MAX = 4294967295;
const U64_MAX = (1n << 64n) - 1n;
const CHANNEL_KEYS = ['product', 'schema', 'sequence', 'issued', 'expires', 'sources', 'artifacts'];
const DEVICE_KEYS = ['product', 'schema', 'scope', 'sequence', 'issued', 'expires', 'device_id', 'channel_sha256',
  'artifacts'];
const SHARD_KEYS = ['product', 'schema', 'scope', 'prefix', 'sequence', 'issued', 'expires', 'channel_sha256',
  'releases', 'entries'];
const RELEASE_KEYS = ['kind', 'version', 'layout', 'image_sha256', 'nvs_identity', 'build', 'catalog', 'body'];
const ENTRY_KEYS = ['r', 'device_id', 'recipient_id', 'sequence', 'sha256', 'head_b64'];
const EOTA_KEYS = ['device_id', 'layout', 'sequence', 'recipient_id', 'image_sha256', 'nvs_identity', 'catalog'];
const BLOB_KEYS = ['path', 'bytes', 'sha256'];

export const TEXTS = Object.freeze({
  source: '请输入以 / 结尾的 HTTPS 更新目录',
  fields: '更新目录字段无效',
  channel: '更新目录版本、时限或目标无效',
  sources: '更新源列表无效',
  conflict: '同序号目录冲突，拒绝载荷变更',
  rollback: '拒绝目录序号回退',
  sourceMigration: '更新源迁移必须保留已有地址',
  consoleMissing: '控制台更新目标缺失',
  consoleRollback: '控制台版本回退或同版本字节变化',
  artifact: '更新文件路径、大小或版本无效',
  consoleVersion: '控制台版本无效',
  chunkCount: '更新分片数量无效',
  chunk: '更新分片无效',
  chunkTotal: '更新分片总长度无效',
  sequence: 'OTA 序号须为 uint64 十进制字符串',
  identity: '设备身份无效',
  catalog: '配套目录无效',
  floor: '拒绝设备版本、身份或序号回退',
  device: '设备子目录绑定无效',
  noTarget: '没有此设备的固件',
  shard: '分片目录绑定或范围无效',
  shardRelease: '分片发布目标无效',
  shardBody: '分片共享体无效',
  shardPrefix: '分片设备前缀无效',
  shardHeaderEncoding: '分片密文头编码无效',
  shardHeaderFormat: '分片密文头格式无效',
  shardDuplicate: '分片中存在重复设备目标',
  shardLayouts: '分片中单设备布局过多',
  shardUnreferenced: '分片中存在未引用的发布条目',
});

export const ROOT_CONFLICT = 'ROOT_CONFLICT';
export const ROOT_ROLLBACK = 'ROOT_ROLLBACK';

export const fail = (text, extra = {}) => {
  throw Object.assign(new Error(text), extra);
};
const has = (o, k) => Object.prototype.hasOwnProperty.call(o, k);
export const isObject = (v) => v !== null && typeof v === 'object' && !Array.isArray(v);
const isSha = (v) => typeof v === 'string' && /^[0-9a-f]{64}$/.test(v);
const isHexOf = (v, digits) => typeof v === 'string' && v.length === digits && /^[0-9a-f]+$/.test(v);
const isU32 = (v) => Number.isInteger(v) && v >= 0 && v <= U32_MAX;
const isTime = (v) => Number.isSafeInteger(v) && v >= 0;
const inRange = (v, low, high) => Number.isSafeInteger(v) && v >= low && v <= high;
const present = (o, k) => has(o, k) && o[k] !== null && o[k] !== undefined;
export const isDeviceId = isSha;
export const isLayout = isEncryptedLayout;

// Exactly `keys`, plus those of `optional` that are there (an optional key given as null counts as
// absent, as in the native reader).
function keysAre(o, keys, optional = []) {
  if (!isObject(o)) return false;
  const want = new Set([...keys, ...optional.filter((k) => has(o, k))]);
  return Object.keys(o).length === want.size && [...want].every((k) => has(o, k));
}

export const objectPath = (sha, extension) => `objects/${sha}.${extension}`;

// The source rule: an https directory without user, password, query or fragment; the normalised
// text is what is compared and stored.
export function checkSource(text) {
  let url;
  try {
    url = new URL(String(text).trim());
  } catch {
    fail(TEXTS.source);
  }
  if (url.protocol !== 'https:' || url.username || url.password || url.search || url.hash
      || /[?#]/.test(String(text).trim()) || !url.pathname.endsWith('/')) {
    fail(TEXTS.source);
  }
  return url.href;
}

// A decimal u64 without leading zero and not zero, as a BigInt.
export function otaSequence(text) {
  if (typeof text !== 'string' || !/^[1-9][0-9]{0,19}$/.test(text) || BigInt(text) > U64_MAX) fail(TEXTS.sequence);
  return BigInt(text);
}

export const deviceKey = (artifact) => `${artifact.eota.device_id}:${artifact.eota.layout}`;
export const artifactKey = (a) => (a.kind === EOTA_KIND ? `${a.kind}:${a.eota.device_id}:${a.eota.layout}` : a.kind);

function checkBlob(blob, extension, low, high, text) {
  if (!keysAre(blob, BLOB_KEYS) || !inRange(blob.bytes, low, high) || !isSha(blob.sha256)
      || blob.path !== objectPath(blob.sha256, extension)) {
    fail(text);
  }
}

function checkEncryptedTarget(eota) {
  const stageB = isObject(eota) && STAGE_B_LAYOUTS.includes(eota.layout);
  if (!keysAre(eota, stageB ? [...EOTA_KEYS, 'family', 'keyset'] : EOTA_KEYS, ['build'])) fail(TEXTS.identity);
  if (!isLayout(eota.layout) || !isSha(eota.device_id) || !isSha(eota.recipient_id) || !isSha(eota.image_sha256)) {
    fail(TEXTS.identity);
  }
  otaSequence(eota.sequence);
  if (!isHexOf(eota.nvs_identity, 96)) fail(TEXTS.identity);
  if (stageB && (typeof eota.family !== 'string' || !isObject(eota.keyset))) fail(TEXTS.identity);
  checkBlob(eota.catalog, 'bin', CATALOG_BYTES, CATALOG_BYTES, TEXTS.catalog);
}

const VERSION = /^[0-9]+\.[0-9]+\.[0-9]+(-[A-Za-z0-9.-]+)?$/;
const CONSOLE_VERSION = /^[0-9]+\.[0-9]+\.[0-9]+$/;

// The artifact rule: console packages and encrypted receiver targets (the only kinds the pages use).
export function checkArtifact(a) {
  const rule = isObject(a) ? KINDS[a.kind] : undefined;
  const encrypted = a?.kind === EOTA_KIND;
  if (!rule || !keysAre(a, ['kind', 'version', 'path', 'bytes', 'sha256', ...(encrypted ? ['eota'] : [])], ['chunks'])) {
    fail(TEXTS.artifact);
  }
  if (!isSha(a.sha256) || a.path !== objectPath(a.sha256, rule.extension) || !inRange(a.bytes, 1, rule.cap)
      || typeof a.version !== 'string' || a.version.length > 31 || !VERSION.test(a.version)) {
    fail(TEXTS.artifact);
  }
  if (!encrypted && !CONSOLE_VERSION.test(a.version)) fail(TEXTS.consoleVersion);
  if (present(a, 'chunks')) {
    const chunks = a.chunks;
    const countOk = Array.isArray(chunks) && (encrypted
      ? chunks.length === 2 && chunks[0]?.bytes === HEADER_BYTES
      : chunks.length >= 2 && chunks.length <= 8);
    if (!countOk) fail(TEXTS.chunkCount);
    for (const c of chunks) checkBlob(c, 'part', 1, CHUNK_MAX, TEXTS.chunk);
    if (chunks.reduce((sum, c) => sum + c.bytes, 0) !== a.bytes) fail(TEXTS.chunkTotal);
  }
  if (encrypted) checkEncryptedTarget(a.eota);
  return a;
}

// The channel rule. `seen` (sequence -> payloadHex) is shared by one check, so two sources that
// offer one sequence with different payloads are caught.
export function checkChannel(payload, payloadHex, { checkExpiry = false, now = 0, seen } = {}) {
  if (!isObject(payload)) fail(TEXTS.fields);
  if (seen && isU32(payload.sequence)) {
    const before = seen.get(payload.sequence);
    if (before !== undefined && before !== payloadHex) fail(TEXTS.conflict, { code: ROOT_CONFLICT });
    seen.set(payload.sequence, payloadHex);
  }
  if (!keysAre(payload, CHANNEL_KEYS)) fail(TEXTS.fields);
  const p = payload;
  const timesOk = isTime(p.issued) && isTime(p.expires) && p.expires > p.issued && p.expires - p.issued <= WINDOW_SECS
    && (!checkExpiry || (p.issued <= now + ISSUED_SKEW_SECS && p.expires > now));
  if (p.product !== 'tovren' || p.schema !== 1 || !isU32(p.sequence) || p.sequence < 1 || !timesOk
      || !Array.isArray(p.artifacts) || p.artifacts.length < 1 || p.artifacts.length > 64) {
    fail(TEXTS.channel);
  }
  if (!Array.isArray(p.sources) || p.sources.length < 1 || p.sources.length > 4) fail(TEXTS.sources);
  const sources = new Set();
  for (const s of p.sources) {
    let normal;
    try {
      normal = checkSource(s);
    } catch {
      fail(TEXTS.sources);
    }
    if (sources.has(normal)) fail(TEXTS.sources);
    sources.add(normal);
  }
  const keys = new Set();
  for (const a of p.artifacts) {
    checkArtifact(a);
    const key = artifactKey(a);
    if (keys.has(key)) fail(TEXTS.channel);
    keys.add(key);
  }
  return payload;
}

const versionParts = (v) => v.split('.').map(BigInt);
function compareVersions(a, b) {
  const [x, y] = [versionParts(a), versionParts(b)];
  for (let i = 0; i < 3; i += 1) if (x[i] !== y[i]) return x[i] < y[i] ? -1 : 1;
  return 0;
}

// The roll-back rule of a new channel against the stored one (both checked payloads).
export function checkRollback(next, nextHex, stored, storedHex) {
  if (next.sequence < stored.sequence) fail(TEXTS.rollback, { code: ROOT_ROLLBACK });
  if (next.sequence === stored.sequence) {
    if (nextHex !== storedHex) fail(TEXTS.conflict, { code: ROOT_CONFLICT });
    return;
  }
  const kept = new Set(next.sources.map(checkSource));
  if (!stored.sources.some((s) => kept.has(checkSource(s)))) fail(TEXTS.sourceMigration);
  for (const old of stored.artifacts.filter((a) => a.kind !== EOTA_KIND)) {
    const now = next.artifacts.find((a) => a.kind === old.kind);
    if (!now) fail(TEXTS.consoleMissing);
    const order = compareVersions(now.version, old.version);
    if (order < 0 || (order === 0 && (now.sha256 !== old.sha256 || now.bytes !== old.bytes))) fail(TEXTS.consoleRollback);
  }
}

// The floor rule: `floors` (device key -> artifact) moves to `target` unless that would go back.
export function applyFloor(floors, target) {
  const key = deviceKey(target);
  const floor = floors[key];
  if (floor) {
    const [t, f] = [target.eota, floor.eota];
    const lower = otaSequence(t.sequence) < otaSequence(f.sequence);
    const identity = ['recipient_id', 'nvs_identity', 'build', 'keyset']
      .some((k) => canonicalJson(t[k] ?? null) !== canonicalJson(f[k] ?? null));
    const same = t.sequence === f.sequence;
    if (lower || identity || (same && canonicalJson(target) !== canonicalJson(floor))) fail(TEXTS.floor);
  }
  floors[key] = target;
}

const buildPresent = (b) => b !== undefined && b !== null && b !== false && b !== 0 && b !== '';

// A device manifest payload bound to `channel` ({payload, digest}); the target for `layout`.
export function checkDeviceManifest(m, { channel, channelSha256, deviceId, layout, now }) {
  if (!keysAre(m, DEVICE_KEYS)) fail(TEXTS.device);
  const c = channel;
  const timesOk = isTime(m.issued) && isTime(m.expires) && m.expires > m.issued && m.expires - m.issued <= WINDOW_SECS
    && m.issued <= now + ISSUED_SKEW_SECS && m.expires > now;
  const bound = m.product === 'tovren' && m.schema === 1 && m.scope === 'device' && m.device_id === deviceId
    && m.sequence === c.sequence && m.issued === c.issued && m.expires === c.expires && timesOk
    && m.channel_sha256 === channelSha256 && Array.isArray(m.artifacts) && m.artifacts.length >= 1
    && m.artifacts.length <= 4;
  if (!bound) fail(TEXTS.device);
  const keys = new Set();
  for (const a of m.artifacts) {
    checkArtifact(a);
    if (a.kind !== EOTA_KIND || a.eota.device_id !== deviceId || !buildPresent(a.eota.build)
        || keys.has(artifactKey(a))) {
      fail(TEXTS.device);
    }
    keys.add(artifactKey(a));
  }
  return m.artifacts.find((a) => a.eota.layout === layout) ?? fail(TEXTS.noTarget);
}

const BASE64 = /^[A-Za-z0-9+/]{1280}$/;
function decodeHeader(text) {
  if (typeof text !== 'string' || !BASE64.test(text)) fail(TEXTS.shardHeaderEncoding);
  const binary = atob(text);
  const out = new Uint8Array(binary.length);
  for (let i = 0; i < binary.length; i += 1) out[i] = binary.charCodeAt(i);
  return out;
}
export const headerFlags = (bytes) => (bytes[12] | (bytes[13] << 8) | (bytes[14] << 16) | (bytes[15] << 24)) >>> 0;

// A shard manifest payload bound to `channel`; the target of `deviceId` and `layout` with the
// decoded 960-byte header that travels with it.
export async function checkShardManifest(m, { channel, channelSha256, deviceId, layout, now, subtle }) {
  if (!keysAre(m, SHARD_KEYS)) fail(TEXTS.fields);
  const c = channel;
  const bound = m.product === 'tovren' && m.schema === 1 && m.scope === 'shard' && m.prefix === deviceId.slice(0, 2)
    && m.sequence === c.sequence && m.issued === c.issued && m.expires === c.expires && isTime(m.issued)
    && m.issued <= now + ISSUED_SKEW_SECS && m.expires > now && m.channel_sha256 === channelSha256
    && Array.isArray(m.releases) && m.releases.length >= 1 && m.releases.length <= 16
    && Array.isArray(m.entries) && m.entries.length >= 1 && m.entries.length <= 4096;
  if (!bound) fail(TEXTS.shard);
  for (const r of m.releases) {
    const stageB = isObject(r) && STAGE_B_LAYOUTS.includes(r.layout);
    if (!keysAre(r, stageB ? [...RELEASE_KEYS, 'family', 'keyset'] : RELEASE_KEYS)) fail(TEXTS.fields);
    if (r.kind !== EOTA_KIND || !buildPresent(r.build)) fail(TEXTS.shardRelease);
    checkBlob(r.body, 'part', 1, CHUNK_MAX, TEXTS.shardBody);
  }
  const referenced = new Set();
  const targets = new Set();
  const perDevice = new Map();
  let found = null;
  for (const e of m.entries) {
    if (!keysAre(e, ENTRY_KEYS)) fail(TEXTS.fields);
    if (!Number.isSafeInteger(e.r) || e.r < 0 || e.r >= m.releases.length || !isSha(e.device_id)
        || !e.device_id.startsWith(m.prefix)) {
      fail(TEXTS.shardPrefix);
    }
    if (!isSha(e.recipient_id) || !isSha(e.sha256)) fail(TEXTS.identity);
    try {
      otaSequence(e.sequence);
    } catch {
      fail(TEXTS.identity);
    }
    const header = decodeHeader(e.head_b64);
    if (headerFlags(header) !== 1) fail(TEXTS.shardHeaderFormat);
    const r = m.releases[e.r];
    referenced.add(e.r);
    const eota = {
      device_id: e.device_id, layout: r.layout, sequence: e.sequence, recipient_id: e.recipient_id,
      image_sha256: r.image_sha256, nvs_identity: r.nvs_identity, catalog: r.catalog, build: r.build,
      ...(has(r, 'family') ? { family: r.family, keyset: r.keyset } : {}),
    };
    // Checked without its chunks: the header chunk and the body (checked above) add up to the
    // artifact by construction, so only the target that is returned needs its header's digest.
    const artifact = checkArtifact({
      kind: EOTA_KIND, version: r.version, path: objectPath(e.sha256, 'eota'), bytes: HEADER_BYTES + r.body.bytes,
      sha256: e.sha256, eota,
    });
    const key = deviceKey(artifact);
    if (targets.has(key)) fail(TEXTS.shardDuplicate);
    targets.add(key);
    const count = (perDevice.get(e.device_id) ?? 0) + 1;
    if (count > 4) fail(TEXTS.shardLayouts);
    perDevice.set(e.device_id, count);
    if (e.device_id === deviceId && r.layout === layout) {
      const headerSha = await sha256(header, subtle);
      const chunks = [{ path: objectPath(headerSha, 'part'), bytes: HEADER_BYTES, sha256: headerSha }, r.body];
      found = { artifact: { ...artifact, chunks }, header };
    }
  }
  if (referenced.size !== m.releases.length) fail(TEXTS.shardUnreferenced);
  return found ?? fail(TEXTS.noTarget);
}

// The channel digest: SHA-256 of the payload bytes, not of their hex text.
export const channelDigest = (payloadHex, subtle) => sha256(unhex(payloadHex), subtle);
