#!/usr/bin/env node
// Stand-in for the Tarvel runner, for development builds and tests. It speaks the runner's side of
// the desktop app's protocol and talks to the simulated server (tools/sim/server.mjs):
//
//   cli.js enroll --server URL --token T   enroll this machine; writes ~/.tarvel-runner.json
//   cli.js chat-token                      print a log line, then {"chatToken": "..."}
//   cli.js start                           run: "online", heartbeats, claim jobs and sessions and play
//                                          them, relay the user's actions, answer control lines
//
// Environment: HOME (or USERPROFILE), TARVEL_JSON_EVENTS ("1": JSON event lines on standard output),
// TARVEL_WORK_DIR, TARVEL_KEEP_WORKDIR; for the simulation: TARVEL_SIM_AGENTS (agents to pretend
// are installed, e.g. "claude,codex"), TARVEL_SIM_HEARTBEAT_MS (default 10000),
// TARVEL_SIM_CLAIM_WAIT_MS (default 25000), TARVEL_SIM_NATIVE_STORE (agent conversations fixture).
import { execFile } from 'node:child_process';
import { accessSync, constants, existsSync, mkdirSync, readFileSync, renameSync, rmSync, writeFileSync } from 'node:fs';
import { arch, hostname, platform } from 'node:os';
import { delimiter, join } from 'node:path';
import { createInterface } from 'node:readline';
import { Actor } from '../../lib/actor.mjs';
import { AgentAuth, ConversationStore, DEFAULT_STORE, listRealDir, runCommand } from '../../lib/agent.mjs';
import { AGENT_AUTH_KINDS, HOST_TOOLS } from '../../lib/vocab.mjs';

const env = process.env;
const home = env.HOME ?? env.USERPROFILE;
const configPath = home ? join(home, '.tarvel-runner.json') : null;
const now = () => new Date().toISOString();

function die(message, code = 1) {
  process.stderr.write(`${message}\n`);
  process.exit(code);
}

// ---- configuration file ---------------------------------------------------------------------

function readConfig() {
  if (!configPath) die('no home folder: set HOME', 2);
  try {
    return JSON.parse(readFileSync(configPath, 'utf8'));
  } catch (err) {
    if (err.code === 'ENOENT') return null;
    die(`cannot read ${configPath}: ${err.message}`, 2);
  }
}

/** Writes the file atomically, owner-only, pretty-printed with keys in ascending order. */
function writeConfig(cfg) {
  const sorted = Object.fromEntries(Object.keys(cfg).sort().map((k) => [k, cfg[k]]));
  const tmp = `${configPath}.${process.pid}.tmp`;
  writeFileSync(tmp, JSON.stringify(sorted, null, 2), { mode: 0o600 });
  renameSync(tmp, configPath);
}

// ---- talking to the server ------------------------------------------------------------------

async function call(server, path, { apiKey, body = {}, signal, timeoutMs = 15000 } = {}) {
  const headers = { 'content-type': 'application/json' };
  if (apiKey) headers.authorization = `Bearer ${apiKey}`;
  const timeout = AbortSignal.timeout(timeoutMs);
  const res = await fetch(`${server}${path}`, {
    method: 'POST',
    headers,
    body: JSON.stringify(body),
    signal: signal ? AbortSignal.any([signal, timeout]) : timeout,
  });
  let data = null;
  try {
    data = await res.json();
  } catch {
    data = null;
  }
  return { status: res.status, ok: res.ok, data };
}

const reason = (err) => err.cause?.code ?? err.cause?.message ?? err.message;

// ---- probing the machine --------------------------------------------------------------------

function onPath(cmd) {
  for (const dir of (env.PATH ?? '').split(delimiter)) {
    if (!dir) continue;
    const p = join(dir, cmd);
    try {
      accessSync(p, constants.X_OK);
      return p;
    } catch {
      // not here
    }
  }
  return null;
}

