// The Inbox page's own state and actions: opening the page, choosing a row, marking seen,
// archiving, answering a question and deciding an approval. Every change of an item's state
// carries the state the user saw; when someone else changed it first the page says so and
// reloads the list instead of showing an error.
import { cell, readonly, type ReadonlyCell } from "./cell";
import { loadConnection, type ServerConnection } from "./connection";
import {
  answerInboxQuestion,
  decideInboxApproval,
  InboxError,
  loadInbox,
  loadInboxDetail,

  transitionInboxItem,
  type InboxApproval,
  type InboxEffect,
  type InboxItem,
  type InboxQuestion,
  type InboxStore,
  type MutationResult,
} from "./inbox";
import { ATTENTION_TEXTS } from "./attention-texts";
import { Lifetime } from "./lifetime";
import { errorText } from "./native";

export const INBOX_CONFLICT = "Someone got there first — refreshed.";
export const INBOX_REFUSED = "the server refused that";
export const QUESTION_NOT_YOURS = "This question isn't yours to answer.";
export const APPROVAL_NOT_YOURS = "This approval isn't yours to act on.";

/** What is being sent from the open detail; its button reads busy meanwhile. */
export type InboxAction = "answering" | "allowing" | "denying";

export interface InboxDetailState {
  itemId: string;
  kind: "question" | "approval";
  loading: boolean;
  error: string | null;
  decisionErr: string | null;
  answerText: string;
  question: InboxQuestion | null;
  approval: InboxApproval | null;
  effect: InboxEffect | null;
  acting: InboxAction | null;
}

export interface InboxPageState {
  connection: ServerConnection | null;
  needsSignIn: boolean;
  error: string | null;
  conflictSeen: boolean;
  detail: InboxDetailState | null;
}

const INITIAL: InboxPageState = { connection: null, needsSignIn: false, error: null, conflictSeen: false, detail: null };

export interface InboxPageStore {
  readonly inboxPage: ReadonlyCell<InboxPageState>;
  /** Opens the page: reads the Inbox once; a missing or refused token shows the sign-in text. */
  openInboxPage(resolve?: () => Promise<ServerConnection>): Promise<void>;
  chooseInboxItem(item: InboxItem): Promise<void>;
  archiveInboxItem(item: InboxItem): Promise<void>;
  setInboxAnswerText(text: string): void;
  answerInboxDetail(answer: string): Promise<void>;
  decideInboxDetail(decision: "approved" | "denied"): Promise<void>;
  /**
   * Answers the question of `item` from outside the page (a notification), as the open detail
   * would: the same request, the same refusal text, the item replaced. Null when it was sent,
   * else why not.
   */
  answerInboxItem(item: InboxItem, answer: string, resolve?: () => Promise<ServerConnection>): Promise<string | null>;
}

/** The Inbox page's state, kept while the window lives; it shows the items of `inbox`. */

