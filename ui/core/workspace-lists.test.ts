import { describe, expect, it } from "vitest";
import { machineStrip } from "./machine-strip";
import { filterPalette, paletteEntries } from "./palette";
import { relativeAge } from "./relative-age";
import { pickScopedRunner, scopeThreads } from "./scope";
import type { Runner } from "./server-client";
import { newSession, type SessionRecord } from "./session-model";
import { buildMachineGroups, buildThreads, CHAT_THREAD, KnownThreads, threadOf } from "./threads";
import type { RunnerConnection } from "./runner-state";

function session(id: string, change: Partial<SessionRecord> = {}): SessionRecord {
  return { ...newSession(id), ...change };
}
const permission = { requestId: "p1", tool: "Bash", note: null, at: null };
const sessions = (...list: SessionRecord[]) => new Map(list.map((s) => [s.id, s]));
const NO_TITLES = new Map<string, string>();

describe("threads", () => {
  it.each([
    ["no access, waiting on a permission", { pendingPermission: permission }, { status: "waiting", blocked: true, waiting: true }],
    ["read-only access, waiting on a permission", { pendingPermission: permission, access: { read: true } }, { status: "waiting", blocked: true, waiting: false }],
    ["may approve", { pendingPermission: permission, access: { read: true, approve: true } }, { status: "waiting", waiting: true }],
    ["a question, may guide", { pendingQuestion: { requestId: "q", questions: [], at: null }, access: { guide: true } }, { status: "waiting", waiting: true }],
    ["busy", { busy: true }, { status: "working", blocked: false }],
    ["streaming", { partial: { kind: "text", text: "…" } }, { status: "working" }],
    ["closed while waiting", { closed: true, pendingPermission: permission }, { status: "ended", blocked: false }],
    ["idle", {}, { status: "live" }],
  ] as const)("%s", (_name, change, want) => {
    expect(threadOf(session("s1", change as Partial<SessionRecord>), NO_TITLES)).toMatchObject(want);
  });

  it.each([
    [{ task: "  Fix\n the   tests " }, new Map([["s12345678x", "  "]]), "Fix the tests"],
    [{ task: "task" }, new Map([["s12345678x", " Server title "]]), "Server title"],
    [{ repo: " org/ repo " }, NO_TITLES, "org/ repo"],
    [{}, NO_TITLES, "Session s1234567"],
  ])("titles %j", (change, titles, want) => {
    expect(threadOf(session("s12345678x", change), titles).title).toBe(want);
  });

  it("orders waiting first, ended last, newest first, then those without a time by id", () => {
    const list = buildThreads(
      sessions(
        session("b", { startedAt: "2026-12-01T10:00:00Z" }),
        session("z"),
        session("a"),
        session("c", { startedAt: "2026-12-02T10:00:00Z" }),
        session("w", { pendingPermission: permission, startedAt: "2026-01-01T00:00:00Z" }),
        session("e", { closed: true, startedAt: "2027-01-01T00:00:00Z" }),
        session("x", { startedAt: "not a time at all" }),
      ),
      NO_TITLES,
    );
    expect(list.map((t) => t.id)).toEqual(["chat", "w", "x", "c", "b", "a", "z", "e"]);
    expect(list[0]).toBe(CHAT_THREAD);
  });
});

