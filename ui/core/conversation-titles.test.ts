import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { cell } from "./cell";
import * as titlesModule from "./conversation-titles";
import { createPageStore } from "./page-visibility";

/** A window that stays on screen. */
const shown = createPageStore().pageVisible;

async function fresh() {
  return Promise.resolve({ ...titlesModule, ...titlesModule.createTitlesStore(shown) });
}

interface Call {
  url: string;
  headers: Record<string, string>;
  body: { query: string; variables: { ids: string[] } };
  at: number;
}

/** A fetch that records each request and answers from `reply` (a pending promise holds the answer back). */
function scriptedFetch(reply: (call: Call, signal: AbortSignal) => Response | Promise<Response>) {
  const calls: Call[] = [];
  const fetch = vi.fn(async (url: string, init: RequestInit) => {
    const call: Call = {
      url,
      headers: init.headers as Record<string, string>,
      body: JSON.parse(init.body as string) as Call["body"],
      at: Date.now(),
    };
    calls.push(call);
    return reply(call, init.signal!);
  });
  vi.stubGlobal("fetch", fetch);
  return calls;
}

function json(status: number, body: unknown): Response {
  return new Response(JSON.stringify(body), { status, headers: { "content-type": "application/json" } });
}

const titlesFor = (call: Call) =>
  json(200, { data: { conversationMeta: call.body.variables.ids.map((id) => ({ id, title: ` Title ${id} `, archivedAt: null })) } });

const connection = { serverUrl: "https://t.example", chatToken: "tok" };

let warn: ReturnType<typeof vi.spyOn>;

beforeEach(() => {
  vi.useFakeTimers();
  warn = vi.spyOn(console, "warn").mockImplementation(() => {});
});

afterEach(() => {
  vi.useRealTimers();
  vi.unstubAllGlobals();
  vi.restoreAllMocks();
});

