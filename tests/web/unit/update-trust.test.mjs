import { test } from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';

import {
  checkSettings, LABEL_BYTES, pageModule, publicKeyHexOfPem, readSettings, trustText,
} from '../../../src/signed_updates/gen-trust.mjs';

const committed = readSettings();
const variant = (change) => {
  const copy = structuredClone(committed);
  change(copy);
  return copy;
};

test('the committed settings hold a real key, two reserved sources and the five labels', () => {
  const testKey = publicKeyHexOfPem(readFileSync(new URL('../../support/signed_updates/update-test-key.pem', import.meta.url)));
  assert.notEqual(committed.publicKeyHex, testKey);
  assert.notEqual(committed.publicKeyHex, `01${'0'.repeat(62)}`);
  for (const source of committed.sources) assert.match(new URL(source).hostname, /\.invalid$/);
  assert.deepEqual(Object.keys(committed.labels).sort(), Object.keys(LABEL_BYTES).sort());
});

test('settings that the program could not use are refused at build time', () => {
  const cases = [
    ['upper-case key', (s) => { s.publicKeyHex = s.publicKeyHex.toUpperCase(); }, /publicKeyHex/],
    ['short key', (s) => { s.publicKeyHex = s.publicKeyHex.slice(2); }, /publicKeyHex/],
    ['one source', (s) => { s.sources.pop(); }, /two URLs/],
    ['same source twice', (s) => { s.sources[1] = s.sources[0]; }, /differ/],
    ['plain http', (s) => { s.sources[0] = s.sources[0].replace('https:', 'http:'); }, /https URL/],
    ['other path', (s) => { s.sources[0] = 'https://a.invalid/updates/'; }, /path ends/],
    ['not normalised', (s) => { s.sources[0] = 'https://A.invalid/updates/tovren/v1/'; }, /normalised/],
    ['quote in a source', (s) => { s.sources[0] = 'https://a.invalid/"/updates/tovren/v1/'; }, /plain characters/],
    ['label one byte short', (s) => { s.labels.channel = 'tovren-channel\n'; }, /channel label/],
    ['label without line feed', (s) => { s.labels.shard = `${s.labels.shard.slice(0, -1)}x`; }, /shard label/],
    ['non-ASCII label', (s) => { s.labels.notes = `${'é'.repeat(22)}x\n`; }, /notes label/],
    ['repeated label', (s) => { s.labels.notes = s.labels.device; }, /repeats/],
    ['missing label', (s) => { delete s.labels.platform; }, /labels must have exactly/],
    ['extra key', (s) => { s.testKey = 'x'; }, /exactly/],
  ];
  for (const [name, change, text] of cases) assert.throws(() => checkSettings(variant(change)), text, name);
});

test('native trust record and pages copy carry the same values', async () => {
  assert.deepEqual(JSON.parse(trustText(committed)),
    { schema: 1, publicKeyHex: committed.publicKeyHex, sources: committed.sources });
  const url = `data:text/javascript,${encodeURIComponent(pageModule(committed))}`;
  const page = await import(url);
  assert.equal(page.UPDATE_PUBLIC_KEY_HEX, committed.publicKeyHex);
  assert.deepEqual([...page.UPDATE_SOURCES], committed.sources);
  assert.deepEqual({ ...page.DOMAIN_LABELS }, committed.labels);
});
