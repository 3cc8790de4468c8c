// Settings → This machine: the runner's connection, its name and work folder, the jobs it runs
// now as live cards, and what it found on the machine.
import { createMemo, For, Show } from "solid-js";
import orbUrl from "../assets/tarvel-orb.svg";
import { DEFAULT_WORK_FOLDER, railActiveHeader, railRunnerName, railStateLine } from "../core/job-view";
import { useStores } from "./stores-context";
import { ConnectionChip, HostCapabilities } from "./Capabilities";
import { JobCard } from "./JobCard";
import { useCell } from "./use-cell";
import "./jobs.css";

export function JobRail() {
  const stores = useStores();
  const storedName = useCell(stores.runner.runnerNameStore);
  const groups = useCell(stores.machines.machineGroups);
  const workDir = useCell(stores.runner.runnerWorkDir);
  const isStarting = useCell(stores.enrollment.starting);
  const active = useCell(stores.runner.activeJobs);
  const activeList = useCell(stores.runner.activeJobList);
  const all = useCell(stores.runner.jobList);

  const ownGroup = () => groups().find((group) => group.thisMachine);
  const localName = () => ownGroup()?.name ?? null;
  // Cards are keyed by job id: a job's record is replaced on every event, its card stays.
  const ids = createMemo(() => activeList().map((job) => job.id), [], {
    equals: (a, b) => a.length === b.length && a.every((id, i) => id === b[i]),
  });
  const count = () => ids().length;
  const line = () => railStateLine(isStarting(), count());


  return (
    <div class="rail" data-testid="rail">
      <div class="rail__runner">
        <img class="orb" src={orbUrl} alt="" width="28" height="28" />
        <div class="rail__name">
          <strong title={storedName() || localName() || "this machine"}>
            {railRunnerName(storedName(), localName())}
          </strong>
          <span class="rail__sub">your Tarvel runner</span>
        </div>
        <ConnectionChip />
      </div>
      <button class="rail__workdir" type="button" data-testid="rail-workdir" title="Change the runner work directory in Settings" onClick={() => stores.navigation.openPage("settings", "runner")}>
        <span class="rail__workdir-key">Jobs run in</span>
        <span class="mono rail__workdir-path">{workDir()?.path ?? DEFAULT_WORK_FOLDER}</span>
        <span aria-hidden="true">✎</span>
      </button>
      <section class="rail__active" classList={{ live: count() > 0 }} aria-labelledby="rail-active-title" data-testid="rail-active">
        <header class="rail__active-head">
          <h3 id="rail-active-title">Active jobs</h3>
          <Show when={railActiveHeader(isStarting(), count())}>{(text) => <span class="rail__count num">{text()}</span>}</Show>
        </header>
        <p class="rail__state" data-testid="rail-state">
          <Show when={line().bold}>
            <strong>{line().bold}</strong>
          </Show>
          {line().rest}
        </p>
        <For each={ids()}>
          {(id) => (
            <Show when={active().get(id)}>
              {(job) => <JobCard job={job()} onOpen={() => stores.navigation.openJob(id)} onKill={() => stores.navigation.killLocalJob(id)} />}
            </Show>
          )}
        </For>
        <Show when={all().length > 0 && ownGroup()?.id ? ownGroup() : undefined}>
          {(group) => (
            <button class="linkbtn rail__all" type="button" data-testid="rail-all-jobs" onClick={() => stores.navigation.openMachine(group())}>
              View all {all().length} jobs →
            </button>
          )}
        </Show>
      </section>
      <HostCapabilities />
    </div>
  );
}
