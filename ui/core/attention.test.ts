import { afterEach, describe, expect, it, vi } from "vitest";
import * as attention from "./attention";
import { createRunnerStore } from "./runner-state";
import { newSession, type SessionRecord } from "./session-model";
import { installStandInShell, type StandInShell } from "./testing/stand-in-shell";

async function fresh(sessionOnScreen: () => string | null = () => null) {
  const state = createRunnerStore();
  return Promise.resolve({ state, attention: { ...attention, ...attention.createAttention(state, sessionOnScreen) } });
}

function sessionEvent(id: string, type: string, payload: Record<string, unknown> = {}) {
  return { type: "session:event", id, event: { type, at: 1, payload } };
}

/** A stand-in shell that accepts the tray and notification commands. */
function shellWithTray(): StandInShell {
  return installStandInShell({ set_tray_attention: () => null, notify_waiting: () => null, "shell:window.request_attention": () => null });
}

/** The window attention asked for, as [count, flash]. */
function windowMarks(shell: StandInShell): unknown[] {
  return shell.calls.filter((call) => call.cmd === "shell:window.request_attention").map((call) => [call.args?.["count"], call.args?.["flash"]]);
}

function trayCounts(shell: StandInShell): unknown[] {
  return shell.calls.filter((call) => call.cmd === "set_tray_attention").map((call) => call.args?.["waiting"]);
}

function notices(shell: StandInShell): Array<Record<string, unknown> | undefined> {
  return shell.calls.filter((call) => call.cmd === "notify_waiting").map((call) => call.args);
}

function client() {
  return { decidePermission: vi.fn(async (_s: string, _r: string, _d: "allow" | "deny") => {}) };
}

afterEach(() => {
  delete globalThis.__shell;
  vi.restoreAllMocks();
});

describe("attentionFor", () => {
  const permission = { requestId: "r1", tool: "Bash", note: null, at: 1 };
  const question = { requestId: "q1", questions: [{ question: "Which DB?", options: [], multiSelect: false }], at: 1 };
  // [case, the session's fields, kind, title, body]
  const cases: Array<[string, Partial<SessionRecord>, string, string, string]> = [
    ["an approval with detail", { pendingPermission: { ...permission, detail: "npm test" }, task: "T" },
      "permission", "Wants to run Bash", "npm test"],
    ["an approval without detail", { pendingPermission: permission, task: "Fix the tests" }, "permission", "Wants to run Bash", "Fix the tests"],
    ["an approval with nothing else", { pendingPermission: permission }, "permission", "Wants to run Bash", "A session needs your approval."],
    ["a question", { pendingQuestion: question, task: "T" }, "question", "The agent has a question", "Which DB?"],
    ["a question without questions", { pendingQuestion: { ...question, questions: [] }, task: "T" }, "question", "The agent has a question", "T"],
    ["a question with nothing else", { pendingQuestion: { ...question, questions: [] } }, "question", "The agent has a question",
      "A session is waiting for an answer."],
    ["both: the approval wins", { pendingPermission: permission, pendingQuestion: question }, "permission", "Wants to run Bash",
      "A session needs your approval."],
  ];

  it.each(cases)("%s", async (_name, fields, kind, title, body) => {
    const { state, attention } = await fresh();
    expect(attention.attentionFor({ ...newSession("s"), ...fields })).toMatchObject({ kind, title, body });
  });

  it("gives nothing for a session that waits on nobody", async () => {
    const { state, attention } = await fresh();
    expect(attention.attentionFor(newSession("s"))).toBeNull();
  });
});

