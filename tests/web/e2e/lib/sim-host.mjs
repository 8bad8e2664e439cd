// The test host with its simulated receiver, driven through its control lines: `sim(line)` sends
// "sim LINE" and resolves to the host's answer ("ok" or the reason it refused).
import { spawn } from 'node:child_process';
import { createInterface } from 'node:readline';

import { buildFile, launchChromium, privateEnv } from './harness.mjs';

export function startSimHost(args = ['--sim-receiver']) {
  const child = spawn(buildFile('tovren-test-host'), args, { env: privateEnv(), stdio: ['pipe', 'pipe', 'inherit'] });
  const lines = createInterface({ input: child.stdout });
  const waiting = [];
  return new Promise((resolve, reject) => {
    const timer = setTimeout(() => reject(new Error('test host did not start')), 20000);
    child.once('error', reject);
    child.once('exit', (code) => reject(new Error(`test host exited with ${code}`)));
    let started = false;
    lines.on('line', (line) => {
      if (!started) {
        started = true;
        clearTimeout(timer);
        const [port, token, url] = line.split(' ');
        resolve({
          port: Number(port),
          token,
          url,
          sim: (control) => {
            child.stdin.write(`sim ${control}\n`);
            return new Promise((done) => waiting.push(done));
          },
          stop: () => new Promise((done) => {
            if (child.exitCode !== null) return done();
            child.removeAllListeners('exit');
            child.once('exit', () => done());
            child.stdin.end('quit\n');
            setTimeout(() => child.kill('SIGKILL'), 5000).unref();
          }),
        });
        return;
      }
      if (!line.startsWith('sim ')) return;
      const answer = line.slice(4);
      waiting.shift()?.(answer);
    });
  });
}

// What the feature tests share: waits on a text, the simulator's stored report and call counts, and
// a page opened on the console whose connect flow has taken the simulated receiver.
const WAIT = { polling: 50, timeout: 15000 };

export const textOfIdIs = (page, id, text) => page.waitForFunction(([i, t]) => document.getElementById(i)?.textContent === t,
  [id, text], WAIT);
export const textOfIs = (page, selector, text) => page.waitForFunction(([s, t]) => document.querySelector(s)?.textContent === t,
  [selector, text], WAIT);
export const simReport = (page, report) => page.evaluate((r) => window.__WVHOST__.invoke('test_host_sim_report', { report: r }), report);
export const simSends = (page, report) => page.evaluate((r) => window.__WVHOST__.invoke('test_host_sim_calls', { op: 'send', report: r }), report);

// `caps` is the `sim caps` line's bytes; `hash` the route to open. Resolves once "连接成功" shows.
export async function openConnectedPage({ caps, hash = '' }) {
  const host = await startSimHost();
  const answer = await host.sim(`caps ${caps}`);
  if (answer !== 'ok') throw new Error(`sim caps ${caps}: ${answer}`);
  const browser = await launchChromium();
  const page = await browser.newPage();
  const errors = [];
  page.on('pageerror', (error) => errors.push(error.message));
  await page.goto(`${host.url}${hash}`);
  await textOfIdIs(page, 'result', '连接成功');
  return { host, browser, page, errors, close: async () => { await browser.close(); await host.stop(); } };
}
