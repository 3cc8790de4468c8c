// A machine's activity: the jobs the server lists for its runner, laid under this machine's own
// job records (which are fresher), and the sessions the lists know on it, as one list of rows.
// Also the page's poll of the server list and its kills.
import { cell, readonly, type ReadonlyCell } from "./cell";
import { Lifetime } from "./lifetime";
import { errorText } from "./native";
import { everyWhileVisible } from "./page-visibility";
import type { JobRecord } from "./runner-state";
import type { SessionClient } from "./server-client";
import type { JsonObject } from "./session-model";
import type { Thread } from "./threads";
import { filled, isObject } from "./values";

export const ACTIVITY_POLL_MS = 5000;
export const ACTIVITY_JOB_LIMIT = 50;

export const HISTORY_ERROR_PREFIX = "Couldn't load this machine's job history — ";
export const KILL_ERROR_PREFIX = "Couldn't kill the job — ";

export interface ActivityJob {
  id: string;
  kind?: string;
  status?: string;
  payload: JsonObject;
  createdAt?: string;
  error?: string;
  killRequestedAt?: string;
  [field: string]: unknown;
}

export interface ActivityRow {
  id: string;
  session: boolean;
  thread?: Thread;
  job?: ActivityJob;
  createdAt: string;
}

export type ActivityFilter = "all" | "sessions" | "jobs";

const TERMINAL: ReadonlySet<string> = new Set(["succeeded", "failed", "cancelled", "no_changes"]);

export function isFinished(job: Pick<ActivityJob, "status"> | undefined): boolean {
  return job !== undefined && typeof job.status === "string" && TERMINAL.has(job.status);
}

function stampText(value: unknown): string | undefined {
  if (typeof value === "string" && value !== "") return value;
  if (typeof value === "number" && Number.isFinite(value)) return new Date(value).toISOString();
  return undefined;
}

/** A job of the server's list as a record; entries without an id are dropped. */
export function serverJob(value: unknown): ActivityJob | undefined {
  if (!isObject(value)) return undefined;
  const id = filled(value["id"]);
  if (id === undefined) return undefined;
  const job: ActivityJob = { ...value, id, payload: isObject(value["payload"]) ? value["payload"] : {} };
  const createdAt = stampText(value["createdAt"]);
  if (createdAt === undefined) delete job.createdAt;
  else job.createdAt = createdAt;
  return job;
}

/** This machine's job records in the server's shape (the claim time stands for the creation). */
export function localJobRecords(jobs: Iterable<JobRecord>): ActivityJob[] {
  return [...jobs].map((job) => {
    const payload: JsonObject = {};
    if (job.task !== undefined) payload["task"] = job.task;
    if (job.repo !== undefined) payload["repo"] = job.repo;
    const record: ActivityJob = { id: job.id, kind: job.kind, status: job.status, payload };
    const createdAt = stampText(job.claimedAt);
    if (createdAt !== undefined) record.createdAt = createdAt;
    return record;
  });
}

/**
 * The server's jobs with each local job laid over the one of the same id (or added): the local
 * job's defined fields win, and its payload's defined fields are laid over the server's payload.
 */
export function mergeJobs(server: readonly ActivityJob[], local: readonly ActivityJob[]): ActivityJob[] {
  const byId = new Map<string, ActivityJob>();
  for (const job of server) byId.set(job.id, job);
  for (const job of local) {
    const base = byId.get(job.id) ?? { id: job.id, payload: {} };
    const merged: ActivityJob = { ...base };
    for (const [key, value] of Object.entries(job)) {
      if (key !== "payload" && value !== undefined) merged[key] = value;
    }
    const payload: JsonObject = { ...base.payload };
    for (const [key, value] of Object.entries(job.payload)) if (value !== undefined) payload[key] = value;
    merged.payload = payload;
    byId.set(job.id, merged);
  }
  return [...byId.values()];
}

/** Jobs and the group's threads as rows, the newest first (rows without a time last). */
export function activityRows(jobs: readonly ActivityJob[], threads: readonly Thread[]): ActivityRow[] {
  const threadById = new Map(threads.map((thread) => [thread.id, thread]));
  const rows: ActivityRow[] = jobs.map((job) => {
    const thread = threadById.get(job.id);
    const row: ActivityRow = { id: job.id, session: job.kind === "session" || thread !== undefined, job, createdAt: job.createdAt ?? "" };
    if (thread) row.thread = thread;
    return row;
  });
  const withJob = new Set(jobs.map((job) => job.id));
  for (const thread of threads) {
    if (!withJob.has(thread.id)) rows.push({ id: thread.id, session: true, thread, createdAt: thread.at ?? "" });
  }
  return rows.sort((a, b) => {
    if (a.createdAt === b.createdAt) return 0;
    if (a.createdAt === "") return 1;
    if (b.createdAt === "") return -1;
    return a.createdAt < b.createdAt ? 1 : -1;
  });
}

export function filterRows(rows: readonly ActivityRow[], filter: ActivityFilter): ActivityRow[] {
  if (filter === "sessions") return rows.filter((row) => row.session);
  if (filter === "jobs") return rows.filter((row) => !row.session);
  return [...rows];
}

