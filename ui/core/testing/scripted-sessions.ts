// A scripted server for the session synchronisation: it keeps each session's event log and
// answers the session list, the runner list and event pages from it, records every request with
// the (fake) time it was made, and hands each live stream to the test to drive by hand.
import {
  SessionError,
  type Runner,
  type ServerSession,
  type ServerSessionEvent,
  type StreamHandlers,
} from "../server-client";
import type { PartialText } from "../session-model";

export interface SyncRequest {
  op: "sessions" | "runners" | "events" | "stream";
  at: number;
  id?: string;
  afterSeq?: number;
}

/** One call of streamSession, driven by the test. */
export interface StreamCall {
  readonly id: string;
  readonly afterSeq: number;
  readonly at: number;
  readonly signal: AbortSignal | undefined;
  open(): void;
  events(events: ServerSessionEvent[]): void;
  partial(partial: PartialText | null): void;
  end(): void;
  /** The stream ends normally. */
  close(): void;
  /** The stream fails with `error`. */
  fail(error: unknown): void;
}

function deferred() {
  let resolve!: () => void;
  let reject!: (reason: unknown) => void;
  const promise = new Promise<void>((res, rej) => {
    resolve = res;
    reject = rej;
  });
  return { promise, resolve, reject };
}

/** Events numbered `from` to `to` (inclusive), each an "agent:text" whose text is its number. */
export function textEvents(from: number, to: number): ServerSessionEvent[] {
  const events: ServerSessionEvent[] = [];
  for (let seq = from; seq <= to; seq++) events.push({ seq, type: "agent:text", at: seq, payload: { text: String(seq) } });
  return events;
}

export class ScriptedSessions {
  sessions: ServerSession[] | Error = [];
  runners: Runner[] | Error = [];
  /** Each session's event log. */
  readonly logs = new Map<string, ServerSessionEvent[]>();
  /** Sessions whose event pages fail. */
  readonly failingEvents = new Set<string>();
  /** When set, event pages ignore afterSeq and return the whole log (a server that repeats itself). */
  repeatEvents = false;
  /** When set, each event page waits for this promise first. */
  eventsGate: Promise<void> | null = null;
  readonly requests: SyncRequest[] = [];
  readonly streams: StreamCall[] = [];

  private log(request: Omit<SyncRequest, "at">): void {
    this.requests.push({ ...request, at: Date.now() });
  }

  /** The requests of one kind (and session). */
  made(op: SyncRequest["op"], id?: string): SyncRequest[] {
    return this.requests.filter((request) => request.op === op && (id === undefined || request.id === id));
  }

  async listSessions(): Promise<ServerSession[]> {
    this.log({ op: "sessions" });
    if (this.sessions instanceof Error) throw this.sessions;
    return structuredClone(this.sessions);
  }

  async listRunners(): Promise<Runner[]> {
    this.log({ op: "runners" });
    if (this.runners instanceof Error) throw this.runners;
    return structuredClone(this.runners);
  }

  async sessionEvents(id: string, afterSeq: number): Promise<ServerSessionEvent[]> {
    this.log({ op: "events", id, afterSeq });
    if (this.eventsGate) await this.eventsGate;
    if (this.failingEvents.has(id)) throw new SessionError("Internal Server Error", 500);
    const log = this.logs.get(id) ?? [];
    const page = this.repeatEvents ? log : log.filter((event) => (event.seq ?? 0) > afterSeq);
    return structuredClone(page.slice(0, 500));
  }

  streamSession(id: string, afterSeq: number, handlers: StreamHandlers, signal?: AbortSignal): Promise<void> {
    this.log({ op: "stream", id, afterSeq });
    const done = deferred();
    let over = false;
    const finish = (how: () => void) => {
      if (over) return;
      over = true;
      how();
    };
    signal?.addEventListener("abort", () => finish(done.resolve), { once: true });
    this.streams.push({
      id,
      afterSeq,
      at: Date.now(),
      signal,
      open: () => handlers.onOpen(),
      events: (events) => handlers.onEvents(events),
      partial: (partial) => handlers.onPartial(partial),
      end: () => handlers.onEnd?.(),
      close: () => finish(done.resolve),
      fail: (error) => finish(() => done.reject(error)),
    });
    return done.promise;
  }

  /** The newest stream call; throws when there is none. */
  lastStream(): StreamCall {
    const call = this.streams.at(-1);
    if (!call) throw new Error("no stream was opened");
    return call;
  }
}