function versionOf(path, key) {
  const argv = key === 'go' ? ['version'] : key === 'java' ? ['-version'] : ['--version'];
  return new Promise((resolve) => {
    execFile(path, argv, { timeout: 3000 }, (err, stdout, stderr) => {
      const m = /\d+\.\d+(\.\d+)?/.exec(`${stdout}\n${stderr}`);
      resolve(m ? m[0] : err ? null : '');
    });
  });
}

const simAgents = () => (env.TARVEL_SIM_AGENTS ?? '').split(',').map((s) => s.trim()).filter(Boolean);

/** What this machine can do: the real tools on PATH, plus the agents the simulation pretends to have. */
async function probe(auth) {
  const host = {};
  const tools = [];
  await Promise.all(
    HOST_TOOLS.map(async ([key, cmd, toolName, agent]) => {
      const simulated = agent && simAgents().includes(key);
      const path = onPath(cmd);
      if (!path && !simulated) {
        host[key] = { present: false };
        return;
      }
      const entry = { present: true, version: simulated ? 'sim' : ((await versionOf(path, key)) ?? '') };
      if (agent) {
        entry.authKind = AGENT_AUTH_KINDS[key];
        entry.authenticated = auth ? auth.status(key).loggedIn : false;
        entry.canLogout = entry.authKind !== 'env';
      }
      host[key] = entry;
      tools.push(toolName);
    }),
  );
  const order = HOST_TOOLS.map((t) => t[2]);
  tools.sort((a, b) => order.indexOf(a) - order.indexOf(b));
  const cpu = { x64: 'x86_64', arm64: 'aarch64' }[arch()] ?? arch();
  return { host: Object.fromEntries(HOST_TOOLS.map(([k]) => [k, host[k]])), tools, platform: `${platform()}-${cpu}`, labels: [] };
}

// ---- enroll and chat-token ------------------------------------------------------------------

async function enroll(argv) {
  const usage = 'usage: cli.js enroll --server URL --token TOKEN';
  let server = null;
  let token = null;
  for (let i = 0; i < argv.length; i += 2) {
    if (argv[i] === '--server') server = argv[i + 1];
    else if (argv[i] === '--token') token = argv[i + 1];
    else die(`unknown option ${argv[i]}\n${usage}`, 2);
  }
  if (!server || !token) die(usage, 2);
  server = server.trim().replace(/\/+$/, '');
  if (!/^https?:\/\/[^/]+/.test(server)) die(`--server must be an http or https URL (got ${server})`, 2);
  if (!configPath) die('no home folder: set HOME', 2);
  let res;
  try {
    res = await call(server, '/api/runner/enroll', { body: { token, name: hostname(), platform: `${platform()}-${arch()}` } });
  } catch (err) {
    die(`cannot reach ${server}: ${reason(err)}`);
  }
  if (!res.ok) die(`enrollment refused by ${server} (${res.status}): ${res.data?.error ?? 'no reason given'}`);
  const { runnerId, apiKey, name } = res.data;
  writeConfig({ apiKey, capabilities: await probe(null), name, runnerId, server });
  process.stdout.write(`enrolled "${name}" as ${runnerId} with ${server}\n`);
}

async function chatToken() {
  const cfg = readConfig();
  if (!cfg?.apiKey) die('not enrolled: run "cli.js enroll --server URL --token T" first');
  process.stdout.write(`requesting a chat token from ${cfg.server}\n`);
  let res;
  try {
    res = await call(cfg.server, '/api/runner/chat-token', { apiKey: cfg.apiKey });
  } catch (err) {
    die(`cannot reach ${cfg.server}: ${reason(err)}`);
  }
  if (!res.ok) die(`chat token refused by ${cfg.server} (${res.status}): ${res.data?.error ?? 'no reason given'}`);
  process.stdout.write(`${JSON.stringify({ chatToken: res.data.chatToken })}\n`);
}

// ---- start ----------------------------------------------------------------------------------

