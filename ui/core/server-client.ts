// The client of the Tarvel server's session, runner, command and job endpoints, and the live
// stream of one session. Every failure is a SessionError with a message written for the user and
// the HTTP status (0 when no usable answer was had).
import type { ServerConnection } from "./connection";
import { parseEventStream } from "./event-stream";
import { errorText } from "./native";
import { toPartial, type JsonObject, type PartialText } from "./session-model";
import { discardBody, refusalBody, serverErrorKind, statusLine, TarvelServer, type ServerError } from "./tarvel-server";

/** The failure of a session client operation; `sessionId` names the session a refused create pointed to. */
export const SessionError = serverErrorKind("SessionError");
export type SessionError = ServerError;

export const NOT_SIGNED_IN = "Not signed in.";
export const NOT_SIGNED_IN_TO_START = "Not signed in — sign in to start sessions.";
export const NOT_SIGNED_IN_TO_STEER = "Not signed in — sessions need an Entra session token.";
export const NOT_ALLOWED_TO_STEER = "Only the person who started this session (or an admin) can steer it.";
export const SESSION_NOT_ACTIVE = "This session is no longer active.";
export const NO_SESSION_ID = "The server accepted the session but returned no id.";
export const NO_QUEUED_COMMAND = "The server accepted the request but returned no command.";
export const NO_COMMAND = "The server returned no command.";
export const NOT_A_STREAM = "The server did not answer with a stream.";

/** Session statuses that mean the session has ended. */
export const ENDED_SESSION_STATUSES: ReadonlySet<string> = new Set(["succeeded", "failed", "cancelled", "no_changes"]);
/** Runner command statuses that mean the command is over. */
export const ENDED_COMMAND_STATUSES: ReadonlySet<string> = new Set(["succeeded", "failed", "expired", "cancelled"]);

/** The least silence after which a session stream counts as broken. */
export const STREAM_IDLE_MS = 45_000;
/** The most events one page of a session's history holds. */
export const EVENT_PAGE_LIMIT = 500;

export interface SessionAccessFlags {
  read?: boolean;
  guide?: boolean;
  approve?: boolean;
  stop?: boolean;
}

/** A session as the server lists it (the fields this program reads). */
export interface ServerSession {
  id: string;
  status?: string;
  payload?: {
    task?: unknown;
    repo?: unknown;
    nativeSessionId?: unknown;
    resumeSessionId?: unknown;
    cwd?: unknown;
    resumeCwd?: unknown;
    harness?: unknown;
    nativeAttach?: unknown;
    [field: string]: unknown;
  };
  error?: string | null;
  result?: { code?: string | null; [field: string]: unknown } | null;
  claimedAt?: string | number | null;
  createdAt?: string | number | null;
  access?: SessionAccessFlags;
  runnerId?: string | null;
  [field: string]: unknown;
}

/** One event of a session's history on the server. */
export interface ServerSessionEvent {
  /** Rises by one per event of the session; an event without one is still applied. */
  seq?: number | null;
  type: string;
  at?: string | number | null;
  payload?: JsonObject | null;
  [field: string]: unknown;
}

export interface Runner {
  id: string;
  name?: string;
  mine?: boolean;
  [field: string]: unknown;
}

export interface RunnerCommand {
  id: string;
  status: string;
  result?: unknown;
  error?: string | null;
  [field: string]: unknown;
}

export interface CreateSessionOptions {
  task: string;
  runnerId?: string;
  permissionMode?: string;
  /** The agent; the default one ("claude") is never named (see harnessToSend). */
  harness?: string;
  /** The agent conversation to continue. */
  resumeSessionId?: string;
  /** Continue the conversation in place instead of from a copy. */
  nativeAttach?: boolean;
  forkSession?: boolean;
  /** The working folder; sent only when not blank. */
  cwd?: string;
}

export interface StreamHandlers {
  onOpen(): void;
  onEvents(events: ServerSessionEvent[]): void;
  onPartial(partial: PartialText | null): void;
  onEnd?(): void;
}

export interface SessionClientOptions {
  /** How long a session stream may stay silent before it counts as broken. */
  streamIdleMs?: number;
  /** How long one request may take (a stream: until its head arrives). */
  requestDeadlineMs?: number;
}

