// The test programs keep every folder of a run in their own scratch folders. With HOME pointing
// at an empty folder and every XDG_* variable unset, the test host (logging an entry and
// exporting the log) and the console test build (a whole page check) leave that folder empty.
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { mkdtempSync, readdirSync, readFileSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { createInterface } from 'node:readline';
import { after, before, describe, test } from 'node:test';

import { buildFile } from './lib/harness.mjs';

// Every file under `dir`, relative to it.
function tree(dir, prefix = '') {
  return readdirSync(dir, { withFileTypes: true }).flatMap((e) =>
    e.isDirectory() ? [prefix + e.name + '/', ...tree(join(dir, e.name), `${prefix}${e.name}/`)] : [prefix + e.name]);
}

function exited(child, ms) {
  return new Promise((resolve, reject) => {
    const timer = setTimeout(() => { child.kill('SIGKILL'); reject(new Error('did not end')); }, ms);
    child.once('error', reject);
    child.once('exit', (code) => { clearTimeout(timer); resolve(code); });
  });
}

describe('test programs with an empty home and no XDG folders', { timeout: 120000 }, () => {
  let home;
  let out;
  let env;
  before(() => {
    home = mkdtempSync(join(tmpdir(), 'tovren-home-'));
    out = mkdtempSync(join(tmpdir(), 'tovren-home-out-'));
    env = { ...process.env, HOME: home };
    for (const key of Object.keys(env)) if (key.startsWith('XDG_')) delete env[key];
    // Without a session bus the bus library would start one and note it in HOME.
    if (!env.DBUS_SESSION_BUS_ADDRESS) env.DBUS_SESSION_BUS_ADDRESS = `unix:path=${join(out, 'no-bus')}`;
  });
  after(() => {
    rmSync(home, { recursive: true, force: true });
    rmSync(out, { recursive: true, force: true });
  });

  test('the test host logs and exports outside the home', async () => {
    const exportFile = join(out, 'export.log');
    const child = spawn(buildFile('tovren-test-host'), [`--export-path=${exportFile}`],
      { env, stdio: ['pipe', 'pipe', 'inherit'] });
    const ended = exited(child, 60000);
    const [port, token] = await new Promise((resolve) => {
      createInterface({ input: child.stdout }).once('line', (line) => resolve(line.split(' ')));
    });
    const invoke = async (name, args) => {
      const res = await fetch(`http://127.0.0.1:${port}/${token}/__bridge/invoke`, {
        method: 'POST', headers: { origin: `http://127.0.0.1:${port}` }, body: JSON.stringify({ name, args }),
      });
      const body = await res.json();
      assert.equal(body.ok, true, JSON.stringify(body));
      return body.value;
    };
    await invoke('diagnostics_record',
      { entries: [{ time: new Date().toISOString(), level: 'info', event: 'clean.home', data: {} }] });
    await invoke('diagnostics_export', {});  // answered after the writer has written the entry
    child.stdin.end('quit\n');
    assert.equal(await ended, 0);
    assert.match(readFileSync(exportFile, 'utf8'), /"event":"clean\.home"/);
    assert.deepEqual(tree(home), []);
  });

  test('the console test build runs its page check outside the home', async () => {
    const program = buildFile('tovren-console-testbuild');
    const args = [`--page-check=${join(out, 'check.json')}`, '--sim-receiver'];
    const [command, argv] = env.DISPLAY ? [program, args] : ['xvfb-run', ['-a', program, ...args]];
    assert.equal(await exited(spawn(command, argv, { env, stdio: ['ignore', 'inherit', 'inherit'] }), 90000), 0);
    assert.equal(JSON.parse(readFileSync(join(out, 'check.json'), 'utf8')).app.origin, 'wvhost://localhost');
    assert.deepEqual(tree(home), []);
  });
});
