// Confirms which update key a build carries: the production key in the shipped executable and
// in the uncompressed page bundle, the test key in neither; the test program carries the test key.
//   node check-trust-material.mjs --shipped EXE --bundle DIR --test-program EXE --test-key PEM
import { readdirSync, readFileSync, statSync } from 'node:fs';
import { join } from 'node:path';

import { publicKeyHexOfPem, readSettings } from '../../src/signed_updates/gen-trust.mjs';

const args = process.argv.slice(2);
const at = (flag) => {
  const i = args.indexOf(flag);
  if (i < 0 || !args[i + 1]) throw new Error(`missing ${flag}`);
  return args[i + 1];
};

const production = readSettings().publicKeyHex;
const test = publicKeyHexOfPem(readFileSync(at('--test-key'), 'utf8'));
if (production === test) throw new Error('the production key equals the test key');

const filesUnder = (dir) => readdirSync(dir).flatMap((name) => {
  const path = join(dir, name);
  return statSync(path).isDirectory() ? filesUnder(path) : [path];
});
const bundle = filesUnder(at('--bundle'));
if (bundle.length === 0) throw new Error('the page bundle is empty');

// A key counts as present as its hex text; the test key also as its raw bytes.
const hexIn = (bytes, key) => bytes.includes(Buffer.from(key, 'ascii'));
const rawIn = (bytes, key) => bytes.includes(Buffer.from(key, 'hex'));

const failures = [];
const expect = (ok, text) => {
  if (!ok) failures.push(text);
};
const shipped = readFileSync(at('--shipped'));
expect(hexIn(shipped, production), 'the shipped executable lacks the production key');
expect(!hexIn(shipped, test) && !rawIn(shipped, test), 'the shipped executable holds the test key');
const pages = bundle.map((path) => readFileSync(path));
expect(pages.some((bytes) => hexIn(bytes, production)), 'the page bundle lacks the production key');
bundle.forEach((path, i) => {
  expect(!hexIn(pages[i], test) && !rawIn(pages[i], test), `${path} holds the test key`);
});
const testProgram = readFileSync(at('--test-program'));
expect(hexIn(testProgram, test), 'the test program lacks the test key');
expect(!hexIn(testProgram, production), 'the test program holds the production key');

if (failures.length) {
  console.error(failures.join('\n'));
  process.exit(1);
}
console.log(`production key ${production} found; test key ${test} absent from the shipped build`);