function isEnded(value: unknown): boolean {
  return typeof value === "string" && ENDED_SESSION_STATUSES.has(value);
}

export function isEndedSession(session: Pick<ServerSession, "status">): boolean {
  return isEnded(session.status);
}

export function isEndedCommand(command: Pick<RunnerCommand, "status">): boolean {
  return typeof command.status === "string" && ENDED_COMMAND_STATUSES.has(command.status);
}

function isObject(value: unknown): value is JsonObject {
  return value !== null && typeof value === "object" && !Array.isArray(value);
}

function filled(value: unknown): string | undefined {
  return typeof value === "string" && value !== "" ? value : undefined;
}

function listOf<T>(answer: unknown, key: string): T[] {
  const list = isObject(answer) ? answer[key] : undefined;
  return Array.isArray(list) ? (list as T[]) : [];
}

/**
 * The events with a type, in ascending seq order. An event without a numeric seq keeps its place
 * right after the numbered event it followed (or at the front, when none came before it).
 */
export function inSeqOrder(events: readonly unknown[]): ServerSessionEvent[] {
  const runs: Array<{ seq: number; events: ServerSessionEvent[] }> = [{ seq: -Infinity, events: [] }];
  for (const event of events) {
    if (!isObject(event) || filled(event["type"]) === undefined) continue;
    const seq = event["seq"];
    if (typeof seq === "number" && Number.isFinite(seq)) runs.push({ seq, events: [event as ServerSessionEvent] });
    else runs.at(-1)!.events.push(event as ServerSessionEvent);
  }
  return runs.sort((a, b) => a.seq - b.seq).flatMap((run) => run.events);
}

/** The body's message, else its error, else the status line. */
function reasonOf(body: JsonObject | null, response: Response): string {
  return filled(body?.["message"]) ?? filled(body?.["error"]) ?? statusLine(response);
}

/** The agent the server starts when a new session names none. */
export const DEFAULT_HARNESS = "claude";

/**
 * The harness a new session names: the first of `candidates` that is a non-empty text (for a
 * session view, the session's own harness, then that of the conversation it continues), or none
 * when that is the default agent. Every view that starts sessions goes through this one rule.
 */
export function harnessToSend(...candidates: unknown[]): string | undefined {
  const harness = candidates.find((candidate): candidate is string => filled(candidate) !== undefined);
  return harness === DEFAULT_HARNESS ? undefined : harness;
}

export class SessionClient {
  readonly serverUrl: string;
  private readonly server: TarvelServer;
  private readonly streamIdleMs: number;

  /** Keeps the connection as it is now; later changes need a new client. */
  constructor(connection: ServerConnection, options: SessionClientOptions = {}) {
    this.serverUrl = connection.serverUrl;
    this.server = new TarvelServer(connection, {
      errors: SessionError,
      ...(options.requestDeadlineMs !== undefined ? { deadlineMs: options.requestDeadlineMs } : {}),
    });
    this.streamIdleMs = options.streamIdleMs ?? STREAM_IDLE_MS;
  }

  // ---- requests -------------------------------------------------------------------------------

  private sendJson(path: string, body: JsonObject, signal?: AbortSignal): Promise<Response> {
    return this.server.request(path, { method: "POST", json: body, ...(signal ? { signal } : {}) });
  }

  /** A 2xx answer's body as JSON. */
  private async readJson(response: Response, signal?: AbortSignal): Promise<unknown> {
    const text = await this.server.text(response, signal);
    try {
      return JSON.parse(text) as unknown;
    } catch {
      throw new SessionError(`The answer from Tarvel at ${this.serverUrl} is not JSON.`, 0);
    }
  }

  /** GET: a non-2xx answer fails ("Not signed in." for 401), a 2xx one is read as JSON. */
  private async getJson(path: string, signal?: AbortSignal): Promise<unknown> {
    const response = await this.server.request(path, signal ? { signal } : {});
    if (!response.ok) {
      discardBody(response);
      throw new SessionError(response.status === 401 ? NOT_SIGNED_IN : statusLine(response), response.status);
    }
    return this.readJson(response, signal);
  }

