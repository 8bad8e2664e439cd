import { describe, test } from 'node:test';
import assert from 'node:assert/strict';

import { createOtaJournal, PHASES, TEXT } from '../../../web/src/updates/ota-journal.js';
import { createFakeLocks, createFaultyStorage } from './support/fake-locks.mjs';

const KEY = 'ab'.repeat(32);
const DEV = '1f'.repeat(32);
const OTHER = '2e'.repeat(32);
const TX = '0123456789abcdef0123456789abcdef';
const T0 = 1767225600000;

function setup({ locks = createFakeLocks(), storage = createFaultyStorage() } = {}) {
  let clock = T0;
  const journal = createOtaJournal({ keyPart: KEY, storage, locks, now: () => clock });
  return { journal, storage, locks, tick: (ms = 1000) => { clock += ms; } };
}

const transferFields = (over = {}) => ({
  kind: 'transfer', nativeIntent: true, layout: 7, flash: 16777216, capacity: 3145728, previousSlot: 16,
  targetSlot: 17, previousVersion: '1.3.0', targetVersion: '1.4.0', digest: 'cd'.repeat(32),
  catalogSha256: 'ef'.repeat(32), sequence: '18446744073709551615', online: true, ...over,
});
const anonymousFields = (over = {}) => ({
  ...transferFields({ kind: 'anonymous', digest: null, catalogSha256: null, sequence: null }), ...over,
});

// A stored record of the device as `begin` and `advance` would have left it.
const storedRecord = (over = {}) => ({
  schema: 2, transactionId: TX, deviceId: DEV, kind: 'transfer', nativeIntent: true, candidateId: null,
  createdAt: T0, updatedAt: T0, layout: 7, flash: 16777216, capacity: 3145728, previousSlot: 16, targetSlot: 17,
  previousVersion: '1.3.0', targetVersion: '1.4.0', digest: 'cd'.repeat(32), catalogSha256: 'ef'.repeat(32),
  sequence: '42', online: true, phase: 'UPLOADING', commitPossible: false, targetTrialObserved: false, ...over,
});

const refused = (text) => (error) => {
  assert.equal(error.message, text);
  return true;
};

describe('storage keys and locks', { timeout: 10000 }, () => {
  test('records live under the trust key and the device id', () => {
    const { journal } = setup();
    assert.equal(journal.keyOf(DEV), `tovren.ota.pending.v2:${KEY}:${DEV}`);
    assert.equal(journal.keyOf(null), `tovren.ota.pending.v2:${KEY}:anonymous`);
    assert.equal(journal.confirmationKeyOf(DEV), `tovren.ota.pending.v2:${KEY}:${DEV}:confirmation`);
    for (const bad of [DEV.toUpperCase(), DEV.slice(1), `${DEV}0`, 7, undefined]) {
      assert.throws(() => journal.getPending(bad), refused(TEXT.badDeviceId), String(bad));
      assert.throws(() => journal.getConfirmation(bad), refused(TEXT.badDeviceId), String(bad));
    }
    assert.throws(() => createOtaJournal({ storage: createFaultyStorage() }), TypeError);
  });

  test('without a lock manager every write is refused and the work never runs', async () => {
    for (const locks of [null, {}, { request: 'no' }]) {
      const { journal, storage } = setup({ locks });
      let ran = false;
      await assert.rejects(journal.withLock(DEV, () => { ran = true; }), refused(TEXT.noLocks));
      await assert.rejects(journal.withLock(null, () => { ran = true; }), refused(TEXT.noLocks));
      assert.equal(ran, false);
      assert.equal(storage.map.size, 0);
    }
  });

  test('without storage nothing is read or written', async () => {
    const journal = createOtaJournal({ keyPart: KEY, storage: null, locks: createFakeLocks() });
    assert.throws(() => journal.getPending(DEV), refused(TEXT.noStorage));
    await assert.rejects(journal.withLock(DEV, () => 1), refused(TEXT.noStorage));
  });

  test('one page per receiver; an anonymous transaction excludes every other', async () => {
    const { journal, locks } = setup();
    const inside = [];
    await journal.withLock(DEV, async () => {
      inside.push(await journal.withLock(OTHER, () => 'other device'));
      await assert.rejects(journal.withLock(DEV, () => 'same device'), refused(TEXT.busy));
      await assert.rejects(journal.withLock(null, () => 'anonymous'), refused(TEXT.busy));
    });
    await journal.withLock(null, async () => {
      await assert.rejects(journal.withLock(DEV, () => 'device'), refused(TEXT.busy));
      await assert.rejects(journal.withLock(null, () => 'anonymous'), refused(TEXT.busy));
    });
    assert.deepEqual(inside, ['other device']);
    assert.equal(locks.held.size, 0);
    const gate = `tovren.ota.pending.v2:${KEY}:gate`;
    assert.deepEqual(locks.requests.slice(0, 3), [
      { name: gate, mode: 'shared', ifAvailable: true },
      { name: journal.keyOf(DEV), mode: 'exclusive', ifAvailable: true },
      { name: gate, mode: 'shared', ifAvailable: true },
    ]);
    assert.ok(locks.requests.some((r) => r.name === gate && r.mode === 'exclusive'));
  });
});

