import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { TARVEL_SERVER_URL } from "./build-settings";
import {
  cleanChatToken,
  clearChatToken,
  loadChatToken,
  loadConnection,
  saveChatToken,
  saveServerUrl,
  validateServerUrl,
} from "./connection";
import { browserDisk, shellDisk } from "./testing/settings-disk";

const INSECURE = "Use an https:// URL (http is only allowed for localhost).";

beforeEach(() => {
  // No build-time values unless a test sets them (an empty value counts as none).
  vi.stubEnv("VITE_TARVEL_SERVER_URL", "");
  vi.stubEnv("VITE_TARVEL_CHAT_TOKEN", "");
  vi.stubEnv("VITE_TARVEL_DEFAULT_SERVER_URL", "");
});

afterEach(() => {
  delete globalThis.__shell;
  vi.unstubAllEnvs();
  vi.unstubAllGlobals();
  vi.restoreAllMocks();
});

describe("validateServerUrl", () => {
  const accepted: Array<[string, string]> = [
    ["localhost:8787", "https://localhost:8787"],
    ["http://localhost:8787/path?x=1", "http://localhost:8787"],
    ["HTTP://127.0.0.1:3000/", "http://127.0.0.1:3000"],
    ["  tarvel.example.com/app#top  ", "https://tarvel.example.com"],
    ["HTTPS://Tarvel.Example:443/", "https://tarvel.example"],
    ["https://user:secret@tarvel.example:8443/x", "https://tarvel.example:8443"],
    ["http://localhost", "http://localhost"],
  ];

  it.each(accepted)("%j is stored as %j", (text, origin) => {
    expect(validateServerUrl(text)).toBe(origin);
  });

  const refused: Array<[string, string]> = [
    ["", "Enter a server URL."],
    ["   \t ", "Enter a server URL."],
    ["http://tarvel.example.com", INSECURE],
    ["http://localhost.evil.example", INSECURE],
    ["http://192.168.1.5:3030", INSECURE],
    ["ftp://tarvel.example.com", INSECURE],
    ["FTP://localhost", INSECURE],
    ["ws://localhost:8787", INSECURE],
    ["not a url at all", "That doesn't look like a valid URL."],
    ["https://", "That doesn't look like a valid URL."],
    ["http://exa mple.com", "That doesn't look like a valid URL."],
  ];

  it.each(refused)("%j fails with %j", (text, message) => {
    expect(() => validateServerUrl(text)).toThrow(new Error(message));
  });
});

describe("chat tokens", () => {
  const cleaned: Array<[string, string]> = [
    ["bearer    tok-123 ", "tok-123"],
    ["  Bearer\ttok-123", "tok-123"],
    ["BEARER tok-123", "tok-123"],
    ["tok-123", "tok-123"],
    ["Bearer", "Bearer"],
    ["Bearer   ", "Bearer"],
    ["Bearertok", "Bearertok"],
  ];

  it.each(cleaned)("%j is stored as %j", async (text, token) => {
    const disk = shellDisk();
    expect(cleanChatToken(text)).toBe(token);
    expect(await saveChatToken(text)).toBe(token);
    expect(disk.read()).toEqual({ chatToken: token });
  });

  it.each(["", "   ", " \n\t "])("%j fails with \"Paste your chat token first.\" and stores nothing", async (text) => {
    const disk = shellDisk();
    await expect(saveChatToken(text)).rejects.toThrow(new Error("Paste your chat token first."));
    expect(disk.read()).toBeUndefined();
  });

  it("clearChatToken removes the token and keeps the rest of the file", async () => {
    const disk = shellDisk();
    disk.write({ chatToken: "tok", serverUrl: "https://t.example", workDir: "/w" });
    await clearChatToken();
    expect(disk.read()).toEqual({ serverUrl: "https://t.example", workDir: "/w" });
  });

  it("a failed save reaches the caller", async () => {
    shellDisk({ "shell:store.save": () => { throw new Error("store save: read-only file system"); } });
    await expect(saveChatToken("tok")).rejects.toThrow("store save: read-only file system");
    await expect(clearChatToken()).rejects.toThrow("store save: read-only file system");
    await expect(saveServerUrl("localhost:1")).rejects.toThrow("store save: read-only file system");
  });
});

describe("saveServerUrl", () => {
  it("stores the origin and returns it", async () => {
    const disk = shellDisk();
    expect(await saveServerUrl("tarvel.example.com/x")).toBe("https://tarvel.example.com");
    expect(disk.read()).toEqual({ serverUrl: "https://tarvel.example.com" });
  });

  it("stores nothing when the URL is refused", async () => {
    const disk = shellDisk();
    await expect(saveServerUrl("http://tarvel.example.com")).rejects.toThrow(INSECURE);
    expect(disk.read()).toBeUndefined();
  });
});

