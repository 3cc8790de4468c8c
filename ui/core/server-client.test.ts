import { afterEach, describe, expect, it, vi } from "vitest";
import type { ServerConnection } from "./connection";
import {
  NO_COMMAND,
  NO_QUEUED_COMMAND,
  NO_SESSION_ID,
  NOT_A_STREAM,
  NOT_ALLOWED_TO_STEER,
  NOT_SIGNED_IN,
  NOT_SIGNED_IN_TO_START,
  NOT_SIGNED_IN_TO_STEER,
  SESSION_NOT_ACTIVE,
  SessionClient,
  SessionError,
  STREAM_IDLE_MS,
  harnessToSend,
  type CreateSessionOptions,
  type StreamHandlers,
} from "./server-client";
import { answer, closedPort, useLocalServer, type Handler } from "./testing/local-server";
import { standInHttp } from "./testing/stand-in-http";
import { installStandInShell } from "./testing/stand-in-shell";

const server = useLocalServer();

afterEach(() => {
  delete globalThis.__shell;
  vi.restoreAllMocks();
});

const TOKEN = "tok-1";

function client(connection: Partial<ServerConnection> = {}, idleMs?: number): SessionClient {
  return new SessionClient(
    { serverUrl: server.url, chatToken: TOKEN, ...connection },
    idleMs === undefined ? {} : { streamIdleMs: idleMs },
  );
}

/** The failure of `operation`, which must fail with a SessionError. */
async function failure(operation: Promise<unknown>): Promise<SessionError> {
  const outcome = await operation.then(
    (value) => ({ value }),
    (reason: unknown) => ({ reason }),
  );
  if (!("reason" in outcome)) throw new Error(`expected a failure, got ${JSON.stringify(outcome.value)}`);
  expect(outcome.reason).toBeInstanceOf(SessionError);
  const error = outcome.reason as SessionError;
  expect(error.name).toBe("SessionError");
  return error;
}

