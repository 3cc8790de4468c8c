import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { createRunnerStore } from "./runner-state";
import { SessionError } from "./server-client";
import type { SessionRecord } from "./session-model";
import * as syncModule from "./session-sync";
import { createSessionSync } from "./session-sync";
import { startLocalServer } from "./testing/local-server";
import { ScriptedSessions, textEvents } from "./testing/scripted-sessions";
import { createPageStore } from "./page-visibility";

/** A window that stays on screen. */
const shown = createPageStore().pageVisible;

// Every test makes a runner store and a synchronisation of its own.
async function fresh() {
  const state = createRunnerStore();
  return Promise.resolve({ sync: { ...syncModule, ...createSessionSync({ localSessions: state.localSessions, visible: shown }) }, state });
}

type Sync = Awaited<ReturnType<typeof fresh>>["sync"];

let stops: Array<() => void> = [];

beforeEach(() => {
  vi.useFakeTimers();
  vi.spyOn(console, "debug").mockImplementation(() => {});
});

afterEach(() => {
  for (const stop of stops) stop();
  stops = [];
  vi.useRealTimers();
  vi.restoreAllMocks();
});

const flush = () => vi.advanceTimersByTimeAsync(0);

async function start(sync: Sync, server: ScriptedSessions, localId: string | null = "r-local") {
  const stop = sync.startSessionSync(server, () => localId);
  stops.push(stop);
  await flush();
  return stop;
}

function texts(record: SessionRecord | undefined): string[] {
  return (record?.entries ?? []).map((entry) => ("text" in entry ? entry.text : entry.kind));
}

function live(id: string, runnerId = "r-box", extra: Record<string, unknown> = {}) {
  return { id, runnerId, status: "running", payload: { task: `task ${id}` }, ...extra };
}

