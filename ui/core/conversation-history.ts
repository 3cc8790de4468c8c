// The agents' own conversation history, on this machine or any other: listing conversations and
// reading them page by page (newest page first, then older ones), the record that makes an
// opened conversation look like an ended session, and the cache of history read so far, which
// only ever grows backwards.
import { cell, readonly, type ReadonlyCell } from "./cell";
import { loadConnection } from "./connection";
import { harnessLabel } from "./harnesses";
import { errorText } from "./native";
import { requestFromRunner } from "./native-requests";
import { RunnerControlError, waitById, type CommandClient } from "./remote-control";
import { SessionClient } from "./server-client";
import {
  applySessionEvent,
  inOneRun,
  newSession,
  type JsonObject,
  type SessionEvent,
  type SessionRecord,
  type Timestamp,
  type TranscriptEntry,
} from "./session-model";
import { filled, isObject, timeOf, trimmed, withEntry, withoutEntry } from "./values";

export const RUNNER_TOO_OLD = "That machine's runner is too old for this. Update the runner on it, then try again.";
export const ANSWER_ALREADY_READ = "That answer has already been read. Try again.";

/** How long before a job's start its task message may have been sent. */
export const TASK_MESSAGE_LEEWAY_MS = 120_000;
/** The most pages one "load earlier" reads. */
export const EARLIER_PAGES_PER_LOAD = 5;

/** One conversation in a list page. */
export interface ConversationRow {
  id: string;
  harness?: string;
  title?: string;
  cwd?: string;
  createdAt?: number;
  updatedAt?: number;
  live?: boolean;
  /** "tarvel" when Tarvel started it; else the agent's own history ("user" by default). */
  store?: string;
  [field: string]: unknown;
}

export interface ConversationListPage {
  sessions: ConversationRow[];
  cursor: unknown;
}

export interface ConversationReadPage {
  events: SessionEvent[];
  cursor: unknown;
  title?: string;
  cwd?: string;
  store?: string;
  live?: boolean;
}

export interface ListOptions {
  limit?: number | null;
  cursor?: unknown;
  query?: string | null;
  /** Stops waiting for another machine's answer (not sent). */
  signal?: AbortSignal;
}

export interface ReadOptions {
  before?: unknown;
  /** Stops waiting for another machine's answer (not sent). */
  signal?: AbortSignal;
}

export interface ConversationSource {
  list(harness: string, options?: ListOptions): Promise<ConversationListPage>;
  read(harness: string, id: string, options?: ReadOptions): Promise<ConversationReadPage>;
}

/** Where a conversation lives. */
export interface ConversationPlace {
  runnerId: string | null;
  runnerName?: string | null;
  thisMachine: boolean;
}

/** The job that resumed a conversation, when its history is shown above that job's own events. */
export interface HistoryJob {
  startedAt?: Timestamp | null;
  task?: string | null;
}

export interface HistoryEntry {
  entries: TranscriptEntry[];
  harness: string;
  nativeId: string;
  runnerId: string | null;
  thisMachine: boolean;
  /** The next older page; null when the beginning has been reached (or nothing was read yet). */
  cursor: unknown;
  loading?: boolean;
  error?: string | null;
  job?: HistoryJob | null;
  /** The point where the job began has been found. */
  joined?: boolean;
  /** Entries read but not yet placed: they may belong wholly to the job. */
  unmarked?: TranscriptEntry[];
}

// ---- the sources -----------------------------------------------------------------------------------

/** The options to send: those that have a value (null, undefined and "" are left out), without the signal. */
function given(options: ListOptions | ReadOptions | undefined): JsonObject {
  const out: JsonObject = {};
  for (const [key, value] of Object.entries(options ?? {})) {
    if (key !== "signal" && value !== null && value !== undefined && value !== "") out[key] = value;
  }
  return out;
}

function cursorOf(value: unknown): unknown {
  return value === undefined ? null : value;
}

function listPageOf(result: unknown): ConversationListPage {
  const fields = isObject(result) ? result : {};
  const rows = Array.isArray(fields["sessions"]) ? fields["sessions"] : [];
  return {
    sessions: rows.filter((row): row is ConversationRow => isObject(row) && filled(row["id"]) !== undefined),
    cursor: cursorOf(fields["cursor"]),
  };
}

