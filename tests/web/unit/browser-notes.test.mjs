import { test } from 'node:test';
import assert from 'node:assert/strict';
import { createHash, generateKeyPairSync, sign } from 'node:crypto';

import { checkNotesPayload, fetchBrowserNotes, readSignedEnvelope, TEXTS } from '../../../web/src/updates/browser-notes.js';

const LABEL = 'tovren-release-notes-v1\n';
const NOW = 1_800_000_000;
const { publicKey, privateKey } = generateKeyPairSync('ed25519');
const publicKeyHex = publicKey.export({ format: 'der', type: 'spki' }).subarray(-32).toString('hex');

const hex = (text) => Buffer.from(text).toString('hex');
function envelopeOf(payload, label = LABEL) {
  const bytes = Buffer.from(typeof payload === 'string' ? payload : JSON.stringify(payload));
  const signature = sign(null, Buffer.concat([Buffer.from(label), bytes]), privateKey);
  return { schema: 1, payloadHex: bytes.toString('hex'), signatureHex: signature.toString('hex') };
}

const channelPayload = {
  product: 'tovren', schema: 1, sequence: 7, issued: NOW - 60, expires: NOW + 86400,
  sources: ['https://b.example/u/', 'https://a.example/u/'], artifacts: [],
};
const channelEnvelope = { schema: 1, payloadHex: hex(JSON.stringify(channelPayload)), signatureHex: '00'.repeat(64) };
const channelSha256 = createHash('sha256').update(Buffer.from(channelEnvelope.payloadHex, 'hex')).digest('hex');
const channel = { envelope: channelEnvelope, payload: channelPayload, base: 'https://a.example/u/' };

const goodNotes = () => ({
  product: 'tovren', schema: 1, scope: 'notes', sequence: 7, issued: NOW - 60, expires: NOW + 86400,
  channel_sha256: channelSha256,
  console: { '0.4.39': { title: '修复', items: ['修复连接问题'] } },
  firmware: {},
  shared: [{ id: 'n1', firmware: '1.2.0', items: ['固件'] }],
});

// Answers per URL: a body (envelope object or text), a status, or a thrown error.
function fakeFetch(routes) {
  const calls = [];
  const fetch = async (url, init) => {
    calls.push({ url, init });
    const r = routes[url];
    if (r === undefined) return new Response('missing', { status: 404 });
    if (r instanceof Error) throw r;
    if (typeof r === 'number') return new Response('x', { status: r });
    return new Response(typeof r === 'string' ? r : JSON.stringify(r), { status: 200 });
  };
  return { fetch, calls };
}

const run = (routes, extra = {}) => {
  const f = fakeFetch(routes);
  return { calls: f.calls, result: fetchBrowserNotes({ channel, publicKeyHex, label: LABEL, fetch: f.fetch, now: NOW, ...extra }) };
};

test('notes from the channel\'s source first, then its own sources; every request plain and uncached', async () => {
  const { calls, result } = run({ 'https://b.example/u/notes.json': envelopeOf(goodNotes()) });
  const notes = await result;
  assert.equal(notes.console['0.4.39'].title, '修复');
  assert.deepEqual(calls.map((c) => c.url), ['https://a.example/u/notes.json', 'https://b.example/u/notes.json']);
  for (const c of calls) {
    assert.equal(c.init.redirect, 'error');
    assert.equal(c.init.credentials, 'omit');
    assert.equal(c.init.cache, 'no-store');
    assert.ok(c.init.signal);
  }
});

test('404 everywhere is no notes; another failure is thrown', async () => {
  assert.equal(await run({}).result, null);
  await assert.rejects(run({ 'https://a.example/u/notes.json': 500 }).result, { message: TEXTS.badResponse });
  await assert.rejects(run({ 'https://a.example/u/notes.json': new TypeError('redirect') }).result, { message: TEXTS.badResponse });
  const big = 'x'.repeat(262145);
  await assert.rejects(run({ 'https://a.example/u/notes.json': big }).result, { message: TEXTS.fileTooLarge });
  // The last failure wins when no source gave notes.
  await assert.rejects(run({
    'https://a.example/u/notes.json': 500,
    'https://b.example/u/notes.json': envelopeOf(goodNotes(), 'tovren-other-label-v01\n'),
  }).result, { message: TEXTS.signature });
});

