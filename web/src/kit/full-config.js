// The pages' reader and writer of the receiver's full configuration block over report 25: paged
// read with header checks and bounded retries, paged write with commit, acknowledgement poll and
// read-back. Both run on an already opened device inside a queue job of the caller.
import { checkFullBlock } from '../hid/report-codec.js';
import { FULL_BLOCK } from '../hid/report-table.js';
import { errorText } from '../host/error-text.js';

export const FULL_REPORT = 25;
export const FULL_TEXTS = Object.freeze({
  protocol: '完整参数协议无效，请更新固件',
  modeChanged: '固件模式已变化，请重新连接后读取预设',
  changedDuringRead: '读取期间完整参数发生变化，请重试',
  pageSync: '完整参数页码未同步，请重试',
  session: '接收器会话已改变',
  invalidBlock: '设备完整参数无效',
  snapshotStale: '原始配置快照失效，请重新读取',
  newerBlock: '预设包含宏等新参数，请先升级固件，避免不完整应用',
  invalidTarget: '完整预设参数无效',
  deviceChanged: '设备或模式已变化',
  conflict: '完整预设请求冲突',
  applyFailed: '完整参数应用失败',
  saveFailed: '完整参数断电保存失败',
  timeout: '完整配置提交超时',
  readbackMismatch: '完整参数回读未确认',
  notCommitted: '未提交：',
  unknown: '提交结果未知：',
  reported: '设备报告失败：',
  readbackPrefix: '提交已完成，回读未确认：',
});

export const RETRY_MS = 35;
const FIRST_RETRIES = 3;
const PAGE_RETRIES = 3;
const EXTRA_RETRIES_FORMAT2 = 6;
export const COMMIT_POLLS = 60;
export const COMMIT_POLL_MS = 100;
const OP = Object.freeze({ selectFirst: 0, selectLater: 1, chunk: 2, commitWorking: 3, commitSave: 4 });
const STATE = Object.freeze({ committed: 2, failed: 3 });

export class FullConfigError extends Error {}

const bytesOf = (view) => (view instanceof Uint8Array ? view
  : new Uint8Array(view.buffer, view.byteOffset ?? 0, view.byteLength ?? view.length));
const u32 = (p, o) => (p[o] | (p[o + 1] << 8) | (p[o + 2] << 16) | (p[o + 3] << 24)) >>> 0;
const putU32 = (p, o, v) => { p[o] = v & 0xff; p[o + 1] = (v >>> 8) & 0xff; p[o + 2] = (v >>> 16) & 0xff; p[o + 3] = (v >>> 24) & 0xff; };

// The header of a report-25 reply (63 payload bytes), or null when it is not a valid header.
export function fullHeader(p) {
  const format = p[0];
  if (format !== 1 && format !== 2) return null;
  const size = format === 1 ? p[6] : p[6] | (p[7] << 8);
  if (!FULL_BLOCK.sizes.includes(size) || (format === 1) !== (size === 69)) return null;
  if (p[2] > 3 || p[5] !== Math.ceil(size / FULL_BLOCK.pageBytes)) return null;
  return { format, state: p[1], mode: p[2], owner: p[3], page: p[4], pages: p[5], size, revision: u32(p, 8) };
}

// One reply's payload, or null when the reply is refused for its length or number.
async function replyOf(device) {
  const b = bytesOf(await device.receiveFeatureReport(FULL_REPORT));
  return b.length === 64 && b[0] === FULL_REPORT ? b.slice(1) : null;
}

function request(format, op, mode, req = 0, page = 0) {
  const p = new Uint8Array(63);
  p[0] = format; p[1] = op; p[2] = mode; p[3] = req; p[4] = page;
  return p;
}

