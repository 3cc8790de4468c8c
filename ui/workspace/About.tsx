// Settings → About: the app's version, its update check and install, and links to the project.
import { Match, onMount, Show, Switch } from "solid-js";
import orbUrl from "../assets/tarvel-orb.svg";
import { createAbout, releaseNotes, updateStatus } from "../core/about";
import { PACKAGE_MANAGER_UPDATES } from "../core/app-update";
import { useCell } from "./use-cell";

export function About() {
  const model = createAbout();
  const state = useCell(model.state);
  const status = () => updateStatus(state());
  const failure = () => {
    const shown = status();
    return shown.kind === "error" ? shown.text : null;
  };
  const offered = () => {
    const shown = status();
    return shown.kind === "available" ? shown : null;
  };
  const links = () => {
    state(); // the links follow the version once it is known
    return model.links();
  };

  onMount(() => void model.start());

  return (
    <div class="about" data-testid="about">
      <div class="about__hero">
        <img class="orb orb--large" src={orbUrl} alt="" width="56" height="56" />
        <div class="about__identity">
          <p class="about__name">
            Tarvel <span class="about__version num" data-testid="about-version">{`v${state().version ?? "…"}`}</span>
          </p>
          <p class="settings__text settings__text--muted">
            Brindlex's runner companion — supervises the Tarvel runner on this machine, streams live job execution, and signs in your
            coding agents.
          </p>
        </div>
      </div>

      <section class="about-card" aria-labelledby="about-updates">
        <h3 class="about-card__title" id="about-updates">
          Updates
        </h3>
        <div class="about__status" role="status" data-testid="about-status">
          <Switch fallback={<span>Ready to check.</span>}>
            <Match when={status().kind === "checking"}>
              <span class="about__pulse" aria-hidden="true" />
              <span>Checking for updates…</span>
            </Match>
            <Match when={status().kind === "current"}>
              <span>You're on the latest version.</span>
            </Match>
            <Match when={failure()}>{(text) => <span class="about__error">{text()}</span>}</Match>
            <Match when={offered()}>
              {(update) => (
                <span>
                  <strong>v{update().version}</strong> is available.
                  <Show when={!update().installable}>
                    {" "}
                    <span class="about__hint" data-testid="about-package-manager">
                      {PACKAGE_MANAGER_UPDATES}
                    </span>
                  </Show>
                </span>
              )}
            </Match>
          </Switch>
        </div>
        <Show when={releaseNotes(status())}>
          {(notes) => (
            <details class="about__notes" data-testid="about-release-notes">
              <summary>Release notes</summary>
              <pre class="mono">{notes()}</pre>
            </details>
          )}
        </Show>
        <div class="about-card__actions">
          <Show when={offered()}>
            {(update) => (
              <>
                <Show when={update().installable}>
                  <button
                    class="btn btn--primary"
                    type="button"
                    disabled={state().installing}
                    title={state().installing ? "Tarvel relaunches when the update is installed." : undefined}
                    data-testid="about-install"
                    onClick={() => void model.install()}
                  >
                    {state().installing ? "Installing…" : "Download & install"}
                  </button>
                </Show>
                <button class="btn" type="button" data-testid="about-view-release" onClick={() => model.open(links().release(update().version))}>
                  View on GitHub ↗
                </button>
              </>
            )}
          </Show>
          <button
            class="btn"
            type="button"
            disabled={state().checking}
            title={state().checking ? "A check is running." : undefined}
            data-testid="about-check"
            onClick={() => void model.check()}
          >
            {state().checking ? "Checking…" : "Check again"}
          </button>
        </div>
      </section>

      <section class="about-card" aria-labelledby="about-links">
        <h3 class="about-card__title" id="about-links">
          Links
        </h3>
        <div class="about__links">
          <button class="btn btn--quiet" type="button" data-testid="about-link-releases" onClick={() => model.open(links().allReleases)}>
            All releases ↗
          </button>
          <button
            class="btn btn--quiet"
            type="button"
            disabled={links().thisVersion === null}
            title={links().thisVersion === null ? "Waiting for the app's version." : undefined}
            data-testid="about-link-this-release"
            onClick={() => {
              const url = links().thisVersion;
              if (url !== null) model.open(url);
            }}
          >
            Release notes for this version ↗
          </button>
          <button class="btn btn--quiet" type="button" data-testid="about-link-issue" onClick={() => model.open(links().reportIssue)}>
            Report an issue ↗
          </button>
          <button class="btn btn--quiet" type="button" data-testid="about-link-repository" onClick={() => model.open(links().repository)}>
            GitHub repository ↗
          </button>
        </div>
      </section>

      <p class="about__credit">Built in C++ with GTK and WebKitGTK; the window is SolidJS and TypeScript.</p>
    </div>
  );
}
