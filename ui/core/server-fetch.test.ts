import { afterEach, describe, expect, it, vi } from "vitest";
import { isTimeout, REQUEST_DEADLINE_MS, serverFetch, type ServerRequestInit } from "./server-fetch";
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

describe("a request with an idle limit instead of a deadline", () => {
  const IDLE_MS = 120_000;

  async function inShell(init: ServerRequestInit = {}) {
    vi.useFakeTimers();
    const http = standInHttp();
    installStandInShell(http.commands);
    const pending = settled(serverFetch("https://tarvel.example/api/chat", { method: "POST", body: "{}", idleMs: IDLE_MS, ...init }));
    await vi.advanceTimersByTimeAsync(0);
    return { http, pending, request: http.last() };
  }

  async function cleanUp(http: StandInHttp, request: StandInRequest): Promise<string[]> {
    await vi.advanceTimersByTimeAsync(0);
    return http.log.filter((line) => line.endsWith(` ${request.rid}`));
  }

  /** Reads a body to its end while the test releases its chunks `gapMs` apart. */
  async function readWith(response: Response, request: StandInRequest, chunks: string[], gapMs: number) {
    const text = settled(response.text());
    for (const chunk of chunks) {
      await vi.advanceTimersByTimeAsync(gapMs);
      request.release(chunk);
    }
    request.end();
    return text;
  }

  // [case, when the head comes (ms), body chunks, gap between chunks (ms)]
  const answered: Array<[string, number, string[], number]> = [
    ["a head that comes after the poll deadline", REQUEST_DEADLINE_MS + 10_000, ['{"text":"done"}'], 0],
    ["a head just inside the idle limit", IDLE_MS - 1, ['{"text":"done"}'], 0],
    ["a body that trickles for several idle limits", 0, ["a", "b", "c", "d"], IDLE_MS - 1],
  ];
  it.each(answered)("is not cut while bytes keep coming: %s", async (_name, headAt, chunks, gapMs) => {
    const { http, pending, request } = await inShell();
    await vi.advanceTimersByTimeAsync(headAt);
    expect(request.cancelled).toBe(false);
    request.respond({ status: 200, headers: [["content-type", "application/json"]] });
    const response = await pending;
    if (!("value" in response)) throw new Error(`the answer failed: ${String(reasonOf(response))}`);
    expect(await readWith(response.value, request, chunks, gapMs)).toEqual({ value: chunks.join("") });
    expect(await cleanUp(http, request)).toEqual([`close ${request.rid}`]);
  });

  it("fails when the head does not come within the idle limit, and cancels the transfer", async () => {
    const { http, pending, request } = await inShell();
    await vi.advanceTimersByTimeAsync(IDLE_MS - 1);
    expect(request.cancelled).toBe(false);
    await vi.advanceTimersByTimeAsync(1);
    const reason = reasonOf(await pending);
    expect(reason).toMatchObject({ name: "TimeoutError", message: "nothing received for 120 s" });
    expect(isTimeout(reason)).toBe(true);
    expect(await cleanUp(http, request)).toEqual([`fetch_cancel ${request.rid}`, `close ${request.rid}`]);
  });

  it("fails when a body read waits the idle limit for bytes, and cancels the body", async () => {
    const { http, pending, request } = await inShell();
    request.respond({ status: 200 });
    const response = await pending;
    if (!("value" in response)) throw new Error("the head should have arrived");
    const reader = response.value.body!.getReader();
    request.release("first");
    expect((await reader.read()).done).toBe(false);
    const next = settled(reader.read());
    await vi.advanceTimersByTimeAsync(IDLE_MS - 1);
    expect(request.cancelled).toBe(false);
    await vi.advanceTimersByTimeAsync(1);
    const reason = reasonOf(await next);
    expect(reason).toMatchObject({ name: "TimeoutError", message: "nothing received for 120 s" });
    expect(await cleanUp(http, request)).toEqual([`fetch_cancel_body ${request.rid}`, `close ${request.rid}`]);
  });

  it("counts only the time a read waits: a body nobody reads yet is not cut", async () => {
    const { pending, request } = await inShell();
    request.respond({ status: 200 });
    const response = await pending;
    if (!("value" in response)) throw new Error("the head should have arrived");
    await vi.advanceTimersByTimeAsync(3 * IDLE_MS);
    request.end("late but whole");
    expect(await response.value.text()).toBe("late but whole");
  });

  it("keeps the answer's status, headers and address", async () => {
    const { pending, request } = await inShell();
    request.respond({ status: 503, statusText: "Busy", url: "https://tarvel.example/api/chat/v2", headers: [["x-kind", "idle"]] });
    request.end('{"error":"busy"}');
    const response = await pending;
    if (!("value" in response)) throw new Error("the head should have arrived");
    const { status, ok, statusText, url, redirected } = response.value;
    expect({ status, ok, statusText, url, redirected }).toEqual({ status: 503, ok: false, statusText: "Busy", url: "https://tarvel.example/api/chat/v2", redirected: true });
    expect(response.value.headers.get("x-kind")).toBe("idle");
    expect(await response.value.json()).toEqual({ error: "busy" });
  });

  it("the caller's own signal still cancels, with its reason, before and after the head", async () => {
    const before = new AbortController();
    const first = await inShell({ signal: before.signal });
    before.abort(new Error("stopped"));
    expect(reasonOf(await first.pending)).toEqual(new Error("stopped"));
    expect(await cleanUp(first.http, first.request)).toEqual([`fetch_cancel ${first.request.rid}`, `close ${first.request.rid}`]);

    const after = new AbortController();
    const second = await inShell({ signal: after.signal });
    second.request.respond({ status: 200 });
    const response = await second.pending;
    if (!("value" in response)) throw new Error("the head should have arrived");
    const body = settled(response.value.text());
    await vi.advanceTimersByTimeAsync(0);
    after.abort(new Error("stopped later"));
    const reason = reasonOf(await body);
    expect(reason).toEqual(new Error("stopped later"));
    expect(isTimeout(reason)).toBe(false);
  });

  it("outside the shell: a slow answer that keeps sending is read whole; a silent one is let go", async () => {
    const server = await startLocalServer();
    try {
      server.handle((_request, response) => {
        response.writeHead(200, { "content-type": "text/plain" });
        let sent = 0;
        const tick = setInterval(() => {
          response.write(`${sent}.`);
          if (++sent === 6) {
            clearInterval(tick);
            response.end();
          }
        }, 250);
      });
      // 1.5 s in all, never more than 0.25 s without bytes.
      const slow = await serverFetch(`${server.url}/api/chat`, { method: "POST", body: "{}", idleMs: 1000 });
      expect(await slow.text()).toBe("0.1.2.3.4.5.");

      server.handle(() => {
        // holds the request open without a byte
      });
      const reason = reasonOf(await settled(serverFetch(`${server.url}/api/chat`, { method: "POST", body: "{}", idleMs: 1000 })));
      expect(reason).toMatchObject({ name: "TimeoutError", message: "nothing received for 1 s" });
      await server.closed(1);
    } finally {
      await server.stop();
    }
  });
});