describe('a transfer through its phases', { timeout: 10000 }, () => {
  test('begin, every phase in order, and a healthy finish', async () => {
    const { journal, storage, tick } = setup();
    await journal.withLock(DEV, (tx) => {
      assert.equal(tx.pending, null);
      const begun = tx.begin(transferFields(), TX);
      assert.deepEqual(begun, storedRecord({ phase: 'REGISTERED', sequence: '18446744073709551615' }));
      for (const phase of PHASES.slice(1)) {
        tick();
        const record = tx.advance(phase);
        assert.equal(record.phase, phase);
        assert.equal(record.commitPossible, PHASES.indexOf(phase) >= PHASES.indexOf('COMMIT_ARMED'), phase);
        assert.equal(record.createdAt, T0);
      }
      assert.equal(tx.pending.updatedAt, T0 + 7000);
      assert.deepEqual(JSON.parse(storage.getItem(journal.keyOf(DEV))), tx.pending);
      tx.finish(TX, 'healthy');
      assert.equal(tx.pending, null);
    });
    assert.equal(journal.getPending(DEV), null);
    assert.equal(storage.map.size, 0);
  });

  test('begin draws a fresh transaction id and refuses while a record is open', async () => {
    const bytes = Uint8Array.from({ length: 16 }, (_, i) => i * 17);
    const journal = createOtaJournal({ keyPart: KEY, storage: createFaultyStorage(), locks: createFakeLocks(),
      randomBytes: (n) => bytes.slice(0, n) });
    await journal.withLock(DEV, (tx) => {
      assert.equal(tx.begin(transferFields()).transactionId, '00112233445566778899aabbccddeeff');
      assert.throws(() => tx.begin(transferFields(), TX), refused(TEXT.pendingExists));
    });
    await journal.withLock(DEV, (tx) => {
      assert.throws(() => tx.begin(transferFields(), TX), refused(TEXT.pendingExists));
    });
    await journal.withLock(OTHER, (tx) => {
      assert.throws(() => tx.begin(transferFields({ stage: 1 }), TX), refused(TEXT.keys));
      assert.throws(() => tx.begin(transferFields({ digest: null }), TX), refused(TEXT.firmwareMissing));
      assert.equal(tx.pending, null);
    });
  });

  test('only the steps of the state table are taken', async () => {
    const cases = [
      ['REGISTERED', 'UPLOADING', true],
      ['REGISTERED', 'MAINTENANCE', false],
      ['UPLOADING', 'COMMITTED', false],
      ['UPLOADING', 'UPLOADING', false],
      ['COMMIT_ARMED', 'UPLOADING', false],
      ['VERIFYING', 'REGISTERED', false],
      ['RESTART_ARMED', 'VERIFYING', true],
    ];
    for (const [from, to, allowed] of cases) {
      const committed = PHASES.indexOf(from) >= PHASES.indexOf('COMMIT_ARMED');
      const raw = JSON.stringify(storedRecord({ phase: from, commitPossible: committed }));
      const { journal, storage } = setup({ storage: createFaultyStorage({ [`tovren.ota.pending.v2:${KEY}:${DEV}`]: raw }) });
      await journal.withLock(DEV, (tx) => {
        if (allowed) assert.equal(tx.advance(to).phase, to);
        else assert.throws(() => tx.advance(to), refused(TEXT.phaseRefused), `${from} -> ${to}`);
      });
      if (!allowed) assert.equal(storage.getItem(journal.keyOf(DEV)), raw, `${from} -> ${to}`);
    }
  });

  test('finish and the trial follow the evidence rules', async () => {
    const cases = [
      // [phase, trial observed, outcome, accepted]
      ['UPLOADING', false, 'uncommitted', true],
      ['UPLOADING', false, 'healthy', false],
      ['UPLOADING', false, 'confirmed', false],
      ['COMMITTED', false, 'healthy', true],
      ['COMMITTED', false, 'uncommitted', false],
      ['COMMITTED', false, 'rollback', false],
      ['VERIFYING', true, 'rollback', true],
    ];
    for (const [phase, trial, outcome, accepted] of cases) {
      const record = storedRecord({ phase, commitPossible: phase !== 'UPLOADING', targetTrialObserved: trial });
      const { journal } = setup({ storage: createFaultyStorage({ [`tovren.ota.pending.v2:${KEY}:${DEV}`]: JSON.stringify(record) }) });
      await journal.withLock(DEV, (tx) => {
        assert.throws(() => tx.finish('f'.repeat(32), outcome), refused(TEXT.evidenceMismatch));
        if (accepted) tx.finish(TX, outcome);
        else assert.throws(() => tx.finish(TX, outcome), refused(TEXT.evidenceMismatch), `${phase} ${outcome}`);
      });
      assert.equal(journal.getPending(DEV) === null, accepted, `${phase} ${outcome}`);
    }
    const { journal } = setup({ storage: createFaultyStorage({ [`tovren.ota.pending.v2:${KEY}:${DEV}`]: JSON.stringify(storedRecord()) }) });
    await journal.withLock(DEV, (tx) => {
      assert.throws(() => tx.observedTrial(), refused(TEXT.trialMismatch));
      tx.advance('COMMIT_ARMED');
      assert.equal(tx.observedTrial().targetTrialObserved, true);
      tx.finish(TX, 'rollback');
    });
  });
});

