// The page's own server code — the session client, the synchronisation, remote machine control,
// conversation history and titles, the Inbox, the chat and the workspace setting — against the
// real simulator process, so that the two cannot drift apart unnoticed. The simulator refuses anything the page should not send with a 400 that
// names the field, so every request here is checked by it as well as every answer by the page.
import { afterAll, afterEach, beforeAll, beforeEach, describe, expect, it, onTestFailed, vi } from "vitest";
import { cell } from "./cell";
import { ChatClient } from "./chat";
import type { ServerConnection } from "./connection";
import { RUNNER_TOO_OLD, createHistoryStore, remoteConversationSource } from "./conversation-history";
import { createTitlesStore } from "./conversation-titles";
import {
  answerInboxQuestion,
  argumentRows,
  decideInboxApproval,
  INBOX_NOT_SIGNED_IN,
  InboxError,
  loadInbox,
  loadInboxDetail,
  transitionInboxItem,
} from "./inbox";
import {
  COMMAND_EXPIRED,
  GRAPHQL_NOT_SIGNED_IN,
  RunnerControlError,
  loadSessionDefaults,
  queueAndWait,
  remoteHarnessStatus,
  remoteListDir,
  remoteLoginStart,
  remoteLoginSubmit,
  remoteLogout,
  remoteSelfUpdate,
  saveSessionDefault,
} from "./remote-control";
import {
  NOT_ALLOWED_TO_STEER,
  NOT_SIGNED_IN,
  SESSION_NOT_ACTIVE,
  SessionClient,
  SessionError,
  harnessToSend,
} from "./server-client";
import { loadRunnerAutoUpdate, RUNNER_UPDATES_ADMIN_ONLY, saveRunnerAutoUpdate } from "./runner-updates";
import { createRunnerStore } from "./runner-state";
import { createSessionSync } from "./session-sync";
import type { SessionRecord } from "./session-model";
import type { ServerError } from "./tarvel-server";
import { startSim, type Sim } from "./testing/sim-process";
import { createPageStore } from "./page-visibility";

/** A window that stays on screen. */
const shown = createPageStore().pageVisible;

const {
  pinSessionRunner,
  refreshSessionsNow,
  remoteHealth,
  remoteSessions,
  runners,
  setFocusedSession,
  setSessionViewOpen,
  startSessionSync,
} = createSessionSync({ localSessions: createRunnerStore().localSessions, visible: shown });
const { conversationTitles, startTitlePoll } = createTitlesStore(shown);
const { loadEarlierHistory, nativeHistory, openConversation } = createHistoryStore();

// Long enough for a few one-second command polls on a machine with little to spare.
const SLOW = 30_000;
const WAIT = { timeout: 10_000, interval: 25 };

let sim: Sim;
let connection: ServerConnection;
let client: SessionClient;

beforeAll(async () => {
  // Scripts play twenty times faster; a command for an offline machine expires after half a second.
  sim = await startSim({ timeScale: 0.05, commandTtlMs: 500 });
  connection = { serverUrl: sim.url, chatToken: await sim.token() };
  client = new SessionClient(connection);
}, SLOW);

afterAll(async () => {
  await sim?.stop();
});

afterEach(() => {
  vi.restoreAllMocks();
});

beforeEach(() => {
  onTestFailed(() => {
    console.error(`--- simulator log (tail) ---\n${sim.log().split("\n").slice(-40).join("\n")}`);
  });
});

/** A fresh world (the scenario from the start); enrollments and chat tokens are kept. */
const reset = () => sim.control("reset", {});

/** What the page sent, as the simulator recorded it. */
async function received(kind: string): Promise<Array<Record<string, unknown>>> {
  return (await sim.control<{ received: Array<Record<string, unknown>> }>(`received?kind=${kind}`)).received;
}

/** The requests the simulator's runner play has open for a session. */
async function pending(sessionId: string): Promise<{ permissions: string[]; questions: string[] }> {
  return (await sim.control<{ pending: { permissions: string[]; questions: string[] } }>(`jobs/${sessionId}`)).pending;
}

async function failure(operation: Promise<unknown>): Promise<Error> {
  const reason = await operation.then(
    () => new Error("expected a failure"),
    (error: unknown) => error,
  );
  if (!(reason instanceof Error)) throw new Error(`expected an Error, got ${String(reason)}`);
  return reason;
}

