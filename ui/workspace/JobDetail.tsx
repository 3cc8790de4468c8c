// The job detail overlay: a modal over the workspace with the job's header, task, iterations and
// its live event log, which follows new events until the user scrolls up.
import { createEffect, createMemo, createSignal, For, on, onCleanup, onMount, Show } from "solid-js";
import { AnsiParser } from "../core/ansi";
import { detailLabel, emptyLogText, eventLine, isFollowing, statusTone } from "../core/job-view";
import type { JobEvent, JobRecord } from "../core/runner-state";
import { JobFacts, JobStatus, KillButton } from "./JobCard";
import "./jobs.css";

function Chunk(props: { text: string }) {
  const runs = createMemo(() => new AnsiParser().feed(props.text));
  return (
    <span class="chunk">
      <For each={runs()}>{(run) => (run.classes === "" ? run.text : <span class={run.classes}>{run.text}</span>)}</For>
    </span>
  );
}

function LogLine(props: { event: JobEvent }) {
  const line = createMemo(() => eventLine(props.event));
  return (
    <div class={line().classes}>
      <span class="line__time num">{line().time}</span>
      <span class={`line__tag ${line().tone}`}>{line().tag}</span>
      {line().chunk ? <Chunk text={line().text} /> : <span class="line__text">{line().text}</span>}
    </div>
  );
}

export function JobDetail(props: { job: JobRecord; onClose: () => void; onKill: () => void }) {
  let dialog!: HTMLDivElement;
  let log!: HTMLDivElement;
  const [following, setFollowing] = createSignal(true);
  const returnTo = document.activeElement instanceof HTMLElement ? document.activeElement : null;

  const toBottom = () => {
    log.scrollTop = log.scrollHeight;
  };

  // New events: stay at the bottom while following, once a frame however many events arrive in
  // it (reading the log's height lays it out, which at a thousand lines costs milliseconds).
  let frame = 0;
  createEffect(
    on(
      () => props.job.events,
      () => {
        if (frame !== 0 || !following()) return;
        frame = requestAnimationFrame(() => {
          frame = 0;
          if (following()) toBottom();
        });
      },
    ),
  );
  onCleanup(() => cancelAnimationFrame(frame));

  const onKeyDown = (event: KeyboardEvent) => {
    if (event.key !== "Escape" || event.defaultPrevented) return;
    // Escape closes the overlay only, not the page under it as well.
    event.preventDefault();
    event.stopPropagation();
    props.onClose();
  };
  // A modal keeps Tab inside itself.
  const keepFocusInside = (event: KeyboardEvent) => {
    if (event.key !== "Tab") return;
    const focusable = [...dialog.querySelectorAll<HTMLElement>("button:not(:disabled), [tabindex='0']")];
    const first = focusable[0];
    const last = focusable[focusable.length - 1];
    if (!first || !last) return;
    const at = document.activeElement;
    if (event.shiftKey && (at === first || at === dialog)) {
      event.preventDefault();
      last.focus();
    } else if (!event.shiftKey && at === last) {
      event.preventDefault();
      first.focus();
    }
  };
  onMount(() => {
    document.addEventListener("keydown", onKeyDown);
    dialog.focus();
    toBottom();
  });
  onCleanup(() => {
    document.removeEventListener("keydown", onKeyDown);
    if (returnTo?.isConnected) returnTo.focus();
  });

  return (
    <div class="overlay job-overlay" data-testid="job-detail">
      <button class="overlay__scrim" type="button" tabIndex={-1} aria-label="Close the job detail" onClick={() => props.onClose()} />
      <div
        ref={dialog}
        class={`detail ${statusTone(props.job.status)}`}
        role="dialog"
        aria-modal="true"
        aria-label={detailLabel(props.job)}
        tabIndex={-1}
        data-job={props.job.id}
        onKeyDown={keepFocusInside}
      >
        <header class="detail__head">
          <button class="btn btn--quiet detail__back" type="button" data-testid="job-back" title="Back to jobs (Esc)" onClick={() => props.onClose()}>
            <span aria-hidden="true">‹</span> Back
          </button>
          <h2 class="detail__title">
            <span class={`card__kind ${statusTone(props.job.status)}`}>{props.job.kind}</span>
            <Show when={props.job.repo}>
              <span class="card__repo mono">{props.job.repo}</span>
            </Show>
          </h2>
          <span class="card__spacer" />
          <JobStatus job={props.job} />
          <KillButton job={props.job} onKill={() => props.onKill()} />
        </header>
        <div class="detail__summary">
          <JobFacts job={props.job} />
        </div>
        <div class="detail__log">
          <div
            ref={log}
            class="event-log"
            data-testid="event-log"
            role="log"
            aria-label="Job event log"
            aria-live="polite"
            tabIndex={0}
            onScroll={() => setFollowing(isFollowing(log.scrollHeight, log.scrollTop, log.clientHeight))}
          >
            <Show when={props.job.events.length > 0} fallback={<p class="event-log__empty">{emptyLogText(props.job.status)}</p>}>
              <For each={props.job.events}>{(event) => <LogLine event={event} />}</For>
            </Show>
          </div>
          <Show when={!following()}>
            <button
              class="btn detail__jump"
              type="button"
              data-testid="jump-latest"
              title="Jump to the latest"
              onClick={() => {
                toBottom();
                setFollowing(true);
              }}
            >
              Jump to latest ↓
            </button>
          </Show>
        </div>
      </div>
    </div>
  );
}
