// Start-up cost of the page host: process start to the first page command round trip in the real
// window, and resident memory after load (the UI process and the web engine's child processes),
// side by side with a blank WebKitGTK page started the same way, in interleaved rounds (5, or
// TOVREN_BENCH_ROUNDS); prints the medians and the median ratio of the start times.
// Two console sides: the shipped program's start with its setup (the test build's
// --shipped-setup), and the test build's bare page host (no setup), which shows what setup adds.
// A second blank page takes the console's web view settings, so that the pages' own cost shows
// apart from what the settings save. Prints the machine's load average at each round too.
//   node bench/page_host_startup.mjs [BUILD_DIR]      (starts its own Xvfb when DISPLAY is unset)
import { spawn } from 'node:child_process';
import { existsSync, mkdtempSync, readFileSync } from 'node:fs';
import { loadavg, tmpdir } from 'node:os';
import { join, resolve } from 'node:path';

const buildDir = resolve(process.argv[2] ?? process.env.TOVREN_BUILD_DIR ?? 'build');
const program = join(buildDir, 'tovren-console-testbuild');
if (!existsSync(program)) throw new Error(`${program} is missing: build tovren-console-testbuild`);
const scratch = mkdtempSync(join(tmpdir(), 'tovren-bench-'));
const env = { ...process.env, XDG_CONFIG_HOME: join(scratch, 'c'), XDG_DATA_HOME: join(scratch, 'd'),
  XDG_CACHE_HOME: join(scratch, 'k'), XDG_RUNTIME_DIR: scratch };

let xvfb = null;
if (!env.DISPLAY) {
  const display = `:${100 + (process.pid % 100)}`;
  xvfb = spawn('Xvfb', [display, '-screen', '0', '1920x1080x24', '-nolisten', 'tcp'], { stdio: 'ignore' });
  env.DISPLAY = display;
  for (let i = 0; i < 50 && !existsSync(`/tmp/.X11-unix/X${display.slice(1)}`); i++) {
    await new Promise((r) => setTimeout(r, 100));
  }
}

async function run(label, args) {
  const file = join(scratch, `${label}.json`);
  const spawned = process.hrtime.bigint();  // CLOCK_MONOTONIC, as the program's steady clock
  const code = await new Promise((done) => {
    const child = spawn(program, [`--bench=${file}`, ...args], { env, stdio: 'inherit' });
    const timer = setTimeout(() => child.kill('SIGKILL'), 60000);
    child.once('exit', (c) => { clearTimeout(timer); done(c); });
  });
  if (code !== 0) throw new Error(`${label} run failed with ${code}`);
  const r = JSON.parse(readFileSync(file, 'utf8'));
  return {
    startToRoundTripMs: Number(BigInt(r.roundTripNs) - spawned) / 1e6,
    mainToRoundTripMs: (r.roundTripNs - r.mainStartNs) / 1e6,
    uiRssMb: r.uiRssKb / 1024,
    webRssMb: r.childRssKb / 1024,
    domInteractiveMs: r.timing?.domInteractive ?? NaN,
    loadEventEndMs: r.timing?.loadEventEnd ?? NaN,
  };
}

const rounds = Number(process.env.TOVREN_BENCH_ROUNDS ?? 5);
const median = (xs) => {
  const s = [...xs].sort((a, b) => a - b);
  return s.length % 2 ? s[(s.length - 1) / 2] : (s[s.length / 2 - 1] + s[s.length / 2]) / 2;
};
try {
  // Interleaved rounds, so both sides see the same machine load; medians per side.
  const blanks = [];
  const settingsBlanks = [];
  const shippedRuns = [];
  const pagesRuns = [];
  const loads = [];
  for (let i = 0; i < rounds; i++) {
    loads.push(loadavg()[0].toFixed(1));
    blanks.push(await run('blank', ['--blank']));
    settingsBlanks.push(await run('blank-settings', ['--blank', '--console-settings']));
    shippedRuns.push(await run('shipped', ['--shipped-setup']));
    pagesRuns.push(await run('pages', []));
  }
  const rows = [
    ['process start → first round trip (ms)', 'startToRoundTripMs'],
    ['main() → first round trip (ms)', 'mainToRoundTripMs'],
    ['UI process resident (MB)', 'uiRssMb'],
    ['web engine processes resident (MB)', 'webRssMb'],
    ['page: DOM interactive (ms from navigation)', 'domInteractiveMs'],
    ['page: load event end (ms from navigation)', 'loadEventEndMs'],
  ];
  console.log(`medians of ${rounds} interleaved rounds; load average (1 min) at each round: ${loads.join(' ')}`);
  console.log(`${'measure'.padEnd(44)}${'blank page'.padStart(12)}${'shipped'.padStart(12)}${'difference'.padStart(12)}` +
    `${'bare host'.padStart(12)}${'blank, ours'.padStart(13)}`);
  for (const [name, key] of rows) {
    const f = (v, w = 12) => (Number.isNaN(v) ? '—' : v.toFixed(1)).padStart(w);
    const b = median(blanks.map((r) => r[key]));
    const s = median(shippedRuns.map((r) => r[key]));
    const p = median(pagesRuns.map((r) => r[key]));
    const o = median(settingsBlanks.map((r) => r[key]));
    console.log(`${name.padEnd(44)}${f(b)}${f(s)}${f(s - b)}${f(p)}${f(o, 13)}`);
  }
  const ratio = (runs) => median(runs.map((r, i) => r.startToRoundTripMs / blanks[i].startToRoundTripMs)).toFixed(2);
  console.log(`start ratio shipped / blank, median of the rounds' ratios: ${ratio(shippedRuns)}`);
  console.log(`start ratio bare host / blank, median of the rounds' ratios: ${ratio(pagesRuns)}`);
} finally {
  if (xvfb) xvfb.kill();
}
