// What assistive technology is told of a request that waits on the user: the tool and what it
// wants, or the agent's question; once per request, however often the session is read again.
import type { SessionRecord } from "./session-model";
import { filled } from "./values";

export interface Announcement {
  /** The session id and the request id, joined by ":". */
  key: string;
  text: string;
}

/** The words for a session's waiting request; an approval wins over a question. Null when nothing waits. */
export function requestAnnouncement(session: SessionRecord): Announcement | null {
  const permission = session.pendingPermission;
  if (permission) {
    const detail = filled(permission.detail);
    const text = detail ? `Wants to run ${permission.tool}: ${detail}` : `Wants to run ${permission.tool}`;
    return { key: `${session.id}:${permission.requestId}`, text };
  }
  const question = session.pendingQuestion;
  if (question) {
    const first = filled(question.questions[0]?.question);
    return { key: `${session.id}:${question.requestId}`, text: first ? `The agent has a question: ${first}` : "The agent has a question" };
  }
  return null;
}

/**
 * What a view's polite live region holds. A request is told of when it is first seen, unless
 * another region tells of it then; while it waits the same announcement is returned, so the view
 * draws nothing new (and a screen reader hears nothing again) when the session is read again.
 */
export class RequestAnnouncer {
  private readonly seen = new Set<string>();
  private shown: Announcement | null = null;

  next(waiting: Announcement | null, toldElsewhere: boolean): Announcement | null {
    if (waiting === null || this.shown?.key !== waiting.key) this.shown = null;
    if (waiting === null || this.shown !== null) return this.shown;
    if (!this.seen.has(waiting.key)) {
      this.seen.add(waiting.key);
      if (!toldElsewhere) this.shown = waiting;
    }
    return this.shown;
  }
}
