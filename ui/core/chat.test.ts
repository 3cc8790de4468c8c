import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import * as chat from "./chat";
import { createChatStore, type ChatRequest } from "./chat";
import { createConnectionStore } from "./chat-auth";
import { REQUEST_DEADLINE_MS, type ServerRequestInit } from "./server-fetch";
import { standInHttp, type StandInRequest } from "./testing/stand-in-http";
import { installStandInShell } from "./testing/stand-in-shell";

// Every test starts from a fresh conversation and sign-in.
async function fresh() {
  const connection = createConnectionStore();
  return Promise.resolve({ ...chat, ...createChatStore(connection), chatNeedsSignIn: connection.chatNeedsSignIn });
}

interface Call {
  url: string;
  init: ServerRequestInit;
  body: unknown;
}

const connection = { serverUrl: "https://t.example", chatToken: "tok" };
const json = (status: number, body: unknown, statusText = "") =>
  new Response(JSON.stringify(body), { status, statusText, headers: { "content-type": "application/json" } });

/** An event stream the test writes block by block, and can break. */
function liveStream() {
  let controller!: ReadableStreamDefaultController<Uint8Array>;
  const body = new ReadableStream<Uint8Array>({
    start(c) {
      controller = c;
    },
  });
  const encoder = new TextEncoder();
  return {
    response: new Response(body, { status: 200, headers: { "content-type": "text/event-stream" } }),
    send(event: string, data: unknown) {
      controller.enqueue(encoder.encode(`event: ${event}\ndata: ${JSON.stringify(data)}\n\n`));
    },
    end() {
      controller.close();
    },
    fail(reason: Error) {
      controller.error(reason);
    },
  };
}

function sse(...events: Array<[string, unknown]>): Response {
  return new Response(events.map(([event, data]) => `event: ${event}\ndata: ${JSON.stringify(data)}\n\n`).join(""), { status: 200 });
}

/** A request function answering by path; records every call. */
function server(answer: (path: string, call: Call) => Response | Promise<Response>) {
  const calls: Call[] = [];
  const request: ChatRequest = async (url, init) => {
    const call = { url, init, body: typeof init.body === "string" ? (JSON.parse(init.body) as unknown) : undefined };
    calls.push(call);
    if (init.signal?.aborted) throw new DOMException("aborted", "AbortError");
    return answer(new URL(url).pathname, call);
  };
  return { calls, request };
}

/** Resolves when `check` holds, polling the microtask queue and the timers. */
async function until(check: () => boolean): Promise<void> {
  for (let i = 0; i < 200 && !check(); i++) await new Promise((resolve) => setTimeout(resolve, 1));
  expect(check()).toBe(true);
}

beforeEach(() => {
  vi.spyOn(console, "debug").mockImplementation(() => {});
});

afterEach(() => {
  vi.useRealTimers();
  vi.restoreAllMocks();
});

