import { test } from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';

import {
  checkSettings, LABEL_BYTES, pageModule, publicKeyHexOfPem, readSettings, stageBHeader, STORAGE_NAME_HEX, trustText,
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

test('Stage B material the program could not use is refused at build time', () => {
  const profile = (s, i) => s.stageB.profiles[i];
  const cases = [
    ['Stage A key upper case', (s) => { s.stageB.stageAKeyHex = s.stageB.stageAKeyHex.toUpperCase(); }, /stageAKeyHex/],
    ['Stage A key 421 bytes', (s) => { s.stageB.stageAKeyHex = s.stageB.stageAKeyHex.slice(2); }, /stageAKeyHex/],
    ['Stage A key exponent 3', (s) => { s.stageB.stageAKeyHex = `${s.stageB.stageAKeyHex.slice(0, -10)}0203000003`; },
      /stageAKeyHex/],
    ['Stage A key small modulus', (s) => {
      const k = s.stageB.stageAKeyHex;
      s.stageB.stageAKeyHex = `${k.slice(0, 66)}7f${k.slice(68)}`;
    }, /stageAKeyHex/],
    ['label of 19', (s) => { s.stageB.keysetLabel = s.stageB.keysetLabel.slice(1); }, /keysetLabel/],
    ['label with a line feed', (s) => { s.stageB.keysetLabel = `${s.stageB.keysetLabel.slice(1)}\n`; }, /keysetLabel/],
    ['no pins', (s) => { s.stageB.pins = []; }, /pins/],
    ['upper-case pin', (s) => { s.stageB.pins = [s.stageB.pins[0].toUpperCase()]; }, /pins/],
    ['repeated pin', (s) => { s.stageB.pins.push(s.stageB.pins[0]); }, /repeat/],
    ['five profiles', (s) => { s.stageB.profiles.pop(); }, /6 entries/],
    ['layouts out of order', (s) => { [s.stageB.profiles[4], s.stageB.profiles[5]] = [profile(s, 5), profile(s, 4)]; },
      /usb_layout must be 9/],
    ['extra profile key', (s) => { profile(s, 0).extra = 1; }, /profile 0/],
    ['schema 2', (s) => { profile(s, 1).schema = 2; }, /schema/],
    ['name of 18', (s) => { profile(s, 2).name = 'x'.repeat(18); }, /name/],
    ['name of 26', (s) => { profile(s, 2).name = 'x'.repeat(26); }, /name/],
    ['storage id 62 digits', (s) => { profile(s, 3).storage_id = profile(s, 3).storage_id.slice(2); }, /storage_id/],
    ['nvs identity without the storage name', (s) => {
      profile(s, 4).nvs_identity = `${profile(s, 4).nvs_identity.slice(0, 64)}${'0'.repeat(32)}`;
    }, /nvs_identity/],
    ['nvs identity 94 digits', (s) => { profile(s, 5).nvs_identity = profile(s, 5).nvs_identity.slice(2); }, /nvs_identity/],
    ['hmac slot 2', (s) => { profile(s, 0).nvs_hmac_slot = 2; }, /nvs_hmac_slot/],
    ['domain of 32', (s) => { profile(s, 0).nvs_derivation_domain = 'd'.repeat(32); }, /nvs_derivation_domain/],
    ['family of 12', (s) => { profile(s, 0).issuer_family = 'f'.repeat(12); }, /issuer_family/],
    ['family of 15', (s) => { profile(s, 0).issuer_family = 'f'.repeat(15); }, /issuer_family/],
    ['layout 5 storage ids differ', (s) => { profile(s, 1).storage_id = profile(s, 2).storage_id; }, /layout 5/],
    ['no second layout 7 storage id', (s) => { profile(s, 3).storage_id = profile(s, 2).storage_id; }, /layout 7/],
    ['storage id of two layouts', (s) => { profile(s, 5).storage_id = profile(s, 4).storage_id; }, /one layout/],
    ['Stage A profile with a Stage B identity', (s) => { profile(s, 0).nvs_identity = profile(s, 4).nvs_identity; },
      /Stage B nvs_identity/],
    ['one identity twice in a layout', (s) => { profile(s, 1).nvs_identity = profile(s, 0).nvs_identity; },
      /share an nvs_identity/],
    ['stageB missing', (s) => { delete s.stageB; }, /exactly/],
    ['package label of 26', (s) => { s.pageLabels.encryptedPackage = s.pageLabels.encryptedPackage.slice(1); },
      /encryptedPackage page label/],
    ['profile label with a line feed', (s) => { s.pageLabels.publicProfile = `${s.pageLabels.publicProfile.slice(1)}\n`; },
      /publicProfile page label/],
    ['one label for both page kinds', (s) => { s.pageLabels.publicProfile = s.pageLabels.encryptedPackage; }, /differ/],
    ['page labels missing', (s) => { delete s.pageLabels; }, /exactly/],
  ];
  for (const [name, change, text] of cases) assert.throws(() => checkSettings(variant(change)), text, name);
});

test('the committed Stage B material: six profiles ending in the storage name, one pin', () => {
  const { profiles, pins } = committed.stageB;
  assert.deepEqual(profiles.map((p) => p.usb_layout), [5, 5, 7, 7, 9, 10]);
  for (const p of profiles) assert.ok(p.nvs_identity.endsWith(STORAGE_NAME_HEX));
  assert.equal(pins.length, 1);
  const header = stageBHeader(committed);
  assert.match(header, new RegExp(`kKeysetLabel = "${committed.stageB.keysetLabel}"`));
  assert.ok(header.includes(JSON.stringify(JSON.stringify(profiles))));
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
