// This machine's runner as the page knows it: the connection state, name, work folder and
// capabilities of the runner; the jobs it runs and the finished ones; the agent sessions it
// feeds; the agents' sign-in state. The store made here keeps them in cells, moves them on with
// the pure reducer of runner-reducer.ts, and does what an event asks of the outside world.
// Every change replaces the value of a cell, never a record in place.
import { cell, readonly, type ReadonlyCell } from "./cell";
import { derived, sameItems } from "./derived";
import { listenNativeEvent, type RunnerConfig } from "./native-commands";
import { failNativeRequests, settleNativeRequest } from "./native-requests";
import {
  DEFAULT_HARNESS_AUTH,
  INITIAL_RUNNER,
  MAX_FINISHED_JOBS,
  newestClaimFirst,
  reduceRunnerEvent,
  reduceRunnerEvents,
  reduceRunnerExit,
  reduceRunnerStatus,
  statusState,
  withActiveJob,
  withHarnessAuth,
  withLocalSession,
  withRunnerConfig,
  type HarnessAuthState,
  type JobListItem,
  type JobRecord,
  type RunnerConnection,
  type RunnerSnapshot,
  type RunnerWorkDir,
} from "./runner-reducer";
import type { JsonObject, SessionRecord } from "./session-model";
import { loadJobHistory, saveJobHistory } from "./settings";
import { filled, isObject } from "./values";

export {
  DEFAULT_HARNESS_AUTH,
  FAILED_HEARTBEAT_THRESHOLD,
  MAX_FINISHED_JOBS,
  MAX_JOB_EVENTS,
  MAX_JOB_OUTPUT,
} from "./runner-reducer";
export type {
  HarnessAuthState,
  IterationRecord,
  JobEvent,
  JobListItem,
  JobRecord,
  JobStatus,
  RunnerConnection,
  RunnerWorkDir,
} from "./runner-reducer";

export interface RunnerStore {
  readonly connection: ReadonlyCell<RunnerConnection>;
  /** This machine's runner name (from the runner configuration, and when the runner is renamed). */
  readonly runnerNameStore: ReadonlyCell<string | null>;
  /** This machine's runner id, from the runner configuration. */
  readonly localRunnerId: ReadonlyCell<string | null>;
  /** The runner's capabilities as last reported (runner configuration or "online"). */
  readonly capabilities: ReadonlyCell<JsonObject | null>;
  readonly runnerWorkDir: ReadonlyCell<RunnerWorkDir | null>;
  /** The jobs the runner is running, by id. */
  readonly activeJobs: ReadonlyCell<ReadonlyMap<string, JobRecord>>;
  /** Finished jobs, newest first, at most MAX_FINISHED_JOBS. */
  readonly jobHistory: ReadonlyCell<readonly JobRecord[]>;
  /** The agent sessions this machine's runner feeds, by id. */
  readonly localSessions: ReadonlyCell<ReadonlyMap<string, SessionRecord>>;
  /** Each agent's sign-in state, by harness key. */
  readonly harnessAuth: ReadonlyCell<ReadonlyMap<string, HarnessAuthState>>;
  /** The job whose details are shown. */
  readonly selectedJobId: ReadonlyCell<string | null>;
  /** A session the shell is asked to show (it opens once the session is known). */
  readonly requestedSession: ReadonlyCell<string | null>;

  /** Active jobs, the newest claim first. */
  readonly activeJobList: ReadonlyCell<readonly JobRecord[]>;
  /** Active jobs (newest claim first), then the finished ones (newest first). */
  readonly jobList: ReadonlyCell<readonly JobListItem[]>;
  readonly selectedJob: ReadonlyCell<JobRecord | null>;
  /** Sessions of this machine that wait on the user: open, with an approval or a question pending. */
  readonly waitingSessions: ReadonlyCell<readonly SessionRecord[]>;
  /** The sign-in state of Claude. */
  readonly claudeAuth: ReadonlyCell<HarnessAuthState>;

