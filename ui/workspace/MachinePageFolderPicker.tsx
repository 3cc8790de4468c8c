// The folder a new session starts in: this machine's folder dialog, or a browser of the folders
// the machine's runner lists.
import { createEffect, createMemo, createSignal, For, on, onCleanup, Show, untrack } from "solid-js";
import { loadConnection } from "../core/connection";
import { dialog } from "../core/facilities";
import { FolderPicker, visibleRows } from "../core/folder-picker";
import { remoteListDir } from "../core/remote-control";
import { SessionClient } from "../core/server-client";
import { useCell } from "./use-cell";

export function createFolderPicker(runnerId: string | null, thisMachine: boolean): FolderPicker {
  const picker = new FolderPicker({
    runnerId,
    thisMachine,
    listDir: async (path, signal) => remoteListDir(new SessionClient(await loadConnection()), runnerId ?? "", path, signal),
    chooseFolder: async (start) => (await dialog()).openFolder({ title: "Choose the session's folder", ...(start ? { defaultPath: start } : {}) }),
  });
  onCleanup(() => picker.dispose());
  return picker;
}

export function FolderPickerView(props: { picker: FolderPicker; disabled: boolean; hasRunner: boolean }) {
  const state = useCell(untrack(() => props.picker.picker));
  const busy = () => state().loading;
  // A folder may hold thousands of folders: only the rows in view (and a few around) are drawn.
  let list: HTMLUListElement | undefined;
  const [scrollTop, setScrollTop] = createSignal(0);
  const inView = createMemo(() => visibleRows(state().listing?.entries ?? [], scrollTop()));
  createEffect(
    on(
      () => state().listing,
      () => {
        if (list) list.scrollTop = 0;
        setScrollTop(0);
      },
    ),
  );
  const chooseTitle = () =>
    !props.hasRunner ? "This machine has no runner id yet" : props.disabled ? "Wait for the session to start" : undefined;

  return (
    <div class="fp" data-testid="folder-picker">
      <div class="fp__row">
        <span class="fp__label">Folder</span>
        <Show when={state().value} fallback={<span class="fp__none">Runner's own fresh folder</span>}>
          {(value) => (
            <>
              <span class="fp__chosen mono" data-testid="folder-chosen" title={value()}>
                {value()}
              </span>
              <button type="button" class="btn btn--quiet" data-testid="folder-clear" disabled={props.disabled} onClick={() => props.picker.clear()}>
                Clear
              </button>
            </>
          )}
        </Show>
        <button
          type="button"
          class="btn"
          data-testid="folder-choose"
          disabled={props.disabled || !props.hasRunner || busy()}
          title={chooseTitle()}
          onClick={() => void props.picker.choose()}
        >
          {state().value ? "Change…" : "Choose…"}
        </button>
      </div>
      <Show when={state().open}>
        <div class="fp__browser" aria-busy={busy()}>
          <div class="fp__bar">
            <button
              type="button"
              class="btn"
              data-testid="folder-up"
              disabled={busy() || !state().listing?.parent}
              onClick={() => void props.picker.up()}
            >
              ↑ Up
            </button>
            <span class="fp__here mono" data-testid="folder-here" title={state().listing?.path}>
              {state().listing?.path || "…"}
            </span>
          </div>
          <div class="fp__bar">
            <input
              class="input mono fp__path"
              data-testid="folder-path"
              aria-label="Folder path"
              value={state().input}
              disabled={busy()}
              onInput={(event) => props.picker.setInput(event.currentTarget.value)}
              onKeyDown={(event) => {
                if (event.key === "Enter") {
                  event.preventDefault();
                  void props.picker.go();
                }
              }}
            />
            <button type="button" class="btn" data-testid="folder-go" disabled={busy()} onClick={() => void props.picker.go()}>
              Go
            </button>
          </div>
          <Show
            when={state().error}
            fallback={
              <Show when={(state().listing?.entries.length ?? 0) > 0} fallback={<p class="fp__empty">No folders in here.</p>}>
                <ul class="fp__entries" aria-label="Folders" ref={list} onScroll={(event) => setScrollTop(event.currentTarget.scrollTop)}>
                  <li class="fp__spacer" aria-hidden="true" style={{ height: `${inView().before}px` }} />
                  <For each={inView().rows}>
                    {(entry) => (
                      <li>
                        <button
                          type="button"
                          class={entry.hidden ? "fp-entry hidden-dir" : "fp-entry"}
                          data-testid={`folder-entry-${entry.name}`}
                          disabled={busy()}
                          onClick={() => void props.picker.enter(entry.name)}
                        >
                          <span aria-hidden="true">▸</span>
                          <span class="fp-entry__name">{entry.name}</span>
                        </button>
                      </li>
                    )}
                  </For>
                  <li class="fp__spacer" aria-hidden="true" style={{ height: `${inView().after}px` }} />
                </ul>
              </Show>
            }
          >
            {(message) => (
              <p class="error-line" role="alert" data-testid="folder-error">
                {message()}
              </p>
            )}
          </Show>
          <div class="fp__actions">
            <button type="button" class="btn btn--primary" data-testid="folder-use" disabled={busy()} onClick={() => props.picker.use()}>
              Use this folder
            </button>
            <button type="button" class="btn" disabled={busy()} onClick={() => props.picker.cancel()}>
              Cancel
            </button>
          </div>
        </div>
      </Show>
    </div>
  );
}
