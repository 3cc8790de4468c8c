// The user's actions on a session (input, permission, answer, control, close) go to the server,
// which checks them and relays them to the runner that runs the session; the runner's next lines
// report the outcome.
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import { join } from 'node:path';
import { describe, test } from 'node:test';
import { enrolledHome, eventually, startRunner, startSim } from './lib/harness.mjs';

const ASKS = [
  { event: { type: 'agent:text', payload: { text: 'I need to run the tests.' } } },
  { event: { type: 'permission:request', payload: { requestId: 'perm-1', tool: 'Bash', detail: 'npm test' } } },
  { when: 'allowed', event: { type: 'agent:tool', payload: { tool: 'Bash', detail: 'npm test', toolUseId: 'tu-1' } } },
  { when: 'denied', event: { type: 'agent:text', payload: { text: 'Understood, I will not run them.' } } },
  { event: { type: 'question:request', payload: { requestId: 'q-1', questions: [{ question: 'Commit the fix?', options: [{ label: 'Yes' }, { label: 'No' }], multiSelect: false }] } } },
  { event: { type: 'turn:result', payload: { isError: false, costUsd: 0.01, durationMs: 400 } } },
];

/** A simulator, an enrolled runner started like the app starts it, and the user's token. */
async function localSetup(t) {
  const sim = await startSim(t);
  const home = await enrolledHome(t, sim);
  const runner = startRunner(t, sim, home);
  await runner.waitFor((e) => e.type === 'online');
  const { runnerId } = JSON.parse(readFileSync(join(home, '.tarvel-runner.json'), 'utf8'));
  return { sim, runner, runnerId, token: await sim.token() };
}

/** Queues a session with a script on the runner and waits until the runner has claimed it. */
async function localSession({ sim, runner, runnerId }, script, extra = {}) {
  const { job } = await sim.control('jobs', { runnerId, kind: 'session', payload: { task: 'Fix the flaky test' }, script, ...extra });
  await runner.waitFor((e) => e.type === 'job:claim' && e.id === job.id);
  return job.id;
}

const sessionEvent = (id, type, match = () => true) => (e) => e.type === 'session:event' && e.id === id && e.event.type === type && match(e.event.payload);

