import { afterEach, describe, expect, it, vi } from "vitest";
import { REQUEST_DEADLINE_MS, serverFetch, type ServerRequestInit } from "./server-fetch";
import { startLocalServer } from "./testing/local-server";
import { standInHttp, type StandInHttp, type StandInRequest } from "./testing/stand-in-http";
import { installStandInShell } from "./testing/stand-in-shell";

afterEach(() => {
  delete globalThis.__shell;
  vi.useRealTimers();
  vi.unstubAllGlobals();
});

/** Settles a promise into a value or a reason, so a test can advance timers before looking. */
function settled<T>(promise: Promise<T>): Promise<{ value: T } | { reason: unknown }> {
  return promise.then(
    (value) => ({ value }),
    (reason: unknown) => ({ reason }),
  );
}

function reasonOf(result: { value: unknown } | { reason: unknown }): unknown {
  if (!("reason" in result)) throw new Error("expected a failure");
  return result.reason;
}

describe("serverFetch", () => {
  it("goes through the shell inside it, and never touches the browser's fetch", async () => {
    const browserFetch = vi.fn();
    vi.stubGlobal("fetch", browserFetch);
    const http = standInHttp();
    installStandInShell(http.commands);

    const pending = serverFetch("https://tarvel.example/api/runners", { headers: [["authorization", "Bearer t"]] });
    await vi.waitFor(() => expect(http.requests).toHaveLength(1));
    http.last().respond({ status: 200 });
    http.last().end('{"runners":[]}');
    expect(await (await pending).json()).toEqual({ runners: [] });
    expect(http.last()).toMatchObject({ url: "https://tarvel.example/api/runners", headers: [["authorization", "Bearer t"]] });
    expect(browserFetch).not.toHaveBeenCalled();
  });

  it("uses the browser's fetch, with the same arguments and a signal of its own, outside the shell", async () => {
    const answer = new Response("ok");
    const browserFetch = vi.fn(async (_input: string, _init: RequestInit) => answer);
    vi.stubGlobal("fetch", browserFetch);

    expect(await serverFetch("https://tarvel.example/api/x", { method: "POST", body: "x" })).toBe(answer);
    expect(browserFetch).toHaveBeenCalledWith("https://tarvel.example/api/x", { method: "POST", body: "x", signal: expect.any(AbortSignal) });
  });
});

describe("the deadline of a request", () => {
  async function inShell(init: ServerRequestInit = {}) {
    vi.useFakeTimers();
    const http = standInHttp();
    installStandInShell(http.commands);
    const pending = settled(serverFetch("https://tarvel.example/api/sessions", init));
    await vi.advanceTimersByTimeAsync(0);
    return { http, pending, request: http.last() };
  }

  /** The shell's clean-up calls for a request, once those under way have been made. */
  async function cleanUp(http: StandInHttp, request: StandInRequest): Promise<string[]> {
    await vi.advanceTimersByTimeAsync(0);
    return http.log.filter((line) => line.endsWith(` ${request.rid}`));
  }

  it("fails a request whose answer never starts, and cancels the native transfer", async () => {
    const { http, pending, request } = await inShell();
    await vi.advanceTimersByTimeAsync(REQUEST_DEADLINE_MS - 1);
    expect(request.cancelled).toBe(false);
    await vi.advanceTimersByTimeAsync(1);
    const reason = reasonOf(await pending);
    expect(reason).toMatchObject({ name: "TimeoutError", message: "no answer within 30 s" });
    expect(await cleanUp(http, request)).toEqual([`fetch_cancel ${request.rid}`, `close ${request.rid}`]);
  });

  it("covers the answer's body: one that stops coming fails, and its transfer is cancelled", async () => {
    const { http, pending, request } = await inShell();
    request.respond({ status: 200, headers: [["content-type", "application/json"]] });
    request.release('{"sessions": [');
    const response = await pending;
    if (!("value" in response)) throw new Error("the head should have arrived");
    const body = settled(response.value.text());
    await vi.advanceTimersByTimeAsync(REQUEST_DEADLINE_MS);
    expect(reasonOf(await body)).toMatchObject({ name: "TimeoutError" });
    expect(await cleanUp(http, request)).toEqual([`fetch_cancel_body ${request.rid}`, `close ${request.rid}`]);
  });

  it("holds a stream only until its head: its body runs on while the caller lets it", async () => {
    const caller = new AbortController();
    const { http, pending, request } = await inShell({ streaming: true, signal: caller.signal });
    request.respond({ status: 200, headers: [["content-type", "text/event-stream"]] });
    const response = await pending;
    if (!("value" in response)) throw new Error("the head should have arrived");
    const reader = response.value.body!.getReader();
    await vi.advanceTimersByTimeAsync(3 * REQUEST_DEADLINE_MS);
    request.release(":keep-alive\n\n");
    expect((await reader.read()).done).toBe(false);
    const next = settled(reader.read());
    caller.abort();
    expect(reasonOf(await next)).toMatchObject({ name: "AbortError" });
    expect(await cleanUp(http, request)).toEqual([`fetch_cancel_body ${request.rid}`, `close ${request.rid}`]);
  });

  it("a stream whose head never comes fails at the deadline", async () => {
    const { pending } = await inShell({ streaming: true });
    await vi.advanceTimersByTimeAsync(REQUEST_DEADLINE_MS);
    expect(reasonOf(await pending)).toMatchObject({ name: "TimeoutError" });
  });

  it("the caller's own signal still cancels first, with its reason", async () => {
    const caller = new AbortController();
    const { http, pending, request } = await inShell({ signal: caller.signal });
    caller.abort(new Error("panel closed"));
    expect(reasonOf(await pending)).toEqual(new Error("panel closed"));
    expect(await cleanUp(http, request)).toEqual([`fetch_cancel ${request.rid}`, `close ${request.rid}`]);
  });

  it("takes a deadline of the caller's, or none at 0", async () => {
    const { pending } = await inShell({ deadlineMs: 0 });
    await vi.advanceTimersByTimeAsync(10 * REQUEST_DEADLINE_MS);
    const shorter = settled(serverFetch("https://tarvel.example/api/runners", { deadlineMs: 500 }));
    await vi.advanceTimersByTimeAsync(500);
    expect(reasonOf(await shorter)).toMatchObject({ name: "TimeoutError", message: "no answer within 0.5 s" });
    let done = false;
    void pending.then(() => (done = true));
    await vi.advanceTimersByTimeAsync(0);
    expect(done).toBe(false);
  });

  it("outside the shell, a server that never answers is let go at the deadline", async () => {
    const server = await startLocalServer();
    server.handle(() => {
      // holds the request open
    });
    try {
      const reason = reasonOf(await settled(serverFetch(`${server.url}/api/sessions`, { deadlineMs: 1500 })));
      // Long enough for the request to reach the server on a loaded machine, so its closing shows.
      expect(reason).toMatchObject({ name: "TimeoutError", message: "no answer within 1.5 s" });
      await server.closed(0);
    } finally {
      await server.stop();
    }
  });
});
