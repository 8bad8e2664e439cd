// The first-run guide: its stored state, the receiver reports it decodes, the phase rules, the
// browser twin of its native commands, and the guide itself on the shipped markup over a fake
// receiver (binding, adoption of a calibration, the finish and its fall-back).
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import { JSDOM } from 'jsdom';

import * as R from '../../../web/src/setup/guide-reports.js';
import { createGuideApi, TEXTS as API_TEXTS } from '../../../web/src/setup/guide-api.js';
import { createSetupGuide, TEXTS as GUIDE_TEXTS } from '../../../web/src/setup/guide.js';
import * as P from '../../../web/src/features/pairing/protocol.js';
import { encode, decode } from './support/report-layout.mjs';
import { fakeTimers } from './support/fake-timers.mjs';

const MARKUP = readFileSync(new URL('../../../web/pages/onboarding.html', import.meta.url), 'utf8');
const FLAG = { pc: 1, qkv: 2, pairing: 4, paused: 8, dual: 16, busy: 32, ready: 64, reset: 128 };
const flags = (...names) => names.reduce((m, n) => m | FLAG[n], 0);

// Report 1 laid out by hand: header, version at payload 8, setup fields at payload 43-46.
function report1({ version = '2.1.0', setup = 1, bits = flags('pc', 'qkv', 'dual', 'ready'), result = 0, cleanup = 0, header = {} } = {}) {
  const b = new Array(64).fill(0);
  b[0] = 1;
  [...'QKCF'].forEach((c, i) => { b[1 + i] = c.charCodeAt(0); });
  b[5] = 1;
  b[6] = 63;
  b[7] = 1;
  [...new TextEncoder().encode(version)].forEach((v, i) => { b[9 + i] = v; });
  b[44] = setup;
  b[45] = bits;
  b[46] = result;
  b[47] = cleanup;
  for (const [at, v] of Object.entries(header)) b[Number(at)] = v;
  return b;
}

const u32 = (b, at, v) => { for (let i = 0; i < 4; i++) b[at + i] = (v >>> (8 * i)) & 0xff; };

// Report 13 laid out by hand: schema, flags, device clock at 5, frames at 9, input age at 17.
function report13({ flagsByte = 3, clock = 1000, frames = 50, age = 4 } = {}) {
  const b = new Array(64).fill(0);
  b[0] = 13;
  b[1] = 1;
  b[2] = flagsByte;
  u32(b, 5, clock);
  u32(b, 9, frames);
  u32(b, 17, age);
  return b;
}

// Report 12 from the report table, the four centers at payload 28-35.
function report12({ centers = [2048, 2050, 2047, 2049], ...values } = {}) {
  const b = encode(12, { schema: 1, phase: 0, valid: 1, sectors: 32, session: 7, generation: 3, ...values }, { direction: 'get' });
  centers.forEach((c, i) => { b[29 + 2 * i] = c & 0xff; b[30 + 2 * i] = c >> 8; });
  return Array.from(b);
}

test('stored guide state: legacy phases, schema 2, bad values', () => {
  const d = R.defaultState();
  const cases = [
    [{ phase: 'pc', mode: 'dual', schema: 2 }, { ...d, phase: 'pair', mode: 'dual', schema: 1 }],
    [{ phase: 'finish', mode: 'pc', schema: 1 }, { ...d, phase: 'calibration', mode: 'pc' }],
    [{ phase: 'qkv', mode: 'both', schema: 1 }, d],
    [{ phase: 'qkv', schema: 1 }, d],
    [{ phase: 'pair', mode: 'pc', schema: 3 }, d],
    [{ phase: 'somewhere', mode: 'pc', schema: 1 }, d],
    [{ phase: 'reboot', mode: 'pc', schema: 1, sawUnplug: 'yes', expectedVersion: 5 }, { ...d, phase: 'reboot', mode: 'pc' }],
    [{ phase: 'reboot', mode: 'dual', schema: 1, sawUnplug: true, expectedVersion: '2.1.0' },
      { ...d, phase: 'reboot', sawUnplug: true, expectedVersion: '2.1.0' }],
    ...['qkvintro', 'protect', 'console', 'capture', 'merge'].map((phase) => [{ phase, mode: 'dual', schema: 1 }, { ...d, phase: 'qkv' }]),
  ];
  for (const [stored, expected] of cases) assert.deepEqual(R.readSetupState(JSON.stringify(stored)), expected, JSON.stringify(stored));
  for (const raw of [null, '', '{', '[]', 'null', '"flash"']) assert.deepEqual(R.readSetupState(raw), d, String(raw));
});