describe("machine groups and scope", () => {
  const runners: Runner[] = [
    { id: "r_z", name: "zeta", status: "online" },
    { id: "r_off", name: "alpha-off", status: "offline" },
    { id: "r_a", name: "alpha", status: "online", mine: true },
    { id: "r_me", name: "my box (server)", status: "online" },
    { id: "r_noname", status: "online" },
  ];
  const list = sessions(
    session("l1", { local: true }),
    session("m1", { runnerId: "r_me" }),
    session("a1", { runnerId: "r_a", pendingPermission: permission }),
    session("o1", { runnerId: "r_unknown" }),
  );

  it("puts this machine first, others by name with offline last, orphans at the end", () => {
    const groups = buildMachineGroups(list, runners, "r_me", "local name", NO_TITLES);
    expect(groups.map((g) => [g.id, g.name, g.online])).toEqual([
      ["r_me", "my box (server)", true],
      ["r_a", "alpha", true],
      ["r_noname", "r_noname", true],
      ["r_z", "zeta", true],
      ["r_off", "alpha-off", false],
      [null, "another machine", false],
    ]);
    expect(groups[0]?.threads.map((t) => t.id).sort()).toEqual(["l1", "m1"]);
    expect(groups[1]).toMatchObject({ blocked: true, mine: true });
    expect(groups.at(-1)?.threads.map((t) => t.id)).toEqual(["o1"]);
  });

  it("names this machine from the runner configuration until the server lists it, and keeps it online", () => {
    const [mine] = buildMachineGroups(new Map(), [], null, null, NO_TITLES);
    expect(mine).toMatchObject({ id: null, name: "This machine", thisMachine: true, online: true });
    expect(buildMachineGroups(new Map(), [], "r_x", "box", NO_TITLES)[0]?.name).toBe("box");
  });

  it("a vanished scope falls back to this machine; a whole-workspace scope lists every thread", () => {
    const groups = buildMachineGroups(list, runners, "r_me", null, NO_TITLES);
    const all = buildThreads(list, NO_TITLES);
    expect(pickScopedRunner(groups, "r_gone")?.id).toBe("r_me");
    expect(pickScopedRunner(groups, "r_a")?.id).toBe("r_a");
    expect(scopeThreads(all, "r_gone", pickScopedRunner(groups, "r_gone")).map((t) => t.id).sort()).toEqual(["chat", "l1", "m1"]);
    expect(scopeThreads(all, null, pickScopedRunner(groups, null))).toBe(all);
    expect(pickScopedRunner([], "x")).toBeNull();
  });

  it("keeps the threads and groups that read the same as the same objects, so lists redraw only what changed", () => {
    const known = new KnownThreads();
    const first = buildThreads(list, NO_TITLES, known);
    const firstGroups = buildMachineGroups(list, runners, "r_me", null, NO_TITLES);
    // A poll brings new records for every session (m1 streams a word); only a1 changes state.
    const polled = sessions(
      session("l1", { local: true }),
      session("m1", { runnerId: "r_me", busy: true }),
      session("a1", { runnerId: "r_a" }),
      session("o1", { runnerId: "r_unknown" }),
    );
    const streaming = new Map(polled);
    const second = buildThreads(list, NO_TITLES, known);
    second.forEach((thread, index) => expect(thread).toBe(first[index]));
    const third = buildThreads(polled, NO_TITLES, known);
    const byId = (all: readonly { id: string }[], id: string) => all.find((t) => t.id === id);
    expect(byId(third, "l1")).toBe(byId(first, "l1"));
    expect(byId(third, "o1")).toBe(byId(first, "o1"));
    expect(byId(third, "a1")).not.toBe(byId(first, "a1"));
    expect(byId(third, "m1")).toMatchObject({ status: "working" });
    streaming.set("m1", session("m1", { runnerId: "r_me", busy: true, partial: { kind: "text", text: "more" } }));
    expect(byId(buildThreads(streaming, NO_TITLES, known), "m1")).toBe(byId(third, "m1"));

    const groupsKnown = new KnownThreads();
    const withTools = runners.map((r) => (r.id === "r_a" ? { ...r, capabilities: { tools: [{ name: "claude", version: "1.0.3" }] } } : r));
    const before = buildMachineGroups(list, withTools, "r_me", null, NO_TITLES, groupsKnown, firstGroups);
    // Every poll parses the runners afresh: equal capabilities are new objects.
    const polledRunners = JSON.parse(JSON.stringify(withTools)) as Runner[];
    const after = buildMachineGroups(sessions(...list.values(), session("z1", { runnerId: "r_z" })), polledRunners, "r_me", null, NO_TITLES, groupsKnown, before);
    expect(after.map((g) => g.id)).toEqual(before.map((g) => g.id));
    after.forEach((group, index) => (group.id === "r_z" ? expect(group).not.toBe(before[index]) : expect(group).toBe(before[index])));
  });

  it("stays stable with duplicate ids, missing names and absurd times", () => {
    const odd = sessions(session("d", { startedAt: "9999-99-99" }), session("d", { runnerId: "" }), session("q", { startedAt: -1 as never }));
    const first = buildThreads(odd, NO_TITLES).map((t) => t.id);
    expect(buildThreads(odd, NO_TITLES).map((t) => t.id)).toEqual(first);
    expect(() => buildMachineGroups(odd, [{ id: "r1" }, { id: "r1" }], "r1", null, NO_TITLES)).not.toThrow();
  });
});

