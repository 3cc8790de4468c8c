// The assistant chat: its client for the server's chat endpoints, the shared cells that keep one
// running conversation for the life of the window, and the send and stop operations.
//
// Every send and every stop begins a new turn of the conversation; deltas, steps and results
// that arrive for an older turn are dropped, so a stopped or superseded reply cannot write into
// the conversation.
//
// A reply may take minutes (the assistant runs tools before it answers), so the chat's send and
// stream have no deadline: they fail only when the connection stays silent for CHAT_IDLE_MS. A
// send that fails after the server may have taken the message (it went unanswered, or its stream
// broke) is not undone: the message stays in the conversation, nothing goes back into the input,
// and the user is offered to check the server's history for the reply. Sending it again instead
// could make the assistant do the same thing twice (queue a second job, open a second PR).
import { cell, readonly, type ReadonlyCell } from "./cell";
import type { ConnectionStore } from "./chat-auth";
import type { ServerConnection } from "./connection";
import { parseEventStream } from "./event-stream";
import { errorText } from "./native";
import { Lifetime } from "./lifetime";
import type { ServerRequestInit } from "./server-fetch";
import { discardBody, jsonOrNull, refusalBody, serverErrorKind, statusLine, TarvelServer, type RequestOptions, type ServerError } from "./tarvel-server";
import { isObject, text } from "./values";

export interface ChatMessage {
  role: "user" | "assistant";
  content: string;
}

export interface ModelInfo {
  /** The chosen model, or null for the workspace default. */
  current: string | null;
  workspaceDefault: string;
  choices: string[];
}

export interface ChatStep {
  name: string;
  args: unknown;
}

/** The failure of a chat request; `outcomeUnknown` when the server may have taken the message. */
export const ChatError = serverErrorKind("ChatError");
export type ChatError = ServerError;

export const CHAT_NOT_SIGNED_IN = "Not signed in — chat needs an Entra session token.";
export const CHAT_NO_STREAM = "The server sent no stream.";
export const CHAT_AGENT_FAILED = "the agent failed";
export const CHAT_UNREACHABLE = "Couldn't reach Tarvel — check your connection and try again.";
export const ELAPSED_TICK_MS = 1000;
/**
 * How long the chat's send and stream wait without a single byte before the connection counts as
 * dead. A plain send's answer comes only once the whole reply is written, which may take minutes.
 */
export const CHAT_IDLE_MS = 5 * 60_000;

export interface StreamHandlers {
  onDelta?: (text: string) => void;
  onStep?: (step: ChatStep) => void;
}

export type ChatRequest = (input: string, init: ServerRequestInit) => Promise<Response>;

/** What the chat operations need of a client; a server without history or streaming leaves those out. */
export interface ChatApi {
  history?: () => Promise<ChatMessage[]>;
  send: (message: string, history: readonly ChatMessage[]) => Promise<string>;
  stream?: (message: string, history: readonly ChatMessage[], handlers: StreamHandlers, signal?: AbortSignal) => Promise<string>;
}

function modelInfoOf(value: unknown): ModelInfo {
  const fields = isObject(value) ? value : {};
  const choices = Array.isArray(fields["choices"]) ? fields["choices"].filter((c): c is string => typeof c === "string") : [];
  return { current: text(fields["current"]) ?? null, workspaceDefault: text(fields["workspaceDefault"]) ?? "", choices };
}

export class ChatClient implements Required<ChatApi> {
  private readonly server: TarvelServer;

  constructor(connection: ServerConnection, request?: ChatRequest) {
    this.server = new TarvelServer(connection, { errors: ChatError, ...(request ? { transport: request } : {}) });
  }

  /** A failed send or stream: the body's `error`, else the status text, else "HTTP {status}". */
  private async refusal(response: Response): Promise<ChatError> {
    if (response.status === 401) {
      discardBody(response);
      return new ChatError(CHAT_NOT_SIGNED_IN, 401);
    }
    const body = await refusalBody(response);
    return new ChatError(text(body?.["error"]) || statusLine(response), response.status);
  }

  async history(): Promise<ChatMessage[]> {
    const response = await this.server.request("/api/chat/history");
    if (!response.ok) {
      discardBody(response);
      return [];
    }
    const body = await this.server.json(response);
    const messages = isObject(body) && Array.isArray(body["messages"]) ? body["messages"] : [];
    return messages.flatMap((message): ChatMessage[] => {
      if (!isObject(message) || (message["role"] !== "user" && message["role"] !== "assistant")) return [];
      return [{ role: message["role"], content: text(message["content"]) ?? "" }];
    });
  }