describe("requests", () => {
  // [operation, call, method, path, JSON body (null: none), the server's answer, the result]
  const cases: Array<[string, (c: SessionClient) => Promise<unknown>, string, string, unknown, object, unknown]> = [
    ["listSessions", (c) => c.listSessions(), "GET", "/api/sessions", null, { sessions: [{ id: "s1" }] }, [{ id: "s1" }]],
    ["listRunners", (c) => c.listRunners(), "GET", "/api/runners", null, { runners: [{ id: "r1", mine: true }] }, [{ id: "r1", mine: true }]],
    ["listRunnerJobs with an id to encode", (c) => c.listRunnerJobs("r/1 x"), "GET", "/api/runners/r%2F1%20x/jobs?limit=50", null,
      { jobs: [{ id: "j1" }] }, [{ id: "j1" }]],
    ["listRunnerJobs with a limit", (c) => c.listRunnerJobs("r1", 5), "GET", "/api/runners/r1/jobs?limit=5", null, { jobs: [] }, []],
    ["listRunnerCommands", (c) => c.listRunnerCommands("r1", 50), "GET", "/api/runners/r1/commands?limit=50", null,
      { commands: [{ id: "c1", status: "queued" }] }, [{ id: "c1", status: "queued" }]],
    ["getRunnerCommand", (c) => c.getRunnerCommand("r1", "c 1"), "GET", "/api/runners/r1/commands/c%201", null,
      { command: { id: "c 1", status: "succeeded", result: { ok: 1 } } }, { id: "c 1", status: "succeeded", result: { ok: 1 } }],
    ["sessionEvents", (c) => c.sessionEvents("s?1", 12), "GET", "/api/sessions/s%3F1/events?afterSeq=12&limit=500", null,
      { events: [{ seq: 13, type: "agent:text" }] }, [{ seq: 13, type: "agent:text" }]],
    ["queueRunnerCommand", (c) => c.queueRunnerCommand("r1", "native_sessions", { op: "list" }), "POST", "/api/runners/r1/commands",
      { kind: "native_sessions", payload: { op: "list" } }, { command: { id: "c2", status: "queued" } }, { id: "c2", status: "queued" }],
    ["queueRunnerCommand without payload", (c) => c.queueRunnerCommand("r1", "claude_logout"), "POST", "/api/runners/r1/commands",
      { kind: "claude_logout", payload: {} }, { command: { id: "c3", status: "queued" } }, { id: "c3", status: "queued" }],
    ["killJob", (c) => c.killJob("j/1"), "POST", "/api/jobs/j%2F1/kill", {}, { ok: true }, undefined],
    ["createSession", (c) => c.createSession({ task: "fix the build" }), "POST", "/api/sessions", { task: "fix the build" },
      { session: { id: "s-new" } }, { id: "s-new" }],
    ["sendInput", (c) => c.sendInput("s1", "go on"), "POST", "/api/sessions/s1/input", { text: "go on" }, {}, undefined],
    ["decidePermission", (c) => c.decidePermission("s1", "r1", "deny"), "POST", "/api/sessions/s1/permission",
      { requestId: "r1", decision: "deny" }, {}, undefined],
    ["answerQuestion", (c) => c.answerQuestion("s1", "q1", { "Which?": "A" }), "POST", "/api/sessions/s1/answer",
      { requestId: "q1", answers: { "Which?": "A" } }, {}, undefined],
    ["control with arguments", (c) => c.control("s1", "set_permission_mode", { mode: "plan" }), "POST", "/api/sessions/s1/control",
      { op: "set_permission_mode", mode: "plan" }, {}, undefined],
    ["control whose arguments name another op", (c) => c.control("s1", "interrupt", { op: "close" }), "POST", "/api/sessions/s1/control",
      { op: "interrupt" }, {}, undefined],
    ["close", (c) => c.close("s1"), "POST", "/api/sessions/s1/close", {}, {}, undefined],
  ];

  it.each(cases)("%s", async (_name, call, method, path, body, reply, result) => {
    server.handle(answer(200, reply));
    expect(await call(client())).toEqual(result);
    expect(server.requests).toHaveLength(1);
    const request = server.requests[0]!;
    expect(request).toMatchObject({ method, url: path });
    expect(request.headers["authorization"]).toBe(`Bearer ${TOKEN}`);
    if (body === null) {
      expect(request.body).toBe("");
      expect(request.headers["content-type"]).toBeUndefined();
    } else {
      expect(JSON.parse(request.body)).toEqual(body);
      expect(request.headers["content-type"]).toBe("application/json");
    }
  });

  it("leaves the authorization header out without a token, and still makes the request", async () => {
    server.handle(answer(200, { sessions: [] }));
    await client({ chatToken: null }).listSessions();
    await client({ chatToken: null }).sendInput("s1", "x");
    expect(server.requests.map((request) => [request.url, request.headers["authorization"]])).toEqual([
      ["/api/sessions", undefined],
      ["/api/sessions/s1/input", undefined],
    ]);
  });

  it("keeps the connection it was made with", async () => {
    const connection: ServerConnection = { serverUrl: server.url, chatToken: "first" };
    const made = new SessionClient(connection);
    connection.chatToken = "second";
    connection.serverUrl = "https://elsewhere.example";
    server.handle(answer(200, { runners: [] }));
    await made.listRunners();
    expect(server.requests[0]!.headers["authorization"]).toBe("Bearer first");
  });

  const lists: Array<[string, unknown]> = [
    ["a list that is not a list", { sessions: "nope" }],
    ["no list", { other: [] }],
    ["an answer that is a list itself", [{ id: "s1" }]],
    ["null", null],
  ];

  it.each(lists)("reads %s as an empty list", async (_name, body) => {
    server.handle(answer(200, JSON.stringify(body), undefined, "application/json"));
    expect(await client().listSessions()).toEqual([]);
  });

  it("gives a session's events in ascending seq order", async () => {
    server.handle(answer(200, { events: [{ seq: 3, type: "c" }, { seq: 1, type: "a" }, { seq: 2, type: "b" }] }));
    expect((await client().sessionEvents("s1", 0)).map((event) => event.type)).toEqual(["a", "b", "c"]);
  });

  it("keeps an event without a seq right after the one it followed", async () => {
    const events = [{ seq: 3, type: "c" }, { type: "x" }, { seq: 1, type: "a" }];
    server.handle(answer(200, { events }));
    expect(await client().sessionEvents("s1", 0)).toEqual([{ seq: 1, type: "a" }, { seq: 3, type: "c" }, { type: "x" }]);
  });
});

