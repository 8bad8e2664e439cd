// The small pieces every live configuration panel shares: decode a reply with the page's validator,
// send a set report, a fresh random token, sleeping on the page's timers, and running work as a
// queue job for the panel's receiver with the failure logged in the panel's words.
import { encodeReport } from '../hid/report-codec.js';
import { bytesOf, decodeReply, sleeper } from './report-io.js';

export { errorText } from './report-io.js';
export const nameOf = (error) => (error && typeof error === 'object' && error.name ? String(error.name) : 'Error');

// A failure whose text is already the user's sentence.
export class PanelError extends Error {
  constructor(message) { super(message); this.name = 'PanelError'; }
}

// `timers`: { setTimeout, now }; `random()`: a byte source for tokens (crypto by default).
export function createPanelIo({ window: win = globalThis, timers = {}, random } = {}) {
  const randomByte = random ?? (() => {
    const c = win.crypto ?? globalThis.crypto;
    return c.getRandomValues(new Uint8Array(1))[0];
  });

  const decode = (view, id, options) => decodeReply(win, view, id, options);

  async function read(device, id, options) {
    return decode(await device.receiveFeatureReport(id), id, options);
  }

  // A passive read (background poll) through the queue's passive path where the bridge has one.
  async function readPassive(device, id, options) {
    const q = win.tovrenHidQueue;
    const view = q?.passiveRead ? await q.passiveRead(device, id) : await device.receiveFeatureReport(id);
    return decode(view, id, options);
  }

  async function write(device, id, values) {
    await device.sendFeatureReport(id, encodeReport(id, values));
  }

  const sleep = sleeper(timers);
  const token = () => randomByte() & 0xff;

  function queueWaits() {
    const q = win.tovrenHidQueue;
    return win.configBusy === true || Boolean(q?.pendingCounts?.().running);
  }

  // Interactive work with the page lock, current while `isCurrent()` holds.
  function interactive(device, work, isCurrent) {
    const q = win.tovrenHidQueue;
    if (!q) return Promise.reject(new PanelError('设备队列不可用'));
    return q.run(device, work, { lockUI: true, isCurrent });
  }

  function passive(device, work, { key, isCurrent, allowHidden = true }) {
    const q = win.tovrenHidQueue;
    if (!q) return Promise.resolve(undefined);
    return q.run(device, work, { priority: 'passive', coalesceKey: key, allowHidden, lockUI: false, isCurrent });
  }

  // One line in the connection log, also offered to the recorder. Appended as text like every other
  // writer of the log: setting a textarea's value would hide their later lines.
  function log(line) {
    const el = win.document?.getElementById?.('log');
    if (el) el.textContent += `${line}\n`;
    try { win.tovrenDiagnostics?.message?.(line); } catch { /* logging never fails a panel */ }
  }

  const protocol = (level, id, view, reason) => {
    try { win.tovrenDiagnostics?.protocol?.(level, id, bytesOf(view), reason); } catch { /* as above */ }
  };

  return { decode, read, readPassive, write, sleep, token, queueWaits, interactive, passive, log, protocol };
}

export const sameList = (a, b) => Array.isArray(a) && Array.isArray(b) && a.length === b.length && a.every((v, i) => v === b[i]);

// The page is hidden, or the element (a panel) is not shown.
export function hiddenFrom(win, el) {
  if (win.document?.visibilityState === 'hidden') return true;
  for (let node = el; node && node.nodeType === 1; node = node.parentElement) {
    if (node.hidden || node.classList?.contains('app-section-hidden')) return true;
  }
  return false;
}

// Small DOM helpers for panels that build their own controls inside a page card.
export function element(doc, tag, props = {}, children = []) {
  const el = doc.createElement(tag);
  for (const [key, value] of Object.entries(props)) {
    if (key === 'text') el.textContent = value;
    else if (key === 'dataset') Object.assign(el.dataset, value);
    else if (key === 'attrs') for (const [a, v] of Object.entries(value)) el.setAttribute(a, v);
    else el[key] = value;
  }
  for (const child of children) el.append(child);
  return el;
}

// The card whose title has this id, or a new card in the dashboard.
export function cardFor(doc, titleId, titleText) {
  const title = doc.getElementById(titleId);
  if (title) return title.closest('section, .card') ?? title.parentElement;
  const card = element(doc, 'section', { className: 'card', attrs: { 'aria-labelledby': titleId } },
    [element(doc, 'h2', { id: titleId, text: titleText })]);
  (doc.querySelector('main.dashboard') ?? doc.body).appendChild(card);
  return card;
}
