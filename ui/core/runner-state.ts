// This machine's runner as the page knows it: the connection state, name, work folder and
// capabilities of the runner; the jobs it runs and the finished ones; the agent sessions it
// feeds; the agents' sign-in state. All of it is rebuilt from the runner's events
// (`runner://event`) and the supervisor's status reports (`runner://status`); every change
// replaces the value of a cell, never a record in place.
import { cell, readonly, type ReadonlyCell } from "./cell";
import { derived, sameItems } from "./derived";
import { listenNativeEvent, type RunnerConfig, type RunnerState } from "./native-commands";
import { failNativeRequests, settleNativeRequest } from "./native-requests";
import {
  applySessionEvent,
  closeSession,
  newSession,
  resumedFromPayload,
  setPartial,
  toPartial,
  type JsonObject,
  type SessionRecord,
  type Timestamp,
} from "./session-model";
import { JOB_HISTORY_LIMIT, loadJobHistory, saveJobHistory } from "./settings";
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

// ---- cells ---------------------------------------------------------------------------------------

const INITIAL_CONNECTION: RunnerConnection = { online: false, sidecar: "starting", failedHeartbeats: 0, authRejected: false };

/** The runner's connection state; the enrollment screen also sets it when the machine is unenrolled. */
export const connection = cell<RunnerConnection>(INITIAL_CONNECTION);
/** This machine's runner name (from the runner configuration, and when the runner is renamed). */
export const runnerNameStore = cell<string | null>(null);
/** This machine's runner id, from the runner configuration. */
export const localRunnerId = cell<string | null>(null);
/** The runner's capabilities as last reported (runner configuration or "online"). */
export const capabilities = cell<JsonObject | null>(null);
/** The job whose details are shown. */
export const selectedJobId = cell<string | null>(null);
/** A session the shell is asked to show (it opens once the session is known). */
export const requestedSession = cell<string | null>(null);

const workDirState = cell<RunnerWorkDir | null>(null);
const activeJobsState = cell<ReadonlyMap<string, JobRecord>>(new Map());
const jobHistoryState = cell<readonly JobRecord[]>([]);
const localSessionsState = cell<ReadonlyMap<string, SessionRecord>>(new Map());
const harnessAuthState = cell<ReadonlyMap<string, HarnessAuthState>>(new Map());

export const runnerWorkDir: ReadonlyCell<RunnerWorkDir | null> = readonly(workDirState);
/** The jobs the runner is running, by id. */
export const activeJobs: ReadonlyCell<ReadonlyMap<string, JobRecord>> = readonly(activeJobsState);
/** Finished jobs, newest first, at most MAX_FINISHED_JOBS. */
export const jobHistory: ReadonlyCell<readonly JobRecord[]> = readonly(jobHistoryState);
/** The agent sessions this machine's runner feeds, by id. */
export const localSessions: ReadonlyCell<ReadonlyMap<string, SessionRecord>> = readonly(localSessionsState);
/** Each agent's sign-in state, by harness key. */
export const harnessAuth: ReadonlyCell<ReadonlyMap<string, HarnessAuthState>> = readonly(harnessAuthState);

// ---- derived values ------------------------------------------------------------------------------

function claimedKey(job: JobRecord): string {
  return job.claimedAt === null || job.claimedAt === undefined ? "" : String(job.claimedAt);
}

function newestClaimFirst(jobs: Iterable<JobRecord>): JobRecord[] {
  return [...jobs].sort((a, b) => {
    const x = claimedKey(a);
    const y = claimedKey(b);
    return x < y ? 1 : x > y ? -1 : 0;
  });
}

/** Active jobs, the newest claim first. */
export const activeJobList: ReadonlyCell<readonly JobRecord[]> = derived(
  [activeJobsState],
  () => newestClaimFirst(activeJobsState.get().values()),
);

/** Active jobs (newest claim first), then the finished ones (newest first). */
export const jobList: ReadonlyCell<readonly JobListItem[]> = derived([activeJobsState, jobHistoryState], () => [
  ...newestClaimFirst(activeJobsState.get().values()).map((job) => ({ job, active: true })),
  ...jobHistoryState.get().map((job) => ({ job, active: false })),
]);

export const selectedJob: ReadonlyCell<JobRecord | null> = derived(
  [selectedJobId, activeJobsState, jobHistoryState],
  () => {
    const id = selectedJobId.get();
    if (id === null) return null;
    return activeJobsState.get().get(id) ?? jobHistoryState.get().find((job) => job.id === id) ?? null;
  },
);