test('the envelope: shape, signature over label and payload', async () => {
  const read = (e) => readSignedEnvelope(Buffer.from(typeof e === 'string' ? e : JSON.stringify(e)), { label: LABEL, publicKeyHex });
  const good = envelopeOf(goodNotes());
  assert.equal((await read(good)).payload.scope, 'notes');
  for (const [what, e, text] of [
    ['extra key', { ...good, extra: 1 }, TEXTS.fields],
    ['not JSON', '{', TEXTS.fields],
    ['schema 2', { ...good, schema: 2 }, TEXTS.signatureShape],
    ['upper-case hex', { ...good, payloadHex: good.payloadHex.toUpperCase() }, TEXTS.signatureShape],
    ['odd hex', { ...good, payloadHex: `${good.payloadHex}0` }, TEXTS.signatureShape],
    ['short signature', { ...good, signatureHex: good.signatureHex.slice(2) }, TEXTS.signatureShape],
    ['another payload', { ...good, payloadHex: envelopeOf({ a: 1 }).payloadHex }, TEXTS.signature],
  ]) await assert.rejects(read(e), { message: text }, what);
});

test('binding and content rules with their own texts', () => {
  const check = (edit) => {
    const n = goodNotes();
    edit(n);
    return () => checkNotesPayload(n, channelPayload, channelSha256, NOW);
  };
  assert.doesNotThrow(check(() => {}));
  const cases = [
    ['expires one second later', (n) => { n.expires += 1; }, TEXTS.binding],
    ['another channel digest', (n) => { n.channel_sha256 = 'a'.repeat(64); }, TEXTS.binding],
    ['expired', (n) => { n.expires = NOW; }, TEXTS.binding],
    ['unknown top-level key', (n) => { n.extra = 1; }, TEXTS.fields],
    ['console as an array', (n) => { n.console = []; }, TEXTS.structure],
    ['33 shared notes', (n) => { n.shared = Array.from({ length: 33 }, (_, i) => ({ id: `n${i}`, console: '1.0.0', items: ['x'] })); }, TEXTS.tooMany],
    ['too large', (n) => { n.console = Object.fromEntries(Array.from({ length: 32 }, (_, i) => [`1.0.${i}`, { items: Array(12).fill('长'.repeat(60)) }])); }, TEXTS.tooLarge],
    ['two-part version', (n) => { n.console['1.2'] = { items: ['x'] }; }, TEXTS.consoleVersion],
    ['leading zero', (n) => { n.firmware['1.02.0'] = { items: ['x'] }; }, TEXTS.firmwareVersion],
    ['entry not an object', (n) => { n.console['1.0.0'] = 'x'; }, TEXTS.entry],
    ['entry key', (n) => { n.console['1.0.0'] = { items: ['x'], html: '<b>' }; }, TEXTS.entryKeys],
    ['null title', (n) => { n.console['1.0.0'] = { title: null, items: ['x'] }; }, TEXTS.title],
    ['81-character title', (n) => { n.console['1.0.0'] = { title: 't'.repeat(81), items: ['x'] }; }, TEXTS.text],
    ['trailing space', (n) => { n.console['1.0.0'] = { items: ['x '] }; }, TEXTS.textFormat],
    ['tab', (n) => { n.console['1.0.0'] = { items: ['a\tb'] }; }, TEXTS.textFormat],
    ['13 items', (n) => { n.console['1.0.0'] = { items: Array(13).fill('x') }; }, TEXTS.itemCount],
    ['shared not an object', (n) => { n.shared = [1]; }, TEXTS.shared],
    ['shared key', (n) => { n.shared[0].extra = 1; }, TEXTS.sharedKeys],
    ['ids a and a', (n) => { n.shared = [{ id: 'a', console: '1.0.0', items: ['x'] }, { id: 'a', firmware: '1.0.0', items: ['x'] }]; }, TEXTS.sharedId],
    ['shared console version', (n) => { n.shared[0].console = 'v1'; }, TEXTS.sharedConsole],
    ['shared firmware version', (n) => { n.shared[0].firmware = '1.0'; }, TEXTS.sharedFirmware],
    ['no target', (n) => { delete n.shared[0].firmware; }, TEXTS.sharedTarget],
  ];
  for (const [what, edit, text] of cases) assert.throws(check(edit), { message: text }, what);
});
