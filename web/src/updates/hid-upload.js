// Receiver firmware over feature report 42, plain path: the guarded device call every step uses,
// the application image check (shared with serial flashing), the status record and command
// packet, the upload into the inactive slot and the watch of the first boot after it.
//
// A command whose sending has started is never sent again: when its answer is not confirmed the
// transfer stops with an error marked `noReplay`, and only status reads may follow.
import { sha256 } from './encrypted-package.js';

export const REPORT = 42;
const PAYLOAD_BYTES = 63;
const DATA_BYTES = 52;
const CALL_TIMEOUT_MS = 4000;
const POLL_MS = 5;
const BOOT_POLL_MS = 500;
const OTA_LIMIT = 1572864;
const OTA_FLASH = 4194304;
const APP_LIMITS = [1048576, 1572864];
export const PROJECT_NAME = 'vad32u3_zaroravid_ezazozar_erav';
const IDENTITY = ['layout', 'flash', 'capacity', 'slot', 'target', 'version', 'mac', 'trial'];
const UNTIMED = ['getDevices', 'getReceiverInventory'];

export const TEXT = Object.freeze({
  lateCall: '上次设备请求尚未结束，禁止重发',
  noInterface: '设备接口不可用',
  writeUnknown: '设备写入结果未知，请只读核对，禁止重发',
  callTimeout: '设备响应超时，请重新连接核对',
  staleResult: '设备已断开，已丢弃旧会话迟到结果',
  unsupported: '接收器不支持 USB 双槽升级 v1',
  packetTooLarge: 'Packet too large',
  appSize: '文件大小不符合应用分区要求',
  appChip: '请选择 ESP32-S3 应用固件，不支持整包、其他芯片或引导程序',
  appProject: '这不是本接收器项目的应用固件',
  segmentHeader: '固件段头不完整',
  segmentData: '固件数据段不完整',
  appLength: '固件长度或校验和错误，文件可能损坏',
  appDigest: '固件 SHA-256 校验失败',
  otaImage: '请选择 4 MB USB OTA v1 应用镜像，不能使用旧版或完整烧录包',
  badTimeout: '无效的传输超时',
  experimentalLayout: '不支持的实验布局',
  deviceChanged: '初始设备或槽位已变化',
  serialConflict: 'USB 序列号与固件状态 MAC 冲突，升级未确认',
  notReady: '请先进入升级模式，并确认设备容量和布局',
  sessionLost: '接收器传输会话已断开；请重新连接并读取写入结果',
  confirmChanged: '确认超时或设备会话发生变化',
  refused: '设备拒绝升级：0x',
  confirmTimeout: '设备写入确认超时',
  uncertain: '；结果未知，仅可只读核对，禁止重发',
  bootLost: '接收器已断开，请重新连接并读取启动结果',
  bootStale: '接收器已断开，已丢弃旧会话结果',
  bootTimeout: '首次启动仍未确认，请重新连接并读取状态；尚不能判定升级成功或回退。',
});

export const fail = (message) => {
  throw new Error(message);
};

export function asBytes(value) {
  if (value instanceof Uint8Array) return value;
  if (value instanceof ArrayBuffer) return new Uint8Array(value);
  if (ArrayBuffer.isView(value)) return new Uint8Array(value.buffer, value.byteOffset, value.byteLength);
  return null;
}

const view = (b) => new DataView(b.buffer, b.byteOffset, b.byteLength);
export const zText = (bytes) => {
  const end = bytes.indexOf(0);
  return new TextDecoder().decode(end < 0 ? bytes : bytes.subarray(0, end));
};
export const defaultSleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));
export const defaultClock = () => performance.now();

export function randomSession(random = globalThis.crypto) {
  const word = new Uint32Array(1);
  do random.getRandomValues(word); while (word[0] === 0);
  return word[0];
}

// ---- the guarded device call ----

// Per device object: a generation raised by open, close and time-outs, and at most one late call.
const books = new WeakMap();
function bookOf(device) {
  let book = books.get(device);
  if (!book) {
    book = { generation: 0, late: null };
    books.set(device, book);
  }
  return book;
}

function timeoutError(message, send) {
  const error = new Error(message);
  error.name = 'TimeoutError';
  if (send) {
    error.outcomeUnknown = true;
    error.noReplay = true;
  }
  return error;
}

