import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { installStandInShell } from "./testing/stand-in-shell";
import { shellDisk } from "./testing/settings-disk";
import { deferred } from "./testing/deferred";
import { createRunnerStore, MAX_JOB_EVENTS, MAX_JOB_OUTPUT, type RunnerStore } from "./runner-state";
import { MAX_ENTRIES } from "./session-model";

// Each test makes a store of its own.
async function fresh(): Promise<RunnerStore> {
  return Promise.resolve(createRunnerStore());
}

const AT = "2024-05-01T10:00:00.000Z";

function claim(id: string, kind = "code", payload: Record<string, unknown> = { task: "Fix it", repo: "acme/app" }, at: unknown = AT) {
  return { type: "job:claim", id, kind, payload, at };
}

function sessionEvent(id: string, type: string, payload: Record<string, unknown> = {}, at: unknown = AT) {
  return { type: "session:event", id, event: { type, at, payload } };
}

beforeEach(() => {
  vi.spyOn(console, "warn").mockImplementation(() => {});
});

afterEach(() => {
  delete globalThis.__shell;
  vi.restoreAllMocks();
});

describe("the runner's connection", () => {
  // [case, events applied in order, the fields of `connection` afterwards]
  const cases: Array<[string, object[], Record<string, unknown>]> = [
    ["online", [{ type: "online" }], { online: true, failedHeartbeats: 0, authRejected: false }],
    ["offline after online", [{ type: "online" }, { type: "offline" }], { online: false }],
    ["a good heartbeat", [{ type: "heartbeat", ok: true, httpStatus: 200, at: 5 }],
      { online: true, failedHeartbeats: 0, authRejected: false, lastHeartbeatAt: 5 }],
    ["a heartbeat failing with 500 keeps online, counts, and clears a refusal",
      [{ type: "online" }, { type: "heartbeat", ok: false, httpStatus: 401, at: 1 }, { type: "online" },
        { type: "heartbeat", ok: false, httpStatus: 500, at: 2 }],
      { online: true, failedHeartbeats: 2, authRejected: false, lastHeartbeatAt: 2 }],
    ["a heartbeat refused with 401", [{ type: "online" }, { type: "heartbeat", ok: false, httpStatus: 401, at: 3 }],
      { online: false, failedHeartbeats: 1, authRejected: true, lastHeartbeatAt: 3 }],
    ["a good heartbeat after failures", [{ type: "heartbeat", ok: false, httpStatus: 0 }, { type: "heartbeat", ok: false },
      { type: "heartbeat", ok: true, at: 9 }], { online: true, failedHeartbeats: 0, authRejected: false, lastHeartbeatAt: 9 }],
    ["a heartbeat whose ok is not exactly true fails", [{ type: "online" }, { type: "heartbeat", ok: "yes", httpStatus: 200 }],
      { online: true, failedHeartbeats: 1 }],
    ["loop:error", [{ type: "loop:error", message: "claim loop: boom" }], { sidecarMessage: "claim loop: boom" }],
  ];

  it.each(cases)("%s", async (_name, events, expected) => {
    const state = await fresh();
    for (const event of events) state.handleRunnerEvent(event);
    expect(state.connection.get()).toMatchObject(expected);
  });

  it("online reports the work folder and capabilities; renames change the runner name", async () => {
    const state = await fresh();
    state.handleRunnerEvent({ type: "online", workDir: "/w", workDirConfigured: true, keepWorkDir: "yes", shellCwd: "", capabilities: { host: [] } });
    expect(state.runnerWorkDir.get()).toEqual({ path: "/w", configured: true, keep: false, shellCwd: null });
    expect(state.capabilities.get()).toEqual({ host: [] });
    state.handleRunnerEvent({ type: "online", workDir: "", keepWorkDir: true });
    expect(state.runnerWorkDir.get()?.path).toBe("/w"); // an empty folder says nothing
    expect(state.capabilities.get()).toEqual({ host: [] }); // absent capabilities change nothing
    state.handleRunnerEvent({ type: "runner:renamed", to: "" });
    state.handleRunnerEvent({ type: "runner:renamed", to: "desk" });
    expect(state.runnerNameStore.get()).toBe("desk");
  });

  // [status payloads in order, connection fields afterwards]
  const statuses: Array<[string, object[], Record<string, unknown>]> = [
    ["running keeps online", [{ state: "running", pid: 4 }], { sidecar: "running", online: true }],
    ["exited turns offline and keeps the message", [{ state: "exited", code: 1, message: "crashed" }],
      { sidecar: "exited", online: false, sidecarMessage: "crashed" }],
    ["starting keeps online, clears the count and the old message",
      [{ state: "error", message: "x" }, { state: "starting" }], { sidecar: "starting", failedHeartbeats: 0 }],
  ];

  it.each(statuses)("applyRunnerStatus: %s", async (_name, list, expected) => {
    const state = await fresh();
    state.handleRunnerEvent({ type: "online" });
    state.handleRunnerEvent({ type: "heartbeat", ok: false, httpStatus: 500 });
    for (const status of list) state.applyRunnerStatus(status);
    expect(state.connection.get()).toMatchObject(expected);
    if (!("sidecarMessage" in expected)) expect(state.connection.get().sidecarMessage).toBeUndefined();
  });
});

