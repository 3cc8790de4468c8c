// The sidebar: the workspace's places, its threads and its machines, as plain lists.
import { For, Show } from "solid-js";
import orbUrl from "../assets/tarvel-orb.svg";
import { inboxUnread } from "../core/inbox";
import { openMachine, openPage, place, selectThread } from "../core/navigation";
import { machineGroups, threads, type Thread } from "../core/threads";
import { useCell } from "./use-cell";

const STATUS_LABEL: Record<Thread["status"], string> = {
  idle: "idle",
  live: "live",
  working: "working",
  waiting: "waiting on you",
  ended: "ended",
};

function statusLabel(thread: Thread): string {
  return thread.blocked && !thread.waiting ? "blocked" : STATUS_LABEL[thread.status];
}

export function Sidebar() {
  const at = useCell(place);
  const list = useCell(threads);
  const groups = useCell(machineGroups);
  const unread = useCell(inboxUnread);
  const sessions = () => list().filter((thread) => thread.kind === "session");

  return (
    <nav class="sidebar" aria-label="Sidebar" data-testid="sidebar">
      <button class="sidebar__ask ask-tarvel" type="button" onClick={() => selectThread("chat")}>
        <img class="orb" src={orbUrl} alt="" width="16" height="16" />
        <span>Ask Tarvel</span>
        <span class="sidebar__arrow" aria-hidden="true">
          →
        </span>
      </button>

      <ul class="sidebar__list" aria-label="Workspace">
        <li>
          <button
            class="sidebar__row"
            type="button"
            aria-current={at().page === null && at().threadId === "chat" ? "page" : undefined}
            onClick={() => selectThread("chat")}
          >
            <span class="sidebar__icon" aria-hidden="true">
              ⌂
            </span>
            <span class="sidebar__label">Chat</span>
          </button>
        </li>
        <li>
          <button class="sidebar__row" type="button" aria-current={at().page === "inbox" ? "page" : undefined} onClick={() => openPage("inbox")}>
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
          <button class="sidebar__row" type="button" aria-current={at().page === "settings" ? "page" : undefined} onClick={() => openPage("settings")}>
            <span class="sidebar__icon" aria-hidden="true">
              ⚙
            </span>
            <span class="sidebar__label">Settings</span>
          </button>
        </li>
      </ul>

      <h2 class="sidebar__heading">Sessions</h2>
      <Show when={sessions().length > 0} fallback={<p class="sidebar__empty">No sessions yet. Sessions your agents run show up here.</p>}>
        <ul class="sidebar__list sidebar__list--grow" aria-label="Sessions">
          <For each={sessions()}>
            {(thread) => (
              <li>
                <button
                  class="sidebar__row thread"
                  type="button"
                  data-status={thread.status}
                  aria-current={at().page === null && at().threadId === thread.id ? "page" : undefined}
                  onClick={() => selectThread(thread.id)}
                >
                  <span class="status-dot" data-status={thread.blocked && !thread.waiting ? "blocked" : thread.status} aria-hidden="true" />
                  <span class="sidebar__label">{thread.title}</span>
                  <span class="visually-hidden">{statusLabel(thread)}</span>
                </button>
              </li>
            )}
          </For>
        </ul>
      </Show>

      <h2 class="sidebar__heading">Machines</h2>
      <ul class="sidebar__list" aria-label="Machines">
        <For each={groups()}>
          {(group) => (
            <li>
              <button
                class="sidebar__row"
                type="button"
                disabled={group.id === null}
                aria-current={at().page === "machine" && at().machineId === group.id ? "page" : undefined}
                onClick={() => openMachine(group)}
              >
                <span class="status-dot" data-status={group.online ? "live" : "offline"} aria-hidden="true" />
                <span class="sidebar__label">{group.name}</span>
                <span class="sidebar__meta">{group.thisMachine ? "this machine" : group.online ? "" : "offline"}</span>
              </button>
            </li>
          )}
        </For>
      </ul>
    </nav>
  );
}
