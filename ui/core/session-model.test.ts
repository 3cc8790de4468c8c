import { describe, expect, it } from "vitest";
import {
  applySessionEvent,
  closeSession,
  endReasonText,
  formatResetTime,
  humanizeType,
  isWorking,
  MAX_ENTRIES,
  newSession,
  permissionModeLabels,
  permissionModes,
  resumedFromPayload,
  setPartial,
  visibleEntries,
  type SessionEvent,
  type SessionRecord,
  type TranscriptEntry,
} from "./session-model";

type Step = [type: string, payload?: Record<string, unknown> | null];

const AT = 1_700_000_000_123;

function ev(type: string, payload?: Record<string, unknown> | null, at: SessionEvent["at"] = AT): SessionEvent {
  return payload === undefined ? { type, at } : { type, at, payload };
}

function run(steps: Step[], start: SessionRecord = newSession("s-1")): SessionRecord {
  return steps.reduce((session, [type, payload]) => applySessionEvent(session, ev(type, payload)), start);
}

function lastEntry(session: SessionRecord): TranscriptEntry | undefined {
  return session.entries.at(-1);
}

function deepFreeze<T>(value: T): T {
  if (value !== null && typeof value === "object") {
    for (const item of Object.values(value)) deepFreeze(item);
    Object.freeze(value);
  }
  return value;
}

describe("newSession", () => {
  it("starts open, idle and empty", () => {
    expect(newSession("job-7")).toEqual({
      id: "job-7",
      closed: false,
      env: {},
      entries: [],
      todos: [],
      pendingPermission: null,
      pendingQuestion: null,
      busy: false,
      error: null,
    });
  });
});

describe("the transcript cap", () => {
  it("drops the oldest entry at the 1501st, keeping 1500", () => {
    let session = newSession("s");
    for (let n = 1; n <= MAX_ENTRIES; n++) session = applySessionEvent(session, ev("agent:text", { text: `#${n}` }));
    expect(session.entries).toHaveLength(1500);
    expect(session.entries[0]).toMatchObject({ text: "#1" });

    session = applySessionEvent(session, ev("agent:text", { text: "#1501" }));
    expect(session.entries).toHaveLength(1500);
    expect(session.entries[0]).toMatchObject({ text: "#2" });
    expect(lastEntry(session)).toMatchObject({ text: "#1501" });
  });
});