  /** A JSON POST whose failures carry the server's own reason. */
  private async postJson(path: string, body: JsonObject): Promise<unknown> {
    const response = await this.sendJson(path, body);
    if (!response.ok) throw new SessionError(reasonOf(await refusalBody(response), response), response.status);
    return this.readJson(response);
  }

  /** A session action: a 2xx answer is all that counts, its body is not read. */
  private async act(sessionId: string, action: string, body: JsonObject): Promise<void> {
    const response = await this.sendJson(`/api/sessions/${encodeURIComponent(sessionId)}/${action}`, body);
    if (response.ok) {
      discardBody(response);
      return;
    }
    let message: string;
    if (response.status === 401) message = NOT_SIGNED_IN_TO_STEER;
    else if (response.status === 403) message = NOT_ALLOWED_TO_STEER;
    else if (response.status === 409) message = SESSION_NOT_ACTIVE;
    else message = reasonOf(await refusalBody(response), response);
    discardBody(response);
    throw new SessionError(message, response.status);
  }

  // ---- reading --------------------------------------------------------------------------------

  async listSessions(): Promise<ServerSession[]> {
    return listOf<ServerSession>(await this.getJson("/api/sessions"), "sessions");
  }

  async listRunners(): Promise<Runner[]> {
    return listOf<Runner>(await this.getJson("/api/runners"), "runners");
  }

  async listRunnerJobs(runnerId: string, limit = 50, signal?: AbortSignal): Promise<JsonObject[]> {
    const path = `/api/runners/${encodeURIComponent(runnerId)}/jobs?limit=${encodeURIComponent(limit)}`;
    return listOf<JsonObject>(await this.getJson(path, signal), "jobs");
  }

  /** A cancelled read (`signal`) rejects with the signal's reason. */
  async listRunnerCommands(runnerId: string, limit = 50, signal?: AbortSignal): Promise<RunnerCommand[]> {
    const path = `/api/runners/${encodeURIComponent(runnerId)}/commands?limit=${encodeURIComponent(limit)}`;
    return listOf<RunnerCommand>(await this.getJson(path, signal), "commands");
  }

  async getRunnerCommand(runnerId: string, commandId: string, signal?: AbortSignal): Promise<RunnerCommand> {
    const path = `/api/runners/${encodeURIComponent(runnerId)}/commands/${encodeURIComponent(commandId)}`;
    const answer = await this.getJson(path, signal);
    const command = isObject(answer) ? answer["command"] : undefined;
    if (!isObject(command)) throw new SessionError(NO_COMMAND, 0);
    return command as RunnerCommand;
  }

  /** One page (at most 500) of a session's events after `afterSeq`, oldest first. */
  async sessionEvents(sessionId: string, afterSeq: number): Promise<ServerSessionEvent[]> {
    const path =
      `/api/sessions/${encodeURIComponent(sessionId)}/events` +
      `?afterSeq=${encodeURIComponent(afterSeq)}&limit=${EVENT_PAGE_LIMIT}`;
    return inSeqOrder(listOf<unknown>(await this.getJson(path), "events"));
  }

  // ---- writing --------------------------------------------------------------------------------

  async queueRunnerCommand(runnerId: string, kind: string, payload: JsonObject = {}, signal?: AbortSignal): Promise<RunnerCommand> {
    const path = `/api/runners/${encodeURIComponent(runnerId)}/commands`;
    const response = await this.sendJson(path, { kind, payload }, signal);
    if (!response.ok) throw new SessionError(reasonOf(await refusalBody(response), response), response.status);
    const answer = await this.server.json(response, signal);
    const command = isObject(answer) ? answer["command"] : undefined;
    if (!isObject(command)) throw new SessionError(NO_QUEUED_COMMAND, 0);
    return command as RunnerCommand;
  }

  async killJob(jobId: string): Promise<void> {
    await this.postJson(`/api/jobs/${encodeURIComponent(jobId)}/kill`, {});
  }