describe('relayed actions on a session of this machine', () => {
  test('a permission request answered through the server reaches the runner and comes back as "permission:decision"', async (t) => {
    const ctx = await localSetup(t);
    for (const decision of ['allow', 'deny']) {
      const id = await localSession(ctx, ASKS);
      await ctx.runner.waitFor(sessionEvent(id, 'permission:request'));
      const r = await ctx.sim.req(`/api/sessions/${id}/permission`, { method: 'POST', token: ctx.token, body: { requestId: 'perm-1', decision } });
      assert.equal(r.status, 200, r.text);
      const back = await ctx.runner.waitFor(sessionEvent(id, 'permission:decision'), { what: `the ${decision} decision` });
      assert.deepEqual(back.event.payload, { requestId: 'perm-1', behavior: decision });
      const next = decision === 'allow' ? sessionEvent(id, 'agent:tool') : sessionEvent(id, 'agent:text', (p) => p.text.startsWith('Understood'));
      await ctx.runner.waitFor(next, { what: `the script going on after "${decision}"` });
      const types = (await ctx.sim.req(`/api/sessions/${id}/events?afterSeq=0&limit=500`, { token: ctx.token })).json.events.map((e) => e.type);
      assert.ok(types.indexOf('permission:decision') > types.indexOf('permission:request'), 'the server saw the decision after the request');
    }
    const received = await ctx.sim.received('permission');
    assert.deepEqual(received.map((x) => x.decision), ['allow', 'deny']);
  });

  test('input, answer, gate changes, interrupt, compact and close each come back as the runner lines the app expects', async (t) => {
    const ctx = await localSetup(t);
    const cases = [
      { path: 'input', body: { text: 'also update the docs' }, expect: 'user:message', payload: { text: 'also update the docs', from: 'Sam Okafor' } },
      { path: 'answer', before: 'question:request', allowFirst: true, body: { requestId: 'q-1', answers: { 'Commit the fix?': 'Yes' } }, expect: 'question:answered', payload: { requestId: 'q-1', answers: { 'Commit the fix?': 'Yes' } } },
      { path: 'control', body: { op: 'set_permission_mode', mode: 'plan' }, expect: 'session:env', payload: { permissionMode: 'plan' } },
      { path: 'control', body: { op: 'set_permission_mode', mode: 'bypassPermissions' }, expect: 'control:failed', payload: { op: 'set_permission_mode', mode: 'bypassPermissions', error: 'the agent cannot loosen its gate while running' } },
      { path: 'control', body: { op: 'interrupt' }, expect: 'turn:result', match: (p) => p.isError === true },
      { path: 'control', body: { op: 'compact' }, expect: 'context:compacted' },
      { path: 'close', body: {}, expect: 'session:closed', payload: { reason: 'closed' } },
    ];
    for (const c of cases) {
      const id = await localSession(ctx, ASKS, { refuseModes: ['bypassPermissions'] });
      if (c.allowFirst) {
        await ctx.runner.waitFor(sessionEvent(id, 'permission:request'));
        await ctx.sim.req(`/api/sessions/${id}/permission`, { method: 'POST', token: ctx.token, body: { requestId: 'perm-1', decision: 'allow' } });
        await ctx.runner.waitFor(sessionEvent(id, c.before));
      } else {
        await ctx.runner.waitFor(sessionEvent(id, 'permission:request'));
      }
      const r = await ctx.sim.req(`/api/sessions/${id}/${c.path}`, { method: 'POST', token: ctx.token, body: c.body });
      assert.equal(r.status, 200, `${c.path} ${JSON.stringify(c.body)}: ${r.text}`);
      const line = await ctx.runner.waitFor(sessionEvent(id, c.expect, c.match), { what: `${c.expect} after ${c.path} ${JSON.stringify(c.body)}` });
      if (c.payload) assert.deepEqual(line.event.payload, c.payload);
    }
    const closedId = (await ctx.sim.received('close'))[0].sessionId;
    const result = await ctx.runner.waitFor((e) => e.type === 'job:result' && e.id === closedId);
    assert.equal(result.status, 'succeeded');
    await eventually(async () => (await ctx.sim.req('/api/sessions', { token: ctx.token })).json.sessions.find((s) => s.id === closedId).status === 'succeeded', { what: 'the server to mark the session ended' });
    const late = await ctx.sim.req(`/api/sessions/${closedId}/input`, { method: 'POST', token: ctx.token, body: { text: 'still there?' } });
    assert.equal(late.status, 409);
  });

  test('an interrupt resolves the open permission request as cancelled', async (t) => {
    const ctx = await localSetup(t);
    const id = await localSession(ctx, ASKS);
    await ctx.runner.waitFor(sessionEvent(id, 'permission:request'));
    await ctx.sim.req(`/api/sessions/${id}/control`, { method: 'POST', token: ctx.token, body: { op: 'interrupt' } });
    const resolved = await ctx.runner.waitFor(sessionEvent(id, 'permission:resolved'));
    assert.deepEqual(resolved.event.payload, { requestId: 'perm-1', decision: 'cancelled' });
    const late = await ctx.sim.req(`/api/sessions/${id}/permission`, { method: 'POST', token: ctx.token, body: { requestId: 'perm-1', decision: 'allow' } });
    assert.equal(late.status, 409, 'a request that is no longer open cannot be decided');
  });
});

