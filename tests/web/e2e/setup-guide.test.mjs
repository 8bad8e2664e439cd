// The first-run guide in the real pages over the simulated receiver: it opens by itself on a first
// run, walks from connecting to calibration on a receiver bound to both hosts, adopts the stored
// calibration and ends with setup_finish, whose record then lies in the user-data folder.
import assert from 'node:assert/strict';
import { existsSync, mkdtempSync, readFileSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { after, before, test } from 'node:test';

import { launchChromium } from './lib/harness.mjs';
import { untilPage } from './lib/page-poll.mjs';
import { startSimHost } from './lib/sim-host.mjs';

const WAIT = { polling: 100, timeout: 20000 };
const dir = mkdtempSync(join(tmpdir(), 'tovren-e2e-setup-guide-'));
const record = join(dir, 'user-data', 'setup-complete-v1.json');
let host;
let browser;

before(async () => {
  host = await startSimHost(['--sim-receiver', '--first-run', `--user-data=${dir}`]);
  // Guide firmware, the controller bound to the PC and the console (pc, qkv, dual, ready), live
  // input and a saved calibration.
  for (const line of ['setup 83', 'input-live', 'calibration 0 1']) assert.equal(await host.sim(line), 'ok', line);
  browser = await launchChromium();
});

after(async () => {
  await browser?.close();
  await host?.stop();
  rmSync(dir, { recursive: true, force: true });
});

test('a first run opens the guide, which ends with setup_finish', { timeout: 90000 }, async () => {
  const page = await browser.newPage();
  const errors = [];
  page.on('pageerror', (error) => errors.push(error.message));
  await page.goto(host.url);

  await page.waitForFunction(() => document.getElementById('setupDialog')?.open === true, null, WAIT);
  assert.equal(await page.evaluate(() => window.__WVHOST__.invoke('setup_status', {})), false);
  // Connected, bound to both hosts: straight to the calibration step.
  // The phase changes before the poll's last reads, the dialog is drawn after them: wait for the
  // drawn calibration step with its adopt button.
  await page.waitForFunction(() => window.tovrenSetup?.phase === 'calibration'
    && document.getElementById('setupDialog').dataset.phase === 'calibration'
    && !document.getElementById('setupSecondary').hidden
    && document.getElementById('setupSecondary').textContent === '使用现有校准', null, WAIT);
  assert.deepEqual(await page.$$eval('#setupSteps li', (items) => items.map((li) => li.dataset.state)),
    ['done', 'done', 'done', 'current', 'waiting']);
  assert.equal(await page.evaluate(() => window.tovrenSetup.calibrating), false);

  // The input counts as live from the second report-13 reading on; until then the guide answers
  // that the connection state is stale, and the user presses again. The guide's own poll moves
  // between the calibration and finish steps by itself (seen going back a step on a loaded
  // machine), so every check and press is one page task.
  await page.evaluate(() => {
    window.__finishReady = () => {
      const next = document.getElementById('setupNext');
      return window.tovrenSetup.phase === 'finish' && !next.hidden && !next.disabled;
    };
  });
  for (let i = 0; i < 20; i++) {
    const step = await page.waitForFunction(() => {
      if (window.__finishReady()) return 'finish';
      const adopt = document.getElementById('setupSecondary');
      if (window.tovrenSetup.phase !== 'calibration' || adopt.hidden || adopt.disabled) return false;
      adopt.click();
      return 'pressed';
    }, null, WAIT);
    if (await step.jsonValue() === 'finish') break;
    await page.waitForFunction(() => window.tovrenSetup.phase === 'finish'
      || document.getElementById('setupState').textContent === '未完成：连接状态已过期，请等待重新检测', null, WAIT);
  }
  await page.waitForFunction(() => window.__finishReady(), null, WAIT);
  assert.equal(await page.isChecked('#setupAutostart'), true, 'the box starts from the log-on entry');
  await page.uncheck('#setupAutostart');
  await page.waitForFunction(() => {
    if (!window.__finishReady()) return false;
    document.getElementById('setupNext').click();
    return true;
  }, null, WAIT);

  await page.waitForFunction(() => document.getElementById('setupDialog').open === false && location.hash === '#controls', null, WAIT);
  await untilPage(page, () => window.__WVHOST__.invoke('setup_status', {}));
  assert.ok(existsSync(record));
  assert.deepEqual(JSON.parse(readFileSync(record, 'utf8')), { dual: true, schema: 1 });
  assert.equal(await page.evaluate(() => window.__WVHOST__.invoke('autostart_status', {})), false);
  assert.equal(await page.evaluate(() => window.tovrenStorage.getItem('tovren.setup.v1')), null);
  assert.deepEqual(errors, []);
});