  async send(message: string, history: readonly ChatMessage[]): Promise<string> {
    const response = await this.server.request("/api/chat", { method: "POST", json: { message, history }, idleMs: CHAT_IDLE_MS });
    if (!response.ok) throw await this.refusal(response);
    let answer: string;
    try {
      answer = await response.text();
    } catch (error) {
      throw new ChatError(`The answer broke: ${errorText(error)}`, 0, { outcomeUnknown: true });
    }
    const body = jsonOrNull(answer);
    return (isObject(body) ? text(body["text"]) : undefined) ?? "";
  }

  private async modelRequest(init: RequestOptions): Promise<ModelInfo> {
    const response = await this.server.request("/api/chat/model", init);
    if (!response.ok) {
      discardBody(response);
      throw new ChatError(`HTTP ${response.status}`, response.status);
    }
    return modelInfoOf(await this.server.json(response));
  }

  model(): Promise<ModelInfo> {
    return this.modelRequest({});
  }

  setModel(model: string | null): Promise<ModelInfo> {
    return this.modelRequest({ method: "POST", json: { model } });
  }

  async stream(message: string, history: readonly ChatMessage[], handlers: StreamHandlers, signal?: AbortSignal): Promise<string> {
    let response: Response;
    try {
      response = await this.server.request("/api/chat/stream", {
        method: "POST",
        headers: { accept: "text/event-stream" },
        json: { message, history },
        idleMs: CHAT_IDLE_MS,
        ...(signal ? { signal } : {}),
      });
    } catch (error) {
      if (signal?.aborted) return "";
      throw error;
    }
    if (!response.ok) throw await this.refusal(response);
    if (!response.body) throw new ChatError(CHAT_NO_STREAM, 0);

    let reply = "";
    let failure: string | null = null;
    try {
      for await (const { event, data } of parseEventStream(response.body, 0, signal)) {
        const fields = isObject(data) ? data : {};
        if (event === "delta") {
          const delta = text(fields["text"]);
          if (delta) {
            reply += delta;
            handlers.onDelta?.(delta);
          }
        } else if (event === "step") {
          const name = text(fields["name"]);
          if (name !== undefined) handlers.onStep?.({ name, args: fields["args"] ?? null });
        } else if (event === "done") {
          const final = text(fields["text"]);
          if (final !== undefined) reply = final;
        } else if (event === "error") {
          failure = text(fields["error"]) || CHAT_AGENT_FAILED;
        }
      }
    } catch (error) {
      if (signal?.aborted) return reply;
      // The server had the message and was answering it: it may well finish.
      throw new ChatError(`The stream broke: ${errorText(error)}`, 0, { outcomeUnknown: true });
    }
    if (failure !== null) throw new ChatError(failure, 500);
    return reply;
  }
}

// ---- the conversation ------------------------------------------------------------------------------

/** A sent message whose reply never came back, so the server may still be acting on it. */
export interface ChatUnanswered {
  message: string;
  /** The server's history is being read for the reply. */
  checking: boolean;
  /** The history was read and held no reply yet. */
  checked: boolean;
}

export interface ChatStore {
  readonly chatMessages: ReadonlyCell<readonly ChatMessage[]>;
  readonly chatDraft: ReadonlyCell<string>;
  readonly chatSending: ReadonlyCell<boolean>;
  readonly chatError: ReadonlyCell<string | null>;
  /** Whole seconds since the current send began. */
  readonly chatElapsed: ReadonlyCell<number>;
  readonly chatSteps: ReadonlyCell<readonly ChatStep[]>;
  readonly chatUnanswered: ReadonlyCell<ChatUnanswered | null>;
  setChatDraft(value: string): void;
  /** Fills an empty conversation from the server; failures are ignored. */
  loadChatHistory(client: ChatApi): Promise<void>;
  /** Sends one message and collects the reply; a failure puts the conversation and the text back. */
  sendChat(client: ChatApi, typed: string): Promise<void>;
  /**
   * Sending from the view: nothing for an empty text, while sending or before the client exists;
   * signed out, the user is asked to sign in and nothing is sent. A send refused for want of a
   * valid token checks the sign-in again.
   */
  submitChat(client: ChatApi | null, typed: string, signedIn: boolean, onSignIn: () => void, beforeSend?: () => void): Promise<void>;
  /**
   * Reads the server's history for the reply to the unanswered message. A reply found there takes
   * the place of whatever part of it had arrived; none yet leaves the message waiting, marked checked.
   */
  checkChatReply(client: ChatApi): Promise<void>;
  /** Abandons the reply on its way; a question without any reply yet goes back into the input. */
  stopChat(): void;
}

