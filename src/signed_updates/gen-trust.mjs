#!/usr/bin/env node
// Writes the update trust from src/signed_updates/trust-settings.json, the one place that holds
// the update key, the built-in update sources, the domain labels, the Stage B trust material
// (Stage A key, keyset signature label, pinned keyset digests, identity profiles) and the two
// signature labels only the pages check (encrypted package header, public device profile):
//   node src/signed_updates/gen-trust.mjs [--settings FILE] [--labels OUT.h] [--trust OUT.cpp [--key-pem PEM]]
//                                          [--stage-b OUT.h] [--module OUT.js]
// --labels: the domain labels for native code. --stage-b: the Stage B material for native code. --trust: the definition of embedded_trust_text(),
// the trust record a program links; with --key-pem its key is the public half of that private key
// (the test trust) instead of the settings' key. --module: the pages' copy (settings' key only,
// with the Stage B material, a per-layout table and the pages' signature labels).
import { createPublicKey } from 'node:crypto';
import { readFileSync, writeFileSync } from 'node:fs';
import { dirname, join } from 'node:path';
import { fileURLToPath, pathToFileURL } from 'node:url';

export const SETTINGS_PATH = join(dirname(fileURLToPath(import.meta.url)), 'trust-settings.json');

// Byte lengths, line feed included; the signing side uses the same texts.
export const LABEL_BYTES = { channel: 17, device: 24, shard: 23, notes: 24, platform: 26 };
const SOURCE_SUFFIX = '/updates/tovren/v1/';
// The hex form of the 16-byte storage name every receiver's NVS identity ends in.
export const STORAGE_NAME_HEX = '544f5652454e2d53332d344d00000000';
// The standard DER head of an rsaEncryption SubjectPublicKeyInfo with a 3072-bit modulus.
const RSA3072_SPKI_HEAD = '308201a2300d06092a864886f70d01010105000382018f003082018a0282018100';
const RSA_EXPONENT_TAIL = '0203010001';
const KEYSET_LABEL_CHARS = 20;
export const PAGE_LABEL_CHARS = 27;
// Flash size of each receiver layout; fixed by the hardware, not by the settings.
export const LAYOUT_FLASH_BYTES = Object.freeze({ 5: 4194304, 7: 16777216, 9: 4194304, 10: 16777216 });
// Layouts of the six profile entries: two each for 5 and 7, one each for the Stage B layouts.
const PROFILE_LAYOUTS = [5, 5, 7, 7, 9, 10];
export const STAGE_B_LAYOUTS = [9, 10];
const PROFILE_KEYS = ['schema', 'name', 'usb_layout', 'storage_id', 'nvs_identity', 'nvs_hmac_slot',
  'nvs_derivation_domain', 'issuer_family'];

const fail = (text) => {
  throw new Error(`trust settings: ${text}`);
};
const exactKeys = (object, keys, what) => {
  if (object === null || typeof object !== 'object' || Array.isArray(object)) fail(`${what} must be an object`);
  const got = Object.keys(object);
  if (got.length !== keys.length || !keys.every((k) => got.includes(k))) fail(`${what} must have exactly ${keys.join(', ')}`);
};

const isHex = (text, digits) => typeof text === 'string' && text.length === digits && /^[0-9a-f]*$/.test(text);
// Printable ASCII keeps the texts safe inside generated C++ literals.
const isPlain = (text, min, max) => typeof text === 'string' && /^[ -~]*$/.test(text) && text.length >= min &&
  text.length <= max;

