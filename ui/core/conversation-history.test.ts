import { afterEach, describe, expect, it, vi } from "vitest";
import * as historyModule from "./conversation-history";
import type { ConversationReadPage, ConversationSource, HistoryEntry } from "./conversation-history";
import * as requests from "./native-requests";
import { createRunnerStore } from "./runner-state";
import type { TranscriptEntry } from "./session-model";
import { answer, startLocalServer } from "./testing/local-server";
import { ScriptedCommands, errorOf, outcome } from "./testing/scripted-commands";
import { browserDisk } from "./testing/settings-disk";
import { installStandInShell } from "./testing/stand-in-shell";

async function fresh() {
  const history = { ...historyModule, ...historyModule.createHistoryStore() };
  return Promise.resolve({ history, state: createRunnerStore(), requests });
}

afterEach(() => {
  vi.useRealTimers();
  vi.unstubAllGlobals();
  delete globalThis.__shell;
  vi.restoreAllMocks();
});

/** A stand-in shell that records native_sessions_request and lets the test answer as the runner. */
function runnerShell(fail?: string) {
  const sent: Array<Record<string, unknown>> = [];
  const shell = installStandInShell({
    native_sessions_request: (args) => {
      if (fail !== undefined) throw new Error(fail);
      sent.push(args["request"] as Record<string, unknown>);
      return null;
    },
  });
  return { shell, sent };
}

