// The real pages in Chromium against the test host: load, command, event, headers, origins.
import assert from 'node:assert/strict';
import { request as httpRequest, createServer } from 'node:http';
import { after, before, describe, test } from 'node:test';

import { launchChromium, startTestHost } from './lib/harness.mjs';

const CSP =
  "default-src 'self'; script-src 'self' 'unsafe-inline'; style-src 'self' 'unsafe-inline'; " +
  "img-src 'self' data:; connect-src ipc: http://ipc.localhost 'self'; object-src 'none'; frame-src 'none'";
const RECOVERY = '</script><script>window.__broken=1</script>\u2028\u2029end';

const ASSETS = [
  '', 'index.html', 'onboarding.html', 'a.71f911c6ae08a97b.js', 'b.b33fe0158f27313e.js', 'c.671ec9e2d66b877d.js',
  'style.css', 'desktop-app.css', 'app-settings.css', 'update-cards.css', 'desktop-host-switch.css',
  'desktop-receiver-hotkeys.css', 'gamepad-navigation.css', 'onboarding.css', 'setup/onboarding.css',
  'assets/tovren-front.jpg', 'assets/tovren-trigger-zl.png', 'assets/tovren-trigger-zr.png',
  'assets/tovren-paddle-gl.png', 'assets/tovren-paddle-gr.png', 'firmware/catalog.json',
  'vendor/esptool-js-0.7.0/LICENSE', 'vendor/js-md5-0.8.3/LICENSE.txt',
];

// A raw request, so Host and Origin can be set as a foreign client would.
function raw(port, path, { method = 'GET', headers = {}, body } = {}) {
  return new Promise((resolve, reject) => {
    const req = httpRequest({ host: '127.0.0.1', port, path, method, headers }, (res) => {
      let text = '';
      res.setEncoding('utf8');
      res.on('data', (chunk) => (text += chunk));
      res.on('end', () => resolve({ status: res.statusCode, headers: res.headers, text }));
    });
    req.on('error', reject);
    req.end(body);
  });
}

