// The workspace's two lists: threads (the assistant chat, then one per agent session, the ones
// waiting on the user first) and machine groups (this machine, the workspace's other runners,
// and a catch-all for sessions of machines the server does not list).
import { requestAnnouncement } from "./announcements";
import type { ReadonlyCell } from "./cell";
import { derived, sameItems } from "./derived";
import { machineNames } from "./machine-names";
import type { Runner } from "./server-client";
import type { SessionRecord } from "./session-model";

export type ThreadStatus = "idle" | "live" | "working" | "waiting" | "ended";

export interface Thread {
  id: string;
  kind: "chat" | "session";
  title: string;
  subtitle?: string;
  status: ThreadStatus;
  blocked: boolean;
  waiting: boolean;
  remote: boolean;
  runnerName?: string | null;
  at?: string;
  /** What its waiting request wants, in words ("Wants to run Bash: npm test"). */
  request?: string;
}

export const CHAT_THREAD: Thread = Object.freeze({
  id: "chat",
  kind: "chat",
  title: "Chat with Tarvel",
  status: "idle",
  blocked: false,
  waiting: false,
  remote: false,
});

const collapse = (value: unknown) => (typeof value === "string" ? value.replace(/\s+/g, " ").trim() : "");

function statusOf(session: SessionRecord): ThreadStatus {
  if (session.closed) return "ended";
  if (session.pendingPermission || session.pendingQuestion) return "waiting";
  if (session.busy || session.partial) return "working";
  return "live";
}

function timeText(value: unknown): string | undefined {
  if (typeof value === "string" && value !== "") return value;
  if (typeof value === "number" && Number.isFinite(value)) return new Date(value).toISOString();
  return undefined;
}

export function threadOf(session: SessionRecord, titles: ReadonlyMap<string, string>): Thread {
  const status = statusOf(session);
  const blocked = status === "waiting";
  const access = session.access;
  const thread: Thread = {
    id: session.id,
    kind: "session",
    title:
      collapse(titles.get(session.id)) || collapse(session.task) || collapse(session.repo) || `Session ${session.id.slice(0, 8)}`,
    status,
    blocked,
    waiting: blocked && (access === undefined || access.approve === true || access.guide === true),
    remote: Boolean(session.runnerName),
    runnerName: session.runnerName ?? null,
  };
  if (session.repo) thread.subtitle = session.repo;
  const request = requestAnnouncement(session);
  if (request !== null) thread.request = request.text;
  const at = timeText(session.startedAt);
  if (at !== undefined) thread.at = at;
  return thread;
}

const RANK: Record<ThreadStatus, number> = { waiting: 0, working: 1, live: 1, idle: 1, ended: 2 };

export function compareThreads(a: Thread, b: Thread): number {
  const rank = RANK[a.status] - RANK[b.status];
  if (rank !== 0) return rank;
  if (a.at !== undefined && b.at !== undefined) return a.at === b.at ? 0 : a.at > b.at ? -1 : 1;
  if (a.at !== undefined) return -1;
  if (b.at !== undefined) return 1;
  return a.id < b.id ? -1 : a.id > b.id ? 1 : 0;
}

/** Whether two objects hold the same values, compared one level deep (lists item by item). */
function sameFields(a: object, b: object): boolean {
  const left = a as Record<string, unknown>;
  const right = b as Record<string, unknown>;
  const keys = Object.keys(left);
  if (keys.length !== Object.keys(right).length) return false;
  return keys.every((key) => {
    const x = left[key];
    const y = right[key];
    return Object.is(x, y) || (Array.isArray(x) && Array.isArray(y) && sameItems(x, y));
  });
}

/**
 * The threads of the last computation, by session. A session whose record did not change keeps its
 * thread without working it out again, and a thread that reads the same is the same object, so
 * the lists keyed by thread redraw only the rows that changed (not all of them on every poll or
 * streamed word).
 */
export class KnownThreads {
  private bySession = new WeakMap<SessionRecord, { titles: ReadonlyMap<string, string>; thread: Thread }>();
  private byId = new Map<string, Thread>();
  private next = new Map<string, Thread>();

  thread(session: SessionRecord, titles: ReadonlyMap<string, string>): Thread {
    const known = this.bySession.get(session);
    let thread = known && known.titles === titles ? known.thread : threadOf(session, titles);
    const before = this.byId.get(thread.id);
    if (before && before !== thread && sameFields(before, thread)) thread = before;
    this.bySession.set(session, { titles, thread });
    this.next.set(thread.id, thread);
    return thread;
  }

  /** Ends a computation: the threads seen in it are the ones kept for the next. */
  settle(): void {
    this.byId = this.next;
    this.next = new Map();
  }
}

export function buildThreads(
  sessions: ReadonlyMap<string, SessionRecord>,
  titles: ReadonlyMap<string, string>,
  known = new KnownThreads(),
): Thread[] {
  const list = [...sessions.values()].map((session) => known.thread(session, titles)).sort(compareThreads);
  known.settle();
  return [CHAT_THREAD, ...list];
}


// ---- machine groups -------------------------------------------------------------------------------

export interface MachineGroup {
  id: string | null;
  name: string;
  thisMachine: boolean;
  online: boolean;
  platform?: string;
  ownerName: string | null;
  version: string | null;
  mine: boolean;
  tools: unknown[] | null;
  blocked: boolean;
  threads: Thread[];
}

export const ORPHAN_GROUP_NAME = "another machine";
export const THIS_MACHINE_NAME = "This machine";

const textOr = (value: unknown): string | undefined => (typeof value === "string" && value !== "" ? value : undefined);