export async function callDevice(device, method, args = [], timeoutMs = CALL_TIMEOUT_MS, onSend) {
  if (device === null || typeof device !== 'object') fail(TEXT.noInterface);
  const book = bookOf(device);
  if (book.late && method !== 'close') fail(TEXT.lateCall);
  if (typeof device?.[method] !== 'function') fail(TEXT.noInterface);
  if (method === 'open' || method === 'close') book.generation += 1;
  if (method === 'close' && book.late?.method === 'receiveFeatureReport') book.late = null;
  const generation = book.generation;
  onSend?.();
  let call;
  try {
    call = Promise.resolve(device[method](...args));
  } catch (error) {
    call = Promise.reject(error);
  }
  let timer;
  const expired = Symbol('expired');
  const timed = new Promise((resolve) => {
    timer = setTimeout(() => resolve(expired), timeoutMs);
  });
  let result;
  try {
    result = await Promise.race([call, timed]);
  } finally {
    clearTimeout(timer);
  }
  if (result === expired) {
    if (UNTIMED.includes(method)) {
      call.catch(() => {});
      throw timeoutError(TEXT.callTimeout, false);
    }
    book.generation += 1;
    const late = { method };
    book.late = late;
    call.then(
      () => (method === 'open' ? device.close?.() : undefined),
      () => {},
    ).catch(() => {}).finally(() => {
      if (book.late === late) book.late = null;
    });
    throw timeoutError(method === 'sendFeatureReport' ? TEXT.writeUnknown : TEXT.callTimeout,
      method === 'sendFeatureReport');
  }
  if (book.generation !== generation) fail(TEXT.staleResult);
  return result;
}

const isClosed = (device) => device?.closed === true || device?.opened === false;

// True only while the device keeps the generation, operation and session token of this moment,
// stays open and the caller's own test passes.
export function sessionGuard(device, isCurrent) {
  const book = bookOf(device);
  const generation = book.generation;
  const operation = device?.operation;
  const token = device?.sessionToken;
  return () => book.generation === generation && device.operation === operation && device.sessionToken === token &&
    !isClosed(device) && (typeof isCurrent !== 'function' || isCurrent() === true);
}

// ---- status record and command packet ----

function addressOf(p) {
  if (p[54] !== 0 || p[55] !== 77) return null;
  const a = p.subarray(57, 63);
  const check = a.reduce((x, v) => x ^ v, 0xa5);
  if (check !== p[56] || a.every((v) => v === 0) || a.every((v) => v === 0xff) || (a[0] & 1) !== 0) return null;
  return Array.from(a, (v) => v.toString(16).padStart(2, '0')).join('');
}

export function decodeStatus(data) {
  let p = asBytes(data);
  if (p?.length === PAYLOAD_BYTES + 1 && p[0] === REPORT) p = p.subarray(1);
  if (!p || p.length !== PAYLOAD_BYTES || p[0] !== 1) fail(TEXT.unsupported);
  const v = view(p);
  const status = {
    state: p[1], pending: p[2] !== 0, trial: p[3] !== 0,
    session: v.getUint32(4, true), total: v.getUint32(8, true), offset: v.getUint32(12, true),
    error: v.getUint32(16, true), capacity: v.getUint32(20, true), flash: v.getUint32(24, true),
    layout: p[28], slot: p[29], target: p[30], version: zText(p.subarray(31, 54)),
  };
  const mac = addressOf(p);
  if (mac) status.mac = mac;
  return status;
}

export async function readStatus(device, timeoutMs = CALL_TIMEOUT_MS) {
  return decodeStatus(await callDevice(device, 'receiveFeatureReport', [REPORT], timeoutMs));
}

export function slotLetter(slot) {
  return slot === 16 ? 'A' : slot === 17 ? 'B' : '未知';
}

export function packet(command, session = 0, offsetOrTotal = 0, data = new Uint8Array(0)) {
  const d = asBytes(data) ?? new Uint8Array(0);
  if (d.length > DATA_BYTES) fail(TEXT.packetTooLarge);
  const bare = command === 1 || command === 4 || command === 5;
  const out = new Uint8Array(PAYLOAD_BYTES);
  const v = view(out);
  out[0] = 1;
  out[1] = command;
  v.setUint32(2, bare ? 0 : session >>> 0, true);
  v.setUint32(6, bare ? 0 : offsetOrTotal >>> 0, true);
  if (!bare) {
    out[10] = command === 3 ? d.length : 0;
    out.set(d, 11);
  }
  return out;
}

