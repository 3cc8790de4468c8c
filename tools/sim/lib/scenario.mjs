// Scenarios are JSON files in tools/sim/scenarios/. One file describes a whole world: users,
// machines (runners) with their sessions and jobs, the work queued for this machine's runner once
// it comes online, the Inbox, the chat and the update on offer. See README.md for the format.
// Loading checks the file thoroughly, so a broken scenario fails at start, not halfway through a demo.
import { readFileSync, readdirSync } from 'node:fs';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';
import { EXTRA_SESSION_EVENT_TYPES, JOB_LINE_TYPES, PERMISSION_MODES, SESSION_EVENT_TYPES } from './vocab.mjs';

export const SCENARIO_DIR = join(dirname(fileURLToPath(import.meta.url)), '..', 'scenarios');

export function scenarioNames() {
  return readdirSync(SCENARIO_DIR)
    .filter((f) => f.endsWith('.json'))
    .map((f) => f.slice(0, -5))
    .sort();
}

/** "-2h", "+15m", "-30s", "-1d" → an ISO time relative to `now`; an ISO text stays as it is. */
export function timeOf(value, now = Date.now()) {
  if (value === undefined || value === null) return null;
  const m = /^([+-])(\d+)(s|m|h|d)$/.exec(String(value));
  if (!m) {
    if (Number.isNaN(Date.parse(value))) throw new Error(`not a time: ${JSON.stringify(value)}`);
    return value;
  }
  const unit = { s: 1e3, m: 6e4, h: 36e5, d: 864e5 }[m[3]];
  return new Date(now + (m[1] === '-' ? -1 : 1) * Number(m[2]) * unit).toISOString();
}

const EVENT_TYPES = new Set([...SESSION_EVENT_TYPES, ...EXTRA_SESSION_EVENT_TYPES]);
const STEP_KEYS = ['event', 'stream', 'partial', 'line', 'result', 'close'];

function fail(where, message) {
  throw new Error(`${where}: ${message}`);
}

function checkScript(where, steps) {
  if (!Array.isArray(steps)) fail(where, 'a script must be a list of steps');
  const requests = new Set();
  steps.forEach((step, i) => {
    const at = `${where}[${i}]`;
    const keys = STEP_KEYS.filter((k) => k in step);
    if (keys.length !== 1) fail(at, `a step does exactly one of ${STEP_KEYS.join(', ')} (found ${keys.join(', ') || 'none'})`);
    for (const k of Object.keys(step)) {
      if (!STEP_KEYS.includes(k) && k !== 'after' && k !== 'when') fail(at, `unknown step field "${k}"`);
    }
    if ('after' in step && !(Number.isFinite(step.after) && step.after >= 0)) fail(at, '"after" must be a number of milliseconds');
    if ('when' in step && !['allowed', 'denied'].includes(step.when)) fail(at, '"when" must be "allowed" or "denied"');
    if (step.event) {
      const { type, payload } = step.event;
      if (!EVENT_TYPES.has(type)) fail(at, `unknown session event type ${JSON.stringify(type)}`);
      if (payload !== undefined && (typeof payload !== 'object' || payload === null)) fail(at, 'payload must be an object');
      if (type === 'permission:request' || type === 'question:request') {
        if (typeof payload?.requestId !== 'string') fail(at, `${type} needs a requestId`);
        if (requests.has(payload.requestId)) fail(at, `requestId ${payload.requestId} used twice`);
        requests.add(payload.requestId);
      }
      if (type === 'session:started') fail(at, '"session:started" is sent by the player itself; put its fields in "env"');
    }
    if (step.line && !JOB_LINE_TYPES.includes(step.line.type)) fail(at, `line type must be one of ${JOB_LINE_TYPES.join(', ')}`);
    if (step.stream && typeof step.stream.text !== 'string') fail(at, 'stream needs a text');
    if (step.result && !['succeeded', 'failed', 'cancelled', 'no_changes', 'timeout'].includes(step.result.status)) {
      fail(at, `result status ${JSON.stringify(step.result.status)} is not one the runner reports`);
    }
  });
  return steps;
}

/** A play block: { script: name | steps, started, env, replies, refuseModes, cwd }. */
function resolvePlay(where, play, scripts) {
  if (play === undefined || play === null) return null;
  const out = { ...play };
  if (typeof play.script === 'string') {
    if (!scripts[play.script]) fail(where, `no script named "${play.script}"`);
    out.script = scripts[play.script];
  } else {
    out.script = checkScript(`${where}.script`, play.script ?? []);
  }
  out.replies = (play.replies ?? []).map((r, i) => {
    const script = typeof r.script === 'string' ? scripts[r.script] : checkScript(`${where}.replies[${i}]`, r.script);
    if (!script) fail(where, `no script named "${r.script}"`);
    return { match: r.match, script };
  });
  for (const m of play.refuseModes ?? []) if (!PERMISSION_MODES.includes(m)) fail(where, `refuseModes: ${m} is not a gate mode`);
  return out;
}

export function loadScenario(name) {
  if (!/^[a-z0-9-]+$/.test(name)) throw new Error(`bad scenario name ${JSON.stringify(name)}`);
  return readScenario(name, join(SCENARIO_DIR, `${name}.json`), () => `no such scenario (have: ${scenarioNames().join(', ')})`);
}

