// The runner's state as one value and the pure functions that move it on: state + runner event
// (or status report) → the next state. Nothing here talks to the outside world; what an event asks
// of it (answering a waiting request, failing those of a runner that stopped) the store does.
import type { RunnerConfig, RunnerState } from "./native-commands";
import {
  applySessionEvent,
  inOneRun,
  closeSession,
  newSession,
  resumedFromPayload,
  setPartial,
  toPartial,
  type JsonObject,
  type SessionRecord,
  type Timestamp,
} from "./session-model";
import { JOB_HISTORY_LIMIT } from "./settings";
import {
  appendAllCapped,
  appendCapped,
  filled,
  finite,
  isObject,
  objectOr,
  shown,
  tailOf,
  text,
  timeOf,
  trimmed,
  withEntry,
  withoutEntry,
} from "./values";

/** The most characters of output a job keeps (the newest). */
export const MAX_JOB_OUTPUT = 65_536;
/** The most timeline events a job keeps (the newest). */
export const MAX_JOB_EVENTS = 2000;
/** The most finished jobs kept. */
export const MAX_FINISHED_JOBS = JOB_HISTORY_LIMIT;
/** From this many failed heartbeats in a row the server counts as unreachable. */
export const FAILED_HEARTBEAT_THRESHOLD = 2;

export interface RunnerConnection {
  online: boolean;
  /** The runner process's state, as the supervisor reports it. */
  sidecar: RunnerState;
  sidecarMessage?: string;
  failedHeartbeats: number;
  /** The last heartbeat was refused with HTTP 401. */
  authRejected: boolean;
  lastHeartbeatAt?: Timestamp;
}

export interface RunnerWorkDir {
  path: string;
  configured: boolean;
  keep: boolean;
  shellCwd: string | null;
}

export type JobStatus = "running" | "succeeded" | "cancelled" | "no_changes" | "failed";

export interface IterationRecord {
  n: number;
  agentExit?: number;
  testExit?: number;
  /** Null when no test gate ran. */
  passed: boolean | null;
  /** "idle", another reason, or null when the agent was not killed. */
  agentKilled: string | null;
  at: Timestamp | null;
}

interface JobEventBase {
  at: Timestamp | null;
  text: string;
}

export type JobEvent =
  | (JobEventBase & { kind: "claim" })
  | (JobEventBase & { kind: "output"; stream: "stdout" | "stderr" })
  | (JobEventBase & { kind: "progress"; src: string | null })
  | (JobEventBase & { kind: "iteration"; iteration: IterationRecord })
  | (JobEventBase & { kind: "result"; status: JobStatus });

export interface JobRecord {
  id: string;
  kind: string;
  repo?: string;
  task?: string;
  status: JobStatus;
  claimedAt: Timestamp | null;
  finishedAt?: Timestamp | null;
  output: string;
  iterations: IterationRecord[];
  events: JobEvent[];
  phase?: string;
  error?: string;
  killing?: boolean;
}

export interface HarnessAuthState {
  /** Null while unknown. */
  loggedIn: boolean | null;
  email: string | null;
  loginUrl: string | null;
  starting: boolean;
  error: string | null;
}

export const DEFAULT_HARNESS_AUTH: Readonly<HarnessAuthState> = Object.freeze({
  loggedIn: null,
  email: null,
  loginUrl: null,
  starting: false,
  error: null,
});

/** One line of the job list: an active or a finished job. */
export interface JobListItem {
  job: JobRecord;
  active: boolean;
}

export interface RunnerSnapshot {
  connection: RunnerConnection;
  /** This machine's runner name (from the runner configuration, and when the runner is renamed). */
  runnerName: string | null;
  /** This machine's runner id, from the runner configuration. */
  localRunnerId: string | null;
  /** The runner's capabilities as last reported (runner configuration or "online"). */
  capabilities: JsonObject | null;
  workDir: RunnerWorkDir | null;
  activeJobs: ReadonlyMap<string, JobRecord>;
  /** Finished jobs, newest first, at most MAX_FINISHED_JOBS. */
  jobHistory: readonly JobRecord[];
  localSessions: ReadonlyMap<string, SessionRecord>;
  harnessAuth: ReadonlyMap<string, HarnessAuthState>;
  // Each active job's output tail as blocks of text, joined without copying into the record's
  // `output`. Cutting the front of one whole string would copy it for every chunk, and a string
  // of 65 536 characters outside Latin-1 is just too large for the engine's ordinary heap: making
  // one per chunk is a hundred times slower than making small ones.
  outputTails: ReadonlyMap<string, readonly string[]>;
}

