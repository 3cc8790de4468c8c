// The one way the page speaks to the Tarvel server: REST and GraphQL requests with the chat
// token, each under a deadline (or an idle limit) and the caller's cancel signal, through
// serverFetch. Every failure is a ServerError carrying the text the user is shown and the HTTP
// status (0 when no answer was had); the callers that tell their failures apart get their own
// named kind of it, made here.
import type { ServerConnection } from "./connection";
import { errorText } from "./native";
import { isTimeout, REQUEST_DEADLINE_MS, serverFetch, type ServerRequestInit } from "./server-fetch";
import type { JsonObject } from "./session-model";
import { filled, isObject } from "./values";

export interface ServerErrorDetails {
  /** The session the server pointed to when it refused to create one. */
  sessionId?: string | undefined;
  /** The server may have taken the request and still be acting on it: no answer came back. */
  outcomeUnknown?: boolean;
}

export class ServerError extends Error {
  /** The HTTP status; 0 when no answer was had; the client's own codes (415, 500) where named. */
  readonly status: number;
  readonly sessionId: string | undefined;
  readonly outcomeUnknown: boolean;

  constructor(message: string, status: number, details: ServerErrorDetails = {}) {
    super(message);
    this.name = "ServerError";
    this.status = status;
    this.sessionId = details.sessionId;
    this.outcomeUnknown = details.outcomeUnknown === true;
  }
}

export type ServerErrorKind = new (message: string, status: number, details?: ServerErrorDetails) => ServerError;

/** A named kind of ServerError, for callers that tell one server's failures from another's. */
export function serverErrorKind(name: string): ServerErrorKind {
  return class extends ServerError {
    constructor(message: string, status: number, details?: ServerErrorDetails) {
      super(message, status, details);
      this.name = name;
    }
  };
}

/** The text as JSON, or null when it is not JSON. */
export function jsonOrNull(text: string): unknown {
  try {
    return JSON.parse(text) as unknown;
  } catch {
    return null;
  }
}

/** The answer's status text, or "HTTP {status}" when it has none. */
export function statusLine(response: Response): string {
  return response.statusText || `HTTP ${response.status}`;
}

/** Drops a body nobody reads, so its connection (or the shell's request) is freed. */
export function discardBody(response: Response): void {
  if (!response.body || response.bodyUsed) return;
  response.body.cancel().catch((reason: unknown) => {
    console.debug("discarding a response body failed:", reason);
  });
}

/** The body of a refusal as a JSON object, or null when it is not one or cannot be read. */
export async function refusalBody(response: Response): Promise<JsonObject | null> {
  let text: string;
  try {
    text = await response.text();
  } catch {
    return null; // a refusal whose body breaks off: its status tells the reason
  }
  const body = jsonOrNull(text);
  return isObject(body) ? body : null;
}

export type Transport = (url: string, init: ServerRequestInit) => Promise<Response>;

export interface TarvelServerOptions {
  /** The kind of error this client fails with (ServerError itself when not given). */
  errors?: ServerErrorKind;
  /** The words before the server's address when it cannot be reached. */
  unreachable?: string;
  /** How long one request may take (a stream: until its head arrives). */
  deadlineMs?: number;
  /** Where requests go; serverFetch unless a test says otherwise. */
  transport?: Transport;
}

export interface RequestOptions extends ServerRequestInit {
  /** A JSON body, sent with `content-type` "application/json". */
  json?: unknown;
}

/** How one GraphQL caller words its failures. */
export interface GraphqlRules {
  /** Without a chat token (then nothing is sent) and for a 401 answer; without it neither is special. */
  notSignedIn?: string;
  /** A non-2xx answer without errors of its own to tell. */
  failed: (status: number) => string;
  /** An answer without `data`; without it such an answer reads as empty data. */
  noData?: string;
  /** A non-2xx answer's `errors` are read and are its message; otherwise its body is not read. */
  readsFailedAnswers?: boolean;
}

/** The texts of the `errors` list that have one, or null when the answer has no errors. */
function errorMessages(body: JsonObject): string[] | null {
  const errors = body["errors"];
  if (!Array.isArray(errors) || errors.length === 0) return null;
  return errors.map((error) => (isObject(error) ? filled(error["message"]) : undefined)).filter((m) => m !== undefined);
}