describe("ChatClient", () => {
  it("streams with the token, the accept header, an idle limit and the prior messages", async () => {
    const chat = await fresh();
    const { calls, request } = server(() => sse(["step", { name: "list_jobs" }], ["delta", { text: "Hi" }], ["done", {}]));
    const steps: unknown[] = [];
    const deltas: string[] = [];
    const reply = await new chat.ChatClient(connection, request).stream("q", [{ role: "user", content: "a" }], {
      onDelta: (d) => deltas.push(d),
      onStep: (s) => steps.push(s),
    });
    expect(reply).toBe("Hi");
    expect(deltas).toEqual(["Hi"]);
    expect(steps).toEqual([{ name: "list_jobs", args: null }]);
    expect(calls[0]?.url).toBe("https://t.example/api/chat/stream");
    expect(calls[0]?.init).toMatchObject({
      method: "POST",
      idleMs: chat.CHAT_IDLE_MS,
      headers: { accept: "text/event-stream", authorization: "Bearer tok", "content-type": "application/json" },
    });
    expect(calls[0]?.body).toEqual({ message: "q", history: [{ role: "user", content: "a" }] });
  });

  it("sends no authorization without a token", async () => {
    const chat = await fresh();
    const { calls, request } = server(() => json(200, { text: "ok" }));
    expect(await new chat.ChatClient({ serverUrl: "https://t.example", chatToken: null }, request).send("q", [])).toBe("ok");
    expect(calls[0]?.init.headers).toEqual({ "content-type": "application/json" });
  });

  const failures: Array<[string, () => Response | Promise<Response>, number, string]> = [
    ["401", () => json(401, { error: "nope" }), 401, "Not signed in — chat needs an Entra session token."],
    ["the body's error", () => json(503, { error: "busy" }, "Service Unavailable"), 503, "busy"],
    ["the status text", () => json(502, {}, "Bad Gateway"), 502, "Bad Gateway"],
    ["neither", () => new Response("<html>", { status: 500 }), 500, "HTTP 500"],
    ["unreachable", () => Promise.reject(new TypeError("connection refused")), 0, "Could not reach Tarvel at https://t.example: connection refused"],
  ];
  it.each(failures)("send and stream fail with a ChatError: %s", async (_name, reply, status, message) => {
    const chat = await fresh();
    const client = new chat.ChatClient(connection, server(reply).request);
    for (const attempt of [() => client.send("q", []), () => client.stream("q", [], {})]) {
      const error = await attempt().then(
        () => null,
        (e: unknown) => e,
      );
      expect(error).toBeInstanceOf(chat.ChatError);
      expect(error).toMatchObject({ name: "ChatError", status, message });
    }
  });

  it("reads the stream's events whatever their fields", async () => {
    const chat = await fresh();
    const client = new chat.ChatClient(
      connection,
      server(() =>
        sse(
          ["delta", { text: 5 }],
          ["delta", {}],
          ["delta", "text"],
          ["step", { args: 1 }],
          ["step", { name: "find", args: { a: 1 } }],
          ["mystery", { text: "x" }],
          ["delta", { text: "A" }],
          ["done", { text: 3 }],
        ),
      ).request,
    );
    const steps: unknown[] = [];
    expect(await client.stream("q", [], { onStep: (s) => steps.push(s) })).toBe("A");
    expect(steps).toEqual([{ name: "find", args: { a: 1 } }]);
  });

  it.each([
    [{ error: "the repo is locked" }, "the repo is locked"],
    [{ error: "" }, "the agent failed"],
    [{}, "the agent failed"],
  ])("an error event fails the stream with status 500 after it ends: %j", async (data, message) => {
    const chat = await fresh();
    const client = new chat.ChatClient(connection, server(() => sse(["delta", { text: "Hel" }], ["error", data], ["delta", { text: "lo" }])).request);
    const deltas: string[] = [];
    await expect(client.stream("q", [], { onDelta: (d) => deltas.push(d) })).rejects.toMatchObject({ status: 500, message });
    expect(deltas).toEqual(["Hel", "lo"]);
  });

  it("fails on a stream without a body and on one that breaks", async () => {
    const chat = await fresh();
    const empty = new chat.ChatClient(connection, server(() => new Response(null, { status: 200 })).request);
    await expect(empty.stream("q", [], {})).rejects.toMatchObject({ status: 0, message: "The server sent no stream." });

    const live = liveStream();
    const broken = new chat.ChatClient(connection, server(() => live.response).request);
    const reply = broken.stream("q", [], {});
    live.send("delta", { text: "Hel" });
    live.fail(new Error("connection reset"));
    await expect(reply).rejects.toMatchObject({ status: 0, message: "The stream broke: connection reset", outcomeUnknown: true });
  });

  it("a stream cancelled by its signal ends without an error", async () => {
    const chat = await fresh();
    const controller = new AbortController();
    controller.abort();
    const client = new chat.ChatClient(connection, server(() => sse(["done", { text: "x" }])).request);
    expect(await client.stream("q", [], {}, controller.signal)).toBe("");
  });

  it("keeps only user and assistant messages of the history; a refusal gives none", async () => {
    const chat = await fresh();
    const history = new chat.ChatClient(
      connection,
      server(() =>
        json(200, {
          messages: [{ role: "user", content: "a" }, { role: "system", content: "s" }, { role: "assistant" }, null, { role: "assistant", content: 7 }],
        }),
      ).request,
    );
    expect(await history.history()).toEqual([
      { role: "user", content: "a" },
      { role: "assistant", content: "" },
      { role: "assistant", content: "" },
    ]);
    expect(await new chat.ChatClient(connection, server(() => json(500, {})).request).history()).toEqual([]);
    expect(await new chat.ChatClient(connection, server(() => json(200, "x")).request).history()).toEqual([]);
  });

  it("reads and sets the model", async () => {
    const chat = await fresh();
    const { calls, request } = server((_path, call) =>
      call.init.method === "POST" ? json(200, { current: "b", workspaceDefault: "a", choices: ["a", "b", 3] }) : json(200, { current: 5, choices: "x" }),
    );
    const client = new chat.ChatClient(connection, request);
    expect(await client.model()).toEqual({ current: null, workspaceDefault: "", choices: [] });
    expect(await client.setModel("b")).toEqual({ current: "b", workspaceDefault: "a", choices: ["a", "b"] });
    expect(calls[1]?.body).toEqual({ model: "b" });
    const refused = new chat.ChatClient(connection, server(() => json(403, { error: "no" })).request);
    await expect(refused.setModel(null)).rejects.toMatchObject({ status: 403, message: "HTTP 403" });
  });
});