export const INITIAL_CONNECTION: Readonly<RunnerConnection> = Object.freeze({
  online: false,
  sidecar: "starting",
  failedHeartbeats: 0,
  authRejected: false,
});

export const INITIAL_RUNNER: Readonly<RunnerSnapshot> = Object.freeze({
  connection: INITIAL_CONNECTION,
  runnerName: null,
  localRunnerId: null,
  capabilities: null,
  workDir: null,
  activeJobs: new Map(),
  jobHistory: [],
  localSessions: new Map(),
  harnessAuth: new Map(),
  outputTails: new Map(),
});

/** Active jobs, the newest claim first. */
export function newestClaimFirst(jobs: Iterable<JobRecord>): JobRecord[] {
  const claimedKey = (job: JobRecord) => (job.claimedAt === null || job.claimedAt === undefined ? "" : String(job.claimedAt));
  return [...jobs].sort((a, b) => {
    const x = claimedKey(a);
    const y = claimedKey(b);
    return x < y ? 1 : x > y ? -1 : 0;
  });
}

// ---- small changes -------------------------------------------------------------------------------

/** What the runner configuration says about this machine. */
export function withRunnerConfig(
  state: RunnerSnapshot,
  config: Pick<RunnerConfig, "runnerId" | "name" | "capabilities">,
): RunnerSnapshot {
  const runnerId = trimmed(config.runnerId) ?? null;
  return {
    ...state,
    localRunnerId: runnerId,
    runnerName: trimmed(config.name) ?? runnerId,
    capabilities: isObject(config.capabilities) ? config.capabilities : null,
  };
}

/** Merges into an agent's sign-in state the fields `change` gives a value. */
export function withHarnessAuth(state: RunnerSnapshot, harness: string, change: Partial<HarnessAuthState>): RunnerSnapshot {
  const current = state.harnessAuth.get(harness) ?? DEFAULT_HARNESS_AUTH;
  const next: HarnessAuthState = { ...current };
  for (const key of Object.keys(change) as Array<keyof HarnessAuthState>) {
    if (change[key] !== undefined) (next as unknown as Record<string, unknown>)[key] = change[key];
  }
  return { ...state, harnessAuth: withEntry(state.harnessAuth, harness, next) };
}

/** Changes a session of this machine; one that is not known is left alone. */
export function withLocalSession(
  state: RunnerSnapshot,
  id: string,
  change: (session: SessionRecord) => SessionRecord,
): RunnerSnapshot {
  const session = state.localSessions.get(id);
  if (!session) return state;
  const next = change(session);
  return next === session ? state : { ...state, localSessions: withEntry(state.localSessions, id, next) };
}

/** Changes an active job; events for a job that is not active are ignored. */
export function withActiveJob(state: RunnerSnapshot, id: unknown, change: (job: JobRecord) => JobRecord): RunnerSnapshot {
  if (typeof id !== "string") return state;
  const job = state.activeJobs.get(id);
  if (!job) return state;
  const next = change(job);
  return next === job ? state : { ...state, activeJobs: withEntry(state.activeJobs, id, next) };
}

// ---- runner events ----------------------------------------------------------------------------------

const FINISHED_STATUSES: ReadonlySet<string> = new Set(["succeeded", "cancelled", "no_changes"]);

function addEvent(job: JobRecord, event: JobEvent): JobEvent[] {
  return appendCapped(job.events, event, MAX_JOB_EVENTS);
}

function changeOrAddLocalSession(state: RunnerSnapshot, id: string, change: (session: SessionRecord) => SessionRecord): RunnerSnapshot {
  const next = change(state.localSessions.get(id) ?? newSession(id));
  return { ...state, localSessions: withEntry(state.localSessions, id, next) };
}

