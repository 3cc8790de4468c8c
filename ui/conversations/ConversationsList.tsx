// "Your conversations": the agent conversations stored on one of the user's machines, per agent,
// with search and paging. Opening one shows it as an ended session; it runs nothing.
import { For, Match, onCleanup, onMount, Show, Switch, untrack } from "solid-js";
import { useStores } from "../workspace/stores-context";
import { conversationSource, shortPath } from "../core/conversation-history";
import { ConversationsList, type ConversationsMachine } from "../core/conversations-list";
import { harnessLabel } from "../core/harnesses";
import { relativeAge } from "../core/relative-age";
import { useCell } from "../workspace/use-cell";
import { useClock } from "../workspace/use-clock";
import "./conversations-list.css";

export function ConversationsPanel(props: { machine: ConversationsMachine; onOpen: (sessionId: string) => void }) {
  const stores = useStores();
  // Made for one machine: the page makes a new panel for another.
  const machine = untrack(() => props.machine);
  const list = new ConversationsList({
    machine,
    source: conversationSource(machine.thisMachine, machine.id),
    sessions: () => stores.machines.allSessions.get(),
    onOpen: (id) => props.onOpen(id),
    open: stores.history.openConversation,
  });
  onMount(() => void list.load());
  onCleanup(() => list.dispose());
  const state = useCell(list.list);
  const now = useClock();
  const label = () => harnessLabel(state().harness);

  return (
    <section class="mp-section conv" data-testid="conversations" aria-labelledby="conv-title">
      <div class="mp-section__head">
        <h2 class="mp-section__title" id="conv-title">
          Your conversations
        </h2>
        <Show when={list.installed.length > 1}>
          <div class="conv__tabs" role="group" aria-label="Which agent">
            <For each={list.installed}>
              {(harness) => (
                <button
                  type="button"
                  class="mp-filter__button"
                  data-testid={`conversations-tab-${harness}`}
                  aria-pressed={state().harness === harness}
                  onClick={() => list.chooseHarness(harness)}
                >
                  {harnessLabel(harness)}
                </button>
              )}
            </For>
          </div>
        </Show>
      </div>
      <p class="hint">Sessions from your terminal and from Tarvel. Opening one runs nothing; sending it a message continues it.</p>
      <Show when={state().harness !== null}>
        <input
          class="input conv__search"
          type="search"
          data-testid="conversations-search"
          aria-label="Search conversations"
          placeholder="Search by title or folder"
          value={state().search}
          onInput={(event) => list.setSearch(event.currentTarget.value)}
        />
      </Show>
      <Switch>
        <Match when={state().harness === null}>
          <p class="mp-empty">No agent is installed on this machine.</p>
        </Match>
        <Match when={state().error !== null && (state().rows ?? []).length === 0}>
          <p class="error-line" role="alert" data-testid="conversations-error">
            {state().error}
          </p>
          <button type="button" class="btn conv__retry" onClick={() => void list.load()}>
            Try again
          </button>
        </Match>
        <Match when={state().rows === null}>
          <p class="mp-empty" aria-busy="true">
            Loading…
          </p>
        </Match>
        <Match when={state().rows?.length === 0}>
          <p class="mp-empty">{state().search.trim() !== "" ? "Nothing matches that." : `No ${label()} conversations on this machine yet.`}</p>
        </Match>
        <Match when={state().rows}>
          {(rows) => (
            <>
              <ul class="conv__rows" data-testid="conversations-rows">
                <For each={rows()}>
                  {(row) => (
                    <li>
                      <button
                        type="button"
                        class="mp-row conv__row"
                        data-testid="conversation-row"
                        data-id={row.id}
                        title={typeof row.cwd === "string" ? row.cwd : undefined}
                        disabled={state().openingId !== null}
                        onClick={() => void list.openRow(row)}
                      >
                        <span class="mp-row__title">{typeof row.title === "string" && row.title.trim() !== "" ? row.title : "Untitled conversation"}</span>
                        <Show when={row.live === true}>
                          <span class="conv__chip">open elsewhere</span>
                        </Show>
                        <Show when={row.store === "tarvel"}>
                          <span class="conv__chip conv__chip--accent">Tarvel</span>
                        </Show>
                        <Show when={shortPath(row.cwd)}>{(path) => <span class="conv__path mono">{path()}</span>}</Show>
                        <span class="mp-row__age num">{state().openingId === row.id ? "Opening…" : relativeAge(row.updatedAt, now())}</span>
                      </button>
                      <Show when={state().openError?.id === row.id}>
                        <p class="error-line" role="alert">
                          {state().openError?.message}
                        </p>
                      </Show>
                    </li>
                  )}
                </For>
              </ul>
              <Show when={state().error}>
                {(message) => (
                  <p class="error-line" role="alert" data-testid="conversations-error">
                    {message()}
                  </p>
                )}
              </Show>
              <Show when={state().cursor !== null}>
                <button type="button" class="btn conv__more" data-testid="conversations-more" disabled={state().loadingMore} onClick={() => void list.load(true)}>
                  {state().loadingMore ? "Loading…" : "Show more"}
                </button>
              </Show>
            </>
          )}
        </Match>
      </Switch>
    </section>
  );
}
