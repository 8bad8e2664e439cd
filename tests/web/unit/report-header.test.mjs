import { test } from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import { fixture, header, NATIVE_SET } from '../../../web/tools/gen-report-header.mjs';

test('the committed JSON fixture is the table as it stands', () => {
  const committed = JSON.parse(readFileSync(new URL('../../../web/src/hid/report-table.json', import.meta.url), 'utf8'));
  assert.deepEqual(committed, JSON.parse(JSON.stringify(fixture())),
    'run: node web/tools/gen-report-header.mjs --json web/src/hid/report-table.json');
});

test('the native header names every report native code reads, with its reserved range', () => {
  const text = header();
  for (const id of NATIVE_SET) assert.match(text, new RegExp(`kReport${id} = ${id};`));
  assert.match(text, /kR46Get_ZeroFrom = 16;/);
  assert.match(text, /kR42Get_AddressCheck = 56;/);
  assert.match(text, /kR9Get_TemperatureSize = 2;/);
});