/** Puts finished records at the front of the history, keeping the newest MAX_FINISHED_JOBS. */
function fileFinished(state: RunnerSnapshot, records: readonly JobRecord[]): RunnerSnapshot {
  if (records.length === 0) return state;
  const ids = new Set(records.map((job) => job.id));
  const rest = state.jobHistory.filter((job) => !ids.has(job.id));
  return { ...state, jobHistory: [...records, ...rest].slice(0, MAX_FINISHED_JOBS) };
}

function claimText(kind: string | undefined, repo: string | undefined, task: string | undefined): string {
  return `Claimed ${kind ?? "job"}${repo ? ` · ${repo}` : ""}${task ? ` — ${task}` : ""}`;
}

function onClaim(state: RunnerSnapshot, event: JsonObject, at: Timestamp | null): RunnerSnapshot {
  const id = filled(event["id"]);
  if (id === undefined) return state;
  const payload = objectOr(event["payload"]);
  const kind = filled(event["kind"]);
  const repo = text(payload["repo"]);
  const task = text(payload["task"]) ?? text(payload["command"]);
  const job: JobRecord = {
    id,
    kind: kind ?? "unknown",
    ...(repo === undefined ? {} : { repo }),
    ...(task === undefined ? {} : { task }),
    status: "running",
    claimedAt: at,
    output: "",
    iterations: [],
    events: [{ kind: "claim", at, text: claimText(kind, filled(repo), filled(task)) }],
  };
  const next: RunnerSnapshot = {
    ...state,
    outputTails: withoutEntry(state.outputTails, id),
    activeJobs: withEntry(state.activeJobs, id, job),
  };
  if (kind !== "session") return next;
  const sessionTask = text(payload["task"]);
  return changeOrAddLocalSession(next, id, (session) => ({
    ...session,
    ...(sessionTask === undefined ? {} : { task: sessionTask }),
    ...(repo === undefined ? {} : { repo }),
    startedAt: at,
    local: true,
    resumedFrom: resumedFromPayload(payload),
  }));
}

function onSessionEvent(state: RunnerSnapshot, event: JsonObject): RunnerSnapshot {
  const id = filled(event["id"]);
  const inner = event["event"];
  if (id === undefined || !isObject(inner) || filled(inner["type"]) === undefined) return state;
  return changeOrAddLocalSession(state, id, (session) => ({
    ...applySessionEvent(session, { type: inner["type"] as string, at: timeOf(inner["at"]), payload: objectOr(inner["payload"]) }),
    local: true,
  }));
}

function onPartial(state: RunnerSnapshot, event: JsonObject): RunnerSnapshot {
  const id = filled(event["id"]);
  const partial = toPartial(event["partial"]);
  if (id === undefined || partial === null) return state;
  return withLocalSession(state, id, (session) => setPartial(session, partial));
}

const OUTPUT_BLOCK = 8192;

/** The job's output blocks with `chunk` added, cut to the newest MAX_JOB_OUTPUT characters. */
function appendOutput(previous: readonly string[] | undefined, job: JobRecord, chunk: string): string[] {
  let blocks = previous ? [...previous] : job.output === "" ? [] : [job.output];
  if (chunk.length >= MAX_JOB_OUTPUT) {
    blocks = [tailOf(chunk, MAX_JOB_OUTPUT)];
  } else {
    const last = blocks.length - 1;
    if (last >= 0 && blocks[last]!.length + chunk.length <= OUTPUT_BLOCK) blocks[last] += chunk;
    else blocks.push(chunk);
    let total = 0;
    for (const block of blocks) total += block.length;
    while (total - blocks[0]!.length >= MAX_JOB_OUTPUT) total -= blocks.shift()!.length;
    if (total > MAX_JOB_OUTPUT) blocks[0] = tailOf(blocks[0]!, blocks[0]!.length - (total - MAX_JOB_OUTPUT));
  }
  return blocks;
}

/** The log entry of a `job:output` event, or null when it carries no text. */
function outputEntry(event: JsonObject, at: Timestamp | null): JobEvent | null {
  const chunk = event["chunk"];
  if (typeof chunk !== "string") return null;
  return { kind: "output", at, text: chunk, stream: event["stream"] === "stderr" ? "stderr" : "stdout" };
}