test('the step bar: done before the phase, waiting after it', () => {
  assert.deepEqual(R.stepStates('reboot'), ['current', 'waiting', 'waiting', 'waiting', 'waiting']);
  assert.deepEqual(R.stepStates('choice'), ['done', 'done', 'current', 'waiting', 'waiting']);
  assert.deepEqual(R.stepStates('finish'), ['done', 'done', 'done', 'done', 'current']);
});

test('report 1: header and setup field checks, flags and health', () => {
  const refused = [
    [{ header: { 5: 2 } }, R.TEXTS.statusInvalid],
    [{ header: { 6: 62 } }, R.TEXTS.statusInvalid],
    [{ header: { 2: 0x58 } }, R.TEXTS.statusInvalid],
    [{ result: 4 }, R.TEXTS.setupInvalid],
    [{ cleanup: 2 }, R.TEXTS.setupInvalid],
    [{ setup: 2 }, R.TEXTS.setupInvalid],
  ];
  for (const [fields, text] of refused) assert.throws(() => R.decodeSetupStatus(report1(fields)), { message: text }, JSON.stringify(fields));
  assert.throws(() => R.decodeSetupStatus(report1().slice(0, 63)), { message: R.TEXTS.statusInvalid });

  // Without setup support only the version counts, whatever the other setup bytes hold.
  const old = R.decodeSetupStatus(report1({ setup: 0, result: 9 }));
  assert.deepEqual([old.supported, old.version, R.isHealthy(old)], [false, '2.1.0', false]);

  const s = R.decodeSetupStatus(report1({ result: 3 }));
  assert.deepEqual(s.flags, { pc: true, qkv: true, pairing: false, paused: false, dual: true, busy: false, ready: true, reset: false });
  assert.equal(R.isHealthy(s), true);
  for (const fields of [{ result: 2 }, { cleanup: 1 }, { bits: flags('pc', 'ready', 'busy') }, { bits: flags('pc', 'ready', 'reset') }]) {
    assert.equal(R.isHealthy(R.decodeSetupStatus(report1(fields))), false, JSON.stringify(fields));
  }
  const pcOnly = R.decodeSetupStatus(report1({ bits: flags('pc', 'ready') }));
  assert.deepEqual([R.isLinked(pcOnly, 'pc', true), R.isLinked(pcOnly, 'dual', true), R.isLinked(pcOnly, 'pc', false)], [true, false, false]);
});

test('report 13: live only when clock and frames move on by a plausible step', () => {
  const first = R.decodeLiveness(report13());
  assert.equal(R.isLive(null, first), false, 'the first reading is never live');
  const cases = [
    [{ clock: 1008, frames: 51 }, true],
    [{ clock: 1000, frames: 51 }, false],
    [{ clock: 1000 + 10000, frames: 51 }, false],
    [{ clock: 1008, frames: 50 }, false],
    [{ clock: 1008, frames: 50 + 80000 }, false],
    [{ clock: 1008, frames: 51, age: 2000 }, false],
    [{ clock: 1008, frames: 51, age: 1999 }, true],
    [{ clock: 1008, frames: 51, flagsByte: 1 }, false],
  ];
  for (const [next, live] of cases) assert.equal(R.isLive(first, R.decodeLiveness(report13(next))), live, JSON.stringify(next));
  // The device clock wraps around.
  const late = R.decodeLiveness(report13({ clock: 0xfffffff0 }));
  assert.equal(R.isLive(late, R.decodeLiveness(report13({ clock: 0x10, frames: 51 }))), true);
  assert.throws(() => R.decodeLiveness(report13({ flagsByte: 4 })), { message: R.TEXTS.inputInvalid });
});