export class TarvelServer {
  /** The server as the connection named it (the texts quote it so). */
  readonly serverUrl: string;
  readonly chatToken: string | null;
  private readonly base: string;
  private readonly errors: ServerErrorKind;
  private readonly unreachableText: string;
  private readonly deadlineMs: number;
  private readonly transport: Transport;

  /** Keeps the connection as it is now; later changes need a new client. */
  constructor(connection: ServerConnection, options: TarvelServerOptions = {}) {
    this.serverUrl = connection.serverUrl;
    this.chatToken = connection.chatToken || null;
    this.base = connection.serverUrl.replace(/\/$/, "");
    this.errors = options.errors ?? ServerError;
    this.unreachableText = options.unreachable ?? "Could not reach Tarvel at";
    this.deadlineMs = options.deadlineMs ?? REQUEST_DEADLINE_MS;
    this.transport = options.transport ?? serverFetch;
  }

  /** An error of this client's kind. */
  fail(message: string, status: number, details?: ServerErrorDetails): ServerError {
    return new this.errors(message, status, details);
  }

  /** `extra` with the chat token's `authorization`, when there is a token. */
  headers(extra: Record<string, string> = {}): Record<string, string> {
    return this.chatToken === null ? { ...extra } : { ...extra, authorization: `Bearer ${this.chatToken}` };
  }

  /**
   * What a request that got no answer rejects with: the caller's own reason when it cancelled;
   * for a request let go at its idle limit, a failure saying that the server may have taken it.
   */
  private unreachable(reason: unknown, init: ServerRequestInit): unknown {
    if (init.signal?.aborted) return init.signal.reason;
    if (init.idleMs && isTimeout(reason)) {
      return this.fail(`No answer from Tarvel at ${this.serverUrl}: ${errorText(reason)}`, 0, { outcomeUnknown: true });
    }
    return this.fail(`${this.unreachableText} ${this.serverUrl}: ${errorText(reason)}`, 0);
  }

  /** Sends a request to `path` on the server; rejects only when no answer was had. */
  async request(path: string, options: RequestOptions = {}): Promise<Response> {
    const { json, headers, ...rest } = options;
    const init: ServerRequestInit = {
      ...rest,
      headers: this.headers({ ...(json !== undefined ? { "content-type": "application/json" } : {}), ...(headers as Record<string, string>) }),
    };
    if (json !== undefined) init.body = JSON.stringify(json);
    if (!init.idleMs) init.deadlineMs = options.deadlineMs ?? this.deadlineMs;
    try {
      return await this.transport(`${this.base}${path}`, init);
    } catch (reason) {
      throw this.unreachable(reason, init);
    }
  }

  /** An answer's body; one that breaks off fails like a request that got no answer. */
  async text(response: Response, signal?: AbortSignal | null): Promise<string> {
    try {
      return await response.text();
    } catch (reason) {
      throw this.unreachable(reason, signal ? { signal } : {});
    }
  }

  /** An answer's body as JSON, or null when it is not JSON. */
  async json(response: Response, signal?: AbortSignal | null): Promise<unknown> {
    return jsonOrNull(await this.text(response, signal));
  }

  /** A GraphQL request; resolves with the answer's `data`. */
  async graphql(query: string, variables: JsonObject, rules: GraphqlRules, signal?: AbortSignal): Promise<JsonObject> {
    if (rules.notSignedIn !== undefined && this.chatToken === null) throw this.fail(rules.notSignedIn, 401);
    const response = await this.request("/graphql", { method: "POST", json: { query, variables }, ...(signal ? { signal } : {}) });
    const { status } = response;
    if (rules.notSignedIn !== undefined && status === 401) {
      discardBody(response);
      throw this.fail(rules.notSignedIn, 401);
    }
    if (!response.ok && !rules.readsFailedAnswers) {
      discardBody(response);
      throw this.fail(rules.failed(status), status);
    }
    const body = await this.json(response, signal);
    const fields = isObject(body) ? body : {};
    const messages = errorMessages(fields);
    if (messages !== null) throw this.fail(messages.length > 0 ? messages.join("; ") : rules.failed(status), status);
    if (!response.ok) throw this.fail(rules.failed(status), status);
    const data = fields["data"];
    if (isObject(data)) return data;
    if (rules.noData !== undefined) throw this.fail(rules.noData, status);
    return {};
  }
}