describe("jobs", () => {
  // [case, claim payload fields, the record's kind, task and repo, the claim text]
  const claims: Array<[string, Record<string, unknown>, Record<string, unknown>, string]> = [
    ["kind, repo and task", { kind: "code", payload: { task: "Fix it", repo: "acme/app" } },
      { kind: "code", task: "Fix it", repo: "acme/app" }, "Claimed code · acme/app — Fix it"],
    ["a command in place of a task", { kind: "shell", payload: { command: "make test" } },
      { kind: "shell", task: "make test" }, "Claimed shell — make test"],
    ["no kind and no payload", {}, { kind: "unknown" }, "Claimed job"],
    ["values of the wrong type", { kind: 7, payload: { task: 3, repo: ["x"] } }, { kind: "unknown" }, "Claimed job"],
  ];

  it.each(claims)("a claim with %s", async (_name, fields, record, text) => {
    const state = await fresh();
    state.handleRunnerEvent({ type: "job:claim", id: "j1", at: AT, ...fields });
    const job = state.activeJobs.get().get("j1");
    expect(job).toMatchObject({ id: "j1", status: "running", claimedAt: AT, output: "", iterations: [], ...record });
    expect(job?.events).toEqual([{ kind: "claim", at: AT, text }]);
    if (!("task" in record)) expect(job).not.toHaveProperty("task");
  });

  it("output keeps the stream and is ignored for unknown jobs and chunks that are not text", async () => {
    const state = await fresh();
    state.handleRunnerEvent(claim("j1"));
    state.handleRunnerEvent({ type: "job:output", id: "j1", chunk: "a", stream: "stderr", at: 1 });
    state.handleRunnerEvent({ type: "job:output", id: "j1", chunk: "b", at: 2 });
    state.handleRunnerEvent({ type: "job:output", id: "j1", chunk: 5 });
    state.handleRunnerEvent({ type: "job:output", id: "nope", chunk: "c" });
    const job = state.activeJobs.get().get("j1")!;
    expect(job.output).toBe("ab");
    expect(job.events.slice(1)).toEqual([
      { kind: "output", at: 1, text: "a", stream: "stderr" },
      { kind: "output", at: 2, text: "b", stream: "stdout" },
    ]);
    expect(state.activeJobs.get().has("nope")).toBe(false);
  });

  // [case, progress fields, the event's text, the job's phase afterwards]
  const progress: Array<[string, Record<string, unknown>, string, string | undefined]> = [
    ["a phase with detail", { src: "mcp", event: "tarvel_report_phase", args: { phase: "testing", detail: "unit tests" } },
      "Phase: testing — unit tests", "testing"],
    ["a phase", { src: "mcp", event: "tarvel_report_phase", args: { phase: "planning" } }, "Phase: planning", "planning"],
    ["an artifact with a note", { src: "mcp", event: "tarvel_record_artifact", args: { kind: "pr", ref: "#12", note: "draft" } },
      "Produced pr: #12 — draft", undefined],
    ["an artifact", { src: "mcp", event: "tarvel_record_artifact", args: { kind: "file", ref: "out.txt" } }, "Produced file: out.txt", undefined],
    ["a question", { src: "mcp", event: "tarvel_ask", args: { question: "Which DB?" } }, "Asked: Which DB?", undefined],
    ["more time with minutes", { src: "mcp", event: "tarvel_request_more_time", args: { minutes: 15, reason: "big build" } },
      "Needs more time (~15m): big build", undefined],
    ["more time", { src: "mcp", event: "tarvel_request_more_time", args: { reason: "slow" } }, "Needs more time: slow", undefined],
    ["another report", { src: "mcp", event: "custom_thing" }, "custom_thing", undefined],
    ["a report without a name", { src: "mcp" }, "reported", undefined],
    ["a tool with detail", { src: "agent", tool: "Bash", detail: "npm test" }, "Bash · npm test", undefined],
    ["no source and no tool", {}, "tool", undefined],
  ];

  it.each(progress)("progress: %s", async (_name, fields, text, phase) => {
    const state = await fresh();
    state.handleRunnerEvent(claim("j1"));
    state.handleRunnerEvent({ type: "job:progress", id: "j1", at: 3, ...fields });
    const job = state.activeJobs.get().get("j1")!;
    expect(job.events.at(-1)).toEqual({ kind: "progress", at: 3, text, src: typeof fields["src"] === "string" ? fields["src"] : null });
    expect(job.phase).toBe(phase);
  });

  // [case, iteration fields, the event's text, the record]
  const iterations: Array<[string, Record<string, unknown>, string, Record<string, unknown>]> = [
    ["passed", { n: 1, agentExit: 0, testExit: 0, passed: true }, "Iteration 1 — tests passed (agent exit 0, test exit 0)",
      { n: 1, agentExit: 0, testExit: 0, passed: true, agentKilled: null }],
    ["failed", { n: 2, agentExit: 0, testExit: 1, passed: false }, "Iteration 2 — tests failed (agent exit 0, test exit 1)",
      { n: 2, passed: false }],
    ["no gate, exit codes missing", { passed: "maybe" }, "Iteration 1 — ran (agent exit ?, no test gate)",
      { n: 1, passed: null, agentKilled: null }],
    ["killed for idling", { n: 3, agentKilled: "idle", passed: false }, "Iteration 3 — agent killed by Tarvel (no activity); tests did not run",
      { n: 3, agentKilled: "idle" }],
    ["killed for time", { n: 4, agentKilled: "timeout" }, "Iteration 4 — agent killed by Tarvel (time limit); tests did not run",
      { agentKilled: "timeout" }],
  ];

  it.each(iterations)("iteration: %s", async (_name, fields, text, record) => {
    const state = await fresh();
    state.handleRunnerEvent(claim("j1"));
    state.handleRunnerEvent({ type: "job:iteration", id: "j1", at: 7, ...fields });
    const job = state.activeJobs.get().get("j1")!;
    expect(job.iterations).toEqual([expect.objectContaining({ ...record, at: 7 })]);
    expect(job.events.at(-1)).toEqual({ kind: "iteration", at: 7, text, iteration: job.iterations[0] });
  });

  it("numbers an iteration without n after those before it", async () => {
    const state = await fresh();
    state.handleRunnerEvent(claim("j1"));
    for (let i = 0; i < 3; i++) state.handleRunnerEvent({ type: "job:iteration", id: "j1" });
    expect(state.activeJobs.get().get("j1")!.iterations.map((iteration) => iteration.n)).toEqual([1, 2, 3]);
  });

  // [the result's status, the job's status, the result text]
  const results: Array<[unknown, string, string, unknown]> = [
    ["succeeded", "succeeded", "Job succeeded", undefined],
    ["cancelled", "cancelled", "Job cancelled", undefined],
    ["no_changes", "no_changes", "Job no_changes", undefined],
    ["timeout", "failed", "Job failed — took too long", "took too long"],
    ["failed", "failed", "Job failed — tests failed", "tests failed"],
    [undefined, "failed", "Job failed", undefined],
  ];

  it.each(results)("a result %s files the job as %s", async (raw, status, text, error) => {
    const state = await fresh();
    state.handleRunnerEvent(claim("j1"));
    state.markJobKilling("j1");
    state.handleRunnerEvent({ type: "job:result", id: "j1", status: raw, ...(error === undefined ? {} : { error }), at: 9 });
    expect(state.activeJobs.get().size).toBe(0);
    const [job] = state.jobHistory.get();
    expect(job).toMatchObject({ id: "j1", status, finishedAt: 9, killing: false });
    expect(job!.error).toBe(error);
    expect(job!.events.at(-1)).toEqual({ kind: "result", at: 9, text, status });
  });

  it("a result for a job that is not active changes no job", async () => {
    const state = await fresh();
    state.handleRunnerEvent({ type: "job:result", id: "ghost", status: "succeeded" });
    state.handleRunnerEvent({ type: "job:progress", id: "ghost", tool: "x" });
    expect(state.jobHistory.get()).toEqual([]);
    expect(state.activeJobs.get().size).toBe(0);
  });

  it("keeps the newest 50 finished jobs, newest first", async () => {
    const state = await fresh();
    for (let i = 0; i < 53; i++) {
      state.handleRunnerEvent(claim(`j${i}`));
      state.handleRunnerEvent({ type: "job:result", id: `j${i}`, status: "succeeded" });
    }
    const ids = state.jobHistory.get().map((job) => job.id);
    expect(ids).toHaveLength(50);
    expect([ids[0], ids[49]]).toEqual(["j52", "j3"]);
  });

  it("lists active jobs by claim time, newest first, then the finished ones; finds the selected job in either", async () => {
    const state = await fresh();
    state.handleRunnerEvent(claim("old", "code", {}, "2024-05-01T09:00:00Z"));
    state.handleRunnerEvent(claim("new", "code", {}, "2024-05-01T11:00:00Z"));
    state.handleRunnerEvent(claim("none", "code", {}, null));
    state.handleRunnerEvent(claim("done"));
    state.handleRunnerEvent({ type: "job:result", id: "done", status: "succeeded" });
    expect(state.activeJobList.get().map((job) => job.id)).toEqual(["new", "old", "none"]);
    expect(state.jobList.get().map(({ job, active }) => `${job.id}:${active}`)).toEqual(["new:true", "old:true", "none:true", "done:false"]);
    state.selectJob("done");
    expect(state.selectedJob.get()?.status).toBe("succeeded");
    state.selectJob("old");
    expect(state.selectedJob.get()?.status).toBe("running");
    state.selectJob("gone");
    expect(state.selectedJob.get()).toBeNull();
  });

  it("keeps the selected job known while it moves from the active jobs to the history", async () => {
    const state = await fresh();
    state.handleRunnerEvent(claim("j1"));
    state.selectJob("j1");
    const seen: Array<string | null> = [];
    const stop = state.selectedJob.subscribe((job) => seen.push(job === null ? null : job.status));
    state.handleRunnerEvent({ type: "job:result", id: "j1", status: "cancelled" });
    stop();
    // The detail overlay shows while the job is known: a moment without it would close it.
    expect(seen).not.toContain(null);
    expect(state.selectedJob.get()?.status).toBe("cancelled");
  });

  it("keeps 65 536 characters of output and 2000 events of a job fed 100 000 chunks of 1 KiB", async () => {
    const state = await fresh();
    state.handleRunnerEvent(claim("big"));
    // Text outside Latin-1 too: its full-size tail is the costly kind of string to copy.
    const kib = "x".repeat(1021) + "…é\n";
    for (let i = 0; i < 100_000; i++) {
      state.handleRunnerEvent({ type: "job:output", id: "big", chunk: i === 99_999 ? "E".repeat(1024) : kib, at: i });
    }
    const job = state.activeJobs.get().get("big")!;
    expect(job.output).toHaveLength(MAX_JOB_OUTPUT);
    expect(job.output.endsWith("E".repeat(1024))).toBe(true);
    expect(job.events).toHaveLength(MAX_JOB_EVENTS);
    expect(job.events.at(-1)?.at).toBe(99_999);
    expect(job.events[0]?.at).toBe(100_000 - 2000);
  }, 60_000);

  it("the output is always the newest 65 536 characters of everything the job wrote", async () => {
    const state = await fresh();
    state.handleRunnerEvent(claim("j1"));
    let seed = 7;
    const random = (n: number) => {
      seed = (seed * 1_103_515_245 + 12_345) % 2_147_483_648;
      return seed % n;
    };
    const sizes = [1, 30, 1024, 5000, 8191, 8192, 8193, 20_000, 65_535, 65_536, 70_000];
    const letters = ["a", "…", "é", "\n", "z"];
    let written = "";
    for (let step = 0; step < 400; step++) {
      const size = step % 50 === 49 ? sizes[random(sizes.length)]! : 1 + random(3000);
      const chunk = letters[random(letters.length)]!.repeat(size);
      written += chunk;
      state.handleRunnerEvent({ type: "job:output", id: "j1", chunk });
      const output = state.activeJobs.get().get("j1")!.output;
      expect(output.length).toBe(Math.min(written.length, MAX_JOB_OUTPUT));
      if (step % 20 === 0 || step === 399) expect(output === written.slice(-MAX_JOB_OUTPUT)).toBe(true);
    }
  });

  it("never cuts the output in the middle of a character made of two code units", async () => {
    const state = await fresh();
    state.handleRunnerEvent(claim("j1"));
    // 65 535 units, then one emoji (two units): the newest 65 536 would start with half of nothing.
    state.handleRunnerEvent({ type: "job:output", id: "j1", chunk: "😀" + "a".repeat(65_535) });
    state.handleRunnerEvent({ type: "job:output", id: "j1", chunk: "b" });
    const output = state.activeJobs.get().get("j1")!.output;
    const first = output.charCodeAt(0);
    expect(first >= 0xdc00 && first <= 0xdfff).toBe(false);
    expect(output.length).toBeLessThanOrEqual(MAX_JOB_OUTPUT);
    expect(output.endsWith("ab")).toBe(true);
  });

  it("markJobKilling marks only active jobs", async () => {
    const state = await fresh();
    state.handleRunnerEvent(claim("j1"));
    state.markJobKilling("j1");
    state.markJobKilling("ghost");
    expect(state.activeJobs.get().get("j1")?.killing).toBe(true);
    expect(state.activeJobs.get().has("ghost")).toBe(false);
  });
});