test('report 12: layout checks and the command bytes', () => {
  const c = R.decodeCalibration(report12({ phase: 5, token: 9, session: 0xfffffffe, generation: 4 }));
  assert.deepEqual([c.phase, c.valid, c.token, c.session, c.generation, c.centers], [5, true, 9, 0xfffffffe, 4, [2048, 2050, 2047, 2049]]);
  const spoilt = [(b) => { b[45] = 31; }, (b) => { b[50] = 1; }, (b) => { b[3] = 2; }, (b) => { b[5] = 101; }, (b) => { b[1] = 2; }];
  for (const spoil of spoilt) {
    const b = report12();
    spoil(b);
    assert.throws(() => R.decodeCalibration(b), { message: R.TEXTS.calibrationInvalid }, spoil.toString());
  }
  const wrongId = report12();
  wrongId[0] = 13;
  assert.throws(() => R.decodeCalibration(wrongId), { message: R.TEXTS.calibrationReport });

  const data = R.encodeCalibrationCommand(3, 0x1ab, 0x01020304);
  assert.deepEqual(decode(12, Uint8Array.from([12, ...data])), { report: 12, schema: 1, command: 3, token: 0xab, session: 0x01020304 });
  assert.equal(data.length, 63);
  assert.ok(data.slice(7).every((v) => v === 0));
  assert.equal(R.expectedSession(1, 0xffffffff), 0);
  assert.equal(R.expectedSession(4, 5), 6);
  assert.equal(R.expectedSession(3, 5), 5);
});

test('phase rules after a report-1 reading', () => {
  const st = (phase, extra = {}) => ({ ...R.defaultState(), phase, ...extra });
  const all = flags('pc', 'qkv', 'dual', 'ready');
  const cases = [
    ['reboot with the version but no unplug stays', st('reboot', { expectedVersion: '2.1.0' }), {}, st('reboot', { expectedVersion: '2.1.0' })],
    ['reboot after an unplug with the version pairs', st('reboot', { expectedVersion: '2.1.0', sawUnplug: true }), {},
      st('pair', { expectedVersion: '2.1.0' })],
    ['reboot after an unplug with another version stays', st('reboot', { expectedVersion: '2.2.0', sawUnplug: true }), {},
      st('reboot', { expectedVersion: '2.2.0', sawUnplug: true })],
    ['pair bound to both hosts goes to calibration in dual', st('pair', { mode: 'pc' }), { bits: all }, st('calibration', { mode: 'dual' })],
    ['pair bound to the PC asks for the choice', st('pair'), { bits: flags('pc', 'ready') }, st('choice', { mode: 'pc' })],
    ['pair while scanning stays', st('pair'), { bits: flags('pc', 'ready', 'pairing') }, st('pair')],
    ['pair with the controller offline stays', st('pair'), { bits: flags('pc') }, st('pair')],
    ['qkv merged into dual goes to calibration', st('qkv', { mode: 'pc', sawUnplug: true }), { bits: all }, st('calibration')],
    ['choice without the console stays', st('choice', { mode: 'pc' }), { bits: flags('pc', 'qkv', 'ready') }, st('choice', { mode: 'pc' })],
    ['a busy receiver changes nothing', st('pair'), { bits: all | FLAG.busy }, st('pair')],
    ['a failed last binding changes nothing', st('pair'), { bits: all, result: 2 }, st('pair')],
  ];
  for (const [name, from, fields, expected] of cases) {
    assert.deepEqual(R.applyTransitions(from, R.decodeSetupStatus(report1(fields))), expected, name);
  }
});

test('a calibration is adopted only with the same centers, valid and settled', () => {
  const cal = R.decodeCalibration(report12());
  const record = R.calibrationRecord(cal, '2026-01-01T00:00:00.000Z');
  assert.equal(R.canAdopt(record, cal), true);
  assert.equal(R.canAdopt({ ...record, centers: [2048, 2050, 2047, 2000] }, cal), false);
  assert.equal(R.canAdopt({ ...record, schema: 2 }, cal), false);
  assert.equal(R.canAdopt({ ...record, savedAt: undefined }, cal), false);
  assert.equal(R.canAdopt(record, R.decodeCalibration(report12({ valid: 0 }))), false);
  for (const phase of [1, 2, 3, 4, 6]) assert.equal(R.canAdopt(record, R.decodeCalibration(report12({ phase }))), false, `phase ${phase}`);
  assert.equal(R.canAdopt(record, R.decodeCalibration(report12({ phase: 5 }))), true);
});

