import { describe, test } from 'node:test';
import assert from 'node:assert/strict';

import { classifyPendingTransfer, createReplayGuards, TEXT } from '../../../web/src/updates/usb-ota-rules.js';

const DEV = '1f'.repeat(32);
const OTHER = '2e'.repeat(32);
const record = (over = {}) => ({
  deviceId: DEV, kind: 'transfer', layout: 5, flash: 4194304, capacity: 1572864, previousSlot: 16, targetSlot: 17,
  previousVersion: '1.0.0', targetVersion: '1.1.0', commitPossible: false, targetTrialObserved: false, ...over,
});
const status = (over = {}) => ({
  state: 1, pending: false, trial: false, session: 0, total: 0, offset: 0, error: 0, capacity: 1572864, flash: 4194304,
  layout: 5, slot: 16, target: 17, version: '1.0.0', ...over,
});
const onTarget = { slot: 17, target: 16, version: '1.1.0' };
const committed = { commitPossible: true };

describe('classifyPendingTransfer', () => {
  const cases = [
    ['another device id', record(), status(), OTHER, 'locked'],
    ['another layout', record(), status({ layout: 7 }), DEV, 'locked'],
    ['encrypted layout without the fixed capacity', record({ capacity: 3145728 }), status({ capacity: 3145728 }), DEV,
      'locked'],
    ['a slot without its partner as target', record(), status({ target: 16 }), DEV, 'locked'],
    ['update mode, nothing sent yet', record(), status({ state: 2 }), DEV, 'uncommitted'],
    ['update mode with a session open', record(), status({ state: 2, session: 5, total: 1500 }), DEV, 'locked'],
    ['update mode after the commit could have happened', record(committed), status({ state: 2 }), DEV, 'locked'],
    ['update mode on the plain layout', record({ layout: 1, capacity: 1572864 }), status({ state: 2, layout: 1 }), DEV,
      'locked'],
    ['running the old slot, never committed', record(), status(), DEV, 'uncommitted'],
    ['running the old slot after a commit, trial recorded', record({ ...committed, targetTrialObserved: true }), status(),
      DEV, 'rollback'],
    ['running the old slot after a commit, no trial seen', record(committed), status(), DEV, 'locked'],
    ['running the target confirmed', record(committed), status(onTarget), DEV, 'healthy'],
    ['running the target without a version to compare', record({ ...committed, targetVersion: null }),
      status({ ...onTarget, version: '9.9.9' }), DEV, 'healthy'],
    ['target slot, other version', record(committed), status({ ...onTarget, version: '1.2.0' }), DEV, 'locked'],
    ['target slot, but no commit was possible', record(), status(onTarget), DEV, 'locked'],
    ['target on trial', record(committed), status({ ...onTarget, trial: true }), DEV, 'locked'],
    ['receiver still working', record(committed), status({ ...onTarget, pending: true }), DEV, 'locked'],
    ['receiver reports an error', record(), status({ error: 3 }), DEV, 'locked'],
    ['committed and waiting for restart', record(committed), status({ state: 5 }), DEV, 'locked'],
  ];
  for (const [name, r, st, id, expected] of cases) {
    test(name, () => assert.equal(classifyPendingTransfer(r, st, id), expected));
  }

  test('a trial boot seen by this page counts like a recorded one', () => {
    assert.equal(classifyPendingTransfer(record(committed), status(), DEV, { trialObserved: true }), 'rollback');
  });
});

describe('replay guards', () => {
  const KEY = `${DEV}:${'cd'.repeat(32)}`;
  const refusal = '接收器拒绝密文升级：密文分块认证失败（错误码 -7）';

  test('refused, rolled back and attempted packages answer their texts in that order', () => {
    const g = createReplayGuards();
    assert.equal(g.blocks(KEY), null);
    g.markAttempted(KEY);
    assert.equal(g.blocks(KEY), TEXT.replayAttempted);
    g.markRolledBack(KEY);
    assert.equal(g.blocks(KEY), TEXT.replayRolledBack);
    g.markRefused(KEY, refusal);
    assert.throws(() => g.check(KEY), {
      message: `此密文上次已被接收器拒收，禁止重放同一密文。${refusal}。请核对发布包或等待新版本。`,
    });
    // Another receiver, or another package for the same one, is not held back.
    assert.equal(g.blocks(g.keyOf(OTHER, 'cd'.repeat(32))), null);
    assert.equal(g.blocks(g.keyOf(DEV, 'ce'.repeat(32))), null);
  });

  test('an uncommitted attempt is forgotten, a refused one never', () => {
    const g = createReplayGuards();
    g.markAttempted(KEY);
    g.forgetAttempt(KEY);
    assert.equal(g.blocks(KEY), null);
    g.markAttempted(KEY);
    g.markRefused(KEY, refusal);
    g.forgetAttempt(KEY);
    assert.match(g.blocks(KEY), /^此密文上次已被接收器拒收/);
  });
});
