// The scenario files: every one starts a simulator, and the demo, fast-forwarded, shows the world
// `make run` promises: a session waiting for approval, a job with output and iterations, a
// question, another machine's live session, an Inbox and a streaming chat.
import assert from 'node:assert/strict';
import { readdirSync } from 'node:fs';
import { join } from 'node:path';
import { describe, test } from 'node:test';
import { SIM_DIR, enrolledHome, eventually, startRunner, startSim } from './lib/harness.mjs';

const names = readdirSync(join(SIM_DIR, 'scenarios')).filter((f) => f.endsWith('.json')).map((f) => f.slice(0, -5));

describe('scenarios', () => {
  test('every scenario file loads and serves its machines and sessions', async (t) => {
    assert.ok(names.includes('demo') && names.includes('basic'));
    for (const name of names) {
      const sim = await startSim(t, { scenario: name, timeScale: 0 });
      const token = await sim.token((await sim.control('health')) && (await sim.control('reset', { scenario: name, timeScale: 0 })).primaryUser);
      const runners = (await sim.req('/api/runners', { token })).json.runners;
      const sessions = (await sim.req('/api/sessions', { token })).json.sessions;
      assert.ok(runners.length > 0, `${name}: machines`);
      assert.ok(sessions.length > 0, `${name}: sessions`);
      for (const s of sessions) {
        const events = (await sim.req(`/api/sessions/${s.id}/events?afterSeq=0&limit=500`, { token })).json.events;
        assert.ok(Array.isArray(events), `${name}: events of ${s.id}`);
      }
      await sim.stop();
    }
  });

  test('an unknown scenario stops the simulator with a message naming the known ones', async (t) => {
    const { spawnSync } = await import('node:child_process');
    const r = spawnSync(process.execPath, [join(SIM_DIR, 'server.mjs'), '--port', '0', '--scenario', 'nope'], { encoding: 'utf8', timeout: 10000 });
    assert.equal(r.status, 2);
    assert.match(r.stderr, /scenario nope: no such scenario \(have: .*basic.*demo/);
  });

  test('the demo, fast-forwarded, fills this machine and the rest of the workspace', async (t) => {
    const sim = await startSim(t, { scenario: 'demo', timeScale: 0.05 });
    const home = await enrolledHome(t, sim, 'enr_demo_local_0001');
    const runner = startRunner(t, sim, home, { env: { TARVEL_SIM_AGENTS: 'claude,codex' } });
    const token = (await sim.control('reset', { scenario: 'demo', timeScale: 0.05 })).chatTokens.u_sam;
    await runner.waitFor((e) => e.type === 'online');

    const asks = await runner.waitFor((e) => e.type === 'session:event' && e.event.type === 'permission:request', { timeoutMs: 15000, what: 'a session waiting for approval' });
    assert.equal(asks.event.payload.tool, 'Bash');
    const iteration = await runner.waitFor((e) => e.type === 'job:iteration' && e.passed === true, { timeoutMs: 15000, what: 'a passing iteration' });
    assert.equal(iteration.n, 2);
    assert.ok(runner.events.some((e) => e.type === 'job:output' && e.id === iteration.id), 'the job streamed output');
    assert.ok(runner.events.some((e) => e.type === 'job:progress' && e.src === 'mcp' && e.event === 'tarvel_report_phase'));
    await runner.waitFor((e) => e.type === 'session:event' && e.event.type === 'question:request', { timeoutMs: 15000, what: 'a question' });
    await runner.waitFor((e) => e.type === 'session:partial', { what: 'a streamed partial' });

    const allow = await sim.req(`/api/sessions/${asks.id}/permission`, { method: 'POST', token, body: { requestId: asks.event.payload.requestId, decision: 'allow' } });
    assert.equal(allow.status, 200);
    await runner.waitFor((e) => e.id === asks.id && e.type === 'session:event' && e.event.type === 'turn:result', { timeoutMs: 15000, what: 'the approved session to finish its turn' });

    const remote = await eventually(async () => {
      const ev = (await sim.req('/api/sessions/s_bb_billing/events?afterSeq=0&limit=500', { token })).json.events;
      return ev.length > 4 ? ev : undefined;
    }, { timeoutMs: 10000, what: "build-box's session to go on" });
    assert.equal(remote[0].type, 'session:started');
    const runners = (await sim.req('/api/runners', { token })).json.runners;
    assert.deepEqual(runners.filter((r) => !r.mine).map((r) => r.name), ['dana-laptop']);
    const inbox = await sim.req('/graphql', { method: 'POST', token, body: { query: 'query($states: [String!]) { inbox(limit: 50, states: $states) { items { version id kind state title summary priority source { type id } deepLink createdAt seenAt resolvedAt archivedAt delivery { state attempts } } nextCursor } }', variables: { states: ['unread', 'read'] } } });
    assert.deepEqual(inbox.json.data.inbox.items.map((i) => i.kind).sort(), ['approval', 'outcome', 'outcome', 'question']);
  });
});
