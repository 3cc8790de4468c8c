// A job of this machine's runner as a card: kind, repository and status, the task, the phase, the
// iteration timeline, the error and the live terminal output.
import { For, Show } from "solid-js";
import { iterationTone, iterationTooltip, jobName, statusTone } from "../core/job-view";
import type { IterationRecord, JobRecord } from "../core/runner-state";
import { TerminalBlock } from "./TerminalBlock";
import "./jobs.css";

export function IterationTimeline(props: { iterations: readonly IterationRecord[] }) {
  return (
    <div class="iters">
      <span class="iters__label" aria-hidden="true">
        Iterations
      </span>
      <ol class="iters__ticks" aria-label="iteration timeline">
        <For each={props.iterations}>
          {(iteration) => (
            <li class={`tick ${iterationTone(iteration)}`} title={iterationTooltip(iteration)} aria-label={iterationTooltip(iteration)} data-testid="iteration-tick">
              {iteration.n}
            </li>
          )}
        </For>
      </ol>
    </div>
  );
}

export function RunningDot() {
  return <span class="run-dot" aria-hidden="true" />;
}

/** The status text with a running dot while running, and Kill while a kill can be asked. */
export function JobStatus(props: { job: JobRecord }) {
  return (
    <span class={`job-status ${statusTone(props.job.status)}`} data-testid="job-status">
      <Show when={props.job.status === "running"}>
        <RunningDot />
      </Show>
      {props.job.status}
    </span>
  );
}

export function KillButton(props: { job: JobRecord; onKill: () => void }) {
  return (
    <Show when={props.job.status === "running"}>
      <button
        class="btn btn--danger btn--compact"
        type="button"
        data-testid="job-kill"
        aria-label={`${props.job.killing ? "Killing…" : "Kill"} ${jobName(props.job)}`}
        title={props.job.killing ? "The runner is cancelling this job" : "Cancel this job on the runner"}
        disabled={props.job.killing === true}
        onClick={() => props.onKill()}
      >
        {props.job.killing ? "Killing…" : "Kill"}
      </button>
    </Show>
  );
}

/** The task, the phase (when asked for, while running), the iterations and the error. */
export function JobFacts(props: { job: JobRecord; phase?: boolean }) {
  return (
    <>
      <Show when={props.job.task}>
        <p class="card__task">{props.job.task}</p>
      </Show>
      <Show when={props.phase && props.job.status === "running" && props.job.phase}>
        <p class="card__phase" data-testid="job-phase">
          <RunningDot />
          {props.job.phase}
        </p>
      </Show>
      <Show when={props.job.iterations.length > 0}>
        <IterationTimeline iterations={props.job.iterations} />
      </Show>
      <Show when={props.job.error}>
        <p class="card__error">{props.job.error}</p>
      </Show>
    </>
  );
}

export function JobCard(props: { job: JobRecord; onOpen?: () => void; onKill?: () => void }) {
  const tone = () => statusTone(props.job.status);
  const running = () => props.job.status === "running";
  return (
    <article class={`card ${tone()}`} data-testid="job-card" data-job={props.job.id} aria-label={`${props.job.kind} job${props.job.repo ? ` — ${props.job.repo}` : ""}`}>
      <header class="card__head">
        <span class={`card__kind ${tone()}`}>{props.job.kind}</span>
        <Show when={props.job.repo}>
          <span class="card__repo mono">{props.job.repo}</span>
        </Show>
        <span class="card__spacer" />
        <JobStatus job={props.job} />
        <Show when={props.onOpen}>
          {(open) => (
            <button
              class="linkbtn"
              type="button"
              data-testid="job-open"
              aria-label={`Log of ${jobName(props.job)}`}
              title="Open the full event log for this job"
              onClick={() => open()()}
            >
              Log ›
            </button>
          )}
        </Show>
        <Show when={props.onKill}>{(kill) => <KillButton job={props.job} onKill={kill()} />}</Show>
      </header>
      <JobFacts job={props.job} phase />
      <Show
        when={props.job.output !== ""}
        fallback={
          <Show when={running()}>
            <p class="card__waiting">waiting for output…</p>
          </Show>
        }
      >
        <TerminalBlock output={props.job.output} label={`Output of the ${props.job.kind} job`} />
      </Show>
    </article>
  );
}
