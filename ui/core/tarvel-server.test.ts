// The one server client against a real HTTP server on 127.0.0.1: what it sends, how long it
// waits, how a caller cancels, and what every kind of failure looks like.
import { afterEach, describe, expect, it, vi } from "vitest";
import type { ServerConnection } from "./connection";
import { jsonOrNull, refusalBody, ServerError, serverErrorKind, TarvelServer, type GraphqlRules, type TarvelServerOptions } from "./tarvel-server";
import { answer, closedPort, useLocalServer, type Handler } from "./testing/local-server";

const server = useLocalServer();

afterEach(() => {
  vi.restoreAllMocks();
});

const Kind = serverErrorKind("KindError");
const Other = serverErrorKind("OtherError");

function client(connection: Partial<ServerConnection> = {}, options: TarvelServerOptions = {}): TarvelServer {
  return new TarvelServer({ serverUrl: server.url, chatToken: "tok", ...connection }, { errors: Kind, ...options });
}

/** The rejection of `operation`, which must reject. */
async function rejection(operation: Promise<unknown>): Promise<unknown> {
  return operation.then(
    (value) => {
      throw new Error(`expected a failure, got ${JSON.stringify(value)}`);
    },
    (reason: unknown) => reason,
  );
}

/** The failure of `operation`, which must fail with this test's kind of error. */
async function failure(operation: Promise<unknown>): Promise<ServerError> {
  const reason = await rejection(operation);
  expect(reason).toBeInstanceOf(Kind);
  return reason as ServerError;
}

/** Answers with a head and the start of a body, then nothing more. */
const stalls: Handler = (_request, response) => {
  response.writeHead(200, { "content-type": "application/json" });
  response.write('{"data": {');
};

describe("errors", () => {
  it("one constructor for every kind: the message, the status, and what the server pointed to", () => {
    const plain = new ServerError("Not signed in.", 401);
    const kind = new Kind("This session is no longer active.", 409, { sessionId: "s1", outcomeUnknown: true });
    expect(plain).toMatchObject({ name: "ServerError", message: "Not signed in.", status: 401, sessionId: undefined, outcomeUnknown: false });
    expect(kind).toMatchObject({ name: "KindError", message: "This session is no longer active.", status: 409, sessionId: "s1", outcomeUnknown: true });
    expect([kind instanceof ServerError, kind instanceof Error, kind instanceof Other, plain instanceof Kind]).toEqual([true, true, false, false]);
    expect(String(kind)).toBe("KindError: This session is no longer active.");
  });

  it("a client without a kind fails with the base error", async () => {
    const error = await rejection(new TarvelServer({ serverUrl: `http://127.0.0.1:${await closedPort()}`, chatToken: null }).request("/x"));
    expect(error).toBeInstanceOf(ServerError);
    expect((error as ServerError).name).toBe("ServerError");
  });
});

describe("requests", () => {
  it("carry the token and a JSON body; the trailing slash of the server is dropped from the path", async () => {
    server.handle(answer(200, { ok: true }));
    const response = await client({ serverUrl: `${server.url}/` }).request("/api/x?y=1", { method: "POST", json: { a: [1, "b"] } });
    expect(await response.json()).toEqual({ ok: true });
    const [sent] = server.requests;
    expect([sent?.method, sent?.url, sent?.headers["authorization"], sent?.headers["content-type"]]).toEqual([
      "POST",
      "/api/x?y=1",
      "Bearer tok",
      "application/json",
    ]);
    expect(JSON.parse(sent!.body)).toEqual({ a: [1, "b"] });
  });

  it("without a token carry no authorization, and the caller's headers go along", async () => {
    server.handle(answer(200, {}));
    await client({ chatToken: null }).request("/x", { headers: { accept: "text/event-stream" } });
    expect(server.requests[0]?.headers["authorization"]).toBeUndefined();
    expect(server.requests[0]?.headers["accept"]).toBe("text/event-stream");
  });

  it.each([
    ["the default words", {}, "Could not reach Tarvel at"],
    ["the caller's words", { unreachable: "Could not reach" }, "Could not reach"],
  ])("a server that cannot be reached fails with status 0 and %s, quoting the server as given", async (_name, options, words) => {
    const url = `http://127.0.0.1:${await closedPort()}/`;
    const error = await failure(client({ serverUrl: url }, options).request("/x"));
    expect(error.status).toBe(0);
    expect(error.message.startsWith(`${words} ${url}: `)).toBe(true);
    expect(error.message.length).toBeGreaterThan(`${words} ${url}: `.length);
  });

  it("a server that sends no answer fails at the deadline, with status 0, and the connection is let go", async () => {
    server.handle(() => {});
    const error = await failure(client({}, { deadlineMs: 150 }).request("/x"));
    expect([error.status, error.message, error.outcomeUnknown]).toEqual([0, `Could not reach Tarvel at ${server.url}: no answer within 0.15 s`, false]);
    await server.closed(0);
  });

  it("a request's own deadline wins over the client's; a body that stops fails its read at the deadline", async () => {
    server.handle(stalls);
    const api = client({}, { deadlineMs: 60_000 });
    const response = await api.request("/x", { deadlineMs: 150 });
    const error = await failure(api.text(response));
    expect([error.status, error.message]).toEqual([0, `Could not reach Tarvel at ${server.url}: no answer within 0.15 s`]);
  });

  it("a request with an idle limit that hears nothing says the server may have taken it", async () => {
    server.handle(() => {});
    const error = await failure(client().request("/api/chat", { method: "POST", json: {}, idleMs: 150 }));
    expect([error.status, error.message, error.outcomeUnknown]).toEqual([0, `No answer from Tarvel at ${server.url}: nothing received for 0.15 s`, true]);
  });

  it("the caller's cancel rejects with the caller's reason, not a server error, and lets the connection go", async () => {
    server.handle(() => {});
    const caller = new AbortController();
    const pending = rejection(client().request("/x", { signal: caller.signal }));
    await vi.waitFor(() => expect(server.requests).toHaveLength(1));
    caller.abort(new Error("view closed"));
    expect(await pending).toEqual(new Error("view closed"));
    await server.closed(0);
  });

  it("a body cancelled while it is read rejects with the caller's reason", async () => {
    server.handle(stalls);
    const caller = new AbortController();
    const api = client();
    const response = await api.request("/x", { signal: caller.signal, streaming: true });
    const reading = rejection(api.text(response, caller.signal));
    caller.abort(new Error("gone"));
    expect(await reading).toEqual(new Error("gone"));
  });
});

