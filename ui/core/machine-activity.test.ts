import { afterEach, describe, expect, it, vi } from "vitest";
import {
  activityRows,
  emptyActivityText,
  filterRows,
  jobTitle,
  jobTooltip,
  killControl,
  localJobRecords,
  MachineActivity,
  mergeJobs,
  serverJob,
  type ActivityJob,
  type ActivityRow,
} from "./machine-activity";
import type { JobRecord } from "./runner-state";
import { SessionError } from "./server-client";
import type { Thread } from "./threads";
import { createPageStore } from "./page-visibility";

/** A window that stays on screen. */
const shown = createPageStore().pageVisible;

const job = (fields: Partial<ActivityJob> & { id: string }): ActivityJob => ({ payload: {}, ...fields });
const thread = (id: string, at?: string): Thread => ({
  id,
  kind: "session",
  title: `thread ${id}`,
  status: "live",
  blocked: false,
  waiting: false,
  remote: false,
  ...(at === undefined ? {} : { at }),
});

afterEach(() => {
  vi.useRealTimers();
});

describe("merging the server's jobs with this machine's", () => {
  it("lays the local fields over the server's, payload field by field, and adds jobs the server lacks", () => {
    const server = [
      job({ id: "a", kind: "code", status: "running", createdAt: "2026-01-01T10:00:00Z", error: "none", payload: { task: "old", command: "make", repo: "r/x" } }),
      job({ id: "b", kind: "code", status: "running", payload: { task: "server only" } }),
    ];
    const local = [
      { id: "a", kind: "code", status: "succeeded", payload: { task: "new", repo: undefined } } as ActivityJob,
      job({ id: "c", kind: "session", status: "running", createdAt: "2026-01-01T11:00:00Z" }),
    ];
    expect(mergeJobs(server, local)).toEqual([
      { id: "a", kind: "code", status: "succeeded", createdAt: "2026-01-01T10:00:00Z", error: "none", payload: { task: "new", command: "make", repo: "r/x" } },
      { id: "b", kind: "code", status: "running", payload: { task: "server only" } },
      { id: "c", kind: "session", status: "running", createdAt: "2026-01-01T11:00:00Z", payload: {} },
    ]);
  });

  it("reshapes this machine's job records with the claim time as their creation", () => {
    const record = { id: "j1", kind: "code", task: "Fix it", status: "running", claimedAt: Date.UTC(2026, 0, 2), output: "", iterations: [], events: [] } as JobRecord;
    const bare = { id: "j2", kind: "lint", status: "failed", claimedAt: null, output: "", iterations: [], events: [] } as JobRecord;
    expect(localJobRecords([record, bare])).toEqual([
      { id: "j1", kind: "code", status: "running", payload: { task: "Fix it" }, createdAt: "2026-01-02T00:00:00.000Z" },
      { id: "j2", kind: "lint", status: "failed", payload: {} },
    ]);
  });

  it("keeps server entries with an id and a payload object only", () => {
    expect(serverJob({ kind: "code" })).toBeUndefined();
    expect(serverJob({ id: "x", payload: "text", createdAt: "" })).toEqual({ id: "x", payload: {} });
  });
});

