// A WebHID-shaped receiver for the vibration panel tests: every report is kept as decoded fields and
// encoded by the report table (web/src/hid/report-table.json) on each read; writes behave as the firmware would
// (token echo, generation +1, save done), unless a test swaps in its own handler.
import { JSDOM } from 'jsdom';
import { createHidQueue, createBusyLock } from '../../../web/src/hid/queue.js';
import { CONNECT_ORDER, connectionPanels } from '../../../web/src/kit/connection-panels.js';
import { installVibration } from '../../../web/src/features/vibration/index.js';
import { installUsbMode } from '../../../web/src/features/usb-mode/index.js';
import { DEFAULTS } from '../../support/receiver-defaults.mjs';
import { decode, encode } from './support/report-layout.mjs';
import { fakeTimers } from './support/fake-timers.mjs';

const CUSTOM_DEFAULTS = DEFAULTS.customParameters;
const { tuning: TUNING, period: PERIOD, depth: DEPTH } = DEFAULTS.fullBlock;

const customFields = (prefix, from, to, values) => Object.fromEntries(
  Array.from({ length: to - from }, (_, i) => [`${prefix}${from + i}`, values[from + i]]));

export function receiverState({ mode = 1, gains = { format: 1, gains: [...DEFAULTS.fullBlock.gainsLow] } } = {}) {
  return {
    3: { format: 1, total: DEFAULTS.singleGain },
    4: { format: 1, save: 0, requestedTotal: 0, savedValid: 0, savedTotal: 0, token: 0, error: 0 },
    5: { ...gains },
    6: { format: 1, save: 0, requestedTotal: 0, savedValid: 0, savedTotal: 0, token: 0, error: 0, saved: [0, 0, 0], requested: [0, 0, 0] },
    9: { schema: 1, adaptiveTrigger: 0, level: 255, levelAgeMs: 0 },
    17: { schema: 1, mode, available: mode <= 2 ? 1 : 0, value: 1, save: 0, token: 0, highestProfile: 5, enabledMask: 1 << mode, error: 0 },
    18: { schema: 1, mode, available: mode <= 2 ? 1 : 0, value: 5, save: 0, token: 0, highestProfile: 5, enabledMask: 1 << mode,
      error: 0, profile2Mask: 0, profile3Mask: 0, profile4Mask: 0, profile5Mask: 1 << mode },
    20: { schema: 1, mode, state: 0, token: 0, command: 0, savedValid: 1, dirty: 0, count: 21, generation: 7,
      ...customFields('current', 0, 21, CUSTOM_DEFAULTS), ...customFields('saved', 0, 21, CUSTOM_DEFAULTS), bypass: 0 },
    21: { schema: 1, mode, state: 0, token: 0, command: 0, savedValid: 1, dirty: 0, count: 7, generation: 7,
      ...customFields('current', 21, 28, CUSTOM_DEFAULTS), ...customFields('saved', 21, 28, CUSTOM_DEFAULTS), bypass: 0 },
    23: { schema: 3, mode, state: 0, token: 0, command: 0, savedValid: 1, dirty: 0, profile: 5, generation: 3, error: 0,
      current: [...TUNING], saved: [...TUNING], period: PERIOD, depth: DEPTH, savedPeriod: PERIOD, savedDepth: DEPTH },
    31: { schema: 2, mask: 3, leftRamp: 16, rightRamp: 16, token: 0, generation: 11, leftValue: 0, leftDown: 0, leftLastPeak: 0,
      leftLastMs: 0, leftCount: 0, rightValue: 0, rightDown: 0, rightLastPeak: 0, rightLastMs: 0, rightCount: 0, features: 7 },
    33: { schema: 1, percent: 50, token: 0, generation: 4 },
    37: { schema: 2, enabled: 1, token: 0, generation: 9, optimized: 1, compensated: 1, layered: 1, antialias: 1 },
  };
}

