// The one function every server request goes through. Inside the desktop shell requests run on
// the native side (no cross-origin rules, bodies stream in chunks, requests can be cancelled);
// in an ordinary browser they use the browser's own fetch. Decided on every call, so a shell
// that appears later is used from then on.
//
// Every request has a deadline: one that never answers must fail, or the poll waiting for it
// would never run again. The deadline aborts the request like the caller's own signal would,
// which inside the shell also cancels the native transfer.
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
}

/** The reason a request fails at its deadline. */
function deadlineError(ms: number): DOMException {
  return new DOMException(`no answer within ${ms / 1000} s`, "TimeoutError");
}

function send(input: string | URL | Request, init: RequestInit): Promise<Response> {
  return hasShell() ? shellFetch(input, init) : globalThis.fetch(input, init);
}

export async function serverFetch(input: string | URL | Request, init: ServerRequestInit = {}): Promise<Response> {
  const { deadlineMs = REQUEST_DEADLINE_MS, streaming = false, ...request } = init;
  if (!(deadlineMs > 0)) return send(input, request);

  const bounded = new AbortController();
  const caller = request.signal ?? null;
  const follow = () => bounded.abort(caller!.reason);
  if (caller?.aborted) follow();
  else caller?.addEventListener("abort", follow, { once: true });
  // Left to run once the answer is in: aborting a request that has ended changes nothing.
  const timer = setTimeout(() => {
    caller?.removeEventListener("abort", follow);
    bounded.abort(deadlineError(deadlineMs));
  }, deadlineMs);

  try {
    const response = await send(input, { ...request, signal: bounded.signal });
    if (streaming) clearTimeout(timer);
    return response;
  } catch (reason) {
    clearTimeout(timer);
    caller?.removeEventListener("abort", follow);
    throw reason;
  }
}
