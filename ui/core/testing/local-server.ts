// A real HTTP server on 127.0.0.1 for tests of the server client: each test sets the handler,
// every request is recorded with its body, and `closed` tells when the client let go of a
// response (the connection closed before or after the answer was complete).
import { createServer, type IncomingHttpHeaders, type Server, type ServerResponse } from "node:http";
import type { AddressInfo } from "node:net";
import { afterAll, afterEach, beforeAll } from "vitest";

export interface RecordedRequest {
  method: string;
  /** The path with its query, as sent. */
  url: string;
  headers: IncomingHttpHeaders;
  body: string;
}

export type Handler = (request: RecordedRequest, response: ServerResponse) => void | Promise<void>;

export interface LocalServer {
  /** "http://127.0.0.1:PORT", without a trailing slash. */
  readonly url: string;
  readonly requests: RecordedRequest[];
  /** Replaces the handler; the default answers 404. */
  handle(handler: Handler): void;
  /** Resolves when the response to the `index`th request (0-based) has closed. */
  closed(index: number): Promise<void>;
  stop(): Promise<void>;
}

export async function startLocalServer(): Promise<LocalServer> {
  const requests: RecordedRequest[] = [];
  const closings: Array<Promise<void>> = [];
  let handler: Handler = (_request, response) => {
    response.writeHead(404).end();
  };

  const server: Server = createServer((incoming, response) => {
    let closedResolve!: () => void;
    closings.push(new Promise((resolve) => (closedResolve = resolve)));
    response.on("close", () => closedResolve());
    const chunks: Buffer[] = [];
    incoming.on("data", (chunk: Buffer) => chunks.push(chunk));
    incoming.on("end", () => {
      const recorded: RecordedRequest = {
        method: incoming.method ?? "",
        url: incoming.url ?? "",
        headers: incoming.headers,
        body: Buffer.concat(chunks).toString("utf8"),
      };
      requests.push(recorded);
      Promise.resolve(handler(recorded, response)).catch((reason: unknown) => {
        response.destroy(reason instanceof Error ? reason : new Error(String(reason)));
      });
    });
  });
  await new Promise<void>((resolve) => server.listen(0, "127.0.0.1", resolve));
  const { port } = server.address() as AddressInfo;

  return {
    url: `http://127.0.0.1:${port}`,
    requests,
    handle(next) {
      handler = next;
    },
    closed(index) {
      const closing = closings[index];
      if (!closing) throw new Error(`no request ${index} was made`);
      return closing;
    },
    async stop() {
      server.closeAllConnections();
      await new Promise<void>((resolve) => server.close(() => resolve()));
    },
  };
}

/**
 * A server for the tests of one file or group: started before them, stopped after them, and
 * after each test its record is emptied and its handler answers 404 again.
 */
export function useLocalServer(): LocalServer {
  let started: LocalServer | undefined;
  beforeAll(async () => {
    started = await startLocalServer();
  });
  afterAll(() => started?.stop());
  afterEach(() => {
    started?.requests.splice(0);
    started?.handle(answer(404));
  });
  const live = (): LocalServer => {
    if (!started) throw new Error("the local server is used outside its tests");
    return started;
  };
  return {
    get url() {
      return live().url;
    },
    get requests() {
      return live().requests;
    },
    handle: (handler) => live().handle(handler),
    closed: (index) => live().closed(index),
    stop: () => live().stop(),
  };
}

/** A port on 127.0.0.1 that nothing listens on (it was free a moment ago). */
export async function closedPort(): Promise<number> {
  const probe = createServer();
  await new Promise<void>((resolve) => probe.listen(0, "127.0.0.1", resolve));
  const { port } = probe.address() as AddressInfo;
  await new Promise<void>((resolve) => probe.close(() => resolve()));
  return port;
}

/** Answers with `status`, an optional reason phrase ("" for none) and a body. */
export function answer(status: number, body?: string | object, reason?: string, type?: string): Handler {
  return (_request, response) => {
    const text = body === undefined ? "" : typeof body === "string" ? body : JSON.stringify(body);
    const contentType = type ?? (typeof body === "object" ? "application/json" : "text/html");
    const headers = { "content-type": contentType };
    if (reason === undefined) response.writeHead(status, headers);
    else response.writeHead(status, reason, headers);
    response.end(text);
  };
}
