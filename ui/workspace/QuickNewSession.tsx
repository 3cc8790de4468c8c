// The sidebar's quick "New session" on the machine in scope.
import { createSignal, Show } from "solid-js";
import { startNewSession } from "../core/new-session";
import { useStores } from "./stores-context";
import { useCell } from "./use-cell";

function messageOf(reason: unknown): string {
  return reason instanceof Error ? reason.message : String(reason);
}

export function QuickNewSession() {
  const stores = useStores();
  const runner = useCell(stores.machines.scopedRunner);
  const [open, setOpen] = createSignal(false);
  const [task, setTask] = createSignal("");
  const [busy, setBusy] = createSignal(false);
  const [error, setError] = createSignal<string | null>(null);
  const name = () => runner()?.name ?? "";

  const cancel = () => {
    setOpen(false);
    setTask("");
    setError(null);
  };

  const start = async () => {
    const target = runner();
    if (busy() || task().trim() === "" || !target?.id) return;
    setBusy(true);
    setError(null);
    try {
      const id = await startNewSession(stores.sessions, { task: task(), runnerId: target.id });
      setTask("");
      setOpen(false);
      // Its thread shows as soon as the lists know the session (it is pinned to its machine).
      stores.navigation.selectThread(id);
    } catch (reason) {
      setError(messageOf(reason));
    } finally {
      setBusy(false);
    }
  };

  return (
    <div class="quick-new" data-testid="scoped-new-session">
      <Show
        when={open()}
        fallback={
          <button
            type="button"
            class="btn quick-new__open"
            data-testid="scoped-new-session-open"
            disabled={!runner()}
            onClick={() => setOpen(true)}
          >
            <span aria-hidden="true">+</span>
            <span class="quick-new__label">{runner() ? `New session on ${name()}` : "No machine in scope"}</span>
          </button>
        }
      >
        <textarea
          class="input quick-new__task"
          rows={2}
          data-testid="scoped-new-session-task"
          placeholder={`What should the agent do on ${name()}?`}
          aria-label={`Task for a new session on ${name()}`}
          value={task()}
          ref={(el) => queueMicrotask(() => el.focus())}
          onInput={(event) => setTask(event.currentTarget.value)}
          onKeyDown={(event) => {
            if (event.key === "Enter" && !event.shiftKey) {
              event.preventDefault();
              void start();
            } else if (event.key === "Escape") {
              event.preventDefault();
              event.stopPropagation();
              cancel();
            }
          }}
        />
        <div class="quick-new__actions">
          <button
            type="button"
            class="btn btn--primary"
            data-testid="scoped-new-session-start"
            disabled={busy() || task().trim() === "" || !runner()?.id}
            onClick={() => void start()}
          >
            {busy() ? "Starting…" : "Start"}
          </button>
          <button type="button" class="btn" disabled={busy()} onClick={cancel}>
            Cancel
          </button>
        </div>
        <Show when={error()}>
          {(message) => (
            <p class="error-line" role="alert">
              {message()}
            </p>
          )}
        </Show>
      </Show>
    </div>
  );
}
