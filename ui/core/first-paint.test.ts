import { afterEach, describe, expect, it, vi } from "vitest";
import { reportFirstPaint } from "./first-paint";
import { installStandInShell } from "./testing/stand-in-shell";

/** A hand-driven animation-frame queue. */
function frames() {
  let queue: Array<() => void> = [];
  return {
    schedule: (callback: () => void) => {
      queue.push(callback);
    },
    run() {
      const due = queue;
      queue = [];
      for (const callback of due) callback();
    },
    get pending() {
      return queue.length;
    },
  };
}

afterEach(() => {
  delete globalThis.__shell;
  vi.restoreAllMocks();
});

describe("reportFirstPaint", () => {
  it("reports once, only after the second frame", async () => {
    const shell = installStandInShell({ "shell:page.painted": () => null });
    const clock = frames();
    const done = reportFirstPaint(clock.schedule);

    expect(shell.calls).toEqual([]);
    clock.run();
    expect(shell.calls).toEqual([]);
    clock.run();
    await done;
    expect(shell.calls.map((c) => c.cmd)).toEqual(["shell:page.painted"]);
    expect(clock.pending).toBe(0);
  });

  const failures: Array<[string, Record<string, () => unknown>, string]> = [
    ["the command is unknown", {}, "command `shell:page.painted` not found"],
    ["the command fails", { "shell:page.painted": () => { throw new Error("window gone"); } }, "window gone"],
  ];

  it.each(failures)("warns without throwing when %s", async (_name, commands, text) => {
    installStandInShell(commands);
    const warn = vi.spyOn(console, "warn").mockImplementation(() => {});
    const clock = frames();
    const done = reportFirstPaint(clock.schedule);
    clock.run();
    clock.run();
    await expect(done).resolves.toBeUndefined();
    expect(warn).toHaveBeenCalledTimes(1);
    expect(warn.mock.calls[0]?.[0]).toBe("report first paint failed");
    expect((warn.mock.calls[0]?.[1] as Error).message).toBe(text);
  });

  it("stays quiet outside the shell and schedules nothing", async () => {
    const warn = vi.spyOn(console, "warn").mockImplementation(() => {});
    const clock = frames();
    await reportFirstPaint(clock.schedule);
    expect(clock.pending).toBe(0);
    expect(warn).not.toHaveBeenCalled();
  });
});
