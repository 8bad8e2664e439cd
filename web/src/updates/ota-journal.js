// The pages' journal of receiver firmware transactions: one record per receiver in local storage,
// advanced step by step by the USB firmware dialog, so that a transfer interrupted by a crash, a
// disconnection or a closed window is never started again blindly.
//
//   const journal = createOtaJournal({ keyPart, storage?, locks?, now?, randomBytes? });
//   journal.getPending(deviceId | null) -> record | null
//   journal.getConfirmation(deviceId) -> record | null
//   await journal.withLock(deviceId | null, async (tx) => { tx.pending; tx.begin(...); tx.advance(...); ... })
//
// `deviceId` null is the anonymous (maintenance-mode) receiver. Every refusal is thrown as an Error
// whose message is the text the dialog shows.

export const JOURNAL_SCHEMA = 2;
export const RECORD_MAX_CHARS = 4096;
const KEY_PREFIX = 'tovren.ota.pending.v2:';

export const PHASES = Object.freeze([
  'REGISTERED', 'ENTER_ARMED', 'MAINTENANCE', 'UPLOADING', 'COMMIT_ARMED', 'COMMITTED', 'RESTART_ARMED', 'VERIFYING',
]);
export const ANONYMOUS_PHASES = Object.freeze(['ANONYMOUS_ENTER_ARMED', 'AWAIT_IDENTITY_CONFIRM']);
const NEXT = Object.freeze({
  REGISTERED: ['ENTER_ARMED', 'UPLOADING'],
  ENTER_ARMED: ['MAINTENANCE'],
  MAINTENANCE: ['UPLOADING'],
  UPLOADING: ['COMMIT_ARMED'],
  COMMIT_ARMED: ['COMMITTED'],
  COMMITTED: ['RESTART_ARMED'],
  RESTART_ARMED: ['VERIFYING'],
});
const COMMIT_FROM = PHASES.indexOf('COMMIT_ARMED');
const LAST_ENTER_PHASE = PHASES.indexOf('MAINTENANCE');

export const TEXT = Object.freeze({
  badDeviceId: '接收器身份无效',
  noLocks: '浏览器无法独占接收器，已禁止写入',
  noStorage: '浏览器本地存储不可用，已禁止写入',
  busy: '其他页面正在操作此接收器，请稍后只读核对',
  anonymousOpen: '请先确认匿名维护接收器',
  unreadable: '未决升级记录损坏，禁止写入',
  corrupt: '未决升级记录损坏',
  keys: '更新目录字段无效',
  anonymousCorrupt: '匿名升级记录损坏',
  phaseInvalid: '未决升级阶段无效',
  firmwareMissing: '未决升级缺少固件信息',
  enterInvalid: '维护事务记录无效',
  commitConflict: '未决升级提交记录冲突',
  changed: '未决事务已变化，禁止继续',
  tooLarge: '未决事务过大',
  saveFailed: '未决事务保存失败',
  pendingExists: '存在未决升级，请重新连接后只读核对',
  reconfirm: '请重新确认接收器身份',
  anonymousChanged: '匿名事务已变化',
  phaseRefused: '拒绝重复命令或事务阶段倒退',
  confirmationNotConsumed: '身份确认未能消费',
  trialMismatch: '试运行证据与事务不符',
  evidenceMismatch: '未决升级证据不匹配',
  anonymousUnconfirmed: '匿名设备身份尚未确认',
  confirmationSaveFailed: '身份确认保存失败',
  notFinished: '未决事务未能结束',
  confirmationUnreadable: '身份确认记录损坏',
  confirmationMismatch: '身份确认记录不匹配',
});

const RECORD_KEYS = Object.freeze([
  'schema', 'transactionId', 'deviceId', 'kind', 'nativeIntent', 'candidateId', 'createdAt', 'updatedAt', 'layout',
  'flash', 'capacity', 'previousSlot', 'targetSlot', 'previousVersion', 'targetVersion', 'digest', 'catalogSha256',
  'sequence', 'online', 'phase', 'commitPossible', 'targetTrialObserved',
]);
// What the dialog supplies to `begin`; the journal sets the rest.
const BEGIN_FIELDS = Object.freeze([
  'kind', 'nativeIntent', 'layout', 'flash', 'capacity', 'previousSlot', 'targetSlot', 'previousVersion',
  'targetVersion', 'digest', 'catalogSha256', 'sequence', 'online', 'expectedDeviceId',
]);
const LAYOUTS = Object.freeze([1, 5, 7, 9, 10]);
const U64_MAX = (1n << 64n) - 1n;

