import { afterEach, describe, expect, it, vi } from "vitest";
import { harnessLabel, installedHarnesses } from "./harnesses";
import {
  COMMAND_CANCELLED,
  COMMAND_EXPIRED,
  COMMAND_FAILED,
  COMMAND_TIMED_OUT,
  COMMAND_TIMED_OUT_BY_ID,
  NO_SIGN_IN_CODE,
  NO_SIGN_IN_URL,
  RunnerControlError,
  loadSessionDefaults,
  queueAndWait,
  remoteHarnessStatus,
  remoteListDir,
  remoteLoginStart,
  remoteLoginSubmit,
  remoteLogout,
  remoteSelfUpdate,
  runnerGraphql,
  saveSessionDefault,
  waitById,
  type SessionDefaultField,
} from "./remote-control";
import { SessionError, type RunnerCommand } from "./server-client";
import { answer, closedPort, useLocalServer } from "./testing/local-server";
import { HOLD, ScriptedCommands, endsAt, errorOf, outcome } from "./testing/scripted-commands";

afterEach(() => {
  vi.useRealTimers();
});

type CommandScriptFor = ConstructorParameters<typeof ScriptedCommands>[0];

describe("waiting for a runner command", () => {
  it("queues the command, then lists the 50 most recent every second until it has ended", async () => {
    vi.useFakeTimers();
    const t0 = Date.now();
    const server = new ScriptedCommands(endsAt(3, { status: "succeeded", result: { ok: 1 } }));
    const done = outcome(queueAndWait(server, "r-1", "list_dir", { path: "/x" }));
    await vi.advanceTimersByTimeAsync(5000);
    expect(await done).toEqual({ value: { id: "cmd-1", status: "succeeded", result: { ok: 1 } } });
    expect(server.requests.map(({ op, runnerId, kind, payload, limit, at }) => [op, runnerId, kind ?? limit, payload, at - t0])).toEqual([
      ["queue", "r-1", "list_dir", { path: "/x" }, 0],
      ["list", "r-1", 50, undefined, 0],
      ["list", "r-1", 50, undefined, 1000],
      ["list", "r-1", 50, undefined, 2000],
      ["list", "r-1", 50, undefined, 3000],
    ]);
  });

  // [the ended command, the message of the failure]
  const endings: Array<[string, Partial<RunnerCommand>, string]> = [
    ["expired", { status: "expired" }, COMMAND_EXPIRED],
    ["cancelled", { status: "cancelled" }, COMMAND_CANCELLED],
    ["failed with an error", { status: "failed", error: "disk full" }, "disk full"],
    ["failed without one", { status: "failed", error: null }, COMMAND_FAILED],
    ["failed with an empty one", { status: "failed", error: "" }, COMMAND_FAILED],
  ];

  it.each(endings)("a command that %s fails the call with its text", async (_name, ended, message) => {
    vi.useFakeTimers();
    const server = new ScriptedCommands(endsAt(1, ended));
    const done = outcome(queueAndWait(server, "r-1", "self_update"));
    await vi.advanceTimersByTimeAsync(1000);
    const error = errorOf(await done);
    expect(error).toBeInstanceOf(RunnerControlError);
    expect(error.message).toBe(message);
  });

  // [how it waits, the message when 90 s pass]
  const timeouts: Array<[string, (server: ScriptedCommands) => Promise<RunnerCommand>, string]> = [
    ["by listing", (server) => queueAndWait(server, "r-1", "harness_status", { harness: "claude" }), COMMAND_TIMED_OUT],
    ["by id", async (server) => waitById(server, "r-1", (await server.queueRunnerCommand("r-1", "native_session_list")).id),
      COMMAND_TIMED_OUT_BY_ID],
  ];

  it.each(timeouts)("a command still queued after 90 s times out (%s), never as 'probably offline'", async (_name, wait, message) => {
    vi.useFakeTimers();
    const t0 = Date.now();
    const server = new ScriptedCommands(() => ({ status: "queued" }));
    const done = outcome(wait(server));
    await vi.advanceTimersByTimeAsync(89_999);
    expect(server.polls()).toHaveLength(90);
    await vi.advanceTimersByTimeAsync(1);
    const error = errorOf(await done);
    expect(error.message).toBe(message);
    expect(error.message).toContain(message === COMMAND_TIMED_OUT ? "It may still be working" : "Check it is running");
    expect(server.polls()).toHaveLength(91);
    expect(server.polls().at(-1)!.at - t0).toBe(90_000);
  });

  it.each(timeouts)("a read that never answers does not hold the wait past 90 s (%s)", async (_name, wait, message) => {
    vi.useFakeTimers();
    const server = new ScriptedCommands((read) => (read < 3 ? { status: "running" } : HOLD));
    const done = outcome(wait(server));
    await vi.advanceTimersByTimeAsync(89_999);
    expect(server.polls()).toHaveLength(4);
    expect(server.polls().at(-1)!.signal?.aborted).toBe(false);
    await vi.advanceTimersByTimeAsync(1);
    expect(errorOf(await done).message).toBe(message);
    expect(server.polls().at(-1)!.signal?.aborted).toBe(true);
  });

  // [when the panel goes away: while a read is under way, or between two reads]
  const cancels: Array<[string, CommandScriptFor, number]> = [
    ["while a read is under way", (read) => (read < 2 ? { status: "queued" } : HOLD), 2500],
    ["between two reads", () => ({ status: "running" }), 2500],
    ["before it began", () => ({ status: "running" }), 0],
  ];

  it.each(cancels)("a wait cancelled %s stops at once with the signal's reason and reads no more", async (_name, script, after) => {
    vi.useFakeTimers();
    const server = new ScriptedCommands(script);
    const panel = new AbortController();
    if (after === 0) panel.abort(new Error("panel closed"));
    const done = outcome(queueAndWait(server, "r-1", "list_dir", {}, panel.signal));
    await vi.advanceTimersByTimeAsync(after);
    const reads = server.polls().length;
    panel.abort(new Error("panel closed"));
    expect(errorOf(await done)).toEqual(new Error("panel closed"));
    await vi.advanceTimersByTimeAsync(10_000);
    expect(server.polls()).toHaveLength(reads);
    expect(server.requests.every((request) => request.signal?.aborted)).toBe(true);
    expect(vi.getTimerCount()).toBe(0);
  });

  it("keeps waiting while the command is not listed yet", async () => {
    vi.useFakeTimers();
    const server = new ScriptedCommands((read) => (read < 2 ? null : { status: "succeeded", result: { url: "https://x" } }));
    const done = outcome(remoteLoginStart(server, "r-1"));
    await vi.advanceTimersByTimeAsync(2000);
    expect(await done).toEqual({ value: "https://x" });
  });

  it("a failing read ends the wait with that request's error", async () => {
    vi.useFakeTimers();
    const refused = new SessionError("Not signed in.", 401);
    const server = new ScriptedCommands((read) => (read === 0 ? { status: "queued" } : refused));
    const done = outcome(queueAndWait(server, "r-1", "self_update"));
    await vi.advanceTimersByTimeAsync(1000);
    expect(errorOf(await done)).toBe(refused);
    await vi.advanceTimersByTimeAsync(5000);
    expect(server.polls()).toHaveLength(2);
  });

  it("waits for several commands at once, each for its own", async () => {
    vi.useFakeTimers();
    const slow = new ScriptedCommands(endsAt(3, { status: "succeeded", result: { loggedIn: true } }));
    const quick = new ScriptedCommands(endsAt(1, { status: "failed", error: "no agent" }));
    const a = outcome(remoteHarnessStatus(slow, "r-1"));
    const b = outcome(remoteHarnessStatus(quick, "r-2"));
    await vi.advanceTimersByTimeAsync(3000);
    expect(await a).toEqual({ value: { loggedIn: true, email: null } });
    expect(errorOf(await b).message).toBe("no agent");
  });
});

