// Shared pieces of the browser tests: the build folder, the test host process, and Chromium.
import { spawn } from 'node:child_process';
import { existsSync, mkdtempSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { delimiter, join, resolve } from 'node:path';
import { createInterface } from 'node:readline';
import { fileURLToPath } from 'node:url';

const root = resolve(fileURLToPath(import.meta.url), '../../../../..');
export const buildDir = process.env.TOVREN_BUILD_DIR ?? join(root, 'build');

export function buildFile(name) {
  const file = join(buildDir, name);
  if (!existsSync(file)) throw new Error(`${file} is missing: build the target ${name} first`);
  return file;
}

// Private XDG folders, so no test touches the user's own.
export function privateEnv(extra = {}) {
  const dir = mkdtempSync(join(tmpdir(), 'tovren-e2e-'));
  return {
    ...process.env,
    XDG_CONFIG_HOME: join(dir, 'config'),
    XDG_DATA_HOME: join(dir, 'data'),
    XDG_CACHE_HOME: join(dir, 'cache'),
    XDG_RUNTIME_DIR: dir,
    ...extra,
  };
}

// Starts the test host; resolves to {port, token, url, emit(event, payload), stop()}.
export function startTestHost(args = []) {
  const child = spawn(buildFile('tovren-test-host'), args, {
    env: privateEnv(),
    stdio: ['pipe', 'pipe', 'inherit'],
  });
  return new Promise((resolvePromise, reject) => {
    const timer = setTimeout(() => reject(new Error('test host did not start')), 20000);
    child.once('error', reject);
    child.once('exit', (code) => reject(new Error(`test host exited with ${code}`)));
    const lines = createInterface({ input: child.stdout });
    lines.once('line', (line) => {
      clearTimeout(timer);
      const [port, token, url] = line.split(' ');
      resolvePromise({
        port: Number(port),
        token,
        url,
        origin: `http://127.0.0.1:${port}`,
        emit: (event, payload) => child.stdin.write(`emit ${event} ${JSON.stringify(payload)}\n`),
        stop: () =>
          new Promise((done) => {
            if (child.exitCode !== null) return done();
            child.removeAllListeners('exit');
            child.once('exit', () => done());
            child.stdin.end('quit\n');
            setTimeout(() => child.kill('SIGKILL'), 5000).unref();
          }),
      });
    });
  });
}

function onPath(name) {
  for (const dir of (process.env.PATH ?? '').split(delimiter)) {
    const file = join(dir, name);
    if (dir && existsSync(file)) return file;
  }
  return null;
}

export async function launchChromium() {
  const { chromium } = await import('playwright-core');
  const executablePath = onPath('chromium');
  if (!executablePath) throw new Error('chromium is not on PATH');
  return chromium.launch({
    executablePath,
    args: ['--disable-gpu', '--disable-quic', '--no-first-run', '--disable-background-networking',
      '--disable-component-update', '--disable-sync'],
  });
}

// The real page's settings view over a test host whose user data lives in `userData`.
export async function openSettingsView(userData) {
  const host = await startTestHost([`--user-data=${userData}`]);
  let browser;
  try {
    browser = await launchChromium();
    const page = await browser.newPage();
    await page.goto(`${host.url}#appsettings`);
    await page.waitForFunction(() => document.documentElement.dataset.dashboard === 'ready', null,
      { polling: 50, timeout: 15000 });
    return { host, browser, page };
  } catch (error) {
    await browser?.close();
    await host.stop();
    throw error;
  }
}
