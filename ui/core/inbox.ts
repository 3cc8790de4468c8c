// The Inbox: the server's durable queue of approvals, questions and outcomes addressed to the user.
// The requests (GraphQL with the chat token), the background poll behind the unread count, and
// the list of items the Inbox page and the shell's badges read.
import { cell, readonly, type ReadonlyCell } from "./cell";
import type { ServerConnection } from "./connection";
import { derived } from "./derived";
import { Lifetime } from "./lifetime";
import type { JsonObject } from "./session-model";
import { jsonOrNull, serverErrorKind, TarvelServer, type GraphqlRules, type ServerError } from "./tarvel-server";
import { isObject } from "./values";

export interface InboxItem {
  version?: number;
  id: string;
  kind: string;
  state: string;
  title?: string;
  summary?: string | null;
  priority?: string | number | null;
  source?: { type?: string; id?: string } | null;
  deepLink?: string | null;
  createdAt?: string | null;
  seenAt?: string | null;
  resolvedAt?: string | null;
  archivedAt?: string | null;
  delivery?: { state?: string; attempts?: number } | null;
}

export interface InboxQuestion {
  id: string;
  status: string;
  prompt?: string;
  options?: string[] | null;
  answer?: string | null;
  answeredAt?: string | null;
  expiresAt?: string | null;
}

export interface InboxApproval {
  id: string;
  status: string;
  effectId?: string;
  effectDigest?: string;
  decidedBy?: { kind?: string; id?: string } | null;
  decidedAt?: string | null;
  expiresAt?: string | null;
}

export interface InboxEffect {
  id: string;
  status?: string;
  action?: string;
  adapter?: string;
  risk?: string | null;
  resourceType?: string | null;
  resourceId?: string | null;
  argumentsJson?: string | null;
  digest: string;
}

export type InboxDetail =
  | { kind: "question"; question: InboxQuestion | null }
  | { kind: "approval"; approval: InboxApproval | null; effect: InboxEffect | null };

/** The failure of an Inbox request. */
export const InboxError = serverErrorKind("InboxError");
export type InboxError = ServerError;

export const INBOX_NOT_SIGNED_IN = "Not signed in — the Inbox needs your chat sign-in.";
export const INBOX_NO_DATA = "Inbox response carried no data";
export const INBOX_POLL_MS = 15_000;

const ITEM = `version id kind state title summary priority
      source { type id } deepLink createdAt seenAt resolvedAt archivedAt
      delivery { state attempts }`;
const QUESTION = "id status prompt options answer answeredAt expiresAt";
const APPROVAL = "id status effectId effectDigest decidedBy { kind id } decidedAt expiresAt";
const EFFECT = "id status action adapter risk resourceType resourceId argumentsJson digest";

export const INBOX_QUERY = `query($states: [String!]) { inbox(limit: 50, states: $states) { items { ${ITEM} } nextCursor } }`;
export const QUESTION_QUERY = `query($id: ID!) { question(id: $id) { ${QUESTION} } }`;
export const APPROVAL_QUERY = `query($id: ID!) { approval(id: $id) { approval { ${APPROVAL} } effect { ${EFFECT} } } }`;
export const ANSWER_QUESTION_MUTATION = `mutation($id: ID!, $answer: String!) { answerQuestion(id: $id, answer: $answer) {
      ok error question { ${QUESTION} } inboxItem { ${ITEM} }
    } }`;
export const DECIDE_APPROVAL_MUTATION = `mutation($id: ID!, $decision: String!, $digest: String!) { decideApproval(id: $id, decision: $decision, expectedEffectDigest: $digest) {
      ok error approval { ${APPROVAL} } inboxItem { ${ITEM} }
    } }`;
export const TRANSITION_MUTATION = `mutation($id: ID!, $transition: String!, $expectedState: String!) { transitionInboxItem(id: $id, transition: $transition, expectedState: $expectedState) {
      ok conflict error item { ${ITEM} }
    } }`;

const INBOX_RULES: GraphqlRules = {
  notSignedIn: INBOX_NOT_SIGNED_IN,
  failed: (status) => `Inbox request failed (${status})`,
  noData: INBOX_NO_DATA,
};

/** One GraphQL request of the Inbox; fails with an `InboxError`. */
function inboxRequest(connection: ServerConnection, query: string, variables: JsonObject, signal?: AbortSignal): Promise<JsonObject> {
  return new TarvelServer(connection, { errors: InboxError, unreachable: "Could not reach" }).graphql(query, variables, INBOX_RULES, signal);
}

function itemsOf(value: unknown): InboxItem[] {
  const inbox = isObject(value) ? value : {};
  const items = Array.isArray(inbox["items"]) ? inbox["items"] : [];
  return items.filter((item): item is InboxItem => isObject(item) && typeof item["id"] === "string");
}

function objectOrNull<T>(value: unknown): T | null {
  return isObject(value) ? (value as T) : null;
}

export async function loadInbox(connection: ServerConnection, signal?: AbortSignal): Promise<InboxItem[]> {
  const data = await inboxRequest(connection, INBOX_QUERY, { states: ["unread", "read"] }, signal);
  return itemsOf(data["inbox"]);
}

/** The question or approval behind an item; null (and no request) for other kinds. */
export async function loadInboxDetail(connection: ServerConnection, item: InboxItem): Promise<InboxDetail | null> {
  const id = item.source?.id;
  if (item.kind === "question") {
    const data = await inboxRequest(connection, QUESTION_QUERY, { id });
    return { kind: "question", question: objectOrNull<InboxQuestion>(data["question"]) };
  }
  if (item.kind === "approval") {
    const data = await inboxRequest(connection, APPROVAL_QUERY, { id });
    const both = isObject(data["approval"]) ? data["approval"] : {};
    return { kind: "approval", approval: objectOrNull<InboxApproval>(both["approval"]), effect: objectOrNull<InboxEffect>(both["effect"]) };
  }
  return null;
}

