// Test support for the mapping and calibration panel tests: a page over jsdom with the real queue,
// lock, validator and recorder, and a receiver whose reports 7, 8, 10, 11, 12, 19 and 26 behave
// like the firmware (generation +1 per accepted change, token echo, save 1 then 2).
import { JSDOM } from 'jsdom';
import { createHidQueue, createBusyLock } from '../../../web/src/hid/queue.js';
import { createReportValidator } from '../../../web/src/hid/validator.js';
import { createDiagnostics } from '../../../web/src/diagnostics/recorder.js';
import { connectionPanels } from '../../../web/src/kit/connection-panels.js';
import { capabilities } from '../../../web/src/hid/report-codec.js';
import { fakeTimers } from './support/fake-timers.mjs';

const u32 = (r, o, v) => new DataView(r.buffer).setUint32(o + 1, v >>> 0, true);
const getU32 = (r, o) => new DataView(r.buffer).getUint32(o + 1, true);
const i16 = (r, o, v) => new DataView(r.buffer).setInt16(o + 1, v, true);
export const DEFAULT_TARGETS = [1, 2, 3, 4, 5, 6, 7, 8, 18, 17, 9, 10, 13, 12, 14, 11, 16, 15, 10, 9, 19];

function blank(id) { const r = new Uint8Array(64); r[0] = id; r[1] = 1; return r; }

export function mappingReport(targets = DEFAULT_TARGETS, generation = 1) {
  const r = blank(7); r[2] = 21; u32(r, 2, generation); r.set(targets, 7); return r;
}
export function mappingSaveReport({ save = 0, token = 0, valid = 0, error = 0, saved = DEFAULT_TARGETS, requested = DEFAULT_TARGETS } = {}) {
  const r = blank(8); r[2] = save; r[3] = token; r[4] = valid; u32(r, 4, error); r.set(saved, 9); r.set(requested, 30); return r;
}
export function layoutReport({ mode = 1, value = 0, save = 0, token = 0, requested = 0 } = {}) {
  const r = blank(19); r[2] = mode; r[3] = value; r[4] = save; r[5] = token; r[6] = requested; return r;
}
export function deadzoneReport(profile = [0, 10, 100, 10, 100], generation = 1) {
  const r = blank(10); r.set(profile, 2); u32(r, 6, generation); return r;
}
export function deadzoneSaveReport({ save = 0, token = 0, valid = 0, saved = [0, 10, 100, 10, 100], requested = null } = {}) {
  const r = blank(11); r[2] = save; r[3] = token; r[4] = valid;
  if (valid) r.set(saved, 9);
  if (requested) r.set(requested, 14);
  return r;
}
export function stickReport({ phase = 0, valid = 0, token = 0, center = 0, left = 0, right = 0, error = 0, session = 1,
  generation = 1, leftMask = 0, rightMask = 0 } = {}) {
  const r = blank(12); r[2] = phase; r[3] = valid; r[4] = token; r[5] = center; r[6] = left; r[7] = right; r[8] = error;
  u32(r, 8, session); u32(r, 12, generation); u32(r, 16, leftMask); u32(r, 20, rightMask); r[45] = 32; return r;
}
export function gyroReport({ phase = 0, valid = 0, token = 0, progress = 0, error = 0, session = 1, bias = [0, 0, 0] } = {}) {
  const r = blank(26); r[1] = 2; r[2] = phase; r[3] = valid; r[4] = token; r[5] = progress; r[6] = error; u32(r, 8, session);
  i16(r, 12, bias[0]); i16(r, 14, bias[1]); i16(r, 16, bias[2]); return r;
}

// Identity: `caps` payload byte 7, `ext40`..`ext48` the extension bytes.
export function identity({ caps = 0xf3, ext40 = 0x21, ext41 = 0x01, ext42 = 0x08, ext47 = 0x40, ext48 = 0x02 } = {}) {
  return { capabilities: caps, ext40, ext41, ext42, ext47, ext48 };
}