describe("this machine's conversations", () => {
  it("sends the request with a fresh id and only the options that have a value; the runner's answer settles it", async () => {
    vi.useFakeTimers({ now: 1_700_000_000_000 });
    const { shell, sent } = runnerShell();
    const { history, state } = await fresh();
    const stop = state.followRunner();
    const source = history.conversationSource(true, "r-local");
    const listed = outcome(source.list("codex", { limit: 20, cursor: null, query: "" }));
    const read = outcome(source.read("claude", "conv-1", { before: "c-9" }));
    await vi.advanceTimersByTimeAsync(0);
    expect(sent).toEqual([
      { op: "list", harness: "codex", limit: 20, requestId: "native-1700000000000-1" },
      { op: "read", harness: "claude", id: "conv-1", before: "c-9", requestId: "native-1700000000000-2" },
    ]);
    // Answered in the other order, each by its id; an answer for nobody is ignored.
    shell.emit(
      ["runner://event", { type: "native:result", requestId: "native-1-1", ok: true, result: { sessions: [] } }],
      ["runner://event", { type: "native:result", requestId: "native-1700000000000-2", ok: true,
        result: { events: [{ type: "agent:text", at: 1, payload: { text: "hi" } }], cursor: "c-8", title: "T", live: false } }],
      ["runner://event", { type: "native:result", requestId: "native-1700000000000-1", ok: true,
        result: { sessions: [{ id: "a", title: "A" }, { title: "no id" }, "junk"], cursor: "n2" } }],
    );
    expect(await listed).toEqual({ value: { sessions: [{ id: "a", title: "A" }], cursor: "n2" } });
    expect(await read).toEqual({ value: { events: [{ type: "agent:text", at: 1, payload: { text: "hi" } }], cursor: "c-8", title: "T", live: false } });
    stop();
  });

  it("fails with the runner's error, or a text of its own when the runner gives none", async () => {
    const { shell, sent } = runnerShell();
    const { history, state } = await fresh();
    const stop = state.followRunner();
    const source = history.localConversationSource();
    const first = outcome(source.list("claude"));
    const second = outcome(source.list("claude"));
    await vi.waitFor(() => expect(sent).toHaveLength(2));
    shell.emit(
      ["runner://event", { type: "native:result", requestId: sent[0]!["requestId"], ok: false, error: "no such harness" }],
      ["runner://event", { type: "native:result", requestId: sent[1]!["requestId"], ok: "yes" }],
    );
    expect(errorOf(await first).message).toBe("no such harness");
    expect(errorOf(await second).message).toBe("That machine could not read its conversations.");
    stop();
  });

  it("a request answered after 60 s fails with the 'did not answer in time' text, and the late answer is ignored", async () => {
    vi.useFakeTimers();
    const { sent } = runnerShell();
    const { history, state, requests } = await fresh();
    const read = outcome(history.localConversationSource().read("claude", "conv-1"));
    await vi.advanceTimersByTimeAsync(59_999);
    expect(requests.pendingNativeRequests()).toBe(1);
    await vi.advanceTimersByTimeAsync(1);
    expect(errorOf(await read).message).toBe("The runner did not answer in time. It may be busy or stopped.");
    expect(() => state.handleRunnerEvent({ type: "native:result", requestId: sent[0]!["requestId"], ok: true, result: {} })).not.toThrow();
    expect(requests.pendingNativeRequests()).toBe(0);
  });

  // [case, the runner statuses that arrive while the requests wait]
  const runnerGone: Array<[string, object[]]> = [
    ["restarts", [{ state: "exited", code: 1, message: "runner exited unexpectedly; restarting" }, { state: "starting" }]],
    ["is started again", [{ state: "starting" }]],
    ["stops for good", [{ state: "error", message: "restart failed: no runtime" }]],
  ];

  it.each(runnerGone)("requests waiting when the runner %s fail at once, and a late answer is ignored", async (_name, statuses) => {
    vi.useFakeTimers();
    const { shell, sent } = runnerShell();
    const { history, state, requests } = await fresh();
    const stop = state.followRunner();
    const source = history.localConversationSource();
    const reads = [outcome(source.read("claude", "conv-1")), outcome(source.list("codex"))];
    await vi.advanceTimersByTimeAsync(0);
    expect(requests.pendingNativeRequests()).toBe(2);
    shell.emit(...statuses.map((status): [string, unknown] => ["runner://status", status]));
    for (const read of reads) expect(errorOf(await read).message).toBe("The runner did not answer in time. It may be busy or stopped.");
    expect([requests.pendingNativeRequests(), vi.getTimerCount()]).toEqual([0, 0]);
    shell.emit(["runner://event", { type: "native:result", requestId: sent[0]!["requestId"], ok: true, result: {} }]);
    stop();
  });

  it("a request that cannot be sent fails with the sending error and waits for nothing", async () => {
    vi.useFakeTimers();
    runnerShell("write control: broken pipe");
    const { history, requests } = await fresh();
    const listed = outcome(history.localConversationSource().list("claude"));
    await vi.advanceTimersByTimeAsync(0);
    expect(errorOf(await listed).message).toBe("write control: broken pipe");
    expect(requests.pendingNativeRequests()).toBe(0);
    expect(vi.getTimerCount()).toBe(0);
  });
});

