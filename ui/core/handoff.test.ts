import { createHash } from "node:crypto";
import { describe, expect, it, vi } from "vitest";
import type { EnrollResult } from "./native-commands";
import { base64Url, HANDOFF_TIMEOUT_MS, runHandoff, type HandoffDeps, type HandoffKind } from "./handoff";

/** A world for one hand-off: a callback can be delivered, the opened page and requests are recorded. */
function world(exchange: (body: Record<string, unknown>) => Response = () => json(200, { chatToken: "ct" })) {
  const listeners = new Set<(payload: unknown) => void>();
  const timers: Array<{ callback: () => void; cleared: boolean }> = [];
  const opened: string[] = [];
  const exchanged: Array<Record<string, unknown>> = [];
  const written: EnrollResult[] = [];
  const tokens: string[] = [];
  let counter = 0;
  const deps: HandoffDeps = {
    serverUrl: async () => "http://127.0.0.1:3030/",
    randomBytes: (length) => new Uint8Array(length).fill(++counter),
    sha256: async (text) => new Uint8Array(createHash("sha256").update(text, "utf8").digest()),
    listen: (handler) => {
      listeners.add(handler);
      return () => listeners.delete(handler);
    },
    openBrowser: async (url) => {
      opened.push(url);
    },
    fetch: async (_url, init) => {
      const body = JSON.parse(init.body as string) as Record<string, unknown>;
      exchanged.push(body);
      return exchange(body);
    },
    writeRunnerConfig: async (result) => {
      written.push(result);
    },
    saveChatToken: async (token) => tokens.push(token),
    platform: () => "",
    setTimer: (callback) => {
      timers.push({ callback, cleared: false });
      return timers.length - 1;
    },
    clearTimer: (handle) => {
      const timer = timers[handle as number];
      if (timer) timer.cleared = true;
    },
  };
  const deliver = (payload: unknown) => {
    for (const listener of [...listeners]) listener(payload);
  };
  const stateOf = () => new URL(opened.at(-1) ?? "").searchParams.get("state") ?? "";
  return { deps, deliver, opened, exchanged, written, tokens, timers, listeners, stateOf };
}

function json(status: number, body: unknown): Response {
  return new Response(JSON.stringify(body), { status, headers: { "content-type": "application/json" } });
}

async function started(kind: HandoffKind, w: ReturnType<typeof world>) {
  const result = runHandoff(kind, w.deps);
  await vi.waitFor(() => expect(w.opened.length).toBeGreaterThan(0));
  return { result };
}

