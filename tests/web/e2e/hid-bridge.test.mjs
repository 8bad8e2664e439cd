// The pages' HID bridge and queue against the real backend over the simulated receiver: a stored
// setting written and confirmed by read-back, and a write that hangs inside a queue job.
import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';

import { launchChromium } from './lib/harness.mjs';
import { untilPage } from './lib/page-poll.mjs';
import { startSimHost } from './lib/sim-host.mjs';

const IDLE_HIDE = 45;

// In the page: the bridge's current receiver once the status thread has announced it.
async function currentDevice(page) {
  await untilPage(page, async () => (await navigator.hid.getDevices()).length === 1);
}

const invoke = (page, name, args) => page.evaluate(([n, a]) => window.__WVHOST__.invoke(n, a), [name, args]);

describe('HID bridge over the simulated receiver', { timeout: 100000 }, () => {
  let host;
  let browser;
  let page;
  before(async () => {
    host = await startSimHost();
    browser = await launchChromium();
    page = await browser.newPage();
    await page.goto(host.url);
    await currentDevice(page);
  });
  after(async () => {
    await browser?.close();
    await host?.stop();
  });

  test('a stored setting is written in a queue job and confirmed by reading it back', { timeout: 30000 }, async () => {
    // One write: read, write with a fresh token and the generation read, poll the save state,
    // then apply the confirmation rule. `generationDelta` spoils the generation sent.
    const writeIdleHide = (enabled, generationDelta = 0) => page.evaluate(async ([id, on, delta]) => {
      const R = window.tovrenReports;
      const [device] = await navigator.hid.getDevices();
      return window.tovrenHidQueue.run(device, async (d) => {
        const read = async () => R.decodeReply(await d.receiveFeatureReport(id), id);
        const before = await read();
        const token = (before.token + 1) & 0xff;
        await d.sendFeatureReport(id, R.encodeReport(id, { enabled: on, token, generation: (before.generation + delta) >>> 0 }));
        const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
        const saved = await R.pollSaveState(read, { tries: 5, intervalMs: 20, sleep, token });
        const verdict = R.confirmWrite({ token, readBack: saved.record, counter: { before: before.generation }, values: { enabled: on } });
        return { before: before.generation, outcome: saved.outcome, error: saved.record.error, verdict };
      });
    }, [IDLE_HIDE, enabled, generationDelta]);

    const first = await writeIdleHide(1);
    assert.equal(first.outcome, 'done');
    assert.deepEqual(first.verdict, { confirmed: true, reason: null, text: null });
    const stored = await invoke(page, 'test_host_sim_report', { report: IDLE_HIDE });
    assert.equal(stored[2], 1, 'the receiver holds the new value');
    assert.equal(stored[5], first.before + 1, 'and one more generation');

    // A stale generation is refused by the receiver: the read-back does not prove the write.
    const stale = await writeIdleHide(0, 5);
    assert.equal(stale.outcome, 'failed');
    assert.equal(stale.verdict.confirmed, false);
    assert.equal(stale.verdict.text, '未确认');
    assert.equal((await invoke(page, 'test_host_sim_report', { report: IDLE_HIDE }))[2], 1, 'value unchanged');

    // A save that fails in the receiver's storage ends failed with the receiver's error code.
    assert.equal(await host.sim(`save-error ${IDLE_HIDE} 4660`), 'ok');
    const failed = await writeIdleHide(0);
    assert.equal(failed.outcome, 'failed');
    assert.equal(failed.error, 4660);
    assert.equal(await invoke(page, 'test_host_sim_calls', { op: 'send', report: IDLE_HIDE }), 3);
  });

  test('a write that hangs in a queue job fails once with the write-unknown text and is never sent again',
    { timeout: 45000 }, async () => {
      const sends = () => invoke(page, 'test_host_sim_calls', { op: 'send', report: IDLE_HIDE });
      const sendsBefore = await sends();
      assert.equal(await host.sim(`hang-report ${IDLE_HIDE}`), 'ok');
      try {
        const outcome = await page.evaluate(async (id) => {
          const R = window.tovrenReports;
          const [device] = await navigator.hid.getDevices();
          window.__hungDevice = device;
          try {
            await window.tovrenHidQueue.run(device, async (d) => {
              const now = R.decodeReply(await d.receiveFeatureReport(id), id);
              await d.sendFeatureReport(id, R.encodeReport(id, { enabled: 0, token: 0x77, generation: now.generation }));
            });
            return { failure: null };
          } catch (error) {
            return { failure: error.message, name: error.name, draining: window.tovrenHidQueue.isDraining(device) };
          }
        }, IDLE_HIDE);
        // The backend's own request deadline ends the write before the pages' 4-second timers: the
        // job fails with the native text, the connection is voided, and the lease ends normally.
        assert.deepEqual(outcome, {
          failure: '接收器写入结果未知，当前连接已作废，请保留现场核对，勿重发', name: 'NetworkError', draining: false,
        });
        assert.equal(await sends(), sendsBefore, 'the hung write has not reached the receiver');

        // The voided connection is not replaced while its write is stuck: the bridge drops the receiver.
        await untilPage(page, async () => (await navigator.hid.getDevices()).length === 0);
        assert.equal(await sends(), sendsBefore);
      } finally {
        assert.equal(await host.sim('release'), 'ok');
      }
      // Released, the one stuck write lands and the backend connects again; nothing sends it again.
      await untilPage(page, async () => {
        const [d] = await navigator.hid.getDevices();
        return Boolean(d) && d.id !== window.__hungDevice.id;
      });
      assert.equal(await sends(), sendsBefore + 1);
      const stored = await invoke(page, 'test_host_sim_report', { report: IDLE_HIDE });
      assert.equal(stored[4], 0x77, 'the write whose result was unknown did land, once');
    });
});