describe("sending and stopping", () => {
  it("deltas then done keep the deltas: the message reads Hello", async () => {
    const chat = await fresh();
    const client = new chat.ChatClient(connection, server(() => sse(["delta", { text: "Hel" }], ["delta", { text: "lo" }], ["done", { text: "Hello!" }])).request);
    await chat.sendChat(client, "  hi  ");
    expect(chat.chatMessages.get()).toEqual([
      { role: "user", content: "hi" },
      { role: "assistant", content: "Hello" },
    ]);
    expect(chat.chatSending.get()).toBe(false);
    expect(chat.chatDraft.get()).toBe("");
  });

  it("done only adds one assistant message", async () => {
    const chat = await fresh();
    await chat.sendChat(new chat.ChatClient(connection, server(() => sse(["done", { text: "Hi" }])).request), "hello");
    expect(chat.chatMessages.get()).toEqual([
      { role: "user", content: "hello" },
      { role: "assistant", content: "Hi" },
    ]);
  });

  it("shows the first delta while the stream is still open, and the steps while they happen", async () => {
    const chat = await fresh();
    const live = liveStream();
    const sending = chat.sendChat(new chat.ChatClient(connection, server(() => live.response).request), "jobs?");
    live.send("step", { name: "list_jobs" });
    await until(() => chat.chatSteps.get().length === 1);
    expect(chat.workingText(chat.chatSteps.get())).toBe("Listing jobs…");
    live.send("delta", { text: "One " });
    await until(() => chat.chatMessages.get().length === 2);
    live.send("delta", { text: "job." });
    await until(() => chat.chatMessages.get()[1]?.content === "One job.");
    expect(chat.chatSending.get()).toBe(true);
    live.end();
    await sending;
    expect(chat.chatSteps.get()).toEqual([]);
    expect(chat.chatSending.get()).toBe(false);
  });

  it.each([
    ["an error event with a text", () => sse(["error", { error: "quota exceeded" }]), "quota exceeded"],
    ["an error event without a text", () => sse(["delta", { text: "Hal" }], ["error", {}]), "the agent failed"],
    ["a refusal", () => json(500, { error: "boom" }), "boom"],
    ["an unreachable server", () => Promise.reject(new TypeError("offline")), "Couldn't reach Tarvel — check your connection and try again."],
  ])("%s shows its text and puts the question back", async (_name, reply, banner) => {
    const chat = await fresh();
    await chat.sendChat(new chat.ChatClient(connection, server(reply).request), "hello");
    expect(chat.chatError.get()).toBe(banner);
    expect(chat.chatMessages.get()).toEqual([]);
    expect(chat.chatDraft.get()).toBe("hello");
    expect(chat.chatSending.get()).toBe(false);
  });

  it("a stream that breaks mid-reply keeps the question and the partial reply, and offers to check", async () => {
    const chat = await fresh();
    const live = liveStream();
    const sending = chat.sendChat(new chat.ChatClient(connection, server(() => live.response).request), "long question ");
    live.send("delta", { text: "Part" });
    await until(() => chat.chatMessages.get().length === 2);
    live.fail(new TypeError("network lost"));
    await sending;
    expect(chat.chatError.get()).toBeNull();
    expect(chat.chatMessages.get()).toEqual([
      { role: "user", content: "long question" },
      { role: "assistant", content: "Part" },
    ]);
    expect(chat.chatDraft.get()).toBe("");
    expect(chat.chatUnanswered.get()).toEqual({ message: "long question", checking: false, checked: false });
  });

  it("a 401 asks for sign-in instead of showing an error", async () => {
    const chat = await fresh();
    await chat.sendChat(new chat.ChatClient(connection, server(() => json(401, {})).request), "hello");
    expect(chat.chatNeedsSignIn.get()).toBe(true);
    expect(chat.chatError.get()).toBeNull();
    expect(chat.chatDraft.get()).toBe("hello");
  });

  it("after one 404 sends the same message once with the plain endpoint, and later ones there directly", async () => {
    const chat = await fresh();
    const { calls, request } = server((path) => (path === "/api/chat/stream" ? json(404, { error: "no stream" }) : json(200, { text: "plain" })));
    const client = new chat.ChatClient(connection, request);
    await chat.sendChat(client, "one");
    await chat.sendChat(client, "two");
    expect(calls.map((c) => [new URL(c.url).pathname, (c.body as { message: string }).message])).toEqual([
      ["/api/chat/stream", "one"],
      ["/api/chat", "one"],
      ["/api/chat", "two"],
    ]);
    expect(chat.chatMessages.get().map((m) => m.content)).toEqual(["one", "plain", "two", "plain"]);
    expect(chat.chatError.get()).toBeNull();
  });

  it("a failing plain retry after a 405 shows its own error", async () => {
    const chat = await fresh();
    const client = new chat.ChatClient(connection, server((path) => (path === "/api/chat/stream" ? json(405, {}) : json(502, { error: "down" }))).request);
    await chat.sendChat(client, "one");
    expect(chat.chatError.get()).toBe("down");
    expect(chat.chatDraft.get()).toBe("one");
  });

  it("stop before the first delta puts the question back into the input", async () => {
    const chat = await fresh();
    const live = liveStream();
    const sending = chat.sendChat(new chat.ChatClient(connection, server(() => live.response).request), "question");
    await until(() => chat.chatSending.get());
    chat.stopChat();
    live.send("delta", { text: "late" });
    await sending;
    expect(chat.chatMessages.get()).toEqual([]);
    expect(chat.chatDraft.get()).toBe("question");
    expect(chat.chatSending.get()).toBe(false);
    expect(chat.chatError.get()).toBeNull();
  });

  it("stop after some deltas keeps the partial reply and an empty input", async () => {
    const chat = await fresh();
    const live = liveStream();
    const sending = chat.sendChat(new chat.ChatClient(connection, server(() => live.response).request), "question");
    live.send("delta", { text: "Partial" });
    await until(() => chat.chatMessages.get().length === 2);
    chat.stopChat();
    live.send("delta", { text: " more" });
    await sending;
    expect(chat.chatMessages.get()).toEqual([
      { role: "user", content: "question" },
      { role: "assistant", content: "Partial" },
    ]);
    expect(chat.chatDraft.get()).toBe("");
    expect(chat.chatSending.get()).toBe(false);
  });

  it("does nothing for an empty text or while a reply is on its way", async () => {
    const chat = await fresh();
    const live = liveStream();
    const { calls, request } = server(() => live.response);
    const client = new chat.ChatClient(connection, request);
    await chat.sendChat(client, "   ");
    expect(calls).toHaveLength(0);
    const first = chat.sendChat(client, "first");
    await chat.sendChat(client, "second");
    expect(calls).toHaveLength(1);
    live.end();
    await first;
  });

  it("sending while signed out asks for sign-in and sends nothing", async () => {
    const chat = await fresh();
    const { calls, request } = server(() => json(200, { text: "x" }));
    const onSignIn = vi.fn();
    chat.setChatDraft("what runs?");
    await chat.submitChat(new chat.ChatClient(connection, request), "what runs?", false, onSignIn);
    expect(onSignIn).toHaveBeenCalledTimes(1);
    expect(calls).toHaveLength(0);
    expect(chat.chatMessages.get()).toEqual([]);
    expect(chat.chatDraft.get()).toBe("what runs?");
    await chat.submitChat(null, "what runs?", true, onSignIn);
    await chat.submitChat(new chat.ChatClient(connection, request), "  ", true, onSignIn);
    expect(onSignIn).toHaveBeenCalledTimes(1);
    expect(calls).toHaveLength(0);
    await chat.submitChat(new chat.ChatClient(connection, request), "what runs?", true, onSignIn);
    expect(calls).toHaveLength(1);
  });

  it("75 seconds into a reply the working line shows 1:15", async () => {
    vi.useFakeTimers();
    const chat = await fresh();
    const live = liveStream();
    void chat.sendChat(new chat.ChatClient(connection, server(() => live.response).request), "slow");
    await vi.advanceTimersByTimeAsync(75_000);
    expect(chat.elapsedText(chat.chatElapsed.get())).toBe("1:15");
    chat.stopChat();
    await vi.advanceTimersByTimeAsync(5_000);
    expect(chat.chatElapsed.get()).toBe(75);
  });
});