describe("answers that are not 2xx", () => {
  // [status, reason phrase (undefined: Node's own), body, expected message]
  const gets: Array<[number, string | undefined, string | object | undefined, string]> = [
    [401, undefined, { message: "token expired" }, NOT_SIGNED_IN],
    [403, undefined, { message: "not yours" }, "Forbidden"],
    [409, undefined, "<html>conflict</html>", "Conflict"],
    [500, "Database Down", { error: "x" }, "Database Down"],
    [500, "", undefined, "HTTP 500"],
    [404, undefined, "<!doctype html><h1>Not here</h1>", "Not Found"],
  ];

  it.each(gets)("a GET answered %i (%j) fails with its status and %j", async (status, reason, body, message) => {
    server.handle(answer(status, body, reason));
    const error = await failure(client().listRunners());
    expect([error.status, error.message]).toEqual([status, message]);
  });

  const posts: Array<[number, string | undefined, string | object | undefined, string]> = [
    [400, undefined, { message: "Unknown kind", error: "bad_request" }, "Unknown kind"],
    [422, undefined, { error: "runner offline" }, "runner offline"],
    [401, undefined, { message: "token expired" }, "token expired"],
    [409, undefined, { message: 5, error: "" }, "Conflict"],
    [500, undefined, "<html><body>Internal error</body></html>", "Internal Server Error"],
    [502, "", undefined, "HTTP 502"],
    [403, "", "not json", "HTTP 403"],
  ];

  it.each(posts)("a JSON POST answered %i (%j) fails with its status and %j", async (status, reason, body, message) => {
    server.handle(answer(status, body, reason));
    const queued = await failure(client().queueRunnerCommand("r1", "x"));
    const killed = await failure(client().killJob("j1"));
    expect([queued.status, queued.message]).toEqual([status, message]);
    expect([killed.status, killed.message]).toEqual([status, message]);
  });

  const actions: Array<[number, string | undefined, string | object | undefined, string]> = [
    [401, undefined, { message: "token expired" }, NOT_SIGNED_IN_TO_STEER],
    [403, undefined, { message: "nope" }, NOT_ALLOWED_TO_STEER],
    [409, undefined, undefined, SESSION_NOT_ACTIVE],
    [500, undefined, { message: "Runner offline" }, "Runner offline"],
    [500, undefined, { error: "boom" }, "boom"],
    [500, undefined, "<html>oops</html>", "Internal Server Error"],
    [503, "", undefined, "HTTP 503"],
    [422, "Nope", { message: "" }, "Nope"],
  ];

  it.each(actions)("an action answered %i (%j) fails with its status and %j", async (status, reason, body, message) => {
    server.handle(answer(status, body, reason));
    const error = await failure(client().sendInput("s1", "hi"));
    expect([error.status, error.message]).toEqual([status, message]);
  });

  const everyAction: Array<[string, (c: SessionClient) => Promise<void>]> = [
    ["sendInput", (c) => c.sendInput("s1", "x")],
    ["decidePermission", (c) => c.decidePermission("s1", "r1", "allow")],
    ["answerQuestion", (c) => c.answerQuestion("s1", "q1", {})],
    ["control", (c) => c.control("s1", "interrupt")],
    ["close", (c) => c.close("s1")],
  ];

  it.each(everyAction)("%s answered 409 fails with \"This session is no longer active.\"", async (_name, act) => {
    server.handle(answer(409, { message: "closed" }));
    const error = await failure(act(client()));
    expect([error.status, error.message]).toEqual([409, "This session is no longer active."]);
  });
});

