// The sessions of the user's other machines, kept current from the Tarvel server: a poll of the
// session list that catches every session up on its events page by page, and one live event
// stream for the session on screen. The two meet in one state, where every session keeps the
// highest event sequence number applied to it, so an event is applied once whichever road it
// came by.
import { cell, readonly, type ReadonlyCell } from "./cell";
import { Lifetime } from "./lifetime";
import { machineNames } from "./machine-names";
import { everyWhileVisible } from "./page-visibility";
import { pause } from "./pause";
import { SessionError, inSeqOrder, isEndedSession, type Runner, type ServerSession, type SessionClient } from "./server-client";
import {
  applySessionEvent,
  inOneRun,
  newSession,
  resumedFromPayload,
  setPartial,
  type PartialText,
  type SessionRecord,
} from "./session-model";
import { filled, finite, isObject, objectOr, text, timeOf, withEntry } from "./values";

/** How often the session list is read. */
export const POLL_INTERVAL_MS = 5000;
/** How often it is read while the session view waits for a live stream. */
export const FAST_POLL_INTERVAL_MS = 1000;
/** How often the poll asks itself whether its interval has passed. */
export const POLL_TICK_MS = 1000;
/** The most pages of events one poll reads for one session. */
export const MAX_EVENT_PAGES_PER_POLL = 12;
/** A page this full means more may follow. */
export const FULL_EVENT_PAGE = 500;
/** The wait before reopening a stream that ended without failing. */
export const STREAM_REOPEN_MS = 1000;
/** The longest wait between failed streams. */
export const STREAM_BACKOFF_CAP_MS = 30_000;

export type RemoteHealth = "ok" | "auth" | "unreachable";

/** What the synchronisation needs of the server client; without `streamSession` it only polls. */
export type SyncClient = Pick<SessionClient, "listSessions" | "listRunners" | "sessionEvents"> &
  Partial<Pick<SessionClient, "streamSession">>;

// ---- records ------------------------------------------------------------------------------------------

/**
 * Applies, in `seq` order, the events not applied yet: those numbered above the cursor, and every
 * event without a `seq` (nothing tells whether it was applied, and dropping it would lose it).
 */
export function foldEvents(
  record: SessionRecord,
  cursor: number,
  events: readonly unknown[],
): { record: SessionRecord; cursor: number } {
  return inOneRun(() => {
    let next = record;
    let applied = cursor;
    for (const event of inSeqOrder(events)) {
      const seq = finite(event.seq);
      if (seq !== undefined && seq <= applied) continue;
      next = applySessionEvent(next, { type: event.type, at: timeOf(event.at), payload: objectOr(event.payload) });
      if (seq !== undefined) applied = seq;
    }
    return { record: next, cursor: applied };
  });
}

/** A session record from what the server lists about it. */
export function serverSessionRecord(server: ServerSession, names: ReadonlyMap<string, string>): SessionRecord {
  const payload = objectOr(server.payload);
  const failedBeforeStart = server.status === "failed" && filled(payload["nativeSessionId"]) === undefined;
  const runnerId = filled(server.runnerId) ?? null;
  const record: SessionRecord = {
    ...newSession(server.id),
    resumedFrom: resumedFromPayload(payload),
    error: failedBeforeStart ? (text(server.error) ?? null) : null,
    failureCode: failedBeforeStart ? (text(objectOr(server.result)["code"]) ?? null) : null,
    closed: isEndedSession(server),
    access: isObject(server.access) ? server.access : { read: true },
    runnerName: (runnerId === null ? undefined : names.get(runnerId)) ?? "another machine",
    runnerId,
  };
  const task = text(payload["task"]);
  const repo = text(payload["repo"]);
  const startedAt = timeOf(server.claimedAt) ?? timeOf(server.createdAt);
  if (task !== undefined) record.task = task;
  if (repo !== undefined) record.repo = repo;
  if (startedAt !== null) record.startedAt = startedAt;
  return record;
}