test('binding readings after a command', () => {
  const cmd = (action) => ({ action, token: 7, generation: 10 });
  const rec = (values) => ({ flags: { busy: false }, lastAction: 1, lastToken: 7, generation: 11, cmdState: 3, result: 0, ...values });
  const cases = [
    [cmd(1), rec({ lastToken: 6 }), { acked: false }],
    [cmd(1), rec({ generation: 10 }), { acked: false }],
    [cmd(1), rec({ cmdState: 2 }), { acked: true }],
    [cmd(1), rec({ cmdState: 4 }), { acked: true, error: R.BINDING_TEXTS.rejected }],
    [cmd(1), rec({}), { acked: true, done: true }],
    [cmd(5), rec({ lastAction: 5, result: 8 }), { acked: true, done: true }],
    [cmd(5), rec({ lastAction: 5, result: 4 }), { acked: true }],
    [cmd(5), rec({ lastAction: 5, result: 8, flags: { busy: true } }), { acked: true }],
    [cmd(6), rec({ lastAction: 6, result: 8 }), { acked: true, error: R.BINDING_TEXTS.mismatch }],
    [cmd(6), rec({ lastAction: 6, result: 12 }), { acked: true, error: R.BINDING_TEXTS.failed }],
  ];
  for (const [command, record, expected] of cases) assert.deepEqual(R.bindingReading(record, command), expected, JSON.stringify([command, record]));
});

// ---- the browser twin ----

function fakeWebHid({ known = 1 } = {}) {
  const listeners = {};
  const sent = [];
  const make = () => ({
    vendorId: 0x054c, productId: 0x0ce6, opened: false, collections: [{ usagePage: 0xff00, usage: 1 }], hang: false,
    reports: { 1: report1(), 12: report12(), 13: report13() },
    async open() { this.opened = true; },
    async close() { this.opened = false; },
    receiveFeatureReport(report) {
      if (this.hang) return new Promise(() => {});
      return Promise.resolve(new DataView(Uint8Array.from(this.reports[report]).buffer));
    },
    async sendFeatureReport(report, data) { sent.push([report, Array.from(data)]); },
  });
  const devices = Array.from({ length: known }, make);
  return {
    devices, sent,
    addEventListener: (name, fn) => { listeners[name] = fn; },
    emit: (name, event) => listeners[name]?.(event),
    getDevices: async () => devices,
    requestDevice: async () => [],
  };
}

function memoryStorage() {
  const map = new Map();
  return { map, getItem: (k) => (map.has(k) ? map.get(k) : null), setItem: (k, v) => map.set(k, String(v)), removeItem: (k) => map.delete(k) };
}

test('browser twin: only calibration and scan commands are written', async () => {
  const hid = fakeWebHid();
  const api = createGuideApi({ hid, storage: memoryStorage() });
  const { id } = await api.invoke('hid_status', {});
  const cal = R.encodeCalibrationCommand(1, 5, 7);
  const scan = Array.from(P.encode(1, 3, 9));
  const refused = [
    [12, (() => { const d = [...cal]; d[7] = 1; return d; })()],
    [12, (() => { const d = [...cal]; d[1] = 5; return d; })()],
    [12, cal.slice(0, 62)],
    [44, Array.from(P.encode(5, 3, 9, true))],
    [44, (() => { const d = [...scan]; d[3] = 0xc3; return d; })()],
    [44, (() => { const d = [...scan]; d[8] = 1; return d; })()],
    [16, new Array(63).fill(0)],
  ];
  for (const [report, data] of refused) {
    await assert.rejects(api.invoke('hid_write', { id, report, data }), { message: API_TEXTS.writeRefused }, `${report}: ${data.join(',')}`);
  }
  assert.deepEqual(hid.sent, []);
  await api.invoke('hid_write', { id, report: 12, data: cal });
  await api.invoke('hid_write', { id, report: 44, data: scan });
  assert.deepEqual(hid.sent.map(([r]) => r), [12, 44]);
});

