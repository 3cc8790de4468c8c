import { afterEach, describe, expect, it, vi } from "vitest";
import { createHistoryStore, type ConversationListPage, type ConversationRow, type ConversationSource, type ListOptions } from "./conversation-history";
import { ConversationsList, currentHarness, type ConversationsMachine } from "./conversations-list";
import { relativeAge } from "./relative-age";
import { newSession, type SessionRecord } from "./session-model";

const machine = (fields: Partial<ConversationsMachine> = {}): ConversationsMachine => ({
  id: "r1",
  name: "build-box",
  thisMachine: false,
  tools: ["claude-code"],
  ...fields,
});

interface Call {
  harness: string;
  options: ListOptions | undefined;
  answer: (page: ConversationListPage) => void;
  fail: (error: Error) => void;
}

/** A source whose list answers come when the test says. */
function heldSource() {
  const calls: Call[] = [];
  const source: ConversationSource = {
    list: (harness, options) =>
      new Promise((answer, fail) => {
        calls.push({ harness, options, answer, fail });
      }),
    read: () => Promise.reject(new Error("not read here")),
  };
  return { calls, source };
}

const rows = (...ids: string[]): ConversationRow[] => ids.map((id) => ({ id, title: `t ${id}` }));

afterEach(() => {
  vi.useRealTimers();
});

describe("the harness tabs", () => {
  it.each([
    ["claude only", ["claude-code", "git"], ["claude"]],
    ["no tool list", null, ["claude", "codex", "opencode"]],
    ["no known agent", ["git"], []],
  ])("%s", (_name, tools, installed) => {
    const list = new ConversationsList({ machine: machine({ tools }), source: heldSource().source, sessions: () => new Map(), onOpen: () => {}, open: createHistoryStore().openConversation });
    expect(list.installed).toEqual(installed);
    expect(list.list.get().harness).toBe(installed[0] ?? null);
  });

  it("keeps a choice while it is installed, else the first one", () => {
    expect(currentHarness("codex", ["claude", "codex"])).toBe("codex");
    expect(currentHarness("codex", ["claude"])).toBe("claude");
    expect(currentHarness(null, [])).toBeNull();
  });

  it("loads nothing without an installed agent", async () => {
    const held = heldSource();
    const list = new ConversationsList({ machine: machine({ tools: ["git"] }), source: held.source, sessions: () => new Map(), onOpen: () => {}, open: createHistoryStore().openConversation });
    await list.load();
    expect(held.calls).toEqual([]);
  });
});

describe("loading", () => {
  it("asks for 30 with the trimmed search, pages with the cursor and drops repeated rows", async () => {
    const held = heldSource();
    const list = new ConversationsList({ machine: machine(), source: held.source, sessions: () => new Map(), onOpen: () => {}, open: createHistoryStore().openConversation });
    list.setSearch("  upload  ");
    const first = list.load();
    expect(list.list.get().rows).toBeNull();
    held.calls[0]!.answer({ sessions: rows("a", "b", "a"), cursor: "c1" });
    await first;
    expect(held.calls[0]!.options).toMatchObject({ limit: 30, cursor: null, query: "upload" });
    expect(list.list.get().rows?.map((row) => row.id)).toEqual(["a", "b"]);

    const more = list.load(true);
    expect(list.list.get().loadingMore).toBe(true);
    held.calls[1]!.answer({ sessions: rows("b", "c"), cursor: null });
    await more;
    expect(held.calls[1]!.options).toMatchObject({ cursor: "c1" });
    expect(list.list.get()).toMatchObject({ cursor: null, loadingMore: false });
    expect(list.list.get().rows?.map((row) => row.id)).toEqual(["a", "b", "c"]);
    list.dispose();
  });

  it("uses only the newest request's answer", async () => {
    const held = heldSource();
    const list = new ConversationsList({ machine: machine(), source: held.source, sessions: () => new Map(), onOpen: () => {}, open: createHistoryStore().openConversation });
    const older = list.load();
    const newer = list.load();
    held.calls[1]!.answer({ sessions: rows("new"), cursor: null });
    await newer;
    held.calls[0]!.answer({ sessions: rows("old"), cursor: "x" });
    await older;
    expect(list.list.get()).toMatchObject({ rows: [{ id: "new" }], cursor: null });
  });

  it("a failed load shows the message and an empty list; a failed show-more keeps the rows", async () => {
    const held = heldSource();
    const list = new ConversationsList({ machine: machine(), source: held.source, sessions: () => new Map(), onOpen: () => {}, open: createHistoryStore().openConversation });
    const first = list.load();
    held.calls[0]!.fail(new Error("That machine's runner is too old for this. Update the runner on it, then try again."));
    await first;
    expect(list.list.get()).toMatchObject({ rows: [], error: "That machine's runner is too old for this. Update the runner on it, then try again." });

    const again = list.load();
    expect(list.list.get().error).toBeNull();
    held.calls[1]!.answer({ sessions: rows("a"), cursor: "c" });
    await again;
    const more = list.load(true);
    held.calls[2]!.fail(new Error("The runner did not answer in time. It may be busy or stopped."));
    await more;
    expect(list.list.get()).toMatchObject({ rows: [{ id: "a" }], error: "The runner did not answer in time. It may be busy or stopped.", loadingMore: false });
  });

  it.each([
    [true, 250],
    [false, 700],
  ])("on this machine %s, searching waits %i ms after the last keystroke", async (thisMachine, delay) => {
    vi.useFakeTimers();
    const held = heldSource();
    const list = new ConversationsList({ machine: machine({ thisMachine }), source: held.source, sessions: () => new Map(), onOpen: () => {}, open: createHistoryStore().openConversation });
    list.setSearch("u");
    await vi.advanceTimersByTimeAsync(delay - 1);
    list.setSearch("up");
    await vi.advanceTimersByTimeAsync(delay - 1);
    expect(held.calls).toHaveLength(0);
    await vi.advanceTimersByTimeAsync(1);
    expect(held.calls.map((call) => call.options?.query)).toEqual(["up"]);
    list.dispose();
  });
});

