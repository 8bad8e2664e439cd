// Receiver firmware over feature report 42, encrypted path: a device-bound package and its signed
// candidate catalog into the receiver's maintenance endpoint, the one restart after a confirmed
// commit, the health watch after it, the receiver's refusal texts and the timing of a transfer.
// The package and catalog are checked first by the package checks (encrypted-package.js).
//
// As on the plain path, a command whose sending has started is never sent again.
import { redactForDisplay } from './display-redaction.js';
import { deviceIdentity, MAX_EOTA } from './encrypted-package.js';
import {
  asBytes, callDevice, defaultClock, defaultSleep, describeBootTarget, fail, packet, randomSession, readStatus, REPORT,
  serialAddress, sessionGuard,
} from './hid-upload.js';

// The package side; `envelopeHeader` and `inspectEncrypted` come with the page's package checks.
export { deviceIdentity, hex, MAX_EOTA, sequence, sha256, unhex } from './encrypted-package.js';

const PAYLOAD_BYTES = 63;
const DATA_BYTES = 52;
const CATALOG_BYTES = 4096;
const HEADER_BYTES = 960;
const CALL_TIMEOUT_MS = 4000;
const POLL_MS = 2;
const HEALTH_POLL_MS = 500;
const SAMPLE_MAX = 65536;
const OVERSHOOT_THRESHOLD_MS = 1;
const ENDPOINT_CAPACITY = 1572864;
const LAYOUT_FLASH = { 5: 4194304, 7: 16777216, 9: 4194304, 10: 16777216 };
export const TIMING_KEY = 'tovren.ota.timing.v1';
const TIMING_KEEP = 20;
const TIMING_FIELDS = ['otaElapsedMs', 'otaSleepCount', 'otaSleepOvershootCount', 'otaSleepOvershootTotalMs', 'otaSetCount',
  'otaSetP50Ms', 'otaSetP95Ms', 'otaSetP99Ms', 'otaGetCount', 'otaGetP50Ms', 'otaGetP95Ms', 'otaGetP99Ms'];

export const TEXT = Object.freeze({
  badPacket: '无效的密文报文',
  sizes: '密文或目录大小无效',
  notTarget: '维护模式 USB MAC 与目标设备不匹配；尚未写入',
  badTimeout: '超时设置无效',
  serialConflict: 'USB 序列号与固件状态 MAC 冲突，升级未确认',
  otherDevice: '维护模式 MAC 与目标设备不匹配；尚未写入',
  notEndpoint: '目标设备不是已就绪的密文维护端点',
  confirmLate: '确认超时；不重发命令',
  identityChanged: '接收器身份或状态在传输中变化',
  confirmTimeout: '确认超时；结果不确定，已停止，绝不重发',
  sessionGone: '设备会话已失效',
  rejectionHead: '接收器拒绝密文升级：',
  rejectionUnknown: '接收器未提供可识别的拒收原因',
  restartGone: '提交后会话已失效；未重启，请检查状态',
  restartUnconfirmed: '提交状态未确认；不发送重启',
  restartUnknown: '重启结果不确定；绝不重发：',
  healthParameters: '健康观察参数无效',
  healthLost: '设备已断开，已丢弃旧的健康确认',
  healthMismatch: '重启后的设备布局、容量或状态不匹配',
  healthTarget: '目标槽位或版本不匹配，升级未确认。',
  healthRolledBack: '可能已回退。',
  healthSerial: 'USB 序列号与设备报告 MAC 不一致，升级未确认',
  healthTimeout: '未观察到目标槽位健康确认；不重发提交或重启，请保留现场',
});

