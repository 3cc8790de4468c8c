// The stand-in runner from the app's side: enroll, chat-token and start, as real child processes
// against the simulated server.
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import { existsSync, mkdirSync, readFileSync, statSync } from 'node:fs';
import { createServer } from 'node:net';
import { join } from 'node:path';
import { describe, test } from 'node:test';
import { enrolledHome, runCli, startRunner, startSim, tempHome } from './lib/harness.mjs';

const configOf = (home) => join(home, '.tarvel-runner.json');

/** A port on 127.0.0.1 that nothing listens on. */
async function closedPort() {
  const srv = createServer();
  await new Promise((ok) => srv.listen(0, '127.0.0.1', ok));
  const { port } = srv.address();
  await new Promise((ok) => srv.close(ok));
  return port;
}

describe('enroll', () => {
  test('refuses bad arguments and tokens with a message on standard error and writes nothing', async (t) => {
    const sim = await startSim(t);
    const dead = `http://127.0.0.1:${await closedPort()}`;
    const cases = [
      { args: ['--server', sim.url, '--token', 'enr_not_issued'], code: 1, stderr: /enrollment refused .*401.*not recognised/ },
      { args: ['--server', sim.url], code: 2, stderr: /usage: cli\.js enroll --server URL --token TOKEN/ },
      { args: ['--server', 'ftp://example.com', '--token', 'enr_basic_token'], code: 2, stderr: /must be an http or https URL/ },
      { args: ['--server', dead, '--token', 'enr_basic_token'], code: 1, stderr: new RegExp(`cannot reach ${dead}: ECONNREFUSED`) },
    ];
    for (const c of cases) {
      const home = tempHome(t);
      const r = await runCli(['enroll', ...c.args], { home });
      assert.equal(r.code, c.code, `exit status for ${c.args.join(' ')}`);
      assert.match(r.stderr, c.stderr);
      assert.equal(existsSync(configOf(home)), false, 'no configuration file is written');
    }
  });

  test('writes the configuration the app reads, owner-only, with the machine’s real git in its capabilities', async (t) => {
    const sim = await startSim(t);
    const home = tempHome(t);
    const r = await runCli(['enroll', '--server', `  ${sim.url}//`, '--token', 'enr_basic_token'], { home });
    assert.equal(r.code, 0, r.stderr);

    const text = readFileSync(configOf(home), 'utf8');
    const cfg = JSON.parse(text);
    assert.deepEqual(Object.keys(cfg), ['apiKey', 'capabilities', 'name', 'runnerId', 'server'], 'keys in ascending order');
    assert.match(text, /^\{\n {2}"apiKey": /, 'pretty-printed with two spaces');
    assert.equal(statSync(configOf(home)).mode & 0o777, 0o600);
    assert.ok(cfg.apiKey.length > 0);
    assert.equal(cfg.server, sim.url, 'blanks and trailing slashes removed');

    const git = spawnSync('git', ['--version'], { encoding: 'utf8' });
    const host = cfg.capabilities.host.git;
    if (git.status === 0) {
      assert.equal(host.present, true);
      assert.ok(git.stdout.includes(host.version), `${host.version} is the version git reports (${git.stdout.trim()})`);
      assert.ok(cfg.capabilities.tools.includes('git'));
    } else {
      assert.deepEqual(host, { present: false });
    }

    const runners = await sim.req('/api/runners', { token: await sim.token() });
    const mine = runners.json.runners.find((x) => x.id === cfg.runnerId);
    assert.equal(mine.name, cfg.name);
    assert.equal(mine.mine, true);
  });
});

describe('chat-token', () => {
  test('prints a log line, then a JSON line whose token the server accepts', async (t) => {
    const sim = await startSim(t);
    const home = await enrolledHome(t, sim);
    const r = await runCli(['chat-token'], { home });
    assert.equal(r.code, 0, r.stderr);
    const lines = r.stdout.trim().split('\n');
    assert.ok(lines.length >= 2, 'a log line comes first');
    assert.throws(() => JSON.parse(lines[0]), 'the first line is a plain log line');
    const token = lines.map((l) => { try { return JSON.parse(l); } catch { return null; } }).find((v) => v && typeof v.chatToken === 'string').chatToken;
    const history = await sim.req('/api/chat/history', { token });
    assert.equal(history.status, 200);
  });

  test('fails with a message when the machine is not enrolled', async (t) => {
    const r = await runCli(['chat-token'], { home: tempHome(t) });
    assert.notEqual(r.code, 0);
    assert.match(r.stderr, /not enrolled/);
    assert.equal(r.stdout.includes('chatToken'), false);
  });
});

describe('start', () => {
  test('reports online with its folders and capabilities, heartbeats, then claims a session and plays it to the app and the server alike', async (t) => {
    const sim = await startSim(t);
    const home = await enrolledHome(t, sim);
    const workDir = join(home, 'work');
    const runner = startRunner(t, sim, home, { env: { TARVEL_WORK_DIR: workDir, TARVEL_KEEP_WORKDIR: '1' } });
    const { runnerId } = JSON.parse(readFileSync(configOf(home), 'utf8'));

    const online = await runner.waitFor((e) => e.type === 'online', { what: '"online"' });
    assert.equal(online.workDir, workDir);
    assert.equal(online.workDirConfigured, true);
    assert.equal(online.keepWorkDir, true);
    assert.equal(online.shellCwd, workDir);
    assert.ok(statSync(workDir).isDirectory(), 'the work folder exists');
    assert.equal(typeof online.capabilities.host, 'object');
    const hb = await runner.waitFor((e) => e.type === 'heartbeat', { what: 'a heartbeat' });
    assert.equal(hb.ok, true);
    assert.equal(hb.httpStatus, 200);

    const token = await sim.token();
    const listed = (await sim.req('/api/runners', { token })).json.runners.find((r) => r.id === runnerId);
    assert.equal(listed.status, 'online');
    assert.deepEqual(listed.tools, online.capabilities.tools);

    const created = await sim.req('/api/sessions', { method: 'POST', token, body: { task: 'Tidy the README', runnerId, permissionMode: 'plan' } });
    assert.equal(created.status, 201, created.text);
    const id = created.json.session.id;
    const claim = await runner.waitFor((e) => e.type === 'job:claim' && e.id === id, { what: 'the claim' });
    assert.equal(claim.kind, 'session');
    assert.equal(claim.payload.task, 'Tidy the README');
    const turn = await runner.waitFor((e) => e.type === 'session:event' && e.id === id && e.event.type === 'turn:result', { what: 'the end of the first turn' });
    assert.ok(turn.event.at, 'events carry a time');

    const played = runner.events.filter((e) => e.type === 'session:event' && e.id === id).map((e) => e.event);
    const started = played.find((e) => e.type === 'session:started');
    assert.equal(started.payload.permissionMode, 'plan');
    assert.ok(played.some((e) => e.type === 'agent:text' && e.payload.text === 'On it: Tidy the README'), 'texts are filled from the task');

    const server = await sim.req(`/api/sessions/${id}/events?afterSeq=0&limit=500`, { token });
    assert.deepEqual(server.json.events.map((e) => [e.type, e.payload]), played.map((e) => [e.type, e.payload]), 'the server holds what the runner printed, in order');
    assert.deepEqual(server.json.events.map((e) => e.seq), played.map((_, i) => i + 1));
    const record = (await sim.req('/api/sessions', { token })).json.sessions.find((s) => s.id === id);
    assert.equal(record.status, 'running');
    assert.equal(record.payload.nativeSessionId, started.payload.sessionId);
  });

  test('a closed standard input ends the runner with status 0 after "offline"', async (t) => {
    const sim = await startSim(t);
    const runner = startRunner(t, sim, await enrolledHome(t, sim));
    await runner.waitFor((e) => e.type === 'online');
    const code = await runner.stop();
    assert.equal(code, 0);
    assert.equal(runner.events.at(-1).type, 'offline');
  });

  test('without enrollment it exits at once with a message', async (t) => {
    const home = tempHome(t);
    mkdirSync(join(home, 'x'));
    const r = await runCli(['start'], { home });
    assert.equal(r.code, 2);
    assert.match(r.stderr, /not enrolled: no apiKey/);
  });
});