describe("activity rows", () => {
  const jobs = [
    job({ id: "j-old", kind: "code", status: "failed", createdAt: "2026-01-01T08:00:00Z" }),
    job({ id: "j-none", kind: "lint", status: "running" }),
    job({ id: "s-job", kind: "session", status: "running", createdAt: "2026-01-01T09:00:00Z" }),
    job({ id: "t1", kind: "code", status: "running", createdAt: "2026-01-01T07:00:00Z" }),
  ];
  const threads = [thread("t1", "2026-01-01T12:00:00Z"), thread("t2", "2026-01-01T10:00:00Z"), thread("t3")];
  const rows = activityRows(jobs, threads);

  it("newest first by text, rows without a time last; sessions are session jobs and jobs with a thread", () => {
    expect(rows.map((row) => [row.id, row.session, row.createdAt])).toEqual([
      ["t2", true, "2026-01-01T10:00:00Z"],
      ["s-job", true, "2026-01-01T09:00:00Z"],
      ["j-old", false, "2026-01-01T08:00:00Z"],
      ["t1", true, "2026-01-01T07:00:00Z"],
      ["j-none", false, ""],
      ["t3", true, ""],
    ]);
    expect(rows.find((row) => row.id === "t1")?.thread?.title).toBe("thread t1");
    expect(rows.find((row) => row.id === "t1")?.job?.kind).toBe("code");
  });

  it.each([
    ["all", ["t2", "s-job", "j-old", "t1", "j-none", "t3"]],
    ["sessions", ["t2", "s-job", "t1", "t3"]],
    ["jobs", ["j-old", "j-none"]],
  ] as const)("filter %s", (filter, ids) => {
    expect(filterRows(rows, filter).map((row) => row.id)).toEqual(ids);
  });

  it("says why the list is empty", () => {
    const onlySessions = activityRows([], [thread("t")]);
    expect(filterRows(onlySessions, "jobs")).toEqual([]);
    expect(emptyActivityText("jobs", true, null)).toBe("No jobs on this machine.");
    expect(emptyActivityText("sessions", true, null)).toBe("No sessions on this machine.");
    expect(emptyActivityText("all", true, null)).toBe("Nothing has run on this machine yet.");
    expect(emptyActivityText("all", false, null)).toBe("Loading history…");
    expect(emptyActivityText("all", false, "offline")).toBe("Nothing has run on this machine yet.");
  });

  it.each([
    [{ task: "T", command: "C", repo: "R" }, "code", "T"],
    [{ command: "C", repo: "R" }, "code", "C"],
    [{ repo: "R" }, "code", "R"],
    [{}, "code", "code"],
    [{}, undefined, "id-1"],
  ])("titles a job with payload %o and kind %s as %s", (payload, kind, title) => {
    expect(jobTitle(job({ id: "id-1", payload, ...(kind ? { kind } : {}) }))).toBe(title);
  });

  it("tooltips a failed job with its error", () => {
    expect(jobTooltip(job({ id: "x", status: "failed", error: "tests failed", payload: { task: "T" } }))).toBe("tests failed");
    expect(jobTooltip(job({ id: "x", status: "running", error: "stale", payload: { task: "T" } }))).toBe("T");
  });
});

describe("the kill control", () => {
  const row = (fields: Partial<ActivityJob>, session = false): ActivityRow => ({
    id: "j",
    session,
    job: job({ id: "j", kind: "code", status: "running", ...fields }),
    createdAt: "",
  });
  it.each([
    ["a running job", row({}), new Set<string>(), "kill"],
    ["a kill asked here", row({}), new Set(["j"]), "killing"],
    ["a kill asked elsewhere", row({ killRequestedAt: "2026-01-01T00:00:00Z" }), new Set<string>(), "killing"],
    ["a killed job now cancelled", row({ killRequestedAt: "2026-01-01T00:00:00Z", status: "cancelled" }), new Set(["j"]), null],
    ["a finished job", row({ status: "succeeded" }), new Set<string>(), null],
    ["a session", row({ kind: "session" }, true), new Set<string>(), null],
    ["a session being killed", row({ kind: "session", killRequestedAt: "x" }, true), new Set<string>(), "killing"],
    ["a thread without a job", { id: "t", session: true, createdAt: "" } as ActivityRow, new Set<string>(), null],
  ])("%s", (_name, shown, pending, control) => {
    expect(killControl(shown, pending)).toBe(control);
  });
});

