import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { shellDisk } from "./testing/settings-disk";
import { deferred } from "./testing/deferred";
import { createConnectionStore, type TokenRefresherOptions } from "./chat-auth";

// Each test makes a store of its own: the flag and the throttle live in it.
async function fresh(options: TokenRefresherOptions = {}) {
  return Promise.resolve(createConnectionStore(options));
}

beforeEach(() => {
  vi.stubEnv("VITE_TARVEL_CHAT_TOKEN", "");
  vi.spyOn(console, "warn").mockImplementation(() => {});
});

afterEach(() => {
  delete globalThis.__shell;
  vi.unstubAllEnvs();
  vi.restoreAllMocks();
});

describe("chatAuth", () => {
  it("starts signed out; markSignedIn signs it in", async () => {
    const { chatAuth, markSignedIn } = await fresh();
    const heard: boolean[] = [];
    chatAuth.subscribe((value) => heard.push(value.signedIn));
    expect(chatAuth.get()).toEqual({ signedIn: false });
    markSignedIn();
    expect(chatAuth.get()).toEqual({ signedIn: true });
    expect(heard).toEqual([true]);
  });

  it("every set is a new value, so the work keyed on it restarts with a refreshed or re-entered token", async () => {
    const { chatAuth, markSignedIn, refreshChatTokenThrottled, refreshSignedIn } = await fresh({ fetchToken: async () => "tok-2" });
    const { restartOnChange } = await import("./restart-on-change");
    const { loadChatToken, saveChatToken } = await import("./connection");
    const disk = shellDisk();
    disk.write({ chatToken: "tok-1" });
    const started: Array<string | null> = [];
    const stop = restartOnChange(chatAuth, async () => {
      started.push(await loadChatToken());
    });
    await vi.waitFor(() => expect(started).toEqual(["tok-1"]));

    expect(await refreshSignedIn()).toBe(true);
    await vi.waitFor(() => expect(started).toEqual(["tok-1", "tok-1"]));
    // Signed in already: the flag stays true, the token does not.
    expect(await refreshChatTokenThrottled()).toBe(true);
    await vi.waitFor(() => expect(started).toEqual(["tok-1", "tok-1", "tok-2"]));
    await saveChatToken("tok-3"); // pasted again
    markSignedIn();
    await vi.waitFor(() => expect(started).toEqual(["tok-1", "tok-1", "tok-2", "tok-3"]));
    stop();
  });

  const checks: Array<[string, Record<string, unknown>, boolean]> = [
    ["a stored token", { chatToken: "tok" }, true],
    ["no token", { serverUrl: "https://t.example" }, false],
    ["a blank token", { chatToken: "  " }, false],
  ];

  it.each(checks)("refreshSignedIn with %s gives %s", async (_name, stored, expected) => {
    const { chatAuth, markSignedIn, refreshSignedIn } = await fresh();
    shellDisk().write(stored);
    if (!expected) markSignedIn();
    expect(await refreshSignedIn()).toBe(expected);
    expect(chatAuth.get()).toEqual({ signedIn: expected });
  });

  it("an older check that ends last does not undo a newer one", async () => {
    const { chatAuth, refreshSignedIn } = await fresh();
    const firstRead = deferred<unknown>();
    let reads = 0;
    const disk = shellDisk({
      "shell:store.get": (args) => (args["key"] === "chatToken" && reads++ === 0 ? firstRead.promise : null),
    });
    disk.write({});
    const older = refreshSignedIn(); // will find the token the user is about to remove
    await vi.waitFor(() => expect(reads).toBe(1));
    expect(await refreshSignedIn()).toBe(false);
    firstRead.resolve("tok-old");
    expect(await older).toBe(true);
    expect(chatAuth.get()).toEqual({ signedIn: false });
  });

  it("a check that started before a token was stored does not undo markSignedIn", async () => {
    const { chatAuth, markSignedIn, refreshSignedIn } = await fresh();
    const read = deferred<unknown>();
    let reads = 0;
    shellDisk({ "shell:store.get": () => (reads++, read.promise) });
    const stale = refreshSignedIn();
    await vi.waitFor(() => expect(reads).toBe(1));
    markSignedIn();
    read.resolve(null);
    expect(await stale).toBe(false);
    expect(chatAuth.get()).toEqual({ signedIn: true });
  });
});

