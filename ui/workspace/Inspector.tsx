// The live-activity column: this machine's running jobs, the sessions waiting on the user across
// the workspace, and the fleet of machines.
import { createMemo, For, Index, Show, type JSX } from "solid-js";
import { fleetState } from "../core/own-machine";
import { type JobRecord } from "../core/runner-state";
import { useStores } from "./stores-context";
import { useCell } from "./use-cell";
import "./inspector.css";

function Section(props: { title: string; count: string; children: JSX.Element }) {
  return (
    <section class="inspector__section" aria-label={props.title}>
      <h3 class="inspector__heading">
        <span>{props.title}</span>
        <span class="num">{props.count}</span>
      </h3>
      {props.children}
    </section>
  );
}

function jobMeta(job: JobRecord): string {
  if (job.phase) return job.phase;
  const last = job.iterations.at(-1);
  if (last) return `iteration ${last.n}`;
  return "Open live log →";
}

export function Inspector() {
  const stores = useStores();
  const jobs = useCell(stores.runner.activeJobList);
  const groups = useCell(stores.machines.machineGroups);
  const running = createMemo(() => jobs().filter((job) => job.kind !== "session"));
  const waiting = useCell(stores.machines.waitingThreads);
  const fleet = createMemo(() => groups().filter((group) => group.id !== null || group.thisMachine));
  const online = () => groups().filter((group) => group.online).length;

  return (
    <aside class="inspector workspace-inspector" aria-label="Live activity" data-testid="inspector">
      <Section title="Running" count={String(running().length)}>
        <Show when={running().length > 0} fallback={<p class="inspector__empty">No jobs running.</p>}>
          <ul class="inspector__list" aria-live="polite">
            {/* By place, not by record: a streaming job is a new record every batch of events, and
                only its texts should change, not its card. */}
            <Index each={running()}>
              {(job) => (
                <li>
                  <button type="button" class="activity-card" onClick={() => stores.navigation.openJob(job().id, true)}>
                    <span class="activity-card__head">
                      <span class="status-dot" data-status="working" aria-hidden="true" />
                      <strong>{job().repo || job().kind}</strong>
                      <span class="activity-card__kind">{job().kind}</span>
                    </span>
                    <span class="activity-card__title">{job().task || job().repo || `${job().kind} job`}</span>
                    <span class="activity-card__meta">{jobMeta(job())}</span>
                  </button>
                </li>
              )}
            </Index>
          </ul>
        </Show>
      </Section>

      <Section title="Needs attention" count={String(waiting().length)}>
        {/* A polite live region that stays in place, so each card added to it is told once; the
            cards are kept by thread, so a poll that changes nothing adds nothing. */}
        <ul class="inspector__list" aria-live="polite" data-testid="inspector-waiting">
          <For each={waiting()}>
            {(thread) => (
              <li>
                <button type="button" class="activity-card activity-card--waiting" onClick={() => stores.navigation.selectThread(thread.id)}>
                  <span class="activity-card__head">
                    <span class="activity-card__diamond" aria-hidden="true">
                      ◆
                    </span>
                    <strong>{thread.runnerName || "This machine"}</strong>
                    <span class="activity-card__needs">Needs you</span>
                  </span>
                  <span class="activity-card__title">{thread.title}</span>
                  <Show when={thread.subtitle}>{(subtitle) => <span class="activity-card__meta mono">{subtitle()}</span>}</Show>
                  <Show when={thread.request}>{(request) => <span class="visually-hidden">{request()}</span>}</Show>
                </button>
              </li>
            )}
          </For>
        </ul>
        <Show when={waiting().length === 0}>
          <p class="inspector__empty">Nothing is waiting on you.</p>
        </Show>
      </Section>

      <Section title="Fleet" count={`${online()}/${groups().length} online`}>
        <ul class="inspector__list">
          <For each={fleet()}>
            {(group) => (
              <li>
                <button type="button" class="inspector__row fleet-row" data-testid="fleet-row" disabled={group.id === null} onClick={() => stores.navigation.openMachine(group)}>
                  <span class="status-dot" classList={{ online: group.online }} data-status={group.online ? "live" : "offline"} aria-hidden="true" />
                  <span class="inspector__label">{group.name}</span>
                  <span class="fleet-row__state">{fleetState(group)}</span>
                </button>
              </li>
            )}
          </For>
        </ul>
      </Section>
    </aside>
  );
}
