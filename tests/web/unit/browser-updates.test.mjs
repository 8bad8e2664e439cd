import { test } from 'node:test';
import assert from 'node:assert/strict';

import {
  createBrowserUpdates, INVALIDATED_EVENT, ROOT_NETWORK, TEXTS,
} from '../../../web/src/updates/browser-updates.js';
import { installBrowserUpdates } from '../../../web/src/updates/browser-online.js';
import { TEXTS as RULES } from '../../../web/src/updates/browser-rules.js';
import {
  A, B, D, deviceManifest, K, makePackage, NOW, release, sha, shardManifest, trust,
} from './support/browser-release-kit.mjs';
import { createFaultyStorage } from './support/fake-locks.mjs';

// Answers per URL: bytes, an object sent as JSON, a status, or a thrown error.
function fakeFetch(routes) {
  const calls = [];
  const fetch = async (url) => {
    calls.push(url);
    const r = routes[url];
    if (r === undefined) return new Response('missing', { status: 404 });
    if (r instanceof Error) throw r;
    if (typeof r === 'number') return new Response('x', { status: r });
    return new Response(Buffer.isBuffer(r) ? r : JSON.stringify(r), { status: 200 });
  };
  return { fetch, calls };
}

// Web Locks that queue requests one after another, as the browser's exclusive mode does.
function queueLocks() {
  const names = [];
  let chain = Promise.resolve();
  return {
    names,
    request(name, options, callback) {
      names.push([name, options.mode]);
      const run = chain.then(() => callback({ name }));
      chain = run.catch(() => {});
      return run;
    },
  };
}

function setup(routes, { record, storage = createFaultyStorage(), inspect } = {}) {
  if (record !== undefined) storage.setItem(K, typeof record === 'string' ? record : JSON.stringify(record));
  const f = fakeFetch(routes);
  const events = new EventTarget();
  const seen = [];
  events.addEventListener(INVALIDATED_EVENT, (e) => seen.push(e.detail));
  const inspected = [];
  const inspector = {
    async inspectEncrypted(pkg, catalog, options) {
      inspected.push({ pkg, catalog, options });
      if (inspect) await inspect(pkg, options);
    },
  };
  const locks = queueLocks();
  const clock = { secs: NOW };
  const u = createBrowserUpdates({ trust, fetch: f.fetch, storage, inspector, locks, now: () => clock.secs * 1000, events });
  return { u, clock, storage, calls: f.calls, seen, inspected, locks, raw: () => storage.getItem(K), record: () => JSON.parse(storage.getItem(K)) };
}
const recordOf = (rel, devices = {}, floors = devices) => ({ root: rel.envelope, devices, floors });
const key = (layout = 5) => `${D}:${layout}`;

test('the newest channel over all sources is taken; an older one than the record is a roll-back', async () => {
  const r6 = release(6, { note: '0.4.38' });
  const r7 = release(7);
  const r8 = release(8);
  const cases = [
    ['7 and 8: 8 wins', { [`${A}channel.json`]: r7.envelope, [`${B}channel.json`]: r8.envelope }, undefined, { sequence: 8, base: B }],
    ['record 7, a source with 6 is skipped', { [`${A}channel.json`]: r6.envelope, [`${B}channel.json`]: r7.envelope }, r7,
      { sequence: 7, base: B }],
    ['record 7, only 6 offered', { [`${A}channel.json`]: r6.envelope, [`${B}channel.json`]: r6.envelope }, r7,
      { code: 'ROOT_ROLLBACK', message: RULES.rollback }],
    ['record 7, 6 and a dead source: the roll-back is what is told', { [`${A}channel.json`]: r6.envelope, [`${B}channel.json`]: 503 },
      r7, { code: 'ROOT_ROLLBACK', message: RULES.rollback }],
    ['nobody answers', { [`${A}channel.json`]: new TypeError('offline'), [`${B}channel.json`]: new TypeError('offline') },
      undefined, { code: ROOT_NETWORK, message: '更新服务器未返回可用文件' }],
  ];
  for (const [what, routes, stored, want] of cases) {
    const t = setup(routes, { record: stored && recordOf(stored) });
    const before = t.raw();
    if (want.code) {
      await assert.rejects(t.u.check(), want, what);
      assert.equal(t.raw(), before, `${what}: record untouched`);
      continue;
    }
    const got = await t.u.check();
    assert.deepEqual({ sequence: got.payload.sequence, base: got.base }, want, what);
    assert.equal(t.record().root.payloadHex, got.envelope.payloadHex, what);
    assert.equal(t.u.binding(), `${want.sequence}:${want.base}:${got.envelope.payloadHex}`, what);
    assert.deepEqual(t.locks.names, [[K, 'exclusive']], `${what}: the record is written under the lock`);
  }
});

