// The native commands as the page calls them: the bridge refuses a call that lacks a required
// argument and names it, and a relay reaches the running runner (the simulated runner of the
// test build, enrolled against a server that cannot be reached) as one control line, which it
// answers with an event.
import { describe, it } from 'node:test';
import assert from 'node:assert/strict';
import { writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { sleep, useApp } from './lib/harness.mjs';

const LOG = process.env.TARVEL_E2E_LOG || undefined;

describe('native commands from the page', { timeout: 120000 }, () => {
  const app = useApp({
    log: LOG,
    name: 'tarvel-commands',
    prepareHome: (sandbox) => {
      writeFileSync(
        join(sandbox.HOME, '.tarvel-runner.json'),
        JSON.stringify({ apiKey: 'e2e-key', server: 'http://127.0.0.1:9', runnerId: 'run_e2e', name: 'e2e' }),
        { mode: 0o600 },
      );
    },
  });

  it('a missing required argument is refused with its name and the command', async () => {
    for (const [cmd, arg] of [['kill_job', 'jobId'], ['write_runner_config', 'result'], ['claude_login_submit', 'code'],
      ['enroll_with_token', 'server']]) {
      const refused = await app().invokeResult(cmd, {});
      assert.equal(refused.ok, false, cmd);
      assert.ok(refused.message.startsWith(`invalid args \`${arg}\` for command \`${cmd}\`: `), refused.message);
    }
  });

  it('reads the enrolled home without its API key', async () => {
    // The page starts the runner of an enrolled machine, and the runner adds its capabilities.
    const { capabilities, ...config } = await app().invoke('runner_config');
    assert.deepEqual(config, { enrolled: true, server: 'http://127.0.0.1:9', runnerId: 'run_e2e', name: 'e2e' });
    assert.ok(capabilities === undefined || typeof capabilities === 'object', JSON.stringify(capabilities));
    assert.ok(!JSON.stringify(capabilities ?? {}).includes('e2e-key'));
  });

  it('claude_login_start with harness null reaches the runner as the claude line', async () => {
    // The page starts the runner of this enrolled machine; stop it to see the refusal first.
    for (const end = Date.now() + 10000; !(await app().invoke('runner_running')) && Date.now() < end;) await sleep(100);
    await app().invoke('stop_runner');
    assert.deepEqual(await app().invokeResult('claude_login_start', { harness: null }), {
      ok: false,
      message: 'runner is not running',
    });
    await app().execute(
      'window.__runnerEvents = []; window.__shell.listen("runner://event", (p) => window.__runnerEvents.push(p));',
    );
    await app().invoke('start_runner');
    assert.equal(await app().invoke('claude_login_start', { harness: null }), null);
    // The simulated runner answers a sign-in start for a harness with an event naming it.
    // Handed back as text: an object with an `error` key would read as a WebDriver error.
    const answer = JSON.parse(await app().waitFor(
      'const e = (window.__runnerEvents || []).find((x) => x && x.type && x.type.startsWith("claude:login"));'
        + ' return e ? JSON.stringify(e) : null;',
      15000,
    ));
    assert.equal(answer.harness, 'claude', JSON.stringify(answer));
    await app().invoke('stop_runner');
  });
});
