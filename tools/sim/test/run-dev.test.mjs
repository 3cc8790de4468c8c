// `make run`'s wrapper (run-dev.sh) with a program that reports what it found: --enrolled hands it
// a HOME enrolled with the scenario's token at the simulator it started, enrolls only once, and
// without the flag nothing is enrolled.
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { existsSync, mkdirSync, readFileSync, statSync, writeFileSync } from 'node:fs';
import { createServer } from 'node:net';
import { join } from 'node:path';
import { describe, test } from 'node:test';
import { SIM_DIR, tempHome } from './lib/harness.mjs';

const RUN_DEV = join(SIM_DIR, 'run-dev.sh');

const freePort = () => new Promise((resolve, reject) => {
  const server = createServer();
  server.once('error', reject);
  server.listen(0, '127.0.0.1', () => {
    const { port } = server.address();
    server.close(() => resolve(port));
  });
});

/** Runs run-dev.sh with `args` in the sandbox `home`; resolves {code, stdout, stderr}. */
function runDev(home, port, args) {
  return new Promise((resolve, reject) => {
    const child = spawn('bash', [RUN_DEV, ...args], {
      env: { ...process.env, HOME: home, XDG_DATA_HOME: join(home, 'data'), TARVEL_SIM_PORT: String(port) },
      stdio: ['ignore', 'pipe', 'pipe'],
    });
    let stdout = '';
    let stderr = '';
    child.stdout.on('data', (d) => { stdout += d; });
    child.stderr.on('data', (d) => { stderr += d; });
    const timer = setTimeout(() => child.kill('SIGKILL'), 30000);
    child.on('error', reject);
    child.on('close', (code) => {
      clearTimeout(timer);
      resolve({ code, stdout, stderr });
    });
  });
}

describe('run-dev.sh', () => {
  test('--enrolled enrolls a fresh HOME at its simulator once; without it nothing is enrolled', async (t) => {
    const home = tempHome(t);
    mkdirSync(join(home, 'data'));
    // The program says which enrollment it was started with.
    const app = join(home, 'app.mjs');
    writeFileSync(app, [
      "import { readFileSync } from 'node:fs';",
      "const file = `${process.env.HOME}/.tarvel-runner.json`;",
      "let enrollment = null;",
      "try { enrollment = JSON.parse(readFileSync(file, 'utf8')); } catch {}",
      "console.log(`app: ${JSON.stringify(enrollment && { server: enrollment.server, runnerId: enrollment.runnerId })}`);",
      '',
    ].join('\n'));
    const file = join(home, '.tarvel-runner.json');
    const seen = (run) => JSON.parse(/^app: (.*)$/m.exec(run.stdout)?.[1] ?? 'undefined');

    const plain = await runDev(home, await freePort(), [process.execPath, app]);
    assert.equal(plain.code, 0, plain.stderr);
    assert.equal(seen(plain), null);
    assert.equal(existsSync(file), false);

    const port = await freePort();
    const first = await runDev(home, port, ['--enrolled', process.execPath, app]);
    assert.equal(first.code, 0, first.stderr);
    const enrolled = seen(first);
    assert.equal(enrolled.server, `http://127.0.0.1:${port}`);
    assert.match(enrolled.runnerId, /^r_/);
    assert.equal(statSync(file).mode & 0o777, 0o600);
    assert.match(first.stdout, /\[sim\] .*POST \/api\/runner\/enroll 2\d\d/);

    const again = await runDev(home, port, ['--enrolled', process.execPath, app]);
    assert.equal(again.code, 0, again.stderr);
    assert.deepEqual(seen(again), enrolled, 'an enrolled HOME is left as it is');
    assert.doesNotMatch(again.stdout, /POST \/api\/runner\/enroll/);
    assert.deepEqual(JSON.parse(readFileSync(file, 'utf8')).runnerId, enrolled.runnerId);
  });
});