describe("the commands", () => {
  async function run<T>(result: unknown, call: (server: ScriptedCommands) => Promise<T>) {
    vi.useFakeTimers();
    const server = new ScriptedCommands(() => ({ status: "succeeded", result }));
    const done = outcome(call(server));
    await vi.advanceTimersByTimeAsync(0);
    return { server, done: await done };
  }

  // [case, the call, the result the machine reports, the queued kind and payload, what the call gives]
  const cases: Array<[string, (s: ScriptedCommands) => Promise<unknown>, unknown, string, object, unknown]> = [
    ["login start", (s) => remoteLoginStart(s, "r"), { url: "https://sign.in" }, "harness_login_start", { harness: "claude" }, "https://sign.in"],
    ["login submit, code trimmed", (s) => remoteLoginSubmit(s, "r", "  abc \n"), { loggedIn: true, email: "a@b.c" },
      "harness_login_submit", { code: "abc" }, { loggedIn: true, email: "a@b.c" }],
    ["login submit without result", (s) => remoteLoginSubmit(s, "r", "abc"), undefined, "harness_login_submit", { code: "abc" },
      { loggedIn: false, email: null }],
    ["logout", (s) => remoteLogout(s, "r"), { loggedIn: false, email: null }, "harness_logout", { harness: "claude" },
      { loggedIn: false, email: null }],
    ["status", (s) => remoteHarnessStatus(s, "r"), { loggedIn: "yes" }, "harness_status", { harness: "claude" }, { loggedIn: false, email: null }],
    ["self update", (s) => remoteSelfUpdate(s, "r"), { status: "updated", version: "2.1.0" }, "self_update", {},
      { status: "updated", version: "2.1.0" }],
    ["self update without result", (s) => remoteSelfUpdate(s, "r"), null, "self_update", {}, {}],
    ["folder listing of a path", (s) => remoteListDir(s, "r", "/home/me"),
      { path: "/home/me", parent: "/home", entries: [{ name: "src", hidden: false }, { name: ".git", hidden: true }, { name: 3 }, "x", { name: "b" }] },
      "list_dir", { path: "/home/me" },
      { path: "/home/me", parent: "/home", entries: [{ name: "src", hidden: false }, { name: ".git", hidden: true }, { name: "b", hidden: false }] }],
    ["folder listing of the default folder", (s) => remoteListDir(s, "r", ""), { path: "/", parent: null, entries: [] }, "list_dir", {},
      { path: "/", parent: null, entries: [] }],
    ["folder listing without result", (s) => remoteListDir(s, "r"), undefined, "list_dir", {}, { path: "", parent: null, entries: [] }],
  ];

  it.each(cases)("%s", async (_name, call, result, kind, payload, expected) => {
    const { server, done } = await run(result, call);
    expect(done).toEqual({ value: expected });
    expect(server.requests[0]).toMatchObject({ op: "queue", runnerId: "r", kind, payload });
  });

  it("a sign-in that reports no URL fails", async () => {
    const { done } = await run({ url: "" }, (s) => remoteLoginStart(s, "r"));
    expect(errorOf(done).message).toBe(NO_SIGN_IN_URL);
  });

  it("a code of blanks sends nothing", async () => {
    const { server, done } = await run({}, (s) => remoteLoginSubmit(s, "r", " \t "));
    expect(errorOf(done).message).toBe(NO_SIGN_IN_CODE);
    expect(server.requests).toEqual([]);
  });
});