const fail = (text) => {
  throw new Error(text);
};

const isDeviceId = (value) => typeof value === 'string' && /^[0-9a-f]{64}$/.test(value);
const isSha256 = isDeviceId;
const isTransactionId = (value) => typeof value === 'string' && /^[0-9a-f]{32}$/.test(value);
const isSafeTime = (value) => Number.isSafeInteger(value) && value >= 0;
const isPositive = (value) => Number.isSafeInteger(value) && value > 0;
const isSequence = (value) => typeof value === 'string' && /^(0|[1-9][0-9]{0,19})$/.test(value) && BigInt(value) <= U64_MAX;
const nullOr = (check) => (value) => value === null || check(value);
const nonEmpty = (value) => typeof value === 'string' && value.length > 0;

export function checkDeviceId(deviceId) {
  if (!isDeviceId(deviceId)) fail(TEXT.badDeviceId);
  return deviceId;
}

// Checks a record as stored under the key of `keyDeviceId` (null: the anonymous key). Throws the
// first rule it breaks.
export function validateRecord(record, keyDeviceId) {
  if (record === null || typeof record !== 'object' || Array.isArray(record)) fail(TEXT.corrupt);
  const keys = Object.keys(record);
  const extra = keys.filter((key) => !RECORD_KEYS.includes(key));
  const anonymousExtra = extra.length === 1 && extra[0] === 'expectedDeviceId' && record.kind === 'anonymous';
  if (RECORD_KEYS.some((key) => !Object.hasOwn(record, key)) || (extra.length > 0 && !anonymousExtra)) fail(TEXT.keys);

  const r = record;
  const table = [
    r.schema === JOURNAL_SCHEMA,
    isTransactionId(r.transactionId),
    r.deviceId === keyDeviceId,
    ['transfer', 'enter', 'anonymous'].includes(r.kind),
    typeof r.nativeIntent === 'boolean',
    nullOr(isDeviceId)(r.candidateId),
    isSafeTime(r.createdAt) && isSafeTime(r.updatedAt),
    LAYOUTS.includes(r.layout),
    isPositive(r.flash) && isPositive(r.capacity),
    (r.previousSlot === 16 || r.previousSlot === 17) && r.targetSlot === 33 - r.previousSlot,
    nonEmpty(r.previousVersion),
    nullOr(nonEmpty)(r.targetVersion),
    nullOr(isSha256)(r.digest) && nullOr(isSha256)(r.catalogSha256),
    nullOr(isSequence)(r.sequence),
    typeof r.online === 'boolean',
    typeof r.phase === 'string',
    typeof r.commitPossible === 'boolean' && typeof r.targetTrialObserved === 'boolean',
    !Object.hasOwn(r, 'expectedDeviceId') || isDeviceId(r.expectedDeviceId),
  ];
  if (table.includes(false)) fail(TEXT.corrupt);

  if (r.kind === 'anonymous') {
    const awaiting = r.phase === 'AWAIT_IDENTITY_CONFIRM';
    const ok = r.deviceId === null && ANONYMOUS_PHASES.includes(r.phase) &&
      (awaiting ? r.candidateId !== null : r.candidateId === null) &&
      (r.expectedDeviceId === undefined || r.candidateId === null || r.expectedDeviceId === r.candidateId);
    if (!ok) fail(TEXT.anonymousCorrupt);
    if (r.digest !== null) fail(TEXT.corrupt);
  } else {
    if (r.deviceId === null || !PHASES.includes(r.phase) || r.candidateId !== null) fail(TEXT.phaseInvalid);
    if (r.kind === 'transfer') {
      const complete = r.digest !== null && (r.layout === 1 || (r.catalogSha256 !== null && r.sequence !== null));
      if (!complete) fail(TEXT.firmwareMissing);
    } else if (r.digest !== null || PHASES.indexOf(r.phase) > LAST_ENTER_PHASE) {
      fail(TEXT.enterInvalid);
    }
  }
  if (r.online && r.targetVersion === null) fail(TEXT.firmwareMissing);
  const committed = PHASES.indexOf(r.phase) >= COMMIT_FROM;
  if (r.commitPossible !== committed || (r.targetTrialObserved && !r.commitPossible)) fail(TEXT.commitConflict);
  return record;
}

