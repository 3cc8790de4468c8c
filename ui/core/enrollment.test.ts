import { afterEach, describe, expect, it, vi } from "vitest";
import { installStandInShell, type StandInShell } from "./testing/stand-in-shell";
import type { RunnerConnection } from "./runner-state";
import { createStores } from "./stores";
import { hostToolsMissing, rejectedText, runnerFailureText, showsEnrollmentRejected, showsServerUnreachable } from "./enrollment";

const runner = (change: Partial<RunnerConnection> = {}): RunnerConnection => ({
  online: true,
  sidecar: "running",
  failedHeartbeats: 0,
  authRejected: false,
  ...change,
});
const withTools = { host: { claude: { present: true } } };

describe("runner panels", () => {
  it.each([
    [undefined, true],
    [{}, true],
    [{ host: {} }, true],
    [{ host: { claude: { present: false } } }, true],
    [withTools, false],
  ])("host tools missing for %j: %s", (caps, want) => {
    expect(hostToolsMissing(caps)).toBe(want);
  });

  it("names the failure: the start error first, then the process's message", () => {
    expect(runnerFailureText("spawn failed", runner({ sidecar: "error", sidecarMessage: "x" }))).toBe("spawn failed");
    expect(runnerFailureText(null, runner({ sidecar: "error", sidecarMessage: "crashed twice" }))).toBe("crashed twice");
    expect(runnerFailureText(null, runner({ sidecar: "error" }))).toBe("The runner could not be started.");
    expect(runnerFailureText(null, runner({ sidecar: "exited" }))).toBeNull();
  });

  const rejected: Array<[string, boolean, RunnerConnection, unknown, boolean]> = [
    ["a refused heartbeat, process running", true, runner({ authRejected: true }), withTools, true],
    ["exited before reporting tools", true, runner({ sidecar: "exited" }), null, true],
    ["error without tools", true, runner({ sidecar: "error" }), null, true],
    ["exited with tools", true, runner({ sidecar: "exited" }), withTools, false],
    ["running without tools yet", true, runner(), null, false],
    ["not enrolled", false, runner({ authRejected: true }), null, false],
  ];
  it.each(rejected)("enrollment rejected: %s", (_name, isEnrolled, state, caps, want) => {
    expect(showsEnrollmentRejected(isEnrolled, state, caps)).toBe(want);
  });

  const unreachable: Array<[string, RunnerConnection, boolean]> = [
    ["two failed heartbeats", runner({ failedHeartbeats: 2 }), true],
    ["one failed heartbeat", runner({ failedHeartbeats: 1 }), false],
    ["refused, not unreachable", runner({ failedHeartbeats: 3, authRejected: true }), false],
    ["process not running", runner({ failedHeartbeats: 3, sidecar: "starting" }), false],
  ];
  it.each(unreachable)("server unreachable: %s", (_name, state, want) => {
    expect(showsServerUnreachable(true, state)).toBe(want);
  });

  it("quotes the runner's name", () => {
    expect(rejectedText("box")).toMatch(/^“box” asked the server and was turned away/);
    expect(rejectedText(null)).toMatch(/^This runner asked the server/);
  });
});

describe("enrollment operations", () => {
  let shell: StandInShell | null = null;
  afterEach(() => {
    shell?.uninstall();
    shell = null;
    vi.restoreAllMocks();
  });

  it("a blank token never reaches the native side; a bad server URL stops before anything is sent", async () => {
    shell = installStandInShell({ enroll_with_token: () => null });
    const enrollment = createStores().enrollment;
    enrollment.setEnrollTokenField("   ");
    await enrollment.enrollWithToken();
    expect(enrollment.enrollError.get()).toBe("Paste your enroll token (or the install command) first.");

    enrollment.setEnrollTokenField("enr_x");
    enrollment.setServerUrlField("ftp://example.com");
    await enrollment.enrollWithToken();
    expect(enrollment.enrollError.get()).toBe("Use an https:// URL (http is only allowed for localhost).");
    expect(shell.calls.map((c) => c.cmd)).not.toContain("enroll_with_token");
    expect(enrollment.enrolling.get()).toBe(false);
  });

  // Until the configuration is read the window shows neither screen; then the right one, whether
  // the read worked or not.
  it.each([
    ["enrolled", () => ({ enrolled: true, runnerId: "r1", name: "vm" }), true],
    ["not enrolled", () => ({ enrolled: false }), false],
    ["unreadable", () => {
      throw new Error("no config");
    }, false],
  ])("the enrollment becomes known once the configuration has been read: %s", async (_name, runnerConfig, enrolled) => {
    vi.spyOn(console, "warn").mockImplementation(() => {});
    shell = installStandInShell({ runner_config: runnerConfig });
    const enrollment = createStores().enrollment;
    expect(enrollment.enrollmentKnown.get()).toBe(false);
    const read = enrollment.loadRunnerConfiguration();
    expect(enrollment.enrollmentKnown.get()).toBe(false);
    await read;
    expect([enrollment.enrollmentKnown.get(), enrollment.enrolled.get()]).toEqual([true, enrolled]);
  });
});
