// The one function every server request goes through. Inside the desktop shell requests run on
// the native side (no cross-origin rules, bodies stream in chunks, requests can be cancelled);
// in an ordinary browser they use the browser's own fetch. Decided on every call, so a shell
// that appears later is used from then on.
//
// Every request has a deadline: one that never answers must fail, or the poll waiting for it
// would never run again. The deadline aborts the request like the caller's own signal would,
// which inside the shell also cancels the native transfer.
//
// A request whose answer is legitimately long (an assistant's reply, which may run tools for
// minutes before its first byte) takes an idle limit instead: it has no deadline and fails only
// when nothing at all has arrived for that long, waiting for the head or for the body's next bytes.
import { hasShell } from "./native";
import { shellFetch } from "./shell-http";

/** How long one request may take, its answer's body included. */
export const REQUEST_DEADLINE_MS = 30_000;

export interface ServerRequestInit extends RequestInit {
  /** The deadline in milliseconds (REQUEST_DEADLINE_MS when not given; 0 for none). */
  deadlineMs?: number;
  /**
   * The answer is an event stream: the deadline holds only until its head arrives. Its body
   * runs as long as events flow, bounded by its reader's idle limit and the caller's signal.
   */
  streaming?: boolean;
  /**
   * Instead of a deadline: the request fails only when no bytes arrive for this many
   * milliseconds, while waiting for the head or for the next bytes of the body that its reader
   * asked for. `deadlineMs` and `streaming` are ignored when it is given.
   */
  idleMs?: number;
}

/** The reason a request fails at its deadline. */
function deadlineError(ms: number): DOMException {
  return new DOMException(`no answer within ${ms / 1000} s`, "TimeoutError");
}

/** The reason a request with an idle limit fails: nothing arrived for that long. */
function idleError(ms: number): DOMException {
  return new DOMException(`nothing received for ${ms / 1000} s`, "TimeoutError");
}

/** Whether a request failed at its deadline or its idle limit (not by the caller's signal). */
export function isTimeout(reason: unknown): boolean {
  return reason instanceof DOMException && reason.name === "TimeoutError";
}

/** Aborts `bounded` when the caller's signal does; returns what stops following it. */
function followCaller(bounded: AbortController, caller: AbortSignal | null | undefined): () => void {
  if (!caller) return () => {};
  const follow = () => bounded.abort(caller.reason);
  if (caller.aborted) follow();
  else caller.addEventListener("abort", follow, { once: true });
  return () => caller.removeEventListener("abort", follow);
}

function send(input: string | URL | Request, init: RequestInit): Promise<Response> {
  return hasShell() ? shellFetch(input, init) : globalThis.fetch(input, init);
}

export async function serverFetch(input: string | URL | Request, init: ServerRequestInit = {}): Promise<Response> {
  const { deadlineMs = REQUEST_DEADLINE_MS, streaming = false, idleMs = 0, ...request } = init;
  if (idleMs > 0) return idleBounded(input, request, idleMs);
  if (!(deadlineMs > 0)) return send(input, request);

  const bounded = new AbortController();
  const unfollow = followCaller(bounded, request.signal);
  // Left to run once the answer is in: aborting a request that has ended changes nothing.
  const timer = setTimeout(() => {
    unfollow();
    bounded.abort(deadlineError(deadlineMs));
  }, deadlineMs);

  try {
    const response = await send(input, { ...request, signal: bounded.signal });
    if (streaming) clearTimeout(timer);
    return response;
  } catch (reason) {
    clearTimeout(timer);
    unfollow();
    throw reason;
  }
}

/** The same answer with another body (status, headers and where it came from kept). */
function withBody(response: Response, body: ReadableStream<Uint8Array>): Response {
  const representable = response.status >= 200 && response.status <= 599;
  const copy = new Response(body, { status: representable ? response.status : 200, statusText: response.statusText, headers: response.headers });
  if (!representable) {
    Object.defineProperty(copy, "status", { value: response.status });
    Object.defineProperty(copy, "ok", { value: false });
  }
  Object.defineProperty(copy, "url", { value: response.url });
  Object.defineProperty(copy, "redirected", { value: response.redirected });
  return copy;
}

/** A request bounded by an idle limit: the timer runs only while bytes are awaited. */
async function idleBounded(input: string | URL | Request, request: RequestInit, idleMs: number): Promise<Response> {
  const bounded = new AbortController();
  const unfollow = followCaller(bounded, request.signal);

  let idled = false;
  let timer: ReturnType<typeof setTimeout> | undefined;
  const wait = () => {
    clearTimeout(timer);
    timer = setTimeout(() => {
      idled = true;
      unfollow();
      bounded.abort(idleError(idleMs));
    }, idleMs);
  };
  const arrived = () => clearTimeout(timer);
  // Whatever the transport makes of the abort, a request let go at its idle limit says so.
  const reasonOf = (reason: unknown) => (idled ? idleError(idleMs) : reason);

  let response: Response;
  wait();
  try {
    response = await send(input, { ...request, signal: bounded.signal });
  } catch (reason) {
    arrived();
    unfollow();
    throw reasonOf(reason);
  }
  arrived();
  if (!response.body) {
    unfollow();
    return response;
  }

  const reader = response.body.getReader();
  const body = new ReadableStream<Uint8Array>(
    {
      async pull(controller) {
        wait();
        try {
          const { done, value } = await reader.read();
          arrived();
          if (done) {
            unfollow();
            controller.close();
          } else {
            controller.enqueue(value);
          }
        } catch (reason) {
          arrived();
          unfollow();
          controller.error(reasonOf(reason));
        }
      },
      cancel(reason) {
        arrived();
        unfollow();
        return reader.cancel(reason);
      },
    },
    { highWaterMark: 0 },
  );
  return withBody(response, body);
}