describe("sessions of this machine", () => {
  it("a session claim fills the session's task, repo, start and the conversation it resumes", async () => {
    const state = await fresh();
    state.handleRunnerEvent(claim("s1", "session", { task: "Go", repo: "acme/app", resumeSessionId: "conv-1", cwd: "/src", nativeAttach: true }));
    expect(state.localSessions.get().get("s1")).toMatchObject({
      id: "s1",
      task: "Go",
      repo: "acme/app",
      startedAt: AT,
      local: true,
      resumedFrom: { harness: "claude", nativeId: "conv-1", cwd: "/src", attached: true },
    });
    expect(state.activeJobs.get().get("s1")?.kind).toBe("session");
  });

  it("session events build the record through the session reducer; a partial needs a known session", async () => {
    const state = await fresh();
    state.handleRunnerEvent({ type: "session:partial", id: "s1", partial: { kind: "text", text: "Hel" } });
    expect(state.localSessions.get().has("s1")).toBe(false);
    state.handleRunnerEvent(sessionEvent("s1", "agent:text", { text: "Hi" }));
    state.handleRunnerEvent({ type: "session:partial", id: "s1", partial: { kind: "text", text: "Hel" } });
    state.handleRunnerEvent({ type: "session:partial", id: "s1", partial: { kind: "image", text: "x" } });
    expect(state.localSessions.get().get("s1")?.partial).toEqual({ kind: "text", text: "Hel" });
    state.handleRunnerEvent(sessionEvent("s1", "agent:text", { text: "Hello" }));
    const session = state.localSessions.get().get("s1")!;
    expect(session.partial).toBeNull();
    expect(session.local).toBe(true);
    expect(session.entries.map((entry) => (entry.kind === "text" ? entry.text : entry.kind))).toEqual(["Hi", "Hello"]);
  });

  it("a failed result before the agent started keeps the error and code; after it started it only closes", async () => {
    const state = await fresh();
    const failed = { type: "job:result", status: "failed", error: "conversation is open elsewhere", result: { code: "conversation_live" } };
    state.handleRunnerEvent(claim("early", "session", { task: "A" }));
    state.handleRunnerEvent({ ...failed, id: "early" });
    state.handleRunnerEvent(claim("late", "session", { task: "B" }));
    state.handleRunnerEvent(sessionEvent("late", "session:started", { sessionId: "conv-9" }));
    state.handleRunnerEvent({ ...failed, id: "late" });
    const sessions = state.localSessions.get();
    expect(sessions.get("early")).toMatchObject({
      closed: true,
      error: "conversation is open elsewhere",
      failureCode: "conversation_live",
      closeReason: "conversation is open elsewhere",
    });
    expect(sessions.get("late")).toMatchObject({ closed: true, error: null, closeReason: "conversation is open elsewhere" });
    expect(sessions.get("late")).not.toHaveProperty("failureCode");
  });

  it("a result for a closed session only adds the failure fields; other results close with their status", async () => {
    const state = await fresh();
    state.handleRunnerEvent(sessionEvent("s1", "session:closed", { reason: "idle_timeout" }));
    state.handleRunnerEvent({ type: "job:result", id: "s1", status: "failed" });
    expect(state.localSessions.get().get("s1")).toMatchObject({ closed: true, closeReason: "idle_timeout", error: null, failureCode: null });
    state.handleRunnerEvent(sessionEvent("s2", "agent:text", { text: "x" }));
    state.handleRunnerEvent({ type: "job:result", id: "s2", status: "succeeded" });
    expect(state.localSessions.get().get("s2")).toMatchObject({ closed: true, busy: false, closeReason: "succeeded" });
  });

  it("waitingSessions holds the open sessions with an approval or a question pending", async () => {
    const state = await fresh();
    state.handleRunnerEvent(sessionEvent("p", "permission:request", { requestId: "r1", tool: "Bash" }));
    state.handleRunnerEvent(sessionEvent("q", "question:request", { requestId: "r2", questions: [] }));
    state.handleRunnerEvent(sessionEvent("idle", "agent:text", { text: "x" }));
    state.handleRunnerEvent(sessionEvent("ended", "permission:request", { requestId: "r3" }));
    state.handleRunnerEvent(sessionEvent("ended", "session:closed"));
    expect(state.waitingSessions.get().map((session) => session.id)).toEqual(["p", "q"]);
  });

  it("setSessionSending and markSessionBusy touch only sessions of this machine", async () => {
    const state = await fresh();
    state.handleRunnerEvent(sessionEvent("s1", "agent:text", { text: "x" }));
    state.handleRunnerEvent(sessionEvent("s1", "turn:result"));
    state.setSessionSending("s1", true, null);
    expect(state.localSessions.get().get("s1")).toMatchObject({ sending: true, error: null });
    state.setSessionSending("s1", false, "Not allowed");
    state.setSessionSending("s1", true);
    expect(state.localSessions.get().get("s1")).toMatchObject({ sending: true, error: "Not allowed" });
    state.markSessionBusy("s1");
    expect(state.localSessions.get().get("s1")?.busy).toBe(true);
    state.setSessionSending("elsewhere", true, "x");
    state.markSessionBusy("elsewhere");
    expect(state.localSessions.get().has("elsewhere")).toBe(false);
  });
});

