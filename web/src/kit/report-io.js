// Reads and writes of one receiver's feature reports: every reply is checked by the pages'
// validator (installed with the receiver layer) and decoded from the report table before a field is
// looked at.
import { decodeReport, encodeReport } from '../hid/report-codec.js';

export { errorText } from '../host/error-text.js';

export const bytesOf = (view) => {
  if (ArrayBuffer.isView(view)) return new Uint8Array(view.buffer, view.byteOffset, view.byteLength);
  if (view instanceof ArrayBuffer) return new Uint8Array(view);
  return Uint8Array.from(view ?? []);
};

// Through the validator where the receiver layer is installed, so a refused reply is recorded once.
export function decodeReply(win, view, id, options) {
  const reports = win.tovrenReports;
  if (reports?.decodeReply) return reports.decodeReply(view, id, options);
  return decodeReport(id, bytesOf(view), options);
}

export function reportIo(device, win = globalThis) {
  const reports = win.tovrenReports;
  return {
    device,
    // Raw 63 payload bytes of a reply (length and number checked).
    async raw(id) {
      const view = await device.receiveFeatureReport(id);
      if (reports?.validate) return bytesOf(reports.validate(view, id)).slice();
      const bytes = bytesOf(view);
      if (bytes.length !== 64 || bytes[0] !== id) throw new Error(`Report ${id} 格式错误，预期 1 字节 ID + 63 字节数据`);
      return bytes.slice(1);
    },
    async get(id, options) {
      return decodeReply(win, await device.receiveFeatureReport(id), id, options);
    },
    async set(id, values) {
      const payload = encodeReport(id, values);
      await device.sendFeatureReport(id, payload);
      return payload;
    },
  };
}

// A sleep on the given timers ({ setTimeout }, the page's by default).
export function sleeper(timers = {}) {
  const setT = timers.setTimeout ?? globalThis.setTimeout.bind(globalThis);
  return (ms) => new Promise((resolve) => setT(resolve, ms));
}

// `random(n)`: n random bytes (crypto by default).
export function randomByte(random) {
  if (random) return random(1)[0] & 0xff;
  return globalThis.crypto.getRandomValues(new Uint8Array(1))[0];
}

export function randomU32(random) {
  const b = random ? random(4) : globalThis.crypto.getRandomValues(new Uint8Array(4));
  return ((b[0] | (b[1] << 8) | (b[2] << 16) | (b[3] << 24)) >>> 0);
}