/** A scenario written elsewhere (a generated one, say), named by its path and checked as thoroughly. */
export function loadScenarioFile(path) {
  return readScenario(path, path, () => 'no such file');
}

function readScenario(name, path, missing) {
  let raw;
  try {
    raw = JSON.parse(readFileSync(path, 'utf8'));
  } catch (err) {
    throw new Error(`scenario ${name}: ${err.code === 'ENOENT' ? missing() : err.message}`);
  }
  return checkScenario(name, raw);
}

export function checkScenario(name, raw) {
  const where = `scenario ${name}`;
  const scripts = {};
  for (const [k, steps] of Object.entries(raw.scripts ?? {})) scripts[k] = checkScript(`${where}.scripts.${k}`, steps);

  const users = raw.users ?? [];
  if (!users.length) fail(where, 'needs at least one user');
  if (users.filter((u) => u.primary).length !== 1) fail(where, 'exactly one user must be "primary" (the person at the app)');
  const userIds = new Set(users.map((u) => u.id));

  const runners = (raw.runners ?? []).map((r, i) => {
    const at = `${where}.runners[${i}]`;
    if (!r.id || !r.name) fail(at, 'a runner needs an id and a name');
    if (!userIds.has(r.owner)) fail(at, `owner ${r.owner} is not a user`);
    if (!['online', 'offline'].includes(r.status)) fail(at, 'status must be "online" or "offline"');
    return { ...r, newSession: resolvePlay(`${at}.newSession`, r.newSession ?? { script: [] }, scripts) };
  });
  const runnerIds = new Set(runners.map((r) => r.id));

  const sessions = (raw.sessions ?? []).map((s, i) => {
    const at = `${where}.sessions[${i}]`;
    if (!s.id || typeof s.task !== 'string') fail(at, 'a session needs an id and a task');
    if (!runnerIds.has(s.runnerId)) fail(at, `runner ${s.runnerId} is not in the scenario`);
    if (!userIds.has(s.createdBy)) fail(at, `createdBy ${s.createdBy} is not a user`);
    (s.history ?? []).forEach((e, j) => {
      if (!EVENT_TYPES.has(e.type)) fail(`${at}.history[${j}]`, `unknown session event type ${JSON.stringify(e.type)}`);
    });
    return { ...s, play: resolvePlay(`${at}.play`, s.play, scripts) };
  });

  const jobs = (raw.jobs ?? []).map((j, i) => {
    const at = `${where}.jobs[${i}]`;
    if (!j.id || !j.kind) fail(at, 'a job needs an id and a kind');
    if (!runnerIds.has(j.runnerId)) fail(at, `runner ${j.runnerId} is not in the scenario`);
    return { ...j, play: resolvePlay(`${at}.play`, j.play, scripts) };
  });

  const local = raw.local ?? {};
  const localJobs = (local.jobs ?? []).map((j, i) => {
    const at = `${where}.local.jobs[${i}]`;
    if (!j.kind || typeof j.payload !== 'object') fail(at, 'a job needs a kind and a payload');
    return { ...j, play: resolvePlay(`${at}.play`, j.play ?? { script: [] }, scripts) };
  });

  const inbox = (raw.inbox ?? []).map((item, i) => {
    const at = `${where}.inbox[${i}]`;
    if (!item.id || !item.kind || !item.title) fail(at, 'an Inbox item needs an id, a kind and a title');
    if (item.kind === 'question' && !item.question) fail(at, 'a question item needs "question"');
    if (item.kind === 'approval' && !item.approval?.effect) fail(at, 'an approval item needs "approval" with "effect"');
    if (item.owner && !userIds.has(item.owner)) fail(at, `owner ${item.owner} is not a user`);
    return item;
  });

  const chat = raw.chat ?? {};
  if (chat.choices && !Array.isArray(chat.choices)) fail(`${where}.chat`, '"choices" must be a list');
  (chat.replies ?? []).forEach((reply, i) => {
    if ('delayMs' in reply && !(Number.isFinite(reply.delayMs) && reply.delayMs >= 0)) fail(`${where}.chat.replies[${i}]`, '"delayMs" must be a number of milliseconds');
  });

  return {
    name,
    description: raw.description ?? '',
    enrollToken: raw.enrollToken ?? 'enr_sim_local',
    users,
    runners,
    sessions,
    jobs,
    local: { jobs: localJobs, newSession: resolvePlay(`${where}.local.newSession`, local.newSession ?? { script: [] }, scripts), agents: local.agents },
    inbox,
    chat: {
      workspaceDefault: chat.workspaceDefault ?? 'claude-sonnet-4',
      choices: chat.choices ?? ['claude-sonnet-4', 'claude-opus-4'],
      history: chat.history ?? [],
      replies: chat.replies ?? [],
      fallback: chat.fallback ?? 'I am the simulated Tarvel assistant. You asked: “{message}”.',
    },
    update: raw.update ?? null,
    workspace: { autoUpdate: raw.workspace?.autoUpdate ?? true },
  };
}