test('browser twin: the commands it answers and the ones it refuses', async () => {
  const hid = fakeWebHid();
  const storage = memoryStorage();
  const api = createGuideApi({ hid, storage });
  assert.equal(await api.invoke('app_mode', {}), false);
  assert.equal(await api.invoke('setup_status', {}), false);
  const { id } = await api.invoke('hid_status', {});
  assert.deepEqual(await api.invoke('hid_read', { id, report: 1 }), report1());
  await assert.rejects(api.invoke('hid_ui_session', { id, active: true }), { message: `${API_TEXTS.unsupported}hid_ui_session` });
  await assert.rejects(api.invoke('setup_finish', { enabled: true, dual: true }), { message: API_TEXTS.autostart });

  hid.devices[0].reports[12] = report12({ valid: 0 });
  await assert.rejects(api.invoke('setup_finish', { enabled: false, dual: true }), { message: API_TEXTS.notCalibrated });
  hid.devices[0].reports[1] = report1({ bits: flags('pc', 'ready') });
  await assert.rejects(api.invoke('setup_finish', { enabled: false, dual: true }), { message: API_TEXTS.notLinked });
  hid.devices[0].reports[12] = report12({ phase: 5 });
  assert.deepEqual(await api.invoke('setup_finish', { enabled: false, dual: false }), {});
  assert.equal(await api.invoke('setup_status', {}), true);

  hid.emit('disconnect', { device: hid.devices[0] });
  assert.equal(await api.invoke('hid_status', {}), null);
  await assert.rejects(api.invoke('hid_read', { id, report: 1 }), { message: API_TEXTS.lost });
});

test('browser twin: two allowed receivers wait for a choice; a silent one times out and is dropped', async () => {
  const two = createGuideApi({ hid: fakeWebHid({ known: 2 }), storage: memoryStorage() });
  assert.equal(await two.invoke('hid_status', {}), null);
  await assert.rejects(two.connect(), { message: API_TEXTS.notChosen });
  await assert.rejects(createGuideApi({ hid: undefined, storage: memoryStorage() }).connect(), { message: API_TEXTS.noWebHid });

  const timers = fakeTimers();
  const hid = fakeWebHid();
  const api = createGuideApi({ hid, storage: memoryStorage(), timers });
  const { id } = await api.invoke('hid_status', {});
  hid.devices[0].hang = true;
  const read = api.invoke('hid_read', { id, report: 1 });
  const outcome = read.then(() => 'answered', (e) => e.message);
  await timers.advance(4000);
  assert.equal(await outcome, API_TEXTS.timeout);
  assert.equal(hid.devices[0].opened, false, 'the silent device is closed');
  assert.equal(await api.invoke('hid_status', {}), null);
});

// ---- the guide on its markup over a fake receiver ----

// The receiver behind the guide's commands. Report 13 moves on at every read; report 44 takes a
// command with the shown generation, acknowledges it and finishes it on the next read.
function fakeReceiver({ bits = flags('pc', 'qkv', 'dual', 'ready'), calibration = {} } = {}) {
  const r = {
    id: 4, present: true, bits, calibration: report12(calibration), clock: 1000, frames: 10, sessions: 0,
    binding: { schema: 2, flags: bits & 0x7f, result: 0, cmdState: 0, lastAction: 0, lastToken: 0, generation: 5, error: 0 },
    calls: [], writes: [], finished: [], endSessionOnce: false,
  };
  r.call = async (name, args = {}) => {
    r.calls.push(name);
    switch (name) {
      case 'app_mode': return false;
      case 'setup_status': return false;
      case 'autostart_status': return true;
      case 'hid_status': return r.present ? { id: r.id } : null;
      case 'hid_ui_session': if (args.active) { r.sessions += 1; return 100 + r.sessions; } return null;
      case 'hid_read':
        if (!r.present || args.id !== r.id) throw new Error('接收器未连接');
        if (args.report === 1) return report1({ bits: r.bits });
        if (args.report === 13) { r.clock += 8; r.frames += 1; return report13({ clock: r.clock, frames: r.frames }); }
        if (args.report === 12) {
          if (!r.cal) return r.calibration;
          const out = report12(r.cal);
          // A save is written on the read after the command and confirmed with a new generation.
          if (r.cal.phase === 4 && r.saveReads > 0) r.saveReads -= 1;
          else if (r.cal.phase === 4) r.cal = { ...r.cal, phase: 5, valid: 1, generation: r.cal.generation + 1, centers: [2100, 2101, 2102, 2103] };
          return out;
        }
        if (args.report === 44) {
          const out = Array.from(encode(44, r.binding, { direction: 'get' }));
          if (r.binding.cmdState === 1) {
            const done = { 1: { flags: r.binding.flags | FLAG.pairing, result: 5 }, 6: { flags: 0, result: 9 } }[r.binding.lastAction];
            r.binding = { ...r.binding, cmdState: 3, ...done };
            r.bits = r.binding.flags | (r.bits & FLAG.ready);
          }
          return out;
        }
        throw new Error(`no report ${args.report}`);
      case 'hid_write': {
        if (r.endSessionOnce) { r.endSessionOnce = false; throw '接收器界面会话已结束，请重新连接'; }
        r.writes.push(args);
        if (args.report === 12 && r.cal) {
          const c = decode(12, Uint8Array.from([12, ...args.data]));
          if (c.session !== r.cal.session) return null;
          const step = { 1: { phase: 2, left: 32, right: 32 }, 2: { phase: 3 }, 3: { phase: 4 }, 4: { phase: 6 } }[c.command];
          const session = r.staleSession || c.command === 2 || c.command === 3 ? c.session : c.session + 1;
          r.cal = { ...r.cal, ...step, token: c.token, session };
        }
        if (args.report === 44) {
          const c = decode(44, Uint8Array.from([44, ...args.data]));
          if (c.generation === r.binding.generation) {
            r.binding = { ...r.binding, lastAction: c.action, lastToken: c.token, generation: c.generation + 1, cmdState: 1 };
          }
        }
        return null;
      }
      case 'setup_finish': r.finished.push(args); return null;
      default: throw new Error(`Command ${name} not found`);
    }
  };
  return r;
}

