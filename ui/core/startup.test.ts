import { afterEach, describe, expect, it, vi } from "vitest";
import { startWorkspace, type StartupSteps } from "./startup";
import { createStores } from "./stores";

afterEach(() => {
  vi.restoreAllMocks();
});

/** Steps that record when they start and when they finish; `gate` holds a step until released. */
function recordingSteps(log: string[], gate: Partial<Record<keyof StartupSteps, Promise<void>>> = {}): StartupSteps {
  const step = (name: keyof StartupSteps) => async () => {
    log.push(name);
    await gate[name];
    log.push(`${name} done`);
  };
  return {
    loadTheme: step("loadTheme"),
    loadScope: step("loadScope"),
    restoreJobHistory: step("restoreJobHistory"),
    listen: (event) => {
      log.push(`listen ${event}`);
      return () => log.push(`unlisten ${event}`);
    },
    loadRunnerConfiguration: step("loadRunnerConfiguration"),
    ensureRunner: step("ensureRunner"),
    refreshSignedIn: step("refreshSignedIn"),
    startUpdateChecks: () => {
      log.push("startUpdateChecks");
      return () => log.push("stop update checks");
    },
    claudeAuthStatus: async () => {
      log.push("claudeAuthStatus");
      throw new Error("runner not running");
    },
    startWatchers: () => {
      log.push("startWatchers");
      return () => log.push("stop watchers");
    },
  };
}

describe("startWorkspace", () => {
  it("runs the steps in order, awaiting all but the background ones, and tears down what it started", async () => {
    const log: string[] = [];
    let releaseTheme!: () => void;
    const theme = new Promise<void>((resolve) => (releaseTheme = resolve));
    const workspace = startWorkspace(createStores(), recordingSteps(log, { loadTheme: theme }));
    await workspace.ready;
    expect(log.filter((line) => !line.endsWith(" done"))).toEqual([
      "loadTheme",
      "loadScope",
      "restoreJobHistory",
      "listen runner://event",
      "listen runner://status",
      "listen deep-link://open",
      "loadRunnerConfiguration",
      "ensureRunner",
      "refreshSignedIn",
      "startUpdateChecks",
      "claudeAuthStatus",
      "startWatchers",
    ]);
    // The theme was still loading: it does not hold the sequence up.
    expect(log).not.toContain("loadTheme done");
    expect(log.indexOf("loadRunnerConfiguration done")).toBeLessThan(log.indexOf("ensureRunner"));
    releaseTheme();

    log.length = 0;
    workspace.stop();
    expect(log).toEqual(["stop watchers", "stop update checks", "unlisten deep-link://open", "unlisten runner://status", "unlisten runner://event"]);
  });

  it("stopped while a step runs, starts nothing more", async () => {
    const log: string[] = [];
    let release!: () => void;
    const config = new Promise<void>((resolve) => (release = resolve));
    const workspace = startWorkspace(createStores(), recordingSteps(log, { loadRunnerConfiguration: config }));
    await vi.waitFor(() => expect(log).toContain("loadRunnerConfiguration"));
    workspace.stop();
    release();
    await workspace.ready;
    expect(log).toContain("unlisten runner://event");
    expect(log).not.toContain("ensureRunner");
    expect(log).not.toContain("startUpdateChecks");
    expect(log).not.toContain("startWatchers");
  });
});
