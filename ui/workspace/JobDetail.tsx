// The job detail overlay: a modal over the workspace with the job's header, task, iterations and
// its live event log, which follows new events until the user scrolls up.
import { createEffect, createSignal, on, onCleanup, onMount, Show } from "solid-js";
import { AnsiParser } from "../core/ansi";
import { detailLabel, emptyLogText, eventLine, isFollowing, statusTone } from "../core/job-view";
import type { JobEvent, JobRecord } from "../core/runner-state";
import { JobFacts, JobStatus, KillButton } from "./JobCard";
import { renderRuns } from "./TerminalBlock";
import "./jobs.css";

/** One line of the log, built directly: a log at its cap changes hundreds of lines a frame. */
function lineNode(event: JobEvent): HTMLDivElement {
  const line = eventLine(event);
  const row = document.createElement("div");
  row.className = line.classes;
  const time = document.createElement("span");
  time.className = "line__time num";
  time.textContent = line.time;
  const tag = document.createElement("span");
  tag.className = `line__tag ${line.tone}`;
  tag.textContent = line.tag;
  let body: HTMLSpanElement;
  if (line.chunk) {
    body = renderRuns(new AnsiParser(), line.text);
    body.className = "chunk";
  } else {
    body = document.createElement("span");
    body.className = "line__text";
    body.textContent = line.text;
  }
  row.append(time, tag, body);
  return row;
}

/**
 * While a long log follows the newest events it holds only a screen of lines, so a busy job costs
 * a frame that many new lines at most however many events came in it: the log's height over the
 * 18 pixels of a line (a line that wraps is taller, so fewer fill it), two more, or 40 before the
 * log has a height. A short log is shown whole.
 */
const LONG_LOG = 400;
function followingLines(log: HTMLElement | undefined, events: number): number | null {
  if (events <= LONG_LOG) return null;
  const height = log?.clientHeight ?? 0;
  return height > 0 ? Math.ceil(height / 18) + 2 : 40;
}

function EventLines(props: { events: readonly JobEvent[]; tail: number | null; scroller: () => HTMLElement }) {
  let box!: HTMLDivElement;
  let shown: readonly JobEvent[] = [];
  createEffect(
    on([() => props.events, () => props.tail], ([events, tail]) => {
      const wanted = tail === null || events.length <= tail ? events : events.slice(events.length - tail);
      const last = shown[shown.length - 1];
      // Older lines put back above the ones shown.
      const above = shown.length > 0 ? wanted.length - shown.length : -1;
      if (above > 0 && wanted[above] === shown[0] && wanted[wanted.length - 1] === last) {
        const scroller = props.scroller();
        const height = scroller.scrollHeight;
        box.prepend(...wanted.slice(0, above).map(lineNode));
        scroller.scrollTop += scroller.scrollHeight - height;
        shown = wanted;
        return;
      }
      // The lines shown, less some at the front, plus new ones at the end.
      const dropped = shown.length > 0 && wanted.length > 0 ? shown.indexOf(wanted[0]!) : -1;
      const kept = dropped >= 0 ? shown.length - dropped : 0;
      if (dropped >= 0 && kept <= wanted.length && wanted[kept - 1] === last) {
        for (let i = 0; i < dropped; i++) box.firstChild?.remove();
        box.append(...wanted.slice(kept).map(lineNode));
      } else {
        box.replaceChildren(...wanted.map(lineNode));
      }
      shown = wanted;
    }),
  );
  return <div ref={box} class="event-log__lines" />;
}

export function JobDetail(props: { job: JobRecord; onClose: () => void; onKill: () => void }) {
  let dialog!: HTMLDivElement;
  let log!: HTMLDivElement;
  const [following, setFollowing] = createSignal(true);
  const returnTo = document.activeElement instanceof HTMLElement ? document.activeElement : null;

  let lastTop = 0;
  const toBottom = () => {
    log.scrollTop = log.scrollHeight;
    lastTop = log.scrollTop;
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
            onScroll={() => {
              // Only the reader scrolling up stops the following; the log moving down (new lines,
              // a smaller log) never does.
              const top = log.scrollTop;
              const up = top < lastTop;
              lastTop = top;
              const near = isFollowing(log.scrollHeight, top, log.clientHeight);
              if (up || near) setFollowing(near);
            }}
          >
            <Show when={props.job.events.length > 0} fallback={<p class="event-log__empty">{emptyLogText(props.job.status)}</p>}>
              <EventLines events={props.job.events} tail={following() ? followingLines(log, props.job.events.length) : null} scroller={() => log} />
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