describe("loadConnection", () => {
  interface Sources {
    stored?: Record<string, unknown>;
    build?: string;
    runner?: { server?: unknown } | "fails";
    defaultUrl?: string;
    buildToken?: string;
  }

  // [case, sources, server URL, chat token]
  const cases: Array<[string, Sources, string, string | null]> = [
    ["nothing stored, no build values, a runner server ending in \"/\"",
      { runner: { server: "https://runner.example/" } }, "https://runner.example", null],
    ["the stored URL first", { stored: { serverUrl: "https://stored.example/" }, build: "https://build.example", runner: { server: "https://runner.example" } },
      "https://stored.example", null],
    ["a blank stored URL counts as absent", { stored: { serverUrl: "   " }, build: "https://build.example/" }, "https://build.example", null],
    ["a stored URL that is not a string counts as absent", { stored: { serverUrl: 42 }, runner: { server: "https://runner.example" } },
      "https://runner.example", null],
    ["the build's URL before the runner's", { build: "http://127.0.0.1:3030", runner: { server: "https://runner.example" } },
      "http://127.0.0.1:3030", null],
    ["the runner's server trimmed, every trailing slash removed", { runner: { server: "  https://runner.example/base//  " } },
      "https://runner.example/base", null],
    ["a failing runner configuration counts as absent", { runner: "fails" }, TARVEL_SERVER_URL, null],
    ["a runner configuration without server", { runner: { server: 7 } }, TARVEL_SERVER_URL, null],
    ["the build's default server", { defaultUrl: "http://127.0.0.1:3030/" }, "http://127.0.0.1:3030", null],
    ["a stored URL of slashes only names no server", { stored: { serverUrl: "///" }, runner: { server: "https://runner.example" } },
      "https://runner.example", null],
    ["the stored token, trimmed", { stored: { chatToken: "  tok-1 " }, buildToken: "build-tok" }, TARVEL_SERVER_URL, "tok-1"],
    ["the build's token when none is stored", { stored: { chatToken: "" }, buildToken: "build-tok" }, TARVEL_SERVER_URL, "build-tok"],
  ];

  it.each(cases)("%s", async (_name, sources, serverUrl, chatToken) => {
    if (sources.build) vi.stubEnv("VITE_TARVEL_SERVER_URL", sources.build);
    if (sources.defaultUrl) vi.stubEnv("VITE_TARVEL_DEFAULT_SERVER_URL", sources.defaultUrl);
    if (sources.buildToken) vi.stubEnv("VITE_TARVEL_CHAT_TOKEN", sources.buildToken);
    const runner = sources.runner;
    const disk = shellDisk({
      runner_config: () => {
        if (runner === "fails") throw new Error("runner config: expected value at line 1 column 1");
        return { enrolled: runner !== undefined, ...runner };
      },
    });
    if (sources.stored) disk.write(sources.stored);
    expect(await loadConnection()).toEqual({ serverUrl, chatToken });
  });

  it("is resolved afresh on every call: a value saved in between is used at once", async () => {
    shellDisk({ runner_config: () => ({ enrolled: true, server: "https://runner.example" }) });
    expect(await loadConnection()).toEqual({ serverUrl: "https://runner.example", chatToken: null });
    await saveServerUrl("localhost:8787");
    await saveChatToken("Bearer tok-2");
    expect(await loadConnection()).toEqual({ serverUrl: "https://localhost:8787", chatToken: "tok-2" });
    await clearChatToken();
    expect(await loadChatToken()).toBeNull();
  });

  it("never fails: an unreadable store and a failing runner configuration give the default and no token", async () => {
    vi.spyOn(console, "warn").mockImplementation(() => {});
    shellDisk({
      "shell:store.load": () => { throw new Error("open store: permission denied"); },
      runner_config: () => { throw new Error("no home directory"); },
    });
    expect(await loadConnection()).toEqual({ serverUrl: TARVEL_SERVER_URL, chatToken: null });
  });

  it("outside the shell it reads localStorage and falls back to the default", async () => {
    browserDisk();
    expect(await loadConnection()).toEqual({ serverUrl: TARVEL_SERVER_URL, chatToken: null });
    browserDisk().write({ serverUrl: "http://localhost:3030", chatToken: "t" });
    expect(await loadConnection()).toEqual({ serverUrl: "http://localhost:3030", chatToken: "t" });
  });
});
