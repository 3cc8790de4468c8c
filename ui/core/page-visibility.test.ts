import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { cell, type ReadonlyCell } from "./cell";
import { createTitlesStore } from "./conversation-titles";
import { MachineActivity } from "./machine-activity";
import { createPageStore, everyWhileVisible } from "./page-visibility";
import type { SessionRecord } from "./session-model";
import { createSessionSync } from "./session-sync";
import { createStores } from "./stores";

/** The part of a document the page's visibility follows, switched by the test. */
class FakeDocument extends EventTarget {
  visibilityState: DocumentVisibilityState = "visible";
  show(state: DocumentVisibilityState) {
    this.visibilityState = state;
    this.dispatchEvent(new Event("visibilitychange"));
  }
}

/** A fresh page store following `doc`. */
async function following(doc: FakeDocument) {
  const page = createPageStore();
  const stop = page.followPageVisibility(doc as unknown as Document);
  return Promise.resolve({ visibility: { ...page, everyWhileVisible: (tick: () => void, ms: number) => everyWhileVisible(tick, ms, page.pageVisible) }, stop });
}

const connection = { serverUrl: "https://t.example", chatToken: "tok" };
let requests = 0;
const requestsMade = () => requests;

beforeEach(() => {
  vi.useFakeTimers();
  requests = 0;
  vi.stubGlobal(
    "fetch",
    vi.fn(async () => {
      requests++;
      return new Response(JSON.stringify({ data: { inbox: { items: [] }, conversationMeta: [] } }), {
        status: 200,
        headers: { "content-type": "application/json" },
      });
    }),
  );
});

afterEach(() => {
  vi.useRealTimers();
  vi.unstubAllGlobals();
  vi.restoreAllMocks();
});

describe("the page's visibility", () => {
  it("follows the document's visibility until it stops, then counts as shown", async () => {
    const doc = new FakeDocument();
    doc.visibilityState = "hidden";
    const { visibility, stop } = await following(doc);
    expect(visibility.pageVisible.get()).toBe(false);
    doc.show("visible");
    expect(visibility.pageVisible.get()).toBe(true);
    doc.show("hidden");
    expect(visibility.pageVisible.get()).toBe(false);
    stop();
    expect(visibility.pageVisible.get()).toBe(true);
    doc.show("hidden");
    expect(visibility.pageVisible.get()).toBe(true);
  });

  it("ticks every interval while shown, never while hidden, and once at once when shown again", async () => {
    const doc = new FakeDocument();
    const { visibility } = await following(doc);
    const ticks: number[] = [];
    const stop = visibility.everyWhileVisible(() => ticks.push(Date.now()), 1000);
    const t0 = Date.now();
    await vi.advanceTimersByTimeAsync(2500);
    expect(ticks.map((t) => t - t0)).toEqual([1000, 2000]);
    doc.show("hidden");
    await vi.advanceTimersByTimeAsync(60_000);
    expect(ticks).toHaveLength(2);
    expect(vi.getTimerCount()).toBe(0);
    doc.show("visible");
    expect(ticks.at(-1)! - t0).toBe(62_500);
    await vi.advanceTimersByTimeAsync(1000);
    expect(ticks.map((t) => t - t0)).toEqual([1000, 2000, 62_500, 63_500]);
    stop();
    doc.show("hidden");
    doc.show("visible");
    await vi.advanceTimersByTimeAsync(5000);
    expect(ticks).toHaveLength(4);
  });
});

// Each poll that only feeds the window: [name, interval, start → {count, stop}].
type Poll = { count: () => number; stop: () => void };
const polls: Array<[string, number, (visible: ReadonlyCell<boolean>) => Poll]> = [
  [
    "the conversation-title poll",
    30_000,
    (visible) => ({ count: requestsMade, stop: createTitlesStore(visible).startTitlePoll(connection, cell<readonly string[]>(["s1"])) }),
  ],
  [
    "the machine page's job list",
    5000,
    (visible) => {
      let lists = 0;
      const client = { listRunnerJobs: async () => (lists++, []), killJob: async () => {} };
      const activity = new MachineActivity({ runnerId: "r1", client: client as never, visible });
      activity.start();
      return { count: () => lists, stop: () => activity.stop() };
    },
  ],
  [
    "other machines' sessions",
    5000,
    (visible) => {
      let lists = 0;
      const client = { listSessions: async () => (lists++, []), listRunners: async () => [], sessionEvents: async () => [] };
      const sync = createSessionSync({ localSessions: cell<ReadonlyMap<string, SessionRecord>>(new Map()), visible });
      return { count: () => lists, stop: sync.startSessionSync(client, () => null) };
    },
  ],
];

describe("polls that only feed the window", () => {
  it.each(polls)("%s rests while the window is hidden and reads at once when it is shown", async (_name, interval, start) => {
    const doc = new FakeDocument();
    const { visibility } = await following(doc);
    const poll = start(visibility.pageVisible);
    await vi.advanceTimersByTimeAsync(interval);
    expect(poll.count()).toBe(2);
    doc.show("hidden");
    await vi.advanceTimersByTimeAsync(interval * 10);
    expect(poll.count()).toBe(2);
    doc.show("visible");
    await vi.advanceTimersByTimeAsync(0);
    expect(poll.count()).toBe(3);
    await vi.advanceTimersByTimeAsync(interval);
    expect(poll.count()).toBe(4);
    poll.stop();
    await vi.advanceTimersByTimeAsync(interval * 2);
    expect(poll.count()).toBe(4);
  });
});

describe("polls the tray and the notifications need", () => {
  it("the window's Inbox poll goes on every 15 s while the window is hidden", async () => {
    const doc = new FakeDocument();
    const stores = createStores();
    const stopFollowing = stores.page.followPageVisibility(doc as unknown as Document);
    const stop = stores.inbox.startInboxPoll(connection);
    await vi.advanceTimersByTimeAsync(0);
    expect(requestsMade()).toBe(1);
    doc.show("hidden");
    await vi.advanceTimersByTimeAsync(15_000 * 4);
    expect(requestsMade()).toBe(5);
    stop();
    stopFollowing();
    await vi.advanceTimersByTimeAsync(15_000 * 2);
    expect(requestsMade()).toBe(5);
  });
});