function toolsOf(runner: Runner | undefined): unknown[] | null {
  const caps = runner?.["capabilities"];
  const tools = caps && typeof caps === "object" ? (caps as Record<string, unknown>)["tools"] : undefined;
  return Array.isArray(tools) ? tools : null;
}

function groupOf(runner: Runner | undefined, fields: Pick<MachineGroup, "id" | "name" | "thisMachine" | "online" | "mine">, list: Thread[]): MachineGroup {
  const group: MachineGroup = {
    ...fields,
    ownerName: textOr(runner?.["ownerName"]) ?? null,
    version: textOr(runner?.["version"]) ?? null,
    tools: toolsOf(runner),
    blocked: list.some((t) => t.blocked),
    threads: list.sort(compareThreads),
  };
  const platform = textOr(runner?.["platform"]);
  if (platform !== undefined) group.platform = platform;
  return group;
}

export function buildMachineGroups(
  sessions: ReadonlyMap<string, SessionRecord>,
  serverRunners: readonly Runner[],
  thisRunnerId: string | null,
  thisRunnerName: string | null,
  titles: ReadonlyMap<string, string>,
  known = new KnownThreads(),
  previous: readonly MachineGroup[] = [],
): MachineGroup[] {
  const listed = new Map(serverRunners.map((runner) => [runner.id, runner]));
  const own: Thread[] = [];
  const byRunner = new Map<string, Thread[]>();
  const orphans: Thread[] = [];
  for (const session of sessions.values()) {
    const thread = known.thread(session, titles);
    const runnerId = session.runnerId ?? null;
    if (session.local || (runnerId !== null && runnerId === thisRunnerId)) own.push(thread);
    else if (runnerId !== null && listed.has(runnerId)) {
      const list = byRunner.get(runnerId) ?? [];
      list.push(thread);
      byRunner.set(runnerId, list);
    } else orphans.push(thread);
  }

  const names = machineNames(serverRunners);
  const mineOnServer = thisRunnerId !== null ? listed.get(thisRunnerId) : undefined;
  const groups = [
    groupOf(
      mineOnServer,
      {
        id: thisRunnerId,
        name: (mineOnServer && names.get(mineOnServer.id)) ?? thisRunnerName ?? THIS_MACHINE_NAME,
        thisMachine: true,
        online: mineOnServer ? mineOnServer["status"] !== "offline" : true,
        mine: true,
      },
      own,
    ),
  ];

  const others = serverRunners.filter((runner) => runner.id !== thisRunnerId);
  const label = (runner: Runner) => names.get(runner.id) ?? runner.id;
  const byName = (a: Runner, b: Runner) => label(a).localeCompare(label(b));
  const online = others.filter((r) => r["status"] !== "offline").sort(byName);
  const offline = others.filter((r) => r["status"] === "offline").sort(byName);
  for (const runner of [...online, ...offline]) {
    groups.push(
      groupOf(
        runner,
        { id: runner.id, name: label(runner), thisMachine: false, online: runner["status"] !== "offline", mine: runner.mine === true },
        byRunner.get(runner.id) ?? [],
      ),
    );
  }
  if (orphans.length > 0) {
    groups.push(groupOf(undefined, { id: null, name: ORPHAN_GROUP_NAME, thisMachine: false, online: false, mine: false }, orphans));
  }
  known.settle();
  // A group that reads the same as before is the same object (its threads the same list).
  const before = new Map(previous.map((group) => [group.id, group]));
  return groups.map((group) => {
    const old = before.get(group.id);
    if (!old) return group;
    // Each poll parses the runners afresh: the same capabilities are the same list.
    if (group.tools !== null && old.tools !== null && JSON.stringify(group.tools) === JSON.stringify(old.tools)) group.tools = old.tools;
    return sameFields(old, group) ? old : group;
  });
}

// ---- the lists of this window ------------------------------------------------------------------------

export interface MachineListSources {
  allSessions: ReadonlyCell<ReadonlyMap<string, SessionRecord>>;
  /** The runners the server lists. */
  runners: ReadonlyCell<readonly Runner[]>;
  localRunnerId: ReadonlyCell<string | null>;
  runnerName: ReadonlyCell<string | null>;
  titles: ReadonlyCell<ReadonlyMap<string, string>>;
}

export interface MachinesStore {
  readonly threads: ReadonlyCell<readonly Thread[]>;
  /** Threads that wait on the user, across the whole workspace. */
  readonly waitingThreads: ReadonlyCell<readonly Thread[]>;
  readonly machineGroups: ReadonlyCell<readonly MachineGroup[]>;
}

export function createMachinesStore({ allSessions, runners, localRunnerId, runnerName, titles }: MachineListSources): MachinesStore {
  // One set of known threads for both lists, so a session's thread is worked out once and the
  // sidebar's groups hold the same objects as the thread list.
  const knownThreads = new KnownThreads();
  const threads: ReadonlyCell<readonly Thread[]> = derived(
    [allSessions, titles],
    () => buildThreads(allSessions.get(), titles.get(), knownThreads),
    sameItems,
  );

  /** Threads that wait on the user, across the whole workspace. */
  const waitingThreads: ReadonlyCell<readonly Thread[]> = derived([threads], () => threads.get().filter((t) => t.waiting), sameItems);

  let lastGroups: readonly MachineGroup[] = [];
  const machineGroups: ReadonlyCell<readonly MachineGroup[]> = derived(
    [allSessions, runners, localRunnerId, runnerName, titles],
    () =>
      (lastGroups = buildMachineGroups(
        allSessions.get(),
        runners.get(),
        localRunnerId.get(),
        runnerName.get(),
        titles.get(),
        knownThreads,
        lastGroups,
      )),
    sameItems,
  );

  return { threads, waitingThreads, machineGroups };
}