/** What the list says when no row passes the filter. */
export function emptyActivityText(filter: ActivityFilter, received: boolean, historyError: string | null): string {
  if (!received && historyError === null) return "Loading history…";
  if (filter === "sessions") return "No sessions on this machine.";
  if (filter === "jobs") return "No jobs on this machine.";
  return "Nothing has run on this machine yet.";
}

export function jobTitle(job: ActivityJob): string {
  return (
    filled(job.payload["task"]) ??
    filled(job.payload["command"]) ??
    filled(job.payload["repo"]) ??
    filled(job.kind) ??
    job.id
  );
}

/** The tooltip of a job's title: the error of a failed job that has one, else the title. */
export function jobTooltip(job: ActivityJob): string {
  return (job.status === "failed" ? filled(job.error) : undefined) ?? jobTitle(job);
}

export type KillControl = "killing" | "kill" | null;

export function killControl(row: ActivityRow, pending: ReadonlySet<string>): KillControl {
  const job = row.job;
  if (!job || isFinished(job)) return null;
  const requested = filled(job.killRequestedAt) !== undefined;
  if (pending.has(job.id) || requested) return "killing";
  return row.session ? null : "kill";
}

// ---- the page's poll and kills ------------------------------------------------------------------------

export interface ActivityState {
  /** The server's list; null until one was received. */
  serverJobs: ActivityJob[] | null;
  historyError: string | null;
  killError: string | null;
  pendingKills: ReadonlySet<string>;
}

export type ActivityClient = Pick<SessionClient, "listRunnerJobs" | "killJob">;

export interface ActivityOptions {
  runnerId: string;
  client: ActivityClient;
  /** This machine's own jobs, when the page shows this machine. */
  localJobs?: () => readonly ActivityJob[];
  pollMs?: number;
  /** Whether the window is on screen: the poll rests while it is not. */
  visible: ReadonlyCell<boolean>;
}

/**
 * The activity of one machine page: polls the runner's jobs while it lives and kills jobs through
 * the server. `stop` ends it; answers that come later are dropped.
 */
export class MachineActivity {
  private readonly state = cell<ActivityState>({ serverJobs: null, historyError: null, killError: null, pendingKills: new Set() });
  readonly activity: ReadonlyCell<ActivityState> = readonly(this.state);
  private stopTimer: (() => void) | undefined;
  /** Ends with `stop`, which also cancels the list request under way. */
  private readonly life = new Lifetime();
  private inFlight: Promise<void> | null = null;

  constructor(private readonly options: ActivityOptions) {}

  start(): void {
    void this.fetch();
    // The list is only shown: it rests while the window is hidden.
    this.stopTimer = everyWhileVisible(() => void this.fetch(), this.options.pollMs ?? ACTIVITY_POLL_MS, this.options.visible);
  }

  stop(): void {
    this.life.end(new Error("the machine's activity stopped"));
    this.stopTimer?.();
  }

  private patch(change: Partial<ActivityState>): void {
    this.state.set({ ...this.state.get(), ...change });
  }

  /** The merged jobs of the server's list and this machine's own. */
  jobs(): ActivityJob[] {
    return mergeJobs(this.state.get().serverJobs ?? [], this.options.localJobs?.() ?? []);
  }

  /** Asks for the list now, unless a request is under way (then resolves when it ends). */
  fetch(): Promise<void> {
    if (this.life.ended) return Promise.resolve();
    this.inFlight ??= this.request().finally(() => {
      this.inFlight = null;
    });
    return this.inFlight;
  }

  private async request(): Promise<void> {
    try {
      const list = await this.options.client.listRunnerJobs(this.options.runnerId, ACTIVITY_JOB_LIMIT, this.life.signal);
      if (this.life.ended) return;
      const jobs = list.map(serverJob).filter((job): job is ActivityJob => job !== undefined);
      this.patch({ serverJobs: jobs, historyError: null });
      this.dropSettledKills();
    } catch (reason) {
      if (this.life.ended) return;
      const noLocal = (this.options.localJobs?.() ?? []).length === 0;
      if (this.state.get().serverJobs === null && noLocal) this.patch({ historyError: errorText(reason) });
      else console.debug("machine job history fetch failed", reason);
    }
  }

  /** Pending marks of jobs that have finished meanwhile are dropped. */
  dropSettledKills(): void {
    const pending = this.state.get().pendingKills;
    if (pending.size === 0) return;
    const finished = new Set(this.jobs().filter(isFinished).map((job) => job.id));
    const kept = new Set([...pending].filter((id) => !finished.has(id)));
    if (kept.size !== pending.size) this.patch({ pendingKills: kept });
  }

  async kill(jobId: string): Promise<void> {
    const { pendingKills } = this.state.get();
    if (this.life.ended || pendingKills.has(jobId)) return;
    this.patch({ pendingKills: new Set([...pendingKills, jobId]), killError: null });
    try {
      await this.options.client.killJob(jobId);
      if (this.life.ended) return;
      // A fetch under way may carry the state from before the kill; the next one comes after it.
      await this.inFlight;
      await this.fetch();
    } catch (reason) {
      if (this.life.ended) return;
      const kept = new Set(this.state.get().pendingKills);
      kept.delete(jobId);
      this.patch({ pendingKills: kept, killError: errorText(reason) });
    }
  }
}
