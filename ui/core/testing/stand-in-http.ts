// A scripted stand-in for the shell's HTTP facility, to be installed with installStandInShell.
// Each request waits until the test answers it: respond() releases the head, release() one body
// chunk at a time, end() the last, fail() an error. Reads wait for chunks, so a test decides
// exactly when bytes arrive. Cancellations and closes are written to a log in order.
import { bytesToBase64 } from "../base64";
import type { CommandBody } from "./stand-in-shell";

export interface StandInHead {
  status: number;
  statusText?: string;
  url?: string;
  headers?: Array<[string, string]>;
}

export interface StandInRequest {
  readonly rid: number;
  readonly method: string;
  readonly url: string;
  readonly headers: Array<[string, string]>;
  /** The body as the page sent it: base64, or null. */
  readonly body: string | null;
  /** How many fetch_read_body calls the page has made. */
  readonly reads: number;
  readonly cancelled: boolean;
  readonly closed: boolean;
  /** Answers fetch_send (now, or when the page asks). */
  respond(head: StandInHead): void;
  /** Releases one body chunk; a read waiting for bytes gets it at once. */
  release(chunk: string | Uint8Array): void;
  /** Releases an optional last chunk and marks the body done. */
  end(last?: string | Uint8Array): void;
  /** Fails the waiting and all later calls with `message`. */
  fail(message: string): void;
}

export interface StandInHttp {
  readonly commands: Record<string, CommandBody>;
  readonly requests: StandInRequest[];
  /** "fetch_cancel 1", "fetch_cancel_body 1", "close 1", in the order the page called them. */
  readonly log: string[];
  /** The most recent request; throws when there is none. */
  last(): StandInRequest;
  /** Makes the next shell:http.fetch fail with `message` (as the shell does for a refused URL). */
  refuseNext(message: string): void;
}

interface Waiter<T> {
  resolve(value: T): void;
  reject(error: Error): void;
}

const encoder = new TextEncoder();

function toBase64(chunk: string | Uint8Array): string {
  return bytesToBase64(typeof chunk === "string" ? encoder.encode(chunk) : chunk);
}

export function standInHttp(): StandInHttp {
  const requests: StandInRequest[] = [];
  const byRid = new Map<number, ReturnType<typeof createRequest>>();
  const log: string[] = [];
  let nextRid = 1;
  let refusal: string | null = null;

  function createRequest(rid: number, args: Record<string, unknown>) {
    let head: StandInHead | null = null;
    let error: string | null = null;
    let reads = 0;
    let cancelled = false;
    let closed = false;
    let ended = false;
    const chunks: Array<{ data: string; done: boolean }> = [];
    const sendWaiters: Array<Waiter<StandInHead>> = [];
    const readWaiters: Array<Waiter<{ data: string; done: boolean }>> = [];

    const failAll = (message: string) => {
      error ??= message;
      for (const waiter of [...sendWaiters.splice(0), ...readWaiters.splice(0)]) waiter.reject(new Error(message));
    };
    const pushChunk = (chunk: { data: string; done: boolean }) => {
      const waiter = readWaiters.shift();
      if (waiter) waiter.resolve(chunk);
      else chunks.push(chunk);
    };

    const request: StandInRequest = {
      rid,
      method: args["method"] as string,
      url: args["url"] as string,
      headers: args["headers"] as Array<[string, string]>,
      body: args["body"] as string | null,
      get reads() {
        return reads;
      },
      get cancelled() {
        return cancelled;
      },
      get closed() {
        return closed;
      },
      respond(value) {
        head = value;
        for (const waiter of sendWaiters.splice(0)) waiter.resolve(value);
      },
      release(chunk) {
        pushChunk({ data: toBase64(chunk), done: false });
      },
      end(last) {
        ended = true;
        pushChunk({ data: last === undefined ? "" : toBase64(last), done: true });
      },
      fail(message) {
        failAll(message);
      },
    };

    const ops = {
      send(): Promise<StandInHead> {
        if (error !== null) return Promise.reject(new Error(error));
        if (head) return Promise.resolve(head);
        return new Promise((resolve, reject) => sendWaiters.push({ resolve, reject }));
      },
      read(): Promise<{ data: string; done: boolean }> {
        reads++;
        if (error !== null) return Promise.reject(new Error(error));
        const ready = chunks.shift();
        if (ready) return Promise.resolve(ready);
        if (ended) return Promise.resolve({ data: "", done: true });
        return new Promise((resolve, reject) => readWaiters.push({ resolve, reject }));
      },
      cancel() {
        cancelled = true;
        failAll("request cancelled");
      },
      close() {
        closed = true;
        failAll("request cancelled");
      },
    };
    return { request, ops };
  }

  function find(args: Record<string, unknown>) {
    const rid = args["rid"] as number;
    const found = byRid.get(rid);
    if (!found || found.request.closed) throw new Error(`no request with id ${rid}`);
    return found;
  }

  const commands: Record<string, CommandBody> = {
    "shell:http.fetch": (args) => {
      if (refusal !== null) {
        const message = refusal;
        refusal = null;
        throw new Error(message);
      }
      const rid = nextRid++;
      const created = createRequest(rid, args);
      byRid.set(rid, created);
      requests.push(created.request);
      return rid;
    },
    "shell:http.fetch_send": (args) => find(args).ops.send(),
    "shell:http.fetch_read_body": (args) => find(args).ops.read(),
    "shell:http.fetch_cancel": (args) => {
      log.push(`fetch_cancel ${String(args["rid"])}`);
      find(args).ops.cancel();
      return null;
    },
    "shell:http.fetch_cancel_body": (args) => {
      log.push(`fetch_cancel_body ${String(args["rid"])}`);
      find(args).ops.cancel();
      return null;
    },
    "shell:resources.close": (args) => {
      log.push(`close ${String(args["rid"])}`);
      find(args).ops.close();
      return null;
    },
  };

  return {
    commands,
    requests,
    log,
    last() {
      const request = requests.at(-1);
      if (!request) throw new Error("no request was made");
      return request;
    },
    refuseNext(message) {
      refusal = message;
    },
  };
}
