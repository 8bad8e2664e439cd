// The receiver side of turbo and macros: reading the block page by page, uploading one part with
// activation and save, stopping what runs, and the check after a preset wrote the block. Every
// function takes a report io (./report-io.js) of an open device inside a queue job.
import {
  BLOCK_LENGTH, PART_NAMES, crc32, decodeBlock, encodeConfig, partDiff, sameBytes, cloneConfig,
} from '../../kit/turbo-block.js';
import { randomByte, randomU32 } from '../../kit/report-io.js';

export const STATUS_REPORT = 27;
export const PAGE_REPORT = 28;
export const PAGE_BYTES = 49;
const PAGE_HEADER = 14;
const DIRECTION = { write: 1, read: 2 };
export const COMMAND = { begin: 1, activate: 2, save: 3, stop: 4, abort: 5 };
export const STATE = { saved: 4, failed: 5 };
export const SAVE_POLLS = 60;
export const SAVE_POLL_MS = 100;

export const DEVICE_TEXTS = Object.freeze({
  interrupted: '读取被其他页面打断，请重新读取',
  changedDuringRead: '设备配置在读取期间改变，请重新读取',
  notLoaded: '请先载入设备配置',
  saving: '设备正在保存，请稍后再试',
  changedElsewhere: '设备配置已被其他页面或灯位切换修改',
  notConfirmed: '设备未确认应用',
  readBackDiffers: '设备读回与草稿不一致',
  saveInterrupted: '保存被其他操作打断',
  storageFailed: '设备存储或校验失败',
  saveTimeout: '等待保存超时',
  stillRunning: '仍检测到连发或宏运行，请松开触发键后重试',
  stopped: '已停止全部连发和宏。松开触发键后可重新触发。',
  cancelled: '已取消，设备配置保持原样。',
  presetChanged: '设备配置在预设回读后变化',
  presetKept: '设备已应用预设中的宏与连发，本地修改已保留。',
  presetApplied: '预设中的宏与连发已应用并回读确认。',
  savedAll: '将当前设备的连发与宏一并写入断电配置。',
  immediate: '参数即时生效。',
});

export class AutomationError extends Error {
  constructor(message) { super(message); this.name = 'AutomationError'; }
}

const fail = (text) => { throw new AutomationError(text); };

export const readStatus = (io) => io.get(STATUS_REPORT);

// Saved, and the saved block is the active one.
export const savedCurrent = (s) => s.saved === 1 && s.savedCrc === s.crc;

async function readPages(io, generation) {
  const block = new Uint8Array(BLOCK_LENGTH);
  for (let offset = 0; offset < BLOCK_LENGTH; offset += PAGE_BYTES) {
    const length = Math.min(PAGE_BYTES, BLOCK_LENGTH - offset);
    const request = await io.set(PAGE_REPORT, {
      direction: DIRECTION.read, token: 0, generation, session: 0, offset, pageLength: length,
    });
    const reply = await io.raw(PAGE_REPORT);
    if (!sameBytes(reply.subarray(0, PAGE_HEADER), request.subarray(0, PAGE_HEADER))) fail(DEVICE_TEXTS.interrupted);
    block.set(reply.subarray(PAGE_HEADER, PAGE_HEADER + length), offset);
  }
  return block;
}

// Answers { status, block, config }.
export async function readDeviceBlock(io) {
  const status = await readStatus(io);
  const block = await readPages(io, status.generation);
  const after = await readStatus(io);
  if (after.generation !== status.generation || after.crc !== status.crc || crc32(block) !== status.crc) {
    fail(DEVICE_TEXTS.changedDuringRead);
  }
  return { status, block, config: decodeBlock(block) };
}

const command = (io, values) => io.set(STATUS_REPORT, { session: 0, crc: 0, ...values });

async function upload(io, { token, generation, session, crc, bytes }) {
  try {
    await command(io, { command: COMMAND.begin, token, generation, session, crc });
    for (let offset = 0; offset < BLOCK_LENGTH; offset += PAGE_BYTES) {
      const data = Array.from(bytes.subarray(offset, Math.min(BLOCK_LENGTH, offset + PAGE_BYTES)));
      await io.set(PAGE_REPORT, {
        direction: DIRECTION.write, token, generation, session, offset, pageLength: data.length, data,
      });
    }
    await command(io, { command: COMMAND.activate, token, generation, session, crc });
  } catch (error) {
    try { await command(io, { command: COMMAND.abort, token, generation, session, crc: 0 }); } catch { /* the first failure is the one to show */ }
    throw error;
  }
}

