// Idle cost of the shipped console: starts it under a virtual display with scratch folders (no
// receiver attached), lets it settle (with the window open, counted from the moment the web
// engine's page process exists: on a loaded machine it can take many seconds to come up, and
// its first frames compile shaders for a long while), then reads the CPU time of its whole process tree over a
// window of wall time and each thread's wake-ups (context switches) and run time in that window. Runs the
// window-open start and the `--background` start, one after the other; with --compare=OTHER_BUILD
// (may be given more than once) each measurement runs for that build right after this one
// (paired, same machine load).
//   node bench/idle_cpu.mjs [BUILD_DIR] [--settle=S] [--window=S] [--compare=OTHER_BUILD_DIR]
//                           [--only=window|background] [--rounds=N]
// --rounds repeats the (paired) measurements N times, interleaved, and ends with a summary of
// each build's whole-tree figures and the load average at the start of each round.
import { spawn } from 'node:child_process';
import { existsSync, mkdtempSync, readFileSync, readdirSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join, resolve } from 'node:path';

const args = process.argv.slice(2);
const opt = (name, fallback) => {
  const a = args.find((x) => x.startsWith(`--${name}=`));
  return a ? Number(a.split('=')[1]) : fallback;
};
const buildDir = resolve(args.find((a) => !a.startsWith('--')) ?? process.env.TOVREN_BUILD_DIR ?? 'build');
const settleS = opt('settle', 20);
const windowS = opt('window', 60);
const compared = args.filter((a) => a.startsWith('--compare=')).map((a) => resolve(a.split('=')[1]));
const programs = [buildDir, ...compared]
  .map((dir) => join(dir, 'tovren-console'));
for (const p of programs) if (!existsSync(p)) throw new Error(`${p} is missing: build tovren-console`);
const ticksPerS = 100;  // USER_HZ on Linux
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

function read(path) {
  try { return readFileSync(path, 'utf8'); } catch { return null; }
}

// Fields after the command name of /proc/.../stat (state is field 3).
function statFields(path) {
  const text = read(path);
  if (!text) return null;
  return text.slice(text.lastIndexOf(')') + 2).split(' ');
}

function processTree(root) {
  const parent = new Map();
  for (const name of readdirSync('/proc')) {
    if (!/^\d+$/.test(name)) continue;
    const f = statFields(`/proc/${name}/stat`);
    if (f) parent.set(Number(name), Number(f[1]));
  }
  const tree = [root];
  for (let i = 0; i < tree.length; i++) {
    for (const [pid, ppid] of parent) if (ppid === tree[i]) tree.push(pid);
  }
  return tree;
}

// CPU ticks of every process of the tree (a process's own count keeps the time of its threads
// that have ended, such as short-lived workers), and the context switches of every thread now
// running, by "pid/tid".
function sample(root) {
  const threads = new Map();
  const processes = new Map();
  for (const pid of processTree(root)) {
    const pf = statFields(`/proc/${pid}/stat`);
    if (pf) processes.set(pid, { name: (read(`/proc/${pid}/comm`) ?? '?').trim(), ticks: Number(pf[11]) + Number(pf[12]) });
    let tids = [];
    try { tids = readdirSync(`/proc/${pid}/task`); } catch { continue; }
    for (const tid of tids) {
      const f = statFields(`/proc/${pid}/task/${tid}/stat`);
      const status = read(`/proc/${pid}/task/${tid}/status`);
      if (!f || !status) continue;
      const field = (key) => Number((status.match(new RegExp(`^${key}:\\s+(\\d+)`, 'm')) ?? [0, 0])[1]);
      threads.set(`${pid}/${tid}`, {
        name: (read(`/proc/${pid}/task/${tid}/comm`) ?? '?').trim(),
        process: (read(`/proc/${pid}/comm`) ?? '?').trim(),
        switches: field('voluntary_ctxt_switches') + field('nonvoluntary_ctxt_switches'),
        // Run time in ns (schedstat's first field): finer than the 10 ms ticks of stat.
        runNs: Number((read(`/proc/${pid}/task/${tid}/schedstat`) ?? '0').split(' ')[0]) || 0,
      });
    }
  }
  return { threads, processes };
}