describe('every write re-reads, validates, caps and reads back', { timeout: 10000 }, () => {
  test('a record changed by someone else stops the transaction', async () => {
    const { journal, storage } = setup();
    await journal.withLock(DEV, (tx) => {
      tx.begin(transferFields(), TX);
      const foreign = JSON.stringify(storedRecord({ phase: 'REGISTERED', previousVersion: '0.9.0' }));
      storage.setItem(journal.keyOf(DEV), foreign);
      assert.throws(() => tx.advance('UPLOADING'), refused(TEXT.changed));
      assert.throws(() => tx.finish(TX, 'uncommitted'), refused(TEXT.changed));
      assert.equal(storage.getItem(journal.keyOf(DEV)), foreign);
    });
  });

  test('a write that does not stick, a full store and an oversized record all fail', async () => {
    for (const [fault, text] of [['dropWrites', TEXT.saveFailed], ['failWrites', TEXT.saveFailed]]) {
      const { journal, storage } = setup();
      storage.faults[fault] = true;
      await journal.withLock(DEV, (tx) => {
        assert.throws(() => tx.begin(transferFields(), TX), refused(text), fault);
      });
      assert.equal(storage.map.size, 0, fault);
    }
    const { journal, storage } = setup();
    await journal.withLock(DEV, (tx) => {
      assert.throws(() => tx.begin(transferFields({ previousVersion: 'v'.repeat(4000) }), TX), refused(TEXT.tooLarge));
      assert.equal(tx.pending, null);
      tx.begin(transferFields(), TX);
      storage.faults.keepOnRemove = true;
      assert.throws(() => tx.finish(TX, 'uncommitted'), refused(TEXT.notFinished));
    });
    assert.equal(journal.getPending(DEV).transactionId, TX);
  });

  test('the transaction object is dead once the work has ended', async () => {
    const { journal, storage } = setup();
    const kept = await journal.withLock(DEV, (tx) => tx);
    assert.throws(() => kept.begin(transferFields(), TX), refused(TEXT.changed));
    assert.throws(() => kept.pending, refused(TEXT.changed));
    assert.equal(storage.map.size, 0);
    // A failed work still releases its locks.
    await assert.rejects(journal.withLock(DEV, () => { throw new Error('work failed'); }), /work failed/);
    assert.equal(await journal.withLock(DEV, () => 'again'), 'again');
  });
});