/** The fields a poll lays over a record it already has. */
const SERVER_FIELDS = ["closed", "partial", "runnerId", "runnerName", "access", "resumedFrom", "error", "failureCode"] as const;

/** The same sessions with the very same records. */
function sameRecords(a: ReadonlyMap<string, SessionRecord>, b: ReadonlyMap<string, SessionRecord>): boolean {
  if (a.size !== b.size) return false;
  for (const [id, record] of b) if (a.get(id) !== record) return false;
  return true;
}

const sameValue = (a: unknown, b: unknown) => a === b || (typeof a === "object" && typeof b === "object" && JSON.stringify(a) === JSON.stringify(b));

/**
 * `previous` with what the server says of it now; `previous` itself when that changes nothing, so
 * a poll that brings nothing new leaves every view of the session as it is.
 */
function withServerFields(previous: SessionRecord, base: SessionRecord, names: ReadonlyMap<string, string>): SessionRecord {
  const next = serverFieldsOver(previous, base, names);
  return SERVER_FIELDS.every((field) => sameValue(previous[field], next[field])) ? previous : next;
}

/** The previous record, with what the server now says about the session's frame. */
function serverFieldsOver(previous: SessionRecord, base: SessionRecord, names: ReadonlyMap<string, string>): SessionRecord {
  const runnerId = base.runnerId ?? previous.runnerId ?? null;
  return {
    ...previous,
    closed: previous.closed || base.closed,
    ...(base.closed ? { partial: null } : {}),
    runnerId,
    runnerName: (runnerId === null ? undefined : names.get(runnerId)) ?? base.runnerName ?? null,
    access: base.access ?? { read: true },
    resumedFrom: base.resumedFrom ?? previous.resumedFrom ?? null,
    error: base.error ?? previous.error ?? null,
    failureCode: base.failureCode ?? previous.failureCode ?? null,
  };
}

interface Handled {
  id: string;
  record: SessionRecord;
  cursor: number;
  settled: boolean;
}

/** What one synchronisation knows of each session: its record, the last event applied, whether it is done. */
interface Known {
  sessions: Map<string, SessionRecord>;
  cursors: Map<string, number>;
  /** Closed sessions whose events have all been read: the poll reads them no more. */
  settled: Set<string>;
}

// ---- the list poll --------------------------------------------------------------------------------------

/** The session and runner lists, or the health they leave when the session list cannot be read. */
async function readLists(client: SyncClient): Promise<{ sessions: readonly ServerSession[]; runners: readonly Runner[] } | { health: RemoteHealth }> {
  const [listed, listedRunners] = await Promise.all([
    client.listSessions().then(
      (list) => ({ list }),
      (error: unknown) => ({ error }),
    ),
    client.listRunners().catch((reason: unknown) => {
      console.debug("runner list failed:", reason);
      return [] as Runner[];
    }),
  ]);
  if ("error" in listed) {
    console.debug("session list failed:", listed.error);
    return { health: listed.error instanceof SessionError && listed.error.status === 401 ? "auth" : "unreachable" };
  }
  return {
    sessions: Array.isArray(listed.list) ? listed.list : [],
    runners: Array.isArray(listedRunners) ? listedRunners : [],
  };
}

/**
 * The listed sessions this synchronisation follows: each once, none of this machine's. Every id
 * listed joins `listedIds`.
 */
function othersOf(listed: readonly ServerSession[], localId: string | null, locals: ReadonlyMap<string, SessionRecord>, listedIds: Set<string>): ServerSession[] {
  const seen = new Set<string>();
  const others: ServerSession[] = [];
  for (const server of listed) {
    if (!isObject(server) || filled(server.id) === undefined || seen.has(server.id)) continue;
    seen.add(server.id);
    listedIds.add(server.id);
    if (localId !== null && server.runnerId === localId) continue;
    if (locals.has(server.id)) continue;
    others.push(server);
  }
  return others;
}