const texts = (record: SessionRecord | undefined) =>
  (record?.entries ?? []).map((entry) => ("text" in entry ? entry.text : entry.kind));

describe("reading sessions, runners and jobs", () => {
  beforeAll(reset);

  it("lists sessions, runners and a runner's jobs, and pages a session's events 500 at a time", async () => {
    expect((await client.listSessions()).map((session) => session.id).sort()).toEqual(["s_dana", "s_done", "s_live"]);
    expect((await client.listRunners()).find((runner) => runner.id === "r_build")).toMatchObject({ name: "build-box", mine: true });
    expect((await client.listRunnerJobs("r_build")).map((job) => job["id"])).toContain("j_code");

    const many = Array.from({ length: 600 }, (_, i) => ({ type: "agent:text", payload: { text: `line ${i + 1}` } }));
    await sim.control("inject", { sessionId: "s_done", events: many });
    const first = await client.sessionEvents("s_done", 0);
    const rest = await client.sessionEvents("s_done", 500);
    expect([first.length, first[0]?.seq, first.at(-1)?.seq]).toEqual([500, 1, 500]);
    expect([rest.length, rest[0]?.seq, rest.at(-1)?.seq]).toEqual([103, 501, 603]);
  });

  it("a token the server does not know is 'Not signed in.' with status 401", async () => {
    const stranger = new SessionClient({ serverUrl: sim.url, chatToken: "not-a-token" });
    const error = await failure(stranger.listSessions());
    expect(error).toBeInstanceOf(SessionError);
    expect([(error as SessionError).status, error.message]).toEqual([401, NOT_SIGNED_IN]);
  });
});

describe("the synchronisation", () => {
  beforeAll(reset);

  it("catches every session up, streams the one on screen, shows a pinned new session at once, and reports a refused token", async () => {
    vi.spyOn(console, "debug").mockImplementation(() => {});
    const stop = startSessionSync(client, () => null);
    try {
      await vi.waitFor(() => expect([...remoteSessions.get().keys()].sort()).toEqual(["s_dana", "s_done", "s_live"]), WAIT);
      const done = remoteSessions.get().get("s_done");
      expect(done).toMatchObject({ closed: true, task: "Summarise yesterday's failures", runnerName: "build-box" });
      expect(texts(done)).toEqual(["Three failures, all in the upload suite.", "Session ended · Ended normally"]);
      expect(remoteSessions.get().get("s_dana")).toMatchObject({ runnerName: "dana-laptop", access: { guide: false, approve: false } });
      expect(runners.get().map((runner) => runner.id).sort()).toEqual(["r_build", "r_dana", "r_gone", "r_old"]);

      setSessionViewOpen(true);
      setFocusedSession("s_live");
      await sim.control("inject", { sessionId: "s_live", events: [{ type: "agent:text", payload: { text: "from the stream" } }] });
      await vi.waitFor(() => expect(texts(remoteSessions.get().get("s_live"))).toContain("from the stream"), WAIT);
      await sim.control("inject", { sessionId: "s_live", partial: { kind: "text", text: "typing…" } });
      await vi.waitFor(() => expect(remoteSessions.get().get("s_live")?.partial).toEqual({ kind: "text", text: "typing…" }), WAIT);

      const { id } = await client.createSession({ task: "Tidy the README", runnerId: "r_build" });
      pinSessionRunner(id, "r_build");
      expect(remoteSessions.get().get(id)).toMatchObject({ runnerId: "r_build", runnerName: "build-box" });
      await vi.waitFor(() => expect(remoteSessions.get().get(id)?.task).toBe("Tidy the README"), WAIT);

      await sim.control("faults", { sessions: "401" });
      refreshSessionsNow();
      await vi.waitFor(() => expect(remoteHealth.get()).toBe("auth"), WAIT);
      expect(remoteSessions.get().has("s_live")).toBe(true);
      await sim.control("faults", { sessions: "ok" });
      refreshSessionsNow();
      await vi.waitFor(() => expect(remoteHealth.get()).toBe("ok"), WAIT);
    } finally {
      setFocusedSession(null);
      setSessionViewOpen(false);
      stop();
    }
  }, SLOW);
});

