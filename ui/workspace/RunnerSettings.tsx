// Settings → Runner & appearance: theme, launch at login, what notifications show, the
// workspace's runner auto-update switch, and the runner's work folder (saved, then the runner
// restarts to use it).
import { createMemo, For, onMount, Show } from "solid-js";
import { activeFolders, createRunnerSettings, DEFAULT_WORK_DIR, type RunnerSettingsState } from "../core/runner-settings";
import { useStores } from "./stores-context";
import { type Theme } from "../core/theme";
import { ATTENTION_TEXTS } from "../core/attention-texts";
import { SwitchRow } from "./SwitchRow";
import { useCell } from "./use-cell";

const THEME_CHOICES: ReadonlyArray<{ value: Theme; label: string }> = [
  { value: "system", label: "System" },
  { value: "light", label: "Light" },
  { value: "dark", label: "Dark" },
];

const BUSY_TITLE = "A change is being made — wait for it to finish.";
const LOADING_TITLE = "Reading the stored settings…";

export function RunnerSettings() {
  const model = createRunnerSettings();
  const state = useCell(model.state);
  const { runner, settings } = useStores();
  const reported = useCell(runner.runnerWorkDir);
  const chosenTheme = useCell(settings.theme);
  const notificationDetails = useCell(settings.notificationDetails);
  const folders = createMemo(() => activeFolders(reported(), state().workDir));
  const locked = () => !state().loaded || state().saving;
  const lockedTitle = () => (state().saving ? "Saving…" : !state().loaded ? LOADING_TITLE : undefined);

  onMount(() => {
    void model.load();
    void settings.loadNotificationDetails();
  });

  // The view's one error line, shown beside the control whose change failed.
  const ErrorLine = (props: { at: RunnerSettingsState["errorAt"] }) => (
    <Show when={state().errorAt === props.at && state().error}>
      {(message) => (
        <p class="error-line" role="alert" data-testid="settings-error">
          {message()}
        </p>
      )}
    </Show>
  );

  return (
    <div class="runner-settings" data-testid="settings">
      <section class="settings-group" aria-labelledby="settings-appearance">
        <h3 class="settings-group__title" id="settings-appearance">
          Appearance
        </h3>
        <p class="settings__text settings__text--muted">Tarvel follows your system appearance unless you pin a theme here.</p>
        <div class="settings-line">
          <span class="settings-line__label">
            Theme
          </span>
          <div class="segmented" role="radiogroup" aria-label="Theme">
            <For each={THEME_CHOICES}>
              {(choice) => (
                <label class="segmented__option" classList={{ on: chosenTheme() === choice.value }} data-testid={`settings-theme-${choice.value}`}>
                  <input
                    type="radio"
                    name="settings-theme"
                    class="visually-hidden"
                    value={choice.value}
                    checked={chosenTheme() === choice.value}
                    onChange={() => void settings.saveTheme(choice.value)}
                  />
                  {choice.label}
                </label>
              )}
            </For>
          </div>
        </div>
      </section>

      <section class="settings-group" aria-labelledby="settings-startup">
        <h3 class="settings-group__title" id="settings-startup">
          Startup
        </h3>
        <p class="settings__text settings__text--muted">Keep Tarvel's runner online without opening the app.</p>
        <SwitchRow
          label="Launch Tarvel at login"
          description="Start Tarvel automatically when you sign in, so the runner is ready to take jobs. It opens to the menu bar."
          checked={state().launchAtLogin}
          disabled={state().launchBusy}
          title={BUSY_TITLE}
          testId="settings-launch-at-login"
          onChange={(next) => void model.setLaunchAtLogin(next)}
        />
        <ErrorLine at="startup" />
      </section>

      <section class="settings-group" aria-labelledby="settings-notifications">
        <h3 class="settings-group__title" id="settings-notifications">
          {ATTENTION_TEXTS.notificationsHeading}
        </h3>
        <SwitchRow
          label={ATTENTION_TEXTS.detailsSwitch}
          description={ATTENTION_TEXTS.detailsSwitchHint}
          checked={notificationDetails()}
          testId="settings-notification-details"
          onChange={(next) => void settings.setNotificationDetails(next)}
        />
      </section>

      <section class="settings-group" aria-labelledby="settings-updates">
        <h3 class="settings-group__title" id="settings-updates">
          Updates
        </h3>
        <p class="settings__text settings__text--muted">
          Runners enrolled with your Tarvel server check it every few hours and install a newer version of themselves. Without this, a
          machine keeps running whatever version it was set up with.
        </p>
        <SwitchRow
          label="Keep runners up to date automatically"
          description="Applies to every runner in your workspace, not just this machine — changing it needs admin rights. A runner never updates in the middle of a job, and never downgrades itself."
          checked={state().autoUpdate}
          disabled={state().autoUpdateBusy}
          title={BUSY_TITLE}
          testId="settings-auto-update"
          onChange={(next) => void model.setAutoUpdate(next)}
        />
        <p class="hint">Tarvel's own built-in runner updates with the app itself, so this setting doesn't apply to it.</p>
        <Show when={state().autoUpdateError}>
          {(message) => (
            <p class="error-line" role="alert" data-testid="settings-auto-update-error">
              {message()}
            </p>
          )}
        </Show>
      </section>

      <section class="settings-group" aria-labelledby="settings-workdir">
        <h3 class="settings-group__title" id="settings-workdir">
          Work directory
        </h3>
        <p class="settings__text settings__text--muted">
          Where Tarvel checks out repositories for code jobs on this machine, and where a shell command runs when it isn't given a folder
          of its own. Leave empty to use the default, <code>~/.tarvel</code>.
        </p>
        <form
          class="settings-workdir"
          onSubmit={(event) => {
            event.preventDefault();
            void model.save();
          }}
        >
          <div class="field">
            <label class="field__label" for="settings-workdir">
              Work directory path
            </label>
            <span class="settings-workdir__pick">
              <input
                id="settings-workdir"
                class="input mono"
                type="text"
                placeholder={DEFAULT_WORK_DIR}
                spellcheck={false}
                autocomplete="off"
                value={state().workDir}
                disabled={locked()}
                title={lockedTitle()}
                data-testid="settings-workdir-input"
                onInput={(event) => model.setWorkDir(event.currentTarget.value)}
              />
              <button
                class="btn"
                type="button"
                aria-label="Browse for the work directory"
                title={model.canBrowse ? (lockedTitle() ?? "Choose a folder") : "Choosing a folder needs the desktop app — type the path instead."}
                disabled={locked() || !model.canBrowse}
                data-testid="settings-workdir-browse"
                onClick={() => void model.browse()}
              >
                Browse…
              </button>
            </span>
          </div>
          <SwitchRow
            label="Keep checkouts after a job finishes"
            description="Leave each checkout on disk so you can inspect it. Off = clean up when the job ends."
            checked={state().keepWorkDir}
            disabled={locked()}
            title={lockedTitle()}
            testId="settings-keep-workdir"
            onChange={(next) => model.setKeepWorkDir(next)}
          />
          <dl class="settings-readouts">
            <div class="settings-readouts__row">
              <dt>Code jobs check out in</dt>
              <dd class="mono" data-testid="settings-code-folder" data-reported={reported() !== null}>
                {folders().code}
              </dd>
            </div>
            <div class="settings-readouts__row">
              <dt>Shell jobs run in</dt>
              <dd class="mono" data-testid="settings-shell-folder">
                {folders().shell}
              </dd>
            </div>
          </dl>
          <p class="hint">Changing the work directory requires a runner restart to take effect — saving restarts it for you.</p>
          <div class="settings-workdir__actions">
            <button class="btn btn--primary" type="submit" disabled={locked()} title={lockedTitle()} data-testid="settings-save">
              {state().saving ? "Saving…" : "Save"}
            </button>
            <Show when={state().savedNote}>
              {(note) => (
                <span class="settings-workdir__note" role="status" data-testid="settings-saved-note">
                  {note()}
                </span>
              )}
            </Show>
          </div>
          <ErrorLine at="workdir" />
        </form>
      </section>
    </div>
  );
}