describe("another machine's conversations", () => {
  it("queue a runner command and wait for it by id; the command's result is the page", async () => {
    vi.useFakeTimers();
    const server = new ScriptedCommands((read) =>
      read < 2 ? { status: "running" } : { status: "succeeded", result: { sessions: [{ id: "c1", harness: "claude" }], cursor: null } },
    );
    const { history } = await fresh();
    const source = history.remoteConversationSource("r-2", async () => server);
    const listed = outcome(source.list("claude", { limit: 30, query: "tests", cursor: undefined }));
    await vi.advanceTimersByTimeAsync(2000);
    expect(await listed).toEqual({ value: { sessions: [{ id: "c1", harness: "claude" }], cursor: null } });
    expect(server.requests.map(({ op, kind, payload, commandId }) => [op, kind ?? commandId, payload])).toEqual([
      ["queue", "native_session_list", { harness: "claude", limit: 30, query: "tests" }],
      ["get", "cmd-1", undefined],
      ["get", "cmd-1", undefined],
      ["get", "cmd-1", undefined],
    ]);
  });

  // [case, what the server says about the command, the message of the failure]
  const failures: Array<[string, object, string]> = [
    ["an old runner", { status: "failed", error: "Unknown Command Kind: native_session_read" },
      "That machine's runner is too old for this. Update the runner on it, then try again."],
    ["an answer read already", { status: "succeeded", result: null }, "That answer has already been read. Try again."],
    ["an answer without result", { status: "succeeded" }, "That answer has already been read. Try again."],
    ["another failure", { status: "failed", error: "cannot read ~/.claude" }, "cannot read ~/.claude"],
  ];

  it.each(failures)("%s", async (_name, command, message) => {
    vi.useFakeTimers();
    const server = new ScriptedCommands(() => command);
    const { history } = await fresh();
    const read = outcome(history.remoteConversationSource("r-2", async () => server).read("claude", "c1", { before: "k" }));
    await vi.advanceTimersByTimeAsync(0);
    expect(errorOf(await read).message).toBe(message);
    expect(server.requests[0]).toMatchObject({ kind: "native_session_read", payload: { harness: "claude", id: "c1", before: "k" } });
  });

  it("a read whose panel goes away stops waiting at once; the signal is not sent along", async () => {
    vi.useFakeTimers();
    const server = new ScriptedCommands(() => ({ status: "running" }));
    const { history } = await fresh();
    const panel = new AbortController();
    const read = outcome(history.remoteConversationSource("r-2", async () => server).read("claude", "c1", { signal: panel.signal }));
    await vi.advanceTimersByTimeAsync(1500);
    panel.abort(new Error("panel closed"));
    expect(errorOf(await read)).toEqual(new Error("panel closed"));
    await vi.advanceTimersByTimeAsync(5000);
    expect(server.polls()).toHaveLength(2);
    expect(server.requests[0]).toMatchObject({ payload: { harness: "claude", id: "c1" } });
  });

  it("a machine without a runner id is refused, never answered from this machine", async () => {
    const { sent } = runnerShell();
    const { history } = await fresh();
    const source = history.conversationSource(false, null);
    expect(errorOf(await outcome(source.list("claude"))).message).toBe("That machine has no runner to ask.");
    expect(errorOf(await outcome(source.read("claude", "c1"))).message).toBe("That machine has no runner to ask.");
    expect(sent).toEqual([]);
  });

  it("resolve the connection afresh for each call", async () => {
    const disk = browserDisk();
    const server = await startLocalServer();
    try {
      server.handle((request, response) => {
        if (request.method === "POST") return answer(200, { command: { id: "c-7", status: "queued" } })(request, response);
        return answer(200, { command: { id: "c-7", status: "succeeded", result: { events: [], cursor: null } } })(request, response);
      });
      disk.write({ serverUrl: server.url, chatToken: "first" });
      const { history } = await fresh();
      const { saveChatToken } = await import("./connection");
      const source = history.conversationSource(false, "r/2");
      await source.read("claude", "c1");
      await saveChatToken("second");
      await source.read("claude", "c1");
      expect(server.requests.map((request) => [request.method, request.url, request.headers["authorization"]])).toEqual([
        ["POST", "/api/runners/r%2F2/commands", "Bearer first"],
        ["GET", "/api/runners/r%2F2/commands/c-7", "Bearer first"],
        ["POST", "/api/runners/r%2F2/commands", "Bearer second"],
        ["GET", "/api/runners/r%2F2/commands/c-7", "Bearer second"],
      ]);
    } finally {
      await server.stop();
    }
  });
});