// Plans an apply of one part: the target block, its checksum and the change lines.
export function planApply({ part, device, draft }) {
  const target = cloneConfig(device.config);
  target[part === 'turbo' ? 'turbo' : 'macros'] = cloneConfig(draft[part === 'turbo' ? 'turbo' : 'macros']);
  const bytes = encodeConfig(target);
  return { target, bytes, crc: crc32(bytes), lines: partDiff(part, device.config, target), differs: !sameBytes(bytes, device.block) };
}

// Apply (and with `save` persist) one part. `loaded` is { status, block, config } from the last read;
// `confirm(text)` asks the user; `sleep(ms)` waits. Answers { message, loaded } where loaded is the new
// device state, or { message, cancelled } / { message, unchanged }. `onLoaded(state)` hears of a
// confirmed upload at once; `onForget()` when the loaded status no longer holds.
export async function applyPart(io, { part, save, loaded, draft, confirm, sleep, random, onForget, onLoaded }) {
  if (!loaded?.status) fail(DEVICE_TEXTS.notLoaded);
  const now = await readStatus(io);
  if (now.saving) fail(DEVICE_TEXTS.saving);
  if (now.generation !== loaded.status.generation || now.crc !== loaded.status.crc) {
    onForget?.();
    fail(DEVICE_TEXTS.changedElsewhere);
  }
  const name = PART_NAMES[part];
  const plan = planApply({ part, device: loaded, draft });
  if (!plan.differs && (!save || savedCurrent(now))) {
    return { unchanged: true, message: `${name}草稿与设备一致。当前设备配置${savedCurrent(now) ? '已保存，可断电恢复' : '尚未保存'}。` };
  }
  const question = [`${save ? '应用并保存' : '应用'}${name}？`, ...(plan.lines.length ? plan.lines : [`${name}与设备一致。`]),
    save ? DEVICE_TEXTS.savedAll : DEVICE_TEXTS.immediate].join('\n');
  if (!(await confirm(question))) return { cancelled: true, message: DEVICE_TEXTS.cancelled };

  const session = randomU32(random) || 1;
  const token = randomByte(random);
  let state = { status: now, block: loaded.block, config: loaded.config };
  if (plan.differs) {
    await upload(io, { token, generation: now.generation, session, crc: plan.crc, bytes: plan.bytes });
    const status = await readStatus(io);
    if (status.token !== token || status.generation !== ((now.generation + 1) >>> 0) || status.crc !== plan.crc) {
      fail(DEVICE_TEXTS.notConfirmed);
    }
    const back = await readDeviceBlock(io);
    if (!sameBytes(back.block, plan.bytes)) fail(DEVICE_TEXTS.readBackDiffers);
    state = back;
    // The upload is in place even if the save below fails: later applies compare against it.
    onLoaded?.(state);
  }
  if (!save) {
    const saved = savedCurrent(state.status) ? '当前配置已保存' : '当前配置尚未保存到设备';
    return { loaded: state, message: `${name}已应用并逐字节读回确认，${saved}。请松开触发键后再按下。` };
  }
  const generation = state.status.generation;
  await command(io, { command: COMMAND.save, token, generation, session: 0, crc: plan.crc });
  for (let i = 0; i < SAVE_POLLS; i++) {
    if (i > 0) await sleep(SAVE_POLL_MS);
    const s = await readStatus(io);
    if (s.token !== token || s.generation !== generation || s.crc !== plan.crc) fail(DEVICE_TEXTS.saveInterrupted);
    if (s.state === STATE.failed) fail(DEVICE_TEXTS.storageFailed);
    if (s.state === STATE.saved && !s.saving && savedCurrent(s)) {
      return { loaded: { ...state, status: s }, message: `${name}已应用，设备当前连发和宏均已写入并校验，断电后恢复。请松开触发键后再按下。` };
    }
  }
  return fail(DEVICE_TEXTS.saveTimeout);
}

export async function stopAll(io, { random } = {}) {
  const s = await readStatus(io);
  await command(io, { command: COMMAND.stop, token: randomByte(random), generation: s.generation, session: 0, crc: 0 });
  const after = await readStatus(io);
  if (after.runningMask !== 0 || after.toggleMask !== 0) fail(DEVICE_TEXTS.stillRunning);
  return { status: after, message: DEVICE_TEXTS.stopped };
}

// After a preset wrote `block`: the active block must be that one. Answers the new device state.
export async function checkPresetBlock(io, block) {
  const status = await readStatus(io);
  if (crc32(block) !== status.crc) fail(DEVICE_TEXTS.presetChanged);
  return { status, block: Uint8Array.from(block), config: decodeBlock(Uint8Array.from(block)) };
}