function guidePage(receiver, { stored = {} } = {}) {
  const dom = new JSDOM('<!doctype html><html><head></head><body></body></html>', { url: 'https://app.test/index.html' });
  const win = dom.window;
  const storage = memoryStorage();
  for (const [k, v] of Object.entries(stored)) storage.setItem(k, v);
  const timers = fakeTimers();
  const events = [];
  win.addEventListener('tovren-guide-finished', (e) => events.push(e.detail));
  const guide = createSetupGuide({
    window: win, call: receiver.call, host: true, fetchText: async () => MARKUP, hostProtocol: () => P,
    storage: () => storage, timers, now: timers.now, random: () => 0.5,
  });
  const el = (id) => win.document.getElementById(id);
  const click = async (id) => { el(id).click(); await timers.advance(0); };
  return { win, guide, storage, timers, events, el, click };
}

test('the guide binds the PC over report 44 and takes a new session when its own one ended', async () => {
  const receiver = fakeReceiver({ bits: flags('pc') });
  const p = guidePage(receiver, { stored: { [R.STATE_KEY]: JSON.stringify({ schema: 1, phase: 'pair', mode: 'dual' }) } });
  await p.guide.open();
  assert.equal(p.guide.phase, 'pair');
  assert.equal(p.el('setupNext').textContent, '开始配对');
  receiver.endSessionOnce = true;
  const clickedAt = p.timers.now();
  p.el('setupNext').click();
  await p.timers.advance(1000);
  assert.equal(receiver.writes.length, 1);
  const sent = decode(44, Uint8Array.from([44, ...receiver.writes[0].data]));
  assert.deepEqual([sent.action, sent.generation, sent.confirm], [1, 5, 0]);
  assert.equal(receiver.writes[0].sessionToken, 102, 'the retry carries the new session');
  assert.equal(receiver.writes[0].expiresAt, clickedAt + 2500);
  assert.equal(p.el('setupState').textContent, GUIDE_TEXTS.pairingStarted);
  assert.equal(p.el('setupNext').textContent, '取消配对');

  // The controller connects to the PC only: the guide asks whether to bind the console too.
  receiver.bits = flags('pc', 'ready');
  await p.timers.advance(1000);
  assert.equal(p.guide.phase, 'choice');
  assert.equal(JSON.parse(p.storage.getItem(R.STATE_KEY)).mode, 'pc');
});

test('adopting the receiver calibration leads to finish and setup_finish ends the guide', async () => {
  const receiver = fakeReceiver();
  const p = guidePage(receiver);
  await p.guide.open();
  // A healthy receiver with guide firmware skips flashing; bound to both hosts it goes to calibration.
  await p.timers.advance(2000);
  assert.equal(p.guide.phase, 'calibration');
  assert.deepEqual([...p.el('setupSteps').children].map((li) => li.dataset.state), ['done', 'done', 'done', 'current', 'waiting']);
  assert.equal(p.el('setupSecondary').hidden, false);
  await p.click('setupSecondary');
  assert.equal(p.guide.phase, 'finish');
  const record = JSON.parse(p.storage.getItem(R.CALIBRATION_KEY));
  assert.deepEqual(record.centers, [2048, 2050, 2047, 2049]);

  await p.timers.advance(1000);
  assert.equal(p.guide.phase, 'finish');
  assert.deepEqual(receiver.finished, [], 'nothing finishes without the button');
  assert.equal(p.el('setupAutostart').checked, true, 'the box starts from the log-on entry');
  assert.equal(p.el('setupNext').disabled, false);
  await p.click('setupNext');
  assert.deepEqual(receiver.finished, [{ enabled: true, dual: true }]);
  assert.equal(p.storage.getItem(R.STATE_KEY), null);
  assert.equal(p.guide.isOpen, false);
  assert.equal(p.win.location.hash, '#controls');
  assert.deepEqual(p.events, [{ id: 4, device: null, storageWarning: '' }]);
});