function readPageOf(result: unknown): ConversationReadPage {
  const fields = isObject(result) ? result : {};
  const page: ConversationReadPage = {
    events: Array.isArray(fields["events"]) ? (fields["events"] as SessionEvent[]) : [],
    cursor: cursorOf(fields["cursor"]),
  };
  if (typeof fields["title"] === "string") page.title = fields["title"];
  if (typeof fields["cwd"] === "string") page.cwd = fields["cwd"];
  if (typeof fields["store"] === "string") page.store = fields["store"];
  if (typeof fields["live"] === "boolean") page.live = fields["live"];
  return page;
}

/** This machine: asks the runner through the native side; the answer comes back as a runner event. */
export function localConversationSource(): ConversationSource {
  return {
    async list(harness, options) {
      return listPageOf(await requestFromRunner({ op: "list", harness, ...given(options) }));
    },
    async read(harness, id, options) {
      return readPageOf(await requestFromRunner({ op: "read", harness, id, ...given(options) }));
    },
  };
}

async function defaultClient(): Promise<CommandClient> {
  return new SessionClient(await loadConnection());
}

/** Another machine: a runner command through the server, waited for by id. */
export function remoteConversationSource(
  runnerId: string,
  makeClient: () => Promise<CommandClient> = defaultClient,
): ConversationSource {
  const run = async (kind: string, payload: JsonObject, signal: AbortSignal | undefined): Promise<unknown> => {
    let command;
    try {
      const client = await makeClient();
      const queued = await client.queueRunnerCommand(runnerId, kind, payload, signal);
      command = await waitById(client, runnerId, queued.id, signal);
    } catch (reason) {
      // A runner that predates these commands refuses their kind.
      if (reason instanceof Error && /unknown command kind/i.test(reason.message)) {
        const status = (reason as { status?: unknown }).status;
        throw new RunnerControlError(RUNNER_TOO_OLD, typeof status === "number" ? status : 0);
      }
      throw reason;
    }
    // The server hands a command's result out once.
    if (command.result === undefined || command.result === null) throw new RunnerControlError(ANSWER_ALREADY_READ, 0);
    return command.result;
  };
  return {
    async list(harness, options) {
      return listPageOf(await run("native_session_list", { harness, ...given(options) }, options?.signal));
    },
    async read(harness, id, options) {
      return readPageOf(await run("native_session_read", { harness, id, ...given(options) }, options?.signal));
    },
  };
}

export const NO_RUNNER_TO_ASK = "That machine has no runner to ask.";

/** The source for a machine: this one through the runner, any other through the server. */
export function conversationSource(thisMachine: boolean, runnerId: string | null): ConversationSource {
  if (thisMachine) return localConversationSource();
  if (runnerId === null || runnerId === "") {
    // Never this machine's conversations in another machine's place.
    const refuse = () => Promise.reject(new RunnerControlError(NO_RUNNER_TO_ASK, 0));
    return { list: refuse, read: refuse };
  }
  return remoteConversationSource(runnerId);
}

// ---- records and history entries ----------------------------------------------------------------------

/** Events that say nothing a history shows (the conversation's frame, its requests and limits). */
const LEFT_OUT: ReadonlySet<string> = new Set([
  "session:started",
  "session:env",
  "session:closing",
  "session:closed",
  "permission:request",
  "permission:decision",
  "permission:resolved",
  "question:request",
  "question:decision",
  "question:answered",
  "rate:limit",
  "control:failed",
]);

/** The transcript entries of one page of events (at most one transcript's worth). */
export function historyEntries(events: readonly unknown[]): TranscriptEntry[] {
  return inOneRun(() => {
    let session = newSession("history");
    for (const event of events) {
      if (!isObject(event)) continue;
      const type = filled(event["type"]);
      if (type === undefined || LEFT_OUT.has(type)) continue;
      session = applySessionEvent(session, { type, at: timeOf(event["at"]), payload: isObject(event["payload"]) ? event["payload"] : {} });
    }
    return session.entries;
  });
}

function isoTime(value: unknown): string | undefined {
  if (typeof value !== "number" && typeof value !== "string") return undefined;
  if (typeof value === "string" && value.trim() === "") return undefined;
  const date = new Date(typeof value === "number" ? value : /^\d+$/.test(value.trim()) ? Number(value) : value);
  return Number.isNaN(date.getTime()) ? undefined : date.toISOString();
}

export function conversationRecordId(runnerId: string | null, harness: string, conversationId: string): string {
  return `native:${runnerId || "local"}:${harness}:${conversationId}`;
}