function checkProfile(p, i) {
  const what = `profile ${i}`;
  exactKeys(p, PROFILE_KEYS, what);
  if (p.schema !== 1) fail(`${what}: schema must be 1`);
  if (!isPlain(p.name, 19, 25)) fail(`${what}: name must be 19 to 25 printable characters`);
  if (p.usb_layout !== PROFILE_LAYOUTS[i]) fail(`${what}: usb_layout must be ${PROFILE_LAYOUTS[i]}`);
  if (!isHex(p.storage_id, 64)) fail(`${what}: storage_id must be 64 lower-case hex digits`);
  if (!isHex(p.nvs_identity, 96) || !p.nvs_identity.endsWith(STORAGE_NAME_HEX)) {
    fail(`${what}: nvs_identity must be 96 lower-case hex digits ending in ${STORAGE_NAME_HEX}`);
  }
  if (p.nvs_hmac_slot !== 0 && p.nvs_hmac_slot !== 1) fail(`${what}: nvs_hmac_slot must be 0 or 1`);
  if (!isPlain(p.nvs_derivation_domain, 33, 33)) fail(`${what}: nvs_derivation_domain must be 33 printable characters`);
  if (!isPlain(p.issuer_family, 13, 14)) fail(`${what}: issuer_family must be 13 or 14 printable characters`);
}

export function checkStageB(stageB) {
  exactKeys(stageB, ['stageAKeyHex', 'keysetLabel', 'pins', 'profiles'], 'stageB');
  const key = stageB.stageAKeyHex;
  if (!isHex(key, 844) || !key.startsWith(RSA3072_SPKI_HEAD) || !key.endsWith(RSA_EXPONENT_TAIL) ||
      parseInt(key.slice(RSA3072_SPKI_HEAD.length, RSA3072_SPKI_HEAD.length + 2), 16) < 0x80) {
    fail('stageAKeyHex must be the 844 lower-case hex digits of an RSA-3072 public key (exponent 65537)');
  }
  if (!isPlain(stageB.keysetLabel, KEYSET_LABEL_CHARS, KEYSET_LABEL_CHARS)) {
    fail(`keysetLabel must be ${KEYSET_LABEL_CHARS} printable ASCII characters`);
  }
  const { pins, profiles } = stageB;
  if (!Array.isArray(pins) || pins.length === 0 || !pins.every((pin) => isHex(pin, 64))) {
    fail('pins must be a non-empty list of keyset digests (64 lower-case hex digits)');
  }
  if (new Set(pins).size !== pins.length) fail('pins must not repeat');
  if (!Array.isArray(profiles) || profiles.length !== PROFILE_LAYOUTS.length) {
    fail(`profiles must hold ${PROFILE_LAYOUTS.length} entries, for layouts ${PROFILE_LAYOUTS.join(', ')}`);
  }
  profiles.forEach(checkProfile);
  const [five, fiveB, seven, sevenB, nine, ten] = profiles;
  if (five.storage_id !== fiveB.storage_id) fail('the two layout 5 profiles must share one storage_id');
  // Layout 7's second profile carries the layout's second accepted storage id.
  if (seven.storage_id === sevenB.storage_id) fail('the two layout 7 profiles must have different storage_id values');
  if (new Set([five.storage_id, seven.storage_id, sevenB.storage_id, nine.storage_id, ten.storage_id]).size !== 5) {
    fail('a storage_id may belong to one layout only');
  }
  if (new Set(profiles.map((p) => `${p.usb_layout}:${p.nvs_identity}`)).size !== profiles.length) {
    fail('two profiles of one layout share an nvs_identity');
  }
  // A Stage A receiver may never present a Stage B identity.
  const stageBIdentities = [nine.nvs_identity, ten.nvs_identity];
  if (profiles.slice(0, 4).some((p) => stageBIdentities.includes(p.nvs_identity))) {
    fail('a Stage A profile uses a Stage B nvs_identity');
  }
  return stageB;
}