describe("the poll", () => {
  it("leaves this machine's sessions to its runner and builds the others from what the server lists", async () => {
    const { sync, state } = await fresh();
    state.handleRunnerEvent({ type: "session:event", id: "fed", event: { type: "agent:text", payload: { text: "x" } } });
    const server = new ScriptedSessions();
    server.runners = [{ id: "r-box", name: "build-box" }, { id: "r-local", name: "me" }];
    server.sessions = [
      live("mine", "r-local"),
      live("fed", "r-else"),
      { id: "box", runnerId: "r-box", status: "running", payload: { task: "Refactor", repo: "acme/billing" },
        claimedAt: "2024-05-01T10:00:00Z", createdAt: "2024-05-01T09:00:00Z", access: { read: true, guide: false } },
      { id: "studio", runnerId: "r-x", status: "failed", error: "open elsewhere", result: { code: "conversation_live" },
        payload: { resumeSessionId: "conv-1", cwd: "/src" }, createdAt: "2024-05-01T08:00:00Z" },
      { id: "ran", status: "failed", error: "boom", result: { code: "x" }, payload: { nativeSessionId: "n-1" } },
      { id: "" }, { nope: 1 } as never, "junk" as never,
    ];
    await start(sync, server);
    const sessions = sync.remoteSessions.get();
    expect([...sessions.keys()]).toEqual(["box", "studio", "ran"]);
    expect(sessions.get("box")).toMatchObject({
      closed: false, task: "Refactor", repo: "acme/billing", startedAt: "2024-05-01T10:00:00Z", runnerId: "r-box",
      runnerName: "build-box", access: { read: true, guide: false }, error: null, failureCode: null, resumedFrom: null,
    });
    expect(sessions.get("studio")).toMatchObject({
      closed: true, startedAt: "2024-05-01T08:00:00Z", runnerName: "another machine", error: "open elsewhere",
      failureCode: "conversation_live", access: { read: true },
      resumedFrom: { harness: "claude", nativeId: "conv-1", cwd: "/src", attached: false },
    });
    expect(sessions.get("ran")).toMatchObject({ closed: true, error: null, failureCode: null, runnerId: null });
    expect(server.made("events").map((request) => request.id).sort()).toEqual(["box", "ran", "studio"]);
    expect(sync.runners.get()).toEqual(server.runners);
    expect(sync.remoteHealth.get()).toBe("ok");
  });

  it("never applies an event twice, whether a page repeats it or the stream brings it again", async () => {
    const { sync } = await fresh();
    const server = new ScriptedSessions();
    server.sessions = [live("box")];
    server.logs.set("box", textEvents(1, 3));
    server.repeatEvents = true; // every page holds the whole log
    await start(sync, server);
    expect(texts(sync.remoteSessions.get().get("box"))).toEqual(["1", "2", "3"]);
    server.logs.set("box", [...textEvents(4, 5).reverse(), ...textEvents(1, 3)]); // out of order, too
    await vi.advanceTimersByTimeAsync(5000);
    expect(texts(sync.remoteSessions.get().get("box"))).toEqual(["1", "2", "3", "4", "5"]);

    sync.setFocusedSession("box");
    const stream = server.lastStream();
    expect(stream.afterSeq).toBe(5);
    stream.open();
    stream.events([...textEvents(4, 7), { seq: 6, type: "agent:text", payload: { text: "6 again" } }]);
    stream.events([{ type: "agent:text", payload: { text: "no seq" } }]);
    expect(texts(sync.remoteSessions.get().get("box"))).toEqual(["1", "2", "3", "4", "5", "6", "7", "no seq"]);
    server.logs.set("box", textEvents(1, 7));
    await vi.advanceTimersByTimeAsync(5000);
    expect(texts(sync.remoteSessions.get().get("box"))).toEqual(["1", "2", "3", "4", "5", "6", "7", "no seq"]);
    expect(server.made("events", "box").at(-1)?.afterSeq).toBe(7);
  });

  const text = (label: string, seq?: number) => ({ ...(seq === undefined ? {} : { seq }), type: "agent:text", payload: { text: label } });
  // [case, the cursor before, the events given, the texts applied, the cursor after]
  const folds: Array<[string, number, unknown[], string[], number]> = [
    ["numbered events out of order, with repeats and some at or below the cursor", 2,
      [text("4", 4), text("3", 3), text("2", 2), text("5", 5), text("4", 4)], ["3", "4", "5"], 5],
    ["an event without a seq stays after the numbered one it followed", 0, [text("2", 2), text("a"), text("1", 1)], ["1", "2", "a"], 2],
    ["events without a seq before any numbered one go first", 0, [text("a"), text("2", 2), text("b"), text("1", 1)], ["a", "1", "2", "b"], 2],
    ["an event without a seq is applied even next to one already applied", 5, [text("5", 5), text("a")], ["a"], 5],
    ["a seq that is not a number counts as none", 3, [text("x", "4" as never), text("4", 4)], ["x", "4"], 4],
    ["what is not an event with a type is left out", 0, [null, "junk", { seq: 1 }, text("2", 2)], ["2"], 2],
  ];

  it.each(folds)("folding: %s", async (_name, cursor, events, applied, after) => {
    const { sync } = await fresh();
    const folded = sync.foldEvents({ ...(await import("./session-model")).newSession("s") }, cursor, events);
    expect([texts(folded.record), folded.cursor]).toEqual([applied, after]);
  });

  it("reads at most 12 full pages per poll, goes on from the new cursor next time, then settles a closed session", async () => {
    const { sync } = await fresh();
    const server = new ScriptedSessions();
    server.sessions = [{ id: "long", runnerId: "r-box", status: "succeeded" }];
    server.logs.set("long", textEvents(1, 6010));
    await start(sync, server);
    expect(server.made("events", "long").map((request) => request.afterSeq)).toEqual(
      Array.from({ length: 12 }, (_, page) => page * 500),
    );
    expect(texts(sync.remoteSessions.get().get("long")).at(-1)).toBe("6000");

    await vi.advanceTimersByTimeAsync(5000);
    expect(server.made("events", "long").at(-1)?.afterSeq).toBe(6000);
    expect(texts(sync.remoteSessions.get().get("long")).at(-1)).toBe("6010");
    expect(server.made("events", "long")).toHaveLength(13);

    // Settled: never read again, though its frame still follows the server.
    server.runners = [{ id: "r-box", name: "renamed-box" }];
    await vi.advanceTimersByTimeAsync(10_000);
    expect(server.made("events", "long")).toHaveLength(13);
    expect(sync.remoteSessions.get().get("long")?.runnerName).toBe("renamed-box");
  });

  it("two machines of one name: each session names its machine with what tells them apart", async () => {
    const { sync } = await fresh();
    const server = new ScriptedSessions();
    server.runners = [
      { id: "r-sam", name: "build-box", ownerName: "Sam Okafor" },
      { id: "r-dana", name: "build-box", ownerName: "Dana Ruiz" },
    ];
    server.sessions = [
      { id: "mine", runnerId: "r-sam", status: "running" },
      { id: "hers", runnerId: "r-dana", status: "running" },
    ];
    await start(sync, server);
    expect(sync.remoteSessions.get().get("mine")?.runnerName).toBe("build-box (Sam Okafor)");
    expect(sync.remoteSessions.get().get("hers")?.runnerName).toBe("build-box (Dana Ruiz)");
  });

  // [the session list's failure, the health]
  const failures: Array<[string, () => Error, string]> = [
    ["refused", () => new SessionError("Not signed in.", 401), "auth"],
    ["failing", () => new SessionError("Bad Gateway", 502), "unreachable"],
    ["unreachable", () => new SessionError("Could not reach Tarvel at https://x: offline", 0), "unreachable"],
    ["broken in another way", () => new TypeError("boom"), "unreachable"],
  ];

  it.each(failures)("a session list that is %s sets the health and keeps the sessions on screen", async (_name, error, health) => {
    const { sync } = await fresh();
    const server = new ScriptedSessions();
    server.sessions = [live("box")];
    server.runners = [{ id: "r-box", name: "build-box" }];
    server.logs.set("box", textEvents(1, 2));
    await start(sync, server);
    server.sessions = error();
    await vi.advanceTimersByTimeAsync(5000);
    expect(sync.remoteHealth.get()).toBe(health);
    expect(texts(sync.remoteSessions.get().get("box"))).toEqual(["1", "2"]);
    expect(sync.runners.get()).toEqual([{ id: "r-box", name: "build-box" }]);
    server.sessions = [live("box")];
    server.logs.set("box", textEvents(1, 3));
    await vi.advanceTimersByTimeAsync(5000);
    expect(sync.remoteHealth.get()).toBe("ok");
    expect(texts(sync.remoteSessions.get().get("box"))).toEqual(["1", "2", "3"]);
  });

  it("a failing runner list counts as empty; a failing event page keeps that session as it was, the others go on", async () => {
    const { sync } = await fresh();
    const server = new ScriptedSessions();
    server.sessions = [live("a"), live("b")];
    server.logs.set("a", textEvents(1, 1));
    server.logs.set("b", textEvents(1, 1));
    server.runners = new Error("runners down");
    await start(sync, server);
    expect(sync.runners.get()).toEqual([]);
    expect(sync.remoteSessions.get().get("a")?.runnerName).toBe("another machine");
    server.logs.set("a", textEvents(1, 2));
    server.logs.set("b", textEvents(1, 2));
    server.failingEvents.add("a");
    await vi.advanceTimersByTimeAsync(5000);
    expect([texts(sync.remoteSessions.get().get("a")), texts(sync.remoteSessions.get().get("b"))]).toEqual([["1"], ["1", "2"]]);
    server.failingEvents.clear();
    await vi.advanceTimersByTimeAsync(5000);
    expect(server.made("events", "a").at(-1)?.afterSeq).toBe(1);
    expect(texts(sync.remoteSessions.get().get("a"))).toEqual(["1", "2"]);
  });

  it("a poll that brings nothing new keeps each record as it was; a change makes a new record for that session only", async () => {
    const { sync } = await fresh();
    const server = new ScriptedSessions();
    server.runners = [{ id: "r-box", name: "build-box" }];
    server.sessions = [live("a", "r-box", { access: { read: true, guide: true } }), live("b")];
    server.logs.set("a", textEvents(1, 2));
    await start(sync, server);
    const first = sync.remoteSessions.get();
    const runnersBefore = sync.runners.get();
    await vi.advanceTimersByTimeAsync(5000);
    const second = sync.remoteSessions.get();
    expect(server.made("sessions").length).toBe(2);
    // Nothing changed: nothing is published, so nothing derived from the sessions runs again.
    expect(second).toBe(first);
    expect(sync.runners.get()).toBe(runnersBefore);

    server.logs.set("a", textEvents(1, 3));
    server.sessions = [live("a", "r-box", { access: { read: true, guide: true } }), live("b", "r-box", { access: { read: true, approve: true } })];
    await vi.advanceTimersByTimeAsync(5000);
    const third = sync.remoteSessions.get();
    expect(texts(third.get("a"))).toEqual(["1", "2", "3"]);
    expect(third.get("b")).not.toBe(second.get("b"));
    expect(third.get("b")?.access).toEqual({ read: true, approve: true });
  });

  it("drops a session the server no longer lists", async () => {
    const { sync } = await fresh();
    const server = new ScriptedSessions();
    server.sessions = [live("a"), live("b")];
    await start(sync, server);
    server.sessions = [live("b")];
    await vi.advanceTimersByTimeAsync(5000);
    expect([...sync.remoteSessions.get().keys()]).toEqual(["b"]);
  });

  it("polls every 5 s; every 1 s while the session view waits for a live stream", async () => {
    const { sync } = await fresh();
    const server = new ScriptedSessions();
    server.sessions = [live("box"), { id: "done", runnerId: "r-box", status: "succeeded" }];
    await start(sync, server);
    const polls = () => server.made("sessions").length;
    await vi.advanceTimersByTimeAsync(10_000);
    expect(polls()).toBe(3);

    sync.setSessionViewOpen(true);
    sync.setFocusedSession("done"); // closed: nothing to stream
    await vi.advanceTimersByTimeAsync(3000);
    expect(polls()).toBe(6);

    sync.setFocusedSession("box");
    server.lastStream().open();
    await vi.advanceTimersByTimeAsync(5000);
    expect(polls()).toBe(7);
  });

  it("with the window hidden the polls rest, forced ones still run, and showing it catches up at once", async () => {
    const { state } = await fresh();
    const page = createPageStore();
    const sync = { ...syncModule, ...createSessionSync({ localSessions: state.localSessions, visible: page.pageVisible }) };
    const doc = Object.assign(new EventTarget(), { visibilityState: "visible" as DocumentVisibilityState });
    const stopFollowing = page.followPageVisibility(doc as unknown as Document);
    const setVisibility = (state: DocumentVisibilityState) => {
      doc.visibilityState = state;
      doc.dispatchEvent(new Event("visibilitychange"));
    };
    const server = new ScriptedSessions();
    server.sessions = [{ id: "done", runnerId: "r-box", status: "succeeded" }];
    await start(sync, server);
    const polls = () => server.made("sessions").length;
    sync.setSessionViewOpen(true);
    sync.setFocusedSession("done");
    await vi.advanceTimersByTimeAsync(3000);
    expect(polls()).toBe(4);

    setVisibility("hidden");
    await vi.advanceTimersByTimeAsync(60_000);
    expect(polls()).toBe(4);
    expect(vi.getTimerCount()).toBe(0);
    sync.refreshSessionsNow();
    await flush();
    expect(polls()).toBe(5);
    await vi.advanceTimersByTimeAsync(30_000);
    expect(polls()).toBe(5);

    server.sessions = [...server.sessions, live("new")];
    setVisibility("visible");
    await flush();
    expect(polls()).toBe(6);
    expect(sync.remoteSessions.get().has("new")).toBe(true);
    await vi.advanceTimersByTimeAsync(3000);
    expect(polls()).toBe(9);

    setVisibility("hidden");
    setVisibility("visible");
    await flush();
    expect(polls()).toBe(9);
    await vi.advanceTimersByTimeAsync(1000);
    expect(polls()).toBe(10);
    stopFollowing();
  });

  it("a forced poll while one runs becomes one more poll after it; refreshSessionsNow polls at once", async () => {
    const { sync } = await fresh();
    const server = new ScriptedSessions();
    server.sessions = [live("box")];
    await start(sync, server);
    sync.refreshSessionsNow();
    await flush();
    expect(server.made("sessions")).toHaveLength(2);

    let release!: () => void;
    server.eventsGate = new Promise((resolve) => (release = resolve));
    await vi.advanceTimersByTimeAsync(5000);
    expect(server.made("sessions")).toHaveLength(3);
    sync.refreshSessionsNow();
    sync.refreshSessionsNow();
    await flush();
    expect(server.made("sessions")).toHaveLength(3);
    server.eventsGate = null;
    release();
    await flush();
    expect(server.made("sessions")).toHaveLength(4);
    await flush();
    expect(server.made("sessions")).toHaveLength(4);
  });

  it("keeps the record that has applied more events when the stream overtakes a running poll", async () => {
    const { sync } = await fresh();
    const server = new ScriptedSessions();
    server.sessions = [live("box")];
    server.logs.set("box", textEvents(1, 3));
    await start(sync, server);
    sync.setFocusedSession("box");
    const stream = server.lastStream();
    stream.open();

    let release!: () => void;
    server.eventsGate = new Promise((resolve) => (release = resolve));
    server.logs.set("box", textEvents(1, 5));
    server.sessions = [live("box", "r-box", { access: { read: true, stop: false } })];
    await vi.advanceTimersByTimeAsync(5000);
    stream.events(textEvents(4, 6));
    stream.partial({ kind: "text", text: "typing" });
    server.eventsGate = null;
    release();
    await flush();
    const record = sync.remoteSessions.get().get("box");
    expect(texts(record)).toEqual(["1", "2", "3", "4", "5", "6"]);
    expect(record?.access).toEqual({ read: true, stop: false });
    expect(record?.partial).toEqual({ kind: "text", text: "typing" });
    // The next poll reads on from the stream's cursor.
    await vi.advanceTimersByTimeAsync(5000);
    expect(server.made("events", "box").at(-1)?.afterSeq).toBe(6);
  });
});

