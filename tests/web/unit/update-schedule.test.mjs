import { describe, test } from 'node:test';
import assert from 'node:assert/strict';

import {
  DAY_MS, SCHEDULE_KEY, consoleCheckDue, createScheduleStore, defaultSchedule, normalizeSchedule, receiverCheckDue,
} from '../../../web/src/updates/update-schedule.js';
import { createMemoryStorage } from '../../../web/src/storage/page-storage.js';

const NOW = 1_800_000_000_000;
const id = (n) => n.toString(16).padStart(64, '0');

describe('schedule record: when a check is due', () => {
  const cases = [
    ['never checked', 'daily', 0, true],
    ['checked an hour ago, daily', 'daily', NOW - 3600_000, false],
    ['checked a day ago, daily', 'daily', NOW - DAY_MS, true],
    ['weekly, six days ago', 'weekly', NOW - 6 * DAY_MS, false],
    ['weekly, seven days ago', 'weekly', NOW - 7 * DAY_MS, true],
    ['monthly, 29 days ago', 'monthly', NOW - 29 * DAY_MS, false],
    ['monthly, 30 days ago', 'monthly', NOW - 30 * DAY_MS, true],
    ['clock set back: last check 5 min + 1 ms ahead', 'daily', NOW + 300_001, true],
    ['last check exactly 5 min ahead', 'daily', NOW + 300_000, false],
    ['unknown interval reads as daily', 'hourly', NOW - DAY_MS, true],
    ['non-integer stamp reads as never', 'weekly', NOW - 1.5, true],
  ];
  for (const [name, interval, last, due] of cases) {
    test(name, () => {
      const record = normalizeSchedule({ interval, consoleLastCheckedAt: last, receiverCheckedAt: { [id(1)]: last } });
      assert.equal(consoleCheckDue(record, NOW), due);
      assert.equal(receiverCheckDue(record, id(1), NOW), due);
    });
  }
  test('a receiver never checked is due even when the console is not', () => {
    const record = normalizeSchedule({ consoleLastCheckedAt: NOW - 1000 });
    assert.equal(consoleCheckDue(record, NOW), false);
    assert.equal(receiverCheckDue(record, id(2), NOW), true);
  });
});

describe('schedule record: reading', () => {
  test('the device maps keep their last 32 valid entries', () => {
    const checked = {};
    const updates = {};
    for (let i = 1; i <= 40; i += 1) {
      checked[id(i)] = NOW - i;
      updates[id(i)] = { version: `1.0.${i}`, sequence: String(i) };
    }
    checked.NOTHEX = NOW;
    checked[id(41).toUpperCase().replace(/^0/, 'A')] = NOW;
    updates[id(50)] = { version: '', sequence: '1' };
    const record = normalizeSchedule({ receiverCheckedAt: checked, receiverUpdates: updates });
    assert.deepEqual(Object.keys(record.receiverCheckedAt), Array.from({ length: 32 }, (_, i) => id(i + 9)));
    assert.deepEqual(Object.keys(record.receiverUpdates), Array.from({ length: 32 }, (_, i) => id(i + 9)));
  });

  test('entries with bad values are dropped, the rest rebuilt', () => {
    const record = normalizeSchedule({
      interval: 'weekly',
      lastCheckedAt: NOW - 5,
      consoleUpdate: { version: '0.4.40', currentVersion: '0.4.38', extra: 1 },
      receiverUpdates: { [id(1)]: { version: '1.2.0-ota1', sequence: '007' }, [id(2)]: 'x' },
      pendingFirmwareUpgrades: { [id(3)]: { toVersion: '1.2.0' }, [id(4)]: { fromVersion: 5, toVersion: '1.2.0' } },
      receiverCheckedAt: { [id(5)]: -3, [id(6)]: NOW },
    });
    assert.deepEqual(record, {
      interval: 'weekly',
      consoleLastCheckedAt: NOW - 5,
      receiverCheckedAt: { [id(6)]: NOW },
      consoleUpdate: { version: '0.4.40', currentVersion: '0.4.38' },
      receiverUpdates: { [id(1)]: { version: '1.2.0-ota1', sequence: null } },
      pendingFirmwareUpgrades: { [id(3)]: { fromVersion: null, toVersion: '1.2.0' } },
    });
  });

  test('missing reads as the defaults; unparseable as the last copy read, else the defaults', () => {
    const storage = createMemoryStorage();
    const store = createScheduleStore({ storage });
    assert.deepEqual(store.read(), defaultSchedule());
    storage.setItem(SCHEDULE_KEY, '{broken');
    assert.deepEqual(store.read(), defaultSchedule());
    storage.setItem(SCHEDULE_KEY, JSON.stringify({ interval: 'monthly', consoleLastCheckedAt: NOW }));
    assert.equal(store.read().interval, 'monthly');
    storage.setItem(SCHEDULE_KEY, '{broken');
    assert.deepEqual(store.read(), { ...defaultSchedule(), interval: 'monthly', consoleLastCheckedAt: NOW });
  });

  test('a record the storage refuses is kept in memory until a write succeeds', () => {
    const storage = createMemoryStorage();
    let full = true;
    const setItem = storage.setItem;
    storage.setItem = (key, value) => { if (full) throw new Error('QuotaExceededError'); setItem(key, value); };
    const store = createScheduleStore({ storage });
    assert.equal(store.write({ ...defaultSchedule(), consoleLastCheckedAt: NOW }), false);
    assert.equal(storage.getItem(SCHEDULE_KEY), null);
    assert.equal(store.read().consoleLastCheckedAt, NOW, 'the unsaved copy is used');
    assert.equal(consoleCheckDue(store.read(), NOW + 1000), false);
    full = false;
    store.update((r) => { r.interval = 'weekly'; });
    assert.deepEqual(JSON.parse(storage.getItem(SCHEDULE_KEY)), { ...defaultSchedule(), interval: 'weekly', consoleLastCheckedAt: NOW });
  });
});