describe("applySessionEvent: entries", () => {
  // [case, events, the last entry exactly, fields of the record]
  const cases: Array<[string, Step[], TranscriptEntry | undefined, Partial<SessionRecord>]> = [
    ["agent text", [["agent:text", { text: "**Done**" }]], { kind: "text", at: AT, text: "**Done**" }, { busy: true }],
    ["agent text that is not a string", [["agent:text", { text: 42 }]], { kind: "text", at: AT, text: "" }, { busy: true }],
    ["thinking", [["agent:thinking", { text: "hmm" }]], { kind: "thinking", at: AT, text: "hmm" }, { busy: true }],
    ["a user message with a sender", [["user:message", { text: "go", from: "Ana" }]],
      { kind: "user", at: AT, text: "go", from: "Ana" }, { busy: true }],
    ["a user message with an empty sender", [["user:message", { text: "go", from: "" }]],
      { kind: "user", at: AT, text: "go" }, { busy: true }],
    ["a plan", [["agent:todos", { todos: [{ content: "a", status: "pending" }] }]],
      { kind: "todos", at: AT, todos: [{ content: "a", status: "pending" }] },
      { busy: true, todos: [{ content: "a", status: "pending" }] }],
    ["a plan that is not a list", [["agent:todos", { todos: "nope" }]], { kind: "todos", at: AT, todos: [] }, { todos: [] }],
    ["a bare tool call", [["agent:tool", {}]], { kind: "tool", at: AT, tool: "tool", toolUseId: null }, { busy: true }],
    ["a tool call with detail and edit",
      [["agent:tool", { tool: "Edit", detail: "a.ts", toolUseId: "tu1", edit: { path: "a.ts", before: "x", after: "y" } }]],
      { kind: "tool", at: AT, tool: "Edit", detail: "a.ts", toolUseId: "tu1", edit: { path: "a.ts", before: "x", after: "y" } },
      { busy: true }],
    ["a tool result", [["agent:tool_result", { toolUseId: "tu1", isError: true, detail: "exit 1" }]],
      { kind: "tool_result", at: AT, toolUseId: "tu1", isError: true, detail: "exit 1" }, { busy: true }],
    ["a tool result whose isError is only truthy", [["agent:tool_result", { isError: "true", detail: "" }]],
      { kind: "tool_result", at: AT, toolUseId: null, isError: false }, { busy: true }],
    ["a permission request with defaults", [["agent:text", { text: "x" }], ["permission:request", { requestId: "r1" }]],
      { kind: "permission", at: AT, permission: { requestId: "r1", tool: "unknown", note: null, at: AT } },
      { busy: false, pendingPermission: { requestId: "r1", tool: "unknown", note: null, at: AT } }],
    ["a permission request in full", [["permission:request", { requestId: "r1", tool: "Bash", detail: "rm -rf build", note: "risky" }]],
      { kind: "permission", at: AT, permission: { requestId: "r1", tool: "Bash", detail: "rm -rf build", note: "risky", at: AT } },
      { pendingPermission: { requestId: "r1", tool: "Bash", detail: "rm -rf build", note: "risky", at: AT } }],
    ["a decision with behavior allow", [["permission:request", { requestId: "r1" }], ["permission:decision", { requestId: "r1", behavior: "allow" }]],
      { kind: "decision", at: AT, requestId: "r1", text: "Approved" }, { pendingPermission: null, busy: true }],
    ["a decision with decision deny and no behavior", [["permission:request", { requestId: "r1" }], ["permission:decision", { requestId: "r1", decision: "deny" }]],
      { kind: "decision", at: AT, requestId: "r1", text: "Denied" }, { pendingPermission: null }],
    ["a decision with neither", [["permission:request", { requestId: "r1" }], ["permission:resolved", { requestId: "r1" }]],
      { kind: "decision", at: AT, requestId: "r1", text: "resolved" }, { pendingPermission: null }],
    ["behavior wins over decision and an unknown verdict is shown as it is",
      [["permission:decision", { requestId: "r1", behavior: "allow_always", decision: "deny" }]],
      { kind: "decision", at: AT, requestId: "r1", text: "allow_always" }, {}],
    ["a decision for another request leaves the pending one",
      [["permission:request", { requestId: "r1" }], ["permission:decision", { requestId: "r2", behavior: "allow" }]],
      { kind: "decision", at: AT, requestId: "r2", text: "Approved" },
      { pendingPermission: { requestId: "r1", tool: "unknown", note: null, at: AT } }],
    ["a decision after the session closed does not make it busy",
      [["permission:request", { requestId: "r1" }], ["session:closed", {}], ["permission:decision", { requestId: "r1", behavior: "deny" }]],
      { kind: "decision", at: AT, requestId: "r1", text: "Denied" }, { busy: false, closed: true }],
    ["a question", [["question:request", { requestId: "q1", questions: [{ question: "Which?", options: [{ label: "A" }], multiSelect: false }] }]],
      { kind: "question", at: AT, question: { requestId: "q1", questions: [{ question: "Which?", options: [{ label: "A" }], multiSelect: false }], at: AT } },
      { busy: false }],
    ["a question whose questions are not a list", [["question:request", { requestId: "q1", questions: { a: 1 } }]],
      { kind: "question", at: AT, question: { requestId: "q1", questions: [], at: AT } }, {}],
    ["answers as an object", [["question:request", { requestId: "q1" }], ["question:answered", { requestId: "q1", answers: { "Which?": "A", "Why?": "B" } }]],
      { kind: "decision", at: AT, requestId: "q1", text: "Answered: A, B" }, { pendingQuestion: null, busy: true }],
    ["answers as a list", [["question:decision", { requestId: "q1", answers: ["x", "y"] }]],
      { kind: "decision", at: AT, requestId: "q1", text: "Answered: x, y" }, {}],
    ["no answers", [["question:answered", { requestId: "q1" }]],
      { kind: "decision", at: AT, requestId: "q1", text: "Answered: answered" }, {}],
    ["answers of another kind", [["question:answered", { requestId: "q1", answers: 5 }]],
      { kind: "decision", at: AT, requestId: "q1", text: "Answered: answered" }, {}],
    ["a failed turn", [["agent:text", { text: "x" }], ["turn:result", { isError: true, error: "boom", costUsd: 0.12, durationMs: 900 }]],
      { kind: "turn", at: AT, isError: true, error: "boom", costUsd: 0.12, durationMs: 900 }, { busy: false }],
    ["a turn with wrongly typed numbers and an error text but no isError",
      [["turn:result", { error: "ignored", costUsd: "0.1", durationMs: null }]],
      { kind: "turn", at: AT, isError: false, error: null, costUsd: null, durationMs: null }, {}],
    ["a refused gate switch without an error",
      [["control:failed", { op: "set_permission_mode", mode: "bypassPermissions" }]],
      { kind: "notice", at: AT, level: "warn",
        text: "Couldn't switch the gate to bypassPermissions — refused by the harness. Start a new session with that gate instead." },
      { gateRefused: "bypassPermissions" }],
    ["a refused gate switch with an error and no mode",
      [["control:failed", { op: "set_permission_mode", error: "not allowed in CI" }]],
      { kind: "notice", at: AT, level: "warn",
        text: "Couldn't switch the gate to that mode — not allowed in CI. Start a new session with that gate instead." }, {}],
    ["another failed op", [["control:failed", { op: "interrupt", error: "no turn running" }]],
      { kind: "notice", at: AT, level: "warn", text: "Couldn't interrupt — no turn running" }, {}],
    ["a failed control without op", [["control:failed", {}]],
      { kind: "notice", at: AT, level: "warn", text: "Couldn't control — refused by the harness" }, {}],
    ["a lifted usage limit", [["rate:limit", { status: "allowed", resetsAt: 1_800_000_000 }]],
      { kind: "notice", at: AT, level: "info", text: "Usage limit lifted" }, {}],
    ["a usage limit that resets at 0", [["rate:limit", { status: "rejected", resetsAt: 0 }]],
      { kind: "notice", at: AT, level: "warn", text: "Usage limit reached" }, {}],
    ["a usage limit that resets at a text", [["rate:limit", { resetsAt: "tomorrow morning" }]],
      { kind: "notice", at: AT, level: "warn", text: "Usage limit reached — resets tomorrow morning" }, {}],
    ["a closing session", [["session:closing", { reason: "idle_timeout" }]],
      { kind: "notice", at: AT, level: "warn", text: "Idle too long" }, { closed: false }],
    ["a closing session without reason", [["session:closing", {}]],
      { kind: "notice", at: AT, level: "warn", text: "Closing" }, {}],
    // An empty text is a value: the defaults stand in only for what is missing or not a text.
    ["a tool call with an empty name", [["agent:tool", { tool: "" }]], { kind: "tool", at: AT, tool: "", toolUseId: null }, {}],
    ["a permission request for an empty tool", [["permission:request", { requestId: "r1", tool: "" }]],
      { kind: "permission", at: AT, permission: { requestId: "r1", tool: "", note: null, at: AT } }, {}],
    ["a decision with an empty behavior", [["permission:decision", { requestId: "r1", behavior: "", decision: "deny" }]],
      { kind: "decision", at: AT, requestId: "r1", text: "" }, {}],
    ["a failed control with an empty op and error", [["control:failed", { op: "", error: "" }]],
      { kind: "notice", at: AT, level: "warn", text: "Couldn't  — " }, {}],
    ["a refused gate switch to an empty mode, which names no gate to restart with",
      [["control:failed", { op: "set_permission_mode", mode: "bypassPermissions" }], ["control:failed", { op: "set_permission_mode", mode: "", error: "no" }]],
      { kind: "notice", at: AT, level: "warn", text: "Couldn't switch the gate to  — no. Start a new session with that gate instead." },
      { gateRefused: "bypassPermissions" }],
    ["a closing session with an empty reason", [["session:closing", { reason: "" }]], { kind: "notice", at: AT, level: "warn", text: "" }, {}],
    ["an unknown event", [["tool:progress_update", { pct: 5 }]],
      { kind: "notice", at: AT, level: "info", text: "Progress update", raw: "tool:progress_update" }, {}],
  ];

  it.each(cases)("%s", (_name, steps, entry, fields) => {
    const session = run(steps);
    expect(lastEntry(session)).toEqual(entry);
    expect(session).toMatchObject(fields);
  });

  const closings: Array<[string, Record<string, unknown>, string, string | null]> = [
    ["no reason", {}, "Session ended · Ended normally", null],
    ["an empty reason", { reason: "" }, "Session ended · ", null],
    ["a reason that is not a text", { reason: 7 }, "Session ended · Ended normally", null],
    ["idle_timeout", { reason: "idle_timeout" }, "Session ended · Idle too long", "idle_timeout"],
    ["cancelled", { reason: "cancelled" }, "Session ended · You cancelled it", "cancelled"],
    ["harness_exit", { reason: "harness_exit" }, "Session ended · The agent process exited", "harness_exit"],
    ["a reason this program does not know", { reason: "some_new_reason" }, "Session ended · Some new reason", "some_new_reason"],
  ];

  it.each(closings)("a closed session with %s", (_name, payload, text, reason) => {
    const open = run([["permission:request", { requestId: "r1" }], ["question:request", { requestId: "q1" }], ["agent:text", { text: "x" }]]);
    const session = applySessionEvent(open, ev("session:closed", payload));
    expect(lastEntry(session)).toEqual({ kind: "notice", at: AT, level: "info", text });
    expect(session).toMatchObject({ closed: true, busy: false, closeReason: reason, pendingPermission: null, pendingQuestion: null });
  });
});

