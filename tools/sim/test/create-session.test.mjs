// POST /api/sessions: the body rules the app follows, the machine that takes the session, and the
// 409 that points at the session already running a conversation.
import assert from 'node:assert/strict';
import { describe, test } from 'node:test';
import { eventually, startSim } from './lib/harness.mjs';

const create = (sim, token, body) => sim.req('/api/sessions', { method: 'POST', token, body });

describe('creating a session', () => {
  test('bodies that break the rules are refused with a 400 naming the rule', async (t) => {
    const sim = await startSim(t);
    const token = await sim.token();
    const task = 'Fix it';
    const cases = [
      [{}, /`task` is required/],
      [{ task: '  ' }, /`task` must be a non-empty string/],
      [{ task, runnerId: 'r_build', permissionMode: 'yolo' }, /`permissionMode` must be one of "plan", "manual", "default", "acceptEdits", "auto", "dontAsk", "bypassPermissions"/],
      [{ task, runnerId: 'r_build', cwd: ' /srv/app ' }, /`cwd` must be trimmed/],
      [{ task, runnerId: 'r_build', cwd: '' }, /`cwd` must be a non-empty string/],
      [{ task, runnerId: 'r_build', resumeSessionId: 'abc', nativeAttach: false }, /`nativeAttach` must be true when given/],
      [{ task, runnerId: 'r_build', resumeSessionId: 'abc', cwd: '/srv/app' }, /send the folder as `resumeCwd`, not `cwd`/],
      [{ task, runnerId: 'r_build', resumeCwd: '/srv/app' }, /`resumeCwd` is only for resuming without attaching/],
      [{ task, runnerId: 'r_build', resumeSessionId: 'abc', nativeAttach: true, resumeCwd: '/srv/app' }, /`resumeCwd` is only for resuming without attaching/],
      [{ task, runnerId: 'r_build', forkSession: true }, /need `resumeSessionId`/],
      [{ task, runnerId: 'r_build', harness: 'claude' }, /leave `harness` out for "claude"/],
      [{ task, runnerId: 'r_build', model: 'x' }, /unknown field `model`/],
    ];
    for (const [body, message] of cases) {
      const r = await create(sim, token, body);
      assert.equal(r.status, 400, JSON.stringify(body));
      assert.match(r.json.error, message);
    }
    const missing = [
      [{ task, runnerId: 'r_nope' }, token, 404, /no runner r_nope/],
      [{ task, runnerId: 'r_dana' }, token, 403, /only the owner of dana-laptop/],
      [{ task, runnerId: 'r_build' }, undefined, 401, /missing authorization/],
    ];
    for (const [body, tok, status, message] of missing) {
      const r = await create(sim, tok, body);
      assert.equal(r.status, status);
      assert.match(r.json.error, message);
    }
    assert.deepEqual(await sim.received('sessionCreate'), []);
  });

  test('a session for another machine is created, played there, and its payload carries what was asked', async (t) => {
    const sim = await startSim(t, { timeScale: 0 });
    const token = await sim.token();
    const body = { task: 'Resume the upload work', runnerId: 'r_build', permissionMode: 'acceptEdits', harness: 'codex', resumeSessionId: 'native-old', resumeCwd: '/home/sam/src/api' };
    const r = await create(sim, token, body);
    assert.equal(r.status, 201, r.text);
    const s = r.json.session;
    assert.match(s.id, /^s_/);
    assert.equal(s.runnerId, 'r_build');
    const { runnerId, ...payload } = body;
    assert.deepEqual(s.payload, payload);
    assert.deepEqual(s.access, { read: true, guide: true, approve: true, stop: true });

    const events = await eventually(async () => {
      const ev = (await sim.req(`/api/sessions/${s.id}/events?afterSeq=0&limit=500`, { token })).json.events;
      return ev.some((e) => e.type === 'turn:result') ? ev : undefined;
    }, { what: 'the new session to finish its first turn' });
    const started = events[0];
    assert.equal(started.type, 'session:started');
    assert.equal(started.payload.harness, 'codex');
    assert.equal(started.payload.permissionMode, 'acceptEdits');
    assert.equal(started.payload.cwd, '/home/sam/src/api');
    assert.equal(started.payload.sessionId, 'native-old', 'resuming keeps the conversation id');
    const record = (await sim.req('/api/sessions', { token })).json.sessions.find((x) => x.id === s.id);
    assert.equal(record.status, 'running');
    assert.ok(record.claimedAt);
  });

  test('resuming a conversation that already runs answers 409 with that session’s id; forking does not', async (t) => {
    const sim = await startSim(t, { timeScale: 0 });
    const token = await sim.token();
    const again = await create(sim, token, { task: 'Continue', runnerId: 'r_build', resumeSessionId: 'native-live-1', nativeAttach: true, cwd: '/home/sam/src/api' });
    assert.equal(again.status, 409);
    assert.equal(again.json.sessionId, 's_live');
    const fork = await create(sim, token, { task: 'Try another way', runnerId: 'r_build', resumeSessionId: 'native-live-1', forkSession: true, resumeCwd: '/home/sam/src/api' });
    assert.equal(fork.status, 201);
    const started = await eventually(async () => (await sim.req(`/api/sessions/${fork.json.session.id}/events?afterSeq=0&limit=500`, { token })).json.events[0]);
    assert.notEqual(started.payload.sessionId, 'native-live-1', 'a fork is a new conversation');
  });

  test('a session for an offline machine waits in the queue and can be ended there', async (t) => {
    const sim = await startSim(t, { timeScale: 0 });
    const token = await sim.token();
    const r = await create(sim, token, { task: 'Later', runnerId: 'r_gone' });
    assert.equal(r.status, 201);
    const id = r.json.session.id;
    await new Promise((ok) => setTimeout(ok, 200));
    const list = async () => (await sim.req('/api/sessions', { token })).json.sessions.find((x) => x.id === id);
    assert.equal((await list()).status, 'queued');
    assert.equal((await sim.req(`/api/sessions/${id}/input`, { method: 'POST', token, body: { text: 'hello?' } })).status, 409);
    assert.equal((await sim.req(`/api/sessions/${id}/close`, { method: 'POST', token, body: {} })).status, 200);
    assert.equal((await list()).status, 'cancelled');
  });
});
