// The console test build in a real WebKitGTK window: the embedded pages load from wvhost://,
// commands and events round-trip through the bridge, refused navigations do not happen, and a
// page of another admitted origin gets no globals, no bridge and no events; the hid commands reach
// the real backend over the simulated receiver.
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { chmodSync, mkdirSync, mkdtempSync, readFileSync, statSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { test } from 'node:test';

import { buildFile, privateEnv } from './lib/harness.mjs';

function runTestBuild(args, env = privateEnv()) {
  const program = buildFile('tovren-console-testbuild');
  const [command, argv] = process.env.DISPLAY ? [program, args] : ['xvfb-run', ['-a', program, ...args]];
  return new Promise((resolve, reject) => {
    const child = spawn(command, argv, { env, stdio: ['ignore', 'inherit', 'inherit'] });
    const timer = setTimeout(() => child.kill('SIGKILL'), 90000);
    child.once('error', reject);
    child.once('exit', (code) => {
      clearTimeout(timer);
      resolve(code);
    });
  });
}

test('the embedded pages in the real window', { timeout: 110000 }, async () => {
  const file = join(mkdtempSync(join(tmpdir(), 'tovren-window-')), 'check.json');
  // The web view's folders as an earlier version left them, readable by everyone.
  const env = privateEnv();
  const webData = join(env.XDG_DATA_HOME, 'tovren-console-testbuild');
  const webCache = join(env.XDG_CACHE_HOME, 'tovren-console-testbuild');
  const banks = join(webData, 'localstorage', 'wvhost_localhost_0.localstorage');
  for (const dir of [join(webData, 'localstorage'), webCache]) mkdirSync(dir, { recursive: true, mode: 0o755 });
  writeFileSync(banks, '', { mode: 0o644 });
  for (const p of [env.XDG_DATA_HOME, webData, join(webData, 'localstorage'), webCache]) chmodSync(p, 0o755);
  chmodSync(banks, 0o644);
  assert.equal(await runTestBuild([`--page-check=${file}`, '--sim-receiver'], env), 0);
  // Left where they are, made private; the data home above them is not the program's to change.
  const mode = (p) => statSync(p).mode & 0o777;
  assert.deepEqual([webData, join(webData, 'localstorage'), webCache].map(mode), [0o700, 0o700, 0o700]);
  assert.equal(mode(banks), 0o600);
  assert.equal(mode(env.XDG_DATA_HOME), 0o755);
  const report = JSON.parse(readFileSync(file, 'utf8'));
  const app = report.app;

  assert.equal(app.origin, 'wvhost://localhost');
  assert.equal(app.hostApi, 'object');
  assert.deepEqual(
    [app.webRevision, app.platform, app.gameMode, app.mode, app.revision],
    ['embedded', 'linux', false, 'normal', 3],
  );
  // The test build injects hostile stored values; they arrive unchanged and break nothing out.
  assert.equal(app.recovery, '</script><script>alert(1)</script>\u2028\u2029');
  assert.deepEqual(app.values, { 'tovren.theme': 'light', 'tovren.note': '</script><b>\u2028\u2029' });

  assert.deepEqual(app.echo, { args: { text: '</script>\u2028x', n: 1 }, window: 'main' });
  assert.deepEqual(app.echoTask, { args: { n: 2 }, window: 'main' });
  assert.deepEqual(app.recordKeys, ['zeta', 'alpha', 'mid', 'beta', 'omega', 'gamma', 'delta', 'kappa'], 'a reply keeps its key order');
  assert.equal(app.unknown, 'Command no_such_command not found');
  assert.equal(app.failure, '失败了');
  assert.equal(app.forged, 'command bridge refused a caller outside the app origin');
  assert.match(app.malformed, /^invalid command call: invalid unicode code point at line 1 column \d+$/);
  assert.deepEqual(app.event, { event: 'test-host-ping', payload: { n: 7, text: '</script>' } });
  assert.equal(app.catalog, '{"schema":2,"unavailable":true,"encryptedOnly":true,"items":[]}');
  assert.deepEqual(app.flasher, { loader: 'function', restart: 'function', md5: '900150983cd24fb0d6963f7d28e17f72' });
  // The real backend over the simulated receiver answers its identity, and auto-connect connects it.
  assert.deepEqual(
    [app.hidStatus?.id, app.hidStatus?.vendorId, app.hidStatus?.productId, app.hidStatus?.productName],
    [1, 0x054c, 0x0ce6, 'Tovren Receiver Sim'],
  );
  assert.equal(app.connectionLine, '连接成功');
  // Every response of the asset scheme, the main page and a missing path included, is never cached.
  const csp = "default-src 'self'; script-src 'self' 'unsafe-inline'; style-src 'self' 'unsafe-inline'; " +
    "img-src 'self' data:; connect-src ipc: http://ipc.localhost 'self'; object-src 'none'; frame-src 'none'";
  assert.equal(Object.keys(app.assetHeaders).length, 6);
  for (const [path, headers] of Object.entries(app.assetHeaders)) {
    assert.deepEqual(headers, { status: path === './missing.js' ? 404 : 200, cacheControl: 'no-store', csp }, path);
  }
  assert.deepEqual(report.reopen, { error: '', sameWindow: true, visible: true, iconName: 'com.tovren.console.native' });

  // https://example.com/, file:// and data: were refused: the page stayed.
  assert.equal(report.afterRefused, 'wvhost://localhost/index.html');
  assert.equal(report.committed[0], 'wvhost://localhost/index.html');
  assert.ok(!report.committed.some((uri) => /example\.com|^file:|^data:/.test(uri)), report.committed.join());

  // http://localhost:PORT is admitted by the filter but is not the app.
  assert.match(report.foreignUri, /^http:\/\/localhost:\d+\/other\.html$/);
  assert.deepEqual(report.foreign, {
    href: report.foreignUri, hostApi: 'undefined', platform: 'undefined', values: 'undefined',
    bridge: 'command bridge refused a caller outside the app origin',
  });
  assert.equal(report.foreignEvent, null);
  // A reply answered from a worker that outlives the answer is still released on the event loop.
  assert.equal(app.held, 'held');
  assert.equal(app.storageReplaceable, true);
  assert.equal(report.heldReplyDropped, true);
  assert.equal(report.replyUnrefsOffLoop, 0);
});

test('without the page check the test build runs with the first-run stored values', { timeout: 110000 }, async () => {
  const file = join(mkdtempSync(join(tmpdir(), 'tovren-window-')), 'bench.json');
  assert.equal(await runTestBuild([`--bench=${file}`]), 0);
  const { page } = JSON.parse(readFileSync(file, 'utf8'));
  assert.deepEqual(page, { values: null, recovery: null, revision: 0, theme: 'dark' });
});

// Across restarts the pages' stored values come back through the user-data file, which the test
// build's injected values stand in for; what is checked here is the view's own storage on disk.
test('the receiver journal finds Web Locks and persistent local storage in the wvhost origin', { timeout: 110000 }, async () => {
  const env = privateEnv();
  const key = JSON.parse(readFileSync(new URL('../../../src/signed_updates/trust-settings.json', import.meta.url))).publicKeyHex;
  const file = join(mkdtempSync(join(tmpdir(), 'tovren-window-')), 'check.json');
  assert.equal(await runTestBuild([`--page-check=${file}`], env), 0);
  const tx = '0123456789abcdef0123456789abcdef';
  const recordKey = `tovren.ota.pending.v2:${key}:${'1f'.repeat(32)}`;
  const { app } = JSON.parse(readFileSync(file, 'utf8'));
  assert.deepEqual(app.journal, {
    locks: 'function', found: null, begun: tx,
    busy: '其他页面正在操作此接收器，请稍后只读核对',
    refused: '浏览器无法独占接收器，已禁止写入',
    key: [recordKey],
  });
  // The package checks over the view's own Web Crypto (RSA-PSS keys and signatures, SHA-256).
  assert.deepEqual(app.packageChecks, { passed: true, swapped: 'Stage B certificate signature invalid',
    shipped: 'Stage B certificate is not explicitly pinned' });
  // The engine wrote the record to the origin's storage database (keys as UTF-8, values as
  // UTF-16); a run that ends at once leaves the latest writes in its write-ahead log.
  const db = join(env.XDG_DATA_HOME, 'tovren-console-testbuild', 'localstorage', 'wvhost_localhost_0.localstorage');
  // The engine's page process may still be checkpointing the log into the database as it exits,
  // so the log can vanish between two reads: read again until both are seen or 5 s have passed.
  const readOrEmpty = (f) => { try { return readFileSync(f); } catch (e) { if (e.code === 'ENOENT') return Buffer.alloc(0); throw e; } };
  const wanted = [Buffer.from(recordKey, 'utf8'), Buffer.from(`"transactionId":"${tx}"`, 'utf16le')];
  let stored = Buffer.alloc(0);
  for (let i = 0; i < 50; i++) {
    stored = Buffer.concat([readOrEmpty(db), readOrEmpty(`${db}-wal`)]);
    if (wanted.every((w) => stored.includes(w))) break;
    await new Promise((r) => setTimeout(r, 100));
  }
  assert.ok(stored.includes(wanted[0]), 'the record key is stored');
  assert.ok(stored.includes(wanted[1]), 'the record value is stored');
});