/** Appends output to a job in one step: its text to the output, its entries to the log. */
function addOutput(state: RunnerSnapshot, id: unknown, entries: readonly JobEvent[]): RunnerSnapshot {
  if (entries.length === 0 || typeof id !== "string") return state;
  const job = state.activeJobs.get(id);
  if (!job) return state;
  const chunk = entries.length === 1 ? entries[0]!.text : entries.map((entry) => entry.text).join("");
  const blocks = appendOutput(state.outputTails.get(id), job, chunk);
  let output = "";
  for (const block of blocks) output += block;
  return {
    ...state,
    outputTails: withEntry(state.outputTails, id, blocks),
    activeJobs: withEntry(state.activeJobs, id, {
      ...job,
      output,
      events: appendAllCapped(job.events, entries, MAX_JOB_EVENTS),
    }),
  };
}

function onOutput(state: RunnerSnapshot, event: JsonObject, at: Timestamp | null): RunnerSnapshot {
  const entry = outputEntry(event, at);
  return entry ? addOutput(state, event["id"], [entry]) : state;
}
/** The text of a report the agent made through the runner's tools. */
function reportText(name: unknown, args: JsonObject): string {
  const arg = (key: string) => shown(args[key]);
  const withDetail = (head: string, detail: string) => (detail === "" ? head : `${head} — ${detail}`);
  switch (name) {
    case "tarvel_report_phase":
      return withDetail(`Phase: ${arg("phase")}`, arg("detail"));
    case "tarvel_record_artifact":
      return withDetail(`Produced ${arg("kind")}: ${arg("ref")}`, arg("note"));
    case "tarvel_ask":
      return `Asked: ${arg("question")}`;
    case "tarvel_request_more_time": {
      const minutes = arg("minutes");
      return `Needs more time${minutes === "" ? "" : ` (~${minutes}m)`}: ${arg("reason")}`;
    }
    default:
      return filled(name) ?? "reported";
  }
}

function onProgress(state: RunnerSnapshot, event: JsonObject, at: Timestamp | null): RunnerSnapshot {
  const src = text(event["src"]) ?? null;
  return withActiveJob(state, event["id"], (job) => {
    let message: string;
    let phase = job.phase;
    if (src === "mcp") {
      const args = objectOr(event["args"]);
      message = reportText(event["event"], args);
      if (event["event"] === "tarvel_report_phase" && typeof args["phase"] === "string") phase = args["phase"];
    } else {
      const detail = filled(event["detail"]);
      message = `${filled(event["tool"]) ?? "tool"}${detail === undefined ? "" : ` · ${detail}`}`;
    }
    return {
      ...job,
      ...(phase === undefined ? {} : { phase }),
      events: addEvent(job, { kind: "progress", at, text: message, src }),
    };
  });
}

function iterationText(iteration: IterationRecord): string {
  const exit = (code: number | undefined) => (code === undefined ? "?" : String(code));
  const codes = `agent exit ${exit(iteration.agentExit)}`;
  const head = `Iteration ${iteration.n}`;
  if (iteration.agentKilled !== null) {
    const why = iteration.agentKilled === "idle" ? "no activity" : "time limit";
    return `${head} — agent killed by Tarvel (${why}); tests did not run`;
  }
  if (iteration.passed === true) return `${head} — tests passed (${codes}, test exit ${exit(iteration.testExit)})`;
  if (iteration.passed === false) return `${head} — tests failed (${codes}, test exit ${exit(iteration.testExit)})`;
  return `${head} — ran (${codes}, no test gate)`;
}

function onIteration(state: RunnerSnapshot, event: JsonObject, at: Timestamp | null): RunnerSnapshot {
  return withActiveJob(state, event["id"], (job) => {
    const agentExit = finite(event["agentExit"]);
    const testExit = finite(event["testExit"]);
    const passed = event["passed"];
    const iteration: IterationRecord = {
      n: finite(event["n"]) ?? job.iterations.length + 1,
      ...(agentExit === undefined ? {} : { agentExit }),
      ...(testExit === undefined ? {} : { testExit }),
      passed: typeof passed === "boolean" ? passed : null,
      agentKilled: filled(event["agentKilled"]) ?? null,
      at,
    };
    return {
      ...job,
      iterations: [...job.iterations, iteration],
      events: addEvent(job, { kind: "iteration", at, text: iterationText(iteration), iteration }),
    };
  });
}

