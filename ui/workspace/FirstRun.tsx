// The first-run screen: what an unenrolled machine shows instead of the workspace.
import { Index, onCleanup, Show } from "solid-js";
import orbUrl from "../assets/tarvel-orb.svg";
import { buildSettings } from "../core/build-settings";
import { useStores } from "./stores-context";
import { enrollLede } from "../core/own-machine";
import { focusLost, landInContent } from "./landing";
import { useCell } from "./use-cell";
import "./first-run.css";

const STEPS = [
  { label: "Install", state: "done" },
  { label: "Enroll", state: "current" },
  { label: "Sign in", state: "todo" },
  { label: "Act", state: "todo" },
] as const;

const POINTS = [
  "Runs as you — your account verifies this machine.",
  "Nothing leaves your machine except to reach your Tarvel server.",
  "You can unenroll any time from Settings.",
];

export function FirstRun() {
  const stores = useStores();
  const serverUrl = useCell(stores.enrollment.serverUrlField);
  const token = useCell(stores.enrollment.enrollTokenField);
  const busy = useCell(stores.enrollment.enrolling);
  const error = useCell(stores.enrollment.enrollError);
  const placeholder = buildSettings().defaultServerUrl ?? "";
  let screen: HTMLElement | undefined;
  // Enrolled: the workspace takes this screen's place, and the focus this screen had goes there.
  onCleanup(() => {
    if (focusLost() || screen?.contains(document.activeElement)) landInContent();
  });

  return (
    <main class="firstrun" data-testid="firstrun" ref={screen}>
      <section class="firstrun__rail">
        <div class="firstrun__brand">
          <img class="orb" src={orbUrl} alt="" width="16" height="16" />
          <span>Tarvel</span>
        </div>
        <ol class="steps" aria-label="Setup progress">
          <Index each={STEPS}>
            {(step, index) => (
              <li class="steps__item" data-state={step().state} aria-current={step().state === "current" ? "step" : undefined}>
                <span class="steps__mark" aria-hidden="true">
                  {step().state === "done" ? "✓" : index + 1}
                </span>
                <span>{step().label}</span>
              </li>
            )}
          </Index>
        </ol>
        <div class="firstrun__intro">
          <p class="firstrun__kicker">One-time setup</p>
          <h1 class="firstrun__heading">Set up this machine</h1>
          <p class="firstrun__lede">{enrollLede()}</p>
          <ul class="firstrun__points">
            <Index each={POINTS}>
              {(point) => (
                <li>
                  <span class="firstrun__tick" aria-hidden="true">
                    ✓
                  </span>
                  {point()}
                </li>
              )}
            </Index>
          </ul>
        </div>
      </section>

      <section class="firstrun__form" aria-label="Enroll this machine">
        <div class="field">
          <label class="field__label" for="firstrun-server">
            Tarvel server
          </label>
          <input
            id="firstrun-server"
            class="input"
            type="url"
            data-testid="firstrun-server"
            value={serverUrl()}
            placeholder={placeholder}
            disabled={busy()}
            spellcheck={false}
            autocomplete="off"
            onInput={(event) => stores.enrollment.setServerUrlField(event.currentTarget.value)}
          />
        </div>
        <button class="btn btn--primary btn--large" type="button" data-testid="firstrun-browser" disabled={busy()} onClick={() => void stores.enrollment.enrollThroughBrowser()}>
          {busy() ? "Waiting for browser…" : "Sign in & enroll with your Tarvel account"}
        </button>
        <p class="hint">Sign in once — Tarvel enrolls this machine as your personal runner, verified by your account.</p>

        <div class="firstrun__divider">
          <span>Or enroll with a token instead:</span>
        </div>

        <div class="field">
          <label class="field__label" for="firstrun-token">
            Enroll token
          </label>
          <input
            id="firstrun-token"
            class="input mono"
            type="text"
            data-testid="firstrun-token"
            value={token()}
            placeholder="enr_… (or paste the full install command)"
            disabled={busy()}
            spellcheck={false}
            autocomplete="off"
            onInput={(event) => stores.enrollment.setEnrollTokenField(event.currentTarget.value)}
            onKeyDown={(event) => {
              if (event.key === "Enter" && token().trim() !== "") void stores.enrollment.enrollWithToken();
            }}
          />
        </div>
        <p class="hint">
          Get one from the Tarvel dashboard → <strong>Runners</strong> → <strong>New install command</strong>, then paste it above.
        </p>
        <button
          class="btn"
          type="button"
          data-testid="firstrun-enroll-token"
          disabled={busy() || token().trim() === ""}
          onClick={() => void stores.enrollment.enrollWithToken()}
        >
          {busy() ? "Enrolling…" : "Enroll this machine"}
        </button>

        <Show when={error()}>
          {(message) => (
            <p class="error-line" role="alert" data-testid="firstrun-error">
              {message()}
            </p>
          )}
        </Show>
      </section>
    </main>
  );
}
