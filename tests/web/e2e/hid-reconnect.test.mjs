// A queue job on the receiver that comes back after a hung write voided its connection, run the
// moment the page announces it, with no settling time: round after round it runs, and while the
// receiver is away a job asked for it is refused without leaving the queue or the busy flag stuck.
import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';

import { launchChromium } from './lib/harness.mjs';
import { untilPage } from './lib/page-poll.mjs';
import { startSimHost } from './lib/sim-host.mjs';

const IDLE_HIDE = 45;
const ROUNDS = 6;
const WRITE_UNKNOWN = '接收器写入结果未知，当前连接已作废，请保留现场核对，勿重发';
const NO_DEVICE = '接收器未连接';
const LEASE_DEAD = '设备会话已失效，请重新连接';

// In the page: one write of report 45 in a queue job, confirmed by reading it back.
function installWriter() {
  window.__writeIdleHide = (device, enabled, token) => {
    const R = window.tovrenReports;
    return window.tovrenHidQueue.run(device, async (d) => {
      const read = async () => R.decodeReply(await d.receiveFeatureReport(45), 45);
      const now = await read();
      await d.sendFeatureReport(45, R.encodeReport(45, { enabled, token, generation: now.generation }));
      const back = await read();
      return { enabled: back.enabled, token: back.token };
    });
  };
}

// The busy flag and the queue come free (an auto-connect attempt may hold them for a moment).
const queueFrees = (page) => page.waitForFunction(
  () => window.configBusy === false && !window.tovrenHidQueue.pendingCounts().running, null, { polling: 50, timeout: 10000 },
);

describe('a queue job right after the receiver reconnects', { timeout: 110000 }, () => {
  let host;
  let browser;
  let page;
  before(async () => {
    host = await startSimHost();
    browser = await launchChromium();
    page = await browser.newPage();
    await page.goto(host.url);
    await page.waitForFunction(() => Boolean(window.tovrenHidQueue && window.tovrenReports));
    await page.evaluate(installWriter);
    await untilPage(page, async () => (await navigator.hid.getDevices()).length === 1);
  });
  after(async () => {
    await browser?.close();
    await host?.stop();
  });

  test(`${ROUNDS} rounds of hung write, release and an immediate job on the receiver that is back`,
    { timeout: 90000 }, async () => {
      const sends = () => page.evaluate(() => window.__WVHOST__.invoke('test_host_sim_calls', { op: 'send', report: 45 }));
      for (let round = 0; round < ROUNDS; round++) {
        // Even rounds queue the job inside the bridge's "connect" event, ahead of the auto-connect
        // attempt; odd rounds on the next task, behind the attempt that then holds the lock.
        const behindConnect = round % 2 === 1;
        const sent = await sends();
        assert.equal(await host.sim(`hang-report ${IDLE_HIDE}`), 'ok');
        const hung = await page.evaluate(async () => {
          const [device] = await navigator.hid.getDevices();
          try {
            await window.__writeIdleHide(device, 1, 0x70);
            return { id: device.id, failure: null };
          } catch (error) {
            return { id: device.id, failure: error.message };
          }
        });
        // On a heavily loaded machine the lease can die before the write's own failure comes back;
        // the call then fails as one that completed after its lease died.
        assert.ok([WRITE_UNKNOWN, LEASE_DEAD].includes(hung.failure), `round ${round}: ${hung.failure}`);

        // The stuck write keeps the receiver away; a job for the empty device list is refused.
        await untilPage(page, async () => (await navigator.hid.getDevices()).length === 0);
        const refused = await page.evaluate(async () => {
          const [device] = await navigator.hid.getDevices();
          const job = window.__writeIdleHide(device, 1, 0x71).then(() => 'ran', (error) => error.message);
          // A queue wedged by the missing device would never answer: bound the wait.
          return Promise.race([job, new Promise((resolve) => setTimeout(() => resolve('the job never settled'), 5000))]);
        });
        assert.equal(refused, NO_DEVICE, `round ${round}`);
        await queueFrees(page);

        const token = 0x10 + round;
        await page.evaluate(([oldId, t, behind]) => {
          window.__back = new Promise((resolve) => {
            const onConnect = (event) => {
              if (event.device.id === oldId) return;
              navigator.hid.removeEventListener('connect', onConnect);
              const start = () => window.__writeIdleHide(event.device, 0, t).then(
                (value) => ({ id: event.device.id, value }), (error) => ({ id: event.device.id, error: error.message }));
              if (behind) setTimeout(() => resolve(start()), 0); else resolve(start());
            };
            navigator.hid.addEventListener('connect', onConnect);
          });
        }, [hung.id, token, behindConnect]);
        assert.equal(await host.sim('release'), 'ok');
        const back = await page.evaluate(() => window.__back);
        assert.notEqual(back.id, hung.id, `round ${round}: a new connection`);
        assert.deepEqual(back, { id: back.id, value: { enabled: 0, token } }, `round ${round}`);
        await queueFrees(page);
        // The stuck write landed once on release, then the new job's write: nothing sent twice.
        assert.equal(await sends(), sent + 2, `round ${round}`);
      }
    });
});
