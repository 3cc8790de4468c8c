// An on/off switch with its label and a line that explains it: a button with role switch, so
// assistive technology reads its state from aria-checked and the label names it.
import { createUniqueId, Show } from "solid-js";

export function SwitchRow(props: {
  label: string;
  description?: string;
  checked: boolean;
  disabled?: boolean;
  /** Why the switch is disabled, when it is. */
  title?: string;
  testId: string;
  onChange: (next: boolean) => void;
}) {
  const id = createUniqueId();
  return (
    <div class="switch-row">
      <button
        type="button"
        role="switch"
        class="switch"
        id={`switch-${id}`}
        aria-checked={props.checked}
        aria-describedby={props.description ? `switch-${id}-description` : undefined}
        disabled={props.disabled}
        title={props.disabled ? props.title : undefined}
        data-testid={props.testId}
        onClick={() => props.onChange(!props.checked)}
      >
        <span class="switch__thumb" aria-hidden="true" />
      </button>
      <div class="switch-row__text">
        <label class="switch-row__label" for={`switch-${id}`}>
          {props.label}
        </label>
        <Show when={props.description}>
          <p class="hint" id={`switch-${id}-description`}>
            {props.description}
          </p>
        </Show>
      </div>
    </div>
  );
}
