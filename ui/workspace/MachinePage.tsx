// A machine's page: who it is, a new session on it, its stored conversations (the user's own
// machines), controls for another machine, and its activity.
import { createEffect, createMemo, createSignal, on, onCleanup, Show } from "solid-js";
import { ConversationsPanel } from "../conversations/ConversationsList";
import { localJobRecords, MachineActivity, type ActivityState } from "../core/machine-activity";
import { useStores } from "./stores-context";
import { SessionClient } from "../core/server-client";
import { type MachineGroup } from "../core/threads";
import { MachineActivityList } from "./MachinePageActivity";
import { MachineControls } from "./MachinePageControls";
import { NewSessionForm } from "./MachinePageNewSession";
import { useCell } from "./use-cell";
import { useConnection } from "./use-connection";
import "./machine-page.css";

const NO_ACTIVITY: ActivityState = { serverJobs: null, historyError: null, killError: null, pendingKills: new Set() };

function MachineHeader(props: { group: MachineGroup }) {
  const stores = useStores();
  return (
    <header class="mp-header">
      <div class="mp-header__line">
        <span class={props.group.online ? "mp-dot on" : "mp-dot"} aria-hidden="true" />
        <h1 class="mp-header__name">{props.group.name}</h1>
        <span class="mp-header__state">{props.group.online ? "online" : "offline"}</span>
        <Show when={props.group.platform}>{(platform) => <span class="mp-header__platform mono">{platform()}</span>}</Show>
        <Show when={props.group.thisMachine}>
          <button type="button" class="btn btn--quiet mp-header__settings" onClick={() => stores.navigation.openPage("settings", "machine")}>
            Machine settings →
          </button>
        </Show>
      </div>
      <Show when={props.group.ownerName || props.group.version}>
        <p class="mp-header__meta">
          <Show when={props.group.ownerName}>{(owner) => <span>Owner: {owner()}</span>}</Show>
          <Show when={props.group.version}>{(version) => <span class="mono">runner v{version()}</span>}</Show>
        </p>
      </Show>
    </header>
  );
}

/** The page of the machine with this runner id; made anew for another machine. */
export function MachinePage(props: { runnerId: string }) {
  const stores = useStores();
  const groups = useCell(stores.machines.machineGroups);
  const group = createMemo(() => groups().find((g) => g.id === props.runnerId));
  const connection = useConnection();
  const { runner } = useStores();
  const jobs = useCell(runner.jobList);
  const thisMachine = () => group()?.thisMachine === true;
  const localJobs = createMemo(() => (thisMachine() ? localJobRecords(jobs().map((item) => item.job)) : []));

  // One poll per server client; a new client (the chat sign-in changed) starts a new one.
  const [activity, setActivity] = createSignal<MachineActivity | null>(null);
  const [activityState, setActivityState] = createSignal<ActivityState>(NO_ACTIVITY);
  createEffect(
    on(connection, (current) => {
      if (current === null) return;
      const made = new MachineActivity({ runnerId: props.runnerId, client: new SessionClient(current), localJobs, visible: stores.page.pageVisible });
      const unsubscribe = made.activity.subscribe((state) => setActivityState(state));
      setActivity(made);
      setActivityState(made.activity.get());
      made.start();
      onCleanup(() => {
        unsubscribe();
        made.stop();
      });
    }),
  );
  // A kill asked here ends when this machine's own record of the job says it finished.
  createEffect(on(localJobs, () => activity()?.dropSettledKills()));

  return (
    <Show when={group()} fallback={<p class="mp-empty mp-gone">This machine is no longer enrolled.</p>}>
      {(shown) => (
        <div class="machine-page" data-testid="machine-page" data-machine={props.runnerId}>
          <MachineHeader group={shown()} />
          <NewSessionForm group={shown()} onStarted={(id) => runner.requestSession(id)} />
          <Show when={shown().mine}>
            <ConversationsPanel
              machine={{ id: props.runnerId, name: shown().name, thisMachine: shown().thisMachine, tools: shown().tools }}
              onOpen={(id) => stores.navigation.selectThread(id)}
            />
          </Show>
          <Show when={!shown().thisMachine && connection()} keyed>
            {(current) => <MachineControls runnerId={props.runnerId} name={shown().name} connection={current} />}
          </Show>
          <MachineActivityList
            threads={shown().threads}
            state={activityState()}
            localJobs={localJobs()}
            canOpenJob={(id) => shown().thisMachine && stores.navigation.isKnownJob(id)}
            onOpenSession={(id) => stores.navigation.selectThread(id)}
            onOpenJob={(id) => stores.navigation.openJob(id)}
            onKill={(id) => void activity()?.kill(id)}
          />
        </div>
      )}
    </Show>
  );
}