// ---- application images ----

export async function inspectAppImage(bytes, limit = APP_LIMITS[0]) {
  if (!APP_LIMITS.includes(limit)) fail(TEXT.appSize);
  const b = asBytes(bytes);
  if (!b || b.length < 288 || b.length > limit) fail(TEXT.appSize);
  const v = view(b);
  if (b[0] !== 0xe9 || b[1] < 1 || b[1] > 16 || v.getUint16(12, true) !== 9) fail(TEXT.appChip);
  if (v.getUint32(32, true) !== 0xabcd5432 || zText(b.subarray(80, 112)) !== PROJECT_NAME) fail(TEXT.appProject);
  let at = 24;
  let checksum = 0xef;
  for (let i = 0; i < b[1]; i += 1) {
    if (at + 8 > b.length) fail(TEXT.segmentHeader);
    const length = v.getUint32(at + 4, true);
    at += 8;
    if (length === 0 || length > b.length - at) fail(TEXT.segmentData);
    for (let k = at; k < at + length; k += 1) checksum ^= b[k];
    at += length;
  }
  const padded = at - (at % 16) + 16;
  const hashed = b[23] === 1;
  if ((b[23] !== 0 && !hashed) || padded + (hashed ? 32 : 0) !== b.length || b[padded - 1] !== checksum) {
    fail(TEXT.appLength);
  }
  if (hashed && (await sha256(b.subarray(0, padded))) !== (await hexOf(b.subarray(padded)))) fail(TEXT.appDigest);
  return { version: zText(b.subarray(48, 80)), size: b.length, sha256: await sha256(b) };
}

const hexOf = async (b) => Array.from(b, (x) => x.toString(16).padStart(2, '0')).join('');

export async function inspectOta(image) {
  const description = await inspectAppImage(image, OTA_LIMIT);
  if ((asBytes(image)[3] >> 4) !== 2 || !description.version.includes('-ota1')) fail(TEXT.otaImage);
  return description;
}

// ---- the plain upload ----

// The USB serial number as 12 lower-case hex digits, when the device shows one.
export function serialAddress(device) {
  const digits = typeof device?.serialNumber === 'string' ? device.serialNumber.replace(/[:-]/g, '').toLowerCase() : '';
  return /^[0-9a-f]{12}$/.test(digits) ? digits : null;
}

function uncertain(error, phase) {
  const out = new Error(`${error?.message ?? String(error)}${TEXT.uncertain}`);
  out.phase = phase;
  out.commitUncertain = phase === 'commit';
  out.noReplay = true;
  out.outcomeUnknown = true;
  out.cause = error;
  return out;
}

const sameIdentity = (a, b) => IDENTITY.every((k) => a[k] === b[k]);
const hexBytes = (text) => Uint8Array.from(text.match(/../g), (h) => parseInt(h, 16));

