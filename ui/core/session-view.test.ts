import { describe, expect, it } from "vitest";
import type { HistoryEntry } from "./conversation-history";
import { newSession, type SessionRecord, type TranscriptEntry } from "./session-model";
import {
  approveRefusal,
  bannersOf,
  carriedEntries,
  chatCommandAnswer,
  endedFooter,
  envChips,
  harnessOf,
  mayReadHistory,
  nativeIdOf,
  openElsewhere,
  READ_ONLY_BANNER,
  rightsOf,
  shownEntries,
  SIGNED_OUT_BANNER,
  stateChip,
} from "./session-view";

function session(change: Partial<SessionRecord> = {}): SessionRecord {
  return { ...newSession("s1"), ...change };
}
const permission = { requestId: "p1", tool: "Bash", note: null, at: null };
const said = (text: string): TranscriptEntry => ({ kind: "text", text, at: null });

describe("rights", () => {
  it.each([
    ["signed out", {}, false, { steer: false, approve: false, stop: false }],
    ["no access record", {}, true, { steer: true, approve: true, stop: true }],
    ["watch only", { access: { guide: false, approve: false, stop: false } }, true, { steer: false, approve: false, stop: false }],
    ["may approve only", { access: { guide: false, stop: false } }, true, { steer: false, approve: true, stop: false }],
  ])("%s", (_name, change, signedIn, expected) => {
    expect(rightsOf(session(change), signedIn)).toEqual(expected);
  });
});

describe("derived values", () => {
  it.each([
    [{ env: { sessionId: "n1" } }, "n1"],
    [{ resumedFrom: { harness: "codex", nativeId: "n2", cwd: null, attached: false } }, "n2"],
    [{ env: { sessionId: "" } }, null],
  ])("native id %#", (change, expected) => {
    expect(nativeIdOf(session(change))).toBe(expected);
  });

  it.each([
    [{ local: true as const }, "me", [], true],
    [{ runnerId: "me" }, "me", [], true],
    [{ runnerId: "r2" }, "me", [{ id: "r2", mine: true }], true],
    [{ runnerId: "r2" }, "me", [{ id: "r2", mine: false }], false],
    [{ runnerId: null }, null, [], false],
  ])("may read history %#", (change, local, runners, expected) => {
    expect(mayReadHistory(session(change), local, runners)).toBe(expected);
  });

  it.each([
    [{ native: { live: true } }, true],
    [{ failureCode: "conversation_live" }, true],
    [{ native: { live: false } }, false],
  ])("open elsewhere %#", (change, expected) => {
    expect(openElsewhere(session(change))).toBe(expected);
  });

  it.each([
    [{ env: { harness: "claude" } }, undefined],
    [{ env: { harness: "codex" } }, "codex"],
    [{ resumedFrom: { harness: "opencode", nativeId: "n", cwd: null, attached: false } }, "opencode"],
  ])("harness to send %#", (change, expected) => {
    expect(harnessOf(session(change))).toBe(expected);
  });
});

describe("header", () => {
  it.each([
    ["opened, live elsewhere", { native: { live: true } }, false, "Open elsewhere"],
    ["opened, not running", { native: {}, env: { harness: "codex" } }, false, "Codex · not running"],
    ["ended with a reason", { closed: true, closeReason: "done" }, false, "Ended · done"],
    ["ended", { closed: true }, true, "Ended"],
    ["ending", {}, true, "Ending…"],
    ["waiting", { pendingPermission: permission, busy: true }, false, "Waiting on you"],
    ["working", { busy: true }, false, "Working…"],
    ["live", {}, false, "Live"],
  ])("state chip: %s", (_name, change, ending, expected) => {
    expect(stateChip(session(change), ending).text).toBe(expected);
  });

  it("shows only the environment chips it knows, with their hover texts", () => {
    const chips = envChips(
      session({
        env: {
          model: "opus",
          tools: ["Bash", "Read"],
          mcpServers: [{ name: "gh", status: "connected" }, { name: "db" }],
          store: "user",
        },
      }),
    );
    expect(chips).toEqual([
      { label: "model", value: "opus" },
      { label: "tools", value: "2", title: "Bash, Read" },
      { label: "mcp", value: "2", title: "gh: connected, db" },
      {
        label: "settings",
        value: "yours",
        title: "This session is in your own Claude history. Your allow rules, hooks and MCP servers apply, so some tools won't ask.",
      },
    ]);
  });
});