describe("agent sign-in state", () => {
  it("follows the sign-in URL, the auth report and errors per harness", async () => {
    const state = await fresh();
    expect(state.claudeAuth.get()).toEqual({ loggedIn: null, email: null, loginUrl: null, starting: false, error: null });
    state.updateHarnessAuth("claude", { starting: true, error: null });
    state.handleRunnerEvent({ type: "claude:login_url", url: "https://sign.in/x" });
    expect(state.claudeAuth.get()).toMatchObject({ loginUrl: "https://sign.in/x", starting: false });
    state.handleRunnerEvent({ type: "claude:login_error" });
    expect(state.claudeAuth.get()).toMatchObject({ error: "sign-in failed", loginUrl: "https://sign.in/x" });
    state.handleRunnerEvent({ type: "claude:auth", loggedIn: "true", email: "a@b.c" });
    expect(state.claudeAuth.get()).toMatchObject({ loggedIn: false, email: "a@b.c", error: "sign-in failed", loginUrl: "https://sign.in/x" });
    state.handleRunnerEvent({ type: "claude:auth", loggedIn: true, email: "a@b.c" });
    expect(state.claudeAuth.get()).toEqual({ loggedIn: true, email: "a@b.c", loginUrl: null, starting: false, error: null });
    state.handleRunnerEvent({ type: "claude:auth", harness: "codex", loggedIn: false });
    expect(state.harnessAuth.get().get("codex")).toEqual({ loggedIn: false, email: null, loginUrl: null, starting: false, error: null });
    expect(state.claudeAuth.get().loggedIn).toBe(true);
  });
});