/** Sessions of this machine that wait on the user: open, with an approval or a question pending. */
export const waitingSessions: ReadonlyCell<readonly SessionRecord[]> = derived(
  [localSessionsState],
  () =>
    [...localSessionsState.get().values()].filter(
      (session) => !session.closed && (session.pendingPermission !== null || session.pendingQuestion !== null),
    ),
  sameItems,
);

/** The sign-in state of Claude. */
export const claudeAuth: ReadonlyCell<HarnessAuthState> = derived(
  [harnessAuthState],
  () => harnessAuthState.get().get("claude") ?? DEFAULT_HARNESS_AUTH,
);

// ---- small operations for other parts --------------------------------------------------------------

/** Publishes what the runner configuration says about this machine. */
export function applyRunnerConfig(config: Pick<RunnerConfig, "runnerId" | "name" | "capabilities">): void {
  const runnerId = trimmed(config.runnerId) ?? null;
  localRunnerId.set(runnerId);
  runnerNameStore.set(trimmed(config.name) ?? runnerId);
  capabilities.set(isObject(config.capabilities) ? config.capabilities : null);
}

/** Merges into an agent's sign-in state the fields `change` gives a value. */
export function updateHarnessAuth(harness: string, change: Partial<HarnessAuthState>): void {
  harnessAuthState.update((all) => {
    const current = all.get(harness) ?? DEFAULT_HARNESS_AUTH;
    const next: HarnessAuthState = { ...current };
    for (const key of Object.keys(change) as Array<keyof HarnessAuthState>) {
      if (change[key] !== undefined) (next as unknown as Record<string, unknown>)[key] = change[key];
    }
    return withEntry(all, harness, next);
  });
}

export function selectJob(id: string | null): void {
  selectedJobId.set(id);
}

/** An action of the user is on its way (sessions of this machine only); `error`, when given, replaces the session's. */
export function setSessionSending(id: string, sending: boolean, error?: string | null): void {
  const session = localSessionsState.get().get(id);
  if (!session) return;
  const next: SessionRecord = { ...session, sending };
  if (error !== undefined) next.error = error;
  localSessionsState.set(withEntry(localSessionsState.get(), id, next));
}

/** The agent is working on a turn (sessions of this machine only). */
export function markSessionBusy(id: string): void {
  const session = localSessionsState.get().get(id);
  if (!session || session.busy) return;
  localSessionsState.set(withEntry(localSessionsState.get(), id, { ...session, busy: true }));
}

/** A kill was asked for an active job; cleared when its result comes. */
export function markJobKilling(id: string): void {
  const job = activeJobsState.get().get(id);
  if (!job || job.killing === true) return;
  activeJobsState.set(withEntry(activeJobsState.get(), id, { ...job, killing: true }));
}

// ---- runner events ----------------------------------------------------------------------------------

const FINISHED_STATUSES: ReadonlySet<string> = new Set(["succeeded", "cancelled", "no_changes"]);

function addEvent(job: JobRecord, event: JobEvent): JobEvent[] {
  return appendCapped(job.events, event, MAX_JOB_EVENTS);
}

/** Changes an active job; events for a job that is not active are ignored. */
function changeActiveJob(id: unknown, change: (job: JobRecord) => JobRecord): void {
  if (typeof id !== "string") return;
  const jobs = activeJobsState.get();
  const job = jobs.get(id);
  if (!job) return;
  activeJobsState.set(withEntry(jobs, id, change(job)));
}

function changeLocalSession(id: string, change: (session: SessionRecord) => SessionRecord): void {
  const sessions = localSessionsState.get();
  const next = change(sessions.get(id) ?? newSession(id));
  localSessionsState.set(withEntry(sessions, id, next));
}

/** Puts finished records at the front of the history, keeping the newest MAX_FINISHED_JOBS. */
function fileFinished(records: readonly JobRecord[]): void {
  if (records.length === 0) return;
  const ids = new Set(records.map((job) => job.id));
  const rest = jobHistoryState.get().filter((job) => !ids.has(job.id));
  jobHistoryState.set([...records, ...rest].slice(0, MAX_FINISHED_JOBS));
}

function claimText(kind: string | undefined, repo: string | undefined, task: string | undefined): string {
  return `Claimed ${kind ?? "job"}${repo ? ` · ${repo}` : ""}${task ? ` — ${task}` : ""}`;
}