describe("conversation records", () => {
  it("make an opened conversation look like an ended session of its machine", async () => {
    const { history } = await fresh();
    const row = { id: "c1", harness: "codex", title: "", cwd: "/src/app", createdAt: Date.UTC(2024, 4, 1, 9), live: true, store: "tarvel" };
    const remote = history.conversationRecord(row, { runnerId: "r-2", runnerName: "build-box", thisMachine: false }, { title: "", live: false });
    expect(remote).toMatchObject({
      id: "native:r-2:codex:c1",
      closed: true,
      task: "Codex conversation",
      startedAt: "2024-05-01T09:00:00.000Z",
      runnerId: "r-2",
      runnerName: "build-box",
      access: { read: true, guide: true, approve: true, stop: false },
      env: { harness: "codex", sessionId: "c1", cwd: "/src/app" },
      native: { harness: "codex", nativeId: "c1", runnerId: "r-2", store: "tarvel", live: false },
    });
    expect(remote).not.toHaveProperty("local");

    const local = history.conversationRecord({ id: "c2" }, { runnerId: null, thisMachine: true }, { title: "Fix tests", cwd: "/w", store: "user" });
    expect(local).toMatchObject({
      id: "native:local:claude:c2",
      task: "Fix tests",
      local: true,
      runnerId: null,
      env: { harness: "claude", sessionId: "c2", cwd: "/w" },
      native: { store: "user", live: null },
    });
    expect(local).not.toHaveProperty("runnerName");
    expect(local).not.toHaveProperty("startedAt");
    expect(history.conversationRecord({ id: "c3", title: "Row title" }, { runnerId: "r", thisMachine: false }).task).toBe("Row title");
  });

  it("a page of only frames and requests gives no entries; other events become entries", async () => {
    const { history } = await fresh();
    expect(history.historyEntries([
      { type: "session:started", payload: { sessionId: "x" } },
      { type: "permission:request", payload: { requestId: "r", tool: "Bash" } },
      { type: "session:closed" },
    ])).toEqual([]);
    const entries = history.historyEntries([
      { type: "user:message", at: 1, payload: { text: "hi" } },
      { type: "rate:limit", payload: {} },
      null,
      { type: 5 },
      { type: "agent:text", at: 2, payload: { text: "hello" } },
    ]);
    expect(entries).toEqual([{ kind: "user", at: 1, text: "hi" }, { kind: "text", at: 2, text: "hello" }]);
  });

  it("openConversation keeps the record and the newest page; forgetConversation drops both; seedHistory never overwrites", async () => {
    const { history } = await fresh();
    const page: ConversationReadPage = { events: [{ type: "user:message", at: 5, payload: { text: "q" } }], cursor: "older-1", title: "Q" };
    const source: ConversationSource = { list: vi.fn(), read: vi.fn(async () => page) };
    const id = await history.openConversation(source, { id: "c1", harness: "claude" }, { runnerId: "r-2", runnerName: "box", thisMachine: false });
    expect(id).toBe("native:r-2:claude:c1");
    expect(source.read).toHaveBeenCalledWith("claude", "c1");
    expect(history.nativeConversations.get().get(id)?.task).toBe("Q");
    expect(history.nativeHistory.get().get(id)).toMatchObject({
      entries: [{ kind: "user", text: "q" }], harness: "claude", nativeId: "c1", runnerId: "r-2", thisMachine: false, cursor: "older-1",
    });
    history.seedHistory(id, { entries: [], harness: "x", nativeId: "y", runnerId: null, thisMachine: true, cursor: null });
    expect(history.nativeHistory.get().get(id)?.harness).toBe("claude");
    history.forgetConversation(id);
    expect([history.nativeConversations.get().size, history.nativeHistory.get().size]).toEqual([0, 0]);
  });
});

const at = (clock: string) => `2024-05-01T${clock}Z`;
const user = (text: string, time: string | null): TranscriptEntry => ({ kind: "user", at: time === null ? null : at(time), text });
const said = (text: string, time: string | null): TranscriptEntry => ({ kind: "text", at: time === null ? null : at(time), text });