describe("a server that stops answering", () => {
  it("a session list that never answers fails at the deadline: the health shows it and the next poll runs", async () => {
    vi.useRealTimers();
    const { sync } = await fresh();
    const { SessionClient } = await import("./server-client");
    const server = await startLocalServer();
    let lists = 0;
    server.handle((request, response) => {
      if (request.url === "/api/sessions" && lists++ === 0) return; // the first list never answers
      response.writeHead(200, { "content-type": "application/json" });
      response.end(JSON.stringify(request.url === "/api/sessions" ? { sessions: [live("box")] } : { runners: [] }));
    });
    try {
      const client = new SessionClient({ serverUrl: server.url, chatToken: "tok" }, { requestDeadlineMs: 150 });
      stops.push(sync.startSessionSync(client, () => null));
      // Generous waits: a loaded machine can take well over a second to serve a local request.
      await vi.waitFor(() => expect(sync.remoteHealth.get()).toBe("unreachable"), { timeout: 10000 });
      sync.refreshSessionsNow();
      await vi.waitFor(() => expect(sync.remoteHealth.get()).toBe("ok"), { timeout: 10000 });
      expect([...sync.remoteSessions.get().keys()]).toEqual(["box"]);
    } finally {
      await server.stop();
    }
  });
});

describe("the live stream", () => {
  async function focused() {
    const { sync } = await fresh();
    const server = new ScriptedSessions();
    server.sessions = [live("box")];
    server.logs.set("box", textEvents(1, 2));
    await start(sync, server);
    sync.setSessionViewOpen(true);
    sync.setFocusedSession("box");
    return { sync, server };
  }

  it("streams the focused session from its cursor: events, partials, and an 'end' that forces a poll", async () => {
    const { sync, server } = await focused();
    const stream = server.lastStream();
    expect([stream.id, stream.afterSeq]).toEqual(["box", 2]);
    stream.open();
    stream.partial({ kind: "thinking", text: "hm" });
    expect(sync.remoteSessions.get().get("box")?.partial).toEqual({ kind: "thinking", text: "hm" });
    stream.events(textEvents(3, 3));
    expect(sync.remoteSessions.get().get("box")?.partial).toBeNull();
    expect(texts(sync.remoteSessions.get().get("box"))).toEqual(["1", "2", "3"]);
    stream.partial({ kind: "text", text: "more" });
    const polls = server.made("sessions").length;
    stream.end();
    await flush();
    expect(server.made("sessions")).toHaveLength(polls + 1);
  });

  it("reopens 1 s after a normal end from the last applied seq; after failures waits 2 s, then 4 s", async () => {
    const { sync, server } = await focused();
    server.lastStream().open();
    server.lastStream().events(textEvents(3, 4));
    server.lastStream().partial({ kind: "text", text: "half" });
    const closedAt = Date.now();
    server.lastStream().close();
    await flush();
    expect(sync.remoteSessions.get().get("box")?.partial).toBeNull();
    await vi.advanceTimersByTimeAsync(1000);
    expect(server.streams).toHaveLength(2);
    expect([server.lastStream().afterSeq, server.lastStream().at - closedAt]).toEqual([4, 1000]);

    const gaps: number[] = [];
    for (let i = 0; i < 2; i++) {
      const failedAt = Date.now();
      server.lastStream().fail(new SessionError("Internal Server Error", 500));
      const before = server.streams.length;
      await vi.advanceTimersByTimeAsync(10_000);
      expect(server.streams.length).toBe(before + 1);
      gaps.push(server.lastStream().at - failedAt);
    }
    expect(gaps).toEqual([2000, 4000]);
  });

  it("backs off up to 30 s and starts again from 1 s once a stream opens", async () => {
    const { server } = await focused();
    const gaps: number[] = [];
    for (let i = 0; i < 6; i++) {
      const failedAt = Date.now();
      server.lastStream().fail(new Error("The stream broke: nothing received for 45000ms"));
      await vi.advanceTimersByTimeAsync(30_000);
      gaps.push(server.lastStream().at - failedAt);
    }
    expect(gaps).toEqual([2000, 4000, 8000, 16_000, 30_000, 30_000]);
    server.lastStream().open();
    const closedAt = Date.now();
    server.lastStream().close();
    await vi.advanceTimersByTimeAsync(1000);
    expect(server.lastStream().at - closedAt).toBe(1000);
  });

  it("a stream answered 404 is not tried again while that session stays focused; polling goes on", async () => {
    const { sync, server } = await focused();
    server.lastStream().fail(new SessionError("Not Found", 404));
    const polls = server.made("sessions").length;
    await vi.advanceTimersByTimeAsync(60_000);
    expect(server.streams).toHaveLength(1);
    expect(server.made("sessions").length - polls).toBe(60); // the view waits for a stream: every second
    sync.setFocusedSession(null);
    sync.setFocusedSession("box");
    expect(server.streams).toHaveLength(2);
  });

  it("moving the focus cancels the stream; a closed session is not streamed", async () => {
    const { sync, server } = await focused();
    const first = server.lastStream();
    sync.setFocusedSession("gone");
    expect(first.signal?.aborted).toBe(true);
    expect(server.streams).toHaveLength(1);
    server.sessions = [{ ...live("box"), status: "cancelled" }];
    sync.setFocusedSession("box");
    expect(server.streams).toHaveLength(2); // still open in the state until the next poll says otherwise
    await vi.advanceTimersByTimeAsync(1000);
    expect(server.lastStream().signal?.aborted).toBe(true);
    expect(sync.remoteSessions.get().get("box")?.closed).toBe(true);
  });

  it("a client that cannot stream only polls", async () => {
    const { sync } = await fresh();
    const server = new ScriptedSessions();
    server.sessions = [live("box")];
    const pollOnly = { listSessions: () => server.listSessions(), listRunners: () => server.listRunners(),
      sessionEvents: (id: string, after: number) => server.sessionEvents(id, after) };
    stops.push(sync.startSessionSync(pollOnly, () => null));
    await flush();
    sync.setFocusedSession("box");
    await vi.advanceTimersByTimeAsync(5000);
    expect(server.streams).toHaveLength(0);
    expect(server.made("sessions")).toHaveLength(2);
  });
});

