// The scenario files: every one starts a simulator, and the demo, fast-forwarded, shows the world
// `make run` promises: a session waiting for approval, a job with output and iterations, jobs
// finished with their logs, a question, another machine's live session and an offline one, an
// Inbox, a streaming chat and an update on offer.
import assert from 'node:assert/strict';
import { readFileSync, readdirSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { describe, test } from 'node:test';
import { SIM_DIR, enrolledHome, eventually, startRunner, startSim, tempHome } from './lib/harness.mjs';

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

  test('a scenario file from any folder is served, kept by a reset, and replaced by a named scenario', async (t) => {
    const file = join(tempHome(t), 'far.json');
    writeFileSync(file, JSON.stringify({
      users: [{ id: 'u_me', name: 'Sam', primary: true }],
      runners: [{ id: 'r_far', name: 'far-box', owner: 'u_me', status: 'online' }],
      sessions: [{ id: 's_far', runnerId: 'r_far', createdBy: 'u_me', task: 'Far away', status: 'running', createdAt: '-1m' }],
    }));
    const sim = await startSim(t, { scenarioFile: file, timeScale: 0 });
    assert.equal((await sim.control('health')).scenario, file);
    const served = async (userId) => {
      const token = await sim.token(userId);
      return {
        runners: (await sim.req('/api/runners', { token })).json.runners.map((r) => r.name),
        sessions: (await sim.req('/api/sessions', { token })).json.sessions.map((s) => s.id),
      };
    };
    assert.deepEqual(await served('u_me'), { runners: ['far-box'], sessions: ['s_far'] });
    await sim.control('reset', { timeScale: 0 });
    assert.deepEqual(await served('u_me'), { runners: ['far-box'], sessions: ['s_far'] });
    await sim.control('reset', { scenario: 'basic' });
    assert.ok((await served('u_me')).runners.includes('build-box'));
  });

  test('a bad scenario file stops the simulator with the reason', async (t) => {
    const { spawnSync } = await import('node:child_process');
    const dir = tempHome(t);
    const file = (name, text) => {
      writeFileSync(join(dir, name), text);
      return join(dir, name);
    };
    const cases = [
      { args: ['--scenario-file', join(dir, 'absent.json')], error: `scenario ${join(dir, 'absent.json')}: no such file` },
      { args: ['--scenario-file', file('torn.json', '{"users": [')], error: `scenario ${join(dir, 'torn.json')}: ` },
      { args: ['--scenario-file', file('nobody.json', JSON.stringify({ users: [{ id: 'u_me' }] }))], error: `scenario ${join(dir, 'nobody.json')}: exactly one user must be "primary"` },
      { args: ['--scenario', 'basic', '--scenario-file', join(dir, 'nobody.json')], error: 'give --scenario or --scenario-file, not both' },
      { args: ['--scenario-file', file('slow.json', JSON.stringify({ users: [{ id: 'u_me', primary: true }], chat: { replies: [{ match: 'x', delayMs: '40s' }] } }))], error: `scenario ${join(dir, 'slow.json')}.chat.replies[0]: "delayMs" must be a number of milliseconds` },
    ];
    for (const { args, error } of cases) {
      const r = spawnSync(process.execPath, [join(SIM_DIR, 'server.mjs'), '--port', '0', ...args], { encoding: 'utf8', timeout: 10000 });
      assert.equal(r.status, 2, `${args.join(' ')}: ${r.stderr}`);
      assert.ok(r.stderr.startsWith(`sim: ${error}`), `${args.join(' ')}: ${r.stderr}`);
      assert.equal(r.stdout, '', 'nothing listens');
    }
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
    assert.deepEqual(runners.filter((r) => r.mine && r.status === 'offline').map((r) => r.name), ['old-ci']);

    // A job that has finished with its log, another one that failed, both on this machine.
    const { runnerId } = JSON.parse(readFileSync(join(home, '.tarvel-runner.json'), 'utf8'));
    const ended = await eventually(async () => {
      const jobs = (await sim.req(`/api/runners/${runnerId}/jobs?limit=50`, { token })).json.jobs;
      const byStatus = (status) => jobs.find((j) => j.kind === 'shell' && j.status === status);
      return byStatus('succeeded') && byStatus('failed') ? [byStatus('succeeded'), byStatus('failed')] : undefined;
    }, { timeoutMs: 15000, what: 'a finished and a failed shell job' });
    for (const job of ended) {
      const log = (await sim.control(`jobs/${job.id}`)).lines.filter((l) => l.type === 'job:output').map((l) => l.chunk).join('');
      assert.match(log, new RegExp(`^\\$ ${job.payload.command}\n`), `${job.payload.command} kept its log`);
    }

    const offer = await sim.req('/updates/latest.json', { headers: { accept: 'application/json' } });
    assert.equal(offer.status, 200);
    assert.match(offer.json.version, /^\d+\.\d+\.\d+$/);
    assert.ok(offer.json.platforms['linux-x86_64'].signature, 'the offered update is signed');
  });
});
