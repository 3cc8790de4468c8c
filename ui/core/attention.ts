// Attention signals: the tray and the window's taskbar button or urgency hint show how many
// sessions of this machine wait on the user, each new approval or question is announced once as a
// desktop notification (unless its session is on screen in a focused window, where the view
// announces it), and the notification's Approve, Deny and open actions come back here. The
// decisions about what to show are made here; the tray and the notification server only display.
import { errorText } from "./native";
import { ignoreFailure, listenNativeEvent, notifyWaiting, requestWindowAttention, setTrayAttention } from "./native-commands";
import type { ReadonlyCell } from "./cell";
import type { InboxStore } from "./inbox";
import { startInboxNotices } from "./inbox-notices";
import type { InboxPageStore } from "./inbox-page";
import type { RunnerStore } from "./runner-state";
import { SessionError, type SessionClient } from "./server-client";
import type { SessionRecord } from "./session-model";
import { filled, isObject } from "./values";

export const REQUEST_ALREADY_ANSWERED = "This request was already answered.";

export interface Attention {
  kind: "permission" | "question";
  title: string;
  body: string;
  requestId: string;
}

/** What to announce for a waiting session; an approval wins over a question. Null when nothing waits. */
export function attentionFor(session: SessionRecord): Attention | null {
  const permission = session.pendingPermission;
  if (permission) {
    return {
      kind: "permission",
      title: `Wants to run ${permission.tool}`,
      body: filled(permission.detail) ?? filled(session.task) ?? "A session needs your approval.",
      requestId: permission.requestId,
    };
  }
  const question = session.pendingQuestion;
  if (question) {
    const first = question.questions[0];
    return {
      kind: "question",
      title: "The agent has a question",
      body: (isObject(first) ? filled(first["question"]) : undefined) ?? filled(session.task) ?? "A session is waiting for an answer.",
      requestId: question.requestId,
    };
  }
  return null;
}

export function announcementKey(sessionId: string, requestId: string): string {
  return `${sessionId}:${requestId}`;
}

/**
 * Why an answer given from a notification failed. The server refuses with 409 both a session
 * that has ended and a request that is no longer open; a notification is often answered after
 * the window (or another machine) has answered its request, so a session still open here means
 * the request was answered already.
 */
export function notificationAnswerFailure(localSessions: ReadonlyCell<ReadonlyMap<string, SessionRecord>>, reason: unknown, sessionId: string): string {
  if (reason instanceof SessionError && reason.status === 409) {
    const session = localSessions.get().get(sessionId);
    if (session !== undefined && !session.closed) return REQUEST_ALREADY_ANSWERED;
  }
  return errorText(reason);
}

export interface AttentionStore {
  /**
   * Follows the waiting sessions until the returned function is called: the tray count, one
   * notification per new request, and the answers given from notifications (`decidePermission`
   * through the server; a failure goes to `onError`). `onOpen` gets the id of a session of this
   * machine whose notification was opened.
   */
  startAttentionSignals(client: Pick<SessionClient, "decidePermission">, onOpen: (sessionId: string) => void, onError: (message: string) => void): () => void;
  /** Shows the Inbox's new questions as notifications the user can answer (`inbox-notices.ts`). */
  startInboxNotices(inbox: Pick<InboxStore, "inboxItems">, page: Pick<InboxPageStore, "answerInboxItem">): () => void;
}

/**
 * The attention signals of this machine's waiting sessions. `sessionOnScreen` names the session
 * the user is looking at in a focused window (null when none is).
 */
export function createAttention(
  runner: Pick<RunnerStore, "localSessions" | "waitingSessions">,
  sessionOnScreen: () => string | null = () => null,
): AttentionStore {
  // Requests announced already. Kept across restarts of the signals (they restart whenever the
  // sign-in changes), so a request still waiting is not announced a second time.
  const announced = new Set<string>();
  const inboxAnnounced = new Set<string>();
  return {
    startAttentionSignals: (client, onOpen, onError) => startAttentionSignals(runner, sessionOnScreen, announced, client, onOpen, onError),
    startInboxNotices: (inbox, page) => startInboxNotices(inbox, page, inboxAnnounced),
  };
}

function startAttentionSignals(
  runner: Pick<RunnerStore, "localSessions" | "waitingSessions">,
  sessionOnScreen: () => string | null,
  announced: Set<string>,
  client: Pick<SessionClient, "decidePermission">,
  onOpen: (sessionId: string) => void,
  onError: (message: string) => void,
): () => void {
  const waiting = runner.waitingSessions;
  let lastCount: number | null = null;

  const follow = (sessions: readonly SessionRecord[]) => {
    const countChanged = sessions.length !== lastCount;
    if (countChanged) {
      lastCount = sessions.length;
      setTrayAttention(sessions.length).catch(ignoreFailure("set_tray_attention"));
    }
    let arrived = false;
    const live = new Set<string>();
    for (const session of sessions) {
      const attention = attentionFor(session);
      if (attention === null) continue;
      const key = announcementKey(session.id, attention.requestId);
      live.add(key);
      if (announced.has(key)) continue;
      announced.add(key);
      arrived = true;
      if (session.id === sessionOnScreen()) continue;
      notifyWaiting({
        title: attention.title,
        body: attention.body,
        sessionId: session.id,
        requestId: attention.requestId,
        actionable: attention.kind === "permission",
      }).catch(ignoreFailure("notify_waiting"));
    }
    for (const key of [...announced]) if (!live.has(key)) announced.delete(key);
    if (countChanged || arrived) requestWindowAttention(sessions.length, arrived).catch(ignoreFailure("request_attention"));
  };

  const stopFollowing = waiting.subscribe(follow);
  // What waits already when the signals start is shown at once.
  follow(waiting.get());

  const stopActions = listenNativeEvent("notification://action", (payload) => {
    if (!isObject(payload)) return;
    const sessionId = filled(payload["sessionId"]);
    const requestId = filled(payload["requestId"]);
    const action = payload["action"];
    if (sessionId === undefined || requestId === undefined || (action !== "approve" && action !== "deny")) return;
    client.decidePermission(sessionId, requestId, action === "approve" ? "allow" : "deny").catch((reason: unknown) => {
      onError(notificationAnswerFailure(runner.localSessions, reason, sessionId));
    });
  });
  const stopOpens = listenNativeEvent("notification://open", (payload) => {
    if (typeof payload === "string" && payload !== "" && runner.localSessions.get().has(payload)) onOpen(payload);
  });

  let stopped = false;
  return () => {
    if (stopped) return;
    stopped = true;
    stopFollowing();
    stopActions();
    stopOpens();
    setTrayAttention(0).catch(ignoreFailure("set_tray_attention"));
    requestWindowAttention(0, false).catch(ignoreFailure("request_attention"));
  };
}
