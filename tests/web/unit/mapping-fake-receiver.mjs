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

import { DEFAULTS } from '../../support/receiver-defaults.mjs';
import { fieldView, frame } from './support/report-layout.mjs';

export const DEFAULT_TARGETS = DEFAULTS.mapping;
const DEFAULT_DEADZONE = DEFAULTS.deadzone;
const DEADZONE = ['Flags', 'LeftInner', 'LeftOuter', 'RightInner', 'RightOuter'];
const named = (prefix, values) => Object.fromEntries(DEADZONE.map((n, i) => [`${prefix}${n}`, values[i]]));
const get = (bytes, id) => fieldView(bytes, id);
const sent = (payload, id) => fieldView(payload, id, { direction: 'set', framed: false });

export function mappingReport(targets = DEFAULT_TARGETS, generation = 1) {
  return frame(7, { schema: 1, sources: DEFAULT_TARGETS.length, generation, targets });
}
export function mappingSaveReport({ save = 0, token = 0, valid = 0, error = 0, saved = DEFAULT_TARGETS, requested = DEFAULT_TARGETS } = {}) {
  return frame(8, { schema: 1, save, token, savedValid: valid, error, saved, requested });
}
export function layoutReport({ mode = 1, value = 0, save = 0, token = 0, requested = 0 } = {}) {
  return frame(19, { schema: 1, mode, value, save, token, requested });
}
export function deadzoneReport(profile = DEFAULT_DEADZONE, generation = 1) {
  return frame(10, { schema: 1, ...named('', profile), generation });
}
export function deadzoneSaveReport({ save = 0, token = 0, valid = 0, saved = DEFAULT_DEADZONE, requested = null } = {}) {
  return frame(11, { schema: 1, save, token, savedValid: valid, ...(valid ? named('saved', saved) : {}),
    ...(requested ? named('requested', requested) : {}) });
}
export function stickReport({ phase = 0, valid = 0, token = 0, center = 0, left = 0, right = 0, error = 0, session = 1,
  generation = 1, leftMask = 0, rightMask = 0 } = {}) {
  return frame(12, { schema: 1, phase, valid, token, center, left, right, error, session, generation, leftMask, rightMask,
    sectors: 32 });
}
export function gyroReport({ phase = 0, valid = 0, token = 0, progress = 0, error = 0, session = 1, bias = [0, 0, 0] } = {}) {
  return frame(26, { schema: 2, phase, valid, token, progress, error, session, biasX: bias[0], biasY: bias[1], biasZ: bias[2] });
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
      const v = sent(p, id);
      if (id === 7) {
        const stored = get(r, 7);
        if (stored.get('generation') === v.get('generation')) {
          stored.set('targets', v.get('targets'));
          stored.set('generation', stored.get('generation') + 1);
        }
      } else if (id === 8) {
        const s = get(reports[8], 8);
        s.set('save', 1); s.set('token', v.get('token')); s.set('requested', v.get('targets'));
        const done = Uint8Array.from(reports[8]);
        const d = get(done, 8);
        d.set('save', 2); d.set('savedValid', 1); d.set('saved', v.get('targets'));
        pending[8] = done;
      } else if (id === 19) {
        const s = get(r, 19);
        s.set('token', v.get('token')); s.set('requested', v.get('value')); s.set('save', 1);
        const done = Uint8Array.from(r);
        const d = get(done, 19);
        d.set('save', 2); d.set('value', v.get('value'));
        pending[19] = done;
      } else if (id === 10) {
        const stored = get(r, 10);
        if (stored.get('generation') === v.get('generation')) {
          for (const n of DEADZONE) stored.set(n, v.get(n));
          stored.set('generation', stored.get('generation') + 1);
        }
      } else if (id === 11) {
        const s = get(reports[11], 11);
        s.set('save', 1); s.set('token', v.get('token'));
        for (const n of DEADZONE) s.set(`requested${n}`, v.get(n));
        const done = Uint8Array.from(reports[11]);
        const d = get(done, 11);
        d.set('save', 2); d.set('savedValid', 1);
        for (const n of DEADZONE) d.set(`saved${n}`, v.get(n));
        pending[11] = done;
      } else if (id === 12 || id === 26) {
        // A command: token echoed, session +1 for begin and cancel; the phase follows the command.
        const stored = get(r, id);
        const cmd = v.get('command');
        stored.set('token', v.get('token'));
        const session = v.get('session');
        if (session === stored.get('session')) {
          const stick = id === 12;
          const bump = stick ? cmd === 1 || cmd === 4 : true;
          if (bump) stored.set('session', session + 1);
          const phaseAfter = stick ? { 1: 1, 2: 3, 3: 4, 4: 6 }[cmd] : { 1: 1, 2: 3 }[cmd];
          stored.set('phase', phaseAfter);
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