describe("applySessionEvent: decisions are not recorded twice", () => {
  it("a resolved after a decision for the same request adds no entry but still clears the request", () => {
    // The decision can reach the page before the request it answers.
    const session = run([
      ["permission:decision", { requestId: "r1", behavior: "allow" }],
      ["permission:request", { requestId: "r1", tool: "Bash" }],
      ["permission:resolved", { requestId: "r1" }],
    ]);
    expect(session.pendingPermission).toBeNull();
    expect(session.entries.map((entry) => entry.kind)).toEqual(["decision", "permission"]);
  });

  it("a decision without request id is recorded every time", () => {
    const session = run([["permission:decision", { behavior: "allow" }], ["permission:resolved", {}]]);
    expect(session.entries.map((entry) => (entry.kind === "decision" ? entry.text : entry.kind))).toEqual(["Approved", "resolved"]);
  });

  it("answers are recorded every time", () => {
    const session = run([["question:answered", { requestId: "q1", answers: ["A"] }], ["question:decision", { requestId: "q1", answers: ["A"] }]]);
    expect(session.entries.filter((entry) => entry.kind === "decision")).toHaveLength(2);
  });
});

describe("applySessionEvent: the agent's environment", () => {
  it("takes what session:started reports, and copies present keys even when null", () => {
    const session = run([
      ["session:started", {
        harness: "codex", sessionId: "native-1", model: "m-1", permissionMode: "default", cwd: "/w", store: "user",
        storeNote: "lives in your history", gateEnforced: false, tools: ["Read", "Bash"], mcpServers: [{ name: "git", status: "ok" }],
      }],
      ["session:env", { model: null, permissionMode: "plan", cwd: "/elsewhere" }],
    ]);
    expect(session.env).toEqual({
      harness: "codex", sessionId: "native-1", model: null, permissionMode: "plan", cwd: "/w", store: "user",
      storeNote: "lives in your history", gateEnforced: false, tools: ["Read", "Bash"], mcpServers: [{ name: "git", status: "ok" }],
    });
    expect(session.entries).toEqual([]);
  });

  const harnesses: Array<[string, Record<string, unknown>, Record<string, unknown>]> = [
    ["a new harness replaces the old", { harness: "opencode" }, { harness: "opencode" }],
    ["an empty harness unsets it", { harness: "" }, {}],
    ["a harness that is not a string unsets it", { harness: 3 }, {}],
    ["no harness key keeps it", { model: "m" }, { harness: "claude", model: "m" }],
    ["wrongly typed flags and lists are not taken", { gateEnforced: "no", tools: "Read", mcpServers: {} }, { harness: "claude" }],
  ];

  it.each(harnesses)("%s", (_name, payload, env) => {
    expect(run([["session:started", { harness: "claude" }], ["session:started", payload]]).env).toEqual(env);
  });
});