describe('stored records are validated', { timeout: 10000 }, () => {
  const cases = [
    ['an extra key', storedRecord({ note: 'x' }), TEXT.keys],
    ['a missing key', (() => { const r = storedRecord(); delete r.online; return r; })(), TEXT.keys],
    ['expectedDeviceId on a transfer', storedRecord({ expectedDeviceId: DEV }), TEXT.keys],
    ['schema 1', storedRecord({ schema: 1 }), TEXT.corrupt],
    ['an upper-case transaction id', storedRecord({ transactionId: TX.toUpperCase() }), TEXT.corrupt],
    ['another device id', storedRecord({ deviceId: OTHER }), TEXT.corrupt],
    ['layout 4', storedRecord({ layout: 4 }), TEXT.corrupt],
    ['slots that do not pair', storedRecord({ previousSlot: 17, targetSlot: 17 }), TEXT.corrupt],
    ['a fractional time', storedRecord({ updatedAt: T0 + 0.5 }), TEXT.corrupt],
    ['a zero capacity', storedRecord({ capacity: 0 }), TEXT.corrupt],
    ['an empty previous version', storedRecord({ previousVersion: '' }), TEXT.corrupt],
    ['a sequence with a leading zero', storedRecord({ sequence: '042' }), TEXT.corrupt],
    ['a sequence of 2^64', storedRecord({ sequence: '18446744073709551616' }), TEXT.corrupt],
    ['a number as sequence', storedRecord({ sequence: 42 }), TEXT.corrupt],
    ['an unknown phase', storedRecord({ phase: 'DONE' }), TEXT.phaseInvalid],
    ['an anonymous phase on a transfer', storedRecord({ phase: 'ANONYMOUS_ENTER_ARMED' }), TEXT.phaseInvalid],
    ['a candidate on a transfer', storedRecord({ candidateId: OTHER }), TEXT.phaseInvalid],
    ['a transfer without digest', storedRecord({ digest: null }), TEXT.firmwareMissing],
    ['layout 5 without catalog', storedRecord({ layout: 5, catalogSha256: null }), TEXT.firmwareMissing],
    ['an online package without target version', storedRecord({ targetVersion: null }), TEXT.firmwareMissing],
    ['an enter record with a digest', storedRecord({ kind: 'enter' }), TEXT.enterInvalid],
    ['an enter record past maintenance', storedRecord({ kind: 'enter', digest: null }), TEXT.enterInvalid],
    ['commit possible while uploading', storedRecord({ commitPossible: true }), TEXT.commitConflict],
    ['commit not possible once committed', storedRecord({ phase: 'COMMITTED' }), TEXT.commitConflict],
    ['a trial before the commit', storedRecord({ targetTrialObserved: true }), TEXT.commitConflict],
    ['an array', [storedRecord()], TEXT.corrupt],
  ];

  test('a broken record is refused by reads and by the lock alike', async () => {
    for (const [name, record, text] of cases) {
      const key = `tovren.ota.pending.v2:${KEY}:${DEV}`;
      const { journal } = setup({ storage: createFaultyStorage({ [key]: JSON.stringify(record) }) });
      assert.throws(() => journal.getPending(DEV), refused(text), name);
      let ran = false;
      await assert.rejects(journal.withLock(DEV, () => { ran = true; }), refused(text), name);
      assert.equal(ran, false, name);
    }
  });

  test('what is not a record at all', () => {
    const key = `tovren.ota.pending.v2:${KEY}:${DEV}`;
    for (const [raw, text] of [['', TEXT.unreadable], ['x'.repeat(4097), TEXT.unreadable], ['{"schema":2', TEXT.corrupt],
      ['null', TEXT.corrupt]]) {
      const { journal } = setup({ storage: createFaultyStorage({ [key]: raw }) });
      assert.throws(() => journal.getPending(DEV), refused(text), raw.slice(0, 12));
    }
    const layoutOne = storedRecord({ layout: 1, catalogSha256: null, sequence: null, online: false, targetVersion: null });
    const { journal } = setup({ storage: createFaultyStorage({ [key]: JSON.stringify(layoutOne) }) });
    assert.deepEqual(journal.getPending(DEV), layoutOne);
  });
});