  handleRunnerEvent(event: unknown): void;
  /** Applies a batch of `runner://event` payloads to the same end as one by one, faster. */
  handleRunnerEvents(events: readonly unknown[]): void;
  /** Applies one `runner://status` payload (or the `runner_status` result). */
  applyRunnerStatus(status: unknown): void;
  /** Applies one `runner://status` report; a "starting" one also ends what the previous run left. */
  handleRunnerStatus(status: unknown): void;
  /**
   * Ends everything of the local runner (it is starting again, or the machine was unenrolled):
   * active jobs fail into the history, sessions go, the runner is offline, and requests still
   * waiting for its answer fail.
   */
  resetAfterRunnerExit(): void;
  /** The machine was unenrolled: what was known of its runner goes, and the runner counts as exited. */
  forgetRunner(): void;
  /** Publishes what the runner configuration says about this machine. */
  applyRunnerConfig(config: Pick<RunnerConfig, "runnerId" | "name" | "capabilities">): void;
  /** Merges into an agent's sign-in state the fields `change` gives a value. */
  updateHarnessAuth(harness: string, change: Partial<HarnessAuthState>): void;
  selectJob(id: string | null): void;
  requestSession(id: string | null): void;
  /** An action of the user is on its way (sessions of this machine only); `error`, when given, replaces the session's. */
  setSessionSending(id: string, sending: boolean, error?: string | null): void;
  /** The agent is working on a turn (sessions of this machine only). */
  markSessionBusy(id: string): void;
  /** A kill was asked for an active job; cleared when its result comes. */
  markJobKilling(id: string): void;
  /** Follows the runner: its events and its status reports. Returns the function that stops following. */
  followRunner(): () => void;
  /**
   * Loads the stored job history once: the stored records go after those already in memory
   * (leaving out ids already there), cut to MAX_FINISHED_JOBS. From then on the list is written
   * back at once and after every change. Calling it again returns the first load.
   */
  restoreJobHistory(): Promise<void>;
}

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