describe("opening a row", () => {
  const running = (id: string, nativeId: string, fields: Partial<SessionRecord> = {}): SessionRecord => ({
    ...newSession(id),
    env: { sessionId: nativeId },
    ...fields,
  });

  it("switches to the session already running the conversation and reads nothing", async () => {
    const opened: string[] = [];
    const open = vi.fn();
    const sessions = new Map([
      ["ended", running("ended", "n1", { closed: true })],
      ["s-live", running("s-live", "n1")],
    ]);
    const list = new ConversationsList({ machine: machine(), source: heldSource().source, sessions: () => sessions, onOpen: (id) => opened.push(id), open });
    await list.openRow({ id: "n1" });
    expect(opened).toEqual(["s-live"]);
    expect(open).not.toHaveBeenCalled();
  });

  it("opens one row at a time with the tab's agent, and shows a failure under the row", async () => {
    let finish: (id: string) => void = () => {};
    const open = vi.fn((_source: unknown, row: ConversationRow, _place: unknown) =>
      row.id === "bad" ? Promise.reject(new Error("cannot read")) : new Promise<string>((resolve) => (finish = resolve)),
    );
    const opened: string[] = [];
    const list = new ConversationsList({
      machine: machine({ tools: ["codex"], thisMachine: true }),
      source: heldSource().source,
      sessions: () => new Map(),
      onOpen: (id) => opened.push(id),
      open,
    });
    const first = list.openRow({ id: "n1" });
    expect(list.list.get().openingId).toBe("n1");
    await list.openRow({ id: "n2" });
    expect(open).toHaveBeenCalledTimes(1);
    expect(open.mock.calls[0]![1]).toEqual({ id: "n1", harness: "codex" });
    expect(open.mock.calls[0]![2]).toEqual({ runnerId: "r1", runnerName: "build-box", thisMachine: true });
    finish("native:r1:codex:n1");
    await first;
    expect(opened).toEqual(["native:r1:codex:n1"]);

    await list.openRow({ id: "bad" });
    expect(list.list.get()).toMatchObject({ openingId: null, openError: { id: "bad", message: "cannot read" } });
  });
});

describe("age labels", () => {
  const now = Date.UTC(2026, 0, 10, 12);
  it.each([
    [now - 30_000, "now"],
    [now - 59_600, "1m"],
    [now - 90_000, "1m"],
    [now - 26 * 3600_000, "1d"],
    [now - 3 * 3600_000, "3h"],
    [Number.NaN, ""],
    ["not a date", ""],
  ])("%s → %s", (stamp, label) => {
    expect(relativeAge(stamp, now)).toBe(label);
  });
});
