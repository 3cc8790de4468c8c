import { afterEach, describe, expect, it, vi } from "vitest";
import { SessionError, type CreateSessionOptions } from "./server-client";
import { createSessionActions, joinedAnswers } from "./session-actions";
import { createStores } from "./stores";

// Each test makes the stores afresh.
async function fresh() {
  const stores = createStores();
  const { runner, history, navigation } = stores;
  return Promise.resolve({ actions: { ...createSessionActions(stores), joinedAnswers }, runner, history, navigation, SessionError });
}

const AT = "2024-05-01T10:00:00.000Z";
const claim = (id: string, payload: Record<string, unknown>) => ({ type: "job:claim", id, kind: "session", payload, at: AT });
const event = (id: string, type: string, payload: Record<string, unknown> = {}) => ({ type: "session:event", id, event: { type, at: AT, payload } });

function client(change: Record<string, unknown> = {}) {
  return {
    sendInput: vi.fn(async () => {}),
    decidePermission: vi.fn(async () => {}),
    answerQuestion: vi.fn(async () => {}),
    control: vi.fn(async () => {}),
    close: vi.fn(async () => {}),
    createSession: vi.fn(async (_options: CreateSessionOptions) => ({ id: "new" })),
    ...change,
  };
}

afterEach(() => vi.restoreAllMocks());

describe("act", () => {
  it("keeps a failure's text as the session's error and reports it; success clears it", async () => {
    const { actions, runner } = await fresh();
    runner.handleRunnerEvent(claim("s1", { task: "Go" }));
    const failing = client({ decidePermission: vi.fn(async () => Promise.reject(new Error("This session is no longer active."))) });
    expect(await actions.act(failing, "s1", (c) => c.decidePermission("s1", "p1", "allow"))).toBe(false);
    expect(runner.localSessions.get().get("s1")).toMatchObject({ sending: false, error: "This session is no longer active." });
    expect(await actions.act(client(), "s1", (c) => c.sendInput("s1", "hi"))).toBe(true);
    expect(runner.localSessions.get().get("s1")).toMatchObject({ sending: false, error: null });
  });

  it("hands the failure's text to the caller, also for a session of another machine", async () => {
    const { actions, runner } = await fresh();
    const failing = client({ sendInput: vi.fn(async () => Promise.reject(new Error("simulated: the session action failed"))) });
    const failures: string[] = [];
    expect(await actions.act(failing, "remote-1", (c) => c.sendInput("remote-1", "hi"), (message) => failures.push(message))).toBe(false);
    expect(failures).toEqual(["simulated: the session action failed"]);
    expect(runner.localSessions.get().has("remote-1")).toBe(false);
    expect(await actions.act(client(), "remote-1", (c) => c.sendInput("remote-1", "hi"), (message) => failures.push(message))).toBe(true);
    expect(failures).toHaveLength(1);
  });

  it("does nothing without a client", async () => {
    const { actions } = await fresh();
    const operation = vi.fn(async () => {});
    expect(await actions.act(null, "s1", operation)).toBe(false);
    expect(operation).not.toHaveBeenCalled();
  });

  it("joins multi-select answers and leaves out unanswered questions", async () => {
    const { actions } = await fresh();
    expect(actions.joinedAnswers(new Map([["Which?", ["a", "b"]], ["Other?", []]]))).toEqual({ "Which?": "a, b" });
  });
});

describe("resume and fork", () => {
  async function ended() {
    const modules = await fresh();
    modules.runner.applyRunnerConfig({ runnerId: "me", name: "laptop", capabilities: {} });
    modules.runner.handleRunnerEvent(claim("s1", { task: "Fix it", cwd: "/src" }));
    modules.runner.handleRunnerEvent(event("s1", "session:started", { sessionId: "conv-1", harness: "codex", cwd: "/src" }));
    modules.runner.handleRunnerEvent(event("s1", "agent:text", { text: "done" }));
    modules.runner.handleRunnerEvent(event("s1", "session:closed", {}));
    return { ...modules, session: modules.runner.localSessions.get().get("s1")! };
  }

  it("creates a session that continues the conversation and shows the old transcript above it", async () => {
    const { actions, runner, history, session } = await ended();
    const c = client();
    expect(await actions.resumeSession(c, session, "  and more ", false)).toEqual({ sessionId: "new" });
    expect(c.createSession).toHaveBeenCalledWith({ task: "and more", runnerId: "me", harness: "codex", resumeSessionId: "conv-1", cwd: "/src" });
    const carried = history.nativeHistory.get().get("new");
    expect(carried).toMatchObject({ harness: "codex", nativeId: "conv-1", runnerId: "me", thisMachine: true, cursor: null });
    expect(carried!.entries.map((entry) => [entry.kind, (entry as { text?: string }).text])).toEqual([
      ["user", "Fix it"],
      ["text", "done"],
      ["notice", "Session ended · Ended normally"],
    ]);
    expect(runner.requestedSession.get()).toBe("new");
  });

  it("forks with the default task when the draft is empty", async () => {
    const { actions, session } = await ended();
    const c = client();
    await actions.resumeSession(c, session, "", true);
    expect(c.createSession.mock.calls[0]![0]).toMatchObject({
      task: "Continue where we left off — don't repeat work that's already done.",
      forkSession: true,
    });
  });

  it("switches to the session the server names when the conversation already runs", async () => {
    const { actions, runner, session, SessionError } = await ended();
    const c = client({ createSession: vi.fn(async () => Promise.reject(new SessionError("already running", 409, { sessionId: "other" }))) });
    expect(await actions.resumeSession(c, session, "", false)).toEqual({ sessionId: "other" });
    expect(runner.requestedSession.get()).toBe("other");
    expect(runner.localSessions.get().get("s1")!.error).toBeNull();
  });

  it("keeps any other failure as the session's error", async () => {
    const { actions, runner, session } = await ended();
    const c = client({ createSession: vi.fn(async () => Promise.reject(new Error("Server said no"))) });
    expect(await actions.resumeSession(c, session, "", false)).toEqual({});
    expect(runner.localSessions.get().get("s1")!.error).toBe("Server said no");
    expect(runner.requestedSession.get()).toBeNull();
  });
});

describe("restarting with a refused gate", () => {
  it("starts the session again with that gate and ends the old one, ignoring a failing close", async () => {
    const { actions, runner } = await fresh();
    runner.applyRunnerConfig({ runnerId: "me", name: "laptop", capabilities: {} });
    runner.handleRunnerEvent(claim("s1", { task: "Fix it" }));
    runner.handleRunnerEvent(event("s1", "session:started", { sessionId: "conv-1", cwd: "/src" }));
    const session = { ...runner.localSessions.get().get("s1")!, gateRefused: "bypassPermissions" };
    const c = client({ close: vi.fn(async () => Promise.reject(new Error("gone"))) });
    expect(await actions.restartWithGate(c, session, "")).toBe("new");
    expect(c.createSession).toHaveBeenCalledWith({
      task: "Continue where we left off — don't repeat work that's already done.",
      runnerId: "me",
      permissionMode: "bypassPermissions",
      resumeSessionId: "conv-1",
      cwd: "/src",
    });
    expect(c.close).toHaveBeenCalledWith("s1");
    expect(runner.requestedSession.get()).toBe("new");
  });
});