  /** Starts a session; resolves with its id. */
  async createSession(options: CreateSessionOptions): Promise<{ id: string }> {
    const body: JsonObject = { task: options.task };
    const resumeSessionId = filled(options.resumeSessionId);
    if (filled(options.runnerId) !== undefined) body["runnerId"] = options.runnerId;
    if (filled(options.permissionMode) !== undefined) body["permissionMode"] = options.permissionMode;
    const harness = harnessToSend(options.harness);
    if (harness !== undefined) body["harness"] = harness;
    if (resumeSessionId !== undefined) body["resumeSessionId"] = resumeSessionId;
    if (options.nativeAttach === true) body["nativeAttach"] = true;
    if (options.forkSession === true) body["forkSession"] = true;
    const cwd = options.cwd?.trim() ?? "";
    if (cwd !== "") body[resumeSessionId !== undefined && options.nativeAttach !== true ? "resumeCwd" : "cwd"] = cwd;

    const response = await this.sendJson("/api/sessions", body);
    if (!response.ok) {
      const error = await refusalBody(response);
      const message = response.status === 401 ? NOT_SIGNED_IN_TO_START : reasonOf(error, response);
      throw new SessionError(message, response.status, { sessionId: filled(error?.["sessionId"]) });
    }
    const answer = await this.server.json(response);
    const session = isObject(answer) ? answer["session"] : undefined;
    const id = isObject(session) ? filled(session["id"]) : undefined;
    if (id === undefined) throw new SessionError(NO_SESSION_ID, 500);
    return { id };
  }

  sendInput(sessionId: string, text: string): Promise<void> {
    return this.act(sessionId, "input", { text });
  }

  decidePermission(sessionId: string, requestId: string, decision: "allow" | "deny"): Promise<void> {
    return this.act(sessionId, "permission", { requestId, decision });
  }

  answerQuestion(sessionId: string, requestId: string, answers: Record<string, string>): Promise<void> {
    return this.act(sessionId, "answer", { requestId, answers });
  }

  /** "interrupt", "compact", or "set_permission_mode" with `mode`. */
  control(sessionId: string, op: string, args: JsonObject = {}): Promise<void> {
    const body: JsonObject = { op, ...args };
    body["op"] = op;
    return this.act(sessionId, "control", body);
  }

  close(sessionId: string): Promise<void> {
    return this.act(sessionId, "close", {});
  }

  // ---- the live stream ------------------------------------------------------------------------

  /**
   * Follows a session's events after `afterSeq` until the server ends the stream (resolves), the
   * signal fires (resolves quietly), or the stream fails (rejects with a SessionError). A stream
   * silent for longer than the idle limit counts as broken. A handler's own failure ends the
   * stream and is passed on as it is.
   */
  async streamSession(sessionId: string, afterSeq: number, handlers: StreamHandlers, signal?: AbortSignal): Promise<void> {
    const path = `/api/sessions/${encodeURIComponent(sessionId)}/stream?afterSeq=${encodeURIComponent(afterSeq)}`;
    let response: Response;
    try {
      response = await this.server.request(path, { headers: { accept: "text/event-stream" }, ...(signal ? { signal } : {}), streaming: true });
    } catch (reason) {
      if (signal?.aborted) return;
      throw reason;
    }
    if (!response.ok) {
      discardBody(response);
      throw new SessionError(statusLine(response), response.status);
    }
    const type = (response.headers.get("content-type") ?? "").toLowerCase();
    if (!response.body || !type.includes("text/event-stream")) {
      discardBody(response);
      throw new SessionError(NOT_A_STREAM, 415);
    }

    const events = parseEventStream(response.body, this.streamIdleMs, signal);
    try {
      for (;;) {
        let next: IteratorResult<{ event: string; data: unknown }, void>;
        try {
          next = await events.next();
        } catch (reason) {
          if (signal?.aborted) return;
          throw new SessionError(`The stream broke: ${errorText(reason)}`, 0);
        }
        if (next.done) return;
        const { event, data } = next.value;
        const fields = isObject(data) ? data : {};
        if (event === "open") handlers.onOpen();
        else if (event === "events" && Array.isArray(fields["events"])) handlers.onEvents(inSeqOrder(fields["events"]));
        else if (event === "partial") handlers.onPartial(toPartial(fields["partial"]));
        else if (event === "end") handlers.onEnd?.();
      }
    } finally {
      await events.return(undefined);
    }
  }
}