describe("2xx answers the client cannot use", () => {
  it("an action's 2xx body is not read: HTML or nothing both count as done", async () => {
    server.handle(answer(200, "<html>ok</html>"));
    await expect(client().close("s1")).resolves.toBeUndefined();
    server.handle(answer(204));
    await expect(client().close("s1")).resolves.toBeUndefined();
  });

  it("a GET answered 200 with HTML fails with status 0, never an uncaught parse error", async () => {
    server.handle(answer(200, "<!doctype html><title>Sign in to the Wi-Fi</title>"));
    const error = await failure(client().listSessions());
    expect([error.status, error.message]).toEqual([0, `The answer from Tarvel at ${server.url} is not JSON.`]);
  });

  it("killJob needs a JSON answer", async () => {
    server.handle(answer(200, "<html>ok</html>"));
    const error = await failure(client().killJob("j1"));
    expect(error.status).toBe(0);
  });

  const commandless: Array<[string, (c: SessionClient) => Promise<unknown>, string | object, number, string]> = [
    ["queueRunnerCommand without command", (c) => c.queueRunnerCommand("r1", "x"), { ok: true }, 0, NO_QUEUED_COMMAND],
    ["queueRunnerCommand with HTML", (c) => c.queueRunnerCommand("r1", "x"), "<html></html>", 0, NO_QUEUED_COMMAND],
    ["getRunnerCommand without command", (c) => c.getRunnerCommand("r1", "c1"), { command: null }, 0, NO_COMMAND],
    ["createSession without session id", (c) => c.createSession({ task: "t" }), { session: {} }, 500, NO_SESSION_ID],
    ["createSession with an id that is no text", (c) => c.createSession({ task: "t" }), { session: { id: 7 } }, 500, NO_SESSION_ID],
    ["createSession with HTML", (c) => c.createSession({ task: "t" }), "<html></html>", 500, NO_SESSION_ID],
  ];

  it.each(commandless)("%s fails with %i", async (_name, call, body, status, message) => {
    server.handle(answer(200, body));
    const error = await failure(call(client()));
    expect([error.status, error.message]).toEqual([status, message]);
  });
});

describe("createSession", () => {
  const bodies: Array<[string, CreateSessionOptions, Record<string, unknown>]> = [
    ["a blank folder is not sent", { task: "t", cwd: "   " }, { task: "t" }],
    ["a folder is sent trimmed as cwd", { task: "t", cwd: "  /work/app " }, { task: "t", cwd: "/work/app" }],
    ["resuming without attaching sends the folder as resumeCwd", { task: "t", cwd: "/w", resumeSessionId: "n1" },
      { task: "t", resumeSessionId: "n1", resumeCwd: "/w" }],
    ["resuming attached sends it as cwd", { task: "t", cwd: "/w", resumeSessionId: "n1", nativeAttach: true },
      { task: "t", resumeSessionId: "n1", nativeAttach: true, cwd: "/w" }],
    ["every option given", { task: "t", runnerId: "r1", permissionMode: "plan", harness: "codex", resumeSessionId: "n1", forkSession: true },
      { task: "t", runnerId: "r1", permissionMode: "plan", harness: "codex", resumeSessionId: "n1", forkSession: true }],
    ["options not given are left out", { task: "t", runnerId: "", harness: "", nativeAttach: false, forkSession: false },
      { task: "t" }],
    ["the default agent is not named", { task: "t", harness: "claude" }, { task: "t" }],
  ];

  it.each(bodies)("%s", async (_name, options, body) => {
    server.handle(answer(201, { session: { id: "s-1" } }));
    expect(await client().createSession(options)).toEqual({ id: "s-1" });
    expect(JSON.parse(server.requests[0]!.body)).toEqual(body);
  });

  const refusals: Array<[string, number, object, string, string | undefined]> = [
    ["401 asks to sign in", 401, { message: "expired", sessionId: "s-9" }, NOT_SIGNED_IN_TO_START, "s-9"],
    ["a conflict points to the running session", 409, { message: "A session is already running", sessionId: "s-9" },
      "A session is already running", "s-9"],
    ["a session id that is no text is not kept", 409, { error: "busy", sessionId: 9 }, "busy", undefined],
  ];

  it.each(refusals)("%s", async (_name, status, body, message, sessionId) => {
    server.handle(answer(status, body));
    const error = await failure(client().createSession({ task: "t" }));
    expect([error.status, error.message, error.sessionId]).toEqual([status, message, sessionId]);
  });
});