/** The conversation of this window: it lives as long as the page, whichever view shows it. */
export function createChatStore(connection: Pick<ConnectionStore, "chatNeedsSignIn" | "setChatNeedsSignIn" | "refreshSignedIn">): ChatStore {
  const messagesState = cell<readonly ChatMessage[]>([]);
  const draftState = cell("");
  const sendingState = cell(false);
  const errorState = cell<string | null>(null);
  const elapsedState = cell(0);
  const stepsState = cell<readonly ChatStep[]>([]);
  const unansweredState = cell<ChatUnanswered | null>(null);

  function setChatDraft(value: string): void {
    draftState.set(value);
  }

  /** The current turn: a send begins one, a stop ends the reply's and begins an idle one. */
  const turns = new Lifetime();
  let streamUnsupported = false;
  let clock: ReturnType<typeof setInterval> | null = null;

  function startClock(): void {
    stopClock();
    elapsedState.set(0);
    clock = setInterval(() => elapsedState.set(elapsedState.get() + 1), ELAPSED_TICK_MS);
  }

  function stopClock(): void {
    if (clock !== null) clearInterval(clock);
    clock = null;
  }

  function appendMessage(message: ChatMessage): void {
    messagesState.set([...messagesState.get(), message]);
  }

  /** Adds `delta` to the assistant message at the end. */
  function extendLast(delta: string): void {
    const list = messagesState.get();
    const last = list[list.length - 1];
    if (!last) return;
    messagesState.set([...list.slice(0, -1), { ...last, content: last.content + delta }]);
  }

  async function loadChatHistory(client: ChatApi): Promise<void> {
    if (!client.history || messagesState.get().length > 0 || sendingState.get()) return;
    const turn = turns.signal;
    try {
      const history = await client.history();
      if (turn.aborted || messagesState.get().length > 0 || sendingState.get()) return;
      if (history.length > 0) messagesState.set(history);
    } catch (error) {
      console.debug("load chat history failed:", error);
    }
  }

  /** Streams the reply into the conversation; returns once it has ended. */
  async function streamReply(client: ChatApi & Pick<Required<ChatApi>, "stream">, message: string, prior: readonly ChatMessage[], turn: AbortSignal) {
    const current = () => !turn.aborted;
    let received = false;
    const final = await client.stream(
      message,
      prior,
      {
        onDelta: (delta) => {
          if (!current()) return;
          if (received) extendLast(delta);
          else appendMessage({ role: "assistant", content: delta });
          received = true;
        },
        onStep: (step) => {
          if (current()) stepsState.set([...stepsState.get(), step]);
        },
      },
      turn,
    );
    if (current() && !received && final !== "") appendMessage({ role: "assistant", content: final });
  }

  async function plainReply(client: ChatApi, message: string, prior: readonly ChatMessage[], turn: AbortSignal) {
    const reply = await client.send(message, prior);
    if (!turn.aborted) appendMessage({ role: "assistant", content: reply });
  }

  async function sendChat(client: ChatApi, typed: string): Promise<void> {
    const message = typed.trim();
    if (message === "" || sendingState.get()) return;

    errorState.set(null);
    connection.setChatNeedsSignIn(false);
    stepsState.set([]);
    unansweredState.set(null);
    const prior = messagesState.get();
    appendMessage({ role: "user", content: message });
    draftState.set("");
    sendingState.set(true);
    const turn = turns.renew();
    startClock();
    const current = () => !turn.aborted;

    try {
      const streams = client.stream !== undefined && !streamUnsupported;
      let failure: unknown = null;
      try {
        if (streams) await streamReply(client as ChatApi & Pick<Required<ChatApi>, "stream">, message, prior, turn);
        else await plainReply(client, message, prior, turn);
      } catch (error) {
        failure = error;
      }
      // A server without the streaming endpoint is used without it from now on.
      if (failure !== null && current() && streams && failure instanceof ChatError && (failure.status === 404 || failure.status === 405)) {
        streamUnsupported = true;
        try {
          await plainReply(client, message, prior, turn);
          failure = null;
        } catch (error) {
          failure = error;
        }
      }
      if (failure !== null && current() && failure instanceof ChatError && failure.outcomeUnknown) {
        // Possibly taken: the message and any partial reply stay; the input stays empty.
        unansweredState.set({ message, checking: false, checked: false });
      } else if (failure !== null && current()) {
        if (failure instanceof ChatError && failure.status === 401) connection.setChatNeedsSignIn(true);
        else errorState.set(failure instanceof ChatError && failure.status === 0 ? CHAT_UNREACHABLE : errorText(failure));
        messagesState.set(prior);
        draftState.set(typed);
      }
    } finally {
      if (current()) {
        stopClock();
        sendingState.set(false);
        stepsState.set([]);
      }
    }
  }

  async function submitChat(client: ChatApi | null, typed: string, signedIn: boolean, onSignIn: () => void, beforeSend?: () => void): Promise<void> {
    if (typed.trim() === "" || sendingState.get() || !client) return;
    if (!signedIn) {
      onSignIn();
      return;
    }
    beforeSend?.();
    await sendChat(client, typed);
    if (connection.chatNeedsSignIn.get()) void connection.refreshSignedIn();
  }

  /** Where the user last asked `message` in `list`, or -1. */
  function lastQuestion(list: readonly ChatMessage[], message: string): number {
    for (let at = list.length - 1; at >= 0; at--) {
      if (list[at]?.role === "user" && list[at]?.content === message) return at;
    }
    return -1;
  }

  async function checkChatReply(client: ChatApi): Promise<void> {
    const waiting = unansweredState.get();
    if (waiting === null || waiting.checking || sendingState.get() || !client.history) return;
    unansweredState.set({ ...waiting, checking: true });
    const turn = turns.signal;
    let history: ChatMessage[] | null = null;
    try {
      history = await client.history();
    } catch (error) {
      console.debug("checking for a chat reply failed:", error);
    }
    // A send began meanwhile: it replaced the question.
    if (turn.aborted || unansweredState.get()?.message !== waiting.message) return;
    if (history === null) {
      unansweredState.set({ ...waiting, checking: false });
      errorState.set(CHAT_UNREACHABLE);
      return;
    }
    errorState.set(null);
    const asked = lastQuestion(history, waiting.message);
    const reply: ChatMessage[] = [];
    for (const next of asked === -1 ? [] : history.slice(asked + 1)) {
      if (next.role !== "assistant") break;
      reply.push(next);
    }
    if (reply.length === 0) {
      unansweredState.set({ ...waiting, checking: false, checked: true });
      return;
    }
    const list = messagesState.get();
    const mine = lastQuestion(list, waiting.message);
    messagesState.set([...(mine === -1 ? list : list.slice(0, mine + 1)), ...reply]);
    unansweredState.set(null);
  }

  function stopChat(): void {
    if (!sendingState.get()) return;
    // Ends the reply's turn, which cancels its request.
    turns.renew();
    stopClock();
    const list = messagesState.get();
    const last = list[list.length - 1];
    if (last?.role === "user") {
      messagesState.set(list.slice(0, -1));
      draftState.set(last.content);
    }
    stepsState.set([]);
    sendingState.set(false);
  }

  return {
    chatMessages: readonly(messagesState),
    chatDraft: readonly(draftState),
    chatSending: readonly(sendingState),
    chatError: readonly(errorState),
    chatElapsed: readonly(elapsedState),
    chatSteps: readonly(stepsState),
    chatUnanswered: readonly(unansweredState),
    setChatDraft,
    loadChatHistory,
    sendChat,
    submitChat,
    checkChatReply,
    stopChat,
  };
}

