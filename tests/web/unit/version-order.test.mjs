import { test } from 'node:test';
import assert from 'node:assert/strict';

import { compareVersions, isNewerVersion } from '../../../web/src/updates/version-order.js';

test('version order: numbers, then family and revision; other families never compare', () => {
  const cases = [
    ['1.2.3', '1.2.4', -1],
    ['1.10.0', '1.9.9', 1],
    ['2.0.0', '2.0.0', 0],
    ['1.2.3+build.7', '1.2.3', 0],
    ['1.2.3-ota2', '1.2.3-ota1', 1],
    ['1.2.3-OTA1', '1.2.3-ota1', 0],
    ['1.3.0-ota1', '1.2.9-ota5', 1],
    ['1.2.3-ota1', '1.2.3-dev1', null],
    ['1.4.0-ota1', '1.2.0-dev1', null],
    ['1.2.4-ota1', '1.2.3', null],
    ['1.2.3', '1.2.3-ota1', null],
    ['1.2.3-beta', '1.2.3', 0],
    ['1.2.3-rc-1', '1.2.3-rc-2', 0],
    ['1.2.3-stage_b10', '1.2.3-stage_b9', 1],
    ['1.2', '1.2.0', null],
    ['v1.2.3', '1.2.3', null],
    [null, '1.2.3', null],
  ];
  for (const [a, b, expected] of cases) {
    assert.equal(compareVersions(a, b), expected, `${a} vs ${b}`);
  }
  assert.equal(isNewerVersion('1.2.3-ota2', '1.2.3-ota1'), true);
  assert.equal(isNewerVersion('1.2.3-ota2', '1.2.3-dev1'), false);
});
