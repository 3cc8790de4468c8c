// Requests to this machine's runner whose answer comes back later as a runner event: the page
// sends `native_sessions_request` with a request id, and the runner answers with a
// `native:result` event carrying the same id. Several may be outstanding; each is matched by its
// id, and one that gets no answer in time, or whose runner stops first, fails.
import { nativeCommands } from "./native-commands";

/** How long the runner has to answer one request. */
export const NATIVE_ANSWER_TIMEOUT_MS = 60_000;

export const NATIVE_NO_ANSWER = "The runner did not answer in time. It may be busy or stopped.";
export const NATIVE_READ_FAILED = "That machine could not read its conversations.";

interface Waiting {
  resolve(result: unknown): void;
  reject(error: Error): void;
  timer: ReturnType<typeof setTimeout>;
}

const waiting = new Map<string, Waiting>();
let counter = 0;

/** "native-" + the time in milliseconds + "-" + a number that rises with every request. */
export function nextRequestId(): string {
  counter += 1;
  return `native-${Date.now()}-${counter}`;
}

/** How many requests wait for their answer. */
export function pendingNativeRequests(): number {
  return waiting.size;
}

/**
 * Sends `request` (with a fresh `requestId` added) to the runner and resolves with the `result`
 * of its answer; fails with the answer's error, the sending error, or NATIVE_NO_ANSWER.
 */
export function requestFromRunner(request: Record<string, unknown>): Promise<unknown> {
  const requestId = nextRequestId();
  return new Promise<unknown>((resolve, reject) => {
    const timer = setTimeout(() => {
      if (waiting.delete(requestId)) reject(new Error(NATIVE_NO_ANSWER));
    }, NATIVE_ANSWER_TIMEOUT_MS);
    waiting.set(requestId, { resolve, reject, timer });
    nativeCommands.nativeSessionsRequest({ ...request, requestId }).catch((reason: unknown) => {
      const entry = waiting.get(requestId);
      if (!entry) return; // answered (or timed out) before the send reported its failure
      waiting.delete(requestId);
      clearTimeout(entry.timer);
      reject(reason instanceof Error ? reason : new Error(String(reason)));
    });
  });
}

/** Settles the request a `native:result` event answers; answers to unknown ids are ignored. */
export function settleNativeRequest(event: Record<string, unknown>): void {
  const requestId = event["requestId"];
  if (typeof requestId !== "string") return;
  const entry = waiting.get(requestId);
  if (!entry) return;
  waiting.delete(requestId);
  clearTimeout(entry.timer);
  if (event["ok"] === true) {
    entry.resolve(event["result"]);
  } else {
    const error = event["error"];
    entry.reject(new Error(typeof error === "string" && error.trim() !== "" ? error : NATIVE_READ_FAILED));
  }
}

/** Fails every request still waiting at once: the runner that would have answered is gone. */
export function failNativeRequests(): void {
  const gone = [...waiting.values()];
  waiting.clear();
  for (const entry of gone) {
    clearTimeout(entry.timer);
    entry.reject(new Error(NATIVE_NO_ANSWER));
  }
}
