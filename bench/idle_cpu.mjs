// Idle cost of the shipped console: starts it under a virtual display with scratch folders (no
// receiver attached), lets it settle, then reads the CPU time of its whole process tree over a
// window of wall time and each thread's wake-ups (context switches) in that window. Runs the
// window-open start and the `--background` start, one after the other.
//   node bench/idle_cpu.mjs [BUILD_DIR] [--settle=S] [--window=S]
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
const settleS = opt('settle', 10);
const windowS = opt('window', 60);
const program = join(buildDir, 'tovren-console');
if (!existsSync(program)) throw new Error(`${program} is missing: build tovren-console`);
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

// CPU ticks and context switches of every thread of the tree, by "pid/tid".
function sample(root) {
  const threads = new Map();
  for (const pid of processTree(root)) {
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
        ticks: Number(f[11]) + Number(f[12]),
        switches: field('voluntary_ctxt_switches') + field('nonvoluntary_ctxt_switches'),
      });
    }
  }
  return threads;
}

async function measure(label, extraArgs) {
  const scratch = mkdtempSync(join(tmpdir(), 'tovren-idle-'));
  const env = { ...process.env, HOME: join(scratch, 'home'), XDG_CONFIG_HOME: join(scratch, 'c'),
    XDG_DATA_HOME: join(scratch, 'd'), XDG_CACHE_HOME: join(scratch, 'k'), XDG_STATE_HOME: join(scratch, 's'),
    XDG_RUNTIME_DIR: scratch };
  const child = spawn(program, extraArgs, { env, stdio: 'ignore' });
  try {
    await sleep(settleS * 1000);
    if (child.exitCode !== null) throw new Error(`${label}: the console ended early (${child.exitCode})`);
    const before = sample(child.pid);
    const t0 = process.hrtime.bigint();
    await sleep(windowS * 1000);
    const after = sample(child.pid);
    const seconds = Number(process.hrtime.bigint() - t0) / 1e9;
    let ticks = 0;
    const rows = [];
    for (const [key, a] of after) {
      const b = before.get(key) ?? { ticks: 0, switches: 0 };
      ticks += a.ticks - b.ticks;
      rows.push({ thread: `${a.process}:${a.name}`, wakeupsPerS: (a.switches - b.switches) / seconds });
    }
    rows.sort((x, y) => y.wakeupsPerS - x.wakeupsPerS);
    const processes = new Set([...after.keys()].map((k) => k.split('/')[0])).size;
    console.log(`\n${label}: ${(100 * ticks / ticksPerS / seconds).toFixed(3)} % of a core over ${seconds.toFixed(1)} s ` +
      `(${processes} processes, ${after.size} threads)`);
    for (const r of rows) {
      if (r.wakeupsPerS > 0) console.log(`  ${r.thread.padEnd(36)} ${r.wakeupsPerS.toFixed(2).padStart(8)} wake-ups/s`);
    }
    const idle = rows.filter((r) => r.wakeupsPerS === 0).length;
    console.log(`  (${idle} threads without a wake-up)`);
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
  await measure('window open', []);
  await measure('--background', ['--background']);
} finally {
  if (xvfb) xvfb.kill();
}
