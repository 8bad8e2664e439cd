// What the vibration and trigger panels share: report reads and writes on an open receiver, the
// USB-mode rules of the panels, tokens, the connection log and small DOM helpers.
import { encodeReport } from '../../hid/report-codec.js';
import { decodeReply } from '../../kit/report-io.js';

export const MODE = Object.freeze({ DS5: 0, XBOX: 1, DSE: 2, TOVREN: 3 });
export const MODE_NAMES = Object.freeze(['DS5', 'Xbox', 'DSE', 'TOVREN']);
export const WAIT_IDLE_TEXT = '等待设备空闲…';

export { errorText, sleeper } from '../../kit/report-io.js';
export const hexCode = (value) => (Number(value) >>> 0).toString(16).toUpperCase();

// Reads go through the page's validator when it is installed, so a refused reply is recorded once.
export function reportIo(win) {
  const decode = (view, id, options = {}) => decodeReply(win, view, id, options);
  return {
    decode,
    async read(device, id, options = {}) {
      return decode(await device.receiveFeatureReport(id), id, options);
    },
    // The decoded reply with its 63 payload bytes, for comparing two reports byte by byte.
    async readWithBytes(device, id, options = {}) {
      const view = await device.receiveFeatureReport(id);
      const bytes = new Uint8Array(view.buffer, view.byteOffset, view.byteLength).slice();
      return { rec: decode(bytes, id, options), payload: bytes.subarray(1) };
    },
    async write(device, id, values) {
      await device.sendFeatureReport(id, encodeReport(id, values));
    },
  };
}

// A panel's one-byte request counter: each write's token is the counter plus one, modulo 256.
export function requestCounter(start = 0) {
  let value = start & 0xff;
  return () => { value = (value + 1) & 0xff; return value; };
}

export function randomToken(win) {
  const out = new Uint8Array(1);
  (win.crypto ?? globalThis.crypto).getRandomValues(out);
  return out[0];
}

// One line in the connection log, also offered to the diagnostics recorder.
export function logLine(win, line) {
  const area = win.document?.getElementById?.('log');
  if (area) area.textContent += `${line}\n`;
  try { win.tovrenDiagnostics?.message?.(line); } catch { /* the log line is what matters */ }
}

export function clockText(timers = {}) {
  const at = new Date(timers.now ? timers.now() : Date.now());
  const two = (n) => String(n).padStart(2, '0');
  return `${two(at.getHours())}:${two(at.getMinutes())}:${two(at.getSeconds())}`;
}

// The current USB mode as the mode panel (`uses.usbMode()`) or the connect flow found it; DS5 when
// nothing says.
export function currentMode(uses, fallback) {
  const mode = uses.usbMode?.() ?? fallback;
  return Number.isInteger(mode) && mode >= 0 && mode <= 3 ? mode : MODE.DS5;
}

export const isPsMode = (mode) => mode === MODE.DS5 || mode === MODE.DSE;

// The profile list and both tuning panels apply in the Xbox mode, and in DS5 and DSE with the capability.
export function algorithmApplies(mode, caps) {
  if (mode === MODE.XBOX) return true;
  return isPsMode(mode) && Boolean(caps?.profilesAllModes);
}

export function el(win, id) { return win.document?.getElementById?.(id) ?? null; }

export function setText(win, id, text) {
  const node = el(win, id);
  if (node) node.textContent = text;
}

export function show(win, id, visible) {
  const node = el(win, id);
  if (node) node.hidden = !visible;
}

// Interactive queue job with the page lock; the job is current while the receiver stays selected.
export function interactiveJob(win, device, work) {
  const queue = win.tovrenHidQueue;
  if (!queue) return Promise.reject(new Error('设备正忙，请稍后重试'));
  return queue.run(device, work, { lockUI: true, isCurrent: () => win.selectedDevice === device });
}

// `uses.recordSnapshot`: the presets keep a snapshot of the device's values; they take confirmed
// changes from here.
export function dispatchSnapshot(uses, change) {
  try { uses?.recordSnapshot?.(change); } catch { /* the snapshot is advisory */ }
}

// A redraw for the page lock's release (`refreshControls`) keeps the status lines, so a failure
// stays readable; `statusLine` writes one outside such a redraw.
export function keptStatusLines(win, redraw) {
  let keep = false;
  return {
    statusLine: (id, text) => { if (!keep) setText(win, id, text); },
    refreshControls() {
      keep = true;
      try { redraw(); } finally { keep = false; }
    },
  };
}
