// Go anywhere: every thread, machine and page, filtered as the user types, driven by the keyboard.
// Focus stays in the input; the active row is named by aria-activedescendant.
import { createEffect, createMemo, createSelector, createSignal, For, onCleanup, onMount, Show } from "solid-js";
import { inboxUnread } from "../core/inbox";
import { openMachine, openPage, selectThread, setPaletteOpen } from "../core/navigation";
import { filterPalette, paletteEntries, type PaletteEntry } from "../core/palette";
import { machineGroups, threads } from "../core/threads";
import { useCell } from "./use-cell";
import "./palette.css";

function perform(entry: PaletteEntry) {
  setPaletteOpen(false);
  const action = entry.action;
  if (action.kind === "thread") selectThread(action.id);
  else if (action.kind === "machine") {
    const group = machineGroups.get().find((g) => g.id === action.id);
    if (group) openMachine(group);
  } else if (action.page === "inbox") openPage("inbox");
  else openPage("settings", action.section ?? null);
}

export function Palette() {
  const list = useCell(threads);
  const groups = useCell(machineGroups);
  const unread = useCell(inboxUnread);
  const [query, setQuery] = createSignal("");
  const [active, setActive] = createSignal(0);
  const returnTo = document.activeElement instanceof HTMLElement ? document.activeElement : null;
  let input: HTMLInputElement | undefined;
  let listbox: HTMLUListElement | undefined;

  const entries = createMemo(() => paletteEntries(list(), groups(), unread()));
  const shown = createMemo(() => filterPalette(entries(), query()));
  const activeIndex = () => Math.min(active(), Math.max(shown().length - 1, 0));
  const isActive = createSelector(activeIndex);
  const activeEntry = () => shown()[activeIndex()];

  createEffect(() => {
    const entry = activeEntry();
    if (entry) listbox?.querySelector(`[id="pal-${CSS.escape(entry.id)}"]`)?.scrollIntoView({ block: "nearest" });
  });

  onMount(() => input?.focus());
  onCleanup(() => returnTo?.focus());

  const close = () => setPaletteOpen(false);
  const onKeyDown = (event: KeyboardEvent) => {
    const last = shown().length - 1;
    if (event.key === "Escape") close();
    else if (event.key === "ArrowDown") setActive(Math.min(activeIndex() + 1, Math.max(last, 0)));
    else if (event.key === "ArrowUp") setActive(Math.max(activeIndex() - 1, 0));
    else if (event.key === "Enter") {
      const entry = activeEntry();
      if (entry) perform(entry);
    } else return;
    event.preventDefault();
    event.stopPropagation();
  };

  return (
    <div class="overlay" data-testid="palette">
      <button class="overlay__scrim" type="button" tabIndex={-1} aria-label="Close" onClick={close} />
      <div class="palette command-palette" role="dialog" aria-modal="true" aria-label="Go anywhere" onKeyDown={onKeyDown}>
        <input
          ref={input}
          class="palette__input"
          data-testid="palette-input"
          type="text"
          role="combobox"
          aria-expanded="true"
          aria-autocomplete="list"
          aria-controls="palette-list"
          aria-activedescendant={activeEntry() ? `pal-${activeEntry()?.id}` : undefined}
          aria-label="Go to a conversation, machine, or page"
          placeholder="Go to a conversation, machine, or page…"
          spellcheck={false}
          autocomplete="off"
          value={query()}
          onInput={(event) => {
            setQuery(event.currentTarget.value);
            setActive(0);
          }}
        />
        <Show when={shown().length > 0} fallback={<p class="palette__empty">Nothing matches.</p>}>
          <ul class="palette__list" id="palette-list" role="listbox" aria-label="Destinations" ref={listbox}>
            <For each={shown()}>
              {(entry, index) => (
                <li
                  id={`pal-${entry.id}`}
                  class="palette__row palette-row"
                  classList={{ active: isActive(index()) }}
                  role="option"
                  aria-selected={isActive(index())}
                  data-testid="palette-row"
                  onMouseMove={() => setActive(index())}
                  onClick={() => perform(entry)}
                >
                  <span class="palette__title">{entry.title}</span>
                  <span class="palette__detail">{entry.detail}</span>
                  <Show when={entry.badge}>{(badge) => <span class="badge num">{badge()}</span>}</Show>
                  <Show when={entry.waiting}>
                    <span class="palette__needs">needs you</span>
                  </Show>
                </li>
              )}
            </For>
          </ul>
        </Show>
        <p class="palette__keys" aria-hidden="true">
          <span>
            <kbd>↑</kbd> <kbd>↓</kbd> move
          </span>
          <span>
            <kbd>⏎</kbd> open
          </span>
          <span>
            <kbd>esc</kbd> back to what you were doing
          </span>
        </p>
        <p class="visually-hidden" role="status">
          {shown().length === 1 ? "1 destination" : `${shown().length} destinations`}
        </p>
      </div>
    </div>
  );
}