describe("history", () => {
  const history = [
    { role: "user" as const, content: "Hello" },
    { role: "assistant" as const, content: "Hi!" },
  ];

  it("fills an empty conversation", async () => {
    const chat = await fresh();
    await chat.loadChatHistory({ history: async () => history, send: async () => "" });
    expect(chat.chatMessages.get()).toEqual(history);
  });

  it("drops a history that arrives after a send began", async () => {
    const chat = await fresh();
    let answer!: (list: typeof history) => void;
    const client = {
      history: () => new Promise<typeof history>((resolve) => (answer = resolve)),
      send: async () => "reply",
    };
    const loading = chat.loadChatHistory(client);
    await chat.sendChat(client, "new");
    answer(history);
    await loading;
    expect(chat.chatMessages.get().map((m) => m.content)).toEqual(["new", "reply"]);
  });

  it("ignores failures and clients without history", async () => {
    const chat = await fresh();
    await chat.loadChatHistory({ history: () => Promise.reject(new Error("x")), send: async () => "" });
    await chat.loadChatHistory({ send: async () => "" });
    expect(chat.chatMessages.get()).toEqual([]);
  });
});

describe("texts", () => {
  it.each([
    ["list_jobs", "Listing jobs"],
    ["kill_job", "Stopping job"],
    ["summarize", "Summarize"],
    ["GET:session--events", "Reading session events"],
    ["__", "Working"],
    ["queue", "Queuing"],
    ["toString", "ToString"],
  ])("step %s reads %s", async (name, label) => {
    const chat = await fresh();
    expect(chat.stepLabel(name)).toBe(label);
  });

  it("writes the working line and the elapsed time", async () => {
    const chat = await fresh();
    expect(chat.workingText([])).toBe("Tarvel is working…");
    expect(chat.workingText([{ name: "kill_job", args: null }])).toBe("Stopping job…");
    expect([0, 9, 75, 600].map(chat.elapsedText)).toEqual(["0:00", "0:09", "1:15", "10:00"]);
  });

  it("lists the workspace default first in the model selector", async () => {
    const chat = await fresh();
    expect(chat.modelEntries({ current: null, workspaceDefault: "m1", choices: ["m1", "m2"] })).toEqual([
      { value: "", label: "Workspace default (m1)" },
      { value: "m1", label: "m1" },
      { value: "m2", label: "m2" },
    ]);
  });
});