function onClaim(event: JsonObject, at: Timestamp | null): void {
  const id = filled(event["id"]);
  if (id === undefined) return;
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
  outputBlocks.delete(id);
  activeJobsState.set(withEntry(activeJobsState.get(), id, job));
  if (kind === "session") {
    const sessionTask = text(payload["task"]);
    changeLocalSession(id, (session) => ({
      ...session,
      ...(sessionTask === undefined ? {} : { task: sessionTask }),
      ...(repo === undefined ? {} : { repo }),
      startedAt: at,
      local: true,
      resumedFrom: resumedFromPayload(payload),
    }));
  }
}

function onSessionEvent(event: JsonObject): void {
  const id = filled(event["id"]);
  const inner = event["event"];
  if (id === undefined || !isObject(inner) || filled(inner["type"]) === undefined) return;
  changeLocalSession(id, (session) => ({
    ...applySessionEvent(session, { type: inner["type"] as string, at: timeOf(inner["at"]), payload: objectOr(inner["payload"]) }),
    local: true,
  }));
}

function onPartial(event: JsonObject): void {
  const id = filled(event["id"]);
  const partial = toPartial(event["partial"]);
  if (id === undefined || partial === null) return;
  const sessions = localSessionsState.get();
  const session = sessions.get(id);
  if (!session) return;
  const next = setPartial(session, partial);
  if (next !== session) localSessionsState.set(withEntry(sessions, id, next));
}

// Each active job's output tail as blocks of text, joined without copying into the record's
// `output`. Cutting the front of one whole string would copy it for every chunk, and a string of
// 65 536 characters outside Latin-1 is just too large for the engine's ordinary heap: making one
// per chunk is a hundred times slower than making small ones.
const OUTPUT_BLOCK = 8192;
const outputBlocks = new Map<string, string[]>();

/** The job's output with `chunk` added, cut to the newest MAX_JOB_OUTPUT characters. */
function appendOutput(job: JobRecord, chunk: string): string {
  let blocks = outputBlocks.get(job.id) ?? (job.output === "" ? [] : [job.output]);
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
  outputBlocks.set(job.id, blocks);
  let output = "";
  for (const block of blocks) output += block;
  return output;
}

/** The log entry of a `job:output` event, or null when it carries no text. */
function outputEntry(event: JsonObject, at: Timestamp | null): JobEvent | null {
  const chunk = event["chunk"];
  if (typeof chunk !== "string") return null;
  return { kind: "output", at, text: chunk, stream: event["stream"] === "stderr" ? "stderr" : "stdout" };
}

/** Appends output to a job in one step: its text to the output, its entries to the log. */
function addOutput(id: unknown, entries: readonly JobEvent[]): void {
  if (entries.length === 0) return;
  changeActiveJob(id, (job) => ({
    ...job,
    output: appendOutput(job, entries.length === 1 ? entries[0]!.text : entries.map((entry) => entry.text).join("")),
    events: appendAllCapped(job.events, entries, MAX_JOB_EVENTS),
  }));
}

