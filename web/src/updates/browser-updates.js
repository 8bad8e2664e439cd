// The receiver update client of a plain browser: without the desktop host the page fetches the
// channel, the device or shard manifest and the encrypted package itself, checks them against the
// same key and rules as the native service, and keeps its own trust record in local storage, with
// a per-device sequence floor that never moves back.
//
//   const updates = createBrowserUpdates({ trust, inspector, fetch?, storage?, locks?, now?, events?, subtle?, timers? });
//   await updates.check(userSource?) -> { envelope, payload, base }
//   await updates.deviceCheck({ deviceId, layout, useCurrent? }) -> artifact
//   await updates.firmware({ deviceId, layout }) -> { bytes, catalog, version, artifact, receipt, minimumSequence }
//   updates.assertFirmwareCurrent(receipt, { deviceId, layout, digest (or sha256), catalogSha256, sequence, version })
//   updates.storageChanged(storageEvent) -> boolean
//
// `trust`: { schema: 1, publicKeyHex, sources, labels: { channel, device, shard, notes } }.
// `inspector`: the page's package checks (`inspectEncrypted`). `now` answers milliseconds.
import { fetchBrowserNotes, fetchUpdateFile, readSignedEnvelope, TEXTS as NOTE_TEXTS } from './browser-notes.js';
import {
  applyFloor, channelDigest, checkArtifact, checkChannel, checkDeviceManifest, checkRollback,
  checkShardManifest, checkSource, deviceKey, EOTA_KIND, fail, headerFlags, isDeviceId, isLayout, isObject,
  otaSequence, ROOT_CONFLICT, ROOT_ROLLBACK, TEXTS as RULE_TEXTS,
} from './browser-rules.js';
import { CATALOG_BYTES, canonicalJson, concat, sha256 } from './encrypted-package.js';
import { createOtaJournal } from './ota-journal.js';

export const STORAGE_PREFIX = 'tovren.signed-browser-updates.v1:';
export const INVALIDATED_EVENT = 'tovren-ota-binding-invalidated';
export const ROOT_NETWORK = 'ROOT_NETWORK';
const ROUNDS = 8;
const CACHE_MAX = 16;
const MANIFEST_CAP = 262144;
const SHARD_CAP = 4194304;

export const TEXTS = Object.freeze({
  corrupt: '本地更新信任记录损坏，已停止检查，未重置序号下限',
  changed: '下载期间发布目录变化或过期，请重新检查',
  busy: '其他页面正在更新信任记录，请重新检查',
  network: '无法获取云端更新',
  identity: '请先确认接收器身份',
  floorChanged: '设备更新序号下限已变化，请重新检查',
  chunk: '更新分片校验失败',
  chunkTotal: '更新分片总长度校验失败',
  file: '更新文件校验失败',
  headerFlag: '分片密文头标志无效',
  noDownload: '无法下载已校验的更新',
  stale: '在线密文已失效，请重新检查并下载',
  noStorage: '浏览器本地存储不可用，无法检查更新',
  saveFailed: '本地更新信任记录保存失败',
});

const canonical = (v) => canonicalJson(v ?? null);
const uniq = (list) => [...new Set(list)];
const utf8 = (text) => new TextEncoder().encode(text);

function checkTrust(trust) {
  const ok = isObject(trust) && trust.schema === 1 && /^[0-9a-f]{64}$/.test(trust.publicKeyHex ?? '')
    && Array.isArray(trust.sources) && trust.sources.length > 0 && isObject(trust.labels)
    && ['channel', 'device', 'shard', 'notes'].every((k) => typeof trust.labels[k] === 'string');
  if (!ok) throw new TypeError('browser updates need the embedded update trust');
  return trust;
}

