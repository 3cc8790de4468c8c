// The live-activity column: the threads waiting on the user and this machine's running jobs.
import { For, Show } from "solid-js";
import { openJob, selectThread } from "../core/navigation";
import { activeJobList } from "../core/runner-state";
import { threads } from "../core/threads";
import { useCell } from "./use-cell";

interface Row {
  id: string;
  label: string;
  open: () => void;
}

function Section(props: { title: string; tone: string; rows: Row[]; empty: string; live?: boolean }) {
  return (
    <section class="inspector__section" aria-label={props.title}>
      <h3 class="inspector__heading">
        {props.title} <span class="num">{props.rows.length}</span>
      </h3>
      <Show when={props.rows.length > 0} fallback={<p class="inspector__empty">{props.empty}</p>}>
        <ul class="inspector__list" role={props.live ? "log" : undefined} aria-live={props.live ? "polite" : undefined}>
          <For each={props.rows}>
            {(row) => (
              <li>
                <button class="inspector__row" type="button" onClick={() => row.open()}>
                  <span class="status-dot" data-status={props.tone} aria-hidden="true" />
                  <span class="inspector__label">{row.label}</span>
                </button>
              </li>
            )}
          </For>
        </ul>
      </Show>
    </section>
  );
}

export function Inspector() {
  const jobs = useCell(activeJobList);
  const list = useCell(threads);
  const waiting = () =>
    list()
      .filter((thread) => thread.waiting)
      .map((thread) => ({ id: thread.id, label: thread.title, open: () => selectThread(thread.id) }));
  const running = () => jobs().map((job) => ({ id: job.id, label: job.task ?? job.id, open: () => openJob(job.id, true) }));

  return (
    <aside class="inspector" aria-label="Live activity" data-testid="inspector">
      <Section title="Waiting on you" tone="waiting" rows={waiting()} empty="Nothing is waiting on you." />
      <Section title="Running" tone="working" rows={running()} empty="No jobs running on this machine." live />
    </aside>
  );
}
