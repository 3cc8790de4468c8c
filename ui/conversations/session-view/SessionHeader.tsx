// The top of the session view: what the session works on, where it runs, its state, its
// environment and the banners that say what the user may do with it.
import { For, Show } from "solid-js";
import type { SessionRecord } from "../../core/session-model";
import { bannersOf, envChips, onThisMachine, stateChip } from "../../core/session-view";

export function SessionHeader(props: {
  session: SessionRecord;
  localId: string | null;
  ending: boolean;
  showReasoning: boolean;
  onShowReasoning: (shown: boolean) => void;
}) {
  const s = () => props.session;
  return (
    <>
      <header class="sv-header">
        <div class="sv-header__titles">
          <h2 class="sv-header__title">{s().task || "Interactive session"}</h2>
          <p class="sv-header__where mono">
            <Show when={s().repo}>
              <span>{s().repo}</span>
            </Show>
            <Show when={typeof s().env.cwd === "string" && s().env.cwd}>
              <span>{String(s().env.cwd)}</span>
            </Show>
          </p>
        </div>
        <div class="sv-header__chips">
          <Show when={!onThisMachine(s(), props.localId) && s().runnerName}>
            <span class="sv-chip" title={`Running on ${s().runnerName}`}>
              on {s().runnerName}
            </span>
          </Show>
          <span class="sv-state" data-tone={stateChip(s(), props.ending).tone} data-testid="session-state">
            {stateChip(s(), props.ending).text}
          </span>
        </div>
      </header>
      <div class="sv-env">
        {/* A list of terms and values, so each chip reads as its label and its value
            ("model", "claude-sonnet-4"), not as the value alone. */}
        <dl class="sv-facts">
          <For each={envChips(s())}>
            {(chip) => (
              <div class="sv-chip" title={chip.title}>
                <dt class="sv-chip__label">{chip.label}</dt>
                <dd>{chip.value}</dd>
              </div>
            )}
          </For>
        </dl>
        <label class="sv-reasoning">
          <input type="checkbox" checked={props.showReasoning} onChange={(event) => props.onShowReasoning(event.currentTarget.checked)} />
          reasoning
        </label>
      </div>
    </>
  );
}

/** What the user may and may not do with the session, and why. */
export function SessionBanners(props: { session: SessionRecord; signedIn: boolean }) {
  return (
    <For each={bannersOf(props.session, props.signedIn)}>
      {(banner) => (
        <p class="sv-banner" data-tone={banner.tone} role={banner.tone === "danger" ? "alert" : undefined} data-testid="session-banner">
          {banner.text}
        </p>
      )}
    </For>
  );
}