export function createInboxPage(inbox: Pick<InboxStore, "setInboxItems" | "replaceInboxItem">): InboxPageStore {
  const state = cell<InboxPageState>(INITIAL);

  const inboxPage: ReadonlyCell<InboxPageState> = readonly(state);

  function update(change: Partial<InboxPageState>): void {
    state.set({ ...state.get(), ...change });
  }

  /** Changes the open detail, when it is still the one for `itemId`. */
  function updateDetail(itemId: string, change: Partial<InboxDetailState>): void {
    const detail = state.get().detail;
    if (detail?.itemId === itemId) update({ detail: { ...detail, ...change } });
  }

  // Opening the page again drops what an earlier opening has still to show.
  const pageOpens = new Lifetime();

  async function openInboxPage(resolve: () => Promise<ServerConnection> = loadConnection): Promise<void> {
    const open = pageOpens.renew();
    const connection = await resolve();
    if (open.aborted) return;
    state.set({ ...INITIAL, connection, needsSignIn: !connection.chatToken });
    if (!connection.chatToken) return;
    try {
      const items = await loadInbox(connection);
      if (!open.aborted) inbox.setInboxItems(items);
    } catch (error) {
      if (open.aborted) return;
      if (error instanceof InboxError && error.status === 401) update({ needsSignIn: true });
      else update({ error: errorText(error) });
    }
  }

  async function reloadAfterConflict(connection: ServerConnection): Promise<void> {
    update({ conflictSeen: true });
    try {
      inbox.setInboxItems(await loadInbox(connection));
    } catch (error) {
      console.debug("inbox reload failed:", error);
    }
  }

  /** A transition's answer: a conflict reloads the list, success replaces the item. */
  async function settleTransition(connection: ServerConnection, result: MutationResult): Promise<void> {
    if (result.conflict) await reloadAfterConflict(connection);
    else if (result.ok) inbox.replaceInboxItem(result.item);
  }

  async function markSeen(item: InboxItem): Promise<void> {
    const connection = state.get().connection;
    if (!connection || item.state !== "unread") return;
    try {
      await settleTransition(connection, await transitionInboxItem(connection, item.id, "seen", item.state));
    } catch (error) {
      console.debug("mark inbox item seen failed:", error);
    }
  }

  // A detail load that a newer choice overtook is dropped.
  const detailLoads = new Lifetime();

  /** Chooses a row: informational items are marked seen; questions and approvals open (or close) their detail. */
  async function chooseInboxItem(item: InboxItem): Promise<void> {
    const connection = state.get().connection;
    if (!connection) return;
    if (item.kind !== "question" && item.kind !== "approval") return markSeen(item);
    if (state.get().detail?.itemId === item.id) {
      update({ detail: null });
      return;
    }
    const detail: InboxDetailState = {
      itemId: item.id,
      kind: item.kind,
      loading: true,
      error: null,
      decisionErr: null,
      answerText: "",
      question: null,
      approval: null,
      effect: null,
      acting: null,
    };
    const load = detailLoads.renew();
    update({ detail });
    try {
      const loaded = await loadInboxDetail(connection, item);
      if (load.aborted) return;
      if (loaded?.kind === "question") {
        updateDetail(item.id, { loading: false, question: loaded.question, error: loaded.question ? null : QUESTION_NOT_YOURS });
      } else if (loaded?.kind === "approval") {
        const both = loaded.approval !== null && loaded.effect !== null;
        updateDetail(item.id, { loading: false, approval: loaded.approval, effect: loaded.effect, error: both ? null : APPROVAL_NOT_YOURS });
      } else {
        updateDetail(item.id, { loading: false });
      }
    } catch (error) {
      if (!load.aborted) updateDetail(item.id, { loading: false, error: errorText(error) });
    }
    await markSeen(item);
  }

  /** Archives an informational item; a failure shows as the page error. */
  async function archiveInboxItem(item: InboxItem): Promise<void> {
    const connection = state.get().connection;
    if (!connection || item.kind === "question" || item.kind === "approval" || item.state === "archived") return;
    update({ error: null });
    try {
      await settleTransition(connection, await transitionInboxItem(connection, item.id, "archived", item.state));
    } catch (error) {
      update({ error: errorText(error) });
    }
  }

  function setInboxAnswerText(text: string): void {
    const detail = state.get().detail;
    if (detail) update({ detail: { ...detail, answerText: text } });
  }

  /** A mutation's answer: its refusal text, or null once the returned item has replaced the old one. */
  function settleMutation(result: MutationResult): string | null {
    if (!result.ok) return result.error || INBOX_REFUSED;
    inbox.replaceInboxItem(result.item);
    return null;
  }

  /** Runs a question's or approval's mutation from the open detail, showing a refusal or failure there. */
  async function act<T extends MutationResult>(action: InboxAction, send: (connection: ServerConnection) => Promise<T>, apply: (result: T) => Partial<InboxDetailState>) {
    const { connection, detail } = state.get();
    if (!connection || !detail || detail.acting) return;
    const itemId = detail.itemId;
    updateDetail(itemId, { acting: action, decisionErr: null });
    try {
      const result = await send(connection);
      const refused = settleMutation(result);
      updateDetail(itemId, refused === null ? { acting: null, ...apply(result) } : { acting: null, decisionErr: refused });
    } catch (error) {
      updateDetail(itemId, { acting: null, decisionErr: errorText(error) });
    }
  }

  /** Answers the open question with `answer` (trimmed; nothing for an empty answer). */
  async function answerInboxDetail(answer: string): Promise<void> {
    const question = state.get().detail?.question;
    const text = answer.trim();
    if (!question || text === "") return;
    await act(
      "answering",
      (connection) => answerInboxQuestion(connection, question.id, text),
      (result) => ({ question: result.question ?? question, answerText: "" }),
    );
  }

  async function answerInboxItem(item: InboxItem, answer: string, resolve: () => Promise<ServerConnection> = loadConnection): Promise<string | null> {
    const text = answer.trim();
    if (text === "") return ATTENTION_TEXTS.answerEmpty;
    const questionId = item.kind === "question" ? item.source?.id : undefined;
    if (!questionId) return ATTENTION_TEXTS.questionGone;
    try {
      const connection = state.get().connection ?? (await resolve());
      const result = await answerInboxQuestion(connection, questionId, text);
      const refused = settleMutation(result);
      const shown = state.get().detail;
      if (refused === null && shown?.itemId === item.id && result.question) updateDetail(item.id, { question: result.question });
      return refused;
    } catch (error) {
      return errorText(error);
    }
  }

  /** Allows or denies the open approval, pinned to the effect's digest the user was shown. */
  async function decideInboxDetail(decision: "approved" | "denied"): Promise<void> {
    const detail = state.get().detail;
    const approval = detail?.approval;
    const effect = detail?.effect;
    if (!approval || !effect) return;
    await act(
      decision === "approved" ? "allowing" : "denying",
      (connection) => decideInboxApproval(connection, approval.id, decision, effect.digest),
      (result) => ({ approval: result.approval ?? approval }),
    );
  }

  return {
    inboxPage,
    openInboxPage,
    chooseInboxItem,
    archiveInboxItem,
    setInboxAnswerText,
    answerInboxDetail,
    decideInboxDetail,
    answerInboxItem,
  };
}

/** The mark of an item's kind in its row. */
export function inboxKindMark(kind: unknown): string {
  if (kind === "approval") return "◇";
  if (kind === "question") return "◎";
  return "▸";
}

/** A question's options that are texts. */
export function questionOptions(question: InboxQuestion): string[] {
  return Array.isArray(question.options) ? question.options.filter((option): option is string => typeof option === "string") : [];
}

/** Whether an item offers "Archive": informational and not archived yet. */
export function archivable(item: InboxItem): boolean {
  return item.kind !== "question" && item.kind !== "approval" && item.state !== "archived";
}
