// Go anywhere: every thread, machine and page, filtered as the user types, driven by the keyboard.
// Focus stays in the input; the active row is named by aria-activedescendant. A workspace may
// have hundreds of destinations, so only the rows in view (and a few either side) are drawn.
import { createEffect, createMemo, createSelector, createSignal, For, onCleanup, onMount, Show } from "solid-js";
import type { Stores } from "../core/stores";
import { useStores } from "./stores-context";
import { filterPalette, paletteEntries, type PaletteEntry } from "../core/palette";
import { landInContent } from "./landing";
import { useCell } from "./use-cell";
import "./palette.css";

/** Every row is this tall (see .palette__row), and the list's padding is above the first. */
const ROW_PX = 32;
const LIST_PAD_PX = 4;
const OVERSCAN = 8;

function perform(stores: Stores, entry: PaletteEntry) {
  stores.navigation.setPaletteOpen(false);
  const action = entry.action;
  if (action.kind === "thread") stores.navigation.selectThread(action.id);
  else if (action.kind === "machine") {
    const group = stores.machines.machineGroups.get().find((g) => g.id === action.id);
    if (group) stores.navigation.openMachine(group);
  } else if (action.page === "inbox") stores.navigation.openPage("inbox");
  else stores.navigation.openPage("settings", action.section ?? null);
}

/** The settings section an entry opens, if any. */
function sectionOf(entry: PaletteEntry): string | null {
  const action = entry.action;
  return action.kind === "page" && action.page === "settings" ? (action.section ?? null) : null;
}

export function Palette() {
  const stores = useStores();
  const list = useCell(stores.machines.threads);
  const groups = useCell(stores.machines.machineGroups);
  const unread = useCell(stores.inbox.inboxUnread);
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

  const [scrollTop, setScrollTop] = createSignal(0);
  const [viewHeight, setViewHeight] = createSignal(window.innerHeight);
  const from = () => Math.max(0, Math.floor((scrollTop() - LIST_PAD_PX) / ROW_PX) - OVERSCAN);
  const to = () => Math.min(shown().length, Math.ceil((scrollTop() + viewHeight()) / ROW_PX) + OVERSCAN);
  const drawn = createMemo(() => shown().slice(from(), to()));
  const positions = createMemo(() => new Map(shown().map((entry, index) => [entry, index])));
  const indexOf = (entry: PaletteEntry) => positions().get(entry) ?? 0;

  // Keeps the active row in view, so the row aria-activedescendant names is always drawn.
  createEffect(() => {
    const index = activeIndex();
    if (!listbox) return;
    const top = LIST_PAD_PX + index * ROW_PX;
    if (top < listbox.scrollTop) listbox.scrollTop = top - LIST_PAD_PX;
    else if (top + ROW_PX > listbox.scrollTop + listbox.clientHeight) listbox.scrollTop = top + ROW_PX + LIST_PAD_PX - listbox.clientHeight;
    setScrollTop(listbox.scrollTop);
  });

  // Closed by choosing an entry, focus goes to the place chosen; otherwise back where it was
  // (or, when that is gone, to the place shown).
  let chosen: { section: string | null } | null = null;
  const go = (entry: PaletteEntry) => {
    chosen = { section: sectionOf(entry) };
    perform(stores, entry);
  };
  onMount(() => input?.focus());
  onCleanup(() => {
    if (chosen === null && returnTo?.isConnected) returnTo.focus();
    else landInContent(chosen?.section ?? null);
  });
  const resized = new ResizeObserver(() => listbox && setViewHeight(listbox.clientHeight));
  onCleanup(() => resized.disconnect());

  const close = () => stores.navigation.setPaletteOpen(false);
  const onKeyDown = (event: KeyboardEvent) => {
    const last = shown().length - 1;
    if (event.key === "Escape") close();
    else if (event.key === "ArrowDown") setActive(Math.min(activeIndex() + 1, Math.max(last, 0)));
    else if (event.key === "ArrowUp") setActive(Math.max(activeIndex() - 1, 0));
    else if (event.key === "Enter") {
      const entry = activeEntry();
      if (entry) go(entry);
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
          <ul
            class="palette__list"
            id="palette-list"
            role="listbox"
            aria-label="Destinations"
            ref={(el) => {
              listbox = el;
              resized.observe(el);
            }}
            onScroll={(event) => setScrollTop(event.currentTarget.scrollTop)}
          >
            {/* The rows not drawn keep their place, so the scroll bar is the whole list's. */}
            <li class="palette__spacer" role="presentation" aria-hidden="true" style={{ height: `${from() * ROW_PX}px` }} />
            <For each={drawn()}>
              {(entry) => (
                <li
                  id={`pal-${entry.id}`}
                  class="palette__row palette-row"
                  classList={{ active: isActive(indexOf(entry)) }}
                  role="option"
                  aria-selected={isActive(indexOf(entry))}
                  aria-setsize={shown().length}
                  aria-posinset={indexOf(entry) + 1}
                  data-testid="palette-row"
                  onMouseMove={() => setActive(indexOf(entry))}
                  onClick={() => go(entry)}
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
            <li class="palette__spacer" role="presentation" aria-hidden="true" style={{ height: `${(shown().length - to()) * ROW_PX}px` }} />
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
