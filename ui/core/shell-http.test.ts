import { afterEach, beforeEach, describe, expect, it, vi, type MockInstance } from "vitest";
import { NOT_IN_SHELL } from "./native";
import { shellFetch } from "./shell-http";
import { standInHttp, type StandInHttp, type StandInRequest } from "./testing/stand-in-http";
import { installStandInShell, type CommandBody, type StandInShell } from "./testing/stand-in-shell";

const URL_A = "https://api.example.test/v1/things?x=1";

let http: StandInHttp;
let shell: StandInShell;
let warn: MockInstance<typeof console.warn>;

function install(overrides: Record<string, CommandBody> = {}) {
  shell?.uninstall();
  shell = installStandInShell({ ...http.commands, ...overrides });
}

beforeEach(() => {
  http = standInHttp();
  install();
  warn = vi.spyOn(console, "warn").mockImplementation(() => {});
});

afterEach(async () => {
  await flush();
  // Whatever happened in the test, every request the shell started has been closed, and no
  // clean-up step failed.
  expect(http.requests.filter((r) => !r.closed).map((r) => r.rid)).toEqual([]);
  expect(warn).not.toHaveBeenCalled();
  shell.uninstall();
  vi.restoreAllMocks();
});

/** Lets every queued promise reaction run (the stand-in answers in microtasks). */
function flush(): Promise<void> {
  return new Promise((resolve) => setTimeout(resolve, 0));
}

function readCalls(): number {
  return shell.calls.filter((c) => c.cmd === "shell:http.fetch_read_body").length;
}

/** Starts a fetch and waits until the shell has the request. */
async function begin(init?: RequestInit, input: string | URL | Request = URL_A) {
  const pending = shellFetch(input, init);
  pending.catch(() => undefined); // observed later by the test
  await flush();
  return { pending, request: http.last() };
}

/** A fetch whose head has arrived. */
async function respondWith(head: Parameters<StandInRequest["respond"]>[0], init?: RequestInit) {
  const { pending, request } = await begin(init);
  request.respond(head);
  return { response: await pending, request };
}

/** Whether a promise is still pending after everything queued has run. */
async function isPending(promise: Promise<unknown>): Promise<boolean> {
  let settled = false;
  promise.then(
    () => (settled = true),
    () => (settled = true),
  );
  await flush();
  return !settled;
}

const text = (bytes: Uint8Array | undefined) => new TextDecoder().decode(bytes);