export function fakeReceiver(overrides = {}) {
  const reports = {
    7: mappingReport(), 8: mappingSaveReport(), 19: layoutReport(), 10: deadzoneReport(), 11: deadzoneSaveReport(),
    12: stickReport(), 26: gyroReport(), ...overrides,
  };
  const pending = {};   // report -> bytes the next read turns into (a save finishing)
  const device = {
    id: 7, productName: 'Tovren Receiver', opened: false, sent: [], reads: [],
    reports, hooks: {},
    async open() { this.opened = true; },
    async close() { this.opened = false; },
    async sendFeatureReport(id, data) {
      const p = new Uint8Array(data.buffer ?? data, data.byteOffset ?? 0, 63);
      this.sent.push([id, Array.from(p)]);
      if (this.hooks[`send${id}`]) { this.hooks[`send${id}`](p); return; }
      const r = reports[id];
      if (id === 7) {
        if (getU32(r, 2) === new DataView(p.buffer, p.byteOffset).getUint32(2, true)) {
          r.set(p.subarray(6, 27), 7); u32(r, 2, getU32(r, 2) + 1);
        }
      } else if (id === 8) {
        const s = reports[8]; s[2] = 1; s[3] = p[2]; s.set(p.subarray(3, 24), 30);
        const done = Uint8Array.from(s); done[2] = 2; done[4] = 1; done.set(p.subarray(3, 24), 9); pending[8] = done;
      } else if (id === 19) {
        r[5] = p[2]; r[6] = p[1]; r[4] = 1;
        const done = Uint8Array.from(r); done[4] = 2; done[3] = p[1]; pending[19] = done;
      } else if (id === 10) {
        if (getU32(r, 6) === new DataView(p.buffer, p.byteOffset).getUint32(6, true)) {
          r.set(p.subarray(1, 6), 2); u32(r, 6, getU32(r, 6) + 1);
        }
      } else if (id === 11) {
        const s = reports[11]; s[2] = 1; s[3] = p[2]; s.set(p.subarray(3, 8), 14);
        const done = Uint8Array.from(s); done[2] = 2; done[4] = 1; done.set(p.subarray(3, 8), 9); pending[11] = done;
      } else if (id === 12 || id === 26) {
        // A command: token echoed, session +1 for begin and cancel; the phase follows the command.
        const cmd = p[1];
        r[4] = p[2];
        const session = new DataView(p.buffer, p.byteOffset).getUint32(3, true);
        if (session === getU32(r, 8)) {
          const stick = id === 12;
          const bump = stick ? cmd === 1 || cmd === 4 : true;
          if (bump) u32(r, 8, session + 1);
          const phaseAfter = stick ? { 1: 1, 2: 3, 3: 4, 4: 6 }[cmd] : { 1: 1, 2: 3 }[cmd];
          r[2] = phaseAfter;
        }
      }
    },
    async receiveFeatureReport(id) {
      this.reads.push(id);
      if (this.hooks[`get${id}`]) { const out = this.hooks[`get${id}`](); if (out) return new DataView(Uint8Array.from(out).buffer); }
      const out = Uint8Array.from(reports[id]);
      if (pending[id]) { reports[id] = pending[id]; delete pending[id]; }
      return new DataView(out.buffer);
    },
    set(id, bytes) { reports[id] = bytes; delete pending[id]; },
    sentOf(id) { return this.sent.filter(([r]) => r === id).map(([, p]) => p); },
  };
  return device;
}

// A page with the real queue, lock, validator and recorder; `connect(slots)` runs the joined panels'
// connects with a flow-shaped context, as the connect flow does.
export function makePage({ cards = ['controllerPreviewTitle', 'deadzoneTitle', 'calibrationTitle', 'gyroTitle'] } = {}) {
  const html = cards.map((id) => `<section class="card" aria-labelledby="${id}"><h2 id="${id}">x</h2></section>`).join('');
  const dom = new JSDOM(`<!doctype html><body><textarea id="log"></textarea><main class="dashboard">${html}</main></body>`);
  const win = dom.window;
  const timers = fakeTimers();
  const diagnostics = createDiagnostics({ window: win, timers, host: false });
  win.tovrenDiagnostics = diagnostics;
  const queue = createHidQueue({ window: win, timers });
  win.tovrenHidQueue = queue;
  win.busy = createBusyLock({ window: win, onIdle: () => queue.kick() });
  win.configBusy = false;
  win.tovrenReports = createReportValidator({ diagnostics });
  let byte = 0;
  const random = () => { byte = (byte + 37) & 0xff; return byte; };
  const $ = (id) => win.document.getElementById(id);

  async function connect(device, { ident = identity(), usbMode = 0, slots } = {}) {
    const caps = capabilities(ident);
    const ctx = {
      device, io: device, identity: ident, caps, facts: { usbMode }, detail: {}, log: () => {},
      validate: () => {}, isCurrent: () => true,
    };
    const order = slots ?? ['xboxLayout', 'mapping', 'deadzone', 'calibration', 'gyro'];
    const registry = connectionPanels(win);
    registry.resetAll({ reason: 'connect' });
    await device.open();
    for (const slot of order) {
      if (slot !== 'xboxLayout') win.selectedDevice = device;   // the flow selects the receiver before the mapping slot
      for (const panel of registry.inSlot(slot)) await panel.connect(ctx);
    }
    win.selectedDevice = device;
    await device.close();
    return ctx;
  }

  function lose(device, reason = 'lost') {
    queue.invalidate(device);
    win.selectedDevice = null;
    connectionPanels(win).resetAll({ reason });
  }

  return { dom, win, timers, diagnostics, queue, random, $, connect, lose };
}
