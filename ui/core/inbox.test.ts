import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import * as inboxModule from "./inbox";

/** A window that stays on screen. */

async function fresh() {
  return Promise.resolve({ ...inboxModule, ...inboxModule.createInboxStore() });
}

interface Call {
  url: string;
  headers: Record<string, string>;
  body: { query: string; variables: Record<string, unknown> };
}

function scriptedFetch(reply: (call: Call) => Response | Promise<Response>) {
  const calls: Call[] = [];
  vi.stubGlobal(
    "fetch",
    vi.fn(async (url: string, init: RequestInit) => {
      const call: Call = { url, headers: init.headers as Record<string, string>, body: JSON.parse(init.body as string) as Call["body"] };
      calls.push(call);
      return reply(call);
    }),
  );
  return calls;
}

const json = (status: number, body: unknown) => new Response(JSON.stringify(body), { status, headers: { "content-type": "application/json" } });
const item = (id: string, state = "unread", kind = "outcome") => ({ id, kind, state, title: id });
const connection = { serverUrl: "https://t.example/", chatToken: "tok" };

beforeEach(() => {
  vi.spyOn(console, "debug").mockImplementation(() => {});
});

afterEach(() => {
  vi.useRealTimers();
  vi.unstubAllGlobals();
  vi.restoreAllMocks();
});

describe("Inbox requests", () => {
  it("posts the query with the chat token and takes the items", async () => {
    const calls = scriptedFetch(() => json(200, { data: { inbox: { items: [item("a"), { nope: 1 }], nextCursor: null } } }));
    const inbox = await fresh();
    expect(await inbox.loadInbox(connection)).toEqual([item("a")]);
    expect(calls[0]?.url).toBe("https://t.example/graphql");
    expect(calls[0]?.headers).toEqual({ "content-type": "application/json", authorization: "Bearer tok" });
    expect(calls[0]?.body).toEqual({ query: inbox.INBOX_QUERY, variables: { states: ["unread", "read"] } });
  });

  const failures: Array<[string, () => Response | Promise<Response>, number, string]> = [
    ["401", () => json(401, {}), 401, "Not signed in — the Inbox needs your chat sign-in."],
    ["500", () => json(500, {}), 500, "Inbox request failed (500)"],
    ["errors", () => json(200, { errors: [{ message: "a" }, { message: "b" }] }), 200, "a; b"],
    ["no data", () => json(200, { data: null }), 200, "Inbox response carried no data"],
    ["not JSON", () => new Response("<html>", { status: 200 }), 200, "Inbox response carried no data"],
    ["unreachable", () => Promise.reject(new TypeError("connection refused")), 0, "Could not reach https://t.example/: connection refused"],
  ];
  it.each(failures)("fails with an InboxError: %s", async (_name, reply, status, message) => {
    scriptedFetch(reply);
    const inbox = await fresh();
    const error = await inbox.loadInbox(connection).catch((e: unknown) => e);
    expect(error).toBeInstanceOf(inbox.InboxError);
    expect(error).toMatchObject({ status, message });
  });

  it("without a chat token fails with 401 and sends nothing", async () => {
    const calls = scriptedFetch(() => json(200, {}));
    const inbox = await fresh();
    await expect(inbox.loadInbox({ ...connection, chatToken: null })).rejects.toMatchObject({ status: 401 });
    expect(calls).toHaveLength(0);
  });

  it("asks for the detail of a question or an approval by the item's source id, and nothing for other kinds", async () => {
    const calls = scriptedFetch((call) =>
      call.body.query === "" ? json(500, {}) : json(200, { data: { question: null, approval: { approval: { id: "ap" }, effect: null } } }),
    );
    const inbox = await fresh();
    expect(await inbox.loadInboxDetail(connection, { id: "i", kind: "question", state: "read", source: { type: "question", id: "q1" } })).toEqual({
      kind: "question",
      question: null,
    });
    expect(await inbox.loadInboxDetail(connection, { id: "i", kind: "approval", state: "read", source: { type: "approval", id: "a1" } })).toEqual({
      kind: "approval",
      approval: { id: "ap" },
      effect: null,
    });
    expect(await inbox.loadInboxDetail(connection, { id: "i", kind: "outcome", state: "read" })).toBeNull();
    expect(calls.map((c) => c.body.variables)).toEqual([{ id: "q1" }, { id: "a1" }]);
  });
});

