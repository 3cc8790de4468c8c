// The machine page's "New session" form: task, folder, agent and gate.
import { createMemo, createSignal, For, Show, untrack } from "solid-js";
import { errorText } from "../core/native";
import { startNewSession } from "../core/new-session";
import { agentChoices, chosenAgent, gateChoices } from "../core/new-session-form";
import type { MachineGroup } from "../core/threads";
import { createFolderPicker, FolderPickerView } from "./MachinePageFolderPicker";
import { useStores } from "./stores-context";

export function NewSessionForm(props: { group: MachineGroup; onStarted: (id: string) => void }) {
  const stores = useStores();
  // The page is made for one machine: its id and place do not change while it lives.
  const runnerId = untrack(() => props.group.id);
  const picker = createFolderPicker(runnerId, untrack(() => props.group.thisMachine));
  const [task, setTask] = createSignal("");
  const [agentChoice, setAgentChoice] = createSignal<string | null>(null);
  const [gate, setGate] = createSignal("");
  const [starting, setStarting] = createSignal(false);
  const [error, setError] = createSignal<string | null>(null);
  const agents = createMemo(() => agentChoices(props.group.tools));
  const agent = () => chosenAgent(agentChoice(), agents());

  const start = async () => {
    if (starting() || task().trim() === "" || !runnerId) return;
    setStarting(true);
    setError(null);
    try {
      const id = await startNewSession(stores.sessions, {
        task: task(),
        runnerId,
        permissionMode: gate(),
        cwd: picker.picker.get().value,
        harness: agent(),
      });
      setTask("");
      props.onStarted(id);
    } catch (reason) {
      setError(errorText(reason));
    } finally {
      setStarting(false);
    }
  };

  return (
    <section class="mp-section" aria-labelledby="mp-new-title">
      <h2 class="mp-section__title" id="mp-new-title">
        New session
      </h2>
      <form
        class="mp-new"
        onSubmit={(event) => {
          event.preventDefault();
          void start();
        }}
      >
        <textarea
          class="input mp-new__task"
          rows={2}
          data-testid="new-session-task"
          aria-label={`Task for a new session on ${props.group.name}`}
          placeholder="What should the agent do on this machine?"
          value={task()}
          disabled={starting()}
          onInput={(event) => setTask(event.currentTarget.value)}
          onKeyDown={(event) => {
            if (event.key === "Enter" && (event.ctrlKey || event.metaKey)) {
              event.preventDefault();
              void start();
            }
          }}
        />
        <FolderPickerView picker={picker} disabled={starting()} hasRunner={Boolean(runnerId)} />
        <div class="mp-new__row">
          <button
            type="submit"
            class="btn btn--primary"
            data-testid="new-session-start"
            disabled={starting() || task().trim() === "" || !runnerId}
            title={task().trim() === "" ? "Write a task first" : undefined}
          >
            {starting() ? "Starting…" : "Start session"}
          </button>
          <Show when={agents().length > 1}>
            <label class="mp-new__pick">
              <span>agent</span>
              <select
                class="input"
                data-testid="new-session-harness"
                disabled={starting()}
                onChange={(event) => setAgentChoice(event.currentTarget.value)}
              >
                <For each={agents()}>
                  {(choice) => (
                    <option value={choice.value} selected={choice.value === agent()}>
                      {choice.label}
                    </option>
                  )}
                </For>
              </select>
            </label>
          </Show>
          <label class="mp-new__pick">
            <span>gate</span>
            <select
              class="input"
              data-testid="new-session-gate"
              disabled={starting()}
              onChange={(event) => setGate(event.currentTarget.value)}
            >
              <For each={gateChoices}>
                {(choice) => (
                  <option value={choice.value} title={choice.title} selected={choice.value === gate()}>
                    {choice.label}
                  </option>
                )}
              </For>
            </select>
          </label>
        </div>
        <Show when={error()}>
          {(message) => (
            <p class="error-line" role="alert" data-testid="new-session-error">
              {message()}
            </p>
          )}
        </Show>
      </form>
    </section>
  );
}
