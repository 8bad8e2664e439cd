// The update cards' schedule record in page storage: when the console and each receiver were last
// checked online, what the last checks found, and which receiver notes are still to be shown.
// Reading always yields a whole, valid record; a record that cannot be written stays in memory and
// is used until a write succeeds, so a full or broken storage never re-runs checks every minute.
export const SCHEDULE_KEY = 'tovren.updateCheck.schedule.v1';
export const DAY_MS = 86400000;
export const INTERVALS = Object.freeze({ daily: DAY_MS, weekly: 7 * DAY_MS, monthly: 30 * DAY_MS });
// A last check further ahead than this is a clock that was set back: the check is due.
export const FUTURE_SKEW_MS = 300000;
export const MAP_ENTRIES_KEPT = 32;

// An update device id, like a SHA-256 digest: 64 lower-case hex digits.
export const HEX64 = /^[0-9a-f]{64}$/;
const SEQUENCE = /^[1-9][0-9]*$/;
export const isObject = (v) => v !== null && typeof v === 'object' && !Array.isArray(v);
const text = (v) => typeof v === 'string' && v !== '';
const optionalText = (v) => v === null || v === undefined || text(v);
const stamp = (v) => (Number.isSafeInteger(v) && v > 0 ? v : 0);

export function defaultSchedule() {
  return {
    interval: 'daily',
    consoleLastCheckedAt: 0,
    receiverCheckedAt: {},
    consoleUpdate: null,
    receiverUpdates: {},
    pendingFirmwareUpgrades: {},
  };
}

// The last `MAP_ENTRIES_KEPT` valid entries of a device-keyed map, each value rebuilt by `entry`
// (undefined drops it).
function deviceMap(value, entry) {
  if (!isObject(value)) return {};
  const kept = [];
  for (const [id, raw] of Object.entries(value)) {
    if (!HEX64.test(id)) continue;
    const v = entry(raw);
    if (v !== undefined) kept.push([id, v]);
  }
  return Object.fromEntries(kept.slice(-MAP_ENTRIES_KEPT));
}

const checkedAt = (v) => (stamp(v) > 0 ? v : undefined);
const receiverUpdate = (v) => {
  if (!isObject(v) || !text(v.version)) return undefined;
  const sequence = typeof v.sequence === 'string' && SEQUENCE.test(v.sequence) ? v.sequence : null;
  return { version: v.version, sequence };
};
const pendingUpgrade = (v) => {
  if (!isObject(v) || !text(v.toVersion) || !optionalText(v.fromVersion)) return undefined;
  return { fromVersion: v.fromVersion ?? null, toVersion: v.toVersion };
};

// Any value → a valid record.
export function normalizeSchedule(value) {
  const v = isObject(value) ? value : {};
  const consoleUpdate = isObject(v.consoleUpdate) && optionalText(v.consoleUpdate.version)
    && optionalText(v.consoleUpdate.currentVersion)
    ? { version: v.consoleUpdate.version ?? null, currentVersion: v.consoleUpdate.currentVersion ?? null }
    : null;
  return {
    interval: Object.hasOwn(INTERVALS, v.interval) ? v.interval : 'daily',
    consoleLastCheckedAt: stamp(v.consoleLastCheckedAt === undefined ? v.lastCheckedAt : v.consoleLastCheckedAt),
    receiverCheckedAt: deviceMap(v.receiverCheckedAt, checkedAt),
    consoleUpdate,
    receiverUpdates: deviceMap(v.receiverUpdates, receiverUpdate),
    pendingFirmwareUpgrades: deviceMap(v.pendingFirmwareUpgrades, pendingUpgrade),
  };
}

// Whether a check last made at `lastAt` is due at `now` for the interval's name.
export function isDue(lastAt, interval, now) {
  const last = stamp(lastAt);
  if (last === 0) return true;
  if (last - now > FUTURE_SKEW_MS) return true;
  return now - last >= (INTERVALS[interval] ?? INTERVALS.daily);
}

export const consoleCheckDue = (record, now) => isDue(record.consoleLastCheckedAt, record.interval, now);
export const receiverCheckDue = (record, deviceId, now) => isDue(record.receiverCheckedAt[deviceId], record.interval, now);

// storage: { getItem, setItem } (the page's storage); a missing one counts as unwritable.
export function createScheduleStore({ storage, key = SCHEDULE_KEY } = {}) {
  let lastRead = null;
  let unsaved = null;

  function read() {
    if (unsaved) return normalizeSchedule(structuredClone(unsaved));
    let raw;
    try {
      raw = storage ? storage.getItem(key) : null;
    } catch {
      return lastRead ? structuredClone(lastRead) : defaultSchedule();
    }
    if (raw === null || raw === undefined) {
      lastRead = defaultSchedule();
      return defaultSchedule();
    }
    let parsed;
    try {
      parsed = JSON.parse(raw);
    } catch {
      return lastRead ? structuredClone(lastRead) : defaultSchedule();
    }
    lastRead = normalizeSchedule(parsed);
    return structuredClone(lastRead);
  }

  // Stores the record; answers whether the storage took it.
  function write(record) {
    const next = normalizeSchedule(record);
    try {
      if (!storage) throw new Error('no storage');
      storage.setItem(key, JSON.stringify(next));
      unsaved = null;
      lastRead = next;
      return true;
    } catch {
      unsaved = next;
      return false;
    }
  }

  // Reads, lets `change` edit the copy, writes it back; answers the stored record.
  function update(change) {
    const record = read();
    change(record);
    write(record);
    return read();
  }

  return { read, write, update };
}