describe("the request the shell receives", () => {
  const methods: Array<[string, RequestInit, string]> = [
    ["no method → GET", {}, "GET"],
    ["standard methods are upper-cased", { method: "post", body: "" }, "POST"],
    ["so is delete", { method: "Delete" }, "DELETE"],
    ["other methods are sent as written", { method: "patch", body: "" }, "patch"],
  ];

  it.each(methods)("%s", async (_name, init, method) => {
    const { response, request } = await respondWith({ status: 200 }, init);
    expect(request.method).toBe(method);
    expect(request.url).toBe(URL_A);
    await response.body?.cancel();
  });

  it("sends a null body when there is none, and the URL of a URL object as text", async () => {
    const pending = shellFetch(new URL("https://api.example.test/a b"));
    await flush();
    expect(http.last()).toMatchObject({ url: "https://api.example.test/a%20b", body: null, headers: [] });
    http.last().respond({ status: 204 });
    await pending;
  });

  const bigBytes = Uint8Array.from({ length: 100_003 }, (_, i) => (i * 7919) % 256);
  const bodies: Array<[string, BodyInit, string, string | null]> = [
    ["a string (UTF-8)", "héllo", "aMOpbGxv", "text/plain;charset=UTF-8"],
    ["an empty string (a body, not none)", "", "", "text/plain;charset=UTF-8"],
    ["a Uint8Array", new Uint8Array([0, 255, 1, 128]), "AP8BgA==", null],
    ["an ArrayBuffer", new Uint8Array([0, 255, 1, 128]).buffer, "AP8BgA==", null],
    ["a view on part of a buffer", new Uint8Array([9, 0, 255, 1, 128, 9]).subarray(1, 5), "AP8BgA==", null],
    ["URLSearchParams", new URLSearchParams({ q: "a b", x: "é&" }), "cT1hK2ImeD0lQzMlQTklMjY=",
      "application/x-www-form-urlencoded;charset=UTF-8"],
    ["a Blob with a type", new Blob(["ab", new Uint8Array([0xff])], { type: "application/x-thing" }), "YWL/",
      "application/x-thing"],
    ["100 kB of bytes", bigBytes, Buffer.from(bigBytes).toString("base64"), null],
  ];

  it.each(bodies)("encodes %s as base64 and adds the implied content type", async (_name, body, base64, type) => {
    const { response, request } = await respondWith({ status: 200 }, { method: "POST", body });
    expect(request.body).toBe(base64);
    expect(request.headers).toEqual(type === null ? [] : [["content-type", type]]);
    await response.body?.cancel();
  });

  const headerCases: Array<[string, RequestInit, Array<[string, string]>]> = [
    ["pairs keep duplicates, case and order",
      { headers: [["X-Tag", "a"], ["x-tag", "b"], ["Accept", "text/event-stream"]] },
      [["X-Tag", "a"], ["x-tag", "b"], ["Accept", "text/event-stream"]]],
    ["a record", { headers: { Authorization: "Bearer t0k", "X-Count": "3" } },
      [["Authorization", "Bearer t0k"], ["X-Count", "3"]]],
    ["a Headers object (which itself combines duplicates)",
      { headers: new Headers([["X-Tag", "a"], ["x-tag", "b"]]) }, [["x-tag", "a, b"]]],
    ["the caller's content type wins over the implied one",
      { method: "POST", body: "{}", headers: { "Content-Type": "application/json" } },
      [["Content-Type", "application/json"]]],
  ];

  it.each(headerCases)("passes headers through: %s", async (_name, init, expected) => {
    const { response, request } = await respondWith({ status: 200 }, init);
    expect(request.headers).toEqual(expected);
    await response.body?.cancel();
  });

  it("takes method, headers and body from a Request, and lets init override them", async () => {
    const original = new Request("https://api.example.test/p", { method: "PUT", headers: { "x-a": "1" }, body: "hi" });
    let pending = shellFetch(original.clone());
    await flush();
    expect(http.last()).toMatchObject({
      method: "PUT",
      url: "https://api.example.test/p",
      headers: [["content-type", "text/plain;charset=UTF-8"], ["x-a", "1"]],
      body: "aGk=",
    });
    http.last().respond({ status: 204 });
    await pending;

    pending = shellFetch(original, { method: "POST", headers: [["x-b", "2"]], body: "yo" });
    await flush();
    expect(http.last()).toMatchObject({ method: "POST", headers: [["x-b", "2"], ["content-type", "text/plain;charset=UTF-8"]], body: "eW8=" });
    http.last().respond({ status: 204 });
    await pending;
  });

  const refusedLocally: Array<[string, string | URL, RequestInit, string]> = [
    ["a GET with a body", URL_A, { body: "x" }, "Request with GET/HEAD method cannot have body."],
    ["a HEAD with a body", URL_A, { method: "head", body: "x" }, "Request with GET/HEAD method cannot have body."],
    ["a relative URL with no page to resolve it against", "/v1/things", {}, "invalid URL: /v1/things"],
    ["a forbidden method", URL_A, { method: "TRACE" }, "'TRACE' HTTP method is unsupported"],
    ["a method that is not a token", URL_A, { method: "GET X" }, "'GET X' is not a valid HTTP method"],
    ["a header that is not a pair", URL_A, { headers: [["x-a", "1", "2"]] as unknown as HeadersInit },
      "a header must be a [name, value] pair"],
  ];

  it.each(refusedLocally)("rejects %s with a TypeError without calling the shell", async (_n, input, init, message) => {
    const outcome = await shellFetch(input, init).catch((reason: unknown) => reason);
    expect(outcome).toBeInstanceOf(TypeError);
    expect((outcome as TypeError).message).toBe(message);
    expect(shell.calls).toEqual([]);
  });
});