describe("reading answers", () => {
  it.each([
    ['{"a":1}', { a: 1 }],
    ["[1,2]", [1, 2]],
    ['"text"', "text"],
    ["<html>", null],
    ["", null],
    ["{", null],
  ])("jsonOrNull(%j)", (text, parsed) => {
    expect(jsonOrNull(text)).toEqual(parsed);
  });

  it.each([
    ["a JSON object", answer(400, { message: "bad" }), { message: "bad" }],
    ["a JSON list", answer(400, [1]), null],
    ["HTML", answer(502, "<html>proxy</html>"), null],
    ["nothing", answer(500), null],
  ])("the body of a refusal that is %s", async (_name, handler, body) => {
    server.handle(handler);
    expect(await refusalBody(await client().request("/x"))).toEqual(body);
  });
});

describe("GraphQL", () => {
  const rules: GraphqlRules = { notSignedIn: "Sign in first.", failed: (status) => `Failed (${status})`, noData: "No data." };
  const lenient: GraphqlRules = { failed: (status) => `Failed (${status})` };

  it("posts the query and variables with the token and resolves with the data", async () => {
    server.handle(answer(200, { data: { runners: [{ id: "r1" }] } }));
    expect(await client({ serverUrl: `${server.url}/` }).graphql("query { runners { id } }", { r: "r1", v: null }, rules)).toEqual({
      runners: [{ id: "r1" }],
    });
    const [sent] = server.requests;
    expect([sent?.method, sent?.url, sent?.headers["authorization"], sent?.headers["content-type"]]).toEqual([
      "POST",
      "/graphql",
      "Bearer tok",
      "application/json",
    ]);
    expect(JSON.parse(sent!.body)).toEqual({ query: "query { runners { id } }", variables: { r: "r1", v: null } });
  });

  it("without a chat token fails with 401 and sends nothing, when the caller needs one", async () => {
    const error = await failure(client({ chatToken: null }).graphql("query { x }", {}, rules));
    expect([error.status, error.message]).toEqual([401, "Sign in first."]);
    expect(server.requests).toHaveLength(0);
  });

  // [case, rules, status of the answer, its body, the error's status and message]
  const failures: Array<[string, GraphqlRules, number, string | object, number, string]> = [
    ["401", rules, 401, { errors: [{ message: "expired" }] }, 401, "Sign in first."],
    ["401 where the caller has no sign-in text", lenient, 401, {}, 401, "Failed (401)"],
    ["500: its body is not read", rules, 500, { errors: [{ message: "boom" }] }, 500, "Failed (500)"],
    ["403 whose errors are read", { ...rules, readsFailedAnswers: true }, 403, { errors: [{ message: "admins only" }] }, 403, "admins only"],
    ["502 without errors, read", { ...rules, readsFailedAnswers: true }, 502, "<html>proxy</html>", 502, "Failed (502)"],
    ["errors with status 200", rules, 200, { errors: [{ message: "bad field" }, { nope: 1 }, { message: "no runner" }], data: { x: 1 } }, 200,
      "bad field; no runner"],
    ["errors without messages", rules, 200, { errors: [{}, "x"] }, 200, "Failed (200)"],
    ["no data", rules, 200, { data: null }, 200, "No data."],
    ["an answer that is not JSON", rules, 200, "<html>portal</html>", 200, "No data."],
  ];

  it.each(failures)("fails for %s", async (_name, caseRules, status, body, errorStatus, message) => {
    server.handle(answer(status, body));
    const error = await failure(client().graphql("query { x }", {}, caseRules));
    expect([error.status, error.message]).toEqual([errorStatus, message]);
  });

  it("an answer without data reads as empty data where the caller allows it", async () => {
    server.handle(answer(200, {}));
    expect(await client().graphql("query { x }", {}, lenient)).toEqual({});
  });

  it("is cancelled by the caller's signal", async () => {
    server.handle(() => {});
    const caller = new AbortController();
    const pending = rejection(client().graphql("query { x }", {}, rules, caller.signal));
    await vi.waitFor(() => expect(server.requests).toHaveLength(1));
    caller.abort(new Error("page left"));
    expect(await pending).toEqual(new Error("page left"));
  });
});