function onResult(state: RunnerSnapshot, event: JsonObject, at: Timestamp | null): RunnerSnapshot {
  const id = filled(event["id"]);
  if (id === undefined) return state;
  const rawStatus = text(event["status"]);
  const error = text(event["error"]);

  let next = state;
  const job = state.activeJobs.get(id);
  if (job) {
    const status: JobStatus = rawStatus !== undefined && FINISHED_STATUSES.has(rawStatus) ? (rawStatus as JobStatus) : "failed";
    const finished: JobRecord = {
      ...job,
      status,
      finishedAt: at,
      killing: false,
      events: addEvent(job, { kind: "result", at, text: `Job ${status}${error ? ` — ${error}` : ""}`, status }),
    };
    if (error === undefined) delete finished.error;
    else finished.error = error;
    next = fileFinished(next, [finished]);
    next = { ...next, activeJobs: withoutEntry(next.activeJobs, id), outputTails: withoutEntry(next.outputTails, id) };
  }

  return withLocalSession(next, id, (session) => {
    let changed = session;
    if (rawStatus === "failed" && filled(session.env.sessionId) === undefined) {
      changed = {
        ...changed,
        error: session.error ?? error ?? null,
        failureCode: text(objectOr(event["result"])["code"]) ?? null,
      };
    }
    if (!changed.closed) changed = closeSession(changed, filled(error) ?? filled(rawStatus) ?? null);
    return changed;
  });
}

function harnessOf(event: JsonObject): string {
  return filled(event["harness"]) ?? "claude";
}

/** The state after one `runner://event` payload; anything malformed or unknown changes nothing. */
export function reduceRunnerEvent(state: RunnerSnapshot, event: unknown): RunnerSnapshot {
  if (!isObject(event) || typeof event["type"] !== "string") return state;
  const at = timeOf(event["at"]);
  switch (event["type"]) {
    case "runner:renamed": {
      const to = filled(event["to"]);
      return to === undefined ? state : { ...state, runnerName: to };
    }
    case "online": {
      const next: RunnerSnapshot = { ...state, connection: { ...state.connection, online: true } };
      const workDir = filled(event["workDir"]);
      if (workDir !== undefined) {
        next.workDir = {
          path: workDir,
          configured: event["workDirConfigured"] === true,
          keep: event["keepWorkDir"] === true,
          shellCwd: filled(event["shellCwd"]) ?? null,
        };
      }
      const reported = event["capabilities"];
      if (isObject(reported) || reported === null) next.capabilities = reported;
      return next;
    }
    case "offline":
      return state.connection.online ? { ...state, connection: { ...state.connection, online: false } } : state;
    case "heartbeat": {
      const ok = event["ok"] === true;
      const refused = !ok && event["httpStatus"] === 401;
      const current = state.connection;
      const connection: RunnerConnection = {
        ...current,
        online: ok ? true : refused ? false : current.online,
        authRejected: refused,
        failedHeartbeats: ok ? 0 : current.failedHeartbeats + 1,
      };
      if (at !== null) connection.lastHeartbeatAt = at;
      return { ...state, connection };
    }
    case "job:claim":
      return onClaim(state, event, at);
    case "session:event":
      return onSessionEvent(state, event);
    case "session:partial":
      return onPartial(state, event);
    case "job:output":
      return onOutput(state, event, at);
    case "job:progress":
      return onProgress(state, event, at);
    case "job:iteration":
      return onIteration(state, event, at);
    case "job:result":
      return onResult(state, event, at);
    case "loop:error": {
      const message = text(event["message"]);
      return message === undefined ? state : { ...state, connection: { ...state.connection, sidecarMessage: message } };
    }
    case "claude:login_url":
      return withHarnessAuth(state, harnessOf(event), { loginUrl: filled(event["url"]) ?? null, starting: false, error: null });
    case "claude:auth": {
      const loggedIn = event["loggedIn"] === true;
      return withHarnessAuth(state, harnessOf(event), {
        loggedIn,
        email: filled(event["email"]) ?? null,
        starting: false,
        ...(loggedIn ? { loginUrl: null, error: null } : {}),
      });
    }
    case "claude:login_error":
      return withHarnessAuth(state, harnessOf(event), { error: filled(event["error"]) ?? "sign-in failed", starting: false });
    default:
      return state;
  }
}