describe("banners", () => {
  it.each([
    ["signed out", {}, false, [SIGNED_OUT_BANNER]],
    [
      "error, store note, gate not enforced, in order",
      { error: "boom", env: { storeNote: "note", gateEnforced: false, harness: "codex" } },
      true,
      ["boom", "note", "Codex's own settings decide which tools ask here. Tarvel can't add approvals to it."],
    ],
    ["the store note goes once ended", { closed: true, env: { storeNote: "note", gateEnforced: false } }, true, []],
    ["live elsewhere", { native: { live: true } }, true, [READ_ONLY_BANNER]],
    ["watching a named machine", { access: { guide: false }, runnerName: "box" }, true, ["Shared with you to watch. Steering stays with whoever owns it on box."]],
    ["watching, may not approve", { access: { guide: false, approve: false } }, true, ["Shared with you to watch. Steering and approving stays with its owner."]],
  ])("%s", (_name, change, signedIn, expected) => {
    expect(bannersOf(session(change), signedIn).map((banner) => banner.text)).toEqual(expected);
  });

  it.each([
    [{ runnerName: "box", access: { approve: false } }, true, "Only whoever owns this session on box can approve this — it runs on their machine."],
    [{ access: { approve: false } }, true, "Only the owner can approve this — it runs on their machine."],
    [{ access: { approve: false } }, false, null],
    [{}, true, null],
  ])("approval refusal %#", (change, signedIn, expected) => {
    expect(approveRefusal(session(change), signedIn)).toBe(expected);
  });
});

describe("chat commands", () => {
  it.each([
    ["/login", { runnerId: "r2", runnerName: "build-box" }, "Claude sign-in isn't a chat command — it lives on the machine's own page. Open build-box → Machine controls → Sign in, then resume this session."],
    ["/LOGOUT now", {}, "Claude sign-in isn't a chat command — it lives in this machine's settings. Open Settings for this machine → Host tools to sign in, then resume this session."],
    ["/login", { runnerId: "me", runnerName: "laptop" }, "Claude sign-in isn't a chat command — it lives in this machine's settings. Open Settings for laptop → Host tools to sign in, then resume this session."],
    ["/status", { runnerName: "box" }, "Session status is in the header — model, gate and tool count — and box's health is on its machine row."],
    ["/compact", {}, null],
    ["hello /login", {}, null],
  ])("%s %#", (draft, change, expected) => {
    expect(chatCommandAnswer(draft, session(change), "me")).toBe(expected);
  });
});

describe("what the transcript shows", () => {
  const history: HistoryEntry = { entries: [said("old")], harness: "claude", nativeId: "n", runnerId: null, thisMachine: true, cursor: null };

  it("puts the history, then a resumed session's task, then its own entries and the streamed part", () => {
    const resumed = session({
      task: "go on",
      resumedFrom: { harness: "claude", nativeId: "n", cwd: null, attached: false },
      entries: [said("new")],
      partial: { kind: "text", text: "stre" },
    });
    const shown = shownEntries(resumed, history);
    expect(shown.entries.map((entry) => [entry.kind, (entry as { text: string }).text])).toEqual([
      ["text", "old"],
      ["user", "go on"],
      ["text", "new"],
      ["text", "stre"],
    ]);
    expect(shown.partialFrom).toBe(3);
  });

  it("leaves out the task of a resumed session that failed", () => {
    const failed = session({ task: "go on", failureCode: "x", resumedFrom: { harness: "claude", nativeId: "n", cwd: null, attached: false } });
    expect(shownEntries(failed, undefined).entries).toEqual([]);
  });

  it.each([
    ["a session with a task and a native id carries its task", { task: "do it", env: { sessionId: "n" }, entries: [said("new")] }, ["old", "do it", "new"]],
    ["without a native id, no task", { task: "do it", entries: [said("new")] }, ["old", "new"]],
    ["an opened conversation carries no task", { task: "do it", native: {}, env: { sessionId: "n" }, entries: [said("new")] }, ["old", "new"]],
  ])("carrying over: %s", (_name, change, expected) => {
    expect(carriedEntries(session(change), history).map((entry) => (entry as { text: string }).text)).toEqual(expected);
  });
});

describe("the footer of an ended session", () => {
  it.each([
    ["no native id: only the ended line", { closed: true }, { ended: true }],
    ["a session with a native id resumes", { closed: true, env: { sessionId: "n" } }, { ended: false, resume: "Resume session", fork: false, close: false }],
    ["an opened conversation continues here and closes", { native: {}, env: { sessionId: "n" } }, { ended: false, resume: "Continue here", fork: false, close: true }],
    ["a conversation the server found live elsewhere forks", { closed: true, failureCode: "conversation_live", env: { sessionId: "n" } }, { ended: false, resume: null, fork: true, close: false }],
  ])("%s", (_name, change, expected) => {
    expect(endedFooter(session(change))).toEqual(expected);
  });

  it("an opened conversation live elsewhere: Open elsewhere, the read-only banner, Fork and no Continue here", () => {
    const live = session({ native: { live: true }, env: { sessionId: "n" }, closed: true });
    expect(stateChip(live, false).text).toBe("Open elsewhere");
    expect(bannersOf(live, true).map((banner) => banner.text)).toContain(READ_ONLY_BANNER);
    expect(endedFooter(live)).toEqual({ ended: false, resume: null, fork: true, close: true });
  });
});