describe("pins, start and stop", () => {
  it("a pinned session shows at once with its machine and a poll is forced; the server's runner-less record gets the pin", async () => {
    const { sync } = await fresh();
    const server = new ScriptedSessions();
    server.runners = [{ id: "r-box", name: "build-box" }];
    await start(sync, server);
    server.sessions = [{ id: "new-1", status: "queued", payload: { task: "Go" } }];
    sync.pinSessionRunner("new-1", "r-box");
    expect(sync.remoteSessions.get().get("new-1")).toMatchObject({ id: "new-1", runnerId: "r-box", runnerName: "build-box", closed: false });
    await flush();
    expect(server.made("sessions")).toHaveLength(2);
    expect(sync.remoteSessions.get().get("new-1")).toMatchObject({ runnerId: "r-box", runnerName: "build-box", task: "Go" });
  });

  it("a pinned session the server does not list yet stays under its machine until it does, and is not streamed before", async () => {
    const { sync } = await fresh();
    const server = new ScriptedSessions();
    server.runners = [{ id: "r-box", name: "build-box" }];
    await start(sync, server);
    sync.setSessionViewOpen(true);
    sync.pinSessionRunner("new-1", "r-box");
    sync.setFocusedSession("new-1");
    await vi.advanceTimersByTimeAsync(3000);
    expect(server.made("sessions")).toHaveLength(5);
    expect(sync.remoteSessions.get().get("new-1")).toMatchObject({ runnerId: "r-box", runnerName: "build-box", closed: false });
    expect(server.streams).toHaveLength(0);

    server.sessions = [{ id: "new-1", status: "running", payload: { task: "Go" } }];
    server.logs.set("new-1", textEvents(1, 1));
    await vi.advanceTimersByTimeAsync(1000);
    expect(sync.remoteSessions.get().get("new-1")).toMatchObject({ runnerId: "r-box", task: "Go" });
    expect(texts(sync.remoteSessions.get().get("new-1"))).toEqual(["1"]);
    expect(server.lastStream()).toMatchObject({ id: "new-1", afterSeq: 1 });

    // Listed once, it follows the server like any other session.
    server.sessions = [];
    await vi.advanceTimersByTimeAsync(1000);
    expect(sync.remoteSessions.get().has("new-1")).toBe(false);
  });

  it("a pin without a running synchronisation shows nothing until the next start, which places it", async () => {
    const { sync } = await fresh();
    sync.pinSessionRunner("new-1", "r-box");
    expect(sync.remoteSessions.get().size).toBe(0);
    const server = new ScriptedSessions();
    await start(sync, server);
    expect(sync.remoteSessions.get().get("new-1")).toMatchObject({ id: "new-1", runnerId: "r-box", closed: false });
  });

  it("a pinned session that turns out to be this machine's, or closes, is left alone", async () => {
    const { sync } = await fresh();
    const server = new ScriptedSessions();
    await start(sync, server);
    sync.pinSessionRunner("here", "r-local");
    sync.pinSessionRunner("done", "r-box");
    expect([...sync.remoteSessions.get().keys()]).toEqual(["here", "done"]);
    server.sessions = [live("here", "r-local"), { id: "done", status: "cancelled" }];
    await vi.advanceTimersByTimeAsync(5000);
    expect([...sync.remoteSessions.get().keys()]).toEqual(["done"]);
    expect(sync.remoteSessions.get().get("done")).toMatchObject({ closed: true, runnerId: null });
  });

  it("stopping empties the sessions and runners, resets the health, cancels the stream and polls no more", async () => {
    const { sync } = await fresh();
    const server = new ScriptedSessions();
    server.sessions = [live("box")];
    server.runners = [{ id: "r-box", name: "build-box" }];
    const stop = await start(sync, server);
    server.sessions = new SessionError("Not signed in.", 401);
    await vi.advanceTimersByTimeAsync(5000);
    sync.setFocusedSession("box");
    const stream = server.lastStream();
    let release!: () => void;
    server.sessions = [live("box"), live("late")];
    server.eventsGate = new Promise((resolve) => (release = resolve));
    sync.refreshSessionsNow();
    await flush();
    stop();
    expect(stream.signal?.aborted).toBe(true);
    expect([sync.remoteSessions.get().size, sync.runners.get(), sync.remoteHealth.get()]).toEqual([0, [], "ok"]);
    server.eventsGate = null;
    release();
    const requests = server.requests.length;
    await vi.advanceTimersByTimeAsync(20_000);
    expect(server.requests.length).toBe(requests);
    expect(sync.remoteSessions.get().size).toBe(0);
    sync.refreshSessionsNow();
    expect(server.requests.length).toBe(requests);
  });

  it("a new start reads every session's history again from the beginning", async () => {
    const { sync } = await fresh();
    const server = new ScriptedSessions();
    server.sessions = [live("box")];
    server.logs.set("box", textEvents(1, 4));
    const stop = await start(sync, server);
    stop();
    await start(sync, server);
    expect(server.made("events", "box").map((request) => request.afterSeq)).toEqual([0, 0]);
    expect(texts(sync.remoteSessions.get().get("box"))).toEqual(["1", "2", "3", "4"]);
  });
});

describe("allSessions", () => {
  it("merges opened conversations, other machines' sessions and this machine's, the later winning", async () => {
    const { sync, state } = await fresh();
    const history = (await import("./conversation-history")).createHistoryStore();
    const { allSessions, sessionIds } = (await import("./all-sessions")).mergeSessions(
      history.nativeConversations,
      sync.remoteSessions,
      state.localSessions,
    );
    const server = new ScriptedSessions();
    server.sessions = [live("shared", "r-box", { payload: { task: "from the server" } }), live("remote-only")];
    await start(sync, server, null);
    await history.openConversation(
      { list: vi.fn(), read: async () => ({ events: [], cursor: null }) },
      { id: "c1", title: "conversation" },
      { runnerId: "r-box", thisMachine: false },
    );
    expect(allSessions.get().get("shared")?.task).toBe("from the server");
    state.handleRunnerEvent({ type: "job:claim", id: "shared", kind: "session", payload: { task: "from the runner" } });
    const all = allSessions.get();
    expect([...all.keys()].sort()).toEqual(["native:r-box:claude:c1", "remote-only", "shared"]);
    expect(all.get("shared")?.task).toBe("from the runner");
    expect(sessionIds.get()).toEqual(["remote-only", "shared"]);
  });
});