describe("the response", () => {
  it("copies status, status text, headers (duplicates kept) and the final URL", async () => {
    const { response, request } = await respondWith({
      status: 201,
      statusText: "Created",
      url: "https://api.example.test/v1/things/7",
      headers: [["X-Tag", "a"], ["x-tag", "b"], ["Set-Cookie", "s=1"], ["set-cookie", "t=2"], ["Content-Type", "text/plain"]],
    });
    expect(response).toBeInstanceOf(Response);
    expect([response.status, response.ok, response.statusText]).toEqual([201, true, "Created"]);
    expect(response.headers.get("x-tag")).toBe("a, b");
    expect(response.headers.getSetCookie()).toEqual(["s=1", "t=2"]);
    expect(response.headers.get("content-type")).toBe("text/plain");
    expect([response.url, response.redirected]).toEqual(["https://api.example.test/v1/things/7", true]);
    request.end("made");
    expect(await response.text()).toBe("made");
    expect(http.log).toEqual([`close ${request.rid}`]);
  });

  const bodyless: Array<[string, number, RequestInit]> = [
    ["204", 204, {}],
    ["205", 205, {}],
    ["304", 304, {}],
    ["a HEAD request", 200, { method: "HEAD" }],
  ];

  it.each(bodyless)("has a null body for %s, and the shell's request is released at once", async (_n, status, init) => {
    const { response, request } = await respondWith({ status }, init);
    expect(response.status).toBe(status);
    expect(response.body).toBeNull();
    await flush();
    expect(http.log).toEqual([`fetch_cancel_body ${request.rid}`, `close ${request.rid}`]);
    expect(readCalls()).toBe(0);
  });

  const awkwardHeads: Array<[string, number, string, { status: number; ok: boolean; statusText: string }]> = [
    ["a status above 599 is kept visible", 999, "Whatever", { status: 999, ok: false, statusText: "Whatever" }],
    ["so is 600", 600, "", { status: 600, ok: false, statusText: "" }],
    ["a status text Response cannot carry is dropped", 200, "OK \u2603", { status: 200, ok: true, statusText: "" }],
  ];

  it.each(awkwardHeads)("takes an unusual head gracefully: %s", async (_n, status, statusText, expected) => {
    const { response, request } = await respondWith({ status, statusText });
    expect({ status: response.status, ok: response.ok, statusText: response.statusText }).toEqual(expected);
    request.end("still readable");
    expect(await response.text()).toBe("still readable");
  });

  it("leaves out a response header the platform refuses, reports it, and keeps the rest", async () => {
    const { response } = await respondWith({ status: 200, headers: [["bad name", "x"], ["x-good", "y"]] });
    expect([...response.headers]).toEqual([["x-good", "y"]]);
    expect(warn).toHaveBeenCalledTimes(1);
    expect(String(warn.mock.calls[0]?.[0])).toContain('"bad name"');
    warn.mockClear();
    await response.body?.cancel();
  });
});

describe("the body stream", () => {
  it("delivers the first chunk before the second exists", async () => {
    const { response, request } = await respondWith({ status: 200 });
    const reader = response.body!.getReader();

    const first = reader.read();
    expect(await isPending(first)).toBe(true);
    request.release("data: one\n\n");
    expect(text((await first).value)).toBe("data: one\n\n");

    const second = reader.read();
    expect(await isPending(second)).toBe(true);
    request.release(new Uint8Array([0xe2, 0x98, 0x83]));
    expect(text((await second).value)).toBe("\u2603");

    request.end();
    expect(await reader.read()).toEqual({ done: true, value: undefined });
    await flush();
    expect(http.log).toEqual([`close ${request.rid}`]);
  });

  it("reads from the shell only when the reader asks, one read per chunk", async () => {
    const { response, request } = await respondWith({ status: 200 });
    request.release("a");
    request.release("b");
    request.release("c");
    await flush();
    expect(readCalls()).toBe(0);

    const reader = response.body!.getReader();
    expect(text((await reader.read()).value)).toBe("a");
    await flush();
    expect(readCalls()).toBe(1);
    expect(text((await reader.read()).value)).toBe("b");
    await flush();
    expect(readCalls()).toBe(2);
    await reader.cancel();
  });

  it("reads past empty chunks and keeps bytes that come with the end", async () => {
    const { response, request } = await respondWith({ status: 200 });
    request.release("");
    request.release("ab");
    request.release("");
    request.end("cd");
    expect(await response.text()).toBe("abcd");
  });

  it("cancels the body in the shell when the stream is cancelled, even mid-read", async () => {
    const { response, request } = await respondWith({ status: 200 });
    const reader = response.body!.getReader();
    const reading = reader.read();
    await flush();
    await reader.cancel("not needed");
    expect(await reading).toEqual({ done: true, value: undefined });
    await flush();
    expect(http.log).toEqual([`fetch_cancel_body ${request.rid}`, `close ${request.rid}`]);
    expect(request.cancelled).toBe(true);
  });
});