describe("trimHistoryAtJob", () => {
  const job = { startedAt: at("10:00:00"), task: "Fix the tests" };
  // [case, entries, job, the entries kept, joined, unmarked]
  const cases: Array<[string, TranscriptEntry[], object, TranscriptEntry[], boolean, boolean]> = [
    ["the task sent at 09:59:30 for a job started at 10:00:00",
      [user("Earlier", "09:40:00"), said("Answer", "09:41:00"), user(" Fix the tests ", "09:59:30"), said("On it", "10:00:05"), user("more", "10:01:00")],
      job, [user("Earlier", "09:40:00"), said("Answer", "09:41:00")], true, false],
    ["the task sent too early to be this job's", [user("Fix the tests", "09:50:00"), said("Done", "09:51:00"), said("job", "10:00:01")],
      job, [user("Fix the tests", "09:50:00"), said("Done", "09:51:00")], true, false],
    ["only entries after the start", [said("job", "10:00:01"), said("job", "10:00:02")], job, [], false, false],
    ["entries without time are kept", [said("untimed", null), said("job", "10:00:01")], job, [said("untimed", null)], true, false],
    ["no start: the task found anywhere", [user("a", null), user("Fix the tests", null), said("b", null)],
      { task: "Fix the tests" }, [user("a", null)], true, false],
    ["no task: everything", [user("a", null), said("b", null)], { startedAt: null, task: "  " }, [user("a", null), said("b", null)], true, false],
    ["no time anywhere and no task message", [user("a", null), said("b", null)], job, [], false, true],
  ];

  it.each(cases)("%s", async (_name, entries, jobInfo, kept, joined, unmarked) => {
    const { history } = await fresh();
    expect(history.trimHistoryAtJob(entries, jobInfo)).toEqual({ entries: kept, joined, unmarked });
  });
});

