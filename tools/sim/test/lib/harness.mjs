// Drives the simulator and the stand-in runner as black boxes: real child processes, real HTTP on
// 127.0.0.1, real temporary home folders. When a wait times out, the error carries the recent
// output of the processes involved, so a failing test explains itself.
import { spawn } from 'node:child_process';
import { mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';

export const SIM_DIR = join(dirname(fileURLToPath(import.meta.url)), '..', '..');
export const SERVER = join(SIM_DIR, 'server.mjs');
export const CLI = join(SIM_DIR, 'runner', 'client', 'cli.js');

const tail = (text, n = 25) => text.split('\n').slice(-n).join('\n');

/** Resolves when `check()` returns a value other than undefined; rejects after `timeoutMs`. */
export async function eventually(check, { timeoutMs = 10000, what = 'the condition', context = () => '' } = {}) {
  const end = Date.now() + timeoutMs;
  for (;;) {
    const v = await check();
    if (v !== undefined && v !== false) return v;
    if (Date.now() > end) throw new Error(`timed out after ${timeoutMs} ms waiting for ${what}\n${context()}`);
    await new Promise((ok) => setTimeout(ok, 25));
  }
}

export function tempHome(t) {
  const dir = mkdtempSync(join(tmpdir(), 'tarvel-sim-test-'));
  t.after(() => rmSync(dir, { recursive: true, force: true }));
  return dir;
}

/** A JSON request. Returns { status, headers, json, text }. */
export async function request(url, { method = 'GET', token, body, headers = {}, raw, signal } = {}) {
  const h = { ...headers };
  if (token) h.authorization = `Bearer ${token}`;
  let payload;
  if (raw !== undefined) payload = raw;
  else if (body !== undefined) {
    payload = JSON.stringify(body);
    h['content-type'] ??= 'application/json';
  }
  const res = await fetch(url, { method, headers: h, body: payload, redirect: 'manual', signal });
  const text = await res.text();
  let json = null;
  try {
    json = JSON.parse(text);
  } catch {
    json = null;
  }
  return { status: res.status, headers: res.headers, json, text };
}

/**
 * Starts the simulated server on a free port. Options: scenario (a name) or scenarioFile (a path),
 * timeScale, keepAliveMs, commandTtlMs. The server is stopped when the test (or suite) `t` ends.
 */
export async function startSim(t, { scenario = 'basic', scenarioFile, timeScale = 1, keepAliveMs = 15000, commandTtlMs = 30000, args = [] } = {}) {
  const world = scenarioFile === undefined ? ['--scenario', scenario] : ['--scenario-file', scenarioFile];
  const proc = spawn(process.execPath, [SERVER, '--port', '0', ...world, '--time-scale', String(timeScale), '--keepalive-ms', String(keepAliveMs), '--command-ttl-ms', String(commandTtlMs), ...args], { stdio: ['ignore', 'pipe', 'pipe'] });
  let log = '';
  proc.stdout.on('data', (d) => (log += d));
  proc.stderr.on('data', (d) => (log += d));
  const url = await eventually(() => /sim: listening on (http:\/\/127\.0\.0\.1:\d+)/.exec(log)?.[1], { what: 'the simulator to listen', context: () => log });
  const sim = {
    url,
    proc,
    get log() {
      return log;
    },
    context: () => `--- simulator log (tail) ---\n${tail(log)}`,
    req: (path, opts) => request(`${url}${path}`, opts),
    async control(path, body) {
      const r = await request(`${url}/__sim/${path}`, { method: body === undefined ? 'GET' : 'POST', body });
      if (r.status >= 300) throw new Error(`control ${path} → ${r.status} ${r.text}`);
      return r.json;
    },
    async token(userId = 'u_me') {
      return (await sim.control('tokens', { userId })).chatToken;
    },
    received: async (kind) => (await sim.control(`received?kind=${kind}`)).received,
    stop() {
      if (proc.exitCode === null) proc.kill('SIGTERM');
      return new Promise((ok) => (proc.exitCode === null ? proc.once('exit', ok) : ok()));
    },
  };
  t.after(() => sim.stop());
  return sim;
}

/** Runs the stand-in runner once (enroll, chat-token) and collects its output. */
export function runCli(args, { home, env = {}, timeoutMs = 15000 } = {}) {
  return new Promise((resolve, reject) => {
    const proc = spawn(process.execPath, [CLI, ...args], { env: { ...process.env, HOME: home, ...env }, stdio: ['ignore', 'pipe', 'pipe'] });
    let stdout = '';
    let stderr = '';
    proc.stdout.on('data', (d) => (stdout += d));
    proc.stderr.on('data', (d) => (stderr += d));
    const timer = setTimeout(() => {
      proc.kill('SIGKILL');
      reject(new Error(`cli.js ${args.join(' ')} did not end within ${timeoutMs} ms\n${stdout}\n${stderr}`));
    }, timeoutMs);
    proc.on('exit', (code) => {
      clearTimeout(timer);
      resolve({ code, stdout, stderr });
    });
  });
}

/** Enrolls a runner with the scenario's enrollment token; returns its home folder. */
export async function enrolledHome(t, sim, token = 'enr_basic_token') {
  const home = tempHome(t);
  const r = await runCli(['enroll', '--server', sim.url, '--token', token], { home });
  if (r.code !== 0) throw new Error(`enroll failed: ${r.stderr}`);
  return home;
}

/**
 * Starts `cli.js start` like the app does (JSON events, HOME as working folder). Returns a handle
 * whose `waitFor(predicate)` finds the first event line (at or after `from`) that matches.
 */
export function startRunner(t, sim, home, { env = {} } = {}) {
  const proc = spawn(process.execPath, [CLI, 'start'], {
    cwd: home,
    env: { ...process.env, HOME: home, TARVEL_JSON_EVENTS: '1', TARVEL_SIM_HEARTBEAT_MS: '150', TARVEL_SIM_CLAIM_WAIT_MS: '2000', ...env },
    stdio: ['pipe', 'pipe', 'pipe'],
  });
  const events = [];
  let stdout = '';
  let stderr = '';
  let partialLine = '';
  proc.stdout.on('data', (d) => {
    stdout += d;
    partialLine += d;
    const lines = partialLine.split('\n');
    partialLine = lines.pop();
    for (const l of lines) {
      try {
        events.push(JSON.parse(l));
      } catch {
        events.push({ type: '(not json)', text: l });
      }
    }
  });
  proc.stderr.on('data', (d) => (stderr += d));
  const runner = {
    proc,
    events,
    get stderr() {
      return stderr;
    },
    context: () => `--- runner stdout (tail) ---\n${tail(stdout)}\n--- runner stderr (tail) ---\n${tail(stderr)}\n${sim.context()}`,
    waitFor(pred, { from = 0, timeoutMs = 15000, what = 'a runner event' } = {}) {
      return eventually(() => events.slice(from).find(pred), { timeoutMs, what, context: runner.context });
    },
    send(obj) {
      proc.stdin.write(`${typeof obj === 'string' ? obj : JSON.stringify(obj)}\n`);
    },
    stop() {
      if (proc.exitCode !== null) return Promise.resolve(proc.exitCode);
      return new Promise((ok) => {
        proc.once('exit', (code) => ok(code));
        proc.stdin.end();
      });
    },
  };
  t.after(() => {
    if (proc.exitCode === null) proc.kill('SIGKILL');
  });
  return runner;
}

/**
 * Reads a server-sent event stream. `events` holds { name, data } in arrival order, `comments`
 * the comment texts. The stream is cancelled when `t` ends or on `close()`.
 */
export async function readStream(t, url, { token, headers = { accept: 'text/event-stream' } } = {}) {
  const abort = new AbortController();
  const h = { ...headers };
  if (token) h.authorization = `Bearer ${token}`;
  const res = await fetch(url, { headers: h, signal: abort.signal });
  const s = { status: res.status, headers: res.headers, events: [], comments: [], ended: false, text: '' };
  t.after(() => abort.abort());
  s.close = () => abort.abort();
  if (res.status !== 200) {
    s.text = await res.text();
    return s;
  }
  (async () => {
    const decoder = new TextDecoder();
    let buf = '';
    try {
      for await (const chunk of res.body) {
        buf += decoder.decode(chunk, { stream: true });
        let i;
        while ((i = buf.indexOf('\n\n')) >= 0) {
          const block = buf.slice(0, i);
          buf = buf.slice(i + 2);
          if (block.startsWith(':')) {
            s.comments.push(block.slice(1));
            continue;
          }
          let name = 'message';
          let data = null;
          for (const line of block.split('\n')) {
            if (line.startsWith('event: ')) name = line.slice(7);
            else if (line.startsWith('data: ')) data = JSON.parse(line.slice(6));
          }
          s.events.push({ name, data });
        }
      }
    } catch {
      // cancelled
    }
    s.ended = true;
  })();
  s.waitFor = (pred, { timeoutMs = 10000, what = 'a stream event' } = {}) =>
    eventually(() => s.events.find(pred), { timeoutMs, what, context: () => JSON.stringify(s.events, null, 1).slice(-3000) });
  return s;
}