describe("aborting", () => {
  const reasons: Array<[string, (c: AbortController) => void, (e: unknown) => void]> = [
    ["without a reason → AbortError DOMException", (c) => c.abort(), (e) => {
      expect(e).toBeInstanceOf(DOMException);
      expect((e as DOMException).name).toBe("AbortError");
    }],
    ["with a reason → that reason, as fetch does", (c) => c.abort(new Error("user left")), (e) => {
      expect((e as Error).message).toBe("user left");
    }],
  ];

  it.each(reasons)("before the start rejects and never calls the shell: %s", async (_n, abort, check) => {
    const controller = new AbortController();
    abort(controller);
    check(await shellFetch(URL_A, { signal: controller.signal }).catch((e: unknown) => e));
    check(await shellFetch(new Request(URL_A, { signal: controller.signal })).catch((e: unknown) => e));
    expect(shell.calls).toEqual([]);
  });

  it("while the shell starts the request: rejects at once, then cancels and closes the request it gets", async () => {
    let open!: () => void;
    const gate = new Promise<void>((resolve) => (open = resolve));
    const start = http.commands["shell:http.fetch"]!;
    install({ "shell:http.fetch": async (args) => (await gate, start(args)) });
    const controller = new AbortController();
    const pending = shellFetch(URL_A, { signal: controller.signal });
    await flush();

    controller.abort();
    await expect(pending).rejects.toMatchObject({ name: "AbortError" });
    open();
    await flush();
    expect(http.log).toEqual(["fetch_cancel 1", "close 1"]);
  });

  it("while waiting for the head: cancels the request, rejects with AbortError, closes", async () => {
    const controller = new AbortController();
    const { pending, request } = await begin({ signal: controller.signal });
    controller.abort();
    await expect(pending).rejects.toMatchObject({ name: "AbortError" });
    await flush();
    expect(http.log).toEqual([`fetch_cancel ${request.rid}`, `close ${request.rid}`]);
    expect(readCalls()).toBe(0);
  });

  const bodyPhases: Array<[string, boolean]> = [
    ["with a read under way", true],
    ["between reads", false],
  ];

  it.each(bodyPhases)("while reading the body %s: cancels the body and errors the stream", async (_n, midRead) => {
    const controller = new AbortController();
    const { response, request } = await respondWith({ status: 200 }, { signal: controller.signal });
    const reader = response.body!.getReader();
    request.release("first");
    expect(text((await reader.read()).value)).toBe("first");

    const next = midRead ? reader.read() : null;
    next?.catch(() => undefined);
    await flush();
    controller.abort();
    await expect(next ?? reader.read()).rejects.toMatchObject({ name: "AbortError" });
    await expect(reader.read()).rejects.toMatchObject({ name: "AbortError" });
    await flush();
    expect(http.log).toEqual([`fetch_cancel_body ${request.rid}`, `close ${request.rid}`]);
  });

  it("after the body was read to the end changes nothing", async () => {
    const controller = new AbortController();
    const { response, request } = await respondWith({ status: 200 }, { signal: controller.signal });
    request.end("all");
    expect(await response.text()).toBe("all");
    controller.abort();
    await flush();
    expect(http.log).toEqual([`close ${request.rid}`]);
  });
});

describe("shell failures", () => {
  const failures: Array<[string, (h: StandInHttp) => Promise<unknown>, string, string[]]> = [
    ["the URL is refused at the start (nothing to close)", async (h) => {
      h.refuseNext("http is only allowed to localhost: http://example.test/");
      return shellFetch("http://example.test/");
    }, "http is only allowed to localhost: http://example.test/", []],
    ["the connection fails before the head", async (h) => {
      const pending = shellFetch(URL_A);
      await flush();
      h.last().fail("Could not resolve host: api.example.test");
      return pending;
    }, "Could not resolve host: api.example.test", ["close 1"]],
    ["the transfer breaks while the body streams", async (h) => {
      const pending = shellFetch(URL_A);
      await flush();
      h.last().respond({ status: 200 });
      const reader = (await pending).body!.getReader();
      h.last().release("partial");
      await reader.read();
      const next = reader.read();
      await flush();
      h.last().fail("Transferred a partial file");
      return next;
    }, "Transferred a partial file", ["close 1"]],
  ];

  it.each(failures)("become a TypeError with the shell's text when %s", async (_n, act, message, log) => {
    const outcome = await act(http).catch((reason: unknown) => reason);
    expect(outcome).toBeInstanceOf(TypeError);
    expect((outcome as TypeError).message).toBe(message);
    await flush();
    expect(http.log).toEqual(log);
  });

  it("outside the shell reject with a TypeError naming the cause", async () => {
    shell.uninstall();
    const outcome = await shellFetch(URL_A).catch((reason: unknown) => reason);
    expect(outcome).toBeInstanceOf(TypeError);
    expect((outcome as TypeError).message).toBe(NOT_IN_SHELL);
  });

  it("a failing clean-up is reported, not thrown", async () => {
    install({ "shell:resources.close": () => { throw new Error("no request with id 1"); } });
    const { response, request } = await respondWith({ status: 200 });
    request.end("x");
    expect(await response.text()).toBe("x");
    await flush();
    expect(warn).toHaveBeenCalledWith("shell http clean-up failed:", "no request with id 1");
    warn.mockClear();
    http.commands["shell:resources.close"]!({ rid: request.rid }); // settle the stand-in for the common check
  });
});