export function createRunnerStore(): RunnerStore {
  let state: RunnerSnapshot = INITIAL_RUNNER;
  const cells = {
    connection: cell(state.connection),
    runnerName: cell(state.runnerName),
    localRunnerId: cell(state.localRunnerId),
    capabilities: cell(state.capabilities),
    workDir: cell(state.workDir),
    activeJobs: cell(state.activeJobs),
    jobHistory: cell(state.jobHistory),
    localSessions: cell(state.localSessions),
    harnessAuth: cell(state.harnessAuth),
  };
  const selectedJobId = cell<string | null>(null);
  const requestedSession = cell<string | null>(null);

  // The cells show the state; each is told only when its part is a new value.
  const publish = (next: RunnerSnapshot) => {
    state = next;
    cells.connection.set(next.connection);
    cells.runnerName.set(next.runnerName);
    cells.localRunnerId.set(next.localRunnerId);
    cells.capabilities.set(next.capabilities);
    cells.workDir.set(next.workDir);
    // The history first: a finished job is never unknown while it moves there.
    cells.jobHistory.set(next.jobHistory);
    cells.activeJobs.set(next.activeJobs);
    cells.localSessions.set(next.localSessions);
    cells.harnessAuth.set(next.harnessAuth);
  };

  const handleRunnerEvent = (event: unknown) => {
    publish(reduceRunnerEvent(state, event));
    if (isObject(event) && event["type"] === "native:result") settleNativeRequest(event);
  };

  const handleRunnerEvents = (events: readonly unknown[]) => {
    // Answers settle after the state they follow is published, as one by one.
    let from = 0;
    events.forEach((event, index) => {
      if (!isObject(event) || event["type"] !== "native:result") return;
      publish(reduceRunnerEvents(state, events.slice(from, index)));
      settleNativeRequest(event);
      from = index + 1;
    });
    publish(reduceRunnerEvents(state, from === 0 ? events : events.slice(from)));
  };

  const applyRunnerStatus = (status: unknown) => {
    publish(reduceRunnerStatus(state, status));
    // A runner that exited answers nothing more; a restarted one knows nothing of the requests.
    const sidecar = statusState(status);
    if (sidecar === "exited" || sidecar === "error") failNativeRequests();
  };

  const resetAfterRunnerExit = () => {
    publish(reduceRunnerExit(state));
    failNativeRequests();
  };

  const handleRunnerStatus = (status: unknown) => {
    applyRunnerStatus(status);
    if (statusState(status) === "starting") resetAfterRunnerExit();
  };

  let historyRestore: Promise<void> | null = null;
  let historyWriting = false;
  let historyWriteAgain = false;

  /** Writes the history; one write at a time, and a change made meanwhile is written after it. */
  const writeHistory = async () => {
    if (historyWriting) {
      historyWriteAgain = true;
      return;
    }
    historyWriting = true;
    try {
      do {
        historyWriteAgain = false;
        await saveJobHistory(state.jobHistory.slice(0, MAX_FINISHED_JOBS));
      } while (historyWriteAgain);
    } finally {
      historyWriting = false;
    }
  };

  const restoreJobHistory = () => {
    historyRestore ??= (async () => {
      let stored: unknown[] = [];
      try {
        stored = await loadJobHistory<unknown>();
      } catch (reason) {
        console.warn("load job history failed:", reason);
      }
      const merged = [...state.jobHistory];
      const ids = new Set(merged.map((job) => job.id));
      for (const item of stored) {
        const job = storedJob(item);
        if (job === null || ids.has(job.id)) continue;
        ids.add(job.id);
        merged.push(job);
      }
      publish({ ...state, jobHistory: merged.slice(0, MAX_FINISHED_JOBS) });
      cells.jobHistory.subscribe(() => void writeHistory());
      await writeHistory();
    })();
    return historyRestore;
  };

  const activeJobList = derived([cells.activeJobs], () => newestClaimFirst(cells.activeJobs.get().values()));

  return {
    connection: readonly(cells.connection),
    runnerNameStore: readonly(cells.runnerName),
    localRunnerId: readonly(cells.localRunnerId),
    capabilities: readonly(cells.capabilities),
    runnerWorkDir: readonly(cells.workDir),
    activeJobs: readonly(cells.activeJobs),
    jobHistory: readonly(cells.jobHistory),
    localSessions: readonly(cells.localSessions),
    harnessAuth: readonly(cells.harnessAuth),
    selectedJobId: readonly(selectedJobId),
    requestedSession: readonly(requestedSession),

    activeJobList,
    jobList: derived([cells.activeJobs, cells.jobHistory], () => [
      ...newestClaimFirst(cells.activeJobs.get().values()).map((job) => ({ job, active: true })),
      ...cells.jobHistory.get().map((job) => ({ job, active: false })),
    ]),
    selectedJob: derived([selectedJobId, cells.activeJobs, cells.jobHistory], () => {
      const id = selectedJobId.get();
      if (id === null) return null;
      return cells.activeJobs.get().get(id) ?? cells.jobHistory.get().find((job) => job.id === id) ?? null;
    }),
    waitingSessions: derived(
      [cells.localSessions],
      () =>
        [...cells.localSessions.get().values()].filter(
          (session) => !session.closed && (session.pendingPermission !== null || session.pendingQuestion !== null),
        ),
      sameItems,
    ),
    claudeAuth: derived([cells.harnessAuth], () => cells.harnessAuth.get().get("claude") ?? DEFAULT_HARNESS_AUTH),

    handleRunnerEvent,
    handleRunnerEvents,
    applyRunnerStatus,
    handleRunnerStatus,
    resetAfterRunnerExit,
    forgetRunner() {
      resetAfterRunnerExit();
      publish({
        ...withRunnerConfig(state, {}),
        connection: { online: false, authRejected: false, sidecar: "exited", failedHeartbeats: 0 },
      });
    },
    applyRunnerConfig: (config) => publish(withRunnerConfig(state, config)),
    updateHarnessAuth: (harness, change) => publish(withHarnessAuth(state, harness, change)),
    selectJob: (id) => selectedJobId.set(id),
    requestSession: (id) => requestedSession.set(id),
    setSessionSending(id, sending, error) {
      publish(
        withLocalSession(state, id, (session) => {
          const next: SessionRecord = { ...session, sending };
          if (error !== undefined) next.error = error;
          return next;
        }),
      );
    },
    markSessionBusy: (id) => publish(withLocalSession(state, id, (session) => (session.busy ? session : { ...session, busy: true }))),
    markJobKilling: (id) => publish(withActiveJob(state, id, (job) => (job.killing === true ? job : { ...job, killing: true }))),
    followRunner() {
      const stopEvents = listenNativeEvent("runner://event", handleRunnerEvent);
      const stopStatus = listenNativeEvent("runner://status", handleRunnerStatus);
      return () => {
        stopEvents();
        stopStatus();
      };
    },
    restoreJobHistory,
  };
}
