// The test host with its simulated receiver, driven through its control lines: `sim(line)` sends
// "sim LINE" and resolves to the host's answer ("ok" or the reason it refused).
import { spawn } from 'node:child_process';
import { createInterface } from 'node:readline';

import { buildFile, privateEnv } from './harness.mjs';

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
