// Controls of another machine of the user: its Claude sign-in, its runner's update and its
// session defaults, all carried out through the server.
import { For, onCleanup, onMount, Show, untrack } from "solid-js";
import type { ServerConnection } from "../core/connection";
import { BUSY_LABELS, RemoteMachine, type RemoteAction } from "../core/remote-machine";
import { SessionClient } from "../core/server-client";
import { permissionModeLabels, permissionModes } from "../core/session-model";
import { useCell } from "./use-cell";

const EFFORTS = ["low", "medium", "high"].map((effort) => ({ value: effort, label: effort }));
const GATES = permissionModes.map((mode) => ({ value: mode, label: permissionModeLabels[mode] }));

/** A session default of the machine: "Workspace default" (empty) or one of the choices. */
function DefaultSelect(props: {
  label: string;
  testId: string;
  choices: ReadonlyArray<{ value: string; label: string }>;
  current: string;
  onChange: (value: string) => Promise<void>;
}) {
  let select: HTMLSelectElement | undefined;
  return (
    <label class="field">
      <span class="field__label">{props.label}</span>
      <select
        class="input"
        data-testid={props.testId}
        ref={select}
        onChange={async (event) => {
          await props.onChange(event.currentTarget.value);
          // A refused change shows the default the machine still has.
          if (select) select.value = props.current;
        }}
      >
        <option value="" selected={props.current === ""}>
          Workspace default
        </option>
        <For each={props.choices}>
          {(choice) => (
            <option value={choice.value} selected={props.current === choice.value}>
              {choice.label}
            </option>
          )}
        </For>
      </select>
    </label>
  );
}

export function MachineControls(props: { runnerId: string; name: string; connection: ServerConnection }) {
  // Made for one connection: the page makes these anew when the connection changes.
  const controls = untrack(
    () => new RemoteMachine({ runnerId: props.runnerId, client: new SessionClient(props.connection), connection: props.connection }),
  );
  onCleanup(() => controls.dispose());
  onMount(() => void controls.loadDefaults());
  const state = useCell(controls.controls);
  const busy = () => state().busy !== null;
  const label = (action: RemoteAction, rest: string) => (state().busy === action ? BUSY_LABELS[action] : rest);
  const authText = () => (state().signedIn === null ? "not checked" : state().signedIn ? "signed in" : "signed out");

  return (
    <section class="mp-section rmc" data-testid="remote-machine-controls" aria-label={`Controls for ${props.name}`}>
      <h2 class="mp-section__title">Machine controls</h2>
      <div class="rmc__row">
        <span class="rmc__key">Claude sign-in</span>
        <span class="rmc__state" data-testid="rmc-auth" data-state={state().signedIn === null ? "unknown" : state().signedIn ? "in" : "out"}>
          {authText()}
        </span>
        <span class="rmc__buttons">
          <button type="button" class="btn" data-testid="rmc-check" disabled={busy()} onClick={() => void controls.check()}>
            {label("check", "Check")}
          </button>
          <button type="button" class="btn" data-testid="rmc-signin" disabled={busy()} onClick={() => void controls.signIn()}>
            {label("signin", "Sign in")}
          </button>
          <button type="button" class="btn" data-testid="rmc-signout" disabled={busy()} onClick={() => void controls.signOut()}>
            {label("signout", "Sign out")}
          </button>
        </span>
      </div>
      <Show when={state().loginUrl}>
        {(url) => (
          <form
            class="rmc__login"
            onSubmit={(event) => {
              event.preventDefault();
              void controls.submit();
            }}
          >
            <a class="rmc__link mono" data-testid="rmc-login" href={url()} target="_blank" rel="noopener noreferrer">
              {url()}
            </a>
            <input
              class="input mono"
              data-testid="rmc-code"
              placeholder="Paste the code"
              aria-label={`Sign-in code for ${props.name}`}
              value={state().code}
              onInput={(event) => controls.setCode(event.currentTarget.value)}
            />
            <button type="submit" class="btn btn--primary" data-testid="rmc-submit" disabled={busy() || state().code.trim() === ""}>
              {label("submit", "Finish sign-in")}
            </button>
          </form>
        )}
      </Show>
      <div class="rmc__row">
        <span class="rmc__key">Runner version</span>
        <span class="rmc__buttons">
          <button type="button" class="btn" data-testid="rmc-update" disabled={busy()} onClick={() => void controls.update()}>
            {label("update", "Update now")}
          </button>
        </span>
      </div>
      <p class="rmc__note" data-testid="rmc-note" role="status">
        {state().note ?? ""}
      </p>
      <Show when={state().error}>
        {(message) => (
          <p class="error-line" role="alert" data-testid="rmc-error">
            {message()}
          </p>
        )}
      </Show>

      <h3 class="rmc__subtitle">Session defaults on this machine</h3>
      <p class="hint">
        What sessions here start as. Blank inherits the workspace — a scratch box can sit at a looser gate than a machine holding production
        credentials.
      </p>
      <div class="rmc__defaults">
        <DefaultSelect
          label="Permission gate"
          testId="rmc-gate"
          choices={GATES}
          current={state().defaults.permissionMode ?? ""}
          onChange={(value) => controls.saveDefault("permissionMode", value)}
        />
        <DefaultSelect
          label="Effort"
          testId="rmc-effort"
          choices={EFFORTS}
          current={state().defaults.effort ?? ""}
          onChange={(value) => controls.saveDefault("effort", value)}
        />
      </div>
      <Show when={state().defaultsError}>
        {(message) => (
          <p class="error-line" role="alert" data-testid="rmc-defaults-error">
            {message()}
          </p>
        )}
      </Show>
    </section>
  );
}