const REFUSALS = {
  [-1]: '升级参数无效', [-2]: '密文格式或版本不受支持', [-3]: '密文签名校验失败',
  [-4]: '接收器身份、接收密钥或存储布局不匹配', [-5]: '防回滚校验失败，更新序号过低、已使用或为保留值',
  [-6]: '接收器无法打开密钥或解密密钥信封', [-7]: '密文分块认证失败', [-8]: '接收器写入或校验固件失败',
  [-9]: '密文不完整', [-10]: '固件摘要校验失败', [-11]: '密文处理已结束', [-12]: '接收器内存不足',
  [-40]: '安装条件不满足', [-41]: '升级状态读写失败', [-42]: '升级状态未初始化', [-43]: '接收器正忙',
  [-44]: '上次升级仍待启动确认', [-60]: '升级数据包格式或位置错误', [-61]: '升级会话不匹配',
  [-62]: '接收器当前状态不允许升级', [-63]: '升级会话被占用',
};

export class EncryptedTransferError extends Error {
  constructor(message, { phase, noReplay = false, receiverError, commandSent, timing, cause } = {}) {
    super(message);
    this.name = 'EncryptedTransferError';
    this.phase = phase;
    this.commitUncertain = phase === 'commit';
    this.noReplay = noReplay;
    if (receiverError !== undefined) this.receiverError = receiverError;
    if (commandSent !== undefined) this.commandSent = commandSent;
    if (timing !== undefined) this.timing = timing;
    if (cause !== undefined) this.cause = cause;
  }
}

export function receiverRejection(code) {
  const value = Number(code) | 0;
  const text = Number.isInteger(Number(code)) ? REFUSALS[value] : undefined;
  const shown = Number.isInteger(Number(code)) && Number(code) === value ? `${code}` : `${code} / ${value}`;
  return `${TEXT.rejectionHead}${text ?? TEXT.rejectionUnknown}（错误码 ${shown}）`;
}

const isU32 = (v) => Number.isInteger(v) && v >= 0 && v <= 0xffffffff;

export function encryptedPacket(command, session, offset, data = new Uint8Array(0)) {
  const d = asBytes(data);
  if (![32, 33, 34, 35].includes(command) || !isU32(session) || session === 0 || !isU32(offset) || !d ||
      d.length > DATA_BYTES) {
    fail(TEXT.badPacket);
  }
  const out = new Uint8Array(PAYLOAD_BYTES);
  const v = new DataView(out.buffer);
  out[0] = 1;
  out[1] = command;
  v.setUint32(2, session, true);
  v.setUint32(6, offset, true);
  out[10] = d.length;
  out.set(d, 11);
  return out;
}

// ---- timing ----

function percentile(sorted, q) {
  return sorted.length ? sorted[Math.ceil(q * sorted.length) - 1] : 0;
}

export class OtaTiming {
  constructor(clock = defaultClock) {
    this.clock = clock;
    this.started = clock();
    this.kinds = { set: { count: 0, totalMs: 0, samples: [] }, get: { count: 0, totalMs: 0, samples: [] } };
    this.sleepCount = 0;
    this.overshootTotal = 0;
    this.overshootCount = 0;
  }

  record(kind, ms) {
    const k = this.kinds[kind];
    k.samples[k.count % SAMPLE_MAX] = ms;
    k.count += 1;
    k.totalMs += ms;
  }

  async timed(kind, run) {
    const start = this.clock();
    try {
      return await run();
    } finally {
      this.record(kind, Math.max(0, this.clock() - start));
    }
  }

  async sleep(sleep, ms) {
    const start = this.clock();
    await sleep(ms);
    const over = Math.max(0, this.clock() - start - ms);
    this.sleepCount += 1;
    this.overshootTotal += over;
    if (over > OVERSHOOT_THRESHOLD_MS) this.overshootCount += 1;
  }

  summary() {
    const part = (k) => {
      const sorted = [...k.samples].sort((a, b) => a - b);
      return { count: k.count, totalMs: k.totalMs, samples: sorted.length, p50: percentile(sorted, 0.5),
        p95: percentile(sorted, 0.95), p99: percentile(sorted, 0.99) };
    };
    return {
      clock: 'monotonic', unit: 'ms', elapsedMs: Math.max(0, this.clock() - this.started),
      sleepOvershootTotalMs: this.overshootTotal, sleepCount: this.sleepCount, sleepOvershootCount: this.overshootCount,
      sleepOvershootThresholdMs: OVERSHOOT_THRESHOLD_MS, set: part(this.kinds.set), get: part(this.kinds.get),
    };
  }
}