// ---- texts -------------------------------------------------------------------------------------------

const VERBS: Readonly<Record<string, string>> = {
  list: "Listing",
  get: "Reading",
  read: "Reading",
  search: "Searching",
  queue: "Queuing",
  create: "Creating",
  update: "Updating",
  set: "Updating",
  run: "Running",
  open: "Opening",
  close: "Closing",
  kill: "Stopping",
  load: "Loading",
  find: "Finding",
  send: "Sending",
  add: "Adding",
};

/** A step's name as a progress label: "list_jobs" reads "Listing jobs". */
export function stepLabel(name: string): string {
  const words = name.replace(/[_:-]+/g, " ").trim();
  if (words === "") return "Working";
  const cut = words.search(/\s/);
  const first = cut === -1 ? words : words.slice(0, cut);
  const rest = cut === -1 ? "" : words.slice(cut).trim();
  const verb = Object.hasOwn(VERBS, first.toLowerCase()) ? VERBS[first.toLowerCase()] : undefined;
  if (verb === undefined) return words.charAt(0).toUpperCase() + words.slice(1);
  return rest === "" ? verb : `${verb} ${rest}`;
}

/** The working line's text: the last step, or the assistant working before any step. */
export function workingText(steps: readonly ChatStep[]): string {
  const last = steps[steps.length - 1];
  return last ? `${stepLabel(last.name)}…` : "Tarvel is working…";
}

/** Whole seconds as minutes, ":" and two-digit seconds. */
export function elapsedText(seconds: number): string {
  const whole = Math.max(0, Math.floor(seconds));
  return `${Math.floor(whole / 60)}:${String(whole % 60).padStart(2, "0")}`;
}

/** The model selector's entries: the workspace default first (value ""), then the choices. */
export function modelEntries(info: ModelInfo): Array<{ value: string; label: string }> {
  return [{ value: "", label: `Workspace default (${info.workspaceDefault})` }, ...info.choices.map((choice) => ({ value: choice, label: choice }))];
}