test('two sources with one sequence and different payloads: conflict, the check stops and the client resets', async () => {
  const first = release(7);
  const a = release(8);
  const b = release(8, { note: '0.4.40' });
  const routes = { [`${A}channel.json`]: first.envelope, [`${B}channel.json`]: first.envelope };
  const t = setup(routes);
  await t.u.check();
  assert.ok(t.u.binding());
  routes[`${A}channel.json`] = a.envelope;
  routes[`${B}channel.json`] = b.envelope;
  const before = t.raw();
  t.seen.length = 0;
  await assert.rejects(t.u.check(), { code: 'ROOT_CONFLICT', message: RULES.conflict });
  assert.equal(t.u.binding(), null);
  assert.deepEqual(t.seen, [null]);
  assert.equal(t.raw(), before);
  // The same sequence against the stored root with another payload is a conflict too.
  const again = setup({ [`${A}channel.json`]: b.envelope }, { record: recordOf(a) });
  await assert.rejects(again.u.check(), { code: 'ROOT_CONFLICT' });
});

test('the stored floor holds against signed targets; a record without floors takes its devices as floors', async () => {
  const rel = release(8);
  const nine = makePackage({ sequence: '9' }).artifact;
  const eight = makePackage({ sequence: '8', fill: 3 }).artifact;
  const otherRecipient = makePackage({ sequence: '10', recipient: 'f'.repeat(64) }).artifact;
  const channelRoutes = { [`${A}channel.json`]: rel.envelope, [`${B}channel.json`]: rel.envelope };
  const offering = (artifact) => ({ ...channelRoutes, [`${A}devices/${D}.json`]: deviceManifest(rel, [artifact]) });
  const cases = [
    ['below the floor', recordOf(rel, {}, { [key()]: nine }), eight],
    ['same floor, another recipient', recordOf(rel, {}, { [key()]: nine }), otherRecipient],
    ['old record: devices are the floors', { root: rel.envelope, devices: { [key()]: nine } }, eight],
  ];
  for (const [what, record, offered] of cases) {
    const t = setup(offering(offered), { record });
    await assert.rejects(t.u.deviceCheck({ deviceId: D, layout: 5 }), { message: RULES.floor }, what);
    assert.deepEqual(t.record().floors, { [key()]: nine }, what);
    assert.deepEqual(t.record().devices, record.devices, what);
  }
  const t = setup(offering(nine), { record: { root: rel.envelope, devices: { [key()]: nine } } });
  assert.deepEqual(await t.u.deviceCheck({ deviceId: D, layout: 5 }), nine);
  assert.deepEqual(t.record().floors, { [key()]: nine });
});

