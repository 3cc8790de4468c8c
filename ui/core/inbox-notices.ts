// The Inbox's open questions as desktop notifications: each new one is shown once with a text field
// and Send where the system has one (an Open click otherwise), the answer typed there goes to the
// server as the Inbox page's own answer does, and a short notification tells whether it went.
import { ATTENTION_TEXTS } from "./attention-texts";
import type { InboxItem, InboxStore } from "./inbox";
import type { InboxPageStore } from "./inbox-page";
import { inboxConversationId } from "./inbox";
import { ignoreFailure, listenNativeEvent, notifyWaiting } from "./native-commands";
import { filled, isObject } from "./values";

/** Whether an item is a question still waiting for the user's first look. */
export function waitingQuestion(item: InboxItem): boolean {
  return item.kind === "question" && item.state === "unread" && filled(item.source?.id) !== undefined;
}

/**
 * Follows the Inbox until the returned function is called. `announced` holds the ids of the items
 * shown already, kept by the caller across restarts so that a question is shown once.
 */
export function startInboxNotices(
  inbox: Pick<InboxStore, "inboxItems">,
  page: Pick<InboxPageStore, "answerInboxItem">,
  announced: Set<string>,
): () => void {
  // An answer typed before the Inbox was first read (the program started by the notification's
  // Send) waits for that read.
  const pendingReplies: (() => void)[] = [];
  const follow = (items: readonly InboxItem[] | null) => {
    if (items !== null) for (const reply of pendingReplies.splice(0)) reply();
    for (const item of items ?? []) {
      if (!waitingQuestion(item) || announced.has(item.id)) continue;
      announced.add(item.id);
      notifyWaiting({
        title: filled(item.title) ?? ATTENTION_TEXTS.inboxQuestionBody,
        body: filled(item.summary) ?? ATTENTION_TEXTS.inboxQuestionBody,
        sessionId: inboxConversationId(item) ?? "",
        requestId: item.id,
        actionable: false,
        answerable: true,
        kind: "question",
      }).catch(ignoreFailure("notify_waiting"));
    }
  };
  const stopFollowing = inbox.inboxItems.subscribe(follow);
  follow(inbox.inboxItems.get());

  const answer = (itemId: string, text: string) => {
    const item = inbox.inboxItems.get()?.find((candidate) => candidate.id === itemId);
    const answered = item ? page.answerInboxItem(item, text) : Promise.resolve(ATTENTION_TEXTS.questionGone);
    void answered.then((refused) =>
      notifyWaiting({
        title: refused === null ? ATTENTION_TEXTS.answerSent : ATTENTION_TEXTS.answerNotSent,
        body: refused ?? filled(item?.title) ?? "",
        sessionId: "",
        requestId: null,
        actionable: false,
        kind: "notice",
      }).catch(ignoreFailure("notify_waiting")),
    );
  };
  const stopReplies = listenNativeEvent("notification://reply", (payload) => {
    if (!isObject(payload) || typeof payload["text"] !== "string") return;
    const itemId = filled(payload["requestId"]);
    if (itemId === undefined) return;
    const text = payload["text"];
    if (inbox.inboxItems.get() === null) pendingReplies.push(() => answer(itemId, text));
    else answer(itemId, text);
  });

  return () => {
    stopFollowing();
    stopReplies();
  };
}