describe("startAttentionSignals", () => {
  it("two waiting sessions: the count 2 once and two notices; answering one: 1 and no notice; a new request: a new notice", async () => {
    const shell = shellWithTray();
    const { state, attention } = await fresh();
    const stop = attention.startAttentionSignals(client(), () => {}, () => {});
    state.handleRunnerEvent(sessionEvent("a", "permission:request", { requestId: "r1", tool: "Bash", detail: "npm test" }));
    state.handleRunnerEvent(sessionEvent("b", "question:request", { requestId: "q1", questions: [{ question: "Which DB?" }] }));
    state.handleRunnerEvent(sessionEvent("b", "agent:thinking", { text: "hm" })); // still waiting: nothing new
    expect(trayCounts(shell)).toEqual([0, 1, 2]);
    expect(notices(shell)).toEqual([
      { title: "Wants to run Bash", body: "npm test", sessionId: "a", requestId: "r1", actionable: true, answerable: false, kind: "permission" },
      { title: "The agent has a question", body: "Which DB?", sessionId: "b", requestId: "q1", actionable: false, answerable: false, kind: "question" },
    ]);

    state.handleRunnerEvent(sessionEvent("a", "permission:decision", { requestId: "r1", behavior: "allow" }));
    expect(trayCounts(shell)).toEqual([0, 1, 2, 1]);
    expect(notices(shell)).toHaveLength(2);

    state.handleRunnerEvent(sessionEvent("a", "permission:request", { requestId: "r2", tool: "Edit" }));
    expect(trayCounts(shell)).toEqual([0, 1, 2, 1, 2]);
    expect(notices(shell).at(-1)).toMatchObject({ sessionId: "a", requestId: "r2", title: "Wants to run Edit" });
    // The window is marked with each count, and flashed for each new request only.
    expect(windowMarks(shell)).toEqual([[0, false], [1, true], [2, true], [1, false], [2, true]]);
    stop();
    expect(windowMarks(shell).at(-1)).toEqual([0, false]);
  });

  it("sends no notification for the session on screen in a focused window, and one for another session", async () => {
    const shell = shellWithTray();
    let onScreen: string | null = "looked-at";
    const { state, attention } = await fresh(() => onScreen);
    const stop = attention.startAttentionSignals(client(), () => {}, () => {});
    state.handleRunnerEvent(sessionEvent("looked-at", "permission:request", { requestId: "r1", tool: "Bash" }));
    state.handleRunnerEvent(sessionEvent("other", "permission:request", { requestId: "r2", tool: "Bash" }));
    expect(notices(shell).map((notice) => notice?.["sessionId"])).toEqual(["other"]);
    expect(trayCounts(shell)).toEqual([0, 1, 2]);
    // Looking away later does not bring the request seen on screen back as a notification.
    onScreen = null;
    state.handleRunnerEvent(sessionEvent("other", "agent:text", { text: "x" }));
    expect(notices(shell).map((notice) => notice?.["sessionId"])).toEqual(["other"]);
    // A new request there, once the user has looked away, is notified.
    state.handleRunnerEvent(sessionEvent("looked-at", "permission:decision", { requestId: "r1", behavior: "allow" }));
    state.handleRunnerEvent(sessionEvent("looked-at", "question:request", { requestId: "q1", questions: [] }));
    expect(notices(shell).map((notice) => [notice?.["sessionId"], notice?.["requestId"]])).toEqual([["other", "r2"], ["looked-at", "q1"]]);
    stop();
  });

  it("announces the same request again once it stopped waiting and came back", async () => {
    const shell = shellWithTray();
    const { state, attention } = await fresh();
    const stop = attention.startAttentionSignals(client(), () => {}, () => {});
    state.handleRunnerEvent(sessionEvent("a", "permission:request", { requestId: "r1", tool: "Bash" }));
    state.handleRunnerEvent(sessionEvent("a", "permission:resolved", { requestId: "r1" }));
    state.handleRunnerEvent(sessionEvent("a", "permission:request", { requestId: "r1", tool: "Bash" }));
    expect(notices(shell).map((notice) => notice?.["requestId"])).toEqual(["r1", "r1"]);
    stop();
  });

  it("stopping sends 0 and follows nothing more; a restart shows the count at once without announcing again", async () => {
    const shell = shellWithTray();
    const { state, attention } = await fresh();
    const stop = attention.startAttentionSignals(client(), () => {}, () => {});
    state.handleRunnerEvent(sessionEvent("a", "permission:request", { requestId: "r1", tool: "Bash" }));
    stop();
    stop();
    expect(trayCounts(shell)).toEqual([0, 1, 0]);
    state.handleRunnerEvent(sessionEvent("b", "permission:request", { requestId: "r9", tool: "Bash" }));
    expect(trayCounts(shell)).toEqual([0, 1, 0]);
    expect(shell.listenerCount()).toBe(0);

    const again = attention.startAttentionSignals(client(), () => {}, () => {});
    expect(trayCounts(shell)).toEqual([0, 1, 0, 2]);
    expect(notices(shell).map((notice) => notice?.["requestId"])).toEqual(["r1", "r9"]);
    again();
  });

  it("answers from a notification through the server; a failure goes to onError; other payloads are ignored", async () => {
    const shell = shellWithTray();
    const { state, attention } = await fresh();
    const server = client();
    const errors: string[] = [];
    const stop = attention.startAttentionSignals(server, () => {}, (message) => errors.push(message));
    shell.emit(
      ["notification://action", { action: "approve", sessionId: "s1", requestId: "r1" }],
      ["notification://action", { action: "deny", sessionId: "s2", requestId: "r2" }],
      ["notification://action", { action: "maybe", sessionId: "s3", requestId: "r3" }],
      ["notification://action", { action: "approve", sessionId: "", requestId: "r4" }],
      ["notification://action", { action: "approve", sessionId: "s5" }],
      ["notification://action", "approve"],
      ["notification://action", null],
    );
    expect(server.decidePermission.mock.calls).toEqual([["s1", "r1", "allow"], ["s2", "r2", "deny"]]);

    server.decidePermission.mockRejectedValueOnce(new Error("This session is no longer active."));
    shell.emit(["notification://action", { action: "approve", sessionId: "s1", requestId: "r1" }]);
    await vi.waitFor(() => expect(errors).toEqual(["This session is no longer active."]));
    stop();
  });

  it("tells a request answered already from a session that has ended, when the server refuses either with 409", async () => {
    const shell = shellWithTray();
    const { state, attention } = await fresh();
    const { SessionError } = await import("./server-client");
    state.handleRunnerEvent(sessionEvent("live", "permission:request", { requestId: "r1", tool: "Bash" }));
    state.handleRunnerEvent(sessionEvent("live", "permission:decision", { requestId: "r1", behavior: "allow" }));
    state.handleRunnerEvent(sessionEvent("ended", "permission:request", { requestId: "r2", tool: "Bash" }));
    state.handleRunnerEvent(sessionEvent("ended", "session:closed", { reason: "completed" }));
    const refused = new SessionError("This session is no longer active.", 409);
    // [session, failure, what the user is told]
    const cases: Array<[string, unknown, string]> = [
      ["live", refused, attention.REQUEST_ALREADY_ANSWERED],
      ["ended", refused, "This session is no longer active."],
      ["elsewhere", refused, "This session is no longer active."],
      ["live", new SessionError("Only the person who started this session (or an admin) can steer it.", 403),
        "Only the person who started this session (or an admin) can steer it."],
      ["live", new Error("Couldn't reach Tarvel"), "Couldn't reach Tarvel"],
    ];
    for (const [session, failure, told] of cases) {
      expect(attention.notificationAnswerFailure(state.localSessions, failure, session), session).toBe(told);
    }

    const server = client();
    const errors: string[] = [];
    const stop = attention.startAttentionSignals(server, () => {}, (message) => errors.push(message));
    server.decidePermission.mockRejectedValueOnce(refused);
    shell.emit(["notification://action", { action: "approve", sessionId: "live", requestId: "r1" }]);
    await vi.waitFor(() => expect(errors).toEqual([attention.REQUEST_ALREADY_ANSWERED]));
    stop();
  });

  it("opens a session of this machine from its notification, and nothing else", async () => {
    const shell = shellWithTray();
    const { state, attention } = await fresh();
    state.handleRunnerEvent(sessionEvent("mine", "agent:text", { text: "x" }));
    const opened: string[] = [];
    const stop = attention.startAttentionSignals(client(), (id) => opened.push(id), () => {});
    shell.emit(["notification://open", "mine"], ["notification://open", "elsewhere"], ["notification://open", ""],
      ["notification://open", { id: "mine" }]);
    expect(opened).toEqual(["mine"]);
    stop();
  });

  it("ignores failures of the tray and notification commands", async () => {
    const shell = installStandInShell(); // neither command exists: both reject
    const debug = vi.spyOn(console, "debug").mockImplementation(() => {});
    const { state, attention } = await fresh();
    const stop = attention.startAttentionSignals(client(), () => {}, () => {});
    state.handleRunnerEvent(sessionEvent("a", "permission:request", { requestId: "r1", tool: "Bash" }));
    stop();
    await vi.waitFor(() => expect(debug).toHaveBeenCalledWith("notify_waiting failed:", expect.any(Error)));
    expect(shell.calls.map((call) => call.cmd)).toEqual([
      "set_tray_attention", "shell:window.request_attention",
      "set_tray_attention", "notify_waiting", "shell:window.request_attention",
      "set_tray_attention", "shell:window.request_attention",
    ]);
  });
});