// Reads the whole block. `mode` the receiver's current USB output mode (null: take the reply's);
// `isCurrent()` false once the receiver or its mode changed. Answers the snapshot
// { block, mode, revision, format, size, pages, state, owner }.
export async function readFullConfig(device, { mode = null, sleep, isCurrent = () => true } = {}) {
  const guard = () => { if (!isCurrent()) throw new FullConfigError(FULL_TEXTS.session); };
  let first = null;
  let used = 0;
  for (;;) {
    guard();
    const reply = await replyOf(device);
    first = reply && fullHeader(reply);
    if (first) break;
    if (used >= FIRST_RETRIES) throw new FullConfigError(FULL_TEXTS.protocol);
    used += 1;
    await sleep(RETRY_MS);
  }
  if (mode !== null && mode !== undefined && first.mode !== mode) throw new FullConfigError(FULL_TEXTS.modeChanged);
  let budget = FIRST_RETRIES - used + (first.format === 2 ? EXTRA_RETRIES_FORMAT2 : 0);
  const block = new Uint8Array(first.size);
  let revision = first.revision;
  const select = (p) => device.sendFeatureReport(FULL_REPORT,
    request(first.format, p > 0 ? OP.selectLater : OP.selectFirst, first.mode, 0, p));
  for (let p = 0; p < first.pages; p++) {
    guard();
    await select(p);
    for (let tries = 0; ; tries++) {
      guard();
      const reply = await replyOf(device);
      const h = reply && fullHeader(reply);
      if (h) {
        if (h.mode !== first.mode || h.format !== first.format || h.size !== first.size
          || h.state !== first.state || h.owner !== first.owner) throw new FullConfigError(FULL_TEXTS.changedDuringRead);
        if (h.page === p) {
          if (p > 0 && h.revision !== revision) throw new FullConfigError(FULL_TEXTS.changedDuringRead);
          revision = h.revision;
          const start = p * FULL_BLOCK.pageBytes;
          const n = Math.min(FULL_BLOCK.pageBytes, first.size - start);
          block.set(reply.subarray(FULL_BLOCK.dataOffset, FULL_BLOCK.dataOffset + n), start);
          break;
        }
      }
      if (tries >= PAGE_RETRIES || budget <= 0) throw new FullConfigError(FULL_TEXTS.pageSync);
      budget -= 1;
      await sleep(RETRY_MS);
      if (tries >= 1) { guard(); await select(p); }
    }
  }
  if (checkFullBlock(block)) throw new FullConfigError(FULL_TEXTS.invalidBlock);
  return { block, mode: first.mode, revision, format: first.format, size: first.size, pages: first.pages,
    state: first.state, owner: first.owner };
}

const prefixed = (prefix, error) => new FullConfigError(`${prefix}${errorText(error)}`);

// Writes `block` as the working configuration, or with `persist` into power-off storage as well.
// `snapshot` is the block read in this session; `mode` the receiver's current mode. Answers the
// snapshot read back after the commit.
export async function writeFullConfig(device, block, {
  snapshot, mode = null, persist = false, sleep, requestByte, isCurrent = () => true,
} = {}) {
  const target = Uint8Array.from(block);
  if (!snapshot || (mode !== null && mode !== undefined && snapshot.mode !== mode)) {
    throw new FullConfigError(`${FULL_TEXTS.notCommitted}${FULL_TEXTS.snapshotStale}`);
  }
  if (target.length !== snapshot.size) throw new FullConfigError(`${FULL_TEXTS.notCommitted}${FULL_TEXTS.newerBlock}`);
  // Never page out a block the receiver would have to refuse half-way.
  if (checkFullBlock(target)) throw new FullConfigError(`${FULL_TEXTS.notCommitted}${FULL_TEXTS.invalidTarget}`);
  const { format, pages } = snapshot;
  const r = requestByte() & 0xff;
  try {
    for (let p = 0; p < pages; p++) {
      if (!isCurrent()) throw new FullConfigError(FULL_TEXTS.session);
      const chunk = request(format, OP.chunk, snapshot.mode, r, p);
      putU32(chunk, 8, snapshot.revision);
      chunk.set(target.subarray(p * FULL_BLOCK.pageBytes, (p + 1) * FULL_BLOCK.pageBytes), FULL_BLOCK.dataOffset);
      await device.sendFeatureReport(FULL_REPORT, chunk);
    }
    if (!isCurrent()) throw new FullConfigError(FULL_TEXTS.deviceChanged);
  } catch (error) {
    throw prefixed(FULL_TEXTS.notCommitted, error);
  }
  const commit = request(format, persist ? OP.commitSave : OP.commitWorking, snapshot.mode, r, 0);
  putU32(commit, 8, snapshot.revision);
  try {
    await device.sendFeatureReport(FULL_REPORT, commit);
  } catch (error) {
    throw prefixed(FULL_TEXTS.unknown, error);
  }
  let done = false;
  try {
    for (let i = 0; i < COMMIT_POLLS && !done; i++) {
      if (i > 0) await sleep(COMMIT_POLL_MS);
      const reply = await replyOf(device);
      const h = reply && fullHeader(reply);
      if (!h || h.format !== format || h.mode !== snapshot.mode || h.owner !== r) throw new FullConfigError(FULL_TEXTS.conflict);
      if (h.state === STATE.failed) {
        throw Object.assign(new FullConfigError(persist ? FULL_TEXTS.saveFailed : FULL_TEXTS.applyFailed), { reported: true });
      }
      done = h.state === STATE.committed;
    }
    if (!done) throw new FullConfigError(FULL_TEXTS.timeout);
  } catch (error) {
    throw prefixed(error.reported ? FULL_TEXTS.reported : FULL_TEXTS.unknown, error);
  }
  let back;
  try {
    back = await readFullConfig(device, { mode: snapshot.mode, sleep, isCurrent });
  } catch (error) {
    throw prefixed(FULL_TEXTS.readbackPrefix, error);
  }
  if (back.block.length !== target.length || back.block.some((v, i) => v !== target[i])) {
    throw new FullConfigError(`${FULL_TEXTS.readbackPrefix}${FULL_TEXTS.readbackMismatch}`);
  }
  return back;
}
