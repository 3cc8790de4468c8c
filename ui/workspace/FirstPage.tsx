// A temporary first page: the logo, the name and a live proof that the bridge works both ways.
import { createSignal, onCleanup, onMount, Show } from "solid-js";
import orbUrl from "../assets/tarvel-orb.svg";
import { dialog, path } from "../core/facilities";
import { errorText, hasShell, invoke, listenNative } from "../core/native";

/** The native events the page proves it can receive. */
export const WATCHED_EVENTS = ["enroll://callback", "runner://event", "runner://status"] as const;

function versionText(value: unknown): string {
  return typeof value === "string" ? value : JSON.stringify(value);
}

export function FirstPage() {
  const [version, setVersion] = createSignal<string>();
  const [error, setError] = createSignal<string>();
  const [eventCount, setEventCount] = createSignal(0);
  const [lastEvent, setLastEvent] = createSignal<string>();
  const [folder, setFolder] = createSignal<string>();

  // Proof of the on-demand facilities: both load on the first click, not with the page.
  async function chooseFolder() {
    try {
      const [{ homeDir }, { openFolder }] = await Promise.all([path(), dialog()]);
      const chosen = await openFolder({ title: "Choose a folder", defaultPath: await homeDir() });
      if (chosen !== null) setFolder(chosen);
    } catch (reason) {
      setError(errorText(reason));
    }
  }

  onMount(() => {
    if (!hasShell()) {
      setError("Not running inside the desktop shell");
      return;
    }
    const stops = WATCHED_EVENTS.map((name) =>
      listenNative(name, () => {
        setEventCount((n) => n + 1);
        setLastEvent(name);
      }),
    );
    onCleanup(() => {
      for (const stop of stops) stop();
    });
    invoke<unknown>("shell:app.version").then(
      (value) => setVersion(versionText(value)),
      (reason: unknown) => setError(errorText(reason)),
    );
  });

  return (
    <main class="first-page">
      <img class="orb orb--large" src={orbUrl} alt="" width="96" height="96" />
      <h1 class="first-page__title" data-testid="first-page-title">
        Tarvel
      </h1>
      <Show when={version()}>
        {(v) => (
          <p class="first-page__line" data-testid="first-page-version">
            Version {v()}
          </p>
        )}
      </Show>
      <Show when={error()}>
        {(text) => (
          <p class="alert" role="alert" data-testid="first-page-error">
            {text()}
          </p>
        )}
      </Show>
      <p class="first-page__line" data-testid="first-page-events">
        Events received: <span data-testid="first-page-event-count">{eventCount()}</span>
        <Show when={lastEvent()}>
          {(name) => (
            <>
              {" "}
              (last: <span data-testid="first-page-last-event">{name()}</span>)
            </>
          )}
        </Show>
      </p>
      <p class="first-page__line">Listening for {WATCHED_EVENTS.join(", ")}</p>
      <Show when={hasShell()}>
        <button type="button" class="button" data-testid="first-page-choose-folder" onClick={() => void chooseFolder()}>
          Choose a folder…
        </button>
      </Show>
      <Show when={folder()}>
        {(chosen) => (
          <p class="first-page__line" data-testid="first-page-folder">
            Chosen: {chosen()}
          </p>
        )}
      </Show>
    </main>
  );
}