const parseStored = (raw, keyDeviceId, unreadable) => {
  if (raw === '' || raw.length > RECORD_MAX_CHARS) fail(unreadable);
  let record;
  try {
    record = JSON.parse(raw);
  } catch {
    fail(TEXT.corrupt);
  }
  return validateRecord(record, keyDeviceId);
};

function defaultRandomBytes(count) {
  const source = globalThis.crypto;
  if (!source || typeof source.getRandomValues !== 'function') fail(TEXT.saveFailed);
  return source.getRandomValues(new Uint8Array(count));
}

export function createOtaJournal({ keyPart, storage, locks, now = Date.now, randomBytes = defaultRandomBytes } = {}) {
  if (typeof keyPart !== 'string' || !/^[0-9a-f]+$/.test(keyPart)) throw new TypeError('journal key part must be hex');
  const prefix = `${KEY_PREFIX}${keyPart}:`;
  const pendingKey = (deviceId) => prefix + (deviceId ?? 'anonymous');
  const confirmationKey = (deviceId) => `${prefix}${deviceId}:confirmation`;
  const gateName = `${prefix}gate`;
  // Looked up at each use: the recovery modes put a private store in place of the page's one.
  const currentStorage = () => {
    const s = storage === undefined ? globalThis.localStorage : storage;
    if (!s || typeof s.getItem !== 'function') fail(TEXT.noStorage);
    return s;
  };
  const currentLocks = () => {
    const l = locks === undefined ? globalThis.navigator?.locks : locks;
    if (!l || typeof l.request !== 'function') fail(TEXT.noLocks);
    return l;
  };
  const readRaw = (key) => {
    const value = currentStorage().getItem(key);
    return value === null || value === undefined ? null : String(value);
  };
  const readPending = (deviceId) => {
    const raw = readRaw(pendingKey(deviceId));
    return raw === null ? null : { raw, record: parseStored(raw, deviceId, TEXT.unreadable) };
  };
  const readConfirmation = (deviceId) => {
    const raw = readRaw(confirmationKey(deviceId));
    if (raw === null) return null;
    const record = parseStored(raw, null, TEXT.confirmationUnreadable);
    if (record.candidateId !== deviceId) fail(TEXT.confirmationMismatch);
    return record;
  };

  function getPending(deviceId) {
    if (deviceId !== null) checkDeviceId(deviceId);
    return readPending(deviceId)?.record ?? null;
  }

  function getConfirmation(deviceId) {
    return readConfirmation(checkDeviceId(deviceId));
  }

  function transaction(deviceId, held) {
    let open = true;
    const key = pendingKey(deviceId);
    const anonymous = deviceId === null;
    const guard = () => {
      if (!open) fail(TEXT.changed);
    };
    const unchanged = () => {
      guard();
      if (readRaw(key) !== (held?.raw ?? null)) fail(TEXT.changed);
    };
    // Re-read, compare, validate, cap, store and read back; `held` follows what was stored.
    const store = (next) => {
      unchanged();
      validateRecord(next, deviceId);
      const text = JSON.stringify(next);
      if (text.length > RECORD_MAX_CHARS) fail(TEXT.tooLarge);
      try {
        currentStorage().setItem(key, text);
      } catch {
        fail(TEXT.saveFailed);
      }
      if (readRaw(key) !== text) fail(TEXT.saveFailed);
      held = { raw: text, record: JSON.parse(text) };
      return structuredClone(held.record);
    };
    const remove = (storageKey, text) => {
      try {
        currentStorage().removeItem(storageKey);
      } catch {
        fail(text);
      }
      if (readRaw(storageKey) !== null) fail(text);
    };
    const current = (text) => {
      guard();
      if (!held) fail(text);
      return held.record;
    };

    const tx = {
      get pending() {
        guard();
        return held ? structuredClone(held.record) : null;
      },

      begin(fields, transactionId, confirmationId) {
        guard();
        if (held) fail(TEXT.pendingExists);
        if (!anonymous) {
          const confirmation = readConfirmation(deviceId);
          if (confirmation && confirmation.transactionId !== confirmationId) fail(TEXT.reconfirm);
        }
        if (fields === null || typeof fields !== 'object' || Object.keys(fields).some((k) => !BEGIN_FIELDS.includes(k))) {
          fail(TEXT.keys);
        }
        const id = transactionId ?? [...randomBytes(16)].map((b) => b.toString(16).padStart(2, '0')).join('');
        const at = now();
        const { expectedDeviceId, ...given } = fields;
        const record = {
          schema: JOURNAL_SCHEMA, transactionId: id, deviceId, kind: given.kind, nativeIntent: given.nativeIntent,
          candidateId: null, createdAt: at, updatedAt: at, layout: given.layout, flash: given.flash,
          capacity: given.capacity, previousSlot: given.previousSlot, targetSlot: given.targetSlot,
          previousVersion: given.previousVersion, targetVersion: given.targetVersion ?? null,
          digest: given.digest ?? null, catalogSha256: given.catalogSha256 ?? null, sequence: given.sequence ?? null,
          online: given.online, phase: anonymous ? 'ANONYMOUS_ENTER_ARMED' : 'REGISTERED',
          commitPossible: false, targetTrialObserved: false,
        };
        if (expectedDeviceId !== undefined) record.expectedDeviceId = expectedDeviceId;
        return store(record);
      },

      advance(phase, candidate) {
        const record = current(anonymous ? TEXT.anonymousChanged : TEXT.phaseRefused);
        if (anonymous) {
          if (record.phase !== 'ANONYMOUS_ENTER_ARMED' || phase !== 'AWAIT_IDENTITY_CONFIRM') fail(TEXT.anonymousChanged);
          checkDeviceId(candidate);
          return store({ ...record, phase, candidateId: candidate, updatedAt: now() });
        }
        if (!(NEXT[record.phase] ?? []).includes(phase)) fail(TEXT.phaseRefused);
        const next = {
          ...record, phase, updatedAt: now(),
          commitPossible: record.commitPossible || PHASES.indexOf(phase) >= COMMIT_FROM,
        };
        if (phase === 'ENTER_ARMED' || phase === 'UPLOADING') {
          // The identity confirmation is single-use: spent before the step it allows is recorded.
          unchanged();
          validateRecord(next, deviceId);
          remove(confirmationKey(deviceId), TEXT.confirmationNotConsumed);
        }
        return store(next);
      },

      observedTrial() {
        const record = current(TEXT.trialMismatch);
        if (!record.commitPossible) fail(TEXT.trialMismatch);
        return store({ ...record, targetTrialObserved: true, updatedAt: now() });
      },

      finish(transactionId, outcome) {
        const record = current(TEXT.evidenceMismatch);
        const evidence = record.commitPossible
          ? outcome === 'healthy' || (outcome === 'rollback' && record.targetTrialObserved)
          : outcome === (anonymous ? 'confirmed' : 'uncommitted');
        if (transactionId !== record.transactionId || !evidence) fail(TEXT.evidenceMismatch);
        unchanged();
        if (anonymous) {
          if (record.candidateId === null) fail(TEXT.anonymousUnconfirmed);
          const text = JSON.stringify({ ...record, updatedAt: now() });
          const ckey = confirmationKey(record.candidateId);
          try {
            currentStorage().setItem(ckey, text);
          } catch {
            fail(TEXT.confirmationSaveFailed);
          }
          if (readRaw(ckey) !== text) fail(TEXT.confirmationSaveFailed);
        }
        remove(key, TEXT.notFinished);
        held = null;
        return structuredClone(record);
      },
    };
    return { tx, close: () => { open = false; } };
  }

  async function withLock(deviceId, work) {
    if (deviceId !== null) checkDeviceId(deviceId);
    const manager = currentLocks();
    currentStorage();
    const run = async () => {
      if (deviceId !== null && readRaw(pendingKey(null)) !== null) fail(TEXT.anonymousOpen);
      const { tx, close } = transaction(deviceId, readPending(deviceId));
      try {
        return await work(tx);
      } finally {
        close();
      }
    };
    const gateMode = deviceId === null ? 'exclusive' : 'shared';
    return manager.request(gateName, { mode: gateMode, ifAvailable: true }, async (gate) => {
      if (!gate) fail(TEXT.busy);
      if (deviceId === null) return run();
      return manager.request(pendingKey(deviceId), { mode: 'exclusive', ifAvailable: true }, async (lock) => {
        if (!lock) fail(TEXT.busy);
        return run();
      });
    });
  }

  return Object.freeze({ getPending, getConfirmation, withLock, keyOf: pendingKey, confirmationKeyOf: confirmationKey });
}