const finiteOrZero = (v) => (typeof v === 'number' && Number.isFinite(v) && v >= 0 ? v : 0);
const normalised = (data) => Object.fromEntries(TIMING_FIELDS.map((k) => [k, finiteOrZero(data?.[k])]));

export function flattenTiming(s) {
  return normalised({
    otaElapsedMs: s?.elapsedMs, otaSleepCount: s?.sleepCount, otaSleepOvershootCount: s?.sleepOvershootCount,
    otaSleepOvershootTotalMs: s?.sleepOvershootTotalMs, otaSetCount: s?.set?.count, otaSetP50Ms: s?.set?.p50,
    otaSetP95Ms: s?.set?.p95, otaSetP99Ms: s?.set?.p99, otaGetCount: s?.get?.count, otaGetP50Ms: s?.get?.p50,
    otaGetP95Ms: s?.get?.p95, otaGetP99Ms: s?.get?.p99,
  });
}

// Logs the summary (`log(level, event, data)` and `flush()` of the diagnostics bridge) and keeps
// the newest entries in page storage. A broken stored history is started again.
export async function recordOtaTiming(summary, { log, flush, storage = globalThis.localStorage, now = Date.now } = {}) {
  const data = flattenTiming(summary);
  try {
    await log?.('info', 'ota.encrypted.timing', data);
    await flush?.();
  } catch {
    // The timing is a diagnostic aid; a failed log entry must not fail the transfer.
  }
  let history = [];
  try {
    const parsed = JSON.parse(storage?.getItem(TIMING_KEY) ?? '[]');
    if (Array.isArray(parsed)) history = parsed;
  } catch {
    history = [];
  }
  history = history.filter((e) => e && typeof e === 'object')
    .map((e) => ({ time: finiteOrZero(e.time), data: normalised(e.data) }));
  history.push({ time: now(), data });
  history = history.slice(-TIMING_KEEP);
  try {
    storage?.setItem(TIMING_KEY, JSON.stringify(history));
  } catch {
    // Full or refused storage keeps the old history.
  }
  return history;
}

// ---- the encrypted upload ----

async function addressId(device, status) {
  const usb = serialAddress(device);
  if (usb && status.mac && usb !== status.mac) fail(TEXT.serialConflict);
  const address = usb ?? status.mac;
  return address ? deviceIdentity(address) : null;
}

