// The receiver steps of the connect flow that talk to the device: identity check, loopback test,
// the full-configuration lock check, and the time-out wrapper for a plain browser's WebHID device.
import { hex } from '../hid/report-codec.js';
import { MAGIC_CONFIG, MAGIC_UPDATE, PAYLOAD_LENGTH } from '../hid/report-table.js';

export const IDENTITY_REPORT = 1;
export const LOOPBACK_REPORT = 2;
export const FULL_CONFIG_REPORT = 25;
export const LOOPBACK_ROUNDS = 10;
// Round 1 starts with the loopback report's own number, so a receiver that echoes the report id
// instead of the payload is caught at once.
const FIRST_ROUND_LEAD = 2;
export const BROWSER_DEVICE_TIMEOUT_MS = 4000;

export const TEXTS = Object.freeze({
  maintenance: '设备处于固件升级维护模式，请在“设置 → 接收器更新”中完成或退出升级模式',
  identity: '配置接口标识、版本或能力不符合预期',
  identityPassed: '接口信息通过: QKCF / 协议 v1 / payload 63 字节',
  browserTimeout: '接收器响应超时，请重新连接',
  browserClosing: '上一次连接仍在关闭，请稍后重试',
});

const bytesOf = (view) => new Uint8Array(view.buffer, view.byteOffset, view.byteLength);

export class ConnectionError extends Error {
  constructor(message, name = 'Error') {
    super(message);
    this.name = name;
  }
}

// Reads report 1 and checks that this is the configuration interface this page speaks.
// `validate(view, report)` is the pages' report validator; answers the decoded identity.
export async function readIdentity(device, { validate, decode, log, record }) {
  const payload = bytesOf(validate(await device.receiveFeatureReport(IDENTITY_REPORT), IDENTITY_REPORT));
  const magic = String.fromCharCode(...payload.subarray(0, 4));
  const firmwareEnd = payload.subarray(8, 40).indexOf(0);
  const firmware = new TextDecoder().decode(payload.subarray(8, firmwareEnd < 0 ? 40 : 8 + firmwareEnd));
  record?.('info', 'connection.identity', { firmware, capabilities: payload[7], extensions: payload[40] });
  if (magic === MAGIC_UPDATE) {
    log(`接口信息: ${hex(payload)}`);
    throw new ConnectionError(TEXTS.maintenance);
  }
  let identity = null;
  if (magic === MAGIC_CONFIG) {
    try { identity = decode(payload); } catch { identity = null; }
  }
  if (!identity || identity.maintenance) {
    log(`接口信息: ${hex(payload)}`);
    throw new ConnectionError(TEXTS.identity);
  }
  log(TEXTS.identityPassed);
  log(`固件版本: ${identity.firmware}`);
  return identity;
}

function defaultRandom(length) {
  const out = new Uint8Array(length);
  globalThis.crypto.getRandomValues(out);
  return out;
}

// Ten rounds of 63 random bytes written to report 2 and read back byte for byte.
export async function runLoopback(device, { validate, log, random = defaultRandom, now = () => Date.now() }) {
  for (let round = 1; round <= LOOPBACK_ROUNDS; round++) {
    const sent = Uint8Array.from(random(PAYLOAD_LENGTH));
    if (round === 1) sent[0] = FIRST_ROUND_LEAD;
    await device.sendFeatureReport(LOOPBACK_REPORT, sent);
    const back = bytesOf(validate(await device.receiveFeatureReport(LOOPBACK_REPORT), LOOPBACK_REPORT));
    if (back.some((b, i) => b !== sent[i])) {
      log(`发送: ${hex(sent)}`);
      log(`回读: ${hex(back)}`);
      throw new ConnectionError(`第 ${round} 轮回读数据不一致`);
    }
    log(`第 ${round}/${LOOPBACK_ROUNDS} 轮: 63 字节逐字节比对通过`);
  }
  log(`完成时间: ${new Date(now()).toLocaleString('zh-CN', { hour12: false })}`);
}

// The status part of report 25: 0 schema, 1 state, 2 USB mode, 12-15 error (int32).
// Locked: an unfinished (state 1) or failed (state 3, non-zero error) save of the full configuration.
export const FULL_CONFIG_STATE = Object.freeze({ PROCESSING: 1, FAILED: 3 });
const LOCKING_SCHEMA = 2;
const HIGHEST_MODE = 3;

export function fullConfigStatus(payload) {
  const p = payload instanceof Uint8Array ? payload : bytesOf(payload);
  const error = new DataView(p.buffer, p.byteOffset, p.byteLength).getInt32(12, true);
  const status = { schema: p[0], state: p[1], mode: p[2], error };
  status.locked = status.schema === LOCKING_SCHEMA && status.mode <= HIGHEST_MODE
    && (status.state === FULL_CONFIG_STATE.PROCESSING || (status.state === FULL_CONFIG_STATE.FAILED && error !== 0));
  return status;
}

export async function readFullConfigStatus(device, { validate }) {
  return fullConfigStatus(bytesOf(validate(await device.receiveFeatureReport(FULL_CONFIG_REPORT), FULL_CONFIG_REPORT)));
}

// A plain browser's WebHID device can hang forever; each call races 4 s and a device whose earlier
// connection is still closing is refused. `closing` is the page's set of raw devices still closing.
export function wrapBrowserDevice(device, { closing, timers = {} }) {
  const setT = timers.setTimeout ?? globalThis.setTimeout.bind(globalThis);
  const clearT = timers.clearTimeout ?? globalThis.clearTimeout.bind(globalThis);
  if (closing.has(device)) throw new ConnectionError(TEXTS.browserClosing);

  const closeRaw = () => {
    if (closing.has(device)) return;
    closing.add(device);
    Promise.resolve().then(() => device.close()).catch(() => {}).then(() => closing.delete(device));
  };
  const race = (name, args) => new Promise((resolve, reject) => {
    const timer = setT(() => {
      reject(new ConnectionError(TEXTS.browserTimeout, 'TimeoutError'));
      // The stuck call may still finish; until the device has closed, no new connection starts.
      closeRaw();
    }, BROWSER_DEVICE_TIMEOUT_MS);
    Promise.resolve().then(() => device[name](...args)).then(
      (value) => { clearT(timer); resolve(value); },
      (error) => { clearT(timer); reject(error); },
    );
  });

  return {
    raw: device,
    get opened() { return Boolean(device.opened); },
    get productName() { return device.productName; },
    get vendorId() { return device.vendorId; },
    get productId() { return device.productId; },
    open: () => race('open', []),
    receiveFeatureReport: (report) => race('receiveFeatureReport', [report]),
    sendFeatureReport: (report, data) => race('sendFeatureReport', [report, data]),
    async close() {
      if (closing.has(device)) return;
      closing.add(device);
      try { await device.close(); } finally { closing.delete(device); }
    },
  };
}