describe('pages through the test host', { timeout: 90000 }, () => {
  let host;
  let browser;
  before(async () => {
    host = await startTestHost([`--user-values=${JSON.stringify({ 'tovren.theme': 'light' })}`,
      `--user-recovery=${RECOVERY}`]);
    browser = await launchChromium();
  });
  // Events sent through the host's standard input arrive a moment later: read until `name` is there.
  async function eventsOnceSeen(name) {
    for (let i = 0; ; i++) {
      const events = JSON.parse((await raw(host.port, `/${host.token}/__bridge/events?after=0`)).text).events;
      if (events.some((e) => e.event === name) || i === 250) return events;
      await new Promise((r) => setTimeout(r, 20));
    }
  }
  after(async () => {
    await browser?.close();
    await host?.stop();
  });

  test('the main page loads with its globals, calls commands and receives an event', async () => {
    const page = await browser.newPage();
    const errors = [];
    page.on('pageerror', (error) => errors.push(error.message));
    const response = await page.goto(host.url);
    assert.equal(response.status(), 200);
    // The router titles the window after its default view once the shell has started.
    await page.waitForFunction(() => document.title === '◎ 按键与摇杆 · TOVREN', null, { timeout: 10000 });
    await page.waitForFunction(() => document.documentElement.dataset.appMode !== undefined ||
      window.tovrenStartupErrors?.length > 0);
    await page.waitForFunction(() => document.getElementById('result').dataset.connected === 'false');
    assert.equal(await page.textContent('#result'), '尚未连接');

    const globals = await page.evaluate(() => ({
      platform: window.__TOVREN_PLATFORM__, revision: window.__TOVREN_WEB_REVISION__,
      gameMode: window.__TOVREN_GAME_MODE__, values: window.__TOVREN_USER_VALUES__,
      recovery: window.__TOVREN_USER_RECOVERY__, mode: window.__TOVREN_USER_MODE__,
      userRevision: window.__TOVREN_USER_REVISION__, broken: window.__broken,
    }));
    assert.deepEqual(globals, { platform: 'linux', revision: 'embedded', gameMode: false,
      values: { 'tovren.theme': 'light' }, recovery: RECOVERY, mode: 'normal', userRevision: 0, broken: undefined });

    const echo = await page.evaluate(() => window.__WVHOST__.invoke('test_host_echo_task', { text: '</script>' }));
    assert.deepEqual(echo, { args: { text: '</script>' }, window: 'main' });
    const failures = await page.evaluate(async () => {
      const out = [];
      for (const [name, args] of [['no_such_command', {}], ['test_host_fail', { text: '失败了' }]]) {
        try { await window.__WVHOST__.invoke(name, args); out.push('answered'); } catch (e) { out.push(e); }
      }
      return out;
    });
    assert.deepEqual(failures, ['Command no_such_command not found', '失败了']);

    // An event sent from outside (the host's standard input) reaches a page listener.
    const fromOutside = page.evaluate(() => new Promise((resolve) => {
      const stop = window.__WVHOST__.listen('test-host-outside', ({ payload }) => { stop(); resolve(payload); });
      window.__outsideReady = true;
    }));
    await page.waitForFunction(() => window.__outsideReady === true);
    host.emit('test-host-outside', { id: 5, productName: 'Tovren Receiver Sim' });
    assert.deepEqual(await fromOutside, { id: 5, productName: 'Tovren Receiver Sim' });
    const roundTrip = await page.evaluate(() => new Promise((resolve) => {
      const stop = window.__WVHOST__.listen('test-host-ping', ({ payload }) => { stop(); resolve(payload); });
      window.__WVHOST__.invoke('test_host_emit', { event: 'test-host-ping', payload: [1, 'two'] });
    }));
    assert.deepEqual(roundTrip, [1, 'two']);
    assert.deepEqual(errors, []);
    await page.close();
  });

  test('every asset carries no-store and the content-security policy', async () => {
    for (const path of ASSETS) {
      const res = await fetch(`${host.origin}/${host.token}/${path}`);
      assert.equal(res.status, 200, path);
      assert.equal(res.headers.get('cache-control'), 'no-store', path);
      assert.equal(res.headers.get('content-security-policy'), CSP, path);
      await res.arrayBuffer();
    }
    const catalog = await (await fetch(`${host.origin}/${host.token}/firmware/catalog.json`)).text();
    assert.equal(catalog, '{"schema":2,"unavailable":true,"encryptedOnly":true,"items":[]}');
    const missing = await fetch(`${host.origin}/${host.token}/nothing.js`);
    assert.equal(missing.status, 404);
    assert.equal(missing.headers.get('cache-control'), 'no-store');
  });

  test('requests without the token, with a wrong host or from another origin are refused', async () => {
    const call = JSON.stringify({ name: 'test_host_emit', args: { event: 'leak', payload: null } });
    const invoke = `/${host.token}/__bridge/invoke`;
    const cases = [
      { path: '/index.html', status: 403 },
      { path: `/${'0'.repeat(host.token.length)}/index.html`, status: 403 },
      { path: `/${host.token}/index.html`, headers: { host: `localhost:${host.port}` }, status: 421 },
      { path: `/${host.token}/index.html`, headers: { host: `evil.example:${host.port}` }, status: 421 },
      { path: invoke, method: 'POST', body: call, status: 403 },  // no origin
      { path: invoke, method: 'POST', body: call, headers: { origin: 'http://evil.example' }, status: 403 },
      { path: invoke, method: 'POST', body: call, headers: { origin: `http://localhost:${host.port}` }, status: 403 },
    ];
    for (const c of cases) {
      const res = await raw(host.port, c.path, { method: c.method, headers: c.headers, body: c.body });
      assert.equal(res.status, c.status, JSON.stringify(c));
    }

    // A page of another origin in the same browser tries the bridge, with and without a preflight.
    const other = createServer((req, res) => {
      res.setHeader('content-type', 'text/html');
      res.end('<!doctype html><title>other</title>');
    });
    await new Promise((resolve) => other.listen(0, '127.0.0.1', resolve));
    try {
      const page = await browser.newPage();
      await page.goto(`http://127.0.0.1:${other.address().port}/`);
      const outcomes = await page.evaluate(async ({ url, body }) => {
        const out = [];
        try {
          const r = await fetch(url, { method: 'POST', headers: { 'content-type': 'application/json' }, body });
          out.push(r.status);
        } catch (e) { out.push('blocked'); }
        const opaque = await fetch(url, { method: 'POST', mode: 'no-cors', body });
        out.push(opaque.type);
        return out;
      }, { url: `${host.origin}${invoke}`, body: call });
      assert.deepEqual(outcomes, ['blocked', 'opaque']);
      await page.close();
    } finally {
      other.close();
    }

    // None of those calls ran: the only event queued since is the marker sent now.
    host.emit('marker', true);
    const events = (await eventsOnceSeen('marker')).map((e) => e.event);
    assert.ok(events.includes('marker'));
    assert.ok(!events.includes('leak'), events.join());
  });

  test('a call with a duplicate key or nested past the depth cap is refused and the host keeps serving', async () => {
    const invoke = `/${host.token}/__bridge/invoke`;
    const post = (body) => raw(host.port, invoke, { method: 'POST', body, headers: { origin: host.origin } });
    const deep = (n) => `{"name":"test_host_echo","args":${'['.repeat(n)}${']'.repeat(n)}}`;
    const cases = [
      // Last-wins would run test_host_emit under the harmless name.
      ['{"name":"test_host_echo","name":"test_host_emit","args":{"event":"dup-ran","payload":null}}',
        'invalid command call: duplicate field `name` at line 1 column 31'],
      ['{"name":"test_host_echo","args":{"a":{"b":1,"b":2}}}',
        'invalid command call: duplicate field `b` at line 1 column 47'],
      [deep(128), 'invalid command call: recursion limit exceeded at line 1 column 160'],
      [deep(100000), 'invalid command call: recursion limit exceeded at line 1 column 160'],
    ];
    for (const [body, error] of cases) {
      const res = await post(body);
      assert.equal(res.status, 400, body.slice(0, 80));
      assert.deepEqual(JSON.parse(res.text), { ok: false, error });
    }
    // Still serving, and unknown argument keys still reach the command.
    const ok = await post(`{"name":"test_host_echo","args":{"extra":1,"list":${'['.repeat(126)}${']'.repeat(126)}}}`);
    assert.equal(ok.status, 200);
    const value = JSON.parse(ok.text).value;
    assert.equal(value.args.extra, 1);
    host.emit('marker-dup', true);
    const events = await eventsOnceSeen('marker-dup');
    assert.ok(events.some((e) => e.event === 'marker-dup'));
    assert.ok(!events.some((e) => e.event === 'dup-ran'));
  });
});