describe("loadEarlierHistory", () => {
  /** A source whose pages are keyed by the cursor asked for ("newest" for none). */
  function pagedSource(pages: Record<string, { events: object[]; cursor: string | null } | Error>) {
    const reads: Array<string> = [];
    const source: ConversationSource = {
      list: vi.fn(),
      async read(_harness, _id, options) {
        const key = options?.before === undefined ? "newest" : String(options.before);
        reads.push(key);
        const page = pages[key];
        if (page instanceof Error) throw page;
        if (!page) throw new Error(`no page ${key}`);
        return { events: page.events as ConversationReadPage["events"], cursor: page.cursor };
      },
    };
    return { source, reads };
  }

  const msg = (text: string, time: string | null) => ({ type: "user:message", ...(time === null ? {} : { at: at(time) }), payload: { text } });
  const reply = (text: string, time: string | null) => ({ type: "agent:text", ...(time === null ? {} : { at: at(time) }), payload: { text } });
  const texts = (entry: HistoryEntry | undefined) => entry?.entries.map((item) => ("text" in item ? item.text : item.kind));

  function seeded(fields: Partial<HistoryEntry>): HistoryEntry {
    return { entries: [], harness: "claude", nativeId: "c1", runnerId: null, thisMachine: true, cursor: null, ...fields };
  }

  it("puts the older page in front of what is cached and keeps its cursor", async () => {
    const { history } = await fresh();
    history.seedHistory("s", seeded({ entries: [{ kind: "text", at: 9, text: "newest" }], cursor: "p2" }));
    const { source, reads } = pagedSource({ p2: { events: [reply("older", null), { type: "session:closed" }], cursor: "p3" } });
    await history.loadEarlierHistory(source, "s");
    expect(reads).toEqual(["p2"]);
    expect(texts(history.nativeHistory.get().get("s"))).toEqual(["older", "newest"]);
    expect(history.nativeHistory.get().get("s")).toMatchObject({ cursor: "p3", loading: false, joined: true, unmarked: [] });
  });

  it("holds pages without a task message or times back until the beginning, then shows them all at once", async () => {
    const { history } = await fresh();
    history.seedHistory("s", seeded({ job: { startedAt: null, task: "Fix the tests" } }));
    const { source, reads } = pagedSource({
      newest: { events: [reply("3", null)], cursor: "p2" },
      p2: { events: [reply("2", null)], cursor: "p3" },
      p3: { events: [reply("1", null)], cursor: null },
    });
    await history.loadEarlierHistory(source, "s");
    expect(reads).toEqual(["newest", "p2", "p3"]);
    expect(texts(history.nativeHistory.get().get("s"))).toEqual(["1", "2", "3"]);
    expect(history.nativeHistory.get().get("s")).toMatchObject({ cursor: null, joined: false, unmarked: [] });
    // At the beginning with everything placed: nothing more to read.
    await history.loadEarlierHistory(source, "s");
    expect(reads).toHaveLength(3);
  });

  it("drops the held pages once an older page shows where the job began, and reads at most 5 pages at a time", async () => {
    const { history } = await fresh();
    history.seedHistory("s", seeded({ job: { startedAt: null, task: "Fix the tests" } }));
    const pages: Record<string, { events: object[]; cursor: string | null }> = {
      newest: { events: [reply("job work", null)], cursor: "p1" },
    };
    for (let i = 1; i <= 5; i++) pages[`p${i}`] = { events: [reply(`job ${i}`, null)], cursor: `p${i + 1}` };
    pages["p6"] = { events: [msg("before", null), msg("Fix the tests", null), reply("job start", null)], cursor: "p7" };
    const { source, reads } = pagedSource(pages);
    await history.loadEarlierHistory(source, "s");
    expect(reads).toEqual(["newest", "p1", "p2", "p3", "p4"]);
    expect(history.nativeHistory.get().get("s")).toMatchObject({ entries: [], cursor: "p5", joined: false });
    expect(history.nativeHistory.get().get("s")?.unmarked).toHaveLength(5);
    await history.loadEarlierHistory(source, "s");
    expect(reads.slice(5)).toEqual(["p5", "p6"]);
    expect(texts(history.nativeHistory.get().get("s"))).toEqual(["before"]);
    expect(history.nativeHistory.get().get("s")).toMatchObject({ cursor: "p7", joined: true, unmarked: [] });
  });

  it("keeps a failure in the entry, loses nothing, and can be tried again", async () => {
    const { history } = await fresh();
    history.seedHistory("s", seeded({ entries: [{ kind: "text", at: 1, text: "kept" }], cursor: "p2" }));
    const pages: Record<string, { events: object[]; cursor: string | null } | Error> = { p2: new Error("The runner did not answer in time. It may be busy or stopped.") };
    const { source } = pagedSource(pages);
    await history.loadEarlierHistory(source, "s");
    expect(history.nativeHistory.get().get("s")).toMatchObject({
      loading: false, error: "The runner did not answer in time. It may be busy or stopped.", cursor: "p2",
    });
    expect(texts(history.nativeHistory.get().get("s"))).toEqual(["kept"]);
    pages["p2"] = { events: [reply("older", null)], cursor: null };
    await history.loadEarlierHistory(source, "s");
    expect(history.nativeHistory.get().get("s")).toMatchObject({ error: null, cursor: null });
    expect(texts(history.nativeHistory.get().get("s"))).toEqual(["older", "kept"]);
  });

  it("refuses to run twice at once for a session, and does nothing without an entry", async () => {
    const { history } = await fresh();
    history.seedHistory("s", seeded({ cursor: "p2" }));
    let release!: () => void;
    const read = vi.fn(() => new Promise<ConversationReadPage>((resolve) => {
      release = () => resolve({ events: [reply("x", null)], cursor: null });
    }));
    const source: ConversationSource = { list: vi.fn(), read };
    const first = history.loadEarlierHistory(source, "s");
    expect(history.nativeHistory.get().get("s")?.loading).toBe(true);
    await history.loadEarlierHistory(source, "s");
    await history.loadEarlierHistory(source, "unknown");
    expect(read).toHaveBeenCalledTimes(1);
    release();
    await first;
    expect(texts(history.nativeHistory.get().get("s"))).toEqual(["x"]);
  });
});

describe("shortPath", () => {
  const cases: Array<[unknown, string]> = [
    ["C:\\Users\\me\\src\\app", "…\\src\\app"],
    ["/home/me", "/home/me"],
    ["/home/me/src/app/", "…/src/app"],
    ["src/app", "src/app"],
    ["C:/Users/me/src", "…/me/src"],
    ["", ""],
    [null, ""],
    [42, ""],
  ];
  it.each(cases)("%j → %j", async (path, short) => {
    const { history } = await fresh();
    expect(history.shortPath(path)).toBe(short);
  });
});