// What the firmware does with each set.
function defaultSet(r, id, v) {
  const next = (s) => { s.generation = (s.generation + 1) >>> 0; };
  switch (id) {
    case 3: r[3] = { format: 1, total: v.total }; return;
    case 5: r[5] = v.format === 1 ? { format: 1, gains: v.gains }
      : { format: 2, total: v.total, ordinary: v.ordinary, hd: v.hd, trigger: v.trigger }; return;
    case 4: Object.assign(r[4], { save: 2, token: v.token, requestedTotal: v.total, savedValid: 1, savedTotal: v.total }); return;
    case 6: {
      if (v.format === 1) {
        const others = [v.ordinary, v.hd, v.trigger];
        Object.assign(r[6], { format: 1, save: 2, token: v.token, requestedTotal: v.total, savedValid: 1, savedTotal: v.total,
          saved: others, requested: others });
      } else {
        const s = { save: 2, token: v.token, requestedTotal: v.total, savedValid: 1, savedTotal: v.total, format: 2,
          savedOrdinary: v.ordinary, savedHdLow: v.hdLow, savedTriggerLow: v.triggerLow, savedHdHigh: v.hdHigh,
          savedTriggerHigh: v.triggerHigh, requestedOrdinary: v.ordinary, requestedHdLow: v.hdLow,
          requestedTriggerLow: v.triggerLow, requestedHdHigh: v.hdHigh, requestedTriggerHigh: v.triggerHigh };
        r[6] = { error: 0, ...s };
      }
      return;
    }
    case 9: r[9].adaptiveTrigger = v.adaptiveTrigger; return;
    case 17: {
      const bit = 1 << v.mode;
      r[17].enabledMask = v.value ? r[17].enabledMask | bit : r[17].enabledMask & ~bit;
      Object.assign(r[17], { value: v.value, save: 2, token: v.token });
      r[18].enabledMask = r[17].enabledMask;
      if (!r[18].profile3Mask && !r[18].profile5Mask) r[18].value = v.value;
      return;
    }
    case 18: {
      const bit = 1 << v.mode;
      r[18].profile3Mask = v.value === 3 ? r[18].profile3Mask | bit : r[18].profile3Mask & ~bit;
      r[18].profile5Mask = v.value === 5 ? r[18].profile5Mask | bit : r[18].profile5Mask & ~bit;
      Object.assign(r[18], { value: v.value, save: 2, token: v.token });
      return;
    }
    case 20:
    case 21: {
      const both = [r[20], r[21]];
      const values = v.command === 2 ? CUSTOM_DEFAULTS : null;
      for (let n = 0; n < 28; n++) {
        const target = n < 21 ? r[20] : r[21];
        if (values) target[`current${n}`] = values[n];
        else if (v[`value${n}`] !== undefined) target[`current${n}`] = v[`value${n}`];
        if (v.command === 1) target[`saved${n}`] = target[`current${n}`];
      }
      for (const s of both) {
        Object.assign(s, { state: 2, token: v.token, command: v.command, dirty: v.command === 1 ? 0 : 1 });
        if (v.command === 3) s.bypass = v.bypass;
        next(s);
      }
      return;
    }
    case 23: {
      const s = r[23];
      const current = v.command === 2 ? [...TUNING] : v.values;
      Object.assign(s, { state: 2, token: v.token, command: v.command, current,
        period: v.command === 2 ? PERIOD : v.period, depth: v.command === 2 ? DEPTH : v.depth, dirty: v.command === 1 ? 0 : 1 });
      if (v.command === 1) Object.assign(s, { saved: current, savedPeriod: s.period, savedDepth: s.depth, savedValid: 1 });
      next(s);
      return;
    }
    case 31: Object.assign(r[31], { mask: v.mask, leftRamp: v.leftRamp, rightRamp: v.rightRamp, token: v.token }); next(r[31]); return;
    case 33: Object.assign(r[33], { percent: v.percent, token: v.token }); next(r[33]); return;
    case 37: {
      const { schema, ...rest } = v;
      Object.assign(r[37], rest, { schema }); next(r[37]);
      return;
    }
    default: throw new Error(`fake receiver: no set for report ${id}`);
  }
}

