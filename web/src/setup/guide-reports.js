// What the first-run guide reads and writes on the receiver, as pure functions: the setup fields of
// report 1, input liveness (13), stick calibration (12) with its commands, the stored guide state
// and the phase rules that follow a report-1 reading. Offsets are report bytes (byte 0 = report id).
import { fail, zText } from '../updates/hid-upload.js';

export const STATE_KEY = 'tovren.setup.v1';
export const CALIBRATION_KEY = 'tovren.stick.calibration.v1';
export const PHASES = Object.freeze(['flash', 'reboot', 'pair', 'choice', 'qkv', 'calibration', 'finish']);
// Which of the five steps of the bar a phase belongs to (1-based).
const STEP_OF = Object.freeze({ flash: 1, reboot: 1, pair: 2, choice: 3, qkv: 3, calibration: 4, finish: 5 });
const LEGACY_PHASES = Object.freeze({
  pc: 'pair', qkvintro: 'qkv', protect: 'qkv', console: 'qkv', capture: 'qkv', merge: 'qkv', finish: 'calibration',
});

export const TEXTS = Object.freeze({
  statusInvalid: '接收器状态格式无效',
  setupInvalid: '配对进度格式无效，请更新软件',
  inputInvalid: '手柄输入状态无效',
  calibrationReport: '摇杆校准报告无效',
  calibrationInvalid: '摇杆校准状态无效，请更新固件',
});

export const CALIBRATION_PHASE_TEXTS = Object.freeze([
  '等待开始校准。',
  '请松开两根摇杆与所有按键，保持静止…',
  '请将两根摇杆分别贴边缓慢转圈，补齐所有方向。',
  '采样检查通过，请点击保存。',
  '正在写入并校验，请保持连接…',
  '接收器已确认校准保存成功。',
  '校准未完成，请重新开始。',
]);
export const CALIBRATION_ERROR_TEXTS = Object.freeze([
  '',
  '没有新鲜输入，请唤醒手柄。',
  '检测到移动，请松开摇杆重新静止。',
  '覆盖不足或时间过短，请继续贴边转圈。',
  '采样超时，请重新开始。',
  '保存未确认，请重新读取或重试。',
  '校准流程被其他页面修改。',
  '外圈采样不一致，请继续贴边转圈。',
]);

export const CALIBRATION_OPS = Object.freeze({ start: 1, finishSampling: 2, save: 3, cancel: 4 });
export const CALIBRATION_SECTORS = 32;

const REPORT_LENGTH = 64;
const IDENTITY = 1;
const CALIBRATION = 12;
const LIVENESS = 13;
const MAGIC = 'QKCF';
// Report 1 payload offsets (payload byte n is report byte n + 1).
const VERSION_AT = 8;
const VERSION_LENGTH = 32;
const SETUP_SUPPORT_AT = 43;
const SETUP_FLAGS_AT = 44;
const SETUP_RESULT_AT = 45;
const SETUP_CLEANUP_AT = 46;
const RESULT_FAILED = 2;
const SETUP_FLAG_BITS = Object.freeze({ pc: 0, qkv: 1, pairing: 2, paused: 3, dual: 4, busy: 5, ready: 6, reset: 7 });

const INPUT_AGE_LIMIT = 2000;
const CLOCK_STEP_LIMIT = 10000;
const FRAME_STEP_LIMIT = 80000;

// The bytes of a reply: an array of numbers (a command's answer), a typed array or a DataView.
export function bytesOf(reply) {
  if (reply instanceof Uint8Array) return reply;
  if (ArrayBuffer.isView(reply)) return new Uint8Array(reply.buffer, reply.byteOffset, reply.byteLength);
  if (Array.isArray(reply)) return Uint8Array.from(reply, (v) => Number(v) & 0xff);
  return new Uint8Array(0);
}

const u32 = (b, at) => (b[at] | (b[at + 1] << 8) | (b[at + 2] << 16) | (b[at + 3] << 24)) >>> 0;
const u16 = (b, at) => b[at] | (b[at + 1] << 8);

// Report 1: the firmware version and, when the firmware supports the guide, its setup fields.
export function decodeSetupStatus(reply) {
  const b = bytesOf(reply);
  const magic = String.fromCharCode(...b.subarray(1, 5));
  if (b.length !== REPORT_LENGTH || b[0] !== IDENTITY || magic !== MAGIC || b[5] !== 1 || b[6] !== 63) fail(TEXTS.statusInvalid);
  const p = b.subarray(1);
  const version = zText(p.subarray(VERSION_AT, VERSION_AT + VERSION_LENGTH));
  if (p[SETUP_SUPPORT_AT] === 0) return { version, supported: false, flags: null, result: 0, cleanup: 0 };
  if (p[SETUP_SUPPORT_AT] !== 1 || p[SETUP_RESULT_AT] > 3 || p[SETUP_CLEANUP_AT] > 1) fail(TEXTS.setupInvalid);
  const bits = p[SETUP_FLAGS_AT];
  const flags = Object.fromEntries(Object.entries(SETUP_FLAG_BITS).map(([name, bit]) => [name, Boolean((bits >> bit) & 1)]));
  return { version, supported: true, flags, result: p[SETUP_RESULT_AT], cleanup: p[SETUP_CLEANUP_AT] };
}