describe("a reply that takes long", () => {
  afterEach(() => {
    delete globalThis.__shell;
  });

  /** The chat client with the real serverFetch, over a stand-in of the shell's HTTP facility. */
  async function inShell() {
    vi.useFakeTimers();
    const chat = await fresh();
    const http = standInHttp();
    installStandInShell(http.commands);
    return { chat, http, client: new chat.ChatClient(connection) };
  }

  /** Waits, on fake time, for the request to `path` to be made. */
  async function requestTo(http: ReturnType<typeof standInHttp>, path: string): Promise<StandInRequest> {
    for (let i = 0; i < 50; i++) {
      const found = http.requests.find((r) => new URL(r.url).pathname === path);
      if (found) return found;
      await vi.advanceTimersByTimeAsync(0);
    }
    throw new Error(`no request to ${path}; made: ${http.requests.map((r) => r.url).join(", ")}`);
  }

  const event = (name: string, data: unknown) => `event: ${name}\ndata: ${JSON.stringify(data)}\n\n`;

  // [case, the endpoint, the answer's head, its body]
  const slow: Array<[string, string, Array<[string, string]>, string]> = [
    ["a plain send", "/api/chat", [["content-type", "application/json"]], JSON.stringify({ text: "Queued the job." })],
    ["a stream whose first bytes come late", "/api/chat/stream", [["content-type", "text/event-stream"]], event("delta", { text: "Queued the job." }) + event("done", {})],
  ];

  it.each(slow)("%s answered after 40 s, past the poll deadline, shows the reply", async (_name, path, headers, body) => {
    const { chat, http, client } = await inShell();
    const streams = path === "/api/chat/stream";
    const sending = chat.sendChat(streams ? client : { send: client.send.bind(client) }, "queue the nightly build");
    const request = await requestTo(http, path);
    await vi.advanceTimersByTimeAsync(REQUEST_DEADLINE_MS + 10_000);
    expect(request.cancelled).toBe(false);
    expect(chat.chatSending.get()).toBe(true);
    expect(chat.elapsedText(chat.chatElapsed.get())).toBe("0:40");
    request.respond({ status: 200, headers });
    request.end(body);
    await sending;
    expect(chat.chatMessages.get()).toEqual([
      { role: "user", content: "queue the nightly build" },
      { role: "assistant", content: "Queued the job." },
    ]);
    expect(chat.chatError.get()).toBeNull();
    expect(chat.chatUnanswered.get()).toBeNull();
    expect(http.requests).toHaveLength(1);
  });

  it.each(slow)("%s that stays silent for the idle limit is not undone: the question stays and nothing goes back into the input", async (_name, path) => {
    const { chat, http, client } = await inShell();
    const streams = path === "/api/chat/stream";
    const sending = chat.sendChat(streams ? client : { send: client.send.bind(client) }, "open a PR");
    const request = await requestTo(http, path);
    await vi.advanceTimersByTimeAsync(chat.CHAT_IDLE_MS - 1);
    expect(chat.chatSending.get()).toBe(true);
    await vi.advanceTimersByTimeAsync(1);
    await sending;
    expect(request.cancelled).toBe(true);
    expect(chat.chatMessages.get()).toEqual([{ role: "user", content: "open a PR" }]);
    expect(chat.chatDraft.get()).toBe("");
    expect(chat.chatError.get()).toBeNull();
    expect(chat.chatUnanswered.get()).toEqual({ message: "open a PR", checking: false, checked: false });
    expect(chat.chatSending.get()).toBe(false);
    // Nothing was sent a second time.
    expect(http.requests).toHaveLength(1);
  });

  it("a plain answer whose body stops half way counts as unanswered, not as an empty reply", async () => {
    const { chat, http, client } = await inShell();
    const sending = chat.sendChat({ send: client.send.bind(client) }, "open a PR");
    const request = await requestTo(http, "/api/chat");
    request.respond({ status: 200, headers: [["content-type", "application/json"]] });
    request.release('{"text": "Open');
    await vi.advanceTimersByTimeAsync(chat.CHAT_IDLE_MS);
    await sending;
    expect(chat.chatMessages.get()).toEqual([{ role: "user", content: "open a PR" }]);
    expect(chat.chatUnanswered.get()).toMatchObject({ message: "open a PR" });
  });
});