describe("when the runner starts again", () => {
  it("a starting status fails running jobs into the history with 'runner exited' (a job being killed ends cancelled) and empties the sessions", async () => {
    const shell = installStandInShell();
    const state = await fresh();
    const stop = state.followRunner();
    shell.emit(
      ["runner://event", { type: "online", workDir: "/w" }],
      ["runner://event", claim("j1", "code", {}, "2024-05-01T09:00:00Z")],
      ["runner://event", claim("s1", "session", { task: "T" }, "2024-05-01T10:00:00Z")],
      ["runner://event", { type: "job:result", id: "done", status: "succeeded" }],
    );
    state.markJobKilling("j1");
    shell.emit(["runner://event", { type: "job:result", id: "j0" }], ["runner://status", { state: "starting" }]);
    expect(state.activeJobs.get().size).toBe(0);
    expect(state.localSessions.get().size).toBe(0);
    expect(state.jobHistory.get().map((job) => [job.id, job.status, job.error, job.killing])).toEqual([
      ["s1", "failed", "runner exited", false],
      // A local kill ends the runner by force: the job the user killed did not fail.
      ["j1", "cancelled", "runner exited", false],
    ]);
    expect(state.connection.get()).toMatchObject({ online: false, failedHeartbeats: 0, sidecar: "starting" });
    expect(state.runnerWorkDir.get()).toBeNull();
    stop();
    shell.emit(["runner://event", claim("after")]);
    expect(state.activeJobs.get().size).toBe(0);
    expect(shell.listenerCount()).toBe(0);
  });

  it("applyRunnerConfig publishes the id, the name (else the id) and the capabilities", async () => {
    const state = await fresh();
    state.applyRunnerConfig({ runnerId: "r1", capabilities: { host: [{ name: "git" }] } });
    expect([state.localRunnerId.get(), state.runnerNameStore.get(), state.capabilities.get()]).toEqual(["r1", "r1", { host: [{ name: "git" }] }]);
    state.applyRunnerConfig({ runnerId: "r1", name: "desk" });
    expect([state.runnerNameStore.get(), state.capabilities.get()]).toEqual(["desk", null]);
  });
});

