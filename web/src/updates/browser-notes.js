// Release notes without the desktop host: the page fetches "notes.json" from the update sources
// itself and checks its signature, its binding to the channel it just verified and its content,
// with the same formats and key as the native side.
const NOTES_NAME = 'notes.json';
const NOTES_CAP = 262144;
const FETCH_TIMEOUT_MS = 120000;
const ISSUED_SKEW_SECS = 300;
const ENTRIES_MAX = 32;
const ITEMS_MAX = 12;
const CONTENT_BYTES_MAX = 61440;
const NOTES_KEYS = ['product', 'schema', 'scope', 'sequence', 'issued', 'expires', 'channel_sha256', 'console', 'firmware', 'shared'];
const ENTRY_KEYS = new Set(['title', 'items']);
const SHARED_KEYS = new Set(['id', 'console', 'firmware', 'title', 'items']);

const PART = '(0|[1-9][0-9]{0,7})';
const PLAIN = new RegExp(`^${PART}\\.${PART}\\.${PART}$`);
const NOTE_ID = /^[A-Za-z0-9._-]{1,64}$/;
const LOWER_HEX = /^(?:[0-9a-f]{2})+$/;
// eslint-disable-next-line no-control-regex
const CONTROL = /[\u0000-\u001f\u007f]/;

export const TEXTS = Object.freeze({
  notFound: 'HTTP 404 未找到更新文件',
  badResponse: '更新服务器未返回可用文件',
  fileTooLarge: '更新文件过大',
  envelopeTooLarge: '更新目录过大',
  fields: '更新目录字段无效',
  signatureShape: '更新签名格式无效',
  signature: '更新签名无效',
  binding: '更新说明绑定无效',
  structure: '更新说明结构无效',
  tooMany: '更新说明条目过多',
  tooLarge: '更新说明内容过大',
  consoleVersion: '更新说明控制台版本无效',
  firmwareVersion: '更新说明固件版本无效',
  entry: '更新说明条目无效',
  entryKeys: '更新说明包含未知字段',
  title: '更新说明标题无效',
  text: '更新说明文本无效',
  textFormat: '更新说明文本格式无效',
  itemCount: '更新说明条目数量无效',
  shared: '通用更新说明无效',
  sharedKeys: '通用更新说明包含未知字段',
  sharedId: '通用更新说明 ID 无效或重复',
  sharedConsole: '通用更新说明控制台版本无效',
  sharedFirmware: '通用更新说明固件版本无效',
  sharedTarget: '通用更新说明缺少目标版本',
});

const isObject = (v) => v !== null && typeof v === 'object' && !Array.isArray(v);
const has = (o, k) => Object.prototype.hasOwnProperty.call(o, k);
const fail = (text, extra = {}) => Object.assign(new Error(text), extra);
const hexBytes = (hex) => Uint8Array.from(hex.match(/../g) ?? [], (b) => parseInt(b, 16));
const toHex = (bytes) => Array.from(new Uint8Array(bytes), (b) => b.toString(16).padStart(2, '0')).join('');
const exactKeys = (o, keys) => isObject(o) && Object.keys(o).length === keys.length && keys.every((k) => has(o, k));

function strictJson(bytes) {
  try {
    return JSON.parse(new TextDecoder('utf-8', { fatal: true, ignoreBOM: true }).decode(bytes));
  } catch {
    throw fail(TEXTS.fields);
  }
}

// One file under a source: redirects are errors, no credentials, no cache, 120 s at most.
export async function fetchUpdateFile(source, name, cap, { fetch = globalThis.fetch, timeoutMs = FETCH_TIMEOUT_MS, timers = globalThis } = {}) {
  const url = new URL(name, source).href;
  const abort = new AbortController();
  const timer = timers.setTimeout(() => abort.abort(), timeoutMs);
  try {
    let response;
    try {
      response = await fetch(url, { redirect: 'error', credentials: 'omit', cache: 'no-store', signal: abort.signal });
    } catch {
      throw fail(TEXTS.badResponse);
    }
    if (response.status === 404 && !response.redirected) throw fail(TEXTS.notFound, { status: 404 });
    const announced = Number(response.headers?.get?.('content-length') ?? NaN);
    if (!response.ok || response.redirected || (Number.isFinite(announced) && announced > cap)) {
      throw fail(TEXTS.badResponse, { status: response.status });
    }
    const reader = response.body.getReader();
    const parts = [];
    let size = 0;
    for (;;) {
      const { done, value } = await reader.read();
      if (done) break;
      size += value.length;
      if (size > cap) {
        await reader.cancel().catch(() => {});
        throw fail(TEXTS.fileTooLarge);
      }
      parts.push(value);
    }
    const out = new Uint8Array(size);
    let at = 0;
    for (const p of parts) {
      out.set(p, at);
      at += p.length;
    }
    return out;
  } finally {
    timers.clearTimeout(timer);
  }
}

