// The runner's side of the control channel (JSON lines on its standard input), job kills, and
// what it reports when the server refuses or fails its heartbeats.
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import { join } from 'node:path';
import { describe, test } from 'node:test';
import { enrolledHome, eventually, startRunner, startSim } from './lib/harness.mjs';

async function setup(t, env = {}, simOptions = {}) {
  const sim = await startSim(t, simOptions);
  const home = await enrolledHome(t, sim);
  const runner = startRunner(t, sim, home, { env });
  await runner.waitFor((e) => e.type === 'online');
  const { runnerId } = JSON.parse(readFileSync(join(home, '.tarvel-runner.json'), 'utf8'));
  return { sim, home, runner, runnerId };
}

/** Sends one control line and returns the first event of `type` that follows it. */
async function ask(runner, line, type) {
  const from = runner.events.length;
  runner.send(line);
  return runner.waitFor((e) => e.type === type, { from, what: `${type} after ${JSON.stringify(line)}` });
}

const LONG_JOB = [
  { line: { type: 'job:output', chunk: 'compiling…\n', stream: 'stdout' } },
  { after: 60000, line: { type: 'job:output', chunk: 'never printed\n', stream: 'stdout' } },
];

describe('control lines', () => {
  test('agent sign-in: status, start with a sign-in page, a wrong and a right code, sign-out — kept across restarts', async (t) => {
    const { sim, home, runner } = await setup(t, { TARVEL_SIM_AGENTS: 'claude' });
    assert.deepEqual(pick(await ask(runner, { cmd: 'claude_auth_status', harness: 'claude' }, 'claude:auth')), { harness: 'claude', loggedIn: false, email: null });
    const url = await ask(runner, { cmd: 'claude_login_start', harness: 'claude' }, 'claude:login_url');
    assert.equal(url.harness, 'claude');
    assert.ok(url.url.startsWith(`${sim.url}/sim/agent-login?`));
    const code = /id="code">([^<]+)</.exec(await (await fetch(url.url)).text())[1];

    const wrong = await ask(runner, { cmd: 'claude_login_submit', code: 'sim-"quoted"' }, 'claude:login_error');
    assert.match(wrong.error, /that code was not accepted/);
    const right = await ask(runner, { cmd: 'claude_login_submit', code }, 'claude:auth');
    assert.deepEqual(pick(right), { harness: 'claude', loggedIn: true, email: 'you@example.com' });

    await runner.stop();
    const again = startRunner(t, sim, home, { env: { TARVEL_SIM_AGENTS: 'claude' } });
    const online = await again.waitFor((e) => e.type === 'online');
    assert.equal(online.capabilities.host.claude.authenticated, true, 'the capabilities say so too');
    assert.equal((await ask(again, { cmd: 'claude_auth_status', harness: 'claude' }, 'claude:auth')).loggedIn, true);
    assert.deepEqual(pick(await ask(again, { cmd: 'claude_logout', harness: 'claude' }, 'claude:auth')), { harness: 'claude', loggedIn: false, email: null });
  });

  test('sign-in errors arrive as "claude:login_error" for the harness concerned', async (t) => {
    const { runner } = await setup(t, { TARVEL_SIM_AGENTS: 'claude' });
    const cases = [
      [{ cmd: 'claude_login_submit', code: 'sim-123' }, 'claude', /no sign-in in progress/],
      [{ cmd: 'claude_login_start', harness: 'codex' }, 'codex', /codex is not installed on this machine/],
    ];
    for (const [line, harness, message] of cases) {
      const e = await ask(runner, line, 'claude:login_error');
      assert.equal(e.harness, harness);
      assert.match(e.error, message);
    }
  });

  test('native_sessions answers list, read and live by requestId from the conversation store', async (t) => {
    const { runner } = await setup(t);
    const req = (n, body) => ask(runner, { cmd: 'native_sessions', harness: 'claude', requestId: `native-1-${n}`, ...body }, 'native:result');

    const first = await req(1, { op: 'list', limit: 2 });
    assert.equal(first.requestId, 'native-1-1');
    assert.equal(first.ok, true);
    assert.equal(first.result.sessions.length, 2);
    assert.deepEqual(Object.keys(first.result.sessions[0]), ['id', 'harness', 'title', 'cwd', 'createdAt', 'updatedAt', 'live', 'store']);
    const rest = await req(2, { op: 'list', limit: 2, cursor: first.result.cursor });
    assert.ok(rest.result.sessions.length >= 1);
    assert.equal(rest.result.cursor, null, 'the last page has no cursor');
    const ids = [...first.result.sessions, ...rest.result.sessions].map((s) => s.id);
    assert.equal(new Set(ids).size, ids.length, 'pages do not overlap');

    const longest = [...first.result.sessions, ...rest.result.sessions].find((s) => s.title === 'Tighten the upload retry logic');
    const newest = await req(3, { op: 'read', id: longest.id });
    assert.equal(newest.result.events.length, 20);
    assert.ok(newest.result.cursor);
    const older = await req(4, { op: 'read', id: longest.id, before: newest.result.cursor });
    assert.ok(older.result.events.at(-1).at <= newest.result.events[0].at, 'the older page ends where the newer begins');

    const live = await req(5, { op: 'live', id: '0a9b8c7d-6e5f-4a3b-2c1d-0e9f8a7b6c5d' });
    assert.deepEqual(live.result, { id: '0a9b8c7d-6e5f-4a3b-2c1d-0e9f8a7b6c5d', live: true });
    const missing = await req(6, { op: 'read', id: 'nope' });
    assert.equal(missing.ok, false);
    assert.match(missing.error, /no claude conversation nope/);
  });

  test('lines it cannot use are logged on standard error and the runner keeps answering', async (t) => {
    const { runner } = await setup(t);
    for (const bad of ['not json', '{"no":"cmd"}', '{"cmd":"dance"}']) runner.send(bad);
    const e = await ask(runner, { cmd: 'claude_auth_status' }, 'claude:auth');
    assert.equal(e.harness, 'claude', 'a missing harness means claude');
    assert.match(runner.stderr, /not JSON: not json/);
    assert.match(runner.stderr, /without "cmd"/);
    assert.match(runner.stderr, /unknown control command: dance/);
  });
});