describe("harnessToSend", () => {
  // [case, candidates (the session's harness, then its conversation's), the harness sent]
  const cases: Array<[string, unknown[], string | undefined]> = [
    ["another agent", ["codex"], "codex"],
    ["the default agent", ["claude"], undefined],
    ["the session's own harness wins", ["opencode", "claude"], "opencode"],
    ["the default as the session's own is not overruled by its conversation's", ["claude", "codex"], undefined],
    ["the conversation's when the session names none", [undefined, "codex"], "codex"],
    ["empty and non-text values name nothing", ["", 7, null], undefined],
    ["nothing", [], undefined],
  ];

  it.each(cases)("%s", (_name, candidates, sent) => {
    expect(harnessToSend(...candidates)).toBe(sent);
  });
});

describe("a server that cannot be reached", () => {
  const operations: Array<[string, (c: SessionClient) => Promise<unknown>]> = [
    ["a GET", (c) => c.listSessions()],
    ["a JSON POST", (c) => c.killJob("j1")],
    ["createSession", (c) => c.createSession({ task: "t" })],
    ["an action", (c) => c.decidePermission("s1", "r1", "allow")],
    ["streamSession", (c) => c.streamSession("s1", 0, handlersLog().handlers)],
  ];

  it.each(operations)("%s fails with status 0 and \"Could not reach Tarvel at …\"", async (_name, call) => {
    const url = `http://127.0.0.1:${await closedPort()}`;
    const error = await failure(call(new SessionClient({ serverUrl: url, chatToken: TOKEN })));
    expect(error.status).toBe(0);
    expect(error.message.startsWith(`Could not reach Tarvel at ${url}: `)).toBe(true);
    expect(error.message.length).toBeGreaterThan(`Could not reach Tarvel at ${url}: `.length);
  });
});

describe("a server that never answers", () => {
  // [operation, the server's answer: no head, or a head and a body that stops]
  const stuck: Array<[string, (c: SessionClient) => Promise<unknown>, "head" | "body"]> = [
    ["a GET without a head", (c) => c.listSessions(), "head"],
    ["a GET whose body stops", (c) => c.listRunners(), "body"],
    ["a JSON POST", (c) => c.killJob("j1"), "head"],
    ["queueRunnerCommand whose body stops", (c) => c.queueRunnerCommand("r1", "self_update"), "body"],
    ["an action", (c) => c.close("s1"), "head"],
    ["streamSession without a head", (c) => c.streamSession("s1", 0, handlersLog().handlers), "head"],
  ];

  function hold(part: "head" | "body"): Handler {
    return (_request, response) => {
      if (part === "head") return;
      response.writeHead(200, { "content-type": "application/json" });
      response.write('{"sessions": [');
    };
  }

  it.each(stuck)("%s fails at the client's deadline with status 0, and the connection is let go", async (_name, call, part) => {
    server.handle(hold(part));
    const error = await failure(call(new SessionClient({ serverUrl: server.url, chatToken: TOKEN }, { requestDeadlineMs: 150 })));
    expect([error.status, error.message]).toEqual([0, `Could not reach Tarvel at ${server.url}: no answer within 0.15 s`]);
    await server.closed(0);
  });

  // [command request, call with the caller's signal]
  const cancellable: Array<[string, (c: SessionClient, signal: AbortSignal) => Promise<unknown>]> = [
    ["queueRunnerCommand", (c, signal) => c.queueRunnerCommand("r1", "self_update", {}, signal)],
    ["listRunnerCommands", (c, signal) => c.listRunnerCommands("r1", 50, signal)],
    ["getRunnerCommand", (c, signal) => c.getRunnerCommand("r1", "c1", signal)],
  ];

  it.each(cancellable)("%s cancelled by the caller rejects at once with the caller's reason", async (_name, call) => {
    server.handle(hold("head"));
    const caller = new AbortController();
    const pending = call(client(), caller.signal).then(
      () => "resolved",
      (reason: unknown) => reason,
    );
    await vi.waitFor(() => expect(server.requests).toHaveLength(1));
    caller.abort(new Error("panel closed"));
    expect(await pending).toEqual(new Error("panel closed"));
    await server.closed(0);
  });
});