describe("applySessionEvent: streamed text and purity", () => {
  it("every event ends a streamed fragment", () => {
    const streaming = setPartial(newSession("s"), { kind: "text", text: "Hel" });
    expect(applySessionEvent(streaming, ev("session:env", { model: "m" })).partial).toBeNull();
    expect(applySessionEvent(streaming, ev("some:thing")).partial).toBeNull();
  });

  it("never changes the record or event it is given", () => {
    const steps: Step[] = [
      ["session:started", { harness: "claude", tools: ["Read"] }],
      ["permission:request", { requestId: "r1" }],
      ["permission:decision", { requestId: "r1", behavior: "allow" }],
      ["question:request", { requestId: "q1", questions: [] }],
      ["question:answered", { requestId: "q1", answers: { a: "b" } }],
      ["control:failed", { op: "set_permission_mode", mode: "plan" }],
      ["agent:todos", { todos: [] }],
      ["session:closed", { reason: "closed" }],
    ];
    let session = deepFreeze(setPartial(newSession("s"), { kind: "thinking", text: "…" }));
    for (const [type, payload] of steps) {
      const event = deepFreeze(ev(type, payload));
      const before = JSON.stringify(session);
      const next = applySessionEvent(session, event);
      expect(JSON.stringify(session)).toBe(before);
      expect(next).not.toBe(session);
      session = deepFreeze(next);
    }
    expect(session.entries).toHaveLength(7);
  });

  const malformed: Array<[string, unknown]> = [
    ["no payload", { type: "agent:tool", at: AT }],
    ["a null payload", { type: "permission:request", at: AT, payload: null }],
    ["a payload that is a text", { type: "question:request", at: AT, payload: "q" }],
    ["a payload that is a list", { type: "session:started", at: AT, payload: [1, 2] }],
    ["no type", { at: AT, payload: {} }],
    ["a type that is not a string", { type: 7, payload: {} }],
    ["no time", { type: "agent:text", payload: { text: "hi" } }],
    ["wrongly typed fields", { type: "permission:decision", payload: { requestId: 9, behavior: {}, decision: [] } }],
    ["wrongly typed reason", { type: "session:closed", payload: { reason: { code: 1 } } }],
    ["wrongly typed resetsAt", { type: "rate:limit", payload: { resetsAt: { at: 1 } } }],
  ];

  it.each(malformed)("an event with %s does not throw", (_name, event) => {
    const start = run([["permission:request", { requestId: "r1" }]]);
    expect(() => applySessionEvent(start, event as SessionEvent)).not.toThrow();
    const after = applySessionEvent(start, event as SessionEvent);
    expect(after.id).toBe("s-1");
    expect(after.entries.length).toBeGreaterThanOrEqual(start.entries.length);
  });

  it("an entry without a time carries null, and a text time as given", () => {
    expect(lastEntry(applySessionEvent(newSession("s"), { type: "agent:text", payload: { text: "a" } }))?.at).toBeNull();
    expect(lastEntry(applySessionEvent(newSession("s"), ev("agent:text", { text: "a" }, "2025-01-02T03:04:05Z")))?.at).toBe(
      "2025-01-02T03:04:05Z",
    );
  });
});