export function isHealthy(status) {
  return Boolean(status?.supported) && !status.flags.busy && !status.flags.reset && status.cleanup === 0
    && status.result !== RESULT_FAILED;
}

// The controller is bound for the mode, online, not scanning, and its input is live.
export function isLinked(status, mode, live) {
  if (!isHealthy(status) || live !== true) return false;
  const f = status.flags;
  if (!f.pc || !f.ready || f.pairing) return false;
  return mode !== 'dual' || (f.qkv && f.dual);
}

// Report 13: the input flags, the device clock, the frame counter and the age of the last input.
export function decodeLiveness(reply) {
  const b = bytesOf(reply);
  if (b.length !== REPORT_LENGTH || b[0] !== LIVENESS || b[1] !== 1 || b[2] > 3) fail(TEXTS.inputInvalid);
  return { flags: b[2], clock: u32(b, 5), frames: u32(b, 9), age: u32(b, 17) };
}

// Live needs two readings: the clock and the frame counter must both have moved on, by a plausible
// step, since the previous one. The first reading is never live.
export function isLive(previous, current) {
  if (!previous || !current) return false;
  if ((current.flags & 3) !== 3 || current.age >= INPUT_AGE_LIMIT) return false;
  const clock = (current.clock - previous.clock) >>> 0;
  const frames = (current.frames - previous.frames) >>> 0;
  return clock > 0 && clock < CLOCK_STEP_LIMIT && frames > 0 && frames < FRAME_STEP_LIMIT;
}

// Input the receiver calls fresh right now (flags and age only), as the finish check sees it.
export const inputFresh = (liveness) => Boolean(liveness) && (liveness.flags & 3) === 3 && liveness.age < INPUT_AGE_LIMIT;

// Report 12: the calibration procedure's state and the stored calibration's centers.
export function decodeCalibration(reply) {
  const b = bytesOf(reply);
  if (b.length !== REPORT_LENGTH || b[0] !== CALIBRATION) fail(TEXTS.calibrationReport);
  const p = b.subarray(1);
  const ok = p[0] === 1 && p[1] <= 6 && p[2] <= 1 && p[4] <= 100 && p[5] <= CALIBRATION_SECTORS && p[6] <= CALIBRATION_SECTORS
    && p[7] <= 7 && p[44] === CALIBRATION_SECTORS && p.subarray(45).every((v) => v === 0);
  if (!ok) fail(TEXTS.calibrationInvalid);
  return {
    phase: p[1], valid: p[2] === 1, token: p[3], center: p[4], left: p[5], right: p[6], error: p[7],
    session: u32(p, 8), generation: u32(p, 12), leftMask: u32(p, 16), rightMask: u32(p, 20),
    centers: [u16(p, 28), u16(p, 30), u16(p, 32), u16(p, 34)],
  };
}

export function calibrationText(calibration) {
  if (!calibration) return '';
  const extra = CALIBRATION_ERROR_TEXTS[calibration.error];
  const text = CALIBRATION_PHASE_TEXTS[calibration.phase] ?? '';
  return extra ? `${text}${extra}` : text;
}

// Which operation the receiver accepts in which phase.
export function calibrationOpAllowed(op, phase) {
  switch (op) {
    case CALIBRATION_OPS.start: return !(phase >= 1 && phase <= 4);
    case CALIBRATION_OPS.finishSampling: return phase === 2;
    case CALIBRATION_OPS.save: return phase === 3;
    case CALIBRATION_OPS.cancel: return phase !== 4;
    default: return false;
  }
}

// The 63 payload bytes of a calibration command.
export function encodeCalibrationCommand(op, token, session) {
  const data = new Array(63).fill(0);
  data[0] = 1;
  data[1] = op;
  data[2] = token & 0xff;
  for (let i = 0; i < 4; i++) data[3 + i] = (session >>> (8 * i)) & 0xff;
  return data;
}

// Starting and cancelling open a new session on the receiver.
export function expectedSession(op, session) {
  return op === CALIBRATION_OPS.start || op === CALIBRATION_OPS.cancel ? (session + 1) >>> 0 : session >>> 0;
}

