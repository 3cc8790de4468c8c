// A machine's sessions and jobs, newest first, with a filter and a kill for running jobs.
import { createMemo, createSignal, For, Match, Show, Switch } from "solid-js";
import {
  activityRows,
  emptyActivityText,
  filterRows,
  HISTORY_ERROR_PREFIX,
  jobTitle,
  jobTooltip,
  KILL_ERROR_PREFIX,
  killControl,
  mergeJobs,
  type ActivityFilter,
  type ActivityJob,
  type ActivityRow,
  type ActivityState,
} from "../core/machine-activity";
import { sameItems } from "../core/derived";
import { relativeAge } from "../core/relative-age";
import type { Thread } from "../core/threads";
import { useClock } from "./use-clock";

const FILTERS: ReadonlyArray<{ key: ActivityFilter; label: string }> = [
  { key: "all", label: "All" },
  { key: "sessions", label: "Sessions" },
  { key: "jobs", label: "Jobs" },
];

export interface ActivityProps {
  threads: readonly Thread[];
  state: ActivityState;
  localJobs: readonly ActivityJob[];
  /** Whether a job of this id can be opened here (a job of this machine). */
  canOpenJob: (id: string) => boolean;
  onOpenSession: (id: string) => void;
  onOpenJob: (id: string) => void;
  onKill: (id: string) => void;
}

function JobContent(props: { job: ActivityJob; kind?: boolean; age: string }) {
  return (
    <>
      <Show when={props.kind}>
        <span class="mp-row__kind mono">{props.job.kind || "job"}</span>
      </Show>
      <span class="mp-row__title" title={jobTooltip(props.job)}>
        {jobTitle(props.job)}
      </span>
      <span class="mp-row__status" data-status={props.job.status ?? "unknown"}>
        {(props.job.status ?? "unknown").replace(/_/g, " ")}
      </span>
      <span class="mp-row__age num">{props.age}</span>
    </>
  );
}

export function MachineActivityList(props: ActivityProps) {
  const [filter, setFilter] = createSignal<ActivityFilter>("all");
  const now = useClock();
  const rows = createMemo(() => activityRows(mergeJobs(props.state.serverJobs ?? [], props.localJobs), props.threads));
  const shown = createMemo(() => filterRows(rows(), filter()));
  // Rows keep their elements across polls: the list is keyed by id, each row reads its latest record.
  const byId = createMemo(() => new Map(shown().map((row) => [row.id, row])));
  const shownIds = createMemo(() => shown().map((row) => row.id), undefined, { equals: sameItems });
  const age = (row: ActivityRow) => relativeAge(row.createdAt, now());

  return (
    <section class="mp-section" aria-labelledby="mp-activity-title">
      <div class="mp-section__head">
        <h2 class="mp-section__title" id="mp-activity-title">
          Activity
        </h2>
        <div class="mp-filter" role="group" aria-label="Filter activity">
          <For each={FILTERS}>
            {(item) => (
              <button
                type="button"
                class="mp-filter__button"
                data-filter={item.key}
                aria-pressed={filter() === item.key}
                onClick={() => setFilter(item.key)}
              >
                {item.label}
              </button>
            )}
          </For>
        </div>
      </div>
      <Show when={props.state.historyError}>
        {(message) => (
          <p class="error-line" data-testid="activity-history-error">
            {HISTORY_ERROR_PREFIX}
            {message()}
          </p>
        )}
      </Show>
      <Show when={props.state.killError}>
        {(message) => (
          <p class="error-line" role="alert" data-testid="activity-kill-error">
            {KILL_ERROR_PREFIX}
            {message()}
          </p>
        )}
      </Show>
      <Show
        when={shown().length > 0}
        fallback={<p class="mp-empty">{emptyActivityText(filter(), props.state.serverJobs !== null, props.state.historyError)}</p>}
      >
        <ul class="mp-rows" data-testid="activity-rows">
          <For each={shownIds()}>
            {(id) => {
              // The row's last record, while the list drops a row that has gone.
              let last = byId().get(id)!;
              const row = () => (last = byId().get(id) ?? last);
              return (
                <li class="mp-row-item" data-testid="activity-row" data-id={row().id} data-session={row().session}>
                  <Switch>
                    <Match when={row().thread}>
                      {(thread) => (
                        <button type="button" class="mp-row" onClick={() => props.onOpenSession(thread().id)}>
                          <span class="status-dot" data-status={thread().status} aria-hidden="true" />
                          <span class="mp-row__title">{thread().title}</span>
                          <Show when={thread().waiting || thread().blocked}>
                            <span class="mp-row__flag">{thread().waiting ? "needs you" : "blocked"}</span>
                          </Show>
                          <span class="mp-row__age num">{age(row())}</span>
                        </button>
                      )}
                    </Match>
                    <Match when={row().job}>
                      {(job) => (
                        <>
                          <Show
                            when={props.canOpenJob(job().id)}
                            fallback={
                              <div class="mp-row mp-row--inert" title={row().session ? (job().error ?? undefined) : undefined}>
                                <Show when={row().session}>
                                  <span class="status-dot" data-status={job().status} aria-hidden="true" />
                                </Show>
                                <JobContent job={job()} kind={!row().session} age={age(row())} />
                              </div>
                            }
                          >
                            <button type="button" class="mp-row" onClick={() => props.onOpenJob(job().id)}>
                              <Show when={row().session}>
                                <span class="status-dot" data-status={job().status} aria-hidden="true" />
                              </Show>
                              <JobContent job={job()} kind={!row().session} age={age(row())} />
                            </button>
                          </Show>
                          <Switch>
                            <Match when={killControl(row(), props.state.pendingKills) === "killing"}>
                              <button type="button" class="btn btn--quiet mp-row__kill" data-testid="activity-killing" disabled>
                                Killing…
                              </button>
                            </Match>
                            <Match when={killControl(row(), props.state.pendingKills) === "kill"}>
                              <button
                                type="button"
                                class="btn btn--quiet mp-row__kill"
                                data-testid="activity-kill"
                                aria-label={`Kill ${jobTitle(job())}`}
                                onClick={() => props.onKill(job().id)}
                              >
                                Kill
                              </button>
                            </Match>
                          </Switch>
                        </>
                      )}
                    </Match>
                  </Switch>
                </li>
              );
            }}
          </For>
        </ul>
      </Show>
    </section>
  );
}
