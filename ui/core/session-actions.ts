// The session view's actions. Every one goes to the server, also for sessions of this machine;
// what they change shows up through the session's own events.
import { errorText } from "./native";
import type { Stores } from "./stores";
import { SessionError, type CreateSessionOptions, type SessionClient } from "./server-client";
import type { SessionRecord } from "./session-model";
import { carriedEntries, CONTINUE_TASK, harnessOf, isOpenedConversation, nativeIdOf, onThisMachine } from "./session-view";

export type ActionClient = Pick<SessionClient, "sendInput" | "decidePermission" | "answerQuestion" | "control" | "close" | "createSession">;

/** The answers of a question prompt: each question with at least one chosen label → the labels joined by ", ". */
export function joinedAnswers(chosen: ReadonlyMap<string, readonly string[]>): Record<string, string> {
  const answers: Record<string, string> = {};
  for (const [question, labels] of chosen) if (labels.length > 0) answers[question] = labels.join(", ");
  return answers;
}

export interface ResumeOutcome {
  /** The session shown next, when one was created or found. */
  sessionId?: string;
  /** A failure to show in the footer (opened conversations). */
  notice?: string;
}

/** The session view's actions, on the stores they change. */
export type SessionActions = ReturnType<typeof createSessionActions>;


export function createSessionActions(stores: Pick<Stores, "runner" | "sessions" | "navigation" | "history">) {
  /**
   * Runs one action for a session: marks it as sending, and on failure keeps the message as the
   * session's error (sessions of this machine) and hands it to `onFailure`, so a view can show it
   * for sessions whose records it cannot mark. Resolves with whether it succeeded; never rejects.
   */
  async function act(
    client: ActionClient | null,
    sessionId: string,
    operation: (client: ActionClient) => Promise<unknown>,
    onFailure?: (message: string) => void,
  ): Promise<boolean> {
    if (!client) return false;
    stores.runner.setSessionSending(sessionId, true, null);
    try {
      await operation(client);
    } catch (reason) {
      stores.runner.setSessionSending(sessionId, false, errorText(reason));
      onFailure?.(errorText(reason));
      return false;
    }
    stores.runner.setSessionSending(sessionId, false, null);
    stores.sessions.refreshSessionsNow();
    return true;
  }

  /** Runs `then` once the workspace shows `sessionId` (at once when it does already). */
  function afterSwitchTo(sessionId: string, then: () => void): void {
    if (stores.navigation.place.get().threadId === sessionId) {
      then();
      return;
    }
    const stop = stores.navigation.place.subscribe((at) => {
      if (at.threadId !== sessionId) return;
      stop();
      then();
    });
  }

  /** Closes an opened agent conversation: the view moves away, then the record is forgotten. */
  function closeConversation(recordId: string, moveAway: () => void): void {
    moveAway();
    if (stores.navigation.place.get().threadId !== recordId) {
      stores.history.forgetConversation(recordId);
      return;
    }
    const stop = stores.navigation.place.subscribe((at) => {
      if (at.threadId === recordId) return;
      stop();
      stores.history.forgetConversation(recordId);
    });
  }

  function forgetOpened(session: SessionRecord, newId: string): void {
    if (isOpenedConversation(session) && stores.history.nativeConversations.get().has(session.id)) afterSwitchTo(newId, () => stores.history.forgetConversation(session.id));
  }

  /** Keeps the old conversation as the history above the session that continues it. */
  function carryTranscript(session: SessionRecord, newId: string): void {
    const history = stores.history.nativeHistory.get().get(session.id);
    const entries = carriedEntries(session, history);
    const nativeId = nativeIdOf(session);
    if (entries.length === 0 || nativeId === null) return;
    stores.history.seedHistory(newId, {
      entries,
      harness: session.env?.harness ?? session.resumedFrom?.harness ?? "claude",
      nativeId,
      runnerId: session.runnerId || stores.runner.localRunnerId.get() || null,
      thisMachine: onThisMachine(session, stores.runner.localRunnerId.get()),
      cursor: history?.cursor ?? null,
    });
  }

  function baseOptions(session: SessionRecord, task: string): CreateSessionOptions {
    const options: CreateSessionOptions = { task };
    const runnerId = session.runnerId || stores.runner.localRunnerId.get();
    if (runnerId) options.runnerId = runnerId;
    const harness = harnessOf(session);
    if (harness) options.harness = harness;
    return options;
  }

  /** Resume (or fork) an ended session in a new one that shows the old transcript above its own. */
  async function resumeSession(client: ActionClient, session: SessionRecord, draft: string, fork: boolean): Promise<ResumeOutcome> {
    const nativeId = nativeIdOf(session);
    if (nativeId === null) return {};
    const opened = isOpenedConversation(session);
    const task = draft.trim() || (session.failureCode && session.task ? session.task : CONTINUE_TASK);
    const options = baseOptions(session, task);
    options.resumeSessionId = nativeId;
    const cwd = (typeof session.env?.cwd === "string" && session.env.cwd) || session.resumedFrom?.cwd;
    if (cwd) options.cwd = cwd;
    if (opened || session.resumedFrom?.attached === true) options.nativeAttach = true;
    if (fork) options.forkSession = true;
    try {
      const { id } = await client.createSession(options);
      carryTranscript(session, id);
      if (opened && options.runnerId) stores.sessions.pinSessionRunner(id, options.runnerId);
      forgetOpened(session, id);
      stores.runner.requestSession(id);
      stores.sessions.refreshSessionsNow();
      return { sessionId: id };
    } catch (reason) {
      if (reason instanceof SessionError && reason.sessionId) {
        stores.runner.requestSession(reason.sessionId);
        return { sessionId: reason.sessionId };
      }
      if (opened) return { notice: errorText(reason) };
      stores.runner.setSessionSending(session.id, false, errorText(reason));
      return {};
    }
  }

  /** Starts the session again with the gate the agent refused to change to, and ends this one. */
  async function restartWithGate(client: ActionClient, session: SessionRecord, draft: string): Promise<string | null> {
    const mode = session.gateRefused;
    if (!mode || session.closed) return null;
    const options = baseOptions(session, draft.trim() || CONTINUE_TASK);
    options.permissionMode = mode;
    const nativeId = typeof session.env?.sessionId === "string" && session.env.sessionId ? session.env.sessionId : undefined;
    if (nativeId) options.resumeSessionId = nativeId;
    if (typeof session.env?.cwd === "string" && session.env.cwd) options.cwd = session.env.cwd;
    try {
      const { id } = await client.createSession(options);
      carryTranscript(session, id);
      await client.close(session.id).catch(() => undefined);
      stores.runner.requestSession(id);
      stores.sessions.refreshSessionsNow();
      return id;
    } catch (reason) {
      stores.runner.setSessionSending(session.id, false, errorText(reason));
      return null;
    }
  }

  return {
    act,
    afterSwitchTo,
    closeConversation,
    carryTranscript,
    resumeSession,
    restartWithGate,
  };
}
