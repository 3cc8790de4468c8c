// The live-activity column: running jobs of this machine and the threads waiting on the user.
import { For, Show } from "solid-js";
import { openJob, selectThread } from "../core/navigation";
import { activeJobList } from "../core/runner-state";
import { threads } from "../core/threads";
import { useCell } from "./use-cell";

export function Inspector() {
  const jobs = useCell(activeJobList);
  const list = useCell(threads);
  const waiting = () => list().filter((thread) => thread.waiting);

  return (
    <aside class="inspector" aria-label="Live activity" data-testid="inspector">
      <section class="inspector__section" aria-label="Waiting on you">
        <h3 class="inspector__heading">
          Waiting on you <span class="num">{waiting().length}</span>
        </h3>
        <Show when={waiting().length > 0} fallback={<p class="inspector__empty">Nothing is waiting on you.</p>}>
          <ul class="inspector__list">
            <For each={waiting()}>
              {(thread) => (
                <li>
                  <button class="inspector__row" type="button" onClick={() => selectThread(thread.id)}>
                    <span class="status-dot" data-status="waiting" aria-hidden="true" />
                    <span class="inspector__label">{thread.title}</span>
                  </button>
                </li>
              )}
            </For>
          </ul>
        </Show>
      </section>
      <section class="inspector__section" aria-label="Running jobs">
        <h3 class="inspector__heading">
          Running <span class="num">{jobs().length}</span>
        </h3>
        <Show when={jobs().length > 0} fallback={<p class="inspector__empty">No jobs running on this machine.</p>}>
          <ul class="inspector__list" role="log" aria-live="polite">
            <For each={jobs()}>
              {(job) => (
                <li>
                  <button class="inspector__row" type="button" onClick={() => openJob(job.id, true)}>
                    <span class="status-dot" data-status="working" aria-hidden="true" />
                    <span class="inspector__label">{job.task ?? job.id}</span>
                  </button>
                </li>
              )}
            </For>
          </ul>
        </Show>
      </section>
    </aside>
  );
}