describe('what the server refuses', () => {
  const post = (sim, id, action, body, opts = {}) => sim.req(`/api/sessions/${id}/${action}`, { method: 'POST', body, ...opts });

  test('malformed bodies get a 400 that names what is wrong', async (t) => {
    const sim = await startSim(t);
    const token = await sim.token();
    const cases = [
      ['permission', { decision: 'allow' }, /`requestId` is required/],
      ['permission', { requestId: 'perm-1', decision: 'maybe' }, /`decision` must be one of "allow", "deny" \(got "maybe"\)/],
      ['permission', { requestId: 'perm-1', decision: 'allow', note: 'x' }, /unknown field `note`/],
      ['answer', { requestId: 'q-1', answers: { a: 1 } }, /`answers` \["a"\] must be a string/],
      ['answer', { requestId: 'q-1', answers: ['Yes'] }, /`answers` must be a JSON object of texts/],
      ['input', { text: '   ' }, /`text` must be a non-empty string/],
      ['control', { op: 'reboot' }, /`op` must be one of "interrupt", "compact", "set_permission_mode" \(got "reboot"\)/],
      ['control', { op: 'set_permission_mode' }, /`mode` is required/],
      ['control', { op: 'set_permission_mode', mode: 'yolo' }, /`mode` must be one of "plan"/],
      ['control', { op: 'interrupt', mode: 'plan' }, /unknown field `mode`/],
      ['close', { reason: 'done' }, /unknown field `reason`/],
    ];
    for (const [action, body, message] of cases) {
      const r = await post(sim, 's_live', action, body, { token });
      assert.equal(r.status, 400, `${action} ${JSON.stringify(body)}`);
      assert.match(r.json.error, message);
    }
    const noType = await sim.req('/api/sessions/s_live/input', { method: 'POST', token, raw: '{"text":"hi"}' });
    assert.equal(noType.status, 400);
    assert.match(noType.json.error, /content-type must be application\/json/);
    const notJson = await sim.req('/api/sessions/s_live/input', { method: 'POST', token, raw: '{"text":', headers: { 'content-type': 'application/json' } });
    assert.equal(notJson.status, 400);
    assert.match(notJson.json.error, /body is not valid JSON/);
    assert.deepEqual(await sim.received('input'), [], 'nothing refused was recorded as received');
  });

  test('401 without a valid token, 403 for someone else’s session, 409 for an ended session or a request no longer open', async (t) => {
    const sim = await startSim(t, { timeScale: 0 });
    const me = await sim.token('u_me');
    const dana = await sim.token('u_dana');
    await eventually(async () => (await sim.control('jobs/s_live')).pending.permissions.includes('perm-1'), { what: 's_live to ask for permission' });
    const allow = { requestId: 'perm-1', decision: 'allow' };
    const cases = [
      { id: 's_live', action: 'permission', body: allow, opts: {}, status: 401, error: /missing authorization header/ },
      { id: 's_live', action: 'permission', body: allow, opts: { token: 'ct_wrong' }, status: 401, error: /token not recognised/ },
      { id: 's_live', action: 'permission', body: allow, opts: { headers: { authorization: 'Basic abc' } }, status: 401, error: /must be "Bearer <token>"/ },
      { id: 's_live', action: 'permission', body: allow, opts: { token: dana }, status: 403, error: /Dana Ruiz may not approve/ },
      { id: 's_dana', action: 'permission', body: { requestId: 'dana-perm', decision: 'allow' }, opts: { token: me }, status: 403, error: /may not approve/ },
      { id: 's_dana', action: 'close', body: {}, opts: { token: me }, status: 403, error: /may not end/ },
      { id: 's_done', action: 'input', body: { text: 'hi' }, opts: { token: me }, status: 409, error: /has ended/ },
      { id: 's_live', action: 'permission', body: { requestId: 'perm-9', decision: 'allow' }, opts: { token: me }, status: 409, error: /no pending permission request perm-9/ },
      { id: 's_live', action: 'answer', body: { requestId: 'q-1', answers: {} }, opts: { token: me }, status: 409, error: /no pending question q-1/ },
      { id: 's_nope', action: 'input', body: { text: 'hi' }, opts: { token: me }, status: 404, error: /no session s_nope/ },
    ];
    for (const c of cases) {
      const r = await post(sim, c.id, c.action, c.body, c.opts);
      assert.equal(r.status, c.status, `${c.id} ${c.action} ${JSON.stringify(c.opts)}: ${r.text}`);
      assert.match(r.json.error, c.error);
    }
  });

  test('a session on another machine (played by the server) takes the same actions', async (t) => {
    const sim = await startSim(t, { timeScale: 0 });
    const token = await sim.token();
    await eventually(async () => (await sim.control('jobs/s_live')).pending.permissions.includes('perm-1'), { what: 's_live to ask for permission' });
    const r = await post(sim, 's_live', 'permission', { requestId: 'perm-1', decision: 'allow' }, { token });
    assert.equal(r.status, 200);
    const events = await eventually(async () => {
      const ev = (await sim.req('/api/sessions/s_live/events?afterSeq=0&limit=500', { token })).json.events;
      return ev.some((e) => e.type === 'question:request') ? ev : undefined;
    }, { what: 'the played session to go on to its question' });
    const decision = events.find((e) => e.type === 'permission:decision');
    assert.deepEqual(decision.payload, { requestId: 'perm-1', behavior: 'allow' });
    assert.ok(events.some((e) => e.type === 'agent:tool_result' && e.payload.detail === '12 passed'));
  });
});