export function fakeReceiver(reports = receiverState()) {
  const device = {
    id: 1, productName: 'Tovren Receiver', vendorId: 0x054c, productId: 0x0ce6, opened: false,
    // onSet[id] replaces the firmware's handling of a set, afterSet[id] changes its outcome.
    reports, sent: [], reads: [], onSet: {}, afterSet: {}, onGet: {},
    async open() { this.opened = true; },
    async close() { this.opened = false; },
    async sendFeatureReport(id, data) {
      const frame = new Uint8Array(64);
      frame[0] = id;
      frame.set((ArrayBuffer.isView(data) ? new Uint8Array(data.buffer, data.byteOffset, data.byteLength) : Uint8Array.from(data)).subarray(0, 63), 1);
      const values = decode(id, frame, { direction: 'set' });
      this.sent.push({ id, values, bytes: Array.from(data) });
      if (this.onSet[id]) this.onSet[id](values, reports); else defaultSet(reports, id, values);
      this.afterSet[id]?.(values, reports);
    },
    async receiveFeatureReport(id) {
      this.reads.push(id);
      const override = this.onGet[id]?.(reports);
      const bytes = override ?? encode(id, reports[id], { direction: 'get' });
      return new DataView(Uint8Array.from(bytes).buffer);
    },
  };
  return device;
}

const CARDS = ['vibrationTitle', 'linearOptimizationTitle', 'virtualTriggerTitle', 'audioConversionTitle'];

// A page with the real queue and lock, the panels installed and the fake receiver connected through
// the panels' connect slots in the flow's order.
// `runtime`: the runtime panel is on the page too, wired to the vibration panels as the dashboard does.
export async function vibrationPage({ caps = {}, mode = 1, receiver = fakeReceiver(receiverState({ mode })), usbMode, runtime = false } = {}) {
  const dom = new JSDOM(`<!doctype html><textarea id="log"></textarea><main class="dashboard">${
    CARDS.map((id) => `<section class="card"><h2 id="${id}">x</h2></section>`).join('')}</main>`, { pretendToBeVisual: true });
  const win = dom.window;
  const timers = fakeTimers();
  win.tovrenHidQueue = createHidQueue({ window: win, timers });
  win.busy = createBusyLock({ window: win, onIdle: () => win.tovrenHidQueue.kick() });
  win.configBusy = false;
  win.confirm = () => true;
  let nextToken = 40;
  const usb = runtime ? installUsbMode({ window: win, timers }) : null;
  const vib = installVibration({ window: win, timers, random: () => nextToken++, ...(usb ? { runtime: usb } : {}) });
  const ctx = {
    device: receiver, io: receiver, caps, facts: usbMode === undefined ? {} : { usbMode }, log: () => {},
    isCurrent: () => true,
  };
  receiver.opened = true;
  for (const { slot } of CONNECT_ORDER) {
    if (slot === 'select') { win.selectedDevice = receiver; continue; }
    for (const panel of connectionPanels(win).inSlot(slot)) await panel.connect(ctx);
  }
  receiver.opened = false;
  receiver.sent.length = 0;
  const $ = (id) => win.document.getElementById(id);
  const text = (id) => $(id).textContent;
  // Runs an operation to its end, moving the fake clock on while it waits.
  async function run(promise, stepMs = 100, limitMs = 20000) {
    let done = false;
    let value;
    let error;
    promise.then((v) => { done = true; value = v; }, (e) => { done = true; error = e; });
    for (let t = 0; t <= limitMs && !done; t += stepMs) await timers.advance(stepMs);
    if (!done) throw new Error('operation did not finish');
    if (error) throw error;
    return value;
  }
  return { win, dom, timers, vib, usb, receiver, ctx, $, text, run, close: () => { usb?.runtime.panel.reset(); vib.triggers.reset(); win.close(); } };
}

export const FOUR_GAIN_CAPS = Object.freeze({ gains: true, gainSave: true, fourGains: true, halfStepGains: true });