// A signed envelope: its shape, the signature over label + payload, and the payload as JSON.
export async function readSignedEnvelope(bytes, { label, publicKeyHex, cap = NOTES_CAP, subtle = globalThis.crypto?.subtle }) {
  if (bytes.length > cap) throw fail(TEXTS.envelopeTooLarge);
  const envelope = strictJson(bytes);
  if (!exactKeys(envelope, ['schema', 'payloadHex', 'signatureHex'])) throw fail(TEXTS.fields);
  const payloadMax = cap === NOTES_CAP ? 131072 : cap - 1024;
  const { schema, payloadHex, signatureHex } = envelope;
  if (schema !== 1 || typeof payloadHex !== 'string' || !LOWER_HEX.test(payloadHex) || payloadHex.length > payloadMax
      || typeof signatureHex !== 'string' || signatureHex.length !== 128 || !LOWER_HEX.test(signatureHex)) {
    throw fail(TEXTS.signatureShape);
  }
  const payload = hexBytes(payloadHex);
  const labelBytes = new TextEncoder().encode(label);
  const message = new Uint8Array(labelBytes.length + payload.length);
  message.set(labelBytes);
  message.set(payload, labelBytes.length);
  let verified = false;
  try {
    const key = await subtle.importKey('raw', hexBytes(publicKeyHex), { name: 'Ed25519' }, false, ['verify']);
    verified = await subtle.verify({ name: 'Ed25519' }, key, hexBytes(signatureHex), message);
  } catch {
    verified = false;
  }
  if (!verified) throw fail(TEXTS.signature);
  return { envelope, payloadBytes: payload, payload: strictJson(payload) };
}

function checkText(value, max) {
  if (typeof value !== 'string' || value.length === 0 || Array.from(value).length > max) throw fail(TEXTS.text);
  if (CONTROL.test(value) || value.trim() !== value) throw fail(TEXTS.textFormat);
}

// Title and items of an entry or a shared note.
function checkBody(body) {
  if (has(body, 'title')) {
    if (typeof body.title !== 'string') throw fail(TEXTS.title);
    checkText(body.title, 80);
  }
  if (!Array.isArray(body.items) || body.items.length < 1 || body.items.length > ITEMS_MAX) throw fail(TEXTS.itemCount);
  for (const item of body.items) checkText(item, 200);
}

function checkEntries(entries, versionText) {
  for (const version of Object.keys(entries).sort()) {
    if (!PLAIN.test(version)) throw fail(versionText);
    const entry = entries[version];
    if (!isObject(entry)) throw fail(TEXTS.entry);
    if (Object.keys(entry).some((k) => !ENTRY_KEYS.has(k))) throw fail(TEXTS.entryKeys);
    checkBody(entry);
  }
}

const present = (note, key) => has(note, key) && note[key] !== null && note[key] !== undefined;

// The notes payload against the channel payload it must be bound to (expiry always checked).
export function checkNotesPayload(notes, channel, channelSha256, now) {
  if (!exactKeys(notes, NOTES_KEYS)) throw fail(TEXTS.fields);
  const bound = notes.product === 'tovren' && notes.schema === 1 && notes.scope === 'notes'
    && notes.channel_sha256 === channelSha256 && notes.sequence === channel.sequence
    && notes.issued === channel.issued && notes.expires === channel.expires
    && now < notes.expires && notes.issued <= now + ISSUED_SKEW_SECS;
  if (!bound) throw fail(TEXTS.binding);
  if (!isObject(notes.console) || !isObject(notes.firmware) || !Array.isArray(notes.shared)) throw fail(TEXTS.structure);
  if (Object.keys(notes.console).length > ENTRIES_MAX || Object.keys(notes.firmware).length > ENTRIES_MAX
      || notes.shared.length > ENTRIES_MAX) {
    throw fail(TEXTS.tooMany);
  }
  const content = JSON.stringify({ console: notes.console, firmware: notes.firmware, shared: notes.shared });
  if (new TextEncoder().encode(content).length > CONTENT_BYTES_MAX) throw fail(TEXTS.tooLarge);
  checkEntries(notes.console, TEXTS.consoleVersion);
  checkEntries(notes.firmware, TEXTS.firmwareVersion);
  const ids = new Set();
  for (const note of notes.shared) {
    if (!isObject(note)) throw fail(TEXTS.shared);
    if (Object.keys(note).some((k) => !SHARED_KEYS.has(k))) throw fail(TEXTS.sharedKeys);
    if (typeof note.id !== 'string' || !NOTE_ID.test(note.id) || ids.has(note.id)) throw fail(TEXTS.sharedId);
    ids.add(note.id);
    if (present(note, 'console') && !(typeof note.console === 'string' && PLAIN.test(note.console))) throw fail(TEXTS.sharedConsole);
    if (present(note, 'firmware') && !(typeof note.firmware === 'string' && PLAIN.test(note.firmware))) throw fail(TEXTS.sharedFirmware);
    if (!present(note, 'console') && !present(note, 'firmware')) throw fail(TEXTS.sharedTarget);
    checkBody(note);
  }
  return notes;
}

// The notes of the verified channel `{ envelope, payload, base }` from its source, then from the
// channel's own sources; null when every source answers 404.
export async function fetchBrowserNotes({
  channel, publicKeyHex, label, fetch = globalThis.fetch, subtle = globalThis.crypto?.subtle,
  now = Math.floor(Date.now() / 1000), timers,
}) {
  const channelSha256 = toHex(await subtle.digest('SHA-256', hexBytes(channel.envelope.payloadHex)));
  const sources = [...new Set([channel.base, ...(channel.payload.sources ?? [])].filter((s) => typeof s === 'string' && s))];
  let lastError = null;
  for (const source of sources) {
    try {
      const bytes = await fetchUpdateFile(source, NOTES_NAME, NOTES_CAP, { fetch, timers });
      const { payload } = await readSignedEnvelope(bytes, { label, publicKeyHex, subtle });
      return checkNotesPayload(payload, channel.payload, channelSha256, now);
    } catch (e) {
      if (e?.status === 404 && e.message === TEXTS.notFound) continue;
      lastError = e;
    }
  }
  if (lastError) throw lastError;
  return null;
}
