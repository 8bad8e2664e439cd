// The browser update client as the shipped setup script carries it, in Chromium on pages served
// without the desktop host: Web Crypto checks the Ed25519 signatures made in Node, the record is
// written under the browser's own Web Lock, a redirect is refused by the browser's fetch, and the
// page offers the client to the receiver update dialog, while the desktop host's page does not.
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import { createServer } from 'node:http';
import { join, normalize } from 'node:path';
import { after, before, describe, test } from 'node:test';

import {
  A, B, D, deviceManifest, K, makePackage, NOW, release, shardManifest, trust,
} from '../unit/support/browser-release-kit.mjs';
import { readSettings } from '../../../src/signed_updates/gen-trust.mjs';
import { buildDir, launchChromium, startTestHost } from './lib/harness.mjs';

const SETUP_SCRIPT = './c.671ec9e2d66b877d.js';

// The built pages from a plain HTTP server: no host API is injected.
function servePages() {
  const dist = join(buildDir, 'web', 'dist');
  const types = { '.html': 'text/html; charset=utf-8', '.js': 'text/javascript; charset=utf-8', '.css': 'text/css' };
  const server = createServer((req, res) => {
    const path = normalize(new URL(req.url, 'http://x').pathname === '/' ? '/index.html' : new URL(req.url, 'http://x').pathname);
    try {
      const body = readFileSync(join(dist, path));
      res.writeHead(200, { 'content-type': types[path.slice(path.lastIndexOf('.'))] ?? 'application/octet-stream' });
      res.end(body);
    } catch {
      res.writeHead(404).end();
    }
  });
  return new Promise((resolve) => server.listen(0, '127.0.0.1', () => resolve({
    url: `http://127.0.0.1:${server.address().port}/`,
    stop: () => new Promise((done) => server.close(done)),
  })));
}

// The update sources, answered by Playwright: JSON objects, bytes, or a status.
async function routeSources(page, files) {
  const asked = [];
  await page.route(/^https:\/\/[ab]\.example\//, (route) => {
    const url = route.request().url();
    asked.push(url);
    const headers = { 'access-control-allow-origin': '*' };
    const file = files[url];
    if (file === undefined) return route.fulfill({ status: 404, headers, body: 'missing' });
    if (typeof file === 'number') return route.fulfill({ status: file, headers: { ...headers, location: `${A}elsewhere` }, body: '' });
    return route.fulfill({ status: 200, headers, body: Buffer.isBuffer(file) ? file : JSON.stringify(file) });
  });
  return asked;
}

describe('the browser update client in Chromium', { timeout: 90000 }, () => {
  let browser;
  let host;
  let pages;
  before(async () => {
    [browser, host, pages] = await Promise.all([launchChromium(), startTestHost(), servePages()]);
  });
  after(async () => {
    await browser?.close();
    await host?.stop();
    await pages?.stop();
  });

  test('check, shard lookup and download with the browser\'s own crypto, locks and fetch', async () => {
    const page = await (await browser.newContext()).newPage();
    const errors = [];
    page.on('pageerror', (error) => errors.push(error.message));
    const rel = release(8);
    const p = makePackage();
    const asked = await routeSources(page, {
      [`${A}channel.json`]: rel.envelope,
      [`${B}channel.json`]: 302,
      [`${A}devices/${D}.json`]: 500,
      [`${B}devices/${D}.json`]: deviceManifest(rel, [p.artifact]),
      [`${B}${p.artifact.path}`]: p.pkg,
      [`${B}${p.artifact.eota.catalog.path}`]: p.catalog,
    });
    await page.goto(pages.url);
    const got = await page.evaluate(async ({ script, trust, deviceId, key, nowMs }) => {
      const setup = await import(script);
      const locks = [];
      const request = navigator.locks.request.bind(navigator.locks);
      const client = setup.createBrowserUpdates({
        trust, inspector: { inspectEncrypted: async () => ({}) }, now: () => nowMs,
        locks: { request: (name, options, cb) => { locks.push(name); return request(name, options, cb); } },
      });
      const channel = await client.check();
      const firmware = await client.firmware({ deviceId, layout: 5 });
      return {
        sequence: channel.payload.sequence,
        base: channel.base,
        size: firmware.bytes.length,
        minimumSequence: firmware.minimumSequence,
        locks: [...new Set(locks)],
        stored: Object.keys(JSON.parse(localStorage.getItem(key)).devices),
      };
    }, { script: SETUP_SCRIPT, trust, deviceId: D, key: K, nowMs: NOW * 1000 });
    assert.deepEqual(got, {
      sequence: 8, base: A, size: p.pkg.length, minimumSequence: '8', locks: [K], stored: [`${D}:5`],
    });
    assert.ok(!asked.includes(`${A}elsewhere`), 'the redirect was not followed');
    assert.ok(!asked.includes(`${A}shards/ab.json`), 'a 500 moves on to the next source, not to the shard');
    assert.deepEqual(errors.filter((e) => /c\.671ec9e2d66b877d/.test(e)), []);

    // The desktop host's page makes no client of its own (its update cards own the dialog's object).
    const desktop = await (await browser.newContext()).newPage();
    await desktop.goto(host.url);
    assert.equal(await desktop.evaluate(async (script) => (await import(script)).browserUpdates, SETUP_SCRIPT), null);
  });

  test('a shard target from the browser, and the update object of a page without the desktop host', async () => {
    const page = await (await browser.newContext()).newPage();
    const rel = release(8);
    const p = makePackage();
    await routeSources(page, {
      [`${A}channel.json`]: rel.envelope, [`${B}channel.json`]: rel.envelope, [`${A}shards/ab.json`]: shardManifest(rel, p),
    });
    await page.goto(pages.url);
    await page.waitForFunction(() => document.documentElement.dataset.setupScript === 'loaded', null, { timeout: 15000 });
    const got = await page.evaluate(async ({ script, trust, deviceId, nowMs }) => {
      const setup = await import(script);
      const online = window.tovrenOnlineUpdates;
      const own = setup.createBrowserUpdates({ trust, inspector: setup.packageChecks, now: () => nowMs });
      const target = await own.deviceCheck({ deviceId, layout: 5 });
      return {
        same: setup.browserUpdates !== null && online.journal === setup.browserUpdates.journal,
        members: Object.keys(online).sort(),
        begin: await online.beginTransfer({ deviceId, layout: 5, digest: 'a'.repeat(64), version: '1.2.3' }),
        chunks: target.chunks.length,
        source: setup.browserUpdates.source(),
      };
    }, { script: SETUP_SCRIPT, trust, deviceId: D, nowMs: NOW * 1000 });
    assert.deepEqual(got, {
      same: true,
      members: ['activity', 'assertFirmwareCurrent', 'beginTransfer', 'completeTransfer', 'firmware', 'journal', 'notes',
        'preview', 'rejectTransfer'],
      begin: null,
      chunks: 2,
      source: readSettings().sources[0],
    });
  });
});