/**
 * The state after a batch of `runner://event` payloads, the same as after each in turn. Job
 * output is held back per job and added in one step, which at the caps saves copying the job's
 * output and log for every chunk; a job's held output goes in before any other event that names
 * the job, and all of it before an event that names none.
 */
export function reduceRunnerEvents(state: RunnerSnapshot, events: readonly unknown[]): RunnerSnapshot {
  return inOneRun(() => reduceRun(state, events));
}

function reduceRun(state: RunnerSnapshot, events: readonly unknown[]): RunnerSnapshot {
  const outputs = new Map<string, JobEvent[]>();
  let next = state;
  const flush = (id: string) => {
    const entries = outputs.get(id);
    if (!entries) return;
    outputs.delete(id);
    next = addOutput(next, id, entries);
  };
  const flushAll = () => {
    for (const [id, entries] of outputs) next = addOutput(next, id, entries);
    outputs.clear();
  };
  for (const event of events) {
    const id = isObject(event) ? event["id"] : undefined;
    if (typeof id !== "string") {
      flushAll();
      next = reduceRunnerEvent(next, event);
      continue;
    }
    if ((event as JsonObject)["type"] === "job:output") {
      const entry = outputEntry(event as JsonObject, timeOf((event as JsonObject)["at"]));
      if (!entry) continue;
      const list = outputs.get(id);
      if (list) list.push(entry);
      else outputs.set(id, [entry]);
      continue;
    }
    flush(id);
    next = reduceRunnerEvent(next, event);
  }
  flushAll();
  return next;
}

// ---- runner status ----------------------------------------------------------------------------------

const RUNNER_STATES: ReadonlySet<string> = new Set(["starting", "running", "exited", "error"]);

/** The runner process state a `runner://status` payload reports, or null when it is not one. */
export function statusState(status: unknown): RunnerState | null {
  if (!isObject(status) || typeof status["state"] !== "string" || !RUNNER_STATES.has(status["state"])) return null;
  return status["state"] as RunnerState;
}

/** The state after one `runner://status` payload (or the `runner_status` result). */
export function reduceRunnerStatus(state: RunnerSnapshot, status: unknown): RunnerSnapshot {
  const sidecar = statusState(status);
  if (sidecar === null) return state;
  const current = state.connection;
  const connection: RunnerConnection = {
    ...current,
    sidecar,
    online: sidecar === "running" || sidecar === "starting" ? current.online : false,
  };
  const message = text((status as JsonObject)["message"]);
  if (message === undefined) delete connection.sidecarMessage;
  else connection.sidecarMessage = message;
  if (sidecar === "starting") connection.failedHeartbeats = 0;
  return { ...state, connection };
}

/**
 * The state once everything of the local runner has ended (it is starting again, or the machine
 * was unenrolled): active jobs fail into the history with "runner exited", sessions go, and the
 * runner is offline.
 */
export function reduceRunnerExit(state: RunnerSnapshot): RunnerSnapshot {
  // A local kill ends the runner by force, so a job being killed ends here: as the cancellation
  // the user asked for, not as a failure.
  const failed = newestClaimFirst(state.activeJobs.values()).map(
    (job): JobRecord => ({ ...job, status: job.killing ? "cancelled" : "failed", error: job.error || "runner exited", killing: false }),
  );
  const next = fileFinished(state, failed);
  return {
    ...next,
    outputTails: next.outputTails.size > 0 ? new Map() : next.outputTails,
    activeJobs: next.activeJobs.size > 0 ? new Map() : next.activeJobs,
    localSessions: next.localSessions.size > 0 ? new Map() : next.localSessions,
    connection: { ...next.connection, online: false, failedHeartbeats: 0 },
    workDir: null,
  };
}
