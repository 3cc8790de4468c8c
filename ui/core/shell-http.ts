// A fetch-compatible client of the shell's HTTP facility: the request runs on the native side
// (no cross-origin rules), the response body streams in as the server sends it, and a request can
// be aborted in every phase. Operations used, in order:
//   shell:http.fetch → rid; shell:http.fetch_send → head; shell:http.fetch_read_body → chunks;
//   shell:http.fetch_cancel / fetch_cancel_body to stop; shell:resources.close once it is over.
import { base64ToBytes, bytesToBase64 } from "./base64";
import { pageHref } from "./host-page";
import { errorText, invoke } from "./native";

/** What `shell:http.fetch_send` answers once the response head is in. */
interface ResponseHead {
  status: number;
  statusText?: string;
  url?: string;
  headers?: Array<[string, string]>;
}

/** What `shell:http.fetch_read_body` answers: the next bytes, and whether they are the last. */
interface BodyChunk {
  data: string;
  done: boolean;
}

type HeaderPairs = Array<[string, string]>;

interface PreparedRequest {
  method: string;
  url: string;
  headers: HeaderPairs;
  body: string | null;
}

// Statuses whose responses never carry a body; a Response with one of them must have a null body.
const NULL_BODY_STATUSES = new Set([101, 103, 204, 205, 304]);
// The methods fetch upper-cases; any other method is sent exactly as written.
const NORMALISED_METHODS = new Set(["DELETE", "GET", "HEAD", "OPTIONS", "POST", "PUT"]);
const FORBIDDEN_METHODS = new Set(["CONNECT", "TRACE", "TRACK"]);
const METHOD_TOKEN = /^[!#$%&'*+\-.^_`|~0-9A-Za-z]+$/;
// A reason phrase the Response constructor accepts (HTTP's reason-phrase grammar).
const REASON_PHRASE = /^[\t\x20-\x7e\x80-\xff]*$/;

function abortError(signal: AbortSignal): unknown {
  // The platform's fetch rejects with the signal's reason, an AbortError DOMException by default.
  return signal.reason ?? new DOMException("This operation was aborted", "AbortError");
}

/** A shell failure as the browser's fetch reports network errors: a TypeError with the text. */
function networkError(reason: unknown): TypeError {
  return reason instanceof TypeError ? reason : new TypeError(errorText(reason), { cause: reason });
}

function reportCleanupFailure(reason: unknown): void {
  // The request is over either way; nothing waits for its clean-up, so it is only reported.
  console.warn("shell http clean-up failed:", errorText(reason));
}

/** One request on the native side, ended exactly once: optionally cancelled, then closed. */
class Transfer {
  private ended = false;
  private readonly endHooks: Array<() => void> = [];

  constructor(readonly rid: number) {}

  get isEnded(): boolean {
    return this.ended;
  }

  onEnd(hook: () => void): void {
    this.endHooks.push(hook);
  }

  end(cancel?: "shell:http.fetch_cancel" | "shell:http.fetch_cancel_body"): void {
    if (this.ended) return;
    this.ended = true;
    for (const hook of this.endHooks.splice(0)) hook();
    const rid = this.rid;
    const cancelled = cancel ? invoke(cancel, { rid }).then(() => undefined, reportCleanupFailure) : Promise.resolve();
    void cancelled.then(() => invoke("shell:resources.close", { rid })).then(() => undefined, reportCleanupFailure);
  }
}

type Outcome<T> = { kind: "value"; value: T } | { kind: "error"; error: unknown } | { kind: "aborted" };

/** Waits for `promise` or for the signal, whichever comes first; never rejects. */
function settle<T>(promise: Promise<T>, signal: AbortSignal | null): Promise<Outcome<T>> {
  return new Promise((resolve) => {
    if (signal?.aborted) {
      resolve({ kind: "aborted" });
      // The loser still settles later; handle it so nothing is reported as unhandled.
      promise.then(() => undefined, () => undefined);
      return;
    }
    const onAbort = () => resolve({ kind: "aborted" });
    signal?.addEventListener("abort", onAbort, { once: true });
    promise.then(
      (value) => {
        signal?.removeEventListener("abort", onAbort);
        resolve({ kind: "value", value });
      },
      (error: unknown) => {
        signal?.removeEventListener("abort", onAbort);
        resolve({ kind: "error", error });
      },
    );
  });
}

function normaliseMethod(method: string): string {
  if (!METHOD_TOKEN.test(method)) throw new TypeError(`'${method}' is not a valid HTTP method`);
  const upper = method.toUpperCase();
  if (FORBIDDEN_METHODS.has(upper)) throw new TypeError(`'${method}' HTTP method is unsupported`);
  return NORMALISED_METHODS.has(upper) ? upper : method;
}

/** Header pairs from any HeadersInit, duplicates and order kept (a Headers object combines them). */
function headerPairs(init: HeadersInit | undefined): HeaderPairs {
  if (init === undefined) return [];
  if (init instanceof Headers) return [...init.entries()];
  if (Symbol.iterator in init) {
    return [...(init as Iterable<Iterable<unknown>>)].map((entry) => {
      const pair = [...entry];
      if (pair.length !== 2) throw new TypeError("a header must be a [name, value] pair");
      return [String(pair[0]), String(pair[1])];
    });
  }
  return Object.entries(init).map(([name, value]) => [name, String(value)]);
}

function hasHeader(headers: HeaderPairs, name: string): boolean {
  return headers.some(([candidate]) => candidate.toLowerCase() === name);
}

/** The body's bytes and its implied content type, extracted the way fetch does it. */
async function extractBody(body: BodyInit): Promise<{ bytes: Uint8Array; type: string | null }> {
  const carrier = new Response(body);
  return { bytes: new Uint8Array(await carrier.arrayBuffer()), type: carrier.headers.get("content-type") };
}

function resolveUrl(target: string | URL): string {
  try {
    return new URL(String(target), pageHref()).href;
  } catch (reason) {
    throw new TypeError(`invalid URL: ${String(target)}`, { cause: reason });
  }
}

async function prepare(input: string | URL | Request, init: RequestInit): Promise<PreparedRequest> {
  const request = input instanceof Request ? input : null;
  const url = resolveUrl(input instanceof Request ? input.url : input);
  const method = normaliseMethod(init.method ?? request?.method ?? "GET");
  const headers = init.headers !== undefined ? headerPairs(init.headers) : headerPairs(request?.headers);

  let bytes: Uint8Array | null = null;
  if (init.body !== undefined && init.body !== null) {
    const extracted = await extractBody(init.body);
    bytes = extracted.bytes;
    if (extracted.type !== null && !hasHeader(headers, "content-type")) headers.push(["content-type", extracted.type]);
  } else if (init.body === undefined && request?.body) {
    bytes = new Uint8Array(await request.arrayBuffer());
  }
  if (bytes !== null && (method === "GET" || method === "HEAD")) {
    throw new TypeError("Request with GET/HEAD method cannot have body.");
  }
  return { method, url, headers, body: bytes === null ? null : bytesToBase64(bytes) };
}

/** The response head as a Headers object; a header the platform refuses is left out and reported. */
function responseHeaders(pairs: HeaderPairs): Headers {
  const headers = new Headers();
  for (const [name, value] of pairs) {
    try {
      headers.append(name, value);
    } catch (reason) {
      console.warn(`shell http: response header ${JSON.stringify(name)} left out:`, errorText(reason));
    }
  }
  return headers;
}

/** The body as a stream that reads from the shell only when its reader asks (no read-ahead). */
function bodyStream(transfer: Transfer, signal: AbortSignal | null): ReadableStream<Uint8Array> {
  const rid = transfer.rid;
  return new ReadableStream<Uint8Array>(
    {
      start(controller) {
        if (!signal) return;
        const onAbort = () => {
          if (transfer.isEnded) return;
          transfer.end("shell:http.fetch_cancel_body");
          controller.error(abortError(signal));
        };
        signal.addEventListener("abort", onAbort, { once: true });
        transfer.onEnd(() => signal.removeEventListener("abort", onAbort));
      },
      async pull(controller) {
        // One read per pull; an empty chunk that is not the last is read past at once.
        for (;;) {
          let bytes: Uint8Array;
          let done: boolean;
          try {
            const chunk = await invoke<BodyChunk>("shell:http.fetch_read_body", { rid });
            if (transfer.isEnded) return; // cancelled or aborted while the read was under way
            bytes = base64ToBytes(chunk.data);
            done = chunk.done;
          } catch (reason) {
            if (transfer.isEnded) return; // the read failed because this side stopped the request
            transfer.end();
            controller.error(networkError(reason));
            return;
          }
          if (bytes.length > 0) controller.enqueue(bytes);
          if (done) {
            transfer.end();
            controller.close();
            return;
          }
          if (bytes.length > 0) return;
        }
      },
      cancel() {
        transfer.end("shell:http.fetch_cancel_body");
      },
    },
    { highWaterMark: 0 },
  );
}

function buildResponse(head: ResponseHead, request: PreparedRequest, body: ReadableStream<Uint8Array> | null): Response {
  const status = Number(head.status);
  // The Response constructor takes only 200–599; a status outside is kept visible on the object.
  const representable = Number.isInteger(status) && status >= 200 && status <= 599;
  const statusText = head.statusText ?? "";
  const response = new Response(body, {
    status: representable ? status : 200,
    statusText: REASON_PHRASE.test(statusText) ? statusText : "",
    headers: responseHeaders(head.headers ?? []),
  });
  if (!representable) {
    Object.defineProperty(response, "status", { value: status });
    Object.defineProperty(response, "ok", { value: false });
  }
  // A constructed Response has an empty url; show where the request ended up after redirects.
  const finalUrl = head.url || request.url;
  Object.defineProperty(response, "url", { value: finalUrl });
  Object.defineProperty(response, "redirected", { value: finalUrl !== request.url });
  return response;
}

/**
 * fetch() over the shell's HTTP facility. Shell failures reject with a TypeError carrying the
 * shell's text; an abort rejects (or errors the body) with the signal's reason, an AbortError
 * DOMException by default. The native request is always closed once it is over.
 */
export async function shellFetch(input: string | URL | Request, init: RequestInit = {}): Promise<Response> {
  const signal = init.signal !== undefined ? init.signal : input instanceof Request ? input.signal : null;
  if (signal?.aborted) throw abortError(signal);
  const request = await prepare(input, init);
  if (signal?.aborted) throw abortError(signal);

  const started = invoke<number>("shell:http.fetch", { ...request });
  const start = await settle(started, signal);
  if (start.kind === "error") throw networkError(start.error);
  if (start.kind === "aborted") {
    // The request may still get an id; stop and forget it once it does.
    started.then((rid) => new Transfer(rid).end("shell:http.fetch_cancel"), () => undefined);
    throw abortError(signal!);
  }

  const transfer = new Transfer(start.value);
  const sent = await settle(invoke<ResponseHead>("shell:http.fetch_send", { rid: transfer.rid }), signal);
  if (sent.kind === "aborted" || signal?.aborted) {
    transfer.end("shell:http.fetch_cancel");
    throw abortError(signal!);
  }
  if (sent.kind === "error") {
    transfer.end();
    throw networkError(sent.error);
  }

  const head = sent.value;
  const bodyless = NULL_BODY_STATUSES.has(Number(head.status)) || request.method === "HEAD";
  try {
    const response = buildResponse(head, request, bodyless ? null : bodyStream(transfer, signal));
    if (bodyless) transfer.end("shell:http.fetch_cancel_body");
    return response;
  } catch (reason) {
    transfer.end("shell:http.fetch_cancel");
    throw networkError(reason);
  }
}