describe("runHandoff", () => {
  it("opens the login page with a S256 challenge of the verifier, after listening", async () => {
    const w = world();
    let listeningWhenOpened = false;
    const open = w.deps.openBrowser;
    w.deps.openBrowser = async (url) => {
      listeningWhenOpened = w.listeners.size === 1;
      return open(url);
    };
    const { result } = await started("chat", w);
    const url = new URL(w.opened[0] ?? "");
    expect(`${url.origin}${url.pathname}`).toBe("http://127.0.0.1:3030/auth/native/login");
    expect([...url.searchParams.keys()]).toEqual(["state", "code_challenge", "code_challenge_method", "purpose", "redirect_uri"]);
    expect(url.searchParams.get("redirect_uri")).toBe("tarvel://chat");
    expect(listeningWhenOpened).toBe(true);
    const state = w.stateOf();
    expect(state).toHaveLength(22);

    w.deliver(`tarvel://chat?code=c1&state=${state}`);
    expect(await result).toEqual({ ok: true });
    const verifier = w.exchanged[0]?.["code_verifier"] as string;
    expect(verifier).toHaveLength(43);
    expect(url.searchParams.get("code_challenge")).toBe(base64Url(createHash("sha256").update(verifier).digest()));
    expect(w.exchanged[0]).toEqual({ code: "c1", code_verifier: verifier });
    expect(w.tokens).toEqual(["ct"]);
    expect(w.listeners.size).toBe(0);
    expect(w.timers[0]?.cleared).toBe(true);
  });

  it("enrolls: sends the machine's details and writes the runner configuration from the answer", async () => {
    const w = world(() => json(200, { server: "http://s", apiKey: "k", runnerId: "r1", name: "box" }));
    const { result } = await started("enroll", w);
    expect(new URL(w.opened[0] ?? "").searchParams.has("purpose")).toBe(false);
    w.deliver(`tarvel://enroll?code=c&state=${w.stateOf()}`);
    expect(await result).toEqual({ ok: true, runnerId: "r1", name: "box" });
    expect(w.exchanged[0]).toMatchObject({ code: "c", name: "my-machine", platform: "unknown", capabilities: {} });
    expect(w.written).toEqual([{ server: "http://s", apiKey: "k", runnerId: "r1", name: "box", capabilities: {}, chatToken: null }]);
  });

  const refusals: Array<[string, (state: string) => string, string]> = [
    ["a wrong state", () => "tarvel://enroll?code=c&state=forged", "state mismatch — callback rejected"],
    ["no state", () => "tarvel://enroll?code=c", "state mismatch — callback rejected"],
    ["no code", (state) => `tarvel://enroll?state=${state}`, "callback missing code"],
    ["another host", (state) => `tarvel://enrollment?code=c&state=${state}`, "unexpected callback target"],
    ["not a URL", () => "tarvel://enroll:99999999/", "malformed callback url"],
  ];
  it.each(refusals)("refuses a callback with %s and writes nothing", async (_name, link, error) => {
    const w = world();
    const { result } = await started("enroll", w);
    w.deliver(link(w.stateOf()));
    expect(await result).toEqual({ ok: false, error });
    expect(w.exchanged).toHaveLength(0);
    expect(w.written).toHaveLength(0);
  });

  it("ignores links of the other kind and settles once", async () => {
    const w = world(() => json(200, { chatToken: "ct" }));
    const { result } = await started("chat", w);
    w.deliver(`tarvel://enroll?code=c&state=${w.stateOf()}`);
    w.deliver(42);
    w.deliver(`tarvel://chat?code=c&state=${w.stateOf()}`);
    w.deliver(`tarvel://chat?code=c&state=${w.stateOf()}`);
    expect(await result).toEqual({ ok: true });
    expect(w.exchanged).toHaveLength(1);
  });

  it("gives up after 180 s, and a late callback changes nothing", async () => {
    const w = world();
    const { result } = await started("enroll", w);
    const state = w.stateOf();
    expect(w.timers).toHaveLength(1);
    w.timers[0]?.callback();
    expect(await result).toEqual({ ok: false, error: "timed out waiting for the browser callback" });
    w.deliver(`tarvel://enroll?code=c&state=${state}`);
    await Promise.resolve();
    expect(w.exchanged).toHaveLength(0);
    expect(HANDOFF_TIMEOUT_MS).toBe(180_000);
  });

  it.each([
    [json(400, { error: "bad code" }), "exchange failed (400): bad code"],
    [new Response("oops", { status: 502 }), "exchange failed (502): unknown"],
    [json(200, {}), "server returned no chat token"],
  ])("reports a failed exchange", async (response, error) => {
    const w = world(() => response);
    const { result } = await started("chat", w);
    w.deliver(`tarvel://chat?code=c&state=${w.stateOf()}`);
    expect(await result).toEqual({ ok: false, error });
    expect(w.tokens).toHaveLength(0);
  });

  it("settles with the error of writing the configuration", async () => {
    const w = world(() => json(200, { server: "s", apiKey: "k", runnerId: "r", name: "n" }));
    w.deps.writeRunnerConfig = () => Promise.reject(new Error("write_runner_config: disk full"));
    const { result } = await started("enroll", w);
    w.deliver(`tarvel://enroll?code=c&state=${w.stateOf()}`);
    expect(await result).toEqual({ ok: false, error: "write_runner_config: disk full" });
  });
});
