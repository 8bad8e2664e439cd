// The receiver firmware journal as the shipped setup script carries it, in Chromium on the test
// host: the browser's own Web Locks keep a second tab off a receiver that one tab drives, and the
// record stays in local storage across a reload, under the key of the pages' update trust.
import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';

import { readSettings } from '../../../src/signed_updates/gen-trust.mjs';
import { launchChromium, startTestHost } from './lib/harness.mjs';

const SETUP_SCRIPT = './c.671ec9e2d66b877d.js';
const DEV = '1f'.repeat(32);
const OTHER = '2e'.repeat(32);
const TX = '0123456789abcdef0123456789abcdef';
const FIELDS = {
  kind: 'transfer', nativeIntent: true, layout: 7, flash: 16777216, capacity: 3145728, previousSlot: 16,
  targetSlot: 17, previousVersion: '1.3.0', targetVersion: '1.4.0', digest: 'cd'.repeat(32),
  catalogSha256: 'ef'.repeat(32), sequence: '42', online: true,
};

describe('the receiver journal in Chromium', { timeout: 90000 }, () => {
  let browser;
  let host;
  before(async () => {
    browser = await launchChromium();
    host = await startTestHost();
  });
  after(async () => {
    await browser?.close();
    await host?.stop();
  });

  // Each tab loads the setup script's module exactly as the main page does and opens its journal.
  const openTab = async (context) => {
    const page = await context.newPage();
    const errors = [];
    page.on('pageerror', (error) => errors.push(error.message));
    await page.goto(host.url);
    await page.evaluate(async (script) => {
      const setup = await import(script);
      window.__journal = setup.openOtaJournal();
      window.__setup = setup;
    }, SETUP_SCRIPT);
    return { page, errors };
  };
  const attempt = (page, deviceId) => page.evaluate(async (d) => {
    try {
      return await window.__journal.withLock(d, () => 'ran');
    } catch (error) {
      return error.message;
    }
  }, deviceId);

  test('one tab holds a receiver, the other is kept to reading, and the record survives a reload', async () => {
    const context = await browser.newContext();
    const a = await openTab(context);
    const b = await openTab(context);
    assert.equal(await a.page.evaluate(() => typeof navigator.locks?.request), 'function');

    // Tab A begins a transfer and keeps its locks until told to let go.
    await a.page.evaluate(({ d, tx, fields }) => {
      window.__held = new Promise((held) => {
        window.__done = window.__journal.withLock(d, (t) => {
          t.begin(fields, tx);
          return new Promise((release) => {
            window.__release = release;
            held();
          });
        });
      });
      return window.__held;
    }, { d: DEV, tx: TX, fields: FIELDS });

    assert.equal(await attempt(b.page, DEV), '其他页面正在操作此接收器，请稍后只读核对');
    assert.equal(await attempt(b.page, null), '其他页面正在操作此接收器，请稍后只读核对');
    assert.equal(await attempt(b.page, OTHER), 'ran');
    // Reading needs no lock: tab B sees what tab A stored.
    assert.equal(await b.page.evaluate((d) => window.__journal.getPending(d).phase, DEV), 'REGISTERED');

    await a.page.evaluate(async () => {
      window.__release('released');
      return window.__done;
    });
    await b.page.reload();
    const after = await b.page.evaluate(async (d) => {
      const setup = await import('./c.671ec9e2d66b877d.js');
      const journal = setup.openOtaJournal();
      const keys = Object.keys(localStorage).filter((k) => k.startsWith('tovren.ota.pending.v2:'));
      const refused = await setup.openOtaJournal({ locks: null }).withLock(d, () => 'ran').catch((e) => e.message);
      return { keys, key: setup.UPDATE_PUBLIC_KEY_HEX, record: journal.getPending(d), refused,
        retry: await journal.withLock(d, (t) => t.pending.transactionId) };
    }, DEV);
    assert.equal(after.key, readSettings().publicKeyHex);
    assert.deepEqual(after.keys, [`tovren.ota.pending.v2:${after.key}:${DEV}`]);
    assert.equal(after.record.transactionId, TX);
    assert.equal(after.record.phase, 'REGISTERED');
    assert.equal(after.refused, '浏览器无法独占接收器，已禁止写入');
    assert.equal(after.retry, TX);
    assert.deepEqual([...a.errors, ...b.errors], []);
    await context.close();
  });
});