export function createBrowserUpdates({
  trust, fetch, storage, inspector, locks, now = Date.now, events, subtle, timers, journal: sharedJournal,
} = {}) {
  const { publicKeyHex, labels } = checkTrust(trust);
  const builtIn = trust.sources.map(checkSource);
  const K = STORAGE_PREFIX + publicKeyHex;
  const SOURCE_KEY = `${K}.source`;
  const nowSecs = () => Math.floor(now() / 1000);
  const io = () => ({ fetch: fetch ?? globalThis.fetch, timers });
  const store = () => {
    const s = storage === undefined ? globalThis.localStorage : storage;
    if (!s || typeof s.getItem !== 'function') fail(TEXTS.noStorage);
    return s;
  };
  const lockManager = () => {
    const l = locks === undefined ? globalThis.navigator?.locks : locks;
    return l && typeof l.request === 'function' ? l : null;
  };
  const target = () => (events === undefined ? globalThis.window : events);

  let generation = 0;
  let current = null;
  const cache = new Map();
  const epochs = new Map(); // device key -> count of invalidations
  const receipts = new WeakMap();
  const verifiedRoots = new Map(); // canonical envelope -> payload

  const dispatch = (detail) => {
    const t = target();
    if (t && typeof t.dispatchEvent === 'function') t.dispatchEvent(new CustomEvent(INVALIDATED_EVENT, { detail }));
  };
  function reset() {
    generation += 1;
    current = null;
    cache.clear();
    dispatch(null);
  }
  function invalidate(key) {
    const [deviceId, layout] = key.split(':');
    epochs.set(key, (epochs.get(key) ?? 0) + 1);
    for (const k of [...cache.keys()]) if (k.endsWith(`:${key}`)) cache.delete(k);
    dispatch({ deviceId, layout: Number(layout) });
  }
  const storedSource = () => store().getItem(SOURCE_KEY);

  // The record as stored; a record of an older page without `floors` reads with floors = devices.
  function readRecord() {
    const raw = store().getItem(K);
    if (raw === null || raw === undefined) return { root: null, devices: {}, floors: {} };
    let r;
    try {
      r = JSON.parse(raw);
    } catch {
      fail(TEXTS.corrupt);
    }
    if (!isObject(r)) fail(TEXTS.corrupt);
    const keys = Object.keys(r).sort().join(',');
    if (keys === 'devices,root' && isObject(r.devices)) r = { ...r, floors: structuredClone(r.devices) };
    else if (keys !== 'devices,floors,root') fail(TEXTS.corrupt);
    const { root, devices, floors } = r;
    if (!(root === null || (isObject(root) && typeof root.payloadHex === 'string'))
        || !isObject(devices) || !isObject(floors)) {
      fail(TEXTS.corrupt);
    }
    try {
      for (const map of [devices, floors]) {
        for (const [key, a] of Object.entries(map)) {
          checkArtifact(a);
          if (a.kind !== EOTA_KIND || deviceKey(a) !== key) fail(TEXTS.corrupt);
        }
      }
      for (const [key, a] of Object.entries(devices)) {
        const floor = floors[key];
        if (!floor || otaSequence(floor.eota.sequence) < otaSequence(a.eota.sequence)) fail(TEXTS.corrupt);
      }
    } catch {
      fail(TEXTS.corrupt);
    }
    return { root, devices, floors };
  }

  // The stored root under the channel rule without the expiry check; one that no longer verifies
  // is a damaged record too.
  async function verifyRoot(root) {
    const text = canonical(root);
    if (verifiedRoots.has(text)) return verifiedRoots.get(text);
    let payload;
    try {
      ({ payload } = await readSignedEnvelope(utf8(JSON.stringify(root)), { label: labels.channel, publicKeyHex, subtle }));
      checkChannel(payload, root.payloadHex);
    } catch {
      fail(TEXTS.corrupt);
    }
    if (verifiedRoots.size >= CACHE_MAX) verifiedRoots.clear();
    verifiedRoots.set(text, payload);
    return payload;
  }

  function becomeCurrent(channel) {
    const changed = !current || current.envelope.payloadHex !== channel.envelope.payloadHex || current.base !== channel.base;
    current = channel;
    if (changed) {
      cache.clear();
      dispatch(null);
    }
  }

  // The one writer of the record: re-read under the lock, roll-back and floor rules, then write.
  async function updateRecord(channel, found, downloaded, op) {
    const attempt = async () => {
      for (let round = 0; round < ROUNDS; round += 1) {
        const first = readRecord();
        const stored = first.root ? await verifyRoot(first.root) : null;
        const record = readRecord();
        if (canonical(record.root) !== canonical(first.root)) continue;
        if (op !== generation || nowSecs() >= channel.payload.expires
            || (found && canonical(record.root) !== canonical(channel.envelope))) {
          fail(TEXTS.changed);
        }
        if (stored) checkRollback(channel.payload, channel.envelope.payloadHex, stored, record.root.payloadHex);
        const floors = structuredClone(record.floors);
        const encrypted = (payload) => payload.artifacts.filter((a) => a.kind === EOTA_KIND);
        for (const a of [...(stored ? encrypted(stored) : []), ...encrypted(channel.payload), ...(found ? [found] : [])]) {
          applyFloor(floors, a);
        }
        const devices = { ...record.devices };
        if (found && downloaded) devices[deviceKey(found)] = found;
        const text = JSON.stringify({ root: channel.envelope, devices, floors });
        try {
          store().setItem(K, text);
        } catch {
          fail(TEXTS.saveFailed);
        }
        if (store().getItem(K) !== text) fail(TEXTS.saveFailed);
        if (!found) becomeCurrent(channel);
        return;
      }
      fail(TEXTS.busy);
    };
    const manager = lockManager();
    return manager ? manager.request(K, { mode: 'exclusive' }, attempt) : attempt();
  }

  // The newest valid channel over the user source, the stored root's sources and the built-in ones.
  async function check(userSource) {
    const op = generation;
    const record = readRecord();
    const stored = record.root ? await verifyRoot(record.root) : null;
    const given = userSource === undefined ? storedSource() : userSource;
    const list = uniq([given, ...(stored?.sources ?? []), ...builtIn]
      .filter((s) => typeof s === 'string' && s.trim() !== '').map(checkSource));
    const seen = new Map();
    let best = null;
    let rollback = null;
    let last = null;
    for (const base of list) {
      let bytes;
      try {
        bytes = await fetchUpdateFile(base, 'channel.json', MANIFEST_CAP, io());
      } catch (e) {
        last = Object.assign(e, { code: ROOT_NETWORK });
        continue;
      }
      try {
        const { envelope, payload } = await readSignedEnvelope(bytes, { label: labels.channel, publicKeyHex, subtle });
        checkChannel(payload, envelope.payloadHex, { checkExpiry: true, now: nowSecs(), seen });
        if (stored) checkRollback(payload, envelope.payloadHex, stored, record.root.payloadHex);
        if (!best || payload.sequence > best.payload.sequence) best = { envelope, payload, base };
      } catch (e) {
        if (e.code === ROOT_CONFLICT) {
          reset();
          throw e;
        }
        if (e.code === ROOT_ROLLBACK) rollback = e;
        else last = e;
      }
    }
    if (!best) throw rollback ?? last ?? fail(TEXTS.network, { code: ROOT_NETWORK });
    await updateRecord(best, null, false, op);
    return best;
  }

  // One source's device manifest, or its shard when the device file is not there.
  async function fromSource(base, channel, channelSha256, deviceId, layout) {
    const bound = { channel: channel.payload, channelSha256, deviceId, layout, now: nowSecs(), subtle };
    let bytes = null;
    try {
      bytes = await fetchUpdateFile(base, `devices/${deviceId}.json`, MANIFEST_CAP, io());
    } catch (e) {
      if (e.status !== 404 || e.message !== NOTE_TEXTS.notFound) throw e;
    }
    if (bytes) {
      const { payload } = await readSignedEnvelope(bytes, { label: labels.device, publicKeyHex, subtle });
      return { artifact: checkDeviceManifest(payload, bound), header: null };
    }
    const shard = await fetchUpdateFile(base, `shards/${deviceId.slice(0, 2)}.json`, SHARD_CAP, io());
    const { payload } = await readSignedEnvelope(shard, { label: labels.shard, publicKeyHex, subtle, cap: SHARD_CAP });
    return checkShardManifest(payload, bound);
  }

  async function lookup(channel, deviceId, layout, op) {
    if (!isDeviceId(deviceId) || !isLayout(layout)) fail(TEXTS.identity);
    const sources = uniq([channel.base, ...channel.payload.sources.map(checkSource)]);
    const cacheKey = `${channel.envelope.payloadHex}:${deviceId}:${layout}`;
    const hit = cache.get(cacheKey);
    if (hit && nowSecs() < channel.payload.expires) return hit;
    const own = channel.payload.artifacts.find((a) => a.kind === EOTA_KIND && a.eota.device_id === deviceId
      && a.eota.layout === layout);
    let found = own ? { artifact: own, header: null } : null;
    if (!found) {
      const digest = await channelDigest(channel.envelope.payloadHex, subtle);
      let last = null;
      for (const base of sources) {
        try {
          found = await fromSource(base, channel, digest, deviceId, layout);
          break;
        } catch (e) {
          last = e;
        }
      }
      if (!found) throw last ?? fail(RULE_TEXTS.noTarget);
    }
    await updateRecord(channel, found.artifact, false, op);
    const result = { ...found, sources };
    if (cache.size >= CACHE_MAX) cache.clear();
    cache.set(cacheKey, result);
    return result;
  }

  async function deviceCheck({ deviceId, layout, useCurrent = false } = {}) {
    const op = generation;
    if (!isDeviceId(deviceId) || !isLayout(layout)) fail(TEXTS.identity);
    const channel = useCurrent && current ? current : await check();
    return (await lookup(channel, deviceId, layout, op)).artifact;
  }

  const digestOf = (bytes) => sha256(bytes, subtle);

  // The package from one source: whole, or chunk by chunk with the shard's header taken as given;
  // `parts` keeps verified chunks by digest for the other sources of the same call.
  async function download(base, artifact, header, parts) {
    let bytes;
    if (!artifact.chunks) {
      bytes = await fetchUpdateFile(base, artifact.path, artifact.bytes, io());
    } else {
      const pieces = [];
      for (const [i, chunk] of artifact.chunks.entries()) {
        let part = parts.get(chunk.sha256);
        if (!part) {
          part = i === 0 && header ? header : await fetchUpdateFile(base, chunk.path, chunk.bytes, io());
          if (part.length !== chunk.bytes || await digestOf(part) !== chunk.sha256) fail(TEXTS.chunk);
          parts.set(chunk.sha256, part);
        }
        pieces.push(part);
      }
      bytes = concat(...pieces);
      if (bytes.length !== artifact.bytes) fail(TEXTS.chunkTotal);
    }
    const catalog = await fetchUpdateFile(base, artifact.eota.catalog.path, CATALOG_BYTES, io());
    if (bytes.length !== artifact.bytes || await digestOf(bytes) !== artifact.sha256 || catalog.length !== CATALOG_BYTES
        || await digestOf(catalog) !== artifact.eota.catalog.sha256) {
      fail(TEXTS.file);
    }
    if (artifact.chunks && headerFlags(bytes) !== 1) fail(TEXTS.headerFlag);
    return { bytes, catalog };
  }

  async function firmware({ deviceId, layout } = {}) {
    if (!isDeviceId(deviceId) || !isLayout(layout)) fail(TEXTS.identity);
    const op = generation;
    const sourceAtStart = storedSource();
    const channel = await check();
    const found = await lookup(channel, deviceId, layout, op);
    const artifact = found.artifact;
    const key = deviceKey(artifact);
    const floor = readRecord().floors[key];
    if (canonical(floor) !== canonical(artifact)) fail(TEXTS.floorChanged);
    const minimumSequence = (otaSequence(floor.eota.sequence) - 1n).toString();
    const parentSha256 = await channelDigest(channel.envelope.payloadHex, subtle);
    const parts = new Map();
    let last = null;
    for (const base of found.sources) {
      try {
        const { bytes, catalog } = await download(base, artifact, found.header, parts);
        await inspector.inspectEncrypted(bytes, catalog, { deviceId, layout, minimumSequence, expectedTarget: artifact.eota });
        await updateRecord(channel, artifact, true, op);
        const receipt = Object.freeze({
          sourceEpoch: op, source: channel.base, parentSha256, parentSequence: channel.payload.sequence,
          expires: channel.payload.expires, deviceId, layout, sequence: artifact.eota.sequence, minimumSequence,
          digest: artifact.sha256, catalogSha256: artifact.eota.catalog.sha256, version: artifact.version,
        });
        receipts.set(receipt, {
          generation: op, epoch: epochs.get(key) ?? 0, userSource: sourceAtStart, root: canonical(channel.envelope),
          target: canonical(artifact), key,
        });
        return { bytes, catalog, version: artifact.version, artifact, receipt, minimumSequence };
      } catch (e) {
        // Another source cannot help once the release itself moved on.
        if (e.message === TEXTS.changed) throw e;
        last = e;
      }
    }
    throw last ?? fail(TEXTS.noDownload);
  }

  function assertFirmwareCurrent(receipt, expected = {}) {
    const held = receipts.get(receipt);
    if (!held) fail(TEXTS.stale);
    const record = readRecord();
    const ok = held.generation === generation && (epochs.get(held.key) ?? 0) === held.epoch
      && storedSource() === held.userSource && current !== null && receipt.source === current.base
      && canonical(current.envelope) === held.root && canonical(record.root) === held.root
      && nowSecs() < current.payload.expires
      && ['deviceId', 'layout', 'catalogSha256', 'sequence', 'version'].every((k) => expected[k] === receipt[k])
      && (expected.digest ?? expected.sha256) === receipt.digest
      && otaSequence(receipt.sequence) > BigInt(receipt.minimumSequence)
      && canonical(record.floors[held.key]) === held.target && canonical(record.devices[held.key]) === held.target;
    if (!ok) fail(TEXTS.stale);
  }

  // A storage event of another page: device entries that changed under the same root invalidate
  // those devices only; anything else resets the client.
  function storageChanged(event) {
    const key = event?.key;
    if (key !== null && key !== K && key !== SOURCE_KEY) return false;
    if (key === K) {
      const parse = (text) => {
        try {
          const v = JSON.parse(text);
          return isObject(v) ? v : null;
        } catch {
          return null;
        }
      };
      const before = parse(event.oldValue);
      const after = parse(event.newValue);
      if (before && after && canonical(before.root) === canonical(after.root)) {
        const changed = new Set();
        for (const field of ['devices', 'floors']) {
          const a = isObject(before[field]) ? before[field] : {};
          const b = isObject(after[field]) ? after[field] : {};
          for (const k of new Set([...Object.keys(a), ...Object.keys(b)])) {
            if (canonical(a[k]) !== canonical(b[k])) changed.add(k);
          }
        }
        for (const k of changed) invalidate(k);
        return changed.size > 0;
      }
    }
    reset();
    return true;
  }

  function saveSource(url) {
    const normal = checkSource(url);
    try {
      store().setItem(SOURCE_KEY, normal);
    } catch {
      fail(TEXTS.saveFailed);
    }
    reset();
    return normal;
  }

  async function notes() {
    const channel = current ?? await check();
    return fetchBrowserNotes({
      channel, publicKeyHex, label: labels.notes, fetch: io().fetch, subtle, now: nowSecs(), timers,
    });
  }

  // The page's receiver journal when it has one, so that the dialog and this client keep one record.
  const journal = sharedJournal ?? createOtaJournal({ keyPart: publicKeyHex, storage, locks, now });

  return Object.freeze({
    check,
    deviceCheck,
    firmware,
    notes,
    journal,
    assertFirmwareCurrent,
    storageChanged,
    binding: () => (current ? `${current.payload.sequence}:${current.base}:${current.envelope.payloadHex}` : null),
    saveSource,
    source: () => storedSource() ?? builtIn[0],
  });
}