describe("startTitlePoll", () => {
  it("reads the titles at once, every 30 s, and whenever the set of ids changes", async () => {
    const calls = scriptedFetch(titlesFor);
    const titles = await fresh();
    const ids = cell<readonly string[]>(["s2", "s1"]);
    const stop = titles.startTitlePoll(connection, ids);
    await vi.advanceTimersByTimeAsync(0);
    expect(calls).toHaveLength(1);
    expect(calls[0]).toMatchObject({
      url: "https://t.example/graphql",
      headers: { "content-type": "application/json", authorization: "Bearer tok" },
      body: { query: "query($ids: [ID!]!) { conversationMeta(ids: $ids) { id title archivedAt } }", variables: { ids: ["s1", "s2"] } },
    });
    expect([...titles.conversationTitles.get()]).toEqual([["s1", "Title s1"], ["s2", "Title s2"]]);

    ids.set(["s1", "s2"]); // the same set
    await vi.advanceTimersByTimeAsync(0);
    expect(calls).toHaveLength(1);
    ids.set(["s1", "s2", "s3"]);
    await vi.advanceTimersByTimeAsync(0);
    expect(calls.at(-1)?.body.variables.ids).toEqual(["s1", "s2", "s3"]);
    await vi.advanceTimersByTimeAsync(30_000);
    expect(calls.map((call) => call.at - calls[0]!.at)).toEqual([0, 0, 30_000]);
    stop();
    await vi.advanceTimersByTimeAsync(60_000);
    ids.set(["s9"]);
    expect(calls).toHaveLength(3);
    expect(titles.conversationTitles.get().size).toBe(3); // kept after the poll stops
  });

  it("keeps only titles with text", async () => {
    scriptedFetch(() => json(200, { data: { conversationMeta: [
      { id: "a", title: "  " }, { id: "b", title: null }, { id: "c", title: "Fix CI" }, { title: "no id" }, "junk",
    ] } }));
    const titles = await fresh();
    const stop = titles.startTitlePoll(connection, cell<readonly string[]>(["a", "b", "c"]));
    await vi.advanceTimersByTimeAsync(0);
    expect([...titles.conversationTitles.get()]).toEqual([["c", "Fix CI"]]);
    stop();
  });

  it("stopping cancels the read under way: the titles stay and nothing is reported", async () => {
    let cancelled: unknown = null;
    const calls = scriptedFetch((call, signal) =>
      calls.length === 1
        ? titlesFor(call)
        : new Promise((_resolve, reject) =>
            signal.addEventListener("abort", () => {
              cancelled = signal.reason;
              reject(signal.reason);
            }),
          ),
    );
    const titles = await fresh();
    const ids = cell<readonly string[]>(["a"]);
    const stop = titles.startTitlePoll(connection, ids);
    await vi.advanceTimersByTimeAsync(0);
    ids.set(["a", "b"]);
    await vi.advanceTimersByTimeAsync(0);
    expect(calls).toHaveLength(2);
    stop();
    await vi.advanceTimersByTimeAsync(0);
    expect(cancelled).toEqual(new Error("the title poll stopped"));
    expect([...titles.conversationTitles.get()]).toEqual([["a", "Title a"]]);
    expect(warn).not.toHaveBeenCalled();
  });

  it("without a token or without ids the titles are emptied and nothing is asked", async () => {
    const calls = scriptedFetch(titlesFor);
    const titles = await fresh();
    const ids = cell<readonly string[]>(["a"]);
    const first = titles.startTitlePoll(connection, ids);
    await vi.advanceTimersByTimeAsync(0);
    first();
    expect(titles.conversationTitles.get().size).toBe(1);
    const signedOut = titles.startTitlePoll({ ...connection, chatToken: null }, ids);
    await vi.advanceTimersByTimeAsync(30_000);
    expect(titles.conversationTitles.get().size).toBe(0);
    signedOut();
    const none = titles.startTitlePoll(connection, cell<readonly string[]>([]));
    await vi.advanceTimersByTimeAsync(0);
    none();
    expect(calls).toHaveLength(1);
  });

  // [case, the server's answer, the logged failure]
  const failures: Array<[string, () => Response, string]> = [
    ["a 500", () => new Response("<html>", { status: 500 }), "conversationMeta read failed (500)"],
    ["errors", () => json(200, { errors: [{ message: "bad ids" }, { message: "slow down" }] }), "bad ids; slow down"],
  ];

  it.each(failures)("after %s the titles stay and the same set is asked again at the next tick", async (_name, failing, message) => {
    let fail = false;
    const calls = scriptedFetch((call) => (fail ? failing() : titlesFor(call)));
    const titles = await fresh();
    const ids = cell<readonly string[]>(["a"]);
    const stop = titles.startTitlePoll(connection, ids);
    await vi.advanceTimersByTimeAsync(0);
    fail = true;
    await vi.advanceTimersByTimeAsync(30_000);
    expect(warn).toHaveBeenCalledWith("conversation titles failed:", expect.objectContaining({ message }));
    expect([...titles.conversationTitles.get()]).toEqual([["a", "Title a"]]);
    fail = false;
    await vi.advanceTimersByTimeAsync(30_000);
    expect(calls.map((call) => call.body.variables.ids)).toEqual([["a"], ["a"], ["a"]]);
    stop();
  });

  it("a read that never answers fails at its deadline, so the next tick reads again", async () => {
    const calls = scriptedFetch((call, signal) =>
      calls.length === 1 ? new Promise((_resolve, reject) => signal.addEventListener("abort", () => reject(signal.reason))) : titlesFor(call),
    );
    const titles = await fresh();
    const stop = titles.startTitlePoll(connection, cell<readonly string[]>(["a"]));
    await vi.advanceTimersByTimeAsync(30_000);
    expect(warn).toHaveBeenCalledWith(
      "conversation titles failed:",
      expect.objectContaining({ status: 0, message: "Could not reach Tarvel at https://t.example: no answer within 30 s" }),
    );
    await vi.advanceTimersByTimeAsync(30_000);
    expect(calls.map((call) => call.at - calls[0]!.at)).toEqual([0, 60_000]);
    expect([...titles.conversationTitles.get()]).toEqual([["a", "Title a"]]);
    stop();
  });

  it("asks about more than 500 sessions in parts of at most 500; one part failing keeps the titles as they were", async () => {
    let failPart: number | null = null;
    const calls = scriptedFetch((call) => (calls.length === failPart ? new Response("", { status: 502 }) : titlesFor(call)));
    const titles = await fresh();
    const ids = Array.from({ length: 1201 }, (_, i) => `s${String(i).padStart(4, "0")}`);
    const stop = titles.startTitlePoll(connection, cell<readonly string[]>(ids));
    await vi.advanceTimersByTimeAsync(0);
    expect(calls.map((call) => call.body.variables.ids.length)).toEqual([500, 500, 201]);
    expect(calls.flatMap((call) => call.body.variables.ids)).toEqual(ids);
    expect(titles.conversationTitles.get().size).toBe(1201);

    failPart = 5; // the second part of the next read
    await vi.advanceTimersByTimeAsync(30_000);
    expect(calls).toHaveLength(5);
    expect(titles.conversationTitles.get().size).toBe(1201);
    expect(warn).toHaveBeenCalledWith("conversation titles failed:", expect.objectContaining({ message: "conversationMeta read failed (502)" }));
    stop();
  });

  it("reads one set at a time; a set that changed meanwhile is read right after", async () => {
    let release!: () => void;
    const held = new Promise<void>((resolve) => (release = resolve));
    const calls = scriptedFetch(async (call) => {
      if (calls.length === 1) await held;
      return titlesFor(call);
    });
    const titles = await fresh();
    const ids = cell<readonly string[]>(["a"]);
    const stop = titles.startTitlePoll(connection, ids);
    await vi.advanceTimersByTimeAsync(0);
    ids.set(["a", "b"]);
    ids.set(["a", "b", "c"]);
    await vi.advanceTimersByTimeAsync(0);
    expect(calls).toHaveLength(1);
    release();
    await vi.advanceTimersByTimeAsync(0);
    expect(calls.map((call) => call.body.variables.ids)).toEqual([["a"], ["a", "b", "c"]]);
    expect(titles.conversationTitles.get().size).toBe(3);
    stop();
  });
});