describe("palette", () => {
  const groups = buildMachineGroups(new Map(), [{ id: "r1", name: "build", status: "online" }, { id: "r2", name: "old-ci", status: "offline" }, { id: "r3", name: "retired", status: "offline" }], "r0", "me", NO_TITLES);
  const threads = buildThreads(sessions(session("s1", { repo: "org/api", runnerName: "build", runnerId: "r1" }), session("s2", { pendingPermission: permission })), NO_TITLES);

  it("lists threads, machines, the inbox and settings in order", () => {
    const entries = paletteEntries(threads, groups, 0);
    expect(entries.map((e) => e.id)).toEqual([
      "thread:chat", "thread:s2", "thread:s1", "machine:r0", "machine:r1", "machine:r2", "machine:r3",
      "page:inbox", "page:settings", "page:settings:about", "page:settings:machine", "page:settings:runner",
      "page:settings:tools", "page:settings:account", "page:settings:danger",
    ]);
    expect(entries.find((e) => e.id === "thread:s1")?.detail).toBe("org/api · build");
    expect(entries.find((e) => e.id === "thread:chat")?.detail).toBe("chat");
    expect(entries.find((e) => e.id === "thread:s2")?.detail).toBe("session");
    expect(entries.find((e) => e.id === "machine:r0")?.detail).toBe("this machine");
    expect(entries.find((e) => e.id === "page:inbox")).toMatchObject({ detail: "up to date", waiting: false });
    expect(entries.find((e) => e.id === "page:inbox")).not.toHaveProperty("badge");
  });

  it("finds offline machines by their detail, puts waiting entries first, and can find nothing", () => {
    const entries = paletteEntries(threads, groups, 3);
    expect(filterPalette(entries, " OFFLINE ").map((e) => e.title)).toEqual(["old-ci", "retired"]);
    expect(filterPalette(entries, "").slice(0, 2).map((e) => e.id)).toEqual(["thread:s2", "page:inbox"]);
    expect(entries.find((e) => e.id === "page:inbox")).toMatchObject({ detail: "3 unread", badge: 3, waiting: true });
    expect(filterPalette(entries, "zzz")).toEqual([]);
  });

  it("names the machine of this machine's sessions too, as the sidebar does", () => {
    const own = buildMachineGroups(sessions(session("l1", { local: true, repo: "brindlex/api" })), [], "r0", "vm", NO_TITLES);
    const list = buildThreads(sessions(session("l1", { local: true, repo: "brindlex/api" })), NO_TITLES);
    expect(paletteEntries(list, own, 0).find((e) => e.id === "thread:l1")?.detail).toBe("brindlex/api · vm");
  });

  it("has no entry for the orphan group", () => {
    const withOrphans = buildMachineGroups(sessions(session("o", { runnerId: "gone" })), [], "r0", null, NO_TITLES);
    expect(withOrphans.at(-1)?.id).toBeNull();
    expect(paletteEntries([], withOrphans, 0).filter((e) => e.id.startsWith("machine:")).map((e) => e.id)).toEqual(["machine:r0"]);
  });
});

