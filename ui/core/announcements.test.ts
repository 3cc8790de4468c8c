import { describe, expect, it } from "vitest";
import { RequestAnnouncer, requestAnnouncement } from "./announcements";
import { applySessionEvent, newSession, type SessionRecord } from "./session-model";
import { threadOf } from "./threads";

function withEvents(id: string, events: Array<[type: string, payload: Record<string, unknown>]>): SessionRecord {
  return events.reduce((session, [type, payload]) => applySessionEvent(session, { type, at: 1, payload }), newSession(id));
}

const asking = (requestId: string, tool = "Bash", detail?: string) =>
  withEvents("s-1", [["permission:request", { requestId, tool, ...(detail === undefined ? {} : { detail }) }]]);

describe("what is said of a waiting request", () => {
  it.each([
    ["an approval with what it runs", asking("p-1", "Bash", "npm test"), { key: "s-1:p-1", text: "Wants to run Bash: npm test" }],
    ["an approval without a detail", asking("p-2", "Edit"), { key: "s-1:p-2", text: "Wants to run Edit" }],
    [
      "a question",
      withEvents("s-1", [["question:request", { requestId: "q-1", questions: [{ question: "Commit the fix?", options: [{ label: "Yes" }] }] }]]),
      { key: "s-1:q-1", text: "The agent has a question: Commit the fix?" },
    ],
    [
      "an approval and a question: the approval",
      withEvents("s-1", [
        ["question:request", { requestId: "q-1", questions: [{ question: "Commit the fix?", options: [] }] }],
        ["permission:request", { requestId: "p-1", tool: "Bash", detail: "git push" }],
      ]),
      { key: "s-1:p-1", text: "Wants to run Bash: git push" },
    ],
    ["nothing waiting", newSession("s-1"), null],
  ])("%s", (_case, session, said) => {
    expect(requestAnnouncement(session)).toEqual(said);
  });
});

describe("a view's announcer", () => {
  it("tells of a request once: the same announcement while it waits, read again and again", () => {
    const announcer = new RequestAnnouncer();
    const first = announcer.next(requestAnnouncement(asking("p-1", "Bash", "npm test")), false);
    expect(first?.text).toBe("Wants to run Bash: npm test");
    // Every poll makes a new record of the same request: the view keeps what it shows.
    for (let poll = 0; poll < 3; poll++) expect(announcer.next(requestAnnouncement(asking("p-1", "Bash", "npm test")), false)).toBe(first);
  });

  it("tells of the next request, and says nothing once nothing waits", () => {
    const announcer = new RequestAnnouncer();
    announcer.next(requestAnnouncement(asking("p-1")), false);
    expect(announcer.next(requestAnnouncement(asking("p-2", "Edit", "src/a.ts")), false)?.text).toBe("Wants to run Edit: src/a.ts");
    expect(announcer.next(null, false)).toBeNull();
  });

  it("leaves a request another region tells of, and does not tell of it later either", () => {
    const announcer = new RequestAnnouncer();
    expect(announcer.next(requestAnnouncement(asking("p-1")), true)).toBeNull();
    // The other region went away (the live activity was hidden): the request was told already.
    expect(announcer.next(requestAnnouncement(asking("p-1")), false)).toBeNull();
    expect(announcer.next(requestAnnouncement(asking("p-2")), false)?.key).toBe("s-1:p-2");
  });

  it("does not tell again of a request it told of, when that request shows once more", () => {
    const announcer = new RequestAnnouncer();
    announcer.next(requestAnnouncement(asking("p-1")), false);
    announcer.next(null, false);
    expect(announcer.next(requestAnnouncement(asking("p-1")), false)).toBeNull();
  });
});

describe("a thread waiting on the user", () => {
  it.each([
    ["an approval", asking("p-1", "Bash", "npm test"), "Wants to run Bash: npm test"],
    ["nothing", newSession("s-1"), undefined],
  ])("carries what its request wants: %s", (_case, session, request) => {
    expect(threadOf(session, new Map()).request).toBe(request);
  });
});