/**
 * One session brought up to date: what the server lists of it laid over `previous`, then the
 * events after `cursor`, page by page. A settled session reads no events.
 */
async function catchUp(
  client: SyncClient,
  server: ServerSession,
  names: ReadonlyMap<string, string>,
  previous: SessionRecord | undefined,
  cursor: number,
  settled: boolean,
): Promise<Handled> {
  const id = server.id;
  const base = serverSessionRecord(server, names);
  const record = previous ? withServerFields(previous, base, names) : base;
  if (settled) return { id, record, cursor, settled: true };
  try {
    let folded = { record, cursor };
    let full = false;
    for (let page = 0; page < MAX_EVENT_PAGES_PER_POLL; page++) {
      const events = await client.sessionEvents(id, folded.cursor);
      const list = Array.isArray(events) ? events : [];
      folded = foldEvents(folded.record, folded.cursor, list);
      full = list.length >= FULL_EVENT_PAGE;
      if (!full) break;
    }
    return { id, record: folded.record, cursor: folded.cursor, settled: folded.record.closed && !full };
  } catch (reason) {
    console.debug(`session events of ${id} failed:`, reason);
    return { id, record, cursor, settled: false };
  }
}

// ---- the merge ------------------------------------------------------------------------------------------

/**
 * A poll's result merged with what is known now (the stream may have moved on while the poll
 * ran): whichever record has applied more events wins, and the server's frame fields are the
 * poll's. Sessions the poll did not list are dropped unless `kept` says otherwise.
 */
function mergePoll(known: Known, handled: readonly Handled[], kept: (id: string) => boolean): Known {
  const next: Known = { sessions: new Map(), cursors: new Map(), settled: new Set() };
  for (const result of handled) {
    const current = known.sessions.get(result.id);
    const currentCursor = known.cursors.get(result.id) ?? 0;
    let record = result.record;
    let cursor = result.cursor;
    if (current && currentCursor > result.cursor) {
      const closed = current.closed || result.record.closed;
      record = {
        ...current,
        closed,
        ...(closed ? { partial: null } : {}),
        runnerId: result.record.runnerId ?? null,
        runnerName: result.record.runnerName ?? null,
        access: result.record.access ?? { read: true },
        resumedFrom: result.record.resumedFrom ?? null,
        error: result.record.error,
        failureCode: result.record.failureCode ?? null,
      };
      cursor = currentCursor;
    } else if (current && currentCursor === result.cursor && !result.record.closed && result.record !== current) {
      record = (result.record.partial ?? null) === (current.partial ?? null) ? result.record : { ...result.record, partial: current.partial ?? null };
    }
    next.sessions.set(result.id, record);
    next.cursors.set(result.id, cursor);
    if (result.settled) next.settled.add(result.id);
  }
  for (const [id, record] of known.sessions) {
    if (next.sessions.has(id) || !kept(id)) continue;
    next.sessions.set(id, record);
    next.cursors.set(id, known.cursors.get(id) ?? 0);
  }
  return next;
}

// ---- the per-session stream -----------------------------------------------------------------------------

interface StreamFollower {
  /** The last event applied to the session: the stream resumes after it. */
  cursor(): number;
  /** The stream is up and belongs to `signal`. */
  up(signal: AbortSignal): void;
  /** The stream of `signal` is down. */
  down(signal: AbortSignal): void;
  onEvents(events: readonly unknown[]): void;
  onPartial(partial: PartialText | null): void;
  /** The stream ended of itself: the session may have closed. */
  onEnd(): void;
  /** Between two streams: the text that was streaming will not go on. */
  between(): void;
}

/**
 * Keeps one session's event stream open until `signal` fires: reopened after a short wait when it
 * ends, after a growing one when it fails, not at all when the server refuses it.
 */