test('finish re-reads the calibration and refuses a record with other centers', async () => {
  const receiver = fakeReceiver();
  const p = guidePage(receiver);
  await p.guide.open();
  await p.timers.advance(2000);
  await p.click('setupSecondary');
  assert.equal(p.guide.phase, 'finish');
  await p.timers.advance(1000);
  // The receiver's calibration changed since the record was written.
  receiver.calibration = report12({ centers: [2000, 2000, 2000, 2000], generation: 3 });
  await p.click('setupNext');
  assert.equal(p.guide.phase, 'calibration');
  assert.equal(p.el('setupState').textContent, GUIDE_TEXTS.failed(GUIDE_TEXTS.recordUnconfirmed));
  assert.deepEqual(receiver.finished, []);
});

test('closing is refused while the receiver is busy; an unplug in qkv is remembered', async () => {
  const receiver = fakeReceiver({ bits: flags('pc', 'ready', 'busy') });
  const p = guidePage(receiver, { stored: { [R.STATE_KEY]: JSON.stringify({ schema: 1, phase: 'qkv', mode: 'pc' }) } });
  await p.guide.open();
  assert.equal(p.guide.close(), false);
  assert.equal(p.guide.isOpen, true);
  receiver.present = false;
  await p.timers.advance(1000);
  assert.equal(JSON.parse(p.storage.getItem(R.STATE_KEY)).sawUnplug, true);
  assert.equal(p.guide.close(), true);
  assert.equal(p.el('setupDialog').open, false);
  assert.ok(receiver.calls.includes('hid_status'));
});

test('the desktop host opens the guide by itself only on a normal run with setup not completed', async () => {
  const { installSetupGuide } = await import('../../../web/src/setup/guide.js');
  const INDEX = readFileSync(new URL('../../../web/pages/index.html', import.meta.url), 'utf8');
  const cases = [
    [{ app_mode: false, setup_status: false }, true],
    [{ app_mode: true, setup_status: false }, false],
    [{ app_mode: false, setup_status: true }, false],
    [{ app_mode: 'fail', setup_status: false }, false],
    [{ app_mode: false, setup_status: 'fail' }, false],
  ];
  for (const [answers, opens] of cases) {
    const win = new JSDOM(INDEX, { url: 'https://app.test/index.html' }).window;
    const storage = memoryStorage();
    win.tovrenStorage = storage;
    const invoke = async (name) => {
      if (answers[name] === 'fail') throw `Command ${name} not found`;
      if (name in answers) return answers[name];
      if (name === 'hid_status') return null;
      throw `Command ${name} not found`;
    };
    const guide = installSetupGuide({ window: win, invoke, host: true, fetchText: async () => MARKUP });
    for (let i = 0; i < 20; i++) await new Promise((r) => setImmediate(r));
    assert.equal(guide.isOpen, opens, JSON.stringify(answers));
    assert.equal(win.document.getElementById('setupGuideOpen').disabled, false);
    assert.equal(win.document.getElementById('browserSetupGuideOpen').disabled, true);
    assert.equal(win.tovrenSetup.phase, 'flash');
    guide.close();
  }
});