describe("malformed runner events", () => {
  const junk: unknown[] = [
    null, 7, "job:claim", [], {}, { type: 5 }, { type: "what:ever", id: "x" },
    { type: "job:claim" }, { type: "job:claim", id: "" }, { type: "job:claim", id: 4 },
    { type: "session:event", id: "s" }, { type: "session:event", id: "s", event: "x" }, { type: "session:event", id: "s", event: { type: 3 } },
    { type: "session:event", event: { type: "agent:text" } },
    { type: "session:partial", id: "s", partial: { kind: "thinking" } },
    { type: "job:output", chunk: "x" }, { type: "job:iteration" }, { type: "job:progress" }, { type: "job:result" },
    { type: "native:result" }, { type: "native:result", requestId: "nobody" }, { type: "loop:error", message: 4 },
    { type: "online", workDir: 4, capabilities: "lots" },
  ];

  it("are ignored without throwing and change nothing", async () => {
    const state = await fresh();
    const before = [state.activeJobs.get(), state.localSessions.get(), state.jobHistory.get(), state.harnessAuth.get(), state.runnerWorkDir.get(), state.capabilities.get()];
    for (const event of junk) expect(() => state.handleRunnerEvent(event)).not.toThrow();
    expect([state.activeJobs.get(), state.localSessions.get(), state.jobHistory.get(), state.harnessAuth.get(), state.runnerWorkDir.get(), state.capabilities.get()]).toEqual(before);
    expect(state.connection.get().online).toBe(true); // the "online" line still counts
    expect(state.connection.get().sidecarMessage).toBeUndefined();
  });

  it("never touch the session of another event", async () => {
    const state = await fresh();
    state.handleRunnerEvent(sessionEvent("s1", "agent:text", { text: "x" }));
    const before = state.localSessions.get();
    for (const event of junk) state.handleRunnerEvent(event);
    expect(state.localSessions.get()).toBe(before);
  });
});

