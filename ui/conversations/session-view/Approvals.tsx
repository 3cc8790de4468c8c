// What the agent waits for the user on: a tool to approve, questions to answer, a gate that needs
// a restart.
import { createSignal, For, Show } from "solid-js";
import type { SessionRecord } from "../../core/session-model";

type PendingPermission = NonNullable<SessionRecord["pendingPermission"]>;
type PendingQuestion = NonNullable<SessionRecord["pendingQuestion"]>;

/**
 * "Approve tool …" with Approve and Deny; `refusal` says why the user may not approve. One
 * decision at a time: both buttons wait while it is on its way.
 */
export function ApprovalCard(props: {
  prompt: PendingPermission;
  refusal: string | null;
  allowed: boolean;
  busy: boolean;
  onDecide: (decision: "allow" | "deny") => Promise<unknown>;
}) {
  const [deciding, setDeciding] = createSignal(false);
  const disabled = () => !props.allowed || props.busy || deciding();
  const decide = (decision: "allow" | "deny") => {
    if (disabled()) return;
    setDeciding(true);
    void props.onDecide(decision).finally(() => setDeciding(false));
  };
  return (
    <div class="sv-prompt" role="group" aria-labelledby="approval-title" data-testid="approval-prompt">
      <p class="sv-prompt__title" id="approval-title">
        Approve tool <span class="mono">{props.prompt.tool}</span>
      </p>
      <Show when={props.prompt.detail}>
        <pre class="sv-prompt__detail mono" tabindex="0" aria-label="What it runs">
          {props.prompt.detail}
        </pre>
      </Show>
      <Show when={props.prompt.note}>
        <p class="hint">{props.prompt.note}</p>
      </Show>
      <Show when={props.refusal}>{(why) => <p class="hint">{why()}</p>}</Show>
      <div class="sv-prompt__actions">
        <button type="button" class="btn btn--primary" disabled={disabled()} onClick={() => decide("allow")}>
          Approve
        </button>
        <button type="button" class="btn" disabled={disabled()} onClick={() => decide("deny")}>
          Deny
        </button>
      </div>
    </div>
  );
}

/** "Answer": a button per option of a single-select question, checkboxes and "Send answers" for multi-select ones. */
export function QuestionCard(props: {
  prompt: PendingQuestion;
  allowed: boolean;
  busy: boolean;
  isChosen: (question: string, label: string) => boolean;
  onToggle: (question: string, label: string, on: boolean) => void;
  onAnswer: (answers: Record<string, string>) => void;
  onSendChosen: () => void;
}) {
  const disabled = () => !props.allowed || props.busy;
  return (
    <div class="sv-prompt" role="group" aria-labelledby="question-title" data-testid="question-prompt">
      <p class="sv-prompt__title" id="question-title">
        Answer
      </p>
      <For each={props.prompt.questions}>
        {(item) => (
          <fieldset class="sv-question">
            <legend>{item.question}</legend>
            <Show
              when={item.multiSelect}
              fallback={
                <div class="sv-options">
                  <For each={item.options}>
                    {(option) => (
                      <button
                        type="button"
                        class="btn sv-option"
                        title={option.description}
                        disabled={disabled()}
                        onClick={() => props.onAnswer({ [item.question]: option.label })}
                      >
                        <span>{option.label}</span>
                        <Show when={option.description}>
                          <span class="hint">{option.description}</span>
                        </Show>
                      </button>
                    )}
                  </For>
                </div>
              }
            >
              <For each={item.options}>
                {(option) => (
                  <label class="sv-check">
                    <input
                      type="checkbox"
                      checked={props.isChosen(item.question, option.label)}
                      onChange={(event) => props.onToggle(item.question, option.label, event.currentTarget.checked)}
                    />
                    <span>{option.label}</span>
                    <Show when={option.description}>
                      <span class="hint">{option.description}</span>
                    </Show>
                  </label>
                )}
              </For>
            </Show>
          </fieldset>
        )}
      </For>
      <Show when={props.prompt.questions.some((item) => item.multiSelect)}>
        <div class="sv-prompt__actions">
          <button type="button" class="btn btn--primary" disabled={disabled()} onClick={() => props.onSendChosen()}>
            Send answers
          </button>
        </div>
      </Show>
    </div>
  );
}

/** The offer to restart a session whose agent refused a gate that can only be set at the start. */
export function RestartOffer(props: { gate: string; disabled: boolean; restarting: boolean; onRestart: () => void }) {
  return (
    <div class="sv-prompt sv-restart">
      <p>{props.gate} can only be set when a session starts.</p>
      <button type="button" class="btn" disabled={props.disabled} onClick={() => props.onRestart()}>
        {props.restarting ? "Restarting…" : `Restart with ${props.gate}`}
      </button>
    </div>
  );
}