// The calibration the receiver holds may stand for this setup: it is valid and settled, and the
// stored record names the same four centers.
export function canAdopt(record, calibration) {
  if (!record || !calibration || !calibration.valid || [1, 2, 3, 4, 6].includes(calibration.phase)) return false;
  if (record.schema !== 1 || typeof record.savedAt !== 'string' || !Array.isArray(record.centers)) return false;
  return record.centers.length === 4 && record.centers.every((v, i) => v === calibration.centers[i]);
}

export function calibrationRecord(calibration, savedAt) {
  return { schema: 1, savedAt, centers: [...calibration.centers], generation: calibration.generation };
}

export function parseCalibrationRecord(raw) {
  try {
    const value = JSON.parse(raw);
    return value && typeof value === 'object' && !Array.isArray(value) ? value : null;
  } catch {
    return null;
  }
}

// ---- The guide's stored state ----

export const defaultState = () => ({ schema: 1, phase: 'flash', mode: 'dual', sawUnplug: false, expectedVersion: '' });

// The stored text as the guide resumes from it; anything it cannot trust starts over.
export function readSetupState(raw) {
  if (typeof raw !== 'string') return defaultState();
  let value;
  try {
    value = JSON.parse(raw);
  } catch {
    return defaultState();
  }
  if (!value || typeof value !== 'object' || Array.isArray(value)) return defaultState();
  if (value.schema !== 1 && value.schema !== 2) return defaultState();
  if (value.mode !== 'pc' && value.mode !== 'dual') return defaultState();
  const phase = Object.hasOwn(LEGACY_PHASES, value.phase) ? LEGACY_PHASES[value.phase] : value.phase;
  if (!PHASES.includes(phase)) return defaultState();
  return {
    schema: 1,
    phase,
    mode: value.mode,
    sawUnplug: value.sawUnplug === true,
    expectedVersion: typeof value.expectedVersion === 'string' ? value.expectedVersion : '',
  };
}

export const stepOf = (phase) => STEP_OF[phase] ?? 1;

// The five steps of the bar for a phase: done before it, current, waiting after.
export function stepStates(phase) {
  const current = stepOf(phase);
  return [1, 2, 3, 4, 5].map((step) => (step < current ? 'done' : step === current ? 'current' : 'waiting'));
}

// The phase rules for one healthy report-1 reading. Answers the new state (the same object when
// nothing changes).
export function applyTransitions(state, status) {
  if (!isHealthy(status)) return state;
  const f = status.flags;
  const online = f.pc && f.ready && !f.pairing;
  if (state.phase === 'reboot') {
    if (state.sawUnplug && status.version === state.expectedVersion) return { ...state, phase: 'pair', sawUnplug: false };
    return state;
  }
  if (state.phase === 'pair' && online) {
    if (f.qkv && f.dual) return { ...state, mode: 'dual', phase: 'calibration' };
    return { ...state, mode: 'pc', phase: 'choice' };
  }
  if ((state.phase === 'choice' || state.phase === 'qkv') && online && f.qkv && f.dual) {
    return { ...state, mode: 'dual', phase: 'calibration', sawUnplug: false };
  }
  return state;
}

// ---- Binding commands (report 44, decoded by the pairing protocol) ----

export const BINDING_ACTIONS = Object.freeze({ start: 1, cancel: 2, pause: 3, resume: 4, unbindPc: 5, unbindAll: 6 });
export const BINDING_TEXTS = Object.freeze({
  rejected: '接收器拒绝绑定操作',
  failed: '手柄离线、超时或操作失败，请核对绑定状态',
  mismatch: '解绑结果与操作不符，请核对绑定状态',
});
const CMD_DONE = 3;
const CMD_REJECTED = 4;
const RESULT_PENDING = 4;
const RESULT_UNBOUND_PC = 8;
const RESULT_UNBOUND_ALL = 9;
const RESULT_FAILURES = Object.freeze([11, 12, 14]);

// One report-44 reading after a command {action, token, generation}: whether it acknowledges the
// command, and when it ends it, `done` or the `error` text. Without either, read again.
export function bindingReading(record, { action, token, generation }) {
  const acked = Boolean(record) && record.lastAction === action && record.lastToken === token
    && record.generation === ((generation + 1) >>> 0);
  if (!acked) return { acked: false };
  if (record.cmdState === CMD_REJECTED) return { acked, error: BINDING_TEXTS.rejected };
  if (record.cmdState !== CMD_DONE) return { acked };
  if (action !== BINDING_ACTIONS.unbindPc && action !== BINDING_ACTIONS.unbindAll) return { acked, done: true };
  if (record.flags.busy || record.result === RESULT_PENDING) return { acked };
  const expected = action === BINDING_ACTIONS.unbindPc ? RESULT_UNBOUND_PC : RESULT_UNBOUND_ALL;
  if (record.result === expected) return { acked, done: true };
  if (RESULT_FAILURES.includes(record.result)) return { acked, error: BINDING_TEXTS.failed };
  return { acked, error: BINDING_TEXTS.mismatch };
}