async function measure(program, label, extraArgs) {
  const scratch = mkdtempSync(join(tmpdir(), 'tovren-idle-'));
  const env = { ...process.env, HOME: join(scratch, 'home'), XDG_CONFIG_HOME: join(scratch, 'c'),
    XDG_DATA_HOME: join(scratch, 'd'), XDG_CACHE_HOME: join(scratch, 'k'), XDG_STATE_HOME: join(scratch, 's'),
    XDG_RUNTIME_DIR: scratch };
  const child = spawn(program, extraArgs, { env, stdio: 'ignore' });
  try {
    if (!extraArgs.includes('--background')) {
      const started = Date.now();
      const hasPage = () => processTree(child.pid).some((pid) => (read(`/proc/${pid}/comm`) ?? '').startsWith('WebKitWebProces'));
      while (!hasPage() && Date.now() - started < 120000 && child.exitCode === null) await sleep(250);
      console.log(`${label}: the page process came up ${((Date.now() - started) / 1000).toFixed(1)} s after the start`);
    }
    await sleep(settleS * 1000);
    if (child.exitCode !== null) throw new Error(`${label}: the console ended early (${child.exitCode})`);
    const before = sample(child.pid);
    const t0 = process.hrtime.bigint();
    await sleep(windowS * 1000);
    const after = sample(child.pid);
    const seconds = Number(process.hrtime.bigint() - t0) / 1e9;
    let ticks = 0;
    const perProcess = new Map();
    for (const [pid, a] of after.processes) {
      const t = a.ticks - (before.processes.get(pid)?.ticks ?? 0);
      ticks += t;
      perProcess.set(a.name, (perProcess.get(a.name) ?? 0) + t);
    }
    const rows = [];
    for (const [key, a] of after.threads) {
      const b = before.threads.get(key) ?? { switches: 0, runNs: 0 };
      rows.push({ thread: `${a.process}:${a.name}`, wakeupsPerS: (a.switches - b.switches) / seconds,
        cpuShare: (a.runNs - b.runNs) / 1e7 / seconds });
    }
    rows.sort((x, y) => y.cpuShare - x.cpuShare || y.wakeupsPerS - x.wakeupsPerS);
    const processes = after.processes.size;
    const share = (t) => `${(100 * t / ticksPerS / seconds).toFixed(3)} %`;
    console.log(`\n${program} ${label}: ${share(ticks)} of a core over ${seconds.toFixed(1)} s ` +
      `(${processes} processes, ${after.threads.size} threads)`);
    for (const [name, t] of perProcess) console.log(`  process ${name.padEnd(28)} ${share(t).padStart(10)}`);
    for (const r of rows) {
      if (r.wakeupsPerS > 0) {
        console.log(`  ${r.thread.padEnd(36)} ${r.wakeupsPerS.toFixed(2).padStart(8)} wake-ups/s ${r.cpuShare.toFixed(4).padStart(9)} % of a core`);
      }
    }
    const idle = rows.filter((r) => r.wakeupsPerS === 0).length;
    console.log(`  (${idle} threads without a wake-up)`);
    return 100 * ticks / ticksPerS / seconds;
  } finally {
    child.kill('SIGKILL');
    await sleep(300);
    rmSync(scratch, { recursive: true, force: true });
  }
}

let xvfb = null;
if (!process.env.DISPLAY) {
  const display = `:${150 + (process.pid % 100)}`;
  xvfb = spawn('Xvfb', [display, '-screen', '0', '1920x1080x24', '-nolisten', 'tcp'], { stdio: 'ignore' });
  process.env.DISPLAY = display;
  for (let i = 0; i < 50 && !existsSync(`/tmp/.X11-unix/X${display.slice(1)}`); i++) await sleep(100);
}
try {
  const only = args.find((a) => a.startsWith('--only='))?.split('=')[1];
  const modes = [['window', 'window open', []], ['background', '--background', ['--background']]]
    .filter(([key]) => !only || key === only);
  const rounds = opt('rounds', 1);
  const summary = [];
  for (const [, label, extra] of modes) {
    for (let round = 0; round < rounds; round++) {
      const load = readFileSync('/proc/loadavg', 'utf8').split(' ')[0];
      for (const program of programs) summary.push({ label, program, round, load, share: await measure(program, label, extra) });
    }
  }
  if (rounds > 1) {
    console.log('\nsummary (whole tree, % of a core; load average at the start of the round):');
    for (const r of summary) console.log(`  ${r.label.padEnd(12)} round ${r.round + 1}  load ${r.load.padStart(6)}  ${r.share.toFixed(3).padStart(8)} %  ${r.program}`);
  }
} finally {
  if (xvfb) xvfb.kill();
}