describe("the stored job history", () => {
  function finished(id: string, extra: Record<string, unknown> = {}) {
    return { id, kind: "code", status: "succeeded", claimedAt: AT, output: "o", iterations: [], events: [], ...extra };
  }

  it("puts the stored records after those already in memory, leaves out known ids and corrupt records, and cuts to 50", async () => {
    const disk = shellDisk();
    const stored = [finished("mem"), 5, { kind: "no id" }, finished("broken", { events: "x", output: null }),
      ...Array.from({ length: 60 }, (_, i) => finished(`s${i}`))];
    disk.write({ jobHistory: stored, theme: "dark" });
    const state = await fresh();
    state.handleRunnerEvent(claim("mem"));
    state.handleRunnerEvent({ type: "job:result", id: "mem", status: "failed", error: "e" });
    await state.restoreJobHistory();
    const ids = state.jobHistory.get().map((job) => job.id);
    expect(ids).toHaveLength(50);
    expect(ids.slice(0, 3)).toEqual(["mem", "broken", "s0"]);
    expect(state.jobHistory.get()[0]).toMatchObject({ status: "failed", error: "e" });
    expect(state.jobHistory.get()[1]).toMatchObject({ events: [], output: "", iterations: [] });
    // Written back at once, whole: the record made before the load is on disk.
    const saved = disk.read()!;
    expect((saved["jobHistory"] as Array<{ id: string }>).map((job) => job.id)).toEqual(ids);
    expect(saved["theme"]).toBe("dark");
  });

  it("writes nothing before the load, then every change; a second restore is the first", async () => {
    const disk = shellDisk();
    disk.write({ jobHistory: [finished("old")] });
    const state = await fresh();
    state.handleRunnerEvent(claim("j1"));
    state.handleRunnerEvent({ type: "job:result", id: "j1", status: "succeeded" });
    await Promise.resolve();
    expect((disk.read()!["jobHistory"] as unknown[]).length).toBe(1);
    const first = state.restoreJobHistory();
    expect(state.restoreJobHistory()).toBe(first);
    await first;
    state.handleRunnerEvent(claim("j2"));
    state.handleRunnerEvent({ type: "job:result", id: "j2", status: "cancelled" });
    await vi.waitFor(() => {
      expect((disk.read()!["jobHistory"] as Array<{ id: string }>).map((job) => job.id)).toEqual(["j2", "j1", "old"]);
    });
  });

  it("writes one list at a time and ends with the newest", async () => {
    const disk = shellDisk();
    const state = await fresh();
    await state.restoreJobHistory();
    // Hold the next save on the shell's side, change the list twice meanwhile.
    const gate = deferred<void>();
    const shell = globalThis.__shell!;
    const invoke = shell.invoke.bind(shell);
    let held = false;
    shell.invoke = async (cmd, args) => {
      if (cmd === "shell:store.save" && !held) {
        held = true;
        await gate.promise;
      }
      return invoke(cmd, args);
    };
    const saves = () => (shell as unknown as { calls: Array<{ cmd: string }> }).calls.filter((call) => call.cmd === "shell:store.save").length;
    const before = saves();
    for (const id of ["a", "b", "c"]) {
      state.handleRunnerEvent(claim(id));
      state.handleRunnerEvent({ type: "job:result", id, status: "succeeded" });
    }
    await vi.waitFor(() => expect(held).toBe(true));
    gate.resolve();
    await vi.waitFor(() => {
      expect((disk.read()!["jobHistory"] as Array<{ id: string }>).map((job) => job.id)).toEqual(["c", "b", "a"]);
    });
    expect(saves() - before).toBe(2);
  });
});