describe("machines that share a name", () => {
  // [case, the server's runners, this machine's id, the groups' names in order]
  const cases: Array<[string, Runner[], string, string[]]> = [
    [
      "two owners' machines: the owner tells them apart",
      [
        { id: "r_sam", name: "build-box", status: "online", ownerName: "Sam Okafor" },
        { id: "r_dana", name: "build-box", status: "online", ownerName: "Dana Ruiz" },
        { id: "r_ci", name: "old-ci", status: "online", ownerName: "Sam Okafor" },
      ],
      "r_me",
      ["This machine", "build-box (Dana Ruiz)", "build-box (Sam Okafor)", "old-ci"],
    ],
    [
      "one owner's two machines: the id tells them apart",
      [
        { id: "r_1", name: "ci", status: "online", ownerName: "Sam Okafor" },
        { id: "r_2", name: "ci", status: "offline", ownerName: "Sam Okafor" },
      ],
      "r_me",
      ["This machine", "ci (r_1)", "ci (r_2)"],
    ],
    [
      "this machine and another of the same name",
      [
        { id: "r_me", name: "vm", status: "online", ownerName: "Sam Okafor" },
        { id: "r_vm", name: "vm", status: "online" },
      ],
      "r_me",
      ["vm (Sam Okafor)", "vm (r_vm)"],
    ],
    ["names that differ stay as they are", [{ id: "r_a", name: "alpha", status: "online", ownerName: "Sam Okafor" }, { id: "r_b", status: "online" }], "r_me", ["This machine", "alpha", "r_b"]],
  ];

  it.each(cases)("%s", (_name, runners, me, names) => {
    const groups = buildMachineGroups(new Map(), runners, me, null, NO_TITLES);
    expect(groups.map((g) => g.name)).toEqual(names);
    const titles = paletteEntries([], groups, 0).filter((e) => e.id.startsWith("machine:")).map((e) => e.title);
    expect(new Set(titles).size).toBe(titles.length);
  });

  it("a session shows the name that tells its machine apart, in the lists and the palette", () => {
    const runners: Runner[] = [
      { id: "r_sam", name: "build-box", status: "online", ownerName: "Sam Okafor" },
      { id: "r_dana", name: "build-box", status: "online", ownerName: "Dana Ruiz" },
    ];
    const list = sessions(session("s1", { runnerId: "r_dana", runnerName: "build-box", repo: "org/api" }));
    const groups = buildMachineGroups(list, runners, "r_me", null, NO_TITLES);
    expect(groups.find((g) => g.id === "r_dana")?.threads.map((t) => t.id)).toEqual(["s1"]);
    expect(paletteEntries(buildThreads(list, NO_TITLES), groups, 0).find((e) => e.id === "thread:s1")?.detail).toBe("org/api · build-box (Dana Ruiz)");
  });
});

describe("relative ages", () => {
  const now = Date.parse("2026-12-15T12:00:00Z");
  it.each([
    ["2026-12-15T12:05:00Z", "now"],
    ["2026-12-15T11:59:01Z", "now"],
    ["2026-12-15T11:59:00Z", "1m"],
    ["2026-12-15T10:30:00Z", "1h"],
    ["2026-12-13T13:00:00Z", "1d"],
    [now - 3 * 86_400_000, "3d"],
    ["garbage", ""],
    [null, ""],
    ["", ""],
  ])("%j → %j", (stamp, want) => {
    expect(relativeAge(stamp, now)).toBe(want);
  });
});

describe("machine strip", () => {
  const runner = (change: Partial<RunnerConnection>): RunnerConnection => ({ online: false, sidecar: "exited", failedHeartbeats: 0, authRejected: false, ...change });
  it.each([
    [runner({ online: true, sidecar: "running" }), false, true, { state: "online", text: "online", tooltip: "This machine — settings, host tools, sign-in" }],
    [runner({ sidecar: "running" }), false, true, { state: "connecting", text: "connecting…" }],
    [runner({ sidecar: "starting" }), true, true, { state: "connecting", text: "starting…" }],
    // A runner in "error" never started: the program could not find or start it.
    [
      runner({ sidecar: "error", sidecarMessage: "The bundled runner is missing from this build (runner/client/cli.js)." }),
      false,
      true,
      { state: "error", text: "didn't start", tooltip: "The runner didn't start — The bundled runner is missing from this build (runner/client/cli.js)." },
    ],
    [runner({ sidecar: "error" }), false, false, { state: "error", text: "didn't start", tooltip: "The runner didn't start", attention: true }],
    [runner({}), false, false, { state: "offline", text: "offline", tooltip: "Claude sign-in needed — code jobs can't run", attention: true }],
    [runner({}), false, null, { attention: false }],
  ] as const)("%j", (state, starting, loggedIn, want) => {
    expect(machineStrip(state, starting, { loggedIn })).toMatchObject(want);
  });
});
