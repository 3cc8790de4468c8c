#!/usr/bin/env node
// Throughput of the page's runner-event handling: 100 000 mixed runner events applied through
// handleRunnerEvent, as the page does for every `runner://event` the native side delivers.
// The page's core modules are bundled with Vite into a temporary folder first (they are
// TypeScript), then imported into this Node process. Not run by CI.
//
//   node bench/page_events/run.mjs                 # 100 000 events, 3 measured rounds
//   node bench/page_events/run.mjs --events 500000 --rounds 5
import { mkdtempSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import path from "node:path";
import { fileURLToPath, pathToFileURL } from "node:url";
import { performance } from "node:perf_hooks";
import { build } from "vite";

const root = path.resolve(path.dirname(fileURLToPath(import.meta.url)), "../..");

function option(name, fallback) {
  const at = process.argv.indexOf(`--${name}`);
  if (at === -1) return fallback;
  const value = Number(process.argv[at + 1]);
  if (!Number.isInteger(value) || value <= 0) throw new Error(`--${name} needs a positive whole number`);
  return value;
}

const EVENTS = option("events", 100_000);
const ROUNDS = option("rounds", 3);

async function bundle() {
  const outDir = mkdtempSync(path.join(tmpdir(), "page-events-"));
  await build({
    configFile: false,
    logLevel: "error",
    root,
    build: {
      outDir,
      emptyOutDir: true,
      minify: false,
      target: "node20",
      lib: {
        entry: {
          "runner-state": path.join(root, "ui/core/runner-state.ts"),
          cell: path.join(root, "ui/core/cell.ts"),
        },
        formats: ["es"],
      },
    },
  });
  return outDir;
}

/**
 * The events of a busy runner: jobs that stream more output than a job keeps (so the output cap
 * is at work), report phases and iterations; agent sessions that stream text, call tools, ask
 * for approvals and end; heartbeats between. Some output is outside Latin-1, as real output is.
 */
function mixedEvents(count) {
  const events = [];
  const ascii = "compiling src/module.ts ... ok\n".repeat(8);
  const wide = "✓ renders the table — 12 ms\n".repeat(9);
  let job = 0;
  let session = 0;
  let at = Date.UTC(2024, 4, 1);
  const push = (event) => {
    if (events.length < count) events.push({ ...event, at: new Date((at += 7)).toISOString() });
  };
  while (events.length < count) {
    const jobId = `job-${job++}`;
    push({ type: "job:claim", id: jobId, kind: "code", payload: { task: "Fix the flaky test", repo: "acme/app" } });
    for (let i = 0; i < 300; i++) {
      push({ type: "job:output", id: jobId, chunk: i % 3 === 0 ? wide : ascii, stream: i % 9 === 0 ? "stderr" : "stdout" });
      if (i % 10 === 0) push({ type: "job:progress", id: jobId, src: "mcp", event: "tarvel_report_phase", args: { phase: "testing", detail: `step ${i}` } });
      if (i % 20 === 19) push({ type: "job:iteration", id: jobId, n: (i + 1) / 20, agentExit: 0, testExit: i > 200 ? 0 : 1, passed: i > 200 });
    }
    push({ type: "job:result", id: jobId, status: "succeeded" });

    const sessionId = `session-${session++}`;
    push({ type: "job:claim", id: sessionId, kind: "session", payload: { task: "Refactor billing" } });
    push({ type: "session:event", id: sessionId, event: { type: "session:started", payload: { sessionId: `conv-${session}`, model: "opus" } } });
    for (let turn = 0; turn < 30; turn++) {
      for (let word = 1; word <= 5; word++) push({ type: "session:partial", id: sessionId, partial: { kind: "text", text: "word ".repeat(word * 4) } });
      push({ type: "session:event", id: sessionId, event: { type: "agent:text", payload: { text: "Looking at the failing test now." } } });
      push({ type: "session:event", id: sessionId, event: { type: "agent:tool", payload: { tool: "Bash", detail: "npm test", toolUseId: `t${turn}` } } });
      push({ type: "session:event", id: sessionId, event: { type: "agent:tool_result", payload: { toolUseId: `t${turn}`, detail: "1 failed" } } });
      if (turn % 3 === 0) {
        push({ type: "session:event", id: sessionId, event: { type: "permission:request", payload: { requestId: `r${turn}`, tool: "Edit", detail: "src/a.ts" } } });
        push({ type: "session:event", id: sessionId, event: { type: "permission:decision", payload: { requestId: `r${turn}`, behavior: "allow" } } });
      }
      push({ type: "session:event", id: sessionId, event: { type: "turn:result", payload: { costUsd: 0.01, durationMs: 900 } } });
    }
    push({ type: "session:event", id: sessionId, event: { type: "session:closed", payload: { reason: "closed" } } });
    push({ type: "job:result", id: sessionId, status: "succeeded" });
    push({ type: "heartbeat", ok: true, httpStatus: 200 });
  }
  return events;
}

/** `applyAll` applies the whole list; the median rate of ROUNDS rounds after one to warm up. */
function measure(label, applyAll, events) {
  const rates = [];
  for (let round = 0; round <= ROUNDS; round++) {
    const started = performance.now();
    applyAll(events);
    const seconds = (performance.now() - started) / 1000;
    if (round > 0) rates.push(events.length / seconds); // round 0 warms up
  }
  rates.sort((a, b) => a - b);
  const median = rates[Math.floor(rates.length / 2)];
  console.log(`${label}: ${Math.round(median).toLocaleString("en-US")} events/s (median of ${ROUNDS}; min ${Math.round(rates[0]).toLocaleString("en-US")}, max ${Math.round(rates.at(-1)).toLocaleString("en-US")})`);
  return median;
}

const outDir = await bundle();
try {
  const events = mixedEvents(EVENTS);
  const kinds = new Map();
  for (const event of events) kinds.set(event.type, (kinds.get(event.type) ?? 0) + 1);
  console.log(`${events.length.toLocaleString("en-US")} runner events: ${[...kinds].map(([type, n]) => `${type} ${n}`).join(", ")}`);

  const { createRunnerStore } = await import(pathToFileURL(path.join(outDir, "runner-state.js")).href);
  const state = createRunnerStore();
  const oneByOne = (list) => {
    for (const event of list) state.handleRunnerEvent(event);
  };
  // As the page applies what the shell delivers: batches of up to 3000 events, each in one step
  // with the views told once.
  const { holdNotifications } = await import(pathToFileURL(path.join(outDir, "cell.js")).href);
  const batched = (list) => {
    for (let i = 0; i < list.length; i += 3000) {
      const release = holdNotifications();
      try {
        state.handleRunnerEvents(list.slice(i, i + 3000));
      } finally {
        release();
      }
    }
  };
  measure("handleRunnerEvent, nobody following", oneByOne, events);

  // The views follow the derived values; each change recomputes those whose sources changed.
  const followers = [state.jobList, state.activeJobList, state.selectedJob, state.waitingSessions, state.claudeAuth, state.localSessions];
  const stops = followers.map((derived) => derived.subscribe(() => {}));
  state.selectJob("job-0");
  measure("handleRunnerEvent, views following", oneByOne, events);
  measure("handleRunnerEvents in batches of 3000, views following", batched, events);
  for (const stop of stops) stop();

  const job = state.jobHistory.get().find((record) => record.kind === "code");
  console.log(`memory check: a finished code job keeps ${job.output.length} characters of output and ${job.events.length} events; ${state.jobHistory.get().length} finished jobs kept`);
} finally {
  rmSync(outDir, { recursive: true, force: true });
}