describe("a batch of runner events", () => {
  it("leaves the same jobs and sessions as the events one by one, output at the caps included", async () => {
    const wide = "é€😀 output\n".repeat(40);
    const events: object[] = [claim("j1"), claim("j2", "code", { task: "Other" }), claim("s1", "session", { task: "Talk" })];
    for (let i = 0; i < 3000; i++) {
      events.push({ type: "job:output", id: i % 3 === 0 ? "j2" : "j1", chunk: i % 5 === 0 ? wide : `line ${i}\n`, stream: i % 7 === 0 ? "stderr" : "stdout", at: AT });
      if (i % 400 === 0) events.push({ type: "job:progress", id: "j1", src: "mcp", event: "tarvel_report_phase", args: { phase: `p${i}` } });
      if (i % 7 === 0) events.push(sessionEvent("s1", "agent:text", { text: `turn ${i}` }));
      if (i % 11 === 0) events.push({ type: "session:partial", id: "s1", partial: { kind: "text", text: `part ${i}` } });
      if (i % 1000 === 500) events.push({ type: "heartbeat", ok: true, httpStatus: 200, at: AT });
    }
    events.push({ type: "job:output", id: "nobody", chunk: "ignored" }, { type: "job:output", id: "j1", chunk: 5 });
    events.push({ type: "job:result", id: "j2", status: "succeeded", at: AT }, { type: "job:output", id: "j2", chunk: "after the end" });

    const one = await fresh();
    for (const event of events) one.handleRunnerEvent(event);
    const batched = await fresh();
    batched.handleRunnerEvents(events);

    for (const state of [one, batched]) expect(state.activeJobList.get().find((j) => j.id === "j1")!.output.length).toBe(MAX_JOB_OUTPUT);
    expect(batched.activeJobList.get()).toEqual(one.activeJobList.get());
    expect(batched.jobList.get()).toEqual(one.jobList.get());
    expect(batched.localSessions.get()).toEqual(one.localSessions.get());
  });

  it("past the transcript cap, appends within a batch without touching what an earlier batch published", async () => {
    const turn = (i: number) => sessionEvent("s1", i % 3 === 0 ? "agent:thinking" : "agent:text", { text: `turn ${i}` });
    const first = [claim("s1", "session", { task: "Talk" }), ...Array.from({ length: 1400 }, (_, i) => turn(i))];
    const second: object[] = [];
    for (let i = 1400; i < 3200; i++) {
      second.push(turn(i));
      if (i % 5 === 0) second.push({ type: "session:partial", id: "s1", partial: { kind: "text", text: `part ${i}` } });
    }
    const one = await fresh();
    for (const event of [...first, ...second]) one.handleRunnerEvent(event);
    const batched = await fresh();
    batched.handleRunnerEvents(first);
    const published = batched.localSessions.get().get("s1")!.entries;
    const copy = published.map((entry) => ({ ...entry }));
    batched.handleRunnerEvents(second);

    expect(published).toEqual(copy);
    const entries = batched.localSessions.get().get("s1")!.entries;
    expect(entries).not.toBe(published);
    expect(entries.length).toBe(MAX_ENTRIES);
    expect(entries.at(-1)).toMatchObject({ text: "turn 3199" });
    expect(batched.localSessions.get()).toEqual(one.localSessions.get());
    // A store's own transcript is no longer appended to in place once the batch is over.
    const last = entries.slice();
    batched.handleRunnerEvent(turn(3200));
    expect(entries).toEqual(last);
  });
});