describe("checking for the reply to an unanswered message", () => {
  const question = "open a PR";
  const asked = { role: "user" as const, content: question };

  /** A conversation left with `question` unanswered (its stream broke after "Work"). */
  async function unanswered() {
    const chat = await fresh();
    const live = liveStream();
    const sending = chat.sendChat(new chat.ChatClient(connection, server(() => live.response).request), question);
    live.send("delta", { text: "Work" });
    await until(() => chat.chatMessages.get().length === 1 + 1);
    live.fail(new TypeError("network lost"));
    await sending;
    expect(chat.chatUnanswered.get()).toMatchObject({ message: question });
    return chat;
  }

  // [case, what the server's history answers, the conversation after, still waiting (checked), the error line]
  const cases: Array<[string, () => Promise<Array<{ role: "user" | "assistant"; content: string }>>, string[], boolean | null, string | null]> = [
    ["the server finished the reply", async () => [{ role: "user", content: "earlier" }, asked, { role: "assistant", content: "Opened PR #12." }], [question, "Opened PR #12."], null, null],
    ["the server has the question but no reply yet", async () => [asked], [question, "Work"], true, null],
    ["the server has no record of it", async () => [{ role: "user", content: "earlier" }, { role: "assistant", content: "ok" }], [question, "Work"], true, null],
    ["the server cannot be reached", () => Promise.reject(new TypeError("offline")), [question, "Work"], false, "Couldn't reach Tarvel — check your connection and try again."],
  ];

  it.each(cases)("%s", async (_name, history, after, checked, error) => {
    const chat = await unanswered();
    await chat.checkChatReply({ history, send: async () => "must not be sent" });
    expect(chat.chatMessages.get().map((m) => m.content)).toEqual(after);
    expect(chat.chatUnanswered.get()).toEqual(checked === null ? null : { message: question, checking: false, checked });
    expect(chat.chatError.get()).toBe(error);
    expect(chat.chatDraft.get()).toBe("");
  });

  it("shows the check under way, and a new message puts the unanswered one aside", async () => {
    const chat = await unanswered();
    let answer!: (list: Array<{ role: "user" | "assistant"; content: string }>) => void;
    const client = { history: () => new Promise<Array<{ role: "user" | "assistant"; content: string }>>((resolve) => (answer = resolve)), send: async () => "done" };
    const checking = chat.checkChatReply(client);
    expect(chat.chatUnanswered.get()).toMatchObject({ checking: true });
    await chat.sendChat(client, "something else");
    expect(chat.chatUnanswered.get()).toBeNull();
    answer([asked, { role: "assistant", content: "late reply" }]);
    await checking;
    expect(chat.chatMessages.get().map((m) => m.content)).toEqual([question, "Work", "something else", "done"]);
    expect(chat.chatUnanswered.get()).toBeNull();
  });
});