async function followStream(client: SyncClient, id: string, signal: AbortSignal, follower: StreamFollower): Promise<void> {
  const stream = client.streamSession!.bind(client);
  let failures = 0;
  while (!signal.aborted) {
    try {
      await stream(
        id,
        follower.cursor(),
        {
          onOpen: () => {
            if (signal.aborted) return;
            follower.up(signal);
            failures = 0;
          },
          onEvents: (events) => {
            if (!signal.aborted) follower.onEvents(events);
          },
          onPartial: (partial: PartialText | null) => {
            if (!signal.aborted) follower.onPartial(partial);
          },
          onEnd: () => {
            if (!signal.aborted) follower.onEnd();
          },
        },
        signal,
      );
    } catch (reason) {
      if (signal.aborted) break;
      if (reason instanceof SessionError && reason.status >= 400 && reason.status <= 499) {
        // Refused for good: polling carries on; the stream is tried again when the focus comes back.
        follower.down(signal);
        return;
      }
      console.debug(`session stream of ${id} failed:`, reason);
      failures += 1;
    }
    follower.down(signal);
    if (signal.aborted) break;
    follower.between();
    await pause(failures === 0 ? STREAM_REOPEN_MS : Math.min(STREAM_BACKOFF_CAP_MS, 1000 * 2 ** failures), signal);
  }
  follower.down(signal);
}

export interface SessionSyncStore {
  /** Sessions of other machines, by id. */
  readonly remoteSessions: ReadonlyCell<ReadonlyMap<string, SessionRecord>>;
  /** "auth" when the server refused the chat token, "unreachable" when the session list could not be read. */
  readonly remoteHealth: ReadonlyCell<RemoteHealth>;
  /** The runners of the last successful poll. */
  readonly runners: ReadonlyCell<readonly Runner[]>;
  /** Set while the session view is shown: the poll then runs faster until a live stream is up. */
  setSessionViewOpen(open: boolean): void;
  /** The session on screen (null for none); its events are streamed live while it is open. */
  setFocusedSession(id: string | null): void;
  /** Polls at once (when a synchronisation runs). */
  refreshSessionsNow(): void;
  /**
   * Records which machine a new session was sent to. A running synchronisation shows the session
   * at once under that machine and keeps it there until the server lists it; without one, the pin
   * waits for the next start.
   */
  pinSessionRunner(sessionId: string, runnerId: string): void;
  /**
   * Keeps `remoteSessions`, `remoteHealth` and `runners` current until the returned function is
   * called; while the window is hidden only forced polls run, and showing it polls when due.
   * `localRunnerId` tells this machine's runner id (or null): its sessions, like those in
   * `localSessions`, are left to the local runner.
   */
  startSessionSync(client: SyncClient, localRunnerId: () => string | null): () => void;
}

interface RunningSync {
  refresh(): void;
  updateStreamTarget(): void;
  pin(sessionId: string, runnerId: string): void;
}

export interface SessionSyncDeps {
  /** The sessions this machine's runner feeds. */
  localSessions: ReadonlyCell<ReadonlyMap<string, SessionRecord>>;
  /** Whether the window is on screen. */
  visible: ReadonlyCell<boolean>;
}

/** The sessions of other machines, kept by one synchronisation at a time. */

