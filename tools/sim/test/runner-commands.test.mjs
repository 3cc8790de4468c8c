// Runner commands queued for a machine through the server: statuses through to the end, results
// handed out once, expiry for a machine that never picks them up, and the same commands carried
// out by the stand-in runner on this machine.
import assert from 'node:assert/strict';
import { mkdirSync, readFileSync } from 'node:fs';
import { join } from 'node:path';
import { describe, test } from 'node:test';
import { enrolledHome, eventually, startRunner, startSim } from './lib/harness.mjs';

const TERMINAL = ['succeeded', 'failed', 'expired', 'cancelled'];

async function queue(sim, token, runnerId, kind, payload = {}) {
  const r = await sim.req(`/api/runners/${runnerId}/commands`, { method: 'POST', token, body: { kind, payload } });
  assert.equal(r.status, 201, r.text);
  return r.json.command;
}

/** Waits by listing, as the app does for machine controls; returns the ended record. */
async function waitByList(sim, token, runnerId, id, timeoutMs = 5000) {
  return eventually(async () => {
    const list = (await sim.req(`/api/runners/${runnerId}/commands?limit=50`, { token })).json.commands;
    const c = list.find((x) => x.id === id);
    return c && TERMINAL.includes(c.status) ? c : undefined;
  }, { timeoutMs, what: `command ${id} to end`, context: sim.context });
}