/** An opened conversation as an ended session that the session view can show and continue. */
export function conversationRecord(
  row: ConversationRow,
  place: ConversationPlace,
  page?: Partial<ConversationReadPage> | null,
): SessionRecord {
  const harness = filled(row.harness) ?? "claude";
  const runnerId = place.runnerId || null;
  const record: SessionRecord = {
    ...newSession(conversationRecordId(runnerId, harness, row.id)),
    closed: true,
    task: trimmed(page?.title) ?? trimmed(row.title) ?? `${harnessLabel(harness)} conversation`,
    runnerId,
    access: { read: true, guide: true, approve: true, stop: false },
    env: {
      harness,
      sessionId: row.id,
      cwd: filled(page?.cwd) ?? filled(row.cwd) ?? null,
    },
    native: {
      harness,
      nativeId: row.id,
      runnerId,
      store: filled(page?.store) ?? filled(row.store) ?? "user",
      live: typeof page?.live === "boolean" ? page.live : typeof row.live === "boolean" ? row.live : null,
    },
  };
  const startedAt = isoTime(row.createdAt);
  if (startedAt !== undefined) record.startedAt = startedAt;
  if (place.thisMachine) record.local = true;
  else record.runnerName = place.runnerName ?? null;
  return record;
}

// ---- cutting a job's own part out -------------------------------------------------------------------------

function entryTime(value: unknown): number | undefined {
  if (typeof value === "number") return Number.isFinite(value) ? value : undefined;
  if (typeof value === "string") {
    const parsed = Date.parse(value);
    return Number.isNaN(parsed) ? undefined : parsed;
  }
  return undefined;
}

export interface TrimmedHistory {
  entries: TranscriptEntry[];
  /** The point where the job began was found (or the page is wholly before it). */
  joined: boolean;
  /** Nothing placed the page: it may belong wholly to the job. */
  unmarked: boolean;
}

/** The entries of a history page that come before the job that resumed the conversation. */
export function trimHistoryAtJob(entries: readonly TranscriptEntry[], job: HistoryJob): TrimmedHistory {
  const task = trimmed(job.task);
  const isTask = (entry: TranscriptEntry) => task !== undefined && entry.kind === "user" && entry.text.trim() === task;
  const lastIndex = (list: readonly TranscriptEntry[], test: (entry: TranscriptEntry) => boolean) => {
    for (let i = list.length - 1; i >= 0; i--) if (test(list[i]!)) return i;
    return -1;
  };

  const start = entryTime(job.startedAt);
  if (start !== undefined && entries.some((entry) => entryTime(entry.at) !== undefined)) {
    const kept = entries.filter((entry) => {
      const time = entryTime(entry.at);
      return time === undefined || time < start;
    });
    const found = lastIndex(kept, (entry) => {
      const time = entryTime(entry.at);
      return isTask(entry) && time !== undefined && time >= start - TASK_MESSAGE_LEEWAY_MS;
    });
    if (found !== -1) return { entries: kept.slice(0, found), joined: true, unmarked: false };
    return { entries: kept, joined: kept.length > 0, unmarked: false };
  }
  if (task === undefined) return { entries: [...entries], joined: true, unmarked: false };
  const found = lastIndex(entries, isTask);
  if (found !== -1) return { entries: entries.slice(0, found), joined: true, unmarked: false };
  return { entries: [], joined: false, unmarked: true };
}

/** The last two parts of a folder path, for display ("…/src/app"); short paths as they are. */
export function shortPath(path: unknown): string {
  if (typeof path !== "string" || path === "") return "";
  const separator = path.includes("\\") && !path.includes("/") ? "\\" : "/";
  const parts = path.split(separator).filter((part) => part !== "");
  if (parts.length <= 2) return path;
  return `…${separator}${parts.slice(-2).join(separator)}`;
}

// ---- opened conversations and their history -------------------------------------------------------------

export interface HistoryStore {
  /** Opened conversations, by record id. */
  readonly nativeConversations: ReadonlyCell<ReadonlyMap<string, SessionRecord>>;
  /** History read so far, by session id. */
  readonly nativeHistory: ReadonlyCell<ReadonlyMap<string, HistoryEntry>>;
  /** Reads a conversation's newest page and keeps it as a record and a history entry; resolves with the record id. */
  openConversation(source: ConversationSource, row: ConversationRow, place: ConversationPlace): Promise<string>;
  /** Keeps a history entry for a session, unless it has one already. */
  seedHistory(sessionId: string, entry: HistoryEntry): void;
  forgetConversation(recordId: string): void;
  /**
   * Reads older pages of a session's history (up to EARLIER_PAGES_PER_LOAD, until one gives
   * entries) and puts them in front of what is cached. A failure is kept in the entry's `error`;
   * nothing read before is lost. Does nothing while a load of the same session runs, and when the
   * beginning has been reached already.
   */
  loadEarlierHistory(source: ConversationSource, sessionId: string): Promise<void>;
}

