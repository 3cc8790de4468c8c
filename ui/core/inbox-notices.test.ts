import { afterEach, describe, expect, it, vi } from "vitest";
import { createInboxStore, type InboxItem } from "./inbox";
import { startInboxNotices } from "./inbox-notices";
import { installStandInShell } from "./testing/stand-in-shell";

const question = (id: string, state = "unread", extra: Partial<InboxItem> = {}): InboxItem => ({
  id, kind: "question", state, title: `Question ${id}`, summary: null, source: { type: "question", id: `q_${id}` }, ...extra,
});

afterEach(() => {
  delete globalThis.__shell;
  vi.restoreAllMocks();
});

describe("startInboxNotices", () => {
  it("shows each unread question once, answerable, and nothing else of the Inbox", () => {
    const shell = installStandInShell({ notify_waiting: () => null });
    const inbox = createInboxStore();
    const stop = startInboxNotices(inbox, { answerInboxItem: vi.fn() }, new Set());
    inbox.setInboxItems([
      question("a", "unread", { deepLink: "/conversations/s_live", summary: "Pick one" }),
      question("read", "read"),
      { id: "appr", kind: "approval", state: "unread", source: { type: "approval", id: "ap" } },
      question("nosource", "unread", { source: null }),
    ]);
    inbox.setInboxItems([question("a", "unread", { deepLink: "/conversations/s_live", summary: "Pick one" }), question("b")]);
    expect(shell.calls.map((call) => call.args)).toEqual([
      { title: "Question a", body: "Pick one", sessionId: "s_live", requestId: "a", actionable: false, answerable: true, kind: "question" },
      { title: "Question b", body: "Answer here, or open Tarvel.", sessionId: "", requestId: "b", actionable: false, answerable: true, kind: "question" },
    ]);
    stop();
  });

  it("sends a typed answer through the Inbox's answer and tells how it went", async () => {
    const shell = installStandInShell({ notify_waiting: () => null });
    const inbox = createInboxStore();
    inbox.setInboxItems([question("a"), question("b")]);
    const answerInboxItem = vi.fn(async (item: InboxItem, _text: string) => (item.id === "a" ? null : "the server refused that"));
    const stop = startInboxNotices(inbox, { answerInboxItem }, new Set());
    shell.calls.length = 0;
    shell.emit(
      ["notification://reply", { sessionId: "", requestId: "a", text: "eu-west-1" }],
      ["notification://reply", { sessionId: "", requestId: "b", text: "no" }],
      ["notification://reply", { sessionId: "", requestId: "gone", text: "x" }],
      ["notification://reply", { sessionId: "", requestId: "a" }],
    );
    await vi.waitFor(() => expect(shell.calls).toHaveLength(3));
    expect(answerInboxItem.mock.calls.map(([item, text]) => [item.id, text])).toEqual([["a", "eu-west-1"], ["b", "no"]]);
    const told = shell.calls.map((call) => [call.args?.["title"], call.args?.["body"], call.args?.["kind"], call.args?.["requestId"]]);
    expect(told).toEqual(expect.arrayContaining([
      ["Answer sent", "Question a", "notice", null],
      ["Answer not sent", "the server refused that", "notice", null],
      ["Answer not sent", "That question is no longer in your Inbox.", "notice", null],
    ]));
    stop();
    expect(shell.listenerCount()).toBe(0);
  });

  it("keeps an answer typed before the Inbox was first read until that read", async () => {
    const shell = installStandInShell({ notify_waiting: () => null });
    const inbox = createInboxStore();
    const answerInboxItem = vi.fn(async (_item: InboxItem, _text: string) => null);
    const stop = startInboxNotices(inbox, { answerInboxItem }, new Set());
    shell.emit(["notification://reply", { sessionId: "", requestId: "a", text: "eu-west-1" }]);
    await Promise.resolve();
    expect(answerInboxItem).not.toHaveBeenCalled();
    inbox.setInboxItems([question("a")]);
    await vi.waitFor(() => expect(answerInboxItem).toHaveBeenCalledTimes(1));
    expect(answerInboxItem.mock.calls.map(([item, text]) => [item.id, text])).toEqual([["a", "eu-west-1"]]);
    await vi.waitFor(() => expect(shell.calls.map((call) => call.args?.["title"])).toContain("Answer sent"));
    stop();
  });
});
