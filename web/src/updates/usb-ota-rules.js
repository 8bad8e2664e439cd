// The pure rules of the receiver USB update dialog: which layouts take which packages, whether a
// status shows the same receiver endpoint that a journal record names, what a pending attempt
// turned out to be, and the page-lifetime guards that keep one package from being sent twice.

export const ENCRYPTED_LAYOUTS = Object.freeze([5, 7, 9, 10]);
export const STAGE_B_LAYOUTS = Object.freeze([9, 10]);
export const ENCRYPTED_CAPACITY = 1572864;
export const PLAIN_LIMIT = 1572864;
export { CATALOG_BYTES } from './encrypted-package.js';
export const MAINTENANCE_VENDOR = 0xcafe;
export const MAINTENANCE_PRODUCT = 0x4041;
export const VENDOR_USAGE_PAGE = 0xff00;

export const TEXT = Object.freeze({
  oldLayout: '旧分区设备请先使用专用迁移工具；此页面不会修改分区或配对数据',
  replayRefusedHead: '此密文上次已被接收器拒收，禁止重放同一密文。',
  replayRefusedTail: '。请核对发布包或等待新版本。',
  replayRolledBack: '此密文刚才试运行已回滚，当前窗口不再重复安装同一密文。若是试运行期间误断电导致，请重启控制台后再试；若通电正常仍回滚，请等待新版本。',
  replayAttempted: '此密文已尝试过，禁止重放，请保留现场',
});

export const isEncryptedLayout = (layout) => ENCRYPTED_LAYOUTS.includes(layout);
export const isKnownLayout = (layout) => layout === 1 || isEncryptedLayout(layout);

export function checkLayout(layout) {
  if (!isKnownLayout(layout)) throw new Error(TEXT.oldLayout);
  return layout;
}

export const isMaintenanceDevice = (device) => device?.vendorId === MAINTENANCE_VENDOR &&
  device?.productId === MAINTENANCE_PRODUCT;

// The same receiver endpoint as the record: layout, flash and capacity as recorded (the
// encrypted layouts always show the fixed slot capacity) and a running slot with its partner.
export function sameEndpoint(record, status) {
  if (!record || !status) return false;
  if (status.layout !== record.layout || status.flash !== record.flash || status.capacity !== record.capacity) return false;
  if (isEncryptedLayout(record.layout) && status.capacity !== ENCRYPTED_CAPACITY) return false;
  return (status.slot === 16 || status.slot === 17) && status.target === 33 - status.slot;
}

// The receiver as it was before the attempt: same endpoint, previous slot and version.
export function startingState(record, status) {
  return sameEndpoint(record, status) && status.slot === record.previousSlot && status.version === record.previousVersion;
}

// What a pending attempt turned out to be, from one status of the receiver:
// 'healthy' (the target slot runs confirmed), 'uncommitted' (nothing was committed and the
// receiver is back where it started), 'rollback' (the target booted on trial and the receiver
// went back) or 'locked' (the evidence does not decide; only reads may follow).
// `trialObserved`: a watch in this page saw the target slot and version on trial.
export function classifyPendingTransfer(record, status, deviceId, { trialObserved = false } = {}) {
  if (!record || !status || record.deviceId !== deviceId || !sameEndpoint(record, status)) return 'locked';
  const clean = !status.trial && !status.pending && !status.error;
  if (status.state === 2 && !record.commitPossible && isEncryptedLayout(record.layout) && startingState(record, status) &&
      status.session === 0 && status.total === 0 && status.offset === 0 && clean) {
    return 'uncommitted';
  }
  if (status.state !== 1 || !clean) return 'locked';
  if (startingState(record, status)) {
    if (!record.commitPossible) return 'uncommitted';
    if (record.targetTrialObserved || trialObserved) return 'rollback';
  }
  if (record.commitPossible && status.slot === record.targetSlot &&
      (record.targetVersion === null || status.version === record.targetVersion)) {
    return 'healthy';
  }
  return 'locked';
}

// A status of the watch that shows the target booting on trial.
export function showsTargetTrial(record, status) {
  return Boolean(record && status && status.trial && status.slot === record.targetSlot &&
    (record.targetVersion === null || status.version === record.targetVersion));
}

// Page-lifetime guards keyed by device id and package digest: packages attempted, refused by the
// receiver (with its refusal text) and rolled back after a trial boot.
export function createReplayGuards() {
  const attempted = new Set();
  const refused = new Map();
  const rolledBack = new Set();
  const keyOf = (deviceId, digest) => `${deviceId}:${digest}`;
  return {
    keyOf,
    markAttempted: (key) => { attempted.add(key); },
    forgetAttempt: (key) => { if (!refused.has(key)) attempted.delete(key); },
    markRefused: (key, text) => { refused.set(key, String(text)); },
    markRolledBack: (key) => { rolledBack.add(key); },
    refusal: (key) => refused.get(key) ?? null,
    // The text that forbids starting this package again, or null.
    blocks(key) {
      if (refused.has(key)) return `${TEXT.replayRefusedHead}${refused.get(key)}${TEXT.replayRefusedTail}`;
      if (rolledBack.has(key)) return TEXT.replayRolledBack;
      if (attempted.has(key)) return TEXT.replayAttempted;
      return null;
    },
    check(key) {
      const text = this.blocks(key);
      if (text) throw new Error(text);
    },
  };
}