export async function uploadEncrypted(device, pkg, catalog, options = {}) {
  const {
    checks, deviceId, layout, expectedTarget, minimumSequence = '0', publisherKey, keyset, onCommand, timingSink, progress,
    isCurrent, sleep = defaultSleep, clock = defaultClock, timeoutMs = 30000, random,
  } = options;
  const timing = new OtaTiming(clock);
  let phase = 'open';
  let sent = 0;
  let receiverError;
  const guard = sessionGuard(device, isCurrent);
  try {
    const p = asBytes(pkg);
    const c = asBytes(catalog);
    if (!p || !c || p.length <= HEADER_BYTES || p.length > MAX_EOTA || c.length !== CATALOG_BYTES) fail(TEXT.sizes);
    const inspection = await checks.inspectEncrypted(p, c, { deviceId, layout, minimumSequence, expectedTarget, publisherKey,
      keyset });
    if (!deviceId || !Object.hasOwn(LAYOUT_FLASH, layout) || !guard()) fail(TEXT.notTarget);
    if (typeof timeoutMs !== 'number' || !(timeoutMs > 0)) fail(TEXT.badTimeout);
    const size = p.length;
    const read = () => timing.timed('get', () => readStatus(device, CALL_TIMEOUT_MS));

    const first = await read();
    const session = randomSession(random);
    if ((await addressId(device, first)) !== deviceId) fail(TEXT.otherDevice);
    const address = serialAddress(device) ?? first.mac;
    const endpoint = (s) => (serialAddress(device) ?? s.mac) === address && s.layout === layout &&
      s.flash === LAYOUT_FLASH[layout] && s.capacity === ENDPOINT_CAPACITY && s.slot === first.slot &&
      s.target === 33 - first.slot && s.version === first.version && !s.trial;
    if (!endpoint(first) || (first.slot !== 16 && first.slot !== 17) || !first.version || first.state !== 2 ||
        first.pending || first.error) {
      fail(TEXT.notEndpoint);
    }

    const command = async (code, offset, data, expectState, expectOffset) => {
      if (!guard()) fail(TEXT.sessionGone);
      const bytes = encryptedPacket(code, session, offset, data);
      await timing.timed('set', () => callDevice(device, 'sendFeatureReport', [REPORT, bytes], CALL_TIMEOUT_MS, () => {
        sent += 1;
        onCommand?.(phase);
      }));
      const deadline = clock() + timeoutMs;
      while (clock() <= deadline) {
        const s = await read();
        if (clock() > deadline) fail(TEXT.confirmLate);
        if (!guard() || !endpoint(s)) fail(TEXT.identityChanged);
        if (!s.pending) {
          if (s.error || s.state === 6) {
            if (s.state === 6) receiverError = s.error | 0;
            throw new EncryptedTransferError(receiverRejection(s.error | 0), { phase });
          }
          if (s.state === expectState && s.session === session && s.total === size && s.offset === expectOffset) return s;
        }
        await timing.sleep(sleep, POLL_MS);
      }
      return fail(TEXT.confirmTimeout);
    };

    await command(32, size, undefined, 17, 0);
    phase = 'catalog';
    for (let at = 0; at < CATALOG_BYTES; at += DATA_BYTES) {
      const end = Math.min(CATALOG_BYTES, at + DATA_BYTES);
      await command(33, at, c.subarray(at, end), end === CATALOG_BYTES ? 18 : 17, end === CATALOG_BYTES ? 0 : end);
    }
    phase = 'ciphertext';
    for (let at = 0; at < size; at += DATA_BYTES) {
      const end = Math.min(size, at + DATA_BYTES);
      await command(34, at, p.subarray(at, end), 18, end);
      progress?.(end, size);
    }
    phase = 'commit';
    const committed = await command(35, size, undefined, 5, size);
    return {
      ...inspection, packets: sent, commitAcknowledged: true, bootConfirmed: false, slot: committed.target,
      previousSlot: first.slot, previousVersion: first.version, timing: timing.summary(),
    };
  } catch (error) {
    const commandSent = sent > 0;
    throw new EncryptedTransferError(redactForDisplay(error?.message ?? String(error)), {
      phase, receiverError, commandSent, noReplay: commandSent, timing: timing.summary(), cause: error,
    });
  } finally {
    try {
      timingSink?.(timing.summary());
    } catch {
      // A sink fault does not change the transfer's answer.
    }
  }
}

// Sends the one restart after a commit the receiver confirms.
export async function restartEncrypted(device, { isCurrent } = {}) {
  const restartError = (message, noReplay, cause) => new EncryptedTransferError(message, { phase: 'restart', noReplay, cause });
  const guard = sessionGuard(device, isCurrent);
  if (!guard()) throw restartError(TEXT.restartGone, false);
  let status;
  try {
    status = await readStatus(device, CALL_TIMEOUT_MS);
  } catch (error) {
    throw restartError(TEXT.restartUnconfirmed, false, error);
  }
  if (status.state !== 5 || status.pending || status.error || !guard()) throw restartError(TEXT.restartUnconfirmed, false);
  try {
    await callDevice(device, 'sendFeatureReport', [REPORT, packet(5)], CALL_TIMEOUT_MS);
  } catch (error) {
    throw restartError(`${TEXT.restartUnknown}${redactForDisplay(error?.message ?? String(error))}`, true, error);
  }
  return { restartSent: true };
}

