import { afterEach, describe, expect, it, vi } from "vitest";
import { errorText, hasShell, invoke, listenNative, NOT_IN_SHELL } from "./native";
import { installStandInShell } from "./testing/stand-in-shell";

afterEach(() => {
  delete globalThis.__shell;
  vi.restoreAllMocks();
});

describe("outside the shell", () => {
  const absent: Array<[string, unknown]> = [
    ["no bridge object", undefined],
    ["an object without invoke", {}],
    ["invoke that is not a function", { invoke: "x", listen: () => () => {} }],
  ];

  it.each(absent)("%s: hasShell is false, invoke rejects, listen is a no-op", async (_name, value) => {
    (globalThis as Record<string, unknown>).__shell = value;
    expect(hasShell()).toBe(false);
    await expect(invoke("shell:app.version")).rejects.toThrow(new Error(NOT_IN_SHELL));
    const stop = listenNative("runner://status", () => {
      throw new Error("must not be called");
    });
    expect(() => stop()).not.toThrow();
  });

  it("notices a shell that appears later (it is looked up on every call)", async () => {
    expect(hasShell()).toBe(false);
    installStandInShell({ "shell:app.version": () => "1.0.0" });
    expect(hasShell()).toBe(true);
    await expect(invoke("shell:app.version")).resolves.toBe("1.0.0");
  });
});

describe("invoke", () => {
  it("passes the command and its arguments, defaulting to an empty object", async () => {
    const shell = installStandInShell({ echo: (args) => ({ got: args }) });
    await expect(invoke("echo", { id: "s-1", limit: 3 })).resolves.toEqual({ got: { id: "s-1", limit: 3 } });
    await expect(invoke("echo")).resolves.toEqual({ got: {} });
    expect(shell.calls).toEqual([
      { cmd: "echo", args: { id: "s-1", limit: 3 } },
      { cmd: "echo", args: {} },
    ]);
  });

  const failures: Array<[string, () => unknown, string]> = [
    ["an Error", () => { throw new Error("invalid args `id` for command `get`: expected string"); },
      "invalid args `id` for command `get`: expected string"],
    ["a bare string", () => { throw "shell operation `shell:fs.read` is not allowed"; },
      "shell operation `shell:fs.read` is not allowed"],
    ["an async rejection", () => Promise.reject(new Error("runner not started")), "runner not started"],
  ];

  it.each(failures)("rejects with an Error carrying the text when the command fails with %s", async (_n, body, text) => {
    installStandInShell({ get: body });
    const outcome = await invoke("get", { id: "x" }).then(
      () => undefined,
      (reason: unknown) => reason,
    );
    expect(outcome).toBeInstanceOf(Error);
    expect(errorText(outcome)).toBe(text);
  });

  it("rejects with the bridge's text for an unknown command", async () => {
    installStandInShell({});
    await expect(invoke("no_such_thing")).rejects.toThrow("command `no_such_thing` not found");
  });
});

describe("listenNative", () => {
  it("delivers only its own event's payloads, in batch order, until unsubscribed", () => {
    const shell = installStandInShell();
    const seen: unknown[] = [];
    const others: unknown[] = [];
    const stop = listenNative<{ n: number }>("runner://event", (p) => seen.push(p));
    listenNative("runner://status", (p) => others.push(p));

    shell.emit(["runner://event", { n: 1 }], ["runner://status", "running"], ["runner://event", { n: 2 }]);
    expect(seen).toEqual([{ n: 1 }, { n: 2 }]);

    stop();
    shell.emit(["runner://event", { n: 3 }], ["runner://status", "stopped"]);
    expect(seen).toEqual([{ n: 1 }, { n: 2 }]);
    expect(others).toEqual(["running", "stopped"]);
    expect(shell.listenerCount("runner://event")).toBe(0);

    stop();
    expect(shell.listenerCount("runner://status")).toBe(1);
  });

  it("stops delivery at once when unsubscribed by an earlier handler of the same batch", () => {
    const shell = installStandInShell();
    const seen: unknown[] = [];
    // An earlier handler's reaction (say, a view unmounting) ends a later subscription while the
    // shell is still walking its handler list for this event.
    listenNative("runner://status", () => stopLater());
    const stopLater = listenNative("runner://status", (p) => seen.push(p));

    shell.emit(["runner://status", "stopped"], ["runner://status", "starting"]);
    expect(seen).toEqual([]);
  });

  it("keeps the rest of a batch flowing when one handler throws, and reports the failure", () => {
    const shell = installStandInShell();
    const error = vi.spyOn(console, "error").mockImplementation(() => {});
    const seen: string[] = [];
    listenNative("enroll://callback", () => {
      throw new Error("bad link");
    });
    listenNative<string>("runner://status", (p) => seen.push(p));

    expect(() => shell.emit(["enroll://callback", "tarvel://x"], ["runner://status", "running"])).not.toThrow();
    expect(seen).toEqual(["running"]);
    expect(error).toHaveBeenCalledTimes(1);
    expect(String(error.mock.calls[0]?.[0])).toContain("enroll://callback");
  });
});
