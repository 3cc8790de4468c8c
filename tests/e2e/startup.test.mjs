// How the app starts in the settings launchers and shells leave it in: with its standard streams
// closed, with no display at all (directly and through `make run`'s script), and as a second
// launch while the running instance is stopped.
import { describe, it } from 'node:test';
import assert from 'node:assert/strict';
import { readlinkSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import {
  defaultAppPath, freePort, makeSandbox, removeSandbox, repoRoot, sealedEnv, spawnTracked, useApp, withTimeout,
} from './lib/harness.mjs';

const LOG = process.env.TARVEL_E2E_LOG || undefined;
const BUILD_LINE = 'error while building tarvel application: cannot open the display';
const NO_SESSION =
  'no graphical session was found (neither DISPLAY nor WAYLAND_DISPLAY is set): ' +
  'start it from your desktop session, or under xvfb-run for headless use';

/** Runs `program` with `args` in a sandbox of its own; resolves {code, stderr, stdout}. */
async function runAlone(program, args, env, timeoutMs = 30000) {
  const sandbox = makeSandbox('tarvel-startup-');
  try {
    const child = spawnTracked(program, args, { env: sealedEnv(sandbox, env), cwd: sandbox.HOME });
    const info = await withTimeout(child.exited, timeoutMs, `${program} to end`);
    return { code: info.code, stderr: child.err.lines, stdout: child.out.lines };
  } finally {
    removeSandbox(sandbox);
  }
}

describe('without a display', { timeout: 90000 }, () => {
  it('says that no graphical session was found, and how to run it', async () => {
    const run = await runAlone(defaultAppPath(), [], { DISPLAY: null, WAYLAND_DISPLAY: null });
    assert.equal(run.code, 1);
    const i = run.stderr.indexOf(BUILD_LINE);
    assert.ok(i >= 0, run.stderr.join('\n'));
    assert.equal(run.stderr[i + 1], NO_SESSION);
  });

  it('names the display it could not reach', async () => {
    const run = await runAlone(defaultAppPath(), [], { DISPLAY: ':987', WAYLAND_DISPLAY: null });
    assert.equal(run.code, 1);
    const i = run.stderr.indexOf(BUILD_LINE);
    assert.ok(i >= 0, run.stderr.join('\n'));
    assert.equal(run.stderr[i + 1],
      'the graphical session (DISPLAY=:987) could not be reached: start it from your desktop session, or under xvfb-run for headless use');
  });

  it('make run\'s script prints the same hint and stops its simulator', async () => {
    const port = await freePort();
    const run = await runAlone(join(repoRoot, 'tools/sim/run-dev.sh'), [defaultAppPath()],
      { DISPLAY: null, WAYLAND_DISPLAY: null, TARVEL_SIM_PORT: port });
    assert.notEqual(run.code, 0);
    const all = run.stderr.concat(run.stdout);
    assert.ok(all.includes(NO_SESSION), all.join('\n'));
    // Nothing answers on the simulator's port any more.
    const answered = await fetch(`http://127.0.0.1:${port}/__sim/health`).then(() => true, () => false);
    assert.equal(answered, false, 'the simulator outlived the app');
  });
});

describe('started with its standard streams closed', { timeout: 120000 }, () => {
  const sandboxDir = makeSandbox('tarvel-closed-').dir;
  const wrapper = join(sandboxDir, 'closed-streams.sh');
  // As some launchers start programs: no standard input, output or error at all.
  writeFileSync(wrapper, `#!/bin/sh\nexec '${defaultAppPath()}' "$@" <&- >&- 2>&-\n`, { mode: 0o755 });
  const app = useApp({ log: LOG, name: 'tarvel-closed', app: wrapper });

  it('has /dev/null as its standard streams and still takes a second launch', async () => {
    for (const fd of [0, 1, 2]) assert.equal(readlinkSync(`/proc/${app().pid}/fd/${fd}`), '/dev/null', `descriptor ${fd}`);
    await app().record('deep-link://open', '__opened');
    const second = await app().launchAgain(['tarvel://open/settings'], { timeoutMs: 15000 });
    assert.deepEqual({ code: second.code, timedOut: second.timedOut }, { code: 0, timedOut: false }, second.stderr);
    await app().waitFor('return (window.__opened || []).includes("tarvel://open/settings")', 10000);
  });
});

describe('a second launch while the running instance is stopped', { timeout: 120000 }, () => {
  const app = useApp({ log: LOG, name: 'tarvel-stopped' });

  it('gives up after a bounded wait with one line, and hands nothing over', async () => {
    process.kill(app().pid, 'SIGSTOP');
    let second;
    try {
      const began = Date.now();
      second = await app().launchAgain(['tarvel://open/inbox'], { timeoutMs: 30000 });
      const took = Date.now() - began;
      assert.equal(second.timedOut, false, 'the second launch waited without limit');
      assert.ok(took < 20000, `it took ${took} ms`);
    } finally {
      process.kill(app().pid, 'SIGCONT');
    }
    assert.notEqual(second.code, 0);
    // Its log lines aside ("[time LEVEL target] …"), it says one thing.
    const lines = second.stderr.split('\n').filter((l) => l.trim() && !/^\[\d{4}-\d\d-\d\dT/.test(l));
    assert.deepEqual(lines, [
      `error while building tarvel application: single instance: another instance (pid ${app().pid}) is running but ` +
        'did not take this launch within 10 s: it may be stopped or hung. Nothing was handed to it; ' +
        `end it (kill ${app().pid}) or try again`,
    ]);
    // Running again, the instance takes later launches; the given-up one never arrives.
    await app().record('deep-link://open', '__opened');
    const later = await app().launchAgain(['tarvel://open/sessions']);
    assert.equal(later.code, 0, later.stderr);
    await app().waitFor('return (window.__opened || []).includes("tarvel://open/sessions")', 10000);
    assert.deepEqual(await app().execute('return window.__opened'), ['tarvel://open/sessions']);
  });
});