// Misbehaviour a test switches on with a file: while TARVEL_SIM_CRASH_FILE exists the runner dies
// as it starts; a TARVEL_SIM_FLOOD_FILE holding a number N is taken (removed) by the next start,
// which first writes N lines to each of standard output and standard error as fast as it can.
async function misbehave() {
  if (env.TARVEL_SIM_CRASH_FILE && existsSync(env.TARVEL_SIM_CRASH_FILE)) die('runner: crashing on purpose at start', 3);
  const flood = env.TARVEL_SIM_FLOOD_FILE;
  if (!flood || !existsSync(flood)) return;
  const lines = Number(readFileSync(flood, 'utf8').trim()) || 0;
  rmSync(flood, { force: true });
  const chunk = (stream, text) => new Promise((ok) => (stream.write(text) ? ok() : stream.once('drain', ok)));
  const block = (label, from) => Array.from({ length: 1000 }, (_, i) => `${label} line ${from + i} ${'x'.repeat(80)}\n`).join('');
  for (let i = 0; i < lines; i += 1000) {
    await Promise.all([chunk(process.stdout, block('flood out', i)), chunk(process.stderr, block('flood err', i))]);
  }
}

async function start() {
  await misbehave();
  const cfg = readConfig();
  if (!cfg?.apiKey) die(`not enrolled: no apiKey in ${configPath}`, 2);
  const { server, apiKey } = cfg;
  const json = env.TARVEL_JSON_EVENTS === '1';
  const heartbeatMs = Number(env.TARVEL_SIM_HEARTBEAT_MS ?? 10000);
  const claimWaitMs = Number(env.TARVEL_SIM_CLAIM_WAIT_MS ?? 25000);
  const workDir = env.TARVEL_WORK_DIR || join(home, '.tarvel');
  mkdirSync(workDir, { recursive: true });

  const stopping = new AbortController();
  const log = (line) => process.stderr.write(`runner: ${line}\n`);
  const out = (obj) => process.stdout.write(json ? `${JSON.stringify(obj)}\n` : `${obj.type} ${JSON.stringify({ ...obj, type: undefined })}\n`);

  const auth = new AgentAuth({ serverUrl: server, agents: [], state: cfg.simAgentAuth ?? {} });
  const saveAuth = () => {
    try {
      writeConfig({ ...readConfig(), simAgentAuth: auth.state });
    } catch (err) {
      log(`cannot save the agents' sign-in state: ${err.message}`);
    }
  };
  const capabilities = await probe(auth);
  auth.agents = Object.entries(capabilities.host).filter(([k, h]) => h.present && k in AGENT_AUTH_KINDS).map(([k]) => k);
  writeConfig({ ...readConfig(), capabilities });

  // Lines about jobs go to the server and to standard output, in order. Each batch is printed
  // once the server has taken it (or could not be reached), so that by the time the app sees a
  // request, the server can already take the user's answer to it.
  const outbox = [];
  let flushing = false;
  const flush = async () => {
    if (flushing) return;
    flushing = true;
    while (outbox.length) {
      const batch = outbox.slice(0, 100);
      let delivered = false;
      try {
        const r = await call(server, '/api/runner/events', { apiKey, body: { lines: batch.map((b) => b.line) } });
        if (r.status === 400) log(`server refused lines: ${r.data?.error}`);
        else if (!r.ok) throw new Error(`HTTP ${r.status}`);
        delivered = true;
      } catch (err) {
        log(`could not report ${batch.length} line(s), will retry: ${reason(err)}`);
      }
      for (const b of batch) {
        if (!b.printed) out(b.line);
        b.printed = true;
      }
      if (delivered) outbox.splice(0, batch.length);
      else if (stopping.signal.aborted) break;
      else await new Promise((ok) => setTimeout(ok, 500));
    }
    flushing = false;
  };
  const report = (line) => {
    outbox.push({ line, printed: false });
    flush();
  };

  const actors = new Map();
  const machine = {
    auth,
    store: new ConversationStore(env.TARVEL_SIM_NATIVE_STORE || DEFAULT_STORE),
    listDir: (path) => listRealDir(path, home),
    version: 'sim',
    update: () => ({ status: 'current', reason: 'the stand-in runner is part of the development build' }),
  };

  const authEvent = (harness) => out({ type: 'claude:auth', harness, ...auth.status(harness), at: now() });

  async function runItem(item) {
    if (item.type === 'job') {
      const { id, kind, payload } = item.job;
      out({ type: 'job:claim', id, kind, payload, at: now() });
      const actor = new Actor({
        id,
        kind,
        payload,
        play: item.play ?? {},
        scale: typeof item.scale === 'number' ? item.scale : 1,
        emit: (line) => {
          report(line);
          if (line.type === 'job:result') actors.delete(id);
        },
      });
      actors.set(id, actor);
      actor.start();
    } else if (item.type === 'action') {
      const actor = actors.get(item.jobId);
      if (!actor) return log(`${item.op} for ${item.jobId}, which is not running here`);
      if (item.op === 'permission') actor.permission(item.requestId, item.decision);
      else if (item.op === 'answer') actor.answer(item.requestId, item.answers);
      else if (item.op === 'input') actor.input(item.text, item.from);
      else if (item.op === 'control') actor.control(item.control, item.args);
      else if (item.op === 'close') actor.close('closed');
      else if (item.op === 'cancel') actor.cancel();
    } else if (item.type === 'command') {
      const { id, kind, payload } = item.command;
      const signingIn = auth.pendingLogin?.harness ?? 'claude';
      let body;
      try {
        body = { status: 'succeeded', result: runCommand(machine, kind, payload) };
        if (kind === 'harness_login_submit' || kind === 'harness_logout') {
          saveAuth();
          authEvent(kind === 'harness_logout' ? payload.harness : signingIn);
        }
      } catch (err) {
        body = { status: 'failed', error: err.message };
      }
      const r = await call(server, `/api/runner/commands/${encodeURIComponent(id)}`, { apiKey, body }).catch((err) => ({ ok: false, status: 0, data: { error: reason(err) } }));
      if (!r.ok) log(`could not report command ${id}: ${r.data?.error ?? r.status}`);
    }
  }

  // Control lines on standard input.
  function control(line) {
    let cmd;
    try {
      cmd = JSON.parse(line);
    } catch {
      return log(`ignored a control line that is not JSON: ${line.slice(0, 120)}`);
    }
    if (!cmd || typeof cmd !== 'object' || typeof cmd.cmd !== 'string') return log(`ignored a control line without "cmd": ${line.slice(0, 120)}`);
    const harness = typeof cmd.harness === 'string' ? cmd.harness : 'claude';
    switch (cmd.cmd) {
      case 'claude_auth_status':
        return authEvent(harness);
      case 'claude_login_start':
        try {
          return out({ type: 'claude:login_url', harness, url: auth.start(harness), at: now() });
        } catch (err) {
          return out({ type: 'claude:login_error', harness, error: err.message, at: now() });
        }
      case 'claude_login_submit': {
        const pendingHarness = auth.pendingLogin?.harness ?? 'claude';
        try {
          const r = auth.submit(String(cmd.code ?? ''));
          if (!r.ok) return out({ type: 'claude:login_error', harness: r.harness, error: 'that code was not accepted — check it, or start the sign-in again', at: now() });
          saveAuth();
          return authEvent(r.harness);
        } catch (err) {
          return out({ type: 'claude:login_error', harness: pendingHarness, error: err.message, at: now() });
        }
      }
      case 'claude_logout':
        auth.logout(harness);
        saveAuth();
        return authEvent(harness);
      case 'native_sessions': {
        const { cmd: _c, op, requestId, ...args } = cmd;
        if (typeof requestId !== 'string') log('native_sessions without a requestId: the app cannot match the answer');
        try {
          const store = machine.store;
          const result = op === 'list' ? store.list(args) : op === 'read' ? store.read(args) : op === 'live' ? store.live(args) : null;
          if (!result) throw new Error(`unknown native session operation: ${op}`);
          return out({ type: 'native:result', requestId, ok: true, result, at: now() });
        } catch (err) {
          return out({ type: 'native:result', requestId, ok: false, error: err.message, at: now() });
        }
      }
      case 'cancel': {
        const actor = actors.get(cmd.jobId);
        if (!actor) return log(`cancel: no job ${cmd.jobId} is running here`);
        return actor.cancel();
      }
      default:
        return log(`ignored an unknown control command: ${cmd.cmd}`);
    }
  }

  const input = createInterface({ input: process.stdin });
  input.on('line', (line) => {
    if (line.trim()) control(line);
  });
  input.on('close', async () => {
    stopping.abort();
    for (const a of actors.values()) a.abort.abort();
    out({ type: 'offline', at: now() });
    await Promise.race([flush(), new Promise((ok) => setTimeout(ok, 1000))]);
    process.exit(0);
  });
  process.on('SIGTERM', () => process.exit(0));

  const sleep = (ms) =>
    new Promise((ok) => {
      const t = setTimeout(ok, ms);
      stopping.signal.addEventListener('abort', () => (clearTimeout(t), ok()), { once: true });
    });

  // Say hello until the server takes it, then report "online".
  let loopError = false;
  for (;;) {
    if (stopping.signal.aborted) return;
    try {
      const r = await call(server, '/api/runner/online', { apiKey, body: { capabilities, workDir }, signal: stopping.signal });
      if (r.ok) break;
      out({ type: 'heartbeat', ok: false, httpStatus: r.status, at: now() });
      log(`the server refused this runner (${r.status}): ${r.data?.error ?? ''}`);
    } catch (err) {
      if (stopping.signal.aborted) return;
      out({ type: 'loop:error', message: `cannot reach ${server}: ${reason(err)}`, at: now() });
      loopError = true;
    }
    await sleep(heartbeatMs);
  }
  out({ type: 'online', workDir, workDirConfigured: Boolean(env.TARVEL_WORK_DIR), keepWorkDir: env.TARVEL_KEEP_WORKDIR === '1', shellCwd: workDir, capabilities, at: now() });

  (async function heartbeats() {
    while (!stopping.signal.aborted) {
      await sleep(heartbeatMs);
      if (stopping.signal.aborted) return;
      try {
        const r = await call(server, '/api/runner/heartbeat', { apiKey, signal: stopping.signal });
        out({ type: 'heartbeat', ok: r.ok, httpStatus: r.status, at: now() });
      } catch (err) {
        if (!stopping.signal.aborted) out({ type: 'heartbeat', ok: false, httpStatus: 0, at: now() });
      }
    }
  })();

  while (!stopping.signal.aborted) {
    try {
      const r = await call(server, `/api/runner/claim?waitMs=${claimWaitMs}`, { apiKey, signal: stopping.signal, timeoutMs: claimWaitMs + 10000 });
      if (!r.ok) {
        log(`claim refused (${r.status}): ${r.data?.error ?? ''}`);
        await sleep(heartbeatMs);
        continue;
      }
      loopError = false;
      for (const item of r.data.items) await runItem(item);
    } catch (err) {
      if (stopping.signal.aborted) return;
      if (!loopError) out({ type: 'loop:error', message: `cannot reach ${server}: ${reason(err)}`, at: now() });
      loopError = true;
      await sleep(1000);
    }
  }
}

// ---- main -----------------------------------------------------------------------------------

const [command, ...rest] = process.argv.slice(2);
const commands = { enroll: () => enroll(rest), 'chat-token': chatToken, start };
if (!commands[command]) die('usage: cli.js enroll --server URL --token TOKEN | chat-token | start', 2);
commands[command]().catch((err) => die(`runner: ${err.stack ?? err.message}`));