describe("starting and steering sessions", () => {
  beforeAll(reset);

  it("sends exactly the body the server takes: no harness for the default agent, the folder trimmed and named for how it resumes", async () => {
    const cases = [
      { task: "Default agent", runnerId: "r_build", harness: harnessToSend("claude"), cwd: "  /home/sam/src/api " },
      { task: "Another agent", runnerId: "r_build", harness: "claude", permissionMode: "plan" },
      { task: "Codex", runnerId: "r_build", harness: harnessToSend(undefined, "codex") },
      { task: "Continue", runnerId: "r_build", resumeSessionId: "native-done-1", cwd: "/home/sam/src" },
      { task: "Fork", runnerId: "r_build", resumeSessionId: "native-live-1", forkSession: true, nativeAttach: true },
    ];
    for (const options of cases) await client.createSession(options);
    expect((await received("sessionCreate")).map((entry) => entry["body"])).toEqual([
      { task: "Default agent", runnerId: "r_build", cwd: "/home/sam/src/api" },
      { task: "Another agent", runnerId: "r_build", permissionMode: "plan" },
      { task: "Codex", runnerId: "r_build", harness: "codex" },
      { task: "Continue", runnerId: "r_build", resumeSessionId: "native-done-1", resumeCwd: "/home/sam/src" },
      { task: "Fork", runnerId: "r_build", resumeSessionId: "native-live-1", nativeAttach: true, forkSession: true },
    ]);

    const conflict = await failure(client.createSession({ task: "Again", runnerId: "r_build", resumeSessionId: "native-live-1" }));
    expect(conflict).toMatchObject({ name: "SessionError", status: 409, sessionId: "s_live" });
  });

  it("answers the running session's approval and question, steers it, is refused another's, and ends it", async () => {
    await vi.waitFor(async () => expect((await pending("s_live")).permissions).toEqual(["perm-1"]), WAIT);
    await client.decidePermission("s_live", "perm-1", "allow");
    await vi.waitFor(async () => expect((await pending("s_live")).permissions).toEqual([]), WAIT);
    const again = await failure(client.decidePermission("s_live", "perm-1", "allow"));
    expect([(again as SessionError).status, again.message]).toEqual([409, SESSION_NOT_ACTIVE]);

    await vi.waitFor(async () => expect((await pending("s_live")).questions).toEqual(["q-1"]), WAIT);
    await client.answerQuestion("s_live", "q-1", { "Commit the fix?": "Yes" });
    await client.sendInput("s_live", "Now the docs, please.");
    await client.control("s_live", "interrupt");
    await client.control("s_live", "set_permission_mode", { mode: "acceptEdits" });
    expect((await received("control")).map((entry) => [entry["op"], entry["mode"]])).toEqual([
      ["interrupt", undefined],
      ["set_permission_mode", "acceptEdits"],
    ]);

    const theirs = await failure(client.decidePermission("s_dana", "dana-perm", "allow"));
    expect([(theirs as SessionError).status, theirs.message]).toEqual([403, NOT_ALLOWED_TO_STEER]);

    await client.close("s_live");
    await vi.waitFor(async () => expect((await client.listSessions()).find((s) => s.id === "s_live")?.status).toBe("succeeded"), WAIT);
    const late = await failure(client.sendInput("s_live", "one more thing"));
    expect(late.message).toBe(SESSION_NOT_ACTIVE);

    await client.killJob("j_code");
    expect(await received("kill")).toEqual([expect.objectContaining({ jobId: "j_code" })]);
  }, SLOW);
});