test('a missing device manifest falls back to the shard; a failing one moves on to the next source', async () => {
  const rel = release(8);
  const p = makePackage();
  const base = { [`${A}channel.json`]: rel.envelope, [`${B}channel.json`]: rel.envelope };

  const viaShard = setup({ ...base, [`${A}shards/ab.json`]: shardManifest(rel, p) });
  const fromShard = await viaShard.u.deviceCheck({ deviceId: D, layout: 5 });
  const headerSha = sha(p.header);
  assert.deepEqual(fromShard.chunks, [
    { path: `objects/${headerSha}.part`, bytes: 960, sha256: headerSha },
    { path: `objects/${sha(p.body)}.part`, bytes: 5000, sha256: sha(p.body) },
  ]);
  assert.equal(fromShard.sha256, p.artifact.sha256);
  assert.deepEqual(viaShard.calls.slice(2), [`${A}devices/${D}.json`, `${A}shards/ab.json`]);
  assert.deepEqual(viaShard.record().floors[key()], fromShard);

  const next = setup({ ...base, [`${A}devices/${D}.json`]: 500, [`${B}devices/${D}.json`]: deviceManifest(rel, [p.artifact]) });
  assert.deepEqual(await next.u.deviceCheck({ deviceId: D, layout: 5 }), p.artifact);
  assert.deepEqual(next.calls.slice(2), [`${A}devices/${D}.json`, `${B}devices/${D}.json`]);

  // When every source fails, the last source's error is told.
  const stale = deviceManifest(release(7), [p.artifact]);
  const device = (a, b) => ({ ...base, [`${A}devices/${D}.json`]: a, [`${B}devices/${D}.json`]: b });
  const cases = [
    ['bound to another channel, then 500', device(stale, 500), 5, { message: '更新服务器未返回可用文件' }],
    ['500, then bound to another channel', device(500, stale), 5, { message: RULES.device }],
    ['no file anywhere', base, 5, { message: 'HTTP 404 未找到更新文件', status: 404 }],
    ['no target for the layout', device(deviceManifest(rel, [p.artifact]), deviceManifest(rel, [p.artifact])), 7,
      { message: RULES.noTarget }],
  ];
  for (const [what, routes, layout, want] of cases) {
    await assert.rejects(setup(routes).u.deviceCheck({ deviceId: D, layout }), want, what);
  }
  await assert.rejects(setup(base).u.deviceCheck({ deviceId: D.toUpperCase(), layout: 5 }), { message: TEXTS.identity });
});

test('a damaged record stops the check and nothing is reset', async () => {
  const rel = release(8);
  const nine = makePackage({ sequence: '9' }).artifact;
  const eight = makePackage({ sequence: '8' }).artifact;
  const cases = [
    ['not JSON', '{'],
    ['an unknown key', { ...recordOf(rel), extra: 1 }],
    ['a root without payloadHex', { root: { schema: 1 }, devices: {}, floors: {} }],
    ['a root that no longer verifies', recordOf({ envelope: { ...rel.envelope, signatureHex: '00'.repeat(64) } })],
    ['an entry under another key', recordOf(rel, { [`${D}:7`]: nine })],
    ['a device above its floor', recordOf(rel, { [key()]: nine }, { [key()]: eight })],
    ['a device without floor', recordOf(rel, { [key()]: nine }, {})],
    ['devices as an array', { root: rel.envelope, devices: [], floors: {} }],
  ];
  for (const [what, record] of cases) {
    const t = setup({ [`${A}channel.json`]: rel.envelope }, { record });
    const before = t.raw();
    await assert.rejects(t.u.check(), { message: TEXTS.corrupt }, what);
    await assert.rejects(t.u.firmware({ deviceId: D, layout: 5 }), { message: TEXTS.corrupt }, what);
    assert.equal(t.raw(), before, what);
    assert.deepEqual(t.calls, [], `${what}: nothing fetched`);
  }
});