export function createSessionSync({ localSessions, visible }: SessionSyncDeps): SessionSyncStore {
  const remoteSessionsState = cell<ReadonlyMap<string, SessionRecord>>(new Map());
  const remoteHealthState = cell<RemoteHealth>("ok");
  const runnersState = cell<readonly Runner[]>([]);

  /** Sessions of other machines, by id. */
  const remoteSessions: ReadonlyCell<ReadonlyMap<string, SessionRecord>> = readonly(remoteSessionsState);
  /** "auth" when the server refused the chat token, "unreachable" when the session list could not be read. */
  const remoteHealth: ReadonlyCell<RemoteHealth> = readonly(remoteHealthState);
  /** The runners of the last successful poll. */
  const runners: ReadonlyCell<readonly Runner[]> = readonly(runnersState);

  let sessionViewOpen = false;
  let focusedSession: string | null = null;
  let running: RunningSync | null = null;
  /** Session id → the runner it was sent to, until the session closes or the synchronisation stops. */
  const pins = new Map<string, string>();

  function setSessionViewOpen(open: boolean): void {
    sessionViewOpen = open;
  }

  function setFocusedSession(id: string | null): void {
    focusedSession = id;
    running?.updateStreamTarget();
  }

  function refreshSessionsNow(): void {
    running?.refresh();
  }

  function pinSessionRunner(sessionId: string, runnerId: string): void {
    if (sessionId === "" || runnerId === "") return;
    pins.set(sessionId, runnerId);
    running?.pin(sessionId, runnerId);
  }

  // ---- the synchronisation ------------------------------------------------------------------------------

  function startSessionSync(client: SyncClient, localRunnerId: () => string | null): () => void {
    let known: Known = { sessions: new Map(), cursors: new Map(), settled: new Set() };
    let health: RemoteHealth = "ok";
    let runnerList: readonly Runner[] = runnersState.get();
    /** Every session id the server has listed during this run. */
    const listedIds = new Set<string>();

    let stopped = false;
    let polling = false;
    let pollAgainForced = false;
    let lastPollStart: number | null = null;

    let streamTarget: string | null = null;
    /** The stream loop of the current target; a new target replaces it, the stop ends it. */
    const stream = new Lifetime();
    /** The signal of the stream that is up, if one is. */
    let liveStream: AbortSignal | null = null;

    const publishRecord = (id: string) => {
      const record = known.sessions.get(id);
      if (record && !stopped) remoteSessionsState.set(withEntry(remoteSessionsState.get(), id, record));
    };

    /** A pinned session the server has not listed yet (and that is not this machine's): shown from its pin alone. */
    const awaitsServer = (id: string) => pins.has(id) && !listedIds.has(id) && !localSessions.get().has(id);

    /** Reads the session list and catches each session up; null when the list could not be read. */
    const collect = async (): Promise<Handled[] | null> => {
      const lists = await readLists(client);
      if ("health" in lists) {
        health = lists.health;
        return null;
      }
      runnerList = lists.runners;
      const names = machineNames(runnerList);
      // What the state holds of a session shown from its pin alone did not come from the server.
      const pinnedOnly = new Set([...known.sessions.keys()].filter(awaitsServer));
      const others = othersOf(lists.sessions, localRunnerId(), localSessions.get(), listedIds);
      const handled = await Promise.all(
        others.map((server) =>
          catchUp(
            client,
            server,
            names,
            pinnedOnly.has(server.id) ? undefined : known.sessions.get(server.id),
            known.cursors.get(server.id) ?? 0,
            known.settled.has(server.id),
          ),
        ),
      );
      health = "ok";
      return handled;
    };

    /** Gives a pinned session its machine when it has none, or shows it from the pin while the server does not list it yet. */
    const placePin = (id: string, runnerId: string) => {
      const record = known.sessions.get(id) ?? (awaitsServer(id) ? newSession(id) : undefined);
      if (!record) return;
      if (record.closed) {
        pins.delete(id);
        return;
      }
      if (record.runnerId) return;
      const runnerName = machineNames(runnerList).get(runnerId);
      known.sessions.set(id, { ...record, runnerId, ...(runnerName !== undefined ? { runnerName } : {}) });
    };

    const applyPins = () => {
      for (const [id, runnerId] of pins) placePin(id, runnerId);
    };

    const pollOnce = async () => {
      const handled = await collect();
      if (stopped) return;
      if (handled !== null) known = mergePoll(known, handled, awaitsServer);
      applyPins();
      // A poll that changed nothing publishes nothing: at fleet size everything derived from the
      // sessions and the runners would otherwise be worked out again every few seconds.
      if (!sameRecords(remoteSessionsState.get(), known.sessions)) remoteSessionsState.set(new Map(known.sessions));
      remoteHealthState.set(health);
      if (!sameValue(runnersState.get(), runnerList)) runnersState.set(runnerList);
      updateStreamTarget();
    };

    const poll = async (force: boolean): Promise<void> => {
      if (stopped) return;
      if (polling) {
        if (force) pollAgainForced = true;
        return;
      }
      const streamLive = liveStream !== null && focusedSession !== null && streamTarget === focusedSession;
      const interval = sessionViewOpen && !streamLive ? FAST_POLL_INTERVAL_MS : POLL_INTERVAL_MS;
      const now = Date.now();
      if (!force && lastPollStart !== null && now - lastPollStart < interval) return;
      lastPollStart = now;
      polling = true;
      try {
        await pollOnce();
      } catch (reason) {
        console.warn("session sync poll failed:", reason);
      } finally {
        polling = false;
      }
      if (pollAgainForced && !stopped) {
        pollAgainForced = false;
        await poll(true);
      }
    };

    /** What the stream of session `id` changes in the state. */
    const followerOf = (id: string): StreamFollower => ({
      cursor: () => known.cursors.get(id) ?? 0,
      up: (signal) => {
        liveStream = signal;
      },
      down: (signal) => {
        if (liveStream === signal) liveStream = null;
      },
      onEvents: (events) => {
        const record = known.sessions.get(id);
        if (!record) return;
        const folded = foldEvents(record.partial ? { ...record, partial: null } : record, known.cursors.get(id) ?? 0, events);
        known.sessions.set(id, folded.record);
        known.cursors.set(id, folded.cursor);
        publishRecord(id);
      },
      onPartial: (partial) => {
        const record = known.sessions.get(id);
        if (!record) return;
        const next = setPartial(record, partial);
        if (next === record) return;
        known.sessions.set(id, next);
        publishRecord(id);
      },
      onEnd: () => void poll(true),
      between: () => {
        const record = known.sessions.get(id);
        if (!record?.partial) return;
        known.sessions.set(id, { ...record, partial: null });
        publishRecord(id);
      },
    });

    function updateStreamTarget(): void {
      if (stopped) return;
      const id = focusedSession;
      const record = id === null ? undefined : known.sessions.get(id);
      // A session the server does not list yet may not have a stream yet either; a refused one is not retried.
      const streamable = record && !record.closed && !awaitsServer(id!) && typeof client.streamSession === "function";
      const target = streamable ? id : null;
      if (target === streamTarget) return;
      const signal = stream.renew();
      liveStream = null;
      streamTarget = target;
      if (target !== null) void followStream(client, target, signal, followerOf(target));
    }

    // ---- start and stop ----

    const self: RunningSync = {
      refresh: () => void poll(true),
      updateStreamTarget,
      pin(id, runnerId) {
        placePin(id, runnerId);
        publishRecord(id);
        void poll(true);
      },
    };
    running = self;
    void poll(true);
    // Only the window shows other machines' sessions (the tray and the notifications follow this
    // machine's runner), so a hidden window stops polling and catches up when shown again. Forced
    // polls (a pin, a stream's end) still run.
    const stopTicking = everyWhileVisible(() => void poll(false), POLL_TICK_MS, visible);

    return () => {
      if (stopped) return;
      stopped = true;
      stopTicking();
      stream.end();
      streamTarget = null;
      liveStream = null;
      if (running === self) running = null;
      remoteSessionsState.set(new Map());
      runnersState.set([]);
      remoteHealthState.set("ok");
      pins.clear();
    };
  }

  return {
    remoteSessions,
    remoteHealth,
    runners,
    setSessionViewOpen,
    setFocusedSession,
    refreshSessionsNow,
    pinSessionRunner,
    startSessionSync,
  };
}