export async function upload(device, image, options = {}) {
  const {
    progress, sleep = defaultSleep, clock = defaultClock, timeoutMs = 30000, trustedKeyDigest, experimentalLayout = 2,
    checks, isCurrent, snapshot, onCommand, random,
  } = options;
  if (typeof timeoutMs !== 'number' || !Number.isFinite(timeoutMs) || timeoutMs <= 0) fail(TEXT.badTimeout);
  const guard = sessionGuard(device, isCurrent);
  if (![2, 3, 4].includes(experimentalLayout) || (!trustedKeyDigest && experimentalLayout !== 2)) {
    fail(TEXT.experimentalLayout);
  }
  const bytes = asBytes(image) ?? fail(TEXT.appSize);
  const description = trustedKeyDigest
    ? await checks.checkExperimentalSignedImage(bytes, { trustedKeyDigest, layout: experimentalLayout })
    : await inspectOta(bytes);
  const size = bytes.length;

  const first = await readStatus(device, Math.min(timeoutMs, CALL_TIMEOUT_MS));
  if (!guard() || first.error || (snapshot && !sameIdentity(first, snapshot))) fail(TEXT.deviceChanged);
  const usb = serialAddress(device);
  if (usb && first.mac && usb !== first.mac) fail(TEXT.serialConflict);
  if (first.state !== 2 || first.pending || first.trial || first.layout !== (trustedKeyDigest ? experimentalLayout : 1) ||
      first.flash !== OTA_FLASH || first.capacity < size) {
    fail(TEXT.notReady);
  }
  const session = randomSession(random);

  async function command(phase, bytesOut, expect) {
    if (!guard()) fail(TEXT.sessionLost);
    let sent = false;
    try {
      await callDevice(device, 'sendFeatureReport', [REPORT, bytesOut], CALL_TIMEOUT_MS, () => {
        sent = true;
        onCommand?.(phase);
      });
      const deadline = clock() + timeoutMs;
      while (clock() <= deadline) {
        const status = await readStatus(device);
        if (clock() > deadline || !guard() || !sameIdentity(status, first)) fail(TEXT.confirmChanged);
        if (!status.pending && (status.error || status.state === 6)) fail(`${TEXT.refused}${status.error.toString(16)}`);
        if (!status.pending && status.session === session && expect(status)) return status;
        await sleep(POLL_MS);
      }
      fail(TEXT.confirmTimeout);
    } catch (error) {
      if (sent) throw uncertain(error, phase);
      throw error;
    }
    return null;
  }

  await command('open', packet(2, session, size, hexBytes(description.sha256)),
    (s) => s.state === 3 && s.offset === 0 && s.total === size);
  for (let at = 0; at < size; at += DATA_BYTES) {
    const piece = bytes.subarray(at, Math.min(size, at + DATA_BYTES));
    const end = at + piece.length;
    await command('data', packet(3, session, at, piece), (s) => s.state === 3 && s.offset === end);
    progress?.(end, size);
  }
  await command('commit', packet(6, session, size), (s) => s.state === 5 && s.offset === size);
  return description;
}

// Watches the first boot after a restart until the receiver confirms it or leaves its trial.
export async function observeBoot(device, options = {}) {
  const { isCurrent, onStatus, sleep = defaultSleep, clock = defaultClock, timeoutMs = 55000 } = options;
  const guard = sessionGuard(device, isCurrent);
  const deadline = clock() + timeoutMs;
  while (clock() <= deadline) {
    if (!guard()) fail(TEXT.bootLost);
    const status = await readStatus(device, CALL_TIMEOUT_MS);
    if (!guard()) fail(TEXT.bootStale);
    onStatus?.(status);
    if (status.error || !status.trial) return status;
    await sleep(BOOT_POLL_MS);
  }
  return fail(TEXT.bootTimeout);
}

// ---- texts of a status ----

export function describeBootTarget(actual, expected) {
  let out = `预期 ${slotLetter(expected?.slot)} 槽`;
  if (expected?.version) out += ` / ${expected.version}`;
  return `${out}，实际 ${slotLetter(actual?.slot)} 槽 / ${actual?.version || '版本未知'}。`;
}

// `expected`: { slot, version, previousSlot, previousVersion } of the upload, when there was one.
export function describeStatus(status, expected) {
  const head = `${status.version} · ${slotLetter(status.slot)} 槽`;
  if (status.error) return `${head} · 设备报告错误：0x${(status.error >>> 0).toString(16)}`;
  if (status.trial) return `${head} · 首次启动检查中，正在自动读取…`;
  if (status.pending) return `${head} · 设备正在处理请求`;
  if (status.state === 1 && expected) {
    if (status.slot === expected.slot && status.version === expected.version) {
      return `${head} · 启动已确认，与本次升级目标一致。请检查手柄重连、配对和设置。`;
    }
    if (status.slot === expected.previousSlot && status.version === expected.previousVersion) {
      return `${head} · 当前仍为升级前的槽位和版本，可能已自动回退；请确认连接的是同一接收器。本次升级未确认成功。` +
        describeBootTarget(status, expected);
    }
    return `与本次升级目标不一致，升级结果未确认。${describeBootTarget(status, expected)}请确认接收器后重新读取状态。`;
  }
  const byState = { 1: '正常运行，启动已确认', 2: '升级模式已就绪', 5: '写入已提交，等待重启' };
  return `${head} · ${byState[status.state] ?? `设备升级状态 ${status.state}`}`;
}