// ---- streams ----------------------------------------------------------------------------------

function handlersLog(options: { onOpen?: () => void } = {}) {
  const log: unknown[] = [];
  const handlers: StreamHandlers = {
    onOpen: () => {
      log.push("open");
      options.onOpen?.();
    },
    onEvents: (events) => log.push(["events", events]),
    onPartial: (partial) => log.push(["partial", partial]),
    onEnd: () => log.push("end"),
  };
  return { log, handlers };
}

const sleep = (ms: number) => new Promise((resolve) => setTimeout(resolve, ms));

/** An event stream answer: the head, then each piece of text as its own write. */
function streamAnswer(pieces: Array<string | Uint8Array>, options: { end?: boolean; gapMs?: number } = {}): Handler {
  return async (_request, response) => {
    response.writeHead(200, { "content-type": "text/event-stream; charset=utf-8", "cache-control": "no-cache" });
    response.flushHeaders();
    for (const piece of pieces) {
      await sleep(options.gapMs ?? 5);
      if (response.destroyed) return;
      response.write(piece);
    }
    if (options.end !== false) response.end();
  };
}

describe("streamSession", () => {
  const WIRE =
    'event: open\ndata: {}\n\n' +
    ':keep-alive\n\n' +
    'event: events\ndata: {"events":[{"seq":5,"type":"agent:text","payload":{"text":"naïve ✓"}},{"seq":4,"type":"agent:thinking"}]}\n\n' +
    'event: partial\ndata: {"partial":{"kind":"thinking","text":"hm"}}\n\n' +
    'event: partial\ndata: {"partial":{"kind":"image","text":"x"}}\n\n' +
    'event: partial\ndata: {}\n\n' +
    'event: events\ndata: {"events":"nope"}\n\n' +
    'event: surprise\ndata: {"events":[]}\n\n' +
    'event: events\ndata: {broken\n\n' +
    'event: end\ndata: {}\n\n';

  const EXPECTED = [
    "open",
    ["events", [{ seq: 4, type: "agent:thinking" }, { seq: 5, type: "agent:text", payload: { text: "naïve ✓" } }]],
    ["partial", { kind: "thinking", text: "hm" }],
    ["partial", null],
    ["partial", null],
    "end",
  ];

  it("calls the handlers as events arrive, and returns when the body ends", async () => {
    const bytes = new TextEncoder().encode(WIRE);
    // Cut inside "data: ", inside the two bytes of "ï" and between the two newlines of a blank line.
    const cuts = [WIRE.indexOf("data: {\"events\"") + 3, new TextEncoder().encode(WIRE.slice(0, WIRE.indexOf("ï"))).length + 1,
      WIRE.indexOf("\n\n", WIRE.indexOf("partial")) + 1].sort((a, b) => a - b);
    const pieces = [0, ...cuts].map((start, i) => bytes.slice(start, [...cuts, bytes.length][i]));
    server.handle(streamAnswer(pieces));

    const { log, handlers } = handlersLog();
    await expect(client().streamSession("s 1", 7, handlers)).resolves.toBeUndefined();
    expect(log).toEqual(EXPECTED);
    expect(server.requests[0]).toMatchObject({ method: "GET", url: "/api/sessions/s%201/stream?afterSeq=7" });
    expect(server.requests[0]!.headers).toMatchObject({ accept: "text/event-stream", authorization: `Bearer ${TOKEN}` });
  });

  const refusals: Array<[string, Handler, number, string]> = [
    ["not found", answer(404, "<html>no</html>"), 404, "Not Found"],
    ["unauthorised, with no special text", answer(401, { message: "expired" }), 401, "Unauthorized"],
    ["a 500 without reason", answer(500, undefined, ""), 500, "HTTP 500"],
    ["a JSON answer", answer(200, { events: [] }), 415, NOT_A_STREAM],
    ["an HTML answer", answer(200, "<html></html>", undefined, "text/html"), 415, NOT_A_STREAM],
  ];

  it.each(refusals)("fails on %s", async (_name, handler, status, message) => {
    server.handle(handler);
    const { log, handlers } = handlersLog();
    const error = await failure(client().streamSession("s1", 0, handlers));
    expect([error.status, error.message]).toEqual([status, message]);
    expect(log).toEqual([]);
  });

  it("fails a silent stream with \"The stream broke: nothing received for …ms\" and lets go of it", async () => {
    expect(STREAM_IDLE_MS).toBe(45_000);
    server.handle(streamAnswer(['event: open\ndata: {}\n\n'], { end: false }));
    const { log, handlers } = handlersLog();
    const error = await failure(client({}, 150).streamSession("s1", 0, handlers));
    expect([error.status, error.message]).toEqual([0, "The stream broke: nothing received for 150ms"]);
    expect(log).toEqual(["open"]);
    await server.closed(0);
  });

  it("fails with \"The stream broke: …\" when the connection drops mid-stream", async () => {
    server.handle(async (_request, response) => {
      response.writeHead(200, { "content-type": "text/event-stream" });
      response.write('event: open\ndata: {}\n\nevent: events\ndata: {"ev');
      await sleep(20);
      response.destroy();
    });
    const { log, handlers } = handlersLog();
    const error = await failure(client().streamSession("s1", 0, handlers));
    expect(error.status).toBe(0);
    expect(error.message).toMatch(/^The stream broke: \S/);
    expect(log).toEqual(["open"]);
  });

  it("returns quietly when cancelled while reading, and closes the connection", async () => {
    server.handle(streamAnswer(['event: open\ndata: {}\n\n'], { end: false }));
    const controller = new AbortController();
    const { log, handlers } = handlersLog({ onOpen: () => setTimeout(() => controller.abort(), 10) });
    await expect(client().streamSession("s1", 0, handlers, controller.signal)).resolves.toBeUndefined();
    expect(log).toEqual(["open"]);
    await server.closed(0);
  });

  it("returns quietly when cancelled before the answer came", async () => {
    server.handle(async (_request, response) => {
      await sleep(300);
      if (!response.destroyed) response.writeHead(200, { "content-type": "text/event-stream" }).end();
    });
    const controller = new AbortController();
    const pending = client().streamSession("s1", 0, handlersLog().handlers, controller.signal);
    await vi.waitFor(() => expect(server.requests).toHaveLength(1));
    controller.abort();
    await expect(pending).resolves.toBeUndefined();
  });

  it("passes a handler's own failure on as it is, and lets go of the stream", async () => {
    server.handle(streamAnswer(['event: open\ndata: {}\n\n'], { end: false }));
    const mistake = new RangeError("view went away");
    const handlers: StreamHandlers = { ...handlersLog().handlers, onOpen: () => { throw mistake; } };
    await expect(client().streamSession("s1", 0, handlers)).rejects.toBe(mistake);
    await server.closed(0);
  });

  it("inside the shell, a cancelled stream cancels and closes the native request", async () => {
    const http = standInHttp();
    installStandInShell(http.commands);
    const controller = new AbortController();
    const { log, handlers } = handlersLog({ onOpen: () => controller.abort() });
    const pending = new SessionClient({ serverUrl: "https://tarvel.example", chatToken: null }).streamSession(
      "s1", 3, handlers, controller.signal,
    );
    await vi.waitFor(() => expect(http.requests).toHaveLength(1));
    const request = http.last();
    expect(request).toMatchObject({ method: "GET", url: "https://tarvel.example/api/sessions/s1/stream?afterSeq=3" });
    request.respond({ status: 200, headers: [["content-type", "text/event-stream"]] });
    request.release("event: open\ndata: {}\n\n");
    await expect(pending).resolves.toBeUndefined();
    expect(log).toEqual(["open"]);
    await vi.waitFor(() => expect(http.log).toEqual(["fetch_cancel_body 1", "close 1"]));
  });
});