export function createHistoryStore(): HistoryStore {
  const conversationsState = cell<ReadonlyMap<string, SessionRecord>>(new Map());
  const historyState = cell<ReadonlyMap<string, HistoryEntry>>(new Map());

  /** Opened conversations, by record id. */
  const nativeConversations: ReadonlyCell<ReadonlyMap<string, SessionRecord>> = readonly(conversationsState);
  /** History read so far, by session id. */
  const nativeHistory: ReadonlyCell<ReadonlyMap<string, HistoryEntry>> = readonly(historyState);

  async function openConversation(source: ConversationSource, row: ConversationRow, place: ConversationPlace): Promise<string> {
    const harness = filled(row.harness) ?? "claude";
    const page = await source.read(harness, row.id);
    const record = conversationRecord(row, place, page);
    conversationsState.set(withEntry(conversationsState.get(), record.id, record));
    historyState.set(
      withEntry(historyState.get(), record.id, {
        entries: historyEntries(page.events),
        harness,
        nativeId: row.id,
        runnerId: place.runnerId || null,
        thisMachine: place.thisMachine,
        cursor: page.cursor ?? null,
        loading: false,
        error: null,
      }),
    );
    return record.id;
  }

  function seedHistory(sessionId: string, entry: HistoryEntry): void {
    if (historyState.get().has(sessionId)) return;
    historyState.set(withEntry(historyState.get(), sessionId, entry));
  }

  function forgetConversation(recordId: string): void {
    conversationsState.set(withoutEntry(conversationsState.get(), recordId));
    historyState.set(withoutEntry(historyState.get(), recordId));
  }

  const loadingHistory = new Set<string>();

  function changeHistory(sessionId: string, change: (entry: HistoryEntry) => HistoryEntry): void {
    const entry = historyState.get().get(sessionId);
    if (entry) historyState.set(withEntry(historyState.get(), sessionId, change(entry)));
  }

  async function loadEarlierHistory(source: ConversationSource, sessionId: string): Promise<void> {
    const entry = historyState.get().get(sessionId);
    if (!entry || loadingHistory.has(sessionId)) return;
    const hasJob = entry.job !== null && entry.job !== undefined;
    // A null cursor means "start from the newest page" only while nothing has been placed yet.
    if (entry.cursor === null && (!hasJob || entry.joined === true || entry.entries.length > 0)) return;

    loadingHistory.add(sessionId);
    changeHistory(sessionId, (current) => ({ ...current, loading: true, error: null }));
    try {
      let cursor: unknown = entry.cursor ?? null;
      let joined = !hasJob || entry.joined === true;
      let unplaced: TranscriptEntry[] = entry.unmarked ?? [];
      let result: TranscriptEntry[] = [];
      for (let page = 0; page < EARLIER_PAGES_PER_LOAD; page++) {
        const read = await source.read(entry.harness, entry.nativeId, cursor === null ? {} : { before: cursor });
        const pageEntries = historyEntries(read.events);
        let unmarked = false;
        if (joined) {
          result = pageEntries;
        } else {
          const trimmedPage = trimHistoryAtJob(pageEntries, entry.job!);
          result = trimmedPage.entries;
          joined = trimmedPage.joined;
          unmarked = trimmedPage.unmarked;
        }
        cursor = read.cursor ?? null;
        if (joined) unplaced = [];
        else if (unmarked) unplaced = [...pageEntries, ...unplaced];
        if (!joined && cursor === null) {
          result = unplaced;
          unplaced = [];
        }
        if (result.length > 0 || cursor === null) break;
      }
      const found = result;
      changeHistory(sessionId, (current) => ({
        ...current,
        entries: [...found, ...current.entries],
        cursor,
        joined,
        unmarked: unplaced,
        loading: false,
      }));
    } catch (reason) {
      const message = errorText(reason);
      changeHistory(sessionId, (current) => ({ ...current, loading: false, error: message }));
    } finally {
      loadingHistory.delete(sessionId);
    }
  }

  return {
    nativeConversations,
    nativeHistory,
    openConversation,
    seedHistory,
    forgetConversation,
    loadEarlierHistory,
  };
}