describe("the throttled token refresh", () => {
  function clock(start = 1_000_000) {
    let now = start;
    return { now: () => now, advance: (ms: number) => (now += ms) };
  }

  it("stores a fresh token, signs in and answers true", async () => {
    const { chatAuth, refreshChatTokenThrottled: refresh } = await fresh({ fetchToken: async () => "tok-new" });
    const disk = shellDisk();
    expect(await refresh()).toBe(true);
    expect(disk.read()).toEqual({ chatToken: "tok-new" });
    expect(chatAuth.get()).toEqual({ signedIn: true });
  });

  it("a second call within 60 s answers false without asking, even after a failed first", async () => {
    shellDisk();
    const time = clock();
    const fetchToken = vi.fn<() => Promise<string>>(async () => {
      throw new Error("chat token refresh failed");
    });
    const { chatAuth, refreshChatTokenThrottled: refresh } = await fresh({ now: time.now, fetchToken });
    expect(await refresh()).toBe(false);
    time.advance(59_999);
    expect(await refresh()).toBe(false);
    expect(fetchToken).toHaveBeenCalledTimes(1);
    fetchToken.mockResolvedValueOnce("tok-later");
    time.advance(1);
    expect(await refresh()).toBe(true);
    expect(fetchToken).toHaveBeenCalledTimes(2);
    expect(chatAuth.get()).toEqual({ signedIn: true });
  });

  it("answers false while a refresh is running", async () => {
    shellDisk();
    const answer = deferred<string>();
    const fetchToken = vi.fn(() => answer.promise);
    const { refreshChatTokenThrottled: refresh } = await fresh({ now: () => 0, cooldownMs: 0, fetchToken });
    const first = refresh();
    expect(await refresh()).toBe(false);
    answer.resolve("tok");
    expect(await first).toBe(true);
    expect(fetchToken).toHaveBeenCalledTimes(1);
    // The running mark is cleared, so with no cool-down the next call asks again.
    fetchToken.mockResolvedValueOnce("tok-2");
    expect(await refresh()).toBe(true);
  });

  const noTokens: Array<[string, () => Promise<string>, Record<string, () => unknown>]> = [
    ["an empty answer", async () => "", {}],
    ["a blank answer", async () => "   ", {}],
    ["an answer that is not a string", async () => null as unknown as string, {}],
    ["a store that cannot save", async () => "tok", { "shell:store.save": () => { throw new Error("store save: disk full"); } }],
  ];

  it.each(noTokens)("%s gives false and does not sign in", async (_name, fetchToken, storeCommands) => {
    const { chatAuth, refreshChatTokenThrottled } = await fresh({ fetchToken });
    const disk = shellDisk(storeCommands);
    expect(await refreshChatTokenThrottled()).toBe(false);
    expect(chatAuth.get()).toEqual({ signedIn: false });
    expect(disk.read()).toBeUndefined();
  });

  it("refreshChatTokenThrottled asks the native side once per cool-down", async () => {
    const { chatAuth, refreshChatTokenThrottled } = await fresh();
    const disk = shellDisk({ refresh_chat_token: () => "tok-native" });
    expect(await refreshChatTokenThrottled()).toBe(true);
    expect(await refreshChatTokenThrottled()).toBe(false);
    expect(disk.shell!.calls.filter((call) => call.cmd === "refresh_chat_token")).toHaveLength(1);
    expect(disk.read()).toEqual({ chatToken: "tok-native" });
    expect(chatAuth.get()).toEqual({ signedIn: true });
  });
});