describe("session operations", () => {
  const closes: Array<[string, SessionRecord, string | null | undefined, string]> = [
    ["keeps a reason it already has", { ...newSession("s"), closeReason: "idle_timeout" }, "cancelled", "idle_timeout"],
    ["takes the given reason", newSession("s"), "cancelled", "cancelled"],
    ["falls back to ended", { ...newSession("s"), closeReason: "" }, "", "ended"],
    ["falls back to ended without a reason", newSession("s"), undefined, "ended"],
  ];

  it.each(closes)("closeSession %s", (_name, start, reason, expected) => {
    const open = { ...run([["permission:request", { requestId: "r" }], ["question:request", { requestId: "q" }]], start), busy: true };
    const closed = closeSession(setPartial(open, { kind: "text", text: "x" }), reason);
    expect(closed).toMatchObject({ closed: true, busy: false, partial: null, pendingPermission: null, pendingQuestion: null, closeReason: expected });
  });

  it("closeSession returns a closed session unchanged", () => {
    const closed = run([["session:closed", { reason: "closed" }]]);
    expect(closeSession(closed, "cancelled")).toBe(closed);
  });

  it("setPartial replaces and clears the fragment, but never on a closed session", () => {
    const open = setPartial(newSession("s"), { kind: "text", text: "He" });
    expect(setPartial(open, { kind: "text", text: "Hello" }).partial).toEqual({ kind: "text", text: "Hello" });
    expect(setPartial(open, null).partial).toBeNull();
    const closed = run([["session:closed", {}]]);
    expect(setPartial(closed, { kind: "text", text: "late" })).toBe(closed);
  });

  const working: Array<[string, SessionRecord, boolean]> = [
    ["idle", newSession("s"), false],
    ["busy", { ...newSession("s"), busy: true }, true],
    ["streaming", setPartial(newSession("s"), { kind: "thinking", text: "…" }), true],
    ["busy but closed", { ...newSession("s"), busy: true, closed: true }, false],
  ];

  it.each(working)("isWorking when %s is %s", (_name, session, expected) => {
    expect(isWorking(session)).toBe(expected);
  });

  it("visibleEntries adds the fragment as a last entry while the session is open", () => {
    const session = setPartial(run([["agent:text", { text: "one" }]]), { kind: "text", text: "tw" });
    expect(visibleEntries(session)).toEqual([{ kind: "text", at: AT, text: "one" }, { kind: "text", text: "tw" }]);
    expect(visibleEntries({ ...session, closed: true })).toEqual([{ kind: "text", at: AT, text: "one" }]);
    expect(visibleEntries(newSession("s"))).toEqual([]);
  });
});