test('firmware: the shard header is used as given, the package checked, and the receipt stays current until invalidated', async () => {
  const rel = release(8);
  const p = makePackage();
  const bodyPath = `${B}objects/${sha(p.body)}.part`;
  const routes = {
    [`${A}channel.json`]: rel.envelope, [`${B}channel.json`]: rel.envelope,
    [`${A}shards/ab.json`]: shardManifest(rel, p),
    // The first source serves a damaged body; the second the real one.
    [`${A}objects/${sha(p.body)}.part`]: Buffer.alloc(5000, 0),
    [bodyPath]: p.body, [`${B}${p.artifact.eota.catalog.path}`]: p.catalog,
  };
  const t = setup(routes);
  const got = await t.u.firmware({ deviceId: D, layout: 5 });
  assert.deepEqual(Buffer.from(got.bytes), p.pkg);
  assert.deepEqual(Buffer.from(got.catalog), p.catalog);
  assert.equal(got.minimumSequence, '8');
  assert.equal(t.calls.filter((u) => u.includes(sha(p.header))).length, 0, 'header never downloaded');
  assert.equal(t.inspected.length, 1);
  assert.deepEqual(t.inspected[0].options, { deviceId: D, layout: 5, minimumSequence: '8', expectedTarget: got.artifact.eota });
  assert.deepEqual({ ...got.receipt }, {
    sourceEpoch: 0, source: A, parentSha256: rel.digest, parentSequence: 8, expires: rel.payload.expires, deviceId: D,
    layout: 5, sequence: '9', minimumSequence: '8', digest: p.artifact.sha256, catalogSha256: p.artifact.eota.catalog.sha256,
    version: '1.2.3',
  });
  assert.ok(Object.isFrozen(got.receipt));
  assert.deepEqual(t.record().devices[key()], got.artifact);
  assert.deepEqual(t.record().floors[key()], got.artifact);

  const expected = {
    deviceId: D, layout: 5, digest: p.artifact.sha256, catalogSha256: p.artifact.eota.catalog.sha256, sequence: '9',
    version: '1.2.3',
  };
  t.u.assertFirmwareCurrent(got.receipt, expected);
  const { digest, ...rest } = expected;
  t.u.assertFirmwareCurrent(got.receipt, { ...rest, sha256: digest }); // the package digest by its artifact name
  for (const [k, v] of [['version', '1.2.4'], ['layout', 7], ['digest', 'a'.repeat(64)], ['sequence', '8']]) {
    assert.throws(() => t.u.assertFirmwareCurrent(got.receipt, { ...expected, [k]: v }), { message: TEXTS.stale }, k);
  }
  assert.throws(() => t.u.assertFirmwareCurrent({ ...got.receipt }, expected), { message: TEXTS.stale });

  // Another page changed this device's entries: the binding is dropped even though this page's
  // view of the record did not change.
  const value = t.raw();
  const changed = JSON.parse(value);
  changed.floors[`${D}:7`] = { ...changed.floors[key()], eota: { ...changed.floors[key()].eota, layout: 7 } };
  t.seen.length = 0;
  assert.equal(t.u.storageChanged({ key: 'tovren.other', oldValue: null, newValue: 'x' }), false);
  assert.equal(t.u.storageChanged({ key: K, oldValue: value, newValue: JSON.stringify(changed) }), true);
  assert.deepEqual(t.seen, [{ deviceId: D, layout: 7 }]);
  t.u.assertFirmwareCurrent(got.receipt, expected); // layout 7 is another binding
  changed.devices[key()] = { ...changed.devices[key()], version: '1.2.4' };
  assert.equal(t.u.storageChanged({ key: K, oldValue: value, newValue: JSON.stringify(changed) }), true);
  assert.deepEqual(t.seen.slice(1), [{ deviceId: D, layout: 5 }, { deviceId: D, layout: 7 }]);
  assert.throws(() => t.u.assertFirmwareCurrent(got.receipt, expected), { message: TEXTS.stale });
});

