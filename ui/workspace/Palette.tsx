// Go anywhere: a filtered list of the workspace's threads, machines and pages.
import { createMemo, createSignal, For, onCleanup, onMount, Show } from "solid-js";
import { closePage, openMachine, openPage, selectThread, setPaletteOpen } from "../core/navigation";
import { machineGroups, threads } from "../core/threads";
import { useCell } from "./use-cell";

interface Entry {
  id: string;
  title: string;
  detail: string;
  go: () => void;
}

export function Palette() {
  const list = useCell(threads);
  const groups = useCell(machineGroups);
  const [query, setQuery] = createSignal("");
  const [active, setActive] = createSignal(0);
  let input: HTMLInputElement | undefined;
  const returnTo = document.activeElement instanceof HTMLElement ? document.activeElement : null;

  const entries = createMemo<Entry[]>(() => [
    ...list().map((thread) => ({
      id: `thread-${thread.id}`,
      title: thread.title,
      detail: thread.kind === "chat" ? "Assistant" : (thread.runnerName ?? "This machine"),
      go: () => selectThread(thread.id),
    })),
    ...groups()
      .filter((group) => group.id !== null)
      .map((group) => ({ id: `machine-${group.id}`, title: group.name, detail: "Machine", go: () => openMachine(group) })),
    { id: "page-inbox", title: "Inbox", detail: "Page", go: () => openPage("inbox") },
    { id: "page-settings", title: "Settings", detail: "Page", go: () => openPage("settings") },
  ]);
  const shown = createMemo(() => {
    const words = query().toLowerCase().split(/\s+/).filter(Boolean);
    return entries().filter((entry) => words.every((word) => `${entry.title} ${entry.detail}`.toLowerCase().includes(word)));
  });

  const close = () => setPaletteOpen(false);
  const choose = (entry: Entry | undefined) => {
    if (!entry) return;
    if (entry.id.startsWith("thread-")) closePage();
    entry.go();
    close();
  };

  onMount(() => input?.focus());
  onCleanup(() => returnTo?.focus());

  const onKeyDown = (event: KeyboardEvent) => {
    const count = shown().length;
    if (event.key === "Escape") close();
    else if (event.key === "ArrowDown" && count > 0) setActive((active() + 1) % count);
    else if (event.key === "ArrowUp" && count > 0) setActive((active() - 1 + count) % count);
    else if (event.key === "Enter") choose(shown()[active()]);
    else return;
    event.preventDefault();
  };

  return (
    <div class="overlay" data-testid="palette">
      <button class="overlay__scrim" type="button" tabIndex={-1} aria-label="Close" onClick={close} />
      <div class="palette" role="dialog" aria-modal="true" aria-label="Go anywhere">
        <input
          ref={input}
          class="palette__input"
          type="text"
          role="combobox"
          aria-expanded="true"
          aria-controls="palette-list"
          aria-activedescendant={shown()[active()] ? `palette-${shown()[active()]?.id}` : undefined}
          aria-label="Go to a conversation, machine, or page"
          placeholder="Go to a conversation, machine, or page…"
          value={query()}
          onInput={(event) => {
            setQuery(event.currentTarget.value);
            setActive(0);
          }}
          onKeyDown={onKeyDown}
        />
        <ul class="palette__list" id="palette-list" role="listbox" aria-label="Places">
          <For each={shown()}>
            {(entry, index) => (
              <li
                id={`palette-${entry.id}`}
                class="palette__row"
                role="option"
                aria-selected={index() === active()}
                onMouseMove={() => setActive(index())}
                onClick={() => choose(entry)}
              >
                <span class="palette__title">{entry.title}</span>
                <span class="palette__detail">{entry.detail}</span>
              </li>
            )}
          </For>
        </ul>
        <Show when={shown().length === 0}>
          <p class="palette__empty">Nothing matches “{query()}”.</p>
        </Show>
        <p class="visually-hidden" role="status">
          {shown().length} results
        </p>
      </div>
    </div>
  );
}