describe('runner commands', () => {
  test('a command goes from "queued" to "succeeded"; its result is handed out once by id, then null', async (t) => {
    const sim = await startSim(t, { timeScale: 0 });
    const token = await sim.token();
    const queued = await queue(sim, token, 'r_build', 'harness_status', { harness: 'claude' });
    assert.equal(queued.status, 'queued');
    assert.equal(queued.result, null);
    const ended = await waitByList(sim, token, 'r_build', queued.id);
    assert.equal(ended.status, 'succeeded');
    assert.deepEqual(ended.result, { loggedIn: false, email: null }, 'lists show the result');
    const first = await sim.req(`/api/runners/r_build/commands/${queued.id}`, { token });
    assert.deepEqual(first.json.command.result, { loggedIn: false, email: null });
    const second = await sim.req(`/api/runners/r_build/commands/${queued.id}`, { token });
    assert.equal(second.json.command.status, 'succeeded');
    assert.equal(second.json.command.result, null, 'handed out once');
  });

  test('sign-in on another machine: start gives a page with a code, submitting it signs the agent in, sign-out undoes it', async (t) => {
    const sim = await startSim(t, { timeScale: 0 });
    const token = await sim.token();
    const start = await waitByList(sim, token, 'r_build', (await queue(sim, token, 'r_build', 'harness_login_start', { harness: 'claude' })).id);
    const page = await (await fetch(start.result.url)).text();
    const code = /id="code">([^<]+)</.exec(page)[1];
    const wrong = await waitByList(sim, token, 'r_build', (await queue(sim, token, 'r_build', 'harness_login_submit', { code: 'sim-wrong' })).id);
    assert.deepEqual(wrong.result, { loggedIn: false, email: null });
    const right = await waitByList(sim, token, 'r_build', (await queue(sim, token, 'r_build', 'harness_login_submit', { code })).id);
    assert.deepEqual(right.result, { loggedIn: true, email: 'sam@example.com' });
    const status = await waitByList(sim, token, 'r_build', (await queue(sim, token, 'r_build', 'harness_status', { harness: 'claude' })).id);
    assert.equal(status.result.loggedIn, true);
    const out = await waitByList(sim, token, 'r_build', (await queue(sim, token, 'r_build', 'harness_logout', { harness: 'claude' })).id);
    assert.deepEqual(out.result, { loggedIn: false, email: null });
  });

  test('folder listings, self-update, conversations, and the failures a machine reports', async (t) => {
    const sim = await startSim(t, { timeScale: 0 });
    const token = await sim.token();
    const run = async (runnerId, kind, payload) => waitByList(sim, token, runnerId, (await queue(sim, token, runnerId, kind, payload)).id);
    const cases = [
      ['r_build', 'list_dir', {}, 'succeeded', { path: '/home/sam', parent: '/home', entries: [{ name: 'src', hidden: false }, { name: '.cache', hidden: true }] }],
      ['r_build', 'list_dir', { path: '/home/sam/src' }, 'succeeded', { path: '/home/sam/src', parent: '/home/sam', entries: [{ name: 'api', hidden: false }, { name: 'web', hidden: false }] }],
      ['r_build', 'list_dir', { path: '/nowhere' }, 'failed', 'cannot list /nowhere: ENOENT'],
      ['r_old', 'self_update', {}, 'succeeded', { status: 'updated', version: '1.42.0' }],
      ['r_build', 'self_update', {}, 'succeeded', { status: 'current', reason: 'runner 1.42.0 is the newest version' }],
      ['r_old', 'native_session_list', { harness: 'claude' }, 'failed', 'unknown command kind: native_session_list'],
      ['r_build', 'harness_login_start', { harness: 'codex' }, 'failed', 'codex is not installed on this machine'],
    ];
    for (const [runnerId, kind, payload, status, expected] of cases) {
      const c = await run(runnerId, kind, payload);
      assert.equal(c.status, status, `${kind} on ${runnerId}: ${JSON.stringify(c)}`);
      if (status === 'succeeded') assert.deepEqual(c.result, expected);
      else assert.equal(c.error, expected);
    }
    const page = await run('r_build', 'native_session_list', { harness: 'claude', limit: 2 });
    assert.equal(page.result.sessions.length, 2);
    assert.equal(page.result.cursor, '2');
    const read = await run('r_build', 'native_session_read', { harness: 'claude', id: page.result.sessions[0].id });
    assert.ok(read.result.events.length > 0);
    assert.equal(typeof read.result.title, 'string');
  });

  test('a command for a machine that never picks it up expires', async (t) => {
    const sim = await startSim(t, { timeScale: 0, commandTtlMs: 300 });
    const token = await sim.token();
    const c = await queue(sim, token, 'r_gone', 'harness_status', { harness: 'claude' });
    await new Promise((ok) => setTimeout(ok, 100));
    assert.equal((await sim.req(`/api/runners/r_gone/commands/${c.id}`, { token })).json.command.status, 'queued');
    const ended = await waitByList(sim, token, 'r_gone', c.id);
    assert.equal(ended.status, 'expired');
  });

  test('malformed commands get a 400 naming what is wrong; other people’s machines a 403', async (t) => {
    const sim = await startSim(t);
    const token = await sim.token();
    const cases = [
      [{ kind: 'reboot', payload: {} }, /unknown command kind "reboot"/],
      [{ kind: 'harness_status' }, /`payload` is required/],
      [{ kind: 'harness_status', payload: {} }, /payload of harness_status: `harness` is required/],
      [{ kind: 'harness_login_submit', payload: { code: ' sim-1 ' } }, /`code` must be trimmed/],
      [{ kind: 'list_dir', payload: { path: '' } }, /`path` must be a non-empty string/],
      [{ kind: 'self_update', payload: { force: true } }, /unknown field `force`/],
      [{ kind: 'native_session_list', payload: { harness: 'claude', cursor: null } }, /`cursor` must be a non-empty string/],
      [{ kind: 'native_session_read', payload: { harness: 'claude' } }, /`id` is required/],
    ];
    for (const [body, message] of cases) {
      const r = await sim.req('/api/runners/r_build/commands', { method: 'POST', token, body });
      assert.equal(r.status, 400, JSON.stringify(body));
      assert.match(r.json.error, message);
    }
    const foreign = await sim.req('/api/runners/r_dana/commands', { method: 'POST', token, body: { kind: 'harness_status', payload: { harness: 'claude' } } });
    assert.equal(foreign.status, 403);
    assert.equal((await sim.req('/api/runners/r_build/commands', { token })).status, 400, 'the list needs a limit');
    assert.equal((await sim.req('/api/runners/r_build/commands/c_nope', { token })).status, 404);
  });

  test('the stand-in runner carries out commands for this machine with the real file system and its conversations', async (t) => {
    const sim = await startSim(t, { timeScale: 0 });
    const home = await enrolledHome(t, sim);
    mkdirSync(join(home, 'projects'));
    const runner = startRunner(t, sim, home, { env: { TARVEL_SIM_AGENTS: 'claude' } });
    await runner.waitFor((e) => e.type === 'online');
    const { runnerId } = JSON.parse(readFileSync(join(home, '.tarvel-runner.json'), 'utf8'));
    const token = await sim.token();

    const listing = await waitByList(sim, token, runnerId, (await queue(sim, token, runnerId, 'list_dir', {})).id);
    assert.equal(listing.status, 'succeeded', listing.error);
    assert.equal(listing.result.path, home);
    assert.deepEqual(listing.result.entries.find((e) => e.name === 'projects'), { name: 'projects', hidden: false });
    assert.deepEqual(listing.result.entries.find((e) => e.name === '.tarvel'), { name: '.tarvel', hidden: true }, 'the work folder the runner made');

    const convs = await waitByList(sim, token, runnerId, (await queue(sim, token, runnerId, 'native_session_list', { harness: 'claude', query: 'nightly' })).id);
    assert.deepEqual(convs.result.sessions.map((s) => s.title), ['Why is the nightly build slow?']);

    const start = await waitByList(sim, token, runnerId, (await queue(sim, token, runnerId, 'harness_login_start', { harness: 'claude' })).id);
    const code = /id="code">([^<]+)</.exec(await (await fetch(start.result.url)).text())[1];
    const from = runner.events.length;
    const done = await waitByList(sim, token, runnerId, (await queue(sim, token, runnerId, 'harness_login_submit', { code })).id);
    assert.deepEqual(done.result, { loggedIn: true, email: 'you@example.com' });
    const auth = await runner.waitFor((e) => e.type === 'claude:auth', { from, what: 'the app to hear about the sign-in' });
    assert.equal(auth.loggedIn, true);
  });
});