describe('ending jobs', () => {
  test('"cancel" on standard input ends a running job as cancelled, here and on the server', async (t) => {
    const { sim, runner, runnerId } = await setup(t);
    const { job } = await sim.control('jobs', { runnerId, kind: 'code', payload: { task: 'Build it', repo: 'brindlex/api' }, script: LONG_JOB });
    await runner.waitFor((e) => e.type === 'job:output' && e.id === job.id);
    runner.send({ cmd: 'cancel', jobId: job.id });
    const result = await runner.waitFor((e) => e.type === 'job:result' && e.id === job.id);
    assert.equal(result.status, 'cancelled');
    const token = await sim.token();
    await eventually(async () => (await sim.req(`/api/runners/${runnerId}/jobs?limit=50`, { token })).json.jobs.find((j) => j.id === job.id).status === 'cancelled', { what: 'the server to see the job cancelled' });
  });

  test('a kill through the server marks killRequestedAt and reaches the runner; an ended job cannot be killed', async (t) => {
    const { sim, runner, runnerId } = await setup(t);
    const token = await sim.token();
    const { job } = await sim.control('jobs', { runnerId, kind: 'code', payload: { task: 'Build it' }, script: LONG_JOB });
    await runner.waitFor((e) => e.type === 'job:output' && e.id === job.id);
    const kill = await sim.req(`/api/jobs/${job.id}/kill`, { method: 'POST', token, body: {} });
    assert.equal(kill.status, 200, kill.text);
    assert.ok(kill.json.job.killRequestedAt);
    assert.equal((await runner.waitFor((e) => e.type === 'job:result' && e.id === job.id)).status, 'cancelled');
    const listed = await eventually(async () => {
      const j = (await sim.req(`/api/runners/${runnerId}/jobs?limit=50`, { token })).json.jobs.find((x) => x.id === job.id);
      return j.status === 'cancelled' ? j : undefined;
    });
    assert.equal(listed.killRequestedAt, kill.json.job.killRequestedAt);
    assert.equal((await sim.req(`/api/jobs/${job.id}/kill`, { method: 'POST', token, body: {} })).status, 409);
    assert.deepEqual((await sim.received('kill')).map((k) => k.jobId), [job.id]);
  });

  test('kills are checked: the body must be {}, the job must exist and be yours', async (t) => {
    const sim = await startSim(t, { timeScale: 0 });
    const me = await sim.token();
    const cases = [
      [{ body: { force: true }, token: me }, 'j_code', 400, /unknown field `force`/],
      [{ raw: '', token: me }, 'j_code', 400, /content-type must be application\/json/],
      [{ body: {}, token: me }, 'j_nope', 404, /no job j_nope/],
      [{ body: {}, token: await sim.token('u_dana') }, 'j_code', 403, /may not kill job j_code/],
      [{ body: {}, token: me }, 'j_done', 409, /already ended/],
    ];
    for (const [opts, id, status, message] of cases) {
      const r = await sim.req(`/api/jobs/${id}/kill`, { method: 'POST', ...opts });
      assert.equal(r.status, status, `${id} ${JSON.stringify(opts.body)}`);
      assert.match(r.json.error, message);
    }
    const ok = await sim.req('/api/jobs/j_code/kill', { method: 'POST', token: me, body: {} });
    assert.equal(ok.status, 200);
    const j = await eventually(async () => (await sim.req('/api/runners/r_build/jobs?limit=50', { token: me })).json.jobs.find((x) => x.id === 'j_code' && x.status === 'cancelled'));
    assert.ok(j.killRequestedAt);
  });
});

describe('heartbeats', () => {
  test('the runner reports each heartbeat the server refuses or fails, and recovers', async (t) => {
    const { sim, runner } = await setup(t);
    for (const [fault, ok, status] of [['500', false, 500], ['401', false, 401], ['ok', true, 200]]) {
      await sim.control('faults', { heartbeat: fault });
      const from = runner.events.length;
      const hb = await runner.waitFor((e) => e.type === 'heartbeat' && e.httpStatus === status, { from, what: `a heartbeat with status ${status}` });
      assert.equal(hb.ok, ok);
    }
  });

  test('a server that goes away is reported as unreachable while the runner keeps running', async (t) => {
    const { sim, runner } = await setup(t);
    await sim.stop();
    const hb = await runner.waitFor((e) => e.type === 'heartbeat' && e.ok === false, { what: 'a failed heartbeat' });
    assert.equal(hb.httpStatus, 0);
    const err = await runner.waitFor((e) => e.type === 'loop:error', { what: 'a loop error' });
    assert.match(err.message, /cannot reach http:\/\/127\.0\.0\.1:\d+/);
    assert.equal(runner.proc.exitCode, null, 'still running');
  });
});

function pick(e) {
  return { harness: e.harness, loggedIn: e.loggedIn, email: e.email };
}