export interface MutationResult {
  ok: boolean;
  conflict?: boolean;
  error?: string | null;
  item: InboxItem | null;
}

function mutationResult(value: unknown, itemKey: string): MutationResult & Record<string, unknown> {
  const fields = isObject(value) ? value : {};
  return {
    ...fields,
    ok: fields["ok"] === true,
    conflict: fields["conflict"] === true,
    error: typeof fields["error"] === "string" ? fields["error"] : null,
    item: objectOrNull<InboxItem>(fields[itemKey]),
  };
}

export async function answerInboxQuestion(
  connection: ServerConnection,
  id: string,
  answer: string,
): Promise<MutationResult & { question: InboxQuestion | null }> {
  const data = await inboxRequest(connection, ANSWER_QUESTION_MUTATION, { id, answer });
  const result = mutationResult(data["answerQuestion"], "inboxItem");
  return { ...result, question: objectOrNull<InboxQuestion>(result["question"]) };
}

export async function decideInboxApproval(
  connection: ServerConnection,
  id: string,
  decision: "approved" | "denied",
  digest: string,
): Promise<MutationResult & { approval: InboxApproval | null }> {
  const data = await inboxRequest(connection, DECIDE_APPROVAL_MUTATION, { id, decision, digest });
  const result = mutationResult(data["decideApproval"], "inboxItem");
  return { ...result, approval: objectOrNull<InboxApproval>(result["approval"]) };
}

export async function transitionInboxItem(
  connection: ServerConnection,
  id: string,
  transition: "seen" | "archived",
  expectedState: string,
): Promise<MutationResult> {
  const data = await inboxRequest(connection, TRANSITION_MUTATION, { id, transition, expectedState });
  return mutationResult(data["transitionInboxItem"], "item");
}

export interface InboxStore {
  /** The Inbox's items, or null before the first successful read. */
  readonly inboxItems: ReadonlyCell<readonly InboxItem[] | null>;
  readonly inboxUnread: ReadonlyCell<number>;
  setInboxItems(items: readonly InboxItem[]): void;
  /** Puts a changed item in the place of the one with its id (nothing when the list lacks it). */
  replaceInboxItem(item: InboxItem | null): void;
  /**
   * Reads the Inbox now and every 15 s until the returned function is called, which also cancels
   * a read under way; failures are silent. It goes on while the window is hidden: new questions
   * are notified from it.
   */
  startInboxPoll(connection: ServerConnection): () => void;
}

export function createInboxStore(): InboxStore {
  // ---- state ----------------------------------------------------------------------------------------

  const itemsState = cell<readonly InboxItem[] | null>(null);

  /** The Inbox's items, or null before the first successful read. */
  const inboxItems: ReadonlyCell<readonly InboxItem[] | null> = readonly(itemsState);

  const inboxUnread: ReadonlyCell<number> = derived([itemsState], () =>
    (itemsState.get() ?? []).reduce((count, item) => count + (item.state === "unread" ? 1 : 0), 0),
  );

  function setInboxItems(items: readonly InboxItem[]): void {
    itemsState.set(items);
  }

  function replaceInboxItem(item: InboxItem | null): void {
    const list = itemsState.get();
    if (item === null || list === null) return;
    const index = list.findIndex((existing) => existing.id === item.id);
    if (index === -1) return;
    itemsState.set(list.map((existing, i) => (i === index ? item : existing)));
  }

  function startInboxPoll(connection: ServerConnection): () => void {
    const life = new Lifetime();
    let polling = false;

    const poll = async () => {
      if (life.ended || polling || !connection.chatToken) return;
      polling = true;
      try {
        const items = await loadInbox(connection, life.signal);
        // An Inbox read as it was changes nothing: what follows it (the badge, the lists, the
        // notices) is not woken every 15 s for nothing, hidden or not.
        if (!life.ended && JSON.stringify(items) !== JSON.stringify(itemsState.get())) itemsState.set(items);
      } catch (error) {
        if (!life.ended) console.debug("inbox poll failed:", error);
      } finally {
        polling = false;
      }
    };

    // Also while the window is hidden: its new questions become notifications (inbox-notices.ts).
    const timer = setInterval(() => void poll(), INBOX_POLL_MS);
    void poll();
    return () => {
      life.end(new Error("the Inbox poll stopped"));
      clearInterval(timer);
    };
  }

  return {
    inboxItems,
    inboxUnread,
    setInboxItems,
    replaceInboxItem,
    startInboxPoll,
  };
}

/** The session an item links to: its `deepLink` is "/conversations/<one segment>". */
export function inboxConversationId(item: Pick<InboxItem, "deepLink">): string | null {
  const match = /^\/conversations\/([^/]+)$/.exec(item.deepLink ?? "");
  return match ? (match[1] ?? null) : null;
}

/** The rows of an effect's arguments: one per member, or one "arguments" row for text that is not an object. */
export function argumentRows(argumentsJson: string | null | undefined): Array<[string, string]> {
  if (argumentsJson === null || argumentsJson === undefined) return [];
  const parsed = jsonOrNull(argumentsJson);
  if (!isObject(parsed)) return [["arguments", argumentsJson]];
  return Object.entries(parsed).map(([name, value]) => [name, typeof value === "string" ? value : JSON.stringify(value)]);
}
