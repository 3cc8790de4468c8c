// The sidebar: the machine in scope, a quick new session, the workspace's places, the sessions
// (all, or those needing the user) and this machine's strip at the bottom.
import { createMemo, createSelector, createSignal, For, Match, Show, Switch } from "solid-js";
import { sameItems } from "../core/derived";
import orbUrl from "../assets/tarvel-orb.svg";
import { useStores } from "./stores-context";
import { scopeOptionLabel } from "../core/own-machine";
import { MachineStrip } from "./MachineStrip";
import { QuickNewSession } from "./QuickNewSession";
import { ThreadItem } from "./ThreadItem";
import { useCell } from "./use-cell";
import { useClock } from "./use-clock";
import "./sidebar.css";

function ScopePicker() {
  const stores = useStores();
  const groups = useCell(stores.machines.machineGroups);
  const { settings } = useStores();
  const scope = useCell(settings.scopedRunnerId);
  return (
    <div class="scope-picker">
      <label class="scope-picker__label" for="runner-scope">
        Working on
      </label>
      <select
        id="runner-scope"
        class="input scope-picker__select"
        data-testid="runner-scope-picker"
        value={scope() ?? ""}
        onChange={(event) => settings.setScope(event.currentTarget.value || null)}
      >
        <option value="">Whole workspace</option>
        <For each={groups().filter((group) => group.id !== null)}>
          {(group) => (
            <option value={group.id ?? ""} selected={group.id === scope()}>
              {scopeOptionLabel(group)}
            </option>
          )}
        </For>
      </select>
    </div>
  );
}

function RemoteIssue() {
  const stores = useStores();
  const health = useCell(stores.sessions.remoteHealth);
  const auth = useCell(stores.connection.chatAuth);
  return (
    <Switch>
      <Match when={health() === "unreachable"}>
        <p class="remote-issue" role="status">
          Can't reach your other machines
        </p>
      </Match>
      <Match when={health() === "auth" && auth().signedIn}>
        <button type="button" class="remote-issue remote-issue--action" onClick={() => void stores.enrollment.signInToChat()}>
          Sign in again to see your other machines <span aria-hidden="true">→</span>
        </button>
      </Match>
    </Switch>
  );
}

export function Sidebar() {
  const stores = useStores();
  const at = useCell(stores.navigation.place);
  const scoped = useCell(stores.machines.scopedThreads);
  const groups = useCell(stores.machines.machineGroups);
  const unread = useCell(stores.inbox.inboxUnread);
  const now = useClock();
  const [attentionOnly, setAttentionOnly] = createSignal(false);

  const sessions = createMemo(() => scoped().filter((thread) => thread.kind === "session"));
  const waiting = createMemo(() => sessions().filter((thread) => thread.waiting));
  const shown = () => (attentionOnly() ? waiting() : sessions());
  // Rows are keyed by thread id: a session that changes updates its own row, not the list.
  const shownIds = createMemo(() => shown().map((thread) => thread.id), [], { equals: sameItems });
  const byId = createMemo(() => new Map(shown().map((thread) => [thread.id, thread])));
  const machineOf = createMemo(() => {
    const names = new Map<string, string>();
    for (const group of groups()) for (const thread of group.threads) names.set(thread.id, group.name);
    return names;
  });
  const noPage = () => at().page === null;
  const isSelected = createSelector(() => (noPage() ? at().threadId : null));

  const askTarvel = () => {
    setAttentionOnly(false);
    stores.navigation.selectThread("chat");
  };

  return (
    <nav class="sidebar" aria-label="Sidebar" data-testid="sidebar">
      <ScopePicker />
      <QuickNewSession />

      <button class="sidebar__ask ask-tarvel" type="button" onClick={askTarvel}>
        <img class="orb" src={orbUrl} alt="" width="16" height="16" />
        <span>Ask Tarvel</span>
        <span class="sidebar__arrow" aria-hidden="true">
          →
        </span>
      </button>

      <ul class="sidebar__list" aria-label="Workspace">
        <li>
          <button class="sidebar__row" type="button" aria-current={noPage() && at().threadId === "chat" ? "page" : undefined} onClick={askTarvel}>
            <span class="sidebar__icon" aria-hidden="true">
              ⌂
            </span>
            <span class="sidebar__label">Chat</span>
          </button>
        </li>
        <li>
          <button class="sidebar__row" type="button" aria-current={at().page === "inbox" ? "page" : undefined} onClick={() => stores.navigation.openPage("inbox")}>
            <span class="sidebar__icon" aria-hidden="true">
              ◎
            </span>
            <span class="sidebar__label">Inbox</span>
            <Show when={unread() > 0}>
              <span class="badge num">{unread()}</span>
            </Show>
          </button>
        </li>
        <li>
          <button class="sidebar__row" type="button" aria-pressed={attentionOnly()} onClick={() => setAttentionOnly(true)}>
            <span class="sidebar__icon" aria-hidden="true">
              ◇
            </span>
            <span class="sidebar__label">Needs attention</span>
            <Show when={waiting().length > 0}>
              <span class="badge badge--waiting num">{waiting().length}</span>
            </Show>
          </button>
        </li>
        <li>
          <button
            class="sidebar__row"
            type="button"
            aria-pressed={!attentionOnly()}
            aria-current={noPage() && !attentionOnly() && at().threadId !== "chat" ? "page" : undefined}
            onClick={() => setAttentionOnly(false)}
          >
            <span class="sidebar__icon" aria-hidden="true">
              ◷
            </span>
            <span class="sidebar__label">All sessions</span>
            <span class="sidebar__count num">{sessions().length}</span>
          </button>
        </li>
      </ul>

      <RemoteIssue />

      <section class="sidebar__sessions" aria-label={attentionOnly() ? "Sessions needing attention" : "Recent sessions"}>
        <h2 class="sidebar__heading">
          <span>{attentionOnly() ? "Needs attention" : "Recent"}</span>
          <span class="num">{shown().length}</span>
        </h2>
        <Show when={shown().length > 0} fallback={<p class="sidebar__empty">{attentionOnly() ? "Nothing is waiting on you." : "No sessions yet."}</p>}>
          <ul class="sidebar__list">
            <For each={shownIds()}>
              {(id) => (
                <Show when={byId().get(id)}>
                  {(thread) => (
                    <li>
                      <ThreadItem
                        thread={thread()}
                        machine={machineOf().get(id) ?? thread().runnerName ?? "another machine"}
                        selected={isSelected(id)}
                        now={now()}
                        onSelect={() => stores.navigation.selectThread(id)}
                      />
                    </li>
                  )}
                </Show>
              )}
            </For>
          </ul>
        </Show>
      </section>

      <MachineStrip />
    </nav>
  );
}
