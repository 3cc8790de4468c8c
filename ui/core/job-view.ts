// How the job views present a job of this machine's runner: tones, the iteration ticks and their
// tooltips, the event log's lines, the rail's texts, and the rule by which the log follows.
import { clockTime } from "./host-capabilities";
import type { IterationRecord, JobEvent, JobRecord } from "./runner-state";

export type Tone = "ok" | "bad" | "warn" | "run" | "neutral" | "claim";

export function statusTone(status: string): Tone {
  if (status === "succeeded") return "ok";
  if (status === "failed") return "bad";
  if (status === "cancelled" || status === "no_changes") return "warn";
  return "run";
}

type Tick = Pick<IterationRecord, "n" | "passed" | "agentKilled" | "agentExit" | "testExit">;

function killed(iteration: Pick<IterationRecord, "agentKilled">): boolean {
  return iteration.agentKilled !== null && iteration.agentKilled !== undefined;
}

export function iterationTone(iteration: Pick<IterationRecord, "passed" | "agentKilled">): Tone {
  if (iteration.passed === false || killed(iteration)) return "bad";
  return iteration.passed === true ? "ok" : "neutral";
}

export function iterationTooltip(iteration: Tick): string {
  const exit = (code: number | undefined) => (typeof code === "number" ? String(code) : "?");
  const head = `iteration ${iteration.n}`;
  if (killed(iteration)) {
    const reason = iteration.agentKilled === "idle" ? "no activity" : "time limit";
    return `${head} · agent killed by Tarvel (${reason}) · tests did not run`;
  }
  if (iteration.passed === null || iteration.passed === undefined) return `${head} · agent exit ${exit(iteration.agentExit)} · no test gate`;
  return `${head} · agent exit ${exit(iteration.agentExit)} · test exit ${exit(iteration.testExit)}`;
}

export interface EventLine {
  /** Classes of the line: "line", "ev-<kind>", and "ev-stdout"/"ev-stderr" for output. */
  classes: string;
  time: string;
  tag: string;
  tone: Tone;
  text: string;
  /** Output text, shown as a raw chunk of the terminal. */
  chunk: boolean;
}

export function eventLine(event: JobEvent): EventLine {
  const base = { time: clockTime(event.at), text: event.text, chunk: false };
  switch (event.kind) {
    case "output":
      return {
        ...base,
        classes: `line ev-output ev-${event.stream}`,
        tag: event.stream === "stderr" ? "err" : "out",
        tone: event.stream === "stderr" ? "bad" : "neutral",
        chunk: true,
      };
    case "iteration":
      return { ...base, classes: "line ev-iteration", tag: `iter ${event.iteration.n}`, tone: iterationTone({ passed: event.iteration.passed, agentKilled: null }) };
    case "claim":
      return { ...base, classes: "line ev-claim", tag: "claim", tone: "claim" };
    case "progress":
      return event.src === "mcp"
        ? { ...base, classes: "line ev-progress", tag: "agent", tone: "claim" }
        : { ...base, classes: "line ev-progress", tag: "tool", tone: "neutral" };
    case "result": {
      const tone: Tone = event.status === "succeeded" ? "ok" : event.status === "cancelled" || event.status === "no_changes" ? "warn" : "bad";
      return { ...base, classes: "line ev-result", tag: "result", tone };
    }
  }
}

/** A job as its controls name it (its Log and Kill): its kind, and its task or else its repository. */
export function jobName(job: Pick<JobRecord, "kind" | "task" | "repo">): string {
  const what = (job.task || job.repo || "").replace(/\s+/g, " ").trim();
  return what ? `${job.kind} job — ${what}` : `${job.kind} job`;
}

export function detailLabel(job: Pick<JobRecord, "kind" | "repo">): string {
  return `Job ${job.kind}${job.repo ? ` — ${job.repo}` : ""} detail`;
}

export function emptyLogText(status: string): string {
  return status === "running" ? "waiting for the agent…" : "no events recorded";
}

/** The log follows while its bottom edge is within this many pixels of the visible bottom. */
export const FOLLOW_SLACK_PX = 24;

export function isFollowing(scrollHeight: number, scrollTop: number, clientHeight: number): boolean {
  return scrollHeight - scrollTop - clientHeight <= FOLLOW_SLACK_PX;
}

// ---- the rail ----------------------------------------------------------------------------------

export function railRunnerName(stored: string | null, localName: string | null): string {
  return stored || localName || "This machine";
}

export function railActiveHeader(starting: boolean, active: number): string {
  if (starting) return "starting runner…";
  return active > 0 ? `${active} running` : "";
}

/** The state line: a bold head and the rest. */
export function railStateLine(starting: boolean, active: number): { bold: string; rest: string } {
  if (starting) return { bold: "Starting the runner…", rest: "" };
  if (active > 0) return { bold: `Running ${active} ${active === 1 ? "job" : "jobs"}`, rest: " · runner busy" };
  return { bold: "", rest: "Runner idle · claimed work streams here live" };
}

export const DEFAULT_WORK_FOLDER = "~/.tarvel (default)";