function onOutput(event: JsonObject, at: Timestamp | null): void {
  const entry = outputEntry(event, at);
  if (entry) addOutput(event["id"], [entry]);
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

function onProgress(event: JsonObject, at: Timestamp | null): void {
  const src = text(event["src"]) ?? null;
  changeActiveJob(event["id"], (job) => {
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

function onIteration(event: JsonObject, at: Timestamp | null): void {
  changeActiveJob(event["id"], (job) => {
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

function onResult(event: JsonObject, at: Timestamp | null): void {
  const id = filled(event["id"]);
  if (id === undefined) return;
  const rawStatus = text(event["status"]);
  const error = text(event["error"]);

  const job = activeJobsState.get().get(id);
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
    outputBlocks.delete(id);
    // Filed before it leaves the active jobs, so the job is never unknown in between.
    fileFinished([finished]);
    activeJobsState.set(withoutEntry(activeJobsState.get(), id));
  }

  const session = localSessionsState.get().get(id);
  if (!session) return;
  let next = session;
  if (rawStatus === "failed" && filled(session.env.sessionId) === undefined) {
    next = {
      ...next,
      error: session.error ?? error ?? null,
      failureCode: text(objectOr(event["result"])["code"]) ?? null,
    };
  }
  if (!next.closed) next = closeSession(next, filled(error) ?? filled(rawStatus) ?? null);
  if (next !== session) localSessionsState.set(withEntry(localSessionsState.get(), id, next));
}

function harnessOf(event: JsonObject): string {
  return filled(event["harness"]) ?? "claude";
}

/**
 * Applies a batch of `runner://event` payloads to the same end as handleRunnerEvent one by one.
 * Job output is held back per job and added in one step, which at the caps saves copying the
 * job's output and log for every chunk; a job's held output goes in before any other event that
 * names the job, and all of it before an event that names none.
 */
export function handleRunnerEvents(events: readonly unknown[]): void {
  const outputs = new Map<string, JobEvent[]>();
  const flush = (id: string) => {
    const entries = outputs.get(id);
    if (!entries) return;
    outputs.delete(id);
    addOutput(id, entries);
  };
  const flushAll = () => {
    for (const [id, entries] of outputs) addOutput(id, entries);
    outputs.clear();
  };
  for (const event of events) {
    const id = isObject(event) ? event["id"] : undefined;
    if (typeof id !== "string") {
      flushAll();
      handleRunnerEvent(event);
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
    handleRunnerEvent(event);
  }
  flushAll();
}

/** Applies one `runner://event` payload; anything malformed or unknown is ignored. */
export function handleRunnerEvent(event: unknown): void {
  if (!isObject(event) || typeof event["type"] !== "string") return;
  const at = timeOf(event["at"]);
  switch (event["type"]) {
    case "runner:renamed": {
      const to = filled(event["to"]);
      if (to !== undefined) runnerNameStore.set(to);
      break;
    }
    case "online": {
      connection.set({ ...connection.get(), online: true });
      const workDir = filled(event["workDir"]);
      if (workDir !== undefined) {
        workDirState.set({
          path: workDir,
          configured: event["workDirConfigured"] === true,
          keep: event["keepWorkDir"] === true,
          shellCwd: filled(event["shellCwd"]) ?? null,
        });
      }
      const reported = event["capabilities"];
      if (isObject(reported) || reported === null) capabilities.set(reported);
      break;
    }
    case "offline":
      if (connection.get().online) connection.set({ ...connection.get(), online: false });
      break;
    case "heartbeat": {
      const ok = event["ok"] === true;
      const refused = !ok && event["httpStatus"] === 401;
      const current = connection.get();
      const next: RunnerConnection = {
        ...current,
        online: ok ? true : refused ? false : current.online,
        authRejected: refused,
        failedHeartbeats: ok ? 0 : current.failedHeartbeats + 1,
      };
      if (at !== null) next.lastHeartbeatAt = at;
      connection.set(next);
      break;
    }
    case "job:claim":
      onClaim(event, at);
      break;
    case "session:event":
      onSessionEvent(event);
      break;
    case "session:partial":
      onPartial(event);
      break;
    case "job:output":
      onOutput(event, at);
      break;
    case "job:progress":
      onProgress(event, at);
      break;
    case "job:iteration":
      onIteration(event, at);
      break;
    case "job:result":
      onResult(event, at);
      break;
    case "native:result":
      settleNativeRequest(event);
      break;
    case "loop:error": {
      const message = text(event["message"]);
      if (message !== undefined) connection.set({ ...connection.get(), sidecarMessage: message });
      break;
    }
    case "claude:login_url":
      updateHarnessAuth(harnessOf(event), { loginUrl: filled(event["url"]) ?? null, starting: false, error: null });
      break;
    case "claude:auth": {
      const loggedIn = event["loggedIn"] === true;
      updateHarnessAuth(harnessOf(event), {
        loggedIn,
        email: filled(event["email"]) ?? null,
        starting: false,
        ...(loggedIn ? { loginUrl: null, error: null } : {}),
      });
      break;
    }
    case "claude:login_error":
      updateHarnessAuth(harnessOf(event), { error: filled(event["error"]) ?? "sign-in failed", starting: false });
      break;
    default:
      break;
  }
}

// ---- runner status ----------------------------------------------------------------------------------

const RUNNER_STATES: ReadonlySet<string> = new Set(["starting", "running", "exited", "error"]);

/** Applies one `runner://status` payload (or the `runner_status` result). */
export function applyRunnerStatus(status: unknown): void {
  if (!isObject(status) || typeof status["state"] !== "string" || !RUNNER_STATES.has(status["state"])) return;
  const state = status["state"] as RunnerState;
  const current = connection.get();
  const next: RunnerConnection = {
    ...current,
    sidecar: state,
    online: state === "running" || state === "starting" ? current.online : false,
  };
  const message = text(status["message"]);
  if (message === undefined) delete next.sidecarMessage;
  else next.sidecarMessage = message;
  if (state === "starting") next.failedHeartbeats = 0;
  connection.set(next);
  // A runner that exited answers nothing more; a restarted one knows nothing of the requests.
  if (state === "exited" || state === "error") failNativeRequests();
}

/**
 * Ends everything of the local runner (it is starting again, or the machine was unenrolled):
 * active jobs fail into the history with "runner exited" (one being killed is cancelled),
 * sessions go, the runner is offline, and requests still waiting for its answer fail.
 */
export function resetAfterRunnerExit(): void {
  // A local kill ends the runner by force, so a job being killed ends here: as the cancellation
  // the user asked for, not as a failure.
  const failed = newestClaimFirst(activeJobsState.get().values()).map(
    (job): JobRecord => ({ ...job, status: job.killing ? "cancelled" : "failed", error: job.error || "runner exited", killing: false }),
  );
  fileFinished(failed);
  outputBlocks.clear();
  if (activeJobsState.get().size > 0) activeJobsState.set(new Map());
  if (localSessionsState.get().size > 0) localSessionsState.set(new Map());
  connection.set({ ...connection.get(), online: false, failedHeartbeats: 0 });
  workDirState.set(null);
  failNativeRequests();
}

/** Applies one `runner://status` report; a "starting" one also ends what the previous run left. */
export function handleRunnerStatus(status: unknown): void {
  applyRunnerStatus(status);
  if (isObject(status) && status["state"] === "starting") resetAfterRunnerExit();
}

/** Follows the runner: its events and its status reports. Returns the function that stops following. */
export function followRunner(): () => void {
  const stopEvents = listenNativeEvent("runner://event", handleRunnerEvent);
  const stopStatus = listenNativeEvent("runner://status", handleRunnerStatus);
  return () => {
    stopEvents();
    stopStatus();
  };
}

// ---- the stored job history ------------------------------------------------------------------------

let historyRestore: Promise<void> | null = null;
let historyWriting = false;
let historyWriteAgain = false;

/** A stored record a view can show: an object with an id, its lists and output in shape. */
function storedJob(value: unknown): JobRecord | null {
  if (!isObject(value) || filled(value["id"]) === undefined) return null;
  const job = value as unknown as JobRecord;
  if (typeof job.output === "string" && Array.isArray(job.events) && Array.isArray(job.iterations) && typeof job.status === "string") {
    return job;
  }
  return {
    ...job,
    status: typeof job.status === "string" ? job.status : "failed",
    output: typeof job.output === "string" ? job.output : "",
    events: Array.isArray(job.events) ? job.events : [],
    iterations: Array.isArray(job.iterations) ? job.iterations : [],
  };
}

/** Writes the history; one write at a time, and a change made meanwhile is written after it. */
async function writeHistory(): Promise<void> {
  if (historyWriting) {
    historyWriteAgain = true;
    return;
  }
  historyWriting = true;
  try {
    do {
      historyWriteAgain = false;
      await saveJobHistory(jobHistoryState.get().slice(0, MAX_FINISHED_JOBS));
    } while (historyWriteAgain);
  } finally {
    historyWriting = false;
  }
}

/**
 * Loads the stored job history once: the stored records go after those already in memory
 * (leaving out ids already there), cut to MAX_FINISHED_JOBS. From then on the list is written
 * back at once and after every change. Calling it again returns the first load.
 */
export function restoreJobHistory(): Promise<void> {
  historyRestore ??= (async () => {
    let stored: unknown[] = [];
    try {
      stored = await loadJobHistory<unknown>();
    } catch (reason) {
      console.warn("load job history failed:", reason);
    }
    const merged = [...jobHistoryState.get()];
    const ids = new Set(merged.map((job) => job.id));
    for (const item of stored) {
      const job = storedJob(item);
      if (job === null || ids.has(job.id)) continue;
      ids.add(job.id);
      merged.push(job);
    }
    jobHistoryState.set(merged.slice(0, MAX_FINISHED_JOBS));
    jobHistoryState.subscribe(() => void writeHistory());
    await writeHistory();
  })();
  return historyRestore;
}