test('a stick calibration run: the session rule, the save confirmed by a new generation, then finish', async () => {
  const receiver = fakeReceiver();
  receiver.cal = { phase: 0, valid: 0, session: 40, generation: 9, left: 0, right: 0 };
  const p = guidePage(receiver, { stored: { [R.STATE_KEY]: JSON.stringify({ schema: 1, phase: 'calibration', mode: 'dual' }) } });
  await p.guide.open();
  await p.timers.advance(1000);
  assert.equal(p.el('setupSecondary').hidden, true, 'nothing to adopt without a valid calibration');
  assert.equal(p.el('setupNext').textContent, '开始摇杆校准');

  // A receiver that keeps the old session did not take the start.
  receiver.staleSession = true;
  await p.click('setupNext');
  assert.equal(p.el('setupState').textContent, GUIDE_TEXTS.failed(GUIDE_TEXTS.calibrationRefused));
  receiver.staleSession = false;
  receiver.cal = { ...receiver.cal, phase: 0 };
  await p.timers.advance(1000);

  await p.click('setupNext');
  assert.equal(p.el('setupState').textContent, '');
  assert.equal(p.guide.calibrating, true, 'gamepad navigation pauses while sampling');
  const start = decode(12, Uint8Array.from([12, ...receiver.writes.at(-1).data]));
  assert.deepEqual([start.command, start.session, receiver.cal.session], [1, 40, 41]);
  assert.equal(p.el('setupNext').textContent, '完成外圈采样');
  await p.click('setupNext');
  assert.equal(p.el('setupNext').textContent, '保存校准并继续');
  receiver.saveReads = 2;
  await p.click('setupNext');
  assert.equal(p.storage.getItem(R.CALIBRATION_KEY), null, 'no record before the receiver confirms the save');
  await p.timers.advance(2000);
  const record = JSON.parse(p.storage.getItem(R.CALIBRATION_KEY));
  assert.deepEqual([record.schema, record.centers, record.generation], [1, [2100, 2101, 2102, 2103], 10]);
  assert.equal(p.guide.phase, 'finish');
  assert.equal(p.guide.calibrating, false);
  assert.deepEqual(receiver.writes.map((w) => decode(12, Uint8Array.from([12, ...w.data])).command), [1, 1, 2, 3]);
});

test('a verified serial flash moves on to the replug; anything less keeps the guide at flashing', async () => {
  const receiver = fakeReceiver();
  receiver.present = false;
  const p = guidePage(receiver);
  await p.guide.open();
  const sha256 = 'ab'.repeat(32);
  const flashed = (detail) => p.win.dispatchEvent(new p.win.CustomEvent('firmware-flash-complete', { detail }));
  for (const detail of [{ verified: false, version: '2.2.0', sha256 }, { verified: true, version: '', sha256 },
    { verified: true, version: '2.2.0', sha256: 'AB'.repeat(32) }, { verified: true, version: '2.2.0', sha256: 'ab' }]) {
    flashed(detail);
    assert.equal(p.guide.phase, 'flash', JSON.stringify(detail));
  }
  flashed({ verified: true, version: '2.2.0', sha256 });
  assert.deepEqual(JSON.parse(p.storage.getItem(R.STATE_KEY)), { ...R.defaultState(), phase: 'reboot', expectedVersion: '2.2.0' });
  // Back with the new version but never seen unplugged: still waiting for the replug.
  receiver.present = true;
  await p.timers.advance(1000);
  assert.equal(p.guide.phase, 'reboot');
});

test('clearing all bindings from the recovery panel: a confirmation made void by a change writes nothing', async () => {
  const receiver = fakeReceiver({ bits: flags('pc', 'ready') });
  const p = guidePage(receiver, { stored: { [R.STATE_KEY]: JSON.stringify({ schema: 1, phase: 'choice', mode: 'pc' }) } });
  await p.guide.open();
  await p.click('setupRecoveryOpen');
  assert.equal(p.el('setupUnbind').hidden, false);
  await p.click('setupUnbindAll');
  assert.equal(p.el('setupUnbindConfirm').textContent, '确认清空全部绑定');
  // Another page changed the binding meanwhile.
  receiver.binding = { ...receiver.binding, generation: 6 };
  await p.timers.advance(1000);
  await p.click('setupUnbindConfirm');
  assert.equal(p.el('setupRecoveryState').textContent, GUIDE_TEXTS.unbindVoid);
  assert.deepEqual(receiver.writes, []);

  await p.click('setupUnbindAll');
  p.el('setupUnbindConfirm').click();
  await p.timers.advance(1000);
  const sent = decode(44, Uint8Array.from([44, ...receiver.writes[0].data]));
  assert.deepEqual([sent.action, sent.generation, sent.confirm], [6, 6, 0xc3]);
  assert.equal(p.guide.phase, 'pair', 'an unbind starts the binding over');
  assert.equal(p.el('setupRecoveryState').textContent, P.describeResult(9));
});
