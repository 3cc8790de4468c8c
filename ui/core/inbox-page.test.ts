import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import * as inboxModule from "./inbox";
import * as pageModule from "./inbox-page";

/** A window that stays on screen. */

// Every test starts from a fresh Inbox and page.
async function fresh() {
  const inbox = inboxModule.createInboxStore();
  return Promise.resolve({ ...pageModule, ...inboxModule, ...inbox, ...pageModule.createInboxPage(inbox) });
}

interface Call {
  query: string;
  variables: Record<string, unknown>;
}

/** A GraphQL server: `answer` gets the operation's first field name and the call. */
function graphql(answer: (field: string, call: Call) => unknown) {
  const calls: Call[] = [];
  vi.stubGlobal(
    "fetch",
    vi.fn(async (_url: string, init: RequestInit) => {
      const call = JSON.parse(init.body as string) as Call;
      calls.push(call);
      const field = /\{\s*(\w+)\(/.exec(call.query)?.[1] ?? "";
      const reply = answer(field, call);
      return reply instanceof Response ? reply : new Response(JSON.stringify(reply), { status: 200 });
    }),
  );
  return calls;
}

const connection = { serverUrl: "https://t.example", chatToken: "tok" };
const signedIn = async () => connection;
const item = (id: string, kind: string, state = "unread", extra: Record<string, unknown> = {}) => ({ id, kind, state, title: id, source: { type: kind, id: `src_${id}` }, ...extra });
const question = (status = "open") => ({ id: "src_q", status, prompt: "Which region?", options: ["eu", "us"] });
const approval = { id: "src_a", status: "pending", effectId: "e1", effectDigest: "sha256:abc" };
const effect = { id: "e1", action: "merge", adapter: "github", argumentsJson: '{"branch":"fix/upload","force":true}', digest: "sha256:abc" };

beforeEach(() => {
  vi.spyOn(console, "debug").mockImplementation(() => {});
});

afterEach(() => {
  vi.unstubAllGlobals();
  vi.restoreAllMocks();
});

describe("opening the page", () => {
  it("reads the Inbox once into the shared list", async () => {
    const m = await fresh();
    graphql(() => ({ data: { inbox: { items: [item("o", "outcome")] } } }));
    await m.openInboxPage(signedIn);
    expect(m.inboxItems.get()).toEqual([item("o", "outcome")]);
    expect(m.inboxPage.get()).toMatchObject({ needsSignIn: false, error: null });
  });

  it("without a chat token shows the sign-in text and sends nothing", async () => {
    const m = await fresh();
    const calls = graphql(() => ({}));
    await m.openInboxPage(async () => ({ ...connection, chatToken: null }));
    expect(m.inboxPage.get().needsSignIn).toBe(true);
    expect(calls).toHaveLength(0);
  });

  it.each([
    [new Response("{}", { status: 401 }), true, null],
    [new Response("{}", { status: 500 }), false, "Inbox request failed (500)"],
  ])("a refused read shows sign-in or the page error", async (reply, needsSignIn, error) => {
    const m = await fresh();
    graphql(() => reply);
    await m.openInboxPage(signedIn);
    expect(m.inboxPage.get()).toMatchObject({ needsSignIn, error });
  });
});

describe("choosing and marking seen", () => {
  it("marks an unread outcome seen with the state the user saw, and replaces it", async () => {
    const m = await fresh();
    const calls = graphql((field) =>
      field === "inbox"
        ? { data: { inbox: { items: [item("o", "outcome")] } } }
        : { data: { transitionInboxItem: { ok: true, item: item("o", "outcome", "read") } } },
    );
    await m.openInboxPage(signedIn);
    await m.chooseInboxItem(item("o", "outcome"));
    expect(calls[1]?.variables).toEqual({ id: "o", transition: "seen", expectedState: "unread" });
    expect(m.inboxItems.get()?.[0]?.state).toBe("read");
    expect(m.inboxPage.get().detail).toBeNull();
  });

  it("does not send seen for an item that is already read", async () => {
    const m = await fresh();
    const calls = graphql((field) => (field === "question" ? { data: { question: question() } } : { data: { inbox: { items: [] } } }));
    await m.openInboxPage(signedIn);
    await m.chooseInboxItem(item("q", "question", "read"));
    await m.chooseInboxItem(item("r", "outcome", "read"));
    expect(calls.map((c) => /\{\s*(\w+)\(/.exec(c.query)?.[1])).toEqual(["inbox", "question"]);
  });

  it("opens a question's detail, marks it seen after the load, and closes it when chosen again", async () => {
    const m = await fresh();
    const calls = graphql((field) => {
      if (field === "question") return { data: { question: question() } };
      if (field === "transitionInboxItem") return { data: { transitionInboxItem: { ok: true, item: item("q", "question", "read") } } };
      return { data: { inbox: { items: [item("q", "question")] } } };
    });
    await m.openInboxPage(signedIn);
    const choosing = m.chooseInboxItem(item("q", "question"));
    expect(m.inboxPage.get().detail).toMatchObject({ itemId: "q", loading: true });
    await choosing;
    expect(m.inboxPage.get().detail).toMatchObject({ loading: false, question: question(), error: null });
    expect(calls.slice(1).map((c) => c.variables)).toEqual([{ id: "src_q" }, { id: "q", transition: "seen", expectedState: "unread" }]);
    await m.chooseInboxItem(item("q", "question", "read"));
    expect(m.inboxPage.get().detail).toBeNull();
  });

  it.each([
    ["question", { data: { question: null } }, "This question isn't yours to answer."],
    ["approval", { data: { approval: { approval, effect: null } } }, "This approval isn't yours to act on."],
    ["approval", { errors: [{ message: "forbidden" }] }, "forbidden"],
  ])("a %s that cannot be loaded shows why", async (kind, reply, error) => {
    const m = await fresh();
    graphql((field) => (field === "inbox" ? { data: { inbox: { items: [] } } } : reply));
    await m.openInboxPage(signedIn);
    await m.chooseInboxItem(item("x", kind, "read"));
    expect(m.inboxPage.get().detail).toMatchObject({ loading: false, error });
  });

  it("a conflict on seen shows the note and reloads instead of an error", async () => {
    const m = await fresh();
    let reads = 0;
    graphql((field) => {
      if (field === "transitionInboxItem") return { data: { transitionInboxItem: { ok: false, conflict: true, error: "state changed" } } };
      reads++;
      return { data: { inbox: { items: reads === 1 ? [item("o", "outcome")] : [] } } };
    });
    await m.openInboxPage(signedIn);
    await m.chooseInboxItem(item("o", "outcome"));
    expect(m.inboxPage.get()).toMatchObject({ conflictSeen: true, error: null });
    expect(m.inboxItems.get()).toEqual([]);
  });
});

describe("archiving", () => {
  it("archiving an item someone else archived first shows the note and the reloaded list", async () => {
    const m = await fresh();
    let reads = 0;
    const calls = graphql((field) => {
      if (field === "transitionInboxItem") return { data: { transitionInboxItem: { ok: false, conflict: true, item: null } } };
      reads++;
      return { data: { inbox: { items: reads === 1 ? [item("o", "outcome", "read"), item("p", "outcome")] : [item("p", "outcome")] } } };
    });
    await m.openInboxPage(signedIn);
    await m.archiveInboxItem(item("o", "outcome", "read"));
    expect(calls[1]?.variables).toEqual({ id: "o", transition: "archived", expectedState: "read" });
    expect(m.inboxPage.get()).toMatchObject({ conflictSeen: true, error: null });
    expect(m.inboxItems.get()).toEqual([item("p", "outcome")]);
  });

  it("a failed archive shows its message as the page error; questions and approvals are not archived", async () => {
    const m = await fresh();
    const calls = graphql((field) => (field === "inbox" ? { data: { inbox: { items: [] } } } : new Response("", { status: 502 })));
    await m.openInboxPage(signedIn);
    await m.archiveInboxItem(item("q", "question"));
    await m.archiveInboxItem(item("o", "outcome", "archived"));
    expect(calls).toHaveLength(1);
    await m.archiveInboxItem(item("o", "outcome"));
    expect(m.inboxPage.get().error).toBe("Inbox request failed (502)");
  });
});

describe("answering and deciding", () => {
  async function openQuestion(status = "open", answerQuestion: unknown = { ok: true, question: { ...question("answered"), answer: "eu" }, inboxItem: item("q", "question", "read") }) {
    const m = await fresh();
    const calls = graphql((field) => {
      if (field === "question") return { data: { question: question(status) } };
      if (field === "answerQuestion") return { data: { answerQuestion } };
      if (field === "transitionInboxItem") return { data: { transitionInboxItem: { ok: true, item: item("q", "question", "read") } } };
      return { data: { inbox: { items: [item("q", "question")] } } };
    });
    await m.openInboxPage(signedIn);
    await m.chooseInboxItem(item("q", "question"));
    return { m, calls };
  }

  it("answers the question as typed and takes the answered question", async () => {
    const { m, calls } = await openQuestion();
    const long = "x".repeat(10_000);
    m.setInboxAnswerText(long);
    await m.answerInboxDetail(long);
    expect(calls.at(-1)?.variables).toEqual({ id: "src_q", answer: long });
    expect(m.inboxPage.get().detail).toMatchObject({ question: { status: "answered", answer: "eu" }, acting: null, decisionErr: null, answerText: "" });
  });

  it("an empty answer sends nothing", async () => {
    const { m, calls } = await openQuestion();
    const before = calls.length;
    await m.answerInboxDetail("   ");
    expect(calls).toHaveLength(before);
  });

  it.each([
    [{ ok: false, error: "already answered" }, "already answered"],
    [{ ok: false }, "the server refused that"],
    [{ ok: false, error: "" }, "the server refused that"],
  ])("a refused answer shows its reason in the detail: %j", async (answerQuestion, shown) => {
    const { m } = await openQuestion("open", answerQuestion);
    await m.answerInboxDetail("eu");
    expect(m.inboxPage.get().detail).toMatchObject({ decisionErr: shown, question: { status: "open" } });
  });

  async function openApproval(decideApproval: unknown) {
    const m = await fresh();
    const calls = graphql((field) => {
      if (field === "approval") return { data: { approval: { approval, effect } } };
      if (field === "decideApproval") return { data: { decideApproval } };
      if (field === "transitionInboxItem") return { data: { transitionInboxItem: { ok: true, item: item("a", "approval", "read") } } };
      return { data: { inbox: { items: [item("a", "approval")] } } };
    });
    await m.openInboxPage(signedIn);
    await m.chooseInboxItem(item("a", "approval"));
    return { m, calls };
  }

  it("allows with the effect's digest and takes the returned approval and item", async () => {
    const { m, calls } = await openApproval({ ok: true, approval: { ...approval, status: "approved" }, inboxItem: item("a", "approval", "archived") });
    await m.decideInboxDetail("approved");
    expect(calls.at(-1)?.variables).toEqual({ id: "src_a", decision: "approved", digest: "sha256:abc" });
    expect(m.inboxPage.get().detail?.approval?.status).toBe("approved");
    expect(m.inboxItems.get()?.[0]?.state).toBe("archived");
  });

  it("a decision answered ok false without an error shows the server refused that", async () => {
    const { m } = await openApproval({ ok: false, error: null });
    await m.decideInboxDetail("denied");
    expect(m.inboxPage.get().detail).toMatchObject({ decisionErr: "the server refused that", acting: null, approval: { status: "pending" } });
  });
});

describe("page values", () => {
  it("argument rows show a text as it is and a boolean as JSON text; other text as one row", async () => {
    const m = await fresh();
    expect(m.argumentRows('{"branch":"fix/upload","force":true}')).toEqual([
      ["branch", "fix/upload"],
      ["force", "true"],
    ]);
    expect(m.argumentRows("not json {")).toEqual([["arguments", "not json {"]]);
  });

  it("links only to a conversation path of exactly one segment", async () => {
    const m = await fresh();
    expect(m.inboxConversationId({ deepLink: "/conversations/abc" })).toBe("abc");
    expect(m.inboxConversationId({ deepLink: "/conversations/abc/extra" })).toBeNull();
  });

  it("marks kinds and offers archive only for informational items, whatever the fields", async () => {
    const m = await fresh();
    expect(["approval", "question", "outcome", undefined, 3].map(m.inboxKindMark)).toEqual(["◇", "◎", "▸", "▸", "▸"]);
    expect(m.archivable(item("o", "outcome", "read"))).toBe(true);
    expect(m.archivable(item("o", "outcome", "archived"))).toBe(false);
    expect(m.archivable(item("q", "question"))).toBe(false);
    expect(m.questionOptions({ id: "q", status: "open", options: ["a", 3, null] as unknown as string[] })).toEqual(["a"]);
    expect(m.questionOptions({ id: "q", status: "open", options: "a" as unknown as string[] })).toEqual([]);
  });
});
