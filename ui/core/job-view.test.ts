import { describe, expect, it } from "vitest";
import {
  detailLabel,
  emptyLogText,
  eventLine,
  isFollowing,
  iterationTone,
  iterationTooltip,
  jobName,
  railActiveHeader,
  railRunnerName,
  railStateLine,
  statusTone,
} from "./job-view";
import type { IterationRecord, JobEvent } from "./runner-state";

describe("status tones", () => {
  it.each([
    ["succeeded", "ok"],
    ["failed", "bad"],
    ["cancelled", "warn"],
    ["no_changes", "warn"],
    ["running", "run"],
    ["queued", "run"],
  ])("%s → %s", (status, tone) => {
    expect(statusTone(status)).toBe(tone);
  });
});

describe("iteration ticks", () => {
  const tick = (change: Partial<IterationRecord>): IterationRecord => ({ n: 2, passed: null, agentKilled: null, at: null, ...change });
  // [case, iteration, tone, tooltip]
  const cases: Array<[string, IterationRecord, string, string]> = [
    ["passed", tick({ passed: true, agentExit: 0, testExit: 0 }), "ok", "iteration 2 · agent exit 0 · test exit 0"],
    ["failed tests, no kill: bad with the test exit", tick({ passed: false, agentExit: 0, testExit: 1 }), "bad", "iteration 2 · agent exit 0 · test exit 1"],
    ["killed for no activity", tick({ agentKilled: "idle", agentExit: 137 }), "bad", "iteration 2 · agent killed by Tarvel (no activity) · tests did not run"],
    ["killed for time", tick({ agentKilled: "timeout", passed: true }), "bad", "iteration 2 · agent killed by Tarvel (time limit) · tests did not run"],
    ["no test gate", tick({ agentExit: 3 }), "neutral", "iteration 2 · agent exit 3 · no test gate"],
    ["missing exit codes read ?", tick({ passed: false }), "bad", "iteration 2 · agent exit ? · test exit ?"],
    ["no gate and no exit code", tick({}), "neutral", "iteration 2 · agent exit ? · no test gate"],
  ];
  it.each(cases)("%s", (_name, iteration, tone, tooltip) => {
    expect(iterationTone(iteration)).toBe(tone);
    expect(iterationTooltip(iteration)).toBe(tooltip);
  });
});

describe("event log lines", () => {
  const at = new Date(2024, 4, 1, 14, 3, 9).toISOString();
  const iteration = (passed: boolean | null): IterationRecord => ({ n: 3, passed, agentKilled: null, at });
  // [case, event, classes, tag, tone]
  const cases: Array<[string, JobEvent, string, string, string]> = [
    ["stdout", { kind: "output", at, text: "ok\n", stream: "stdout" }, "line ev-output ev-stdout", "out", "neutral"],
    ["stderr", { kind: "output", at, text: "boom\n", stream: "stderr" }, "line ev-output ev-stderr", "err", "bad"],
    ["a passed iteration", { kind: "iteration", at, text: "I", iteration: iteration(true) }, "line ev-iteration", "iter 3", "ok"],
    ["a failed iteration", { kind: "iteration", at, text: "I", iteration: iteration(false) }, "line ev-iteration", "iter 3", "bad"],
    ["an ungated iteration", { kind: "iteration", at, text: "I", iteration: iteration(null) }, "line ev-iteration", "iter 3", "neutral"],
    ["claim", { kind: "claim", at, text: "Claimed" }, "line ev-claim", "claim", "claim"],
    ["the agent's own report", { kind: "progress", at, text: "Phase: x", src: "mcp" }, "line ev-progress", "agent", "claim"],
    ["a tool", { kind: "progress", at, text: "Edit · a.ts", src: "agent" }, "line ev-progress", "tool", "neutral"],
    ["a tool without src", { kind: "progress", at, text: "Edit", src: null }, "line ev-progress", "tool", "neutral"],
    ["succeeded", { kind: "result", at, text: "done", status: "succeeded" }, "line ev-result", "result", "ok"],
    ["cancelled", { kind: "result", at, text: "done", status: "cancelled" }, "line ev-result", "result", "warn"],
    ["no changes", { kind: "result", at, text: "done", status: "no_changes" }, "line ev-result", "result", "warn"],
    ["failed", { kind: "result", at, text: "done", status: "failed" }, "line ev-result", "result", "bad"],
  ];
  it.each(cases)("%s", (_name, event, classes, tag, tone) => {
    expect(eventLine(event)).toMatchObject({ classes, tag, tone, text: event.text, time: "14:03:09", chunk: event.kind === "output" });
  });

  it("leaves the time empty when it cannot be read", () => {
    expect(eventLine({ kind: "claim", at: "soon", text: "c" }).time).toBe("");
    expect(eventLine({ kind: "claim", at: null, text: "c" }).time).toBe("");
  });
});

describe("the job detail", () => {
  it("is labelled by kind and repository", () => {
    expect(detailLabel({ kind: "code", repo: "acme/web" })).toBe("Job code — acme/web detail");
    expect(detailLabel({ kind: "shell" })).toBe("Job shell detail");
    expect(detailLabel({ kind: "shell", repo: "" })).toBe("Job shell detail");
  });

  it("says why the log is empty", () => {
    expect(emptyLogText("running")).toBe("waiting for the agent…");
    expect(emptyLogText("failed")).toBe("no events recorded");
  });

  // [scrollHeight, scrollTop, clientHeight, follows]
  it.each([
    [1000, 600, 400, true],
    [1000, 576, 400, true],
    [1000, 575, 400, false],
    [1000, 0, 400, false],
    [300, 0, 400, true],
  ])("a log %i high scrolled to %i in %i follows: %s", (height, top, client, follows) => {
    expect(isFollowing(height, top, client)).toBe(follows);
  });
});

describe("the rail", () => {
  it.each([
    ["desk", "r_1", "desk"],
    [null, "r_1", "r_1"],
    ["", null, "This machine"],
    [null, null, "This machine"],
  ])("names the runner %s / %s as %s", (stored, local, name) => {
    expect(railRunnerName(stored, local)).toBe(name);
  });

  it.each([
    [true, 2, "starting runner…", { bold: "Starting the runner…", rest: "" }],
    [false, 1, "1 running", { bold: "Running 1 job", rest: " · runner busy" }],
    [false, 3, "3 running", { bold: "Running 3 jobs", rest: " · runner busy" }],
    [false, 0, "", { bold: "", rest: "Runner idle · claimed work streams here live" }],
  ])("starting %s with %i active", (starting, active, header, line) => {
    expect(railActiveHeader(starting, active)).toBe(header);
    expect(railStateLine(starting, active)).toEqual(line);
  });
});

describe("the names of a job's controls", () => {
  it.each([
    [{ kind: "code", task: "Bump the Stripe SDK", repo: "acme/web" }, "code job — Bump the Stripe SDK"],
    [{ kind: "code", task: "  Fix\n the   build ", repo: "acme/web" }, "code job — Fix the build"],
    [{ kind: "code", repo: "acme/web" }, "code job — acme/web"],
    [{ kind: "shell", task: "", repo: "" }, "shell job"],
    [{ kind: "shell" }, "shell job"],
  ])("%j is named %j", (job, name) => {
    expect(jobName(job)).toBe(name);
  });
});