describe("another machine", () => {
  beforeAll(reset);

  it("signs its agent in with the code from the sign-in page, and out again", async () => {
    expect(await remoteHarnessStatus(client, "r_build")).toEqual({ loggedIn: false, email: null });
    const url = await remoteLoginStart(client, "r_build");
    const page = await (await fetch(url)).text();
    const code = /<code id="code">([^<]+)<\/code>/.exec(page)?.[1];
    expect(code).toMatch(/^sim-/);
    expect(await remoteLoginSubmit(client, "r_build", `  ${code!} `)).toEqual({ loggedIn: true, email: "sam@example.com" });
    expect(await remoteLogout(client, "r_build")).toEqual({ loggedIn: false, email: null });
  }, SLOW);

  it("lists its folders, updates its runner, and reports a command it could not do or that nobody picked up", async () => {
    expect(await remoteListDir(client, "r_build", "/home/sam")).toEqual({
      path: "/home/sam",
      parent: "/home",
      entries: [{ name: "src", hidden: false }, { name: ".cache", hidden: true }],
    });
    expect((await remoteListDir(client, "r_build")).path).toBe("/home/sam");
    expect(await remoteSelfUpdate(client, "r_old")).toMatchObject({ status: "updated", version: "1.42.0" });
    expect((await failure(remoteListDir(client, "r_build", "/nope"))).message).toBe("cannot list /nope: ENOENT");
    const offline = await failure(queueAndWait(client, "r_gone", "harness_status", { harness: "claude" }));
    expect(offline).toBeInstanceOf(RunnerControlError);
    expect(offline.message).toBe(COMMAND_EXPIRED);
  }, SLOW);

  it("reads and writes its session defaults through GraphQL", async () => {
    expect(await loadSessionDefaults(connection, "r_build")).toEqual({ model: null, effort: "high", permissionMode: null });
    expect(await saveSessionDefault(connection, "r_build", "effort", "")).toEqual({ model: null, effort: null, permissionMode: null });
    expect(await saveSessionDefault(connection, "r_build", "permissionMode", "plan")).toMatchObject({ permissionMode: "plan" });
    expect(await loadSessionDefaults(connection, "r_nope")).toEqual({});
    const signedOut = await failure(loadSessionDefaults({ serverUrl: sim.url, chatToken: "not-a-token" }, "r_build"));
    expect([(signedOut as RunnerControlError).status, signedOut.message]).toEqual([401, GRAPHQL_NOT_SIGNED_IN]);
  });

  it("lists and reads its agent's conversations page by page; an old runner is told apart", async () => {
    const source = remoteConversationSource("r_build", async () => client);
    const listed = await source.list("claude", { limit: 2 });
    expect(listed.sessions.map((row) => row.title)).toEqual(["Add dark mode to the settings page", "Why is the nightly build slow?"]);
    expect(listed.cursor).toBe("2");
    expect((await source.list("claude", { limit: 2, cursor: listed.cursor })).sessions.map((row) => row.title)).toEqual([
      "Tighten the upload retry logic",
    ]);

    const row = { id: "7f3c2a10-1b2c-4d5e-8f90-a1b2c3d4e5f6", harness: "claude" };
    const recordId = await openConversation(source, row, { runnerId: "r_build", runnerName: "build-box", thisMachine: false });
    const opened = nativeHistory.get().get(recordId)!;
    expect(opened.cursor).toBe("41");
    await loadEarlierHistory(source, recordId);
    const earlier = nativeHistory.get().get(recordId)!;
    expect([earlier.error, earlier.cursor]).toEqual([null, "21"]);
    expect(earlier.entries.length).toBeGreaterThan(opened.entries.length);

    const old = await failure(remoteConversationSource("r_old", async () => client).list("claude"));
    expect(old.message).toBe(RUNNER_TOO_OLD);
  }, SLOW);
});

describe("conversation titles", () => {
  beforeAll(reset);

  it("are read for more sessions than one request may ask about", async () => {
    const ids = ["s_live", "s_done", "s_dana", ...Array.from({ length: 700 }, (_, i) => `s_unknown_${i}`)];
    const stop = startTitlePoll(connection, cell<readonly string[]>(ids));
    try {
      await vi.waitFor(
        () =>
          expect([...conversationTitles.get()].sort()).toEqual([
            ["s_dana", "Dana's refactor"],
            ["s_done", "Summarise yesterday's failures"],
            ["s_live", "Flaky upload test"],
          ]),
        WAIT,
      );
    } finally {
      stop();
    }
  });
});