test('firmware refusals: a package that does not match, a reset during the download, a changed user source', async () => {
  const rel = release(8);
  const p = makePackage();
  const base = {
    [`${A}channel.json`]: rel.envelope, [`${B}channel.json`]: rel.envelope,
    [`${A}devices/${D}.json`]: deviceManifest(rel, [p.artifact]),
    [`${A}${p.artifact.path}`]: p.pkg, [`${A}${p.artifact.eota.catalog.path}`]: p.catalog,
    [`${B}${p.artifact.path}`]: p.pkg, [`${B}${p.artifact.eota.catalog.path}`]: p.catalog,
  };
  const badCatalog = setup({
    ...base, [`${A}${p.artifact.eota.catalog.path}`]: Buffer.alloc(4096, 1), [`${B}${p.artifact.eota.catalog.path}`]: 404,
  });
  await assert.rejects(badCatalog.u.firmware({ deviceId: D, layout: 5 }), { message: 'HTTP 404 未找到更新文件' });
  const onlyBad = setup({ ...base, [`${A}${p.artifact.eota.catalog.path}`]: Buffer.alloc(4096, 1), [`${B}${p.artifact.path}`]: p.catalog });
  await assert.rejects(onlyBad.u.firmware({ deviceId: D, layout: 5 }), { message: TEXTS.file });
  assert.deepEqual(badCatalog.record().devices, {}, 'nothing recorded as downloaded');

  // The inspection refuses: its text is told.
  const refused = setup(base, { inspect: () => { throw new Error('拒绝旧 OTA 序号'); } });
  await assert.rejects(refused.u.firmware({ deviceId: D, layout: 5 }), { message: '拒绝旧 OTA 序号' });

  // The source is saved while the package is being checked: the download is refused.
  let t;
  t = setup(base, { inspect: () => { t.u.saveSource('https://c.example/u/'); } });
  await assert.rejects(t.u.firmware({ deviceId: D, layout: 5 }), { message: TEXTS.changed });
  assert.deepEqual(t.record().devices, {});

  const ok = setup(base);
  const got = await ok.u.firmware({ deviceId: D, layout: 5 });
  const expected = { deviceId: D, layout: 5, digest: got.receipt.digest, catalogSha256: got.receipt.catalogSha256, sequence: '9', version: '1.2.3' };
  ok.u.assertFirmwareCurrent(got.receipt, expected);
  ok.clock.secs = rel.payload.expires;
  assert.throws(() => ok.u.assertFirmwareCurrent(got.receipt, expected), { message: TEXTS.stale }, 'channel expired');
  ok.clock.secs = NOW;
  ok.u.assertFirmwareCurrent(got.receipt, expected);
  assert.equal(ok.u.saveSource(' https://C.example/u/ '), 'https://c.example/u/');
  assert.equal(ok.u.source(), 'https://c.example/u/');
  assert.throws(() => ok.u.assertFirmwareCurrent(got.receipt, expected), { message: TEXTS.stale });
  for (const bad of ['http://a.example/u/', 'https://a.example/u', 'https://u:p@a.example/u/', 'https://a.example/u/?x', 'https://a.example/u/#', '']) {
    assert.throws(() => ok.u.saveSource(bad), { message: RULES.source }, bad);
  }
});

test('the dialog\'s update object in a plain browser, never in the desktop host', async () => {
  const made = [];
  const create = () => {
    const t = setup({ [`${A}channel.json`]: release(8).envelope });
    made.push(t);
    return t.u;
  };
  const win = new EventTarget();
  assert.equal(installBrowserUpdates({ window: win, host: true, create }), null);
  assert.equal(win.tovrenOnlineUpdates, undefined);
  assert.equal(made.length, 0);

  const client = installBrowserUpdates({ window: win, host: false, create });
  const online = win.tovrenOnlineUpdates;
  assert.equal(online.journal, client.journal);
  assert.equal(await online.beginTransfer({ deviceId: D, layout: 5, digest: 'a'.repeat(64), version: '1.2.3' }), null);
  await online.rejectTransfer('0'.repeat(32));
  await online.activity(true, false);
  await assert.rejects(online.preview({ deviceId: 'x', layout: 5 }), { message: TEXTS.identity });
  assert.equal(await online.preview(), null); // no receiver known yet: only the channel is checked
  assert.deepEqual(made[0].calls, [`${A}channel.json`, `${B}channel.json`]);
  // Another page's change of the trust record reaches the client.
  await client.check();
  assert.ok(client.binding());
  assert.equal(await online.notes(), null); // 404 from every source: no notes
  assert.deepEqual(made[0].calls.slice(-2), [`${A}notes.json`, `${B}notes.json`]);
  win.dispatchEvent(Object.assign(new Event('storage'), { key: null }));
  assert.equal(client.binding(), null);
  // A second install keeps the first client.
  assert.equal(installBrowserUpdates({ window: win, host: false, create }), null);
  assert.equal(win.tovrenOnlineUpdates, online);
});