// Watches the restarted receiver until its new slot is confirmed. `source()` answers the device
// object now connected (or none while it re-enumerates).
export async function observeEncryptedHealth(source, options = {}) {
  const {
    layout, slot, version, deviceId, sleep = defaultSleep, clock = defaultClock, timeoutMs = 90000, onStatus, isCurrent,
  } = options;
  if (!Object.hasOwn(LAYOUT_FLASH, layout) || (slot !== 16 && slot !== 17)) fail(TEXT.healthParameters);
  const deadline = clock() + timeoutMs;
  while (clock() <= deadline) {
    const device = await source();
    if (device) {
      const guard = sessionGuard(device, isCurrent);
      const status = await readStatus(device, CALL_TIMEOUT_MS);
      if (!guard()) fail(TEXT.healthLost);
      onStatus?.(status);
      if (status.layout !== layout || status.flash !== LAYOUT_FLASH[layout] || status.capacity !== ENDPOINT_CAPACITY ||
          status.error) {
        fail(TEXT.healthMismatch);
      }
      if (status.state === 1 && !status.pending && !status.trial) {
        if (status.slot !== slot || (version && status.version !== version)) {
          fail(`${TEXT.healthTarget}${describeBootTarget(status, { slot, version })}` +
            `${status.slot !== slot ? TEXT.healthRolledBack : ''}`);
        }
        const usb = serialAddress(device);
        const ids = [usb ? await deviceIdentity(usb) : null, status.mac ? await deviceIdentity(status.mac) : null]
          .filter(Boolean);
        if (ids.length === 2 && ids[0] !== ids[1]) fail(TEXT.healthSerial);
        return {
          ...status, bootConfirmed: true, identityVerified: ids.length > 0 && ids.every((id) => id === deviceId),
          slotMatched: true, versionMatched: Boolean(version), imageDigestReadBack: false, floorReadBack: false,
        };
      }
    }
    await sleep(HEALTH_POLL_MS);
  }
  return fail(TEXT.healthTimeout);
}

// ---- progress of a transfer ----

export function formatDuration(ms) {
  const seconds = Math.max(0, Math.floor(ms / 1000));
  return seconds < 60 ? `${seconds} 秒` : `${Math.floor(seconds / 60)} 分 ${seconds % 60} 秒`;
}

// The text of a transfer's progress: percentage (never 100 before the receiver confirms), time
// so far, average speed and what is left at that speed.
export function progressText(sent, total, elapsedMs, label = '正在上传密文与签名目录') {
  const percent = total > 0 ? Math.floor(Math.min(99, (sent / total) * 100)) : 0;
  const parts = [label, `${percent}%`];
  if (Number.isFinite(elapsedMs) && elapsedMs >= 0) {
    parts.push(`已耗时 ${formatDuration(elapsedMs)}`);
    const perMs = elapsedMs > 0 ? sent / elapsedMs : 0;
    parts.push(`平均 ${((perMs * 1000) / 1024).toFixed(1)} KiB/s`);
    parts.push(`预计剩余 ${perMs > 0 ? formatDuration((total - sent) / perMs) : '计算中'}`);
  }
  return { percent, text: parts.join(' · ') };
}

// Keeps a progress bar and its text current: on each update at most every 250 ms, and every
// 500 ms between updates so the times move on. `stop()` ends the refresh.
export function uploadProgress(bar, text, { label, clock = defaultClock, timers = globalThis } = {}) {
  const started = clock();
  let sent = 0;
  let total = 0;
  let shownAt = -Infinity;
  const show = () => {
    shownAt = clock();
    const out = progressText(sent, total, shownAt - started, label);
    if (bar) {
      bar.max = 100;
      bar.value = out.percent;
    }
    if (text) text.textContent = out.text;
  };
  const timer = timers.setInterval(show, 500);
  return {
    update(nextSent, nextTotal) {
      sent = nextSent;
      total = nextTotal;
      if (clock() - shownAt >= 250) show();
    },
    stop() {
      timers.clearInterval(timer);
    },
  };
}
