// The guide's few native commands, answered in a plain browser over WebHID and the page storage
// (page global `tovrenGuideAPI`). Writes are limited to the calibration and pairing-scan commands:
// a web page never unbinds a controller or changes anything else on the receiver.
import { decodeCalibration, decodeLiveness, decodeSetupStatus, inputFresh, isLinked } from './guide-reports.js';

export const COMPLETE_KEY = 'tovren.browser.setup.complete.v1';
export const DEVICE_TIMEOUT_MS = 4000;
export const FILTERS = Object.freeze([
  { vendorId: 0x054c, usagePage: 0xff00, usage: 1 },
  { vendorId: 0xcafe, usagePage: 0xff00, usage: 1 },
  { vendorId: 0x057e, usagePage: 0xff00, usage: 2 },
]);
export const TEXTS = Object.freeze({
  noWebHid: '请在电脑 Chrome 或 Edge 中打开，当前浏览器不支持 WebHID',
  notChosen: '未选择接收器，请连接 USB 数据口后重试',
  timeout: '引导设备响应超时，请重新授权并核对状态',
  badReport: '接收器状态报告无效',
  writeRefused: '引导只支持摇杆校准与配对扫描控制',
  autostart: '开机自启需要软件版',
  notSame: '原接收器未连接',
  notLinked: '连接状态已变化，请等待重新检测',
  notCalibrated: '请先完成摇杆校准并保存',
  unsupported: '网页版不支持此操作：',
  lost: '接收器已断开，请重新授权连接',
});

const matchesFilters = (device) => (device?.collections ?? []).some((c) => FILTERS.some((f) => f.vendorId === device.vendorId
  && f.usagePage === c.usagePage && f.usage === c.usage));

// Report-12 calibration commands: schema 1, op 1-4, token and session, nothing from byte 7 on.
// Report-44 scan commands: schema 2, action 1-4, no confirmation, generation, nothing from byte 8 on.
export function writeAllowed(report, data) {
  if (!Array.isArray(data) && !ArrayBuffer.isView(data)) return false;
  const b = Array.from(data);
  if (b.length !== 63 || b.some((v) => !Number.isInteger(v) || v < 0 || v > 255)) return false;
  const zeroFrom = (at) => b.slice(at).every((v) => v === 0);
  if (report === 12) return b[0] === 1 && b[1] >= 1 && b[1] <= 4 && zeroFrom(7);
  if (report === 44) return b[0] === 2 && b[1] >= 1 && b[1] <= 4 && b[3] === 0 && zeroFrom(8);
  return false;
}

// `hid`: the browser's WebHID (navigator.hid); `storage`: the page storage (getItem, setItem).
export function createGuideApi({ hid, storage, timers = {}, timeoutMs = DEVICE_TIMEOUT_MS } = {}) {
  const setT = timers.setTimeout ?? globalThis.setTimeout.bind(globalThis);
  const clearT = timers.clearTimeout ?? globalThis.clearTimeout.bind(globalThis);
  let device = null;
  let deviceId = 0;
  let autoTried = false;
  let chain = Promise.resolve();

  const take = (d) => {
    device = d;
    deviceId += 1;
  };
  hid?.addEventListener?.('disconnect', (event) => {
    if (event?.device && event.device === device) device = null;
  });

  // One device call against the time limit; a device that does not answer is dropped and closed.
  function deviceCall(d, work) {
    return new Promise((resolve, reject) => {
      let settled = false;
      const timer = setT(() => {
        if (settled) return;
        settled = true;
        if (device === d) device = null;
        Promise.resolve().then(() => d.close?.()).catch(() => {});
        reject(new Error(TEXTS.timeout));
      }, timeoutMs);
      Promise.resolve().then(work).then((value) => {
        if (settled) return;
        settled = true;
        clearT(timer);
        resolve(value);
      }, (error) => {
        if (settled) return;
        settled = true;
        clearT(timer);
        reject(error);
      });
    });
  }

  async function opened() {
    const d = device;
    if (!d) throw new Error(TEXTS.lost);
    if (!d.opened) await deviceCall(d, () => d.open());
    return d;
  }

  async function read(report) {
    const d = await opened();
    const view = await deviceCall(d, () => d.receiveFeatureReport(report));
    const bytes = view ? Array.from(new Uint8Array(view.buffer, view.byteOffset, view.byteLength)) : [];
    if (bytes[0] !== report) throw new Error(TEXTS.badReport);
    return bytes;
  }

  // A single receiver the user allowed before is taken once without asking.
  async function autoConnect() {
    if (device || autoTried || typeof hid?.getDevices !== 'function') return;
    autoTried = true;
    const known = (await hid.getDevices()).filter(matchesFilters);
    if (known.length === 1) take(known[0]);
  }

  async function finish(args) {
    if (args?.enabled === true) throw new Error(TEXTS.autostart);
    if (!device) throw new Error(TEXTS.notSame);
    const status = decodeSetupStatus(await read(1));
    const input = decodeLiveness(await read(13));
    if (!isLinked(status, args?.dual === true ? 'dual' : 'pc', inputFresh(input))) throw new Error(TEXTS.notLinked);
    const calibration = decodeCalibration(await read(12));
    if (!calibration.valid || (calibration.phase !== 0 && calibration.phase !== 5)) throw new Error(TEXTS.notCalibrated);
    try {
      storage.setItem(COMPLETE_KEY, '1');
      return {};
    } catch {
      return { storageWarning: true };
    }
  }

  async function answer(name, args = {}) {
    switch (name) {
      case 'app_mode': return false;
      case 'setup_status':
        try { return storage.getItem(COMPLETE_KEY) === '1'; } catch { return false; }
      case 'hid_status':
        await autoConnect();
        return device ? { id: deviceId } : null;
      case 'hid_read':
        if (!device || args.id !== deviceId) throw new Error(TEXTS.lost);
        return read(args.report);
      case 'hid_write': {
        if (!writeAllowed(args.report, args.data)) throw new Error(TEXTS.writeRefused);
        if (!device || args.id !== deviceId) throw new Error(TEXTS.lost);
        const d = await opened();
        await deviceCall(d, () => d.sendFeatureReport(args.report, Uint8Array.from(args.data)));
        return null;
      }
      case 'setup_finish': return finish(args);
      default: throw new Error(`${TEXTS.unsupported}${name}`);
    }
  }

  return {
    // One operation at a time, in the order asked.
    invoke(name, args) {
      const run = chain.then(() => answer(name, args));
      chain = run.catch(() => {});
      return run;
    },
    // Asks the user to choose the receiver (needs a user gesture).
    async connect() {
      if (typeof hid?.requestDevice !== 'function') throw new Error(TEXTS.noWebHid);
      const [chosen] = await hid.requestDevice({ filters: FILTERS });
      if (!chosen) throw new Error(TEXTS.notChosen);
      take(chosen);
      return { id: deviceId };
    },
    get device() { return device; },
  };
}