describe("Inbox state", () => {
  it("polls at once and every 15 s, counts unread items, and keeps the list on failure", async () => {
    vi.useFakeTimers();
    let fail = false;
    const calls = scriptedFetch(() => (fail ? json(500, {}) : json(200, { data: { inbox: { items: [item("a"), item("b", "read")] } } })));
    const inbox = await fresh();
    expect(inbox.inboxItems.get()).toBeNull();
    expect(inbox.inboxUnread.get()).toBe(0);
    const stop = inbox.startInboxPoll(connection);
    await vi.advanceTimersByTimeAsync(0);
    expect(inbox.inboxUnread.get()).toBe(1);
    fail = true;
    await vi.advanceTimersByTimeAsync(15_000);
    expect(calls).toHaveLength(2);
    expect(inbox.inboxItems.get()).toHaveLength(2);
    stop();
    await vi.advanceTimersByTimeAsync(60_000);
    expect(calls).toHaveLength(2);
  });

  it("a read that finds the Inbox as it was changes nothing; one that finds it changed does", async () => {
    vi.useFakeTimers();
    let items = [item("a"), item("b", "read")];
    scriptedFetch(() => json(200, { data: { inbox: { items } } }));
    const inbox = await fresh();
    const seen: unknown[] = [];
    const stopWatching = inbox.inboxItems.subscribe((list) => seen.push(list));
    const stop = inbox.startInboxPoll(connection);
    await vi.advanceTimersByTimeAsync(0);
    const first = inbox.inboxItems.get();
    await vi.advanceTimersByTimeAsync(30_000);
    expect(seen).toHaveLength(1);
    expect(inbox.inboxItems.get()).toBe(first);
    items = [item("a", "read"), item("b", "read")];
    await vi.advanceTimersByTimeAsync(15_000);
    expect(seen).toHaveLength(2);
    expect(inbox.inboxUnread.get()).toBe(0);
    stop();
    stopWatching();
  });

  it("stopping the poll cancels the read under way: the list stays and nothing is reported", async () => {
    vi.useFakeTimers();
    let cancelled: unknown = null;
    const debug = vi.mocked(console.debug);
    vi.stubGlobal(
      "fetch",
      vi.fn(
        (_url: string, init: RequestInit) =>
          new Promise<Response>((_resolve, reject) =>
            init.signal!.addEventListener("abort", () => {
              cancelled = init.signal!.reason;
              reject(init.signal!.reason);
            }),
          ),
      ),
    );
    const inbox = await fresh();
    inbox.setInboxItems([item("x")]);
    const stop = inbox.startInboxPoll(connection);
    await vi.advanceTimersByTimeAsync(0);
    expect(fetch).toHaveBeenCalledTimes(1);
    stop();
    await vi.advanceTimersByTimeAsync(0);
    expect(cancelled).toEqual(new Error("the Inbox poll stopped"));
    expect(inbox.inboxItems.get()).toEqual([item("x")]);
    expect(debug).not.toHaveBeenCalledWith("inbox poll failed:", expect.anything());
  });

  it("without a chat token the poll sends nothing and leaves the list", async () => {
    vi.useFakeTimers();
    const calls = scriptedFetch(() => json(200, {}));
    const inbox = await fresh();
    inbox.setInboxItems([item("x")]);
    const stop = inbox.startInboxPoll({ ...connection, chatToken: null });
    await vi.advanceTimersByTimeAsync(30_000);
    stop();
    expect(calls).toHaveLength(0);
    expect(inbox.inboxItems.get()).toEqual([item("x")]);
  });

  it("replaces a changed item in place, and ignores one it does not hold", async () => {
    const inbox = await fresh();
    inbox.replaceInboxItem(item("a", "read"));
    expect(inbox.inboxItems.get()).toBeNull();
    inbox.setInboxItems([item("a"), item("b"), item("c")]);
    inbox.replaceInboxItem(item("b", "read"));
    inbox.replaceInboxItem(item("z", "read"));
    expect(inbox.inboxItems.get()?.map((i) => `${i.id}:${i.state}`)).toEqual(["a:unread", "b:read", "c:unread"]);
    expect(inbox.inboxUnread.get()).toBe(2);
  });
});

describe("Inbox values", () => {
  it.each([
    ["/conversations/abc", "abc"],
    ["/conversations/abc/extra", null],
    ["/conversations/", null],
    ["/runs/abc", null],
    [null, null],
  ])("conversation of %j is %j", async (deepLink, want) => {
    const inbox = await fresh();
    expect(inbox.inboxConversationId({ deepLink })).toBe(want);
  });

  it.each([
    ['{"branch":"fix/upload","force":true}', [["branch", "fix/upload"], ["force", "true"]]],
    ["not json", [["arguments", "not json"]]],
    ["[1,2]", [["arguments", "[1,2]"]]],
    [null, []],
  ])("argument rows of %j", async (text, want) => {
    const inbox = await fresh();
    expect(inbox.argumentRows(text)).toEqual(want);
  });
});
