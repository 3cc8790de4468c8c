import { afterEach, describe, expect, it, vi } from "vitest";
import { cell } from "./cell";
import { restartOnChange } from "./restart-on-change";

afterEach(() => {
  vi.restoreAllMocks();
});

const settle = () => new Promise<void>((resolve) => setTimeout(resolve, 0));

/** A start that logs "start v" and, when stopped, "stop v". */
function logged(log: string[]) {
  return (value: string) => {
    log.push(`start ${value}`);
    return () => void log.push(`stop ${value}`);
  };
}

describe("restartOnChange", () => {
  it("starts after the current step, restarts on every change, and the final stop stops the last run", async () => {
    const signedIn = cell("out");
    const log: string[] = [];
    const stop = restartOnChange(signedIn, logged(log));
    expect(log).toEqual([]);
    await settle();
    signedIn.set("in");
    await settle();
    signedIn.set("out");
    await settle();
    stop();
    stop();
    signedIn.set("in");
    await settle();
    expect(log).toEqual(["start out", "stop out", "start in", "stop in", "start out", "stop out"]);
  });

  it("changes within one step start only the newest value", async () => {
    const value = cell(0);
    const starts: number[] = [];
    const stop = restartOnChange(value, (n) => {
      starts.push(n);
    });
    value.set(1);
    value.set(2);
    await settle();
    expect(starts).toEqual([2]);
    stop();
  });

  it("a run whose start is still running when the next change (or the final stop) comes is stopped as soon as it is there", async () => {
    const value = cell("a");
    const log: string[] = [];
    const pending: Array<() => void> = [];
    const stop = restartOnChange(value, (v) => {
      log.push(`start ${v}`);
      return new Promise<() => void>((resolve) => {
        pending.push(() => resolve(() => void log.push(`stop ${v}`)));
      });
    });
    await settle();
    value.set("b");
    await settle();
    pending[0]!(); // a's start ends after b's began
    await settle();
    expect(log).toEqual(["start a", "start b", "stop a"]);
    stop();
    pending[1]!();
    await settle();
    expect(log).toEqual(["start a", "start b", "stop a", "stop b"]);
  });

  it("logs a failing start and keeps following", async () => {
    const error = vi.spyOn(console, "error").mockImplementation(() => {});
    const value = cell(1);
    const log: string[] = [];
    const stop = restartOnChange(value, async (n) => {
      if (n === 1) throw new Error("no client");
      log.push(`start ${n}`);
      return () => void log.push(`stop ${n}`);
    });
    await settle();
    expect(error).toHaveBeenCalledWith("restartOnChange: start failed", expect.any(Error));
    value.set(2);
    await settle();
    stop();
    expect(log).toEqual(["start 2", "stop 2"]);
  });
});