describe("the harness table", () => {
  const labels: Array<[unknown, string]> = [["claude", "Claude"], ["codex", "Codex"], ["opencode", "OpenCode"], ["aider", "Harness"], [null, "Harness"]];
  it.each(labels)("harnessLabel(%s) is %s", (key, label) => {
    expect(harnessLabel(key)).toBe(label);
  });

  const tools: Array<[unknown[] | null | undefined, string[]]> = [
    [["claude-code", "git"], ["claude"]],
    [["opencode", "codex", "claude-code"], ["claude", "codex", "opencode"]],
    [["claude"], []],
    [[], []],
    [null, ["claude", "codex", "opencode"]],
    [undefined, ["claude", "codex", "opencode"]],
  ];
  it.each(tools)("installedHarnesses(%j) gives %j", (list, keys) => {
    expect(installedHarnesses(list)).toEqual(keys);
  });
});

describe("GraphQL", () => {
  const server = useLocalServer();

  const connection = () => ({ serverUrl: server.url, chatToken: "tok" });

  async function failure(promise: Promise<unknown>): Promise<RunnerControlError> {
    const error = errorOf(await outcome(promise));
    expect(error).toBeInstanceOf(RunnerControlError);
    expect(error.name).toBe("RunnerControlError");
    return error as RunnerControlError;
  }

  it("sends the query with the token to /graphql and gives the data", async () => {
    server.handle(answer(200, { data: { runners: [] } }));
    const data = await runnerGraphql({ serverUrl: `${server.url}/`, chatToken: "tok" }, "query { x }", { a: 1 });
    expect(data).toEqual({ runners: [] });
    const [request] = server.requests;
    expect([request?.method, request?.url, request?.headers["authorization"], request?.headers["content-type"]])
      .toEqual(["POST", "/graphql", "Bearer tok", "application/json"]);
    expect(JSON.parse(request!.body)).toEqual({ query: "query { x }", variables: { a: 1 } });
  });

  // [case, the server's status, its body (string: sent as is), the status and message of the failure]
  const failures: Array<[string, number, object | string, number, string]> = [
    ["401", 401, { data: {} }, 401, "Not signed in."],
    ["errors with status 200", 200, { errors: [{ message: "bad field" }, { message: "no runner" }], data: null }, 200, "bad field; no runner"],
    ["errors without messages", 200, { errors: [{}] }, 200, "Request failed (200)"],
    ["500 with HTML", 500, "<html>oops</html>", 500, "Request failed (500)"],
    ["403 with errors", 403, { errors: [{ message: "admins only" }] }, 403, "admins only"],
    ["no data", 200, { data: null }, 200, "The server returned no data."],
    ["a body that is not JSON", 200, "not json", 200, "The server returned no data."],
  ];

  it.each(failures)("fails for %s", async (_name, status, body, errorStatus, message) => {
    server.handle(answer(status, body));
    const error = await failure(runnerGraphql(connection(), "query { x }", {}));
    expect([error.status, error.message]).toEqual([errorStatus, message]);
  });

  it("without a token fails with 401 and sends nothing", async () => {
    const error = await failure(runnerGraphql({ serverUrl: server.url, chatToken: null }, "query { x }", {}));
    expect([error.status, error.message]).toEqual([401, "Not signed in."]);
    expect(server.requests).toEqual([]);
  });

  it("fails with status 0 when the server cannot be reached", async () => {
    const url = `http://127.0.0.1:${await closedPort()}`;
    const error = await failure(runnerGraphql({ serverUrl: url, chatToken: "tok" }, "query { x }", {}));
    expect(error.status).toBe(0);
    expect(error.message.startsWith(`Could not reach ${url}: `)).toBe(true);
  });

  it("loads the session defaults of one runner, or nothing when it is not listed", async () => {
    server.handle(answer(200, { data: { runners: [
      { id: "r-0", sessionDefaults: { model: "x", effort: "low", permissionMode: null } },
      { id: "r-1", sessionDefaults: { model: null, effort: "high", permissionMode: "plan" } },
    ] } }));
    expect(await loadSessionDefaults(connection(), "r-1")).toEqual({ model: null, effort: "high", permissionMode: "plan" });
    expect(await loadSessionDefaults(connection(), "r-9")).toEqual({});
    expect(JSON.parse(server.requests[0]!.body)).toEqual({
      query: "query { runners { id sessionDefaults { model effort permissionMode } } }",
      variables: {},
    });
  });

  // [field, value, the variable v sent]
  const saves: Array<[SessionDefaultField, string | null, string | null]> = [
    ["effort", "", null],
    ["effort", "high", "high"],
    ["permissionMode", "acceptEdits", "acceptEdits"],
    ["permissionMode", null, null],
  ];

  it.each(saves)("saving %s = %j sends v = %j", async (field, value, sent) => {
    server.handle(answer(200, { data: { setRunnerSessionDefaults: { id: "r-1", sessionDefaults: { model: null, effort: sent, permissionMode: null } } } }));
    expect(await saveSessionDefault(connection(), "r-1", field, value)).toEqual({ model: null, effort: sent, permissionMode: null });
    expect(JSON.parse(server.requests[0]!.body)).toEqual({
      query: `mutation($r:ID!,$v:String){ setRunnerSessionDefaults(runnerId:$r, ${field}:$v){ id sessionDefaults { model effort permissionMode } } }`,
      variables: { r: "r-1", v: sent },
    });
  });

  it("a save answered without defaults gives none; an unknown field is refused before anything is sent", async () => {
    server.handle(answer(200, { data: { setRunnerSessionDefaults: null } }));
    expect(await saveSessionDefault(connection(), "r-1", "model", "opus")).toEqual({});
    const refused = await failure(saveSessionDefault(connection(), "r-1", "model:$v) { id } evil(" as SessionDefaultField, "x"));
    expect(refused.message).toContain("Unknown session default");
    expect(server.requests).toHaveLength(1);
  });
});