describe("the Inbox", () => {
  beforeAll(reset);

  it("reads the queue and what stands behind its items, answers, decides, and moves items with the state shown", async () => {
    const items = await loadInbox(connection);
    expect(items.map((item) => item.id)).toEqual(["in_approval", "in_question", "in_outcome", "in_read", "in_expired"]);
    const byId = (id: string) => items.find((item) => item.id === id)!;

    const asked = await loadInboxDetail(connection, byId("in_question"));
    expect(asked).toMatchObject({ kind: "question", question: { id: "q_region", status: "open", options: ["eu-west-1", "us-east-1"] } });
    const answered = await answerInboxQuestion(connection, "q_region", "eu-west-1");
    expect(answered).toMatchObject({ ok: true, question: { status: "answered", answer: "eu-west-1" }, item: { id: "in_question" } });
    expect(await answerInboxQuestion(connection, "q_region", "us-east-1")).toMatchObject({ ok: false, error: "this question is already answered" });

    const pending = await loadInboxDetail(connection, byId("in_approval"));
    if (pending?.kind !== "approval" || !pending.effect) throw new Error(`expected an approval with its effect, got ${JSON.stringify(pending)}`);
    expect(argumentRows(pending.effect.argumentsJson)).toEqual([["branch", "fix/upload"], ["force", "false"]]);
    const decided = await decideInboxApproval(connection, "ap_1", "approved", pending.effect.digest);
    expect(decided).toMatchObject({ ok: true, approval: { status: "approved" }, item: { id: "in_approval" } });
    expect(await received("approvalDecision")).toEqual([expect.objectContaining({ approvalId: "ap_1", decision: "approved", digest: pending.effect.digest })]);

    expect(await transitionInboxItem(connection, "in_outcome", "seen", "unread")).toMatchObject({ ok: true, item: { state: "read" } });
    expect(await transitionInboxItem(connection, "in_outcome", "archived", "unread")).toMatchObject({ ok: false, conflict: true });
    expect(await transitionInboxItem(connection, "in_outcome", "archived", "read")).toMatchObject({ ok: true, item: { state: "archived" } });
    expect(await loadInboxDetail(connection, byId("in_outcome"))).toBeNull();

    const signedOut = await failure(loadInbox({ serverUrl: sim.url, chatToken: "not-a-token" }));
    expect(signedOut).toBeInstanceOf(InboxError);
    expect([(signedOut as InboxError).status, signedOut.message]).toEqual([401, INBOX_NOT_SIGNED_IN]);
  });
});

describe("the assistant chat and the workspace setting", () => {
  beforeAll(reset);

  it("reads the history and the model, changes the model, and sends and streams a message with the history before it", async () => {
    const chat = new ChatClient(connection);
    const history = await chat.history();
    expect(history).toEqual([
      { role: "user", content: "Hello" },
      { role: "assistant", content: "Hi! How can I help?" },
    ]);
    expect(await chat.model()).toMatchObject({ workspaceDefault: "claude-sonnet-4", choices: ["claude-sonnet-4", "claude-opus-4"] });
    expect(await chat.setModel("claude-opus-4")).toMatchObject({ current: "claude-opus-4" });
    expect((await chat.setModel(null)).current).toBeNull();

    expect(await chat.send("Tell me a joke", history)).toBe("Simulated answer to: Tell me a joke");
    const steps: unknown[] = [];
    let streamed = "";
    const reply = await chat.stream("What jobs are running?", history, { onStep: (step) => steps.push(step), onDelta: (delta) => (streamed += delta) });
    expect([reply, streamed]).toEqual(["One job is running on build-box: Bump the Stripe SDK.", reply]);
    expect(steps).toEqual([{ name: "list_jobs", args: { status: "running" } }]);
    expect((await received("chat")).map((entry) => [entry["message"], entry["historyLength"], entry["streamed"]])).toEqual([
      ["Tell me a joke", 2, false],
      ["What jobs are running?", 2, true],
    ]);
  }, SLOW);

  it("reads and changes whether runners update themselves; someone who is not an admin is told so", async () => {
    expect(await saveRunnerAutoUpdate(connection, false)).toBe(false);
    expect(await loadRunnerAutoUpdate(connection)).toBe(false);
    expect(await saveRunnerAutoUpdate(connection, true)).toBe(true);
    const dana = { serverUrl: sim.url, chatToken: await sim.token("u_dana") };
    const refused = await failure(saveRunnerAutoUpdate(dana, false));
    expect([(refused as ServerError).status, refused.message]).toEqual([403, RUNNER_UPDATES_ADMIN_ONLY]);
  });
});