describe('anonymous receivers and the identity confirmation', { timeout: 10000 }, () => {
  async function confirmAnonymous(journal, candidate = DEV, over = {}) {
    return journal.withLock(null, (tx) => {
      const begun = tx.begin(anonymousFields(over), TX);
      assert.equal(begun.phase, 'ANONYMOUS_ENTER_ARMED');
      assert.equal(begun.deviceId, null);
      assert.throws(() => tx.advance('ENTER_ARMED'), refused(TEXT.anonymousChanged));
      assert.equal(tx.advance('AWAIT_IDENTITY_CONFIRM', candidate).candidateId, candidate);
      assert.throws(() => tx.advance('AWAIT_IDENTITY_CONFIRM', candidate), refused(TEXT.anonymousChanged));
      return tx.finish(TX, 'confirmed');
    });
  }

  test('a confirmed anonymous receiver leaves a single-use confirmation for its device', async () => {
    const { journal, storage } = setup();
    await confirmAnonymous(journal);
    assert.equal(journal.getPending(null), null);
    assert.equal(journal.getConfirmation(DEV).candidateId, DEV);
    await journal.withLock(DEV, (tx) => {
      assert.throws(() => tx.begin(transferFields(), 'f'.repeat(32), 'a'.repeat(32)), refused(TEXT.reconfirm));
      tx.begin(transferFields(), 'f'.repeat(32), TX);
      storage.faults.keepOnRemove = true;
      assert.throws(() => tx.advance('ENTER_ARMED'), refused(TEXT.confirmationNotConsumed));
      assert.equal(tx.pending.phase, 'REGISTERED');
      storage.faults.keepOnRemove = false;
      assert.equal(tx.advance('ENTER_ARMED').phase, 'ENTER_ARMED');
    });
    assert.equal(journal.getConfirmation(DEV), null);
  });

  test('an open anonymous record holds back every device transaction', async () => {
    const { journal } = setup();
    await journal.withLock(null, (tx) => tx.begin(anonymousFields(), TX));
    await assert.rejects(journal.withLock(DEV, () => 'x'), refused(TEXT.anonymousOpen));
    await journal.withLock(null, (tx) => {
      assert.throws(() => tx.finish(TX, 'uncommitted'), refused(TEXT.evidenceMismatch));
      assert.throws(() => tx.finish(TX, 'confirmed'), refused(TEXT.anonymousUnconfirmed));
    });
    assert.equal(journal.getPending(null).phase, 'ANONYMOUS_ENTER_ARMED');
  });

  test('the expected device must be the one that answered', async () => {
    const { journal } = setup();
    await assert.rejects(confirmAnonymous(journal, OTHER, { expectedDeviceId: DEV }), refused(TEXT.anonymousCorrupt));
    assert.equal(journal.getPending(null).phase, 'ANONYMOUS_ENTER_ARMED');
    await journal.withLock(null, (tx) => {
      assert.throws(() => tx.advance('AWAIT_IDENTITY_CONFIRM', 'nope'), refused(TEXT.badDeviceId));
      tx.advance('AWAIT_IDENTITY_CONFIRM', DEV);
      tx.finish(TX, 'confirmed');
    });
    assert.equal(journal.getConfirmation(DEV).expectedDeviceId, DEV);
  });

  test('a confirmation that cannot be stored keeps the anonymous record', async () => {
    const { journal, storage } = setup();
    await journal.withLock(null, (tx) => {
      tx.begin(anonymousFields(), TX);
      tx.advance('AWAIT_IDENTITY_CONFIRM', DEV);
      storage.faults.dropWrites = true;
      assert.throws(() => tx.finish(TX, 'confirmed'), refused(TEXT.confirmationSaveFailed));
    });
    assert.equal(journal.getPending(null).candidateId, DEV);
    assert.equal(journal.getConfirmation(DEV), null);
  });

  test('confirmation records are read as strictly as pending ones', async () => {
    const { journal, storage } = setup();
    await confirmAnonymous(journal);
    const raw = storage.getItem(journal.confirmationKeyOf(DEV));
    storage.setItem(journal.confirmationKeyOf(OTHER), raw);
    assert.throws(() => journal.getConfirmation(OTHER), refused(TEXT.confirmationMismatch));
    storage.setItem(journal.confirmationKeyOf(OTHER), '');
    assert.throws(() => journal.getConfirmation(OTHER), refused(TEXT.confirmationUnreadable));
    await journal.withLock(OTHER, async (tx) => {
      assert.throws(() => tx.begin(transferFields(), TX), refused(TEXT.confirmationUnreadable));
    });
  });
});