describe("texts", () => {
  const humanized: Array<[string, string]> = [
    ["idle_timeout", "Idle timeout"],
    ["tool:progress-update", "Progress update"],
    ["tool:progress_update", "Progress update"],
    ["Session:CLOSED", "CLOSED"],
    ["a:b:c", "B c"],
    ["plain", "Plain"],
    ["x:", "x:"],
    ["___", "___"],
    ["", ""],
  ];

  it.each(humanized)("humanizeType(%j) is %j", (input, expected) => {
    expect(humanizeType(input)).toBe(expected);
  });

  const reasons: Array<[string, string]> = [
    ["closed", "Ended normally"],
    ["idle_timeout", "Idle too long"],
    ["cancelled", "You cancelled it"],
    ["harness_exit", "The agent process exited"],
    ["some_new_reason", "Some new reason"],
    ["toString", "ToString"],
  ];

  it.each(reasons)("endReasonText(%j) is %j", (code, expected) => {
    expect(endReasonText(code)).toBe(expected);
  });

  it("lists the seven gate modes in order, each with its label", () => {
    expect(permissionModes.map((mode) => [mode, permissionModeLabels[mode]])).toEqual([
      ["plan", "Plan only — changes nothing"],
      ["manual", "Ask about everything"],
      ["default", "Ask unless already allowed"],
      ["acceptEdits", "Edits go through, commands ask"],
      ["auto", "Auto-approve safe, ask on risky"],
      ["dontAsk", "Stop asking"],
      ["bypassPermissions", "No gate at all"],
    ]);
  });
});

describe("formatResetTime", () => {
  const nothing: Array<[string, unknown]> = [
    ["zero", 0],
    ["a negative number", -5],
    ["an empty text", ""],
    ["null", null],
    ["an object", { at: 1 }],
    ["a time beyond any date", 1e20],
  ];

  it.each(nothing)("gives nothing for %s", (_name, value) => {
    expect(formatResetTime(value)).toBeUndefined();
  });

  it.each(["after lunch", "0", "-3"])("gives the text %j, which is no time, back as it is", (value) => {
    expect(formatResetTime(value)).toBe(value);
  });

  it("reads seconds and milliseconds alike, and shows hour and two-digit minutes of the local clock", () => {
    const local = new Date(2025, 5, 14, 15, 5, 30); // 15:05:30 here, whatever the time zone
    const seconds = Math.floor(local.getTime() / 1000);
    const shown = formatResetTime(seconds);
    expect(shown).toMatch(/^(3|15)[:.]05\b/);
    expect(formatResetTime(local.getTime())).toBe(shown);
    expect(formatResetTime(String(seconds))).toBe(shown);
  });
});

describe("resumedFromPayload", () => {
  const payloads: Array<[string, unknown, ReturnType<typeof resumedFromPayload>]> = [
    ["no resume id", { cwd: "/w" }, null],
    ["an empty resume id", { resumeSessionId: "" }, null],
    ["a resume id that is not a string", { resumeSessionId: 5 }, null],
    ["not an object", "x", null],
    ["only a resume id", { resumeSessionId: "n1" }, { harness: "claude", nativeId: "n1", cwd: null, attached: false }],
    ["cwd before resumeCwd", { resumeSessionId: "n1", cwd: "/a", resumeCwd: "/b", harness: "codex", nativeAttach: true },
      { harness: "codex", nativeId: "n1", cwd: "/a", attached: true }],
    ["resumeCwd when cwd is no text", { resumeSessionId: "n1", cwd: 4, resumeCwd: "/b", nativeAttach: "yes" },
      { harness: "claude", nativeId: "n1", cwd: "/b", attached: false }],
  ];

  it.each(payloads)("%s", (_name, payload, expected) => {
    expect(resumedFromPayload(payload)).toEqual(expected);
  });
});
