import { afterEach, describe, expect, it, vi } from "vitest";
import { serverFetch } from "./server-fetch";
import { standInHttp } from "./testing/stand-in-http";
import { installStandInShell } from "./testing/stand-in-shell";

afterEach(() => {
  delete globalThis.__shell;
  vi.unstubAllGlobals();
});

describe("serverFetch", () => {
  it("goes through the shell inside it, and never touches the browser's fetch", async () => {
    const browserFetch = vi.fn();
    vi.stubGlobal("fetch", browserFetch);
    const http = standInHttp();
    installStandInShell(http.commands);

    const pending = serverFetch("https://tarvel.example/api/runners", { headers: [["authorization", "Bearer t"]] });
    await vi.waitFor(() => expect(http.requests).toHaveLength(1));
    http.last().respond({ status: 200 });
    http.last().end('{"runners":[]}');
    expect(await (await pending).json()).toEqual({ runners: [] });
    expect(http.last()).toMatchObject({ url: "https://tarvel.example/api/runners", headers: [["authorization", "Bearer t"]] });
    expect(browserFetch).not.toHaveBeenCalled();
  });

  it("uses the browser's fetch, with the same arguments, outside the shell", async () => {
    const answer = new Response("ok");
    const browserFetch = vi.fn(async () => answer);
    vi.stubGlobal("fetch", browserFetch);
    const init = { method: "POST", body: "x" };

    expect(await serverFetch("https://tarvel.example/api/x", init)).toBe(answer);
    expect(browserFetch).toHaveBeenCalledWith("https://tarvel.example/api/x", init);
  });
});