describe("the machine page's poll and kills", () => {
  function fakeClient() {
    const calls: string[] = [];
    let jobs: unknown[] = [{ id: "j", kind: "code", status: "running", payload: {} }];
    let failList: Error | null = null;
    let failKill: Error | null = null;
    return {
      calls,
      setJobs: (next: unknown[]) => (jobs = next),
      failList: (error: Error | null) => (failList = error),
      failKill: (error: Error | null) => (failKill = error),
      client: {
        async listRunnerJobs(runnerId: string, limit?: number) {
          calls.push(`list ${runnerId} ${limit}`);
          if (failList) throw failList;
          return jobs as never;
        },
        async killJob(id: string) {
          calls.push(`kill ${id}`);
          if (failKill) throw failKill;
        },
      },
    };
  }

  it("fetches the 50 newest at once and every 5 seconds, and nothing after it stopped", async () => {
    vi.useFakeTimers();
    const fake = fakeClient();
    const activity = new MachineActivity({ runnerId: "r1", client: fake.client, visible: shown });
    activity.start();
    await vi.advanceTimersByTimeAsync(0);
    expect(fake.calls).toEqual(["list r1 50"]);
    expect(activity.activity.get().serverJobs?.map((j) => j.id)).toEqual(["j"]);
    await vi.advanceTimersByTimeAsync(10_000);
    expect(fake.calls).toHaveLength(3);
    activity.stop();
    await vi.advanceTimersByTimeAsync(10_000);
    expect(fake.calls).toHaveLength(3);
  });

  it("stopping cancels the list under way, and its failure shows nowhere", async () => {
    let cancelled: unknown = null;
    const client = {
      listRunnerJobs: (_runnerId: string, _limit?: number, signal?: AbortSignal) =>
        new Promise<never>((_resolve, reject) =>
          signal?.addEventListener("abort", () => {
            cancelled = signal.reason;
            reject(signal.reason as Error);
          }),
        ),
      killJob: async () => {},
    };
    const activity = new MachineActivity({ runnerId: "r1", client, visible: shown });
    const fetching = activity.fetch();
    activity.stop();
    await fetching;
    expect(cancelled).toEqual(new Error("the machine's activity stopped"));
    expect(activity.activity.get()).toMatchObject({ serverJobs: null, historyError: null });
  });

  it("shows a history error only before the first list, and for this machine only without local jobs", async () => {
    const fake = fakeClient();
    fake.failList(new SessionError("Not signed in.", 401));
    const remote = new MachineActivity({ runnerId: "r1", client: fake.client, visible: shown });
    await remote.fetch();
    expect(remote.activity.get().historyError).toBe("Not signed in.");

    const local = new MachineActivity({ runnerId: "r1", client: fake.client, localJobs: () => [job({ id: "l" })], visible: shown });
    await local.fetch();
    expect(local.activity.get().historyError).toBeNull();

    fake.failList(null);
    await remote.fetch();
    expect(remote.activity.get().historyError).toBeNull();
    fake.failList(new Error("later"));
    await remote.fetch();
    expect(remote.activity.get()).toMatchObject({ historyError: null, serverJobs: [{ id: "j" }] });
  });

  it("drops an answer that arrives after the page went away", async () => {
    const fake = fakeClient();
    const activity = new MachineActivity({ runnerId: "r1", client: fake.client, visible: shown });
    const fetching = activity.fetch();
    activity.stop();
    await fetching;
    expect(activity.activity.get().serverJobs).toBeNull();
  });

  it("marks a kill pending until the job is cancelled, and fetches after it", async () => {
    const fake = fakeClient();
    const activity = new MachineActivity({ runnerId: "r1", client: fake.client, visible: shown });
    await activity.fetch();
    fake.setJobs([{ id: "j", kind: "code", status: "running", killRequestedAt: "2026-01-01T00:00:00Z", payload: {} }]);
    const killing = activity.kill("j");
    expect([...activity.activity.get().pendingKills]).toEqual(["j"]);
    await activity.kill("j"); // ignored while pending
    await killing;
    expect(fake.calls.filter((call) => call.startsWith("kill"))).toEqual(["kill j"]);
    expect(fake.calls.at(-1)).toBe("list r1 50");
    expect([...activity.activity.get().pendingKills]).toEqual(["j"]);

    fake.setJobs([{ id: "j", kind: "code", status: "cancelled", killRequestedAt: "2026-01-01T00:00:00Z", payload: {} }]);
    await activity.fetch();
    expect(activity.activity.get().pendingKills.size).toBe(0);
  });

  it("a refused kill unmarks the job and keeps the message", async () => {
    const fake = fakeClient();
    fake.failKill(new SessionError("Only the person who started this session (or an admin) can steer it.", 403));
    const activity = new MachineActivity({ runnerId: "r1", client: fake.client, visible: shown });
    await activity.kill("j");
    expect(activity.activity.get()).toMatchObject({
      killError: "Only the person who started this session (or an admin) can steer it.",
      pendingKills: new Set(),
    });
  });
});