export function checkSettings(settings) {
  exactKeys(settings, ['publicKeyHex', 'sources', 'labels', 'stageB', 'pageLabels'], 'the settings');
  if (typeof settings.publicKeyHex !== 'string' || !/^[0-9a-f]{64}$/.test(settings.publicKeyHex)) {
    fail('publicKeyHex must be 64 lower-case hex digits');
  }
  const { sources } = settings;
  if (!Array.isArray(sources) || sources.length !== 2) fail('sources must hold two URLs');
  for (const source of sources) {
    // Plain printable ASCII keeps the texts safe inside generated C++ and JS literals.
    if (typeof source !== 'string' || !/^https:\/\/[!-~]+$/.test(source) || /["\\()]/.test(source)) {
      fail(`source ${JSON.stringify(source)} must be an https URL of plain characters`);
    }
    const url = new URL(source);
    if (url.href !== source || !url.pathname.endsWith(SOURCE_SUFFIX) || url.search || url.hash || url.username) {
      fail(`source ${source} must be a normalised https URL whose path ends with ${SOURCE_SUFFIX}`);
    }
  }
  if (sources[0] === sources[1]) fail('the two sources must differ');
  exactKeys(settings.labels, Object.keys(LABEL_BYTES), 'labels');
  const seen = new Set();
  for (const [kind, bytes] of Object.entries(LABEL_BYTES)) {
    const label = settings.labels[kind];
    if (typeof label !== 'string' || !/^[ -~]+\n$/.test(label) || label.length !== bytes) {
      fail(`the ${kind} label must be ${bytes - 1} printable ASCII characters and a line feed`);
    }
    if (seen.has(label)) fail(`the ${kind} label repeats another kind's label`);
    seen.add(label);
  }
  checkStageB(settings.stageB);
  exactKeys(settings.pageLabels, ['encryptedPackage', 'publicProfile'], 'pageLabels');
  for (const [kind, label] of Object.entries(settings.pageLabels)) {
    if (!isPlain(label, PAGE_LABEL_CHARS, PAGE_LABEL_CHARS)) {
      fail(`the ${kind} page label must be ${PAGE_LABEL_CHARS} printable ASCII characters`);
    }
  }
  // One label per signed kind, so that a signature over one kind never verifies as another.
  if (new Set([settings.stageB.keysetLabel, ...Object.values(settings.pageLabels)]).size !== 3) {
    fail('the page labels must differ from each other and from keysetLabel');
  }
  return settings;
}

export function readSettings(path = SETTINGS_PATH) {
  return checkSettings(JSON.parse(readFileSync(path, 'utf8')));
}

// The 32-byte Ed25519 public key of a PKCS#8 private key, as lower-case hex.
export function publicKeyHexOfPem(pem) {
  const jwk = createPublicKey(pem).export({ format: 'jwk' });
  if (jwk.crv !== 'Ed25519') throw new Error('the key is not an Ed25519 key');
  return Buffer.from(jwk.x, 'base64url').toString('hex');
}

// The embedded trust record, compact, keys in record order.
export function trustText(settings, publicKeyHex = settings.publicKeyHex) {
  return JSON.stringify({ schema: 1, publicKeyHex, sources: settings.sources });
}

const banner = '// Generated by src/signed_updates/gen-trust.mjs from src/signed_updates/trust-settings.json; do not edit.';
const cString = (text) => JSON.stringify(text);  // printable ASCII and \n only (checked above)

export function labelsHeader(settings) {
  const names = { channel: 'kChannelLabel', device: 'kDeviceLabel', shard: 'kShardLabel', notes: 'kNotesLabel',
    platform: 'kPlatformLabel' };
  const lines = [banner, '// The domain label of each signed update file kind, placed before the payload when signing.',
    '#pragma once', '#include <string_view>', '', 'namespace signed_updates::labels {', ''];
  for (const kind of Object.keys(LABEL_BYTES)) {
    lines.push(`inline constexpr std::string_view ${names[kind]} = ${cString(settings.labels[kind])};`);
    lines.push(`static_assert(${names[kind]}.size() == ${LABEL_BYTES[kind]});`);
  }
  lines.push('', '}  // namespace signed_updates::labels', '');
  return lines.join('\n');
}

export function stageBHeader(settings) {
  const { stageAKeyHex, keysetLabel, pins, profiles } = settings.stageB;
  return [banner, '// The Stage B trust material: Stage A key, keyset signature label, pinned keyset digests and',
    '// identity profiles, as embedded texts the update service reads on first use.',
    '#pragma once', '#include <string_view>', '', 'namespace signed_updates::stage_b_material {', '',
    `inline constexpr std::string_view kStageAKeyHex = ${cString(stageAKeyHex)};`,
    'static_assert(kStageAKeyHex.size() == 844);',
    `inline constexpr std::string_view kKeysetLabel = ${cString(keysetLabel)};`,
    `static_assert(kKeysetLabel.size() == ${KEYSET_LABEL_CHARS});`,
    `inline constexpr std::string_view kPinsJson = ${cString(JSON.stringify(pins))};`,
    `inline constexpr std::string_view kProfilesJson = ${cString(JSON.stringify(profiles))};`, '',
    '}  // namespace signed_updates::stage_b_material', ''].join('\n');
}

export function trustSource(settings, publicKeyHex) {
  return [banner, '#include "signed_updates/trust.h"', '', 'namespace signed_updates {', '',
    `std::string_view embedded_trust_text() { return ${cString(trustText(settings, publicKeyHex))}; }`, '',
    '}  // namespace signed_updates', ''].join('\n');
}

// What the pages check encrypted receiver packages against: the Stage B material and, per layout,
// its flash size, storage ids (layout 7 accepts two) and Stage B NVS identity (the 64 digits
// before the storage name; null for Stage A layouts).
export function packageTrust(settings) {
  const { stageAKeyHex, keysetLabel, pins, profiles } = settings.stageB;
  const layouts = {};
  for (const [layout, flashBytes] of Object.entries(LAYOUT_FLASH_BYTES)) {
    const own = profiles.filter((p) => p.usb_layout === Number(layout));
    const stageB = STAGE_B_LAYOUTS.includes(Number(layout));
    layouts[layout] = { flashBytes, storageIds: [...new Set(own.map((p) => p.storage_id))],
      stageBNvsIdentity: stageB ? own[0].nvs_identity.slice(0, 64) : null };
  }
  return { stageAKeyHex, keysetLabel, pins, profiles, layouts, packageLabel: settings.pageLabels.encryptedPackage,
    publicProfileLabel: settings.pageLabels.publicProfile };
}

export function pageModule(settings) {
  return [banner.replace('// Generated', '// Generated (pages\' copy)'),
    `export const UPDATE_PUBLIC_KEY_HEX = ${JSON.stringify(settings.publicKeyHex)};`,
    `export const UPDATE_SOURCES = Object.freeze(${JSON.stringify(settings.sources)});`,
    `export const DOMAIN_LABELS = Object.freeze(${JSON.stringify(settings.labels)});`,
    'const freeze = (v) => { if (v && typeof v === \'object\') Object.values(v).forEach(freeze); return Object.freeze(v); };',
    `export const PACKAGE_TRUST = freeze(${JSON.stringify(packageTrust(settings))});`, ''].join('\n');
}

if (import.meta.url === pathToFileURL(process.argv[1] ?? '').href) {
  const args = process.argv.slice(2);
  const at = (flag) => {
    const i = args.indexOf(flag);
    return i >= 0 ? args[i + 1] : undefined;
  };
  const settings = readSettings(at('--settings'));
  if (at('--labels')) writeFileSync(at('--labels'), labelsHeader(settings));
  if (at('--stage-b')) writeFileSync(at('--stage-b'), stageBHeader(settings));
  if (at('--trust')) {
    const key = at('--key-pem') ? publicKeyHexOfPem(readFileSync(at('--key-pem'), 'utf8')) : settings.publicKeyHex;
    writeFileSync(at('--trust'), trustSource(settings, key));
  }
  if (at('--module')) writeFileSync(at('--module'), pageModule(settings));
}
