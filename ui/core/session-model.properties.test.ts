import fc from "fast-check";
import { describe, expect, it } from "vitest";
import {
  applySessionEvent,
  MAX_ENTRIES,
  newSession,
  type SessionEvent,
  type SessionRecord,
  type TranscriptEntry,
} from "./session-model";

const KINDS = new Set([
  "text", "thinking", "user", "todos", "tool", "tool_result", "permission", "question", "decision", "turn", "notice",
]);
const TYPES = [
  "session:started", "session:env", "agent:text", "agent:thinking", "user:message", "agent:todos", "agent:tool",
  "agent:tool_result", "permission:request", "permission:decision", "permission:resolved", "question:request",
  "question:decision", "question:answered", "turn:result", "control:failed", "rate:limit", "session:closing",
  "session:closed",
];

// Payloads mix the fields the reducer reads with values of every kind; request ids collide often.
const value = fc.oneof(
  fc.string({ maxLength: 10 }),
  fc.integer(),
  fc.double(),
  fc.boolean(),
  fc.constant(null),
  fc.anything({ maxDepth: 2 }),
);
const fields = fc.record(
  {
    requestId: fc.constantFrom("r1", "r2", ""),
    behavior: fc.constantFrom("allow", "deny", "allow_always"),
    text: value, tool: value, detail: value, toolUseId: value, isError: value, todos: value, reason: value,
    harness: value, model: value, permissionMode: value, questions: value, answers: value, op: value, mode: value,
    status: value, resetsAt: value, costUsd: value, durationMs: value, edit: value, from: value,
  },
  { requiredKeys: ["requestId"] },
);
const payload = fc.oneof({ weight: 4, arbitrary: fields }, { weight: 1, arbitrary: fc.anything({ maxDepth: 2 }) });
// Requests and decisions often, so that one request meets several decisions.
const type = fc.oneof(
  {
    weight: 2,
    arbitrary: fc.constantFrom("permission:request", "permission:decision", "permission:resolved", "question:decision"),
  },
  { weight: 3, arbitrary: fc.constantFrom(...TYPES) },
  { weight: 1, arbitrary: fc.string({ maxLength: 12 }) },
);
const event: fc.Arbitrary<SessionEvent> = fc.record(
  {
    type,
    at: fc.oneof(fc.integer(), fc.string({ maxLength: 6 }), fc.constant(null)),
    payload,
  },
  { requiredKeys: ["type"] },
) as fc.Arbitrary<SessionEvent>;

/** Frozen all the way down, so a reducer that changes what it was given throws. */
function frozen<T>(value: T): T {
  if (value !== null && typeof value === "object" && !Object.isFrozen(value)) {
    Object.freeze(value);
    for (const item of Object.values(value)) frozen(item);
  }
  return value;
}

/** A session whose transcript is nearly full, so a few events reach the cap. */
function nearlyFull(): SessionRecord {
  const entries: TranscriptEntry[] = Array.from({ length: MAX_ENTRIES - 3 }, (_, i) => ({
    kind: "text",
    at: i,
    text: `t${i}`,
  }));
  return { ...newSession("s"), entries };
}

function permissionDecisions(session: SessionRecord): Map<string, number> {
  const counts = new Map<string, number>();
  for (const entry of session.entries) {
    if (entry.kind === "decision" && entry.requestId !== "" && !entry.text.startsWith("Answered: ")) {
      counts.set(entry.requestId, (counts.get(entry.requestId) ?? 0) + 1);
    }
  }
  return counts;
}

describe("applySessionEvent over any sequence of events", () => {
  it("keeps the transcript's invariants and never changes the record it was given", () => {
    fc.assert(
      fc.property(fc.boolean(), fc.array(event, { maxLength: 30 }), (full, events) => {
        let session = frozen(full ? nearlyFull() : newSession("s"));
        for (const e of events) {
          const next = applySessionEvent(session, frozen(e));
          expect(next.entries.length).toBeLessThanOrEqual(MAX_ENTRIES);
          expect(next.entries.length).toBeLessThanOrEqual(session.entries.length + 1);
          for (const entry of next.entries.slice(-2)) expect(KINDS.has(entry.kind), entry.kind).toBe(true);
          expect(next.partial ?? null).toBeNull(); // every event ends a streamed fragment
          if (session.closed) expect(next.closed).toBe(true);
          if (e.type === "session:closed") {
            expect([next.pendingPermission, next.pendingQuestion, next.busy]).toEqual([null, null, false]);
          }
          for (const [id, count] of permissionDecisions(next)) expect(count, `decisions for ${id}`).toBe(1);
          session = frozen(next);
        }
      }),
      { numRuns: 150 },
    );
  });
});
