// Two read-only views of this machine's runner: the connection chip and the host capabilities
// panel (the agents and tools the runner probed for).
import { For, Show } from "solid-js";
import { capabilitiesView, CAPS_INTRO, connectionChip, heartbeatText, NOT_SIGNED_IN_TOOLTIP } from "../core/host-capabilities";
import { useStores } from "./stores-context";
import { useCell } from "./use-cell";
import "./agent-sign-in.css";

export function ConnectionChip() {
  const runner = useCell(useStores().runner.connection);
  const chip = () => connectionChip(runner());
  const beat = () => heartbeatText(runner().lastHeartbeatAt);
  return (
    <span class={`conn-chip ${chip().tone}`} title={chip().tooltip} data-testid="conn-chip">
      <span class="conn-chip__dot" aria-hidden="true" />
      <span>{chip().label}</span>
      <Show when={beat()}>
        <span class="conn-chip__beat num">{beat()}</span>
      </Show>
    </span>
  );
}

export function HostCapabilities() {
  const caps = useCell(useStores().runner.capabilities);
  const claude = useCell(useStores().runner.claudeAuth);
  const view = () => capabilitiesView(caps(), claude());
  return (
    <section class="caps" data-testid="caps" aria-labelledby="caps-title">
      <h3 class="caps__title" id="caps-title">
        Host capabilities
      </h3>
      <p class="caps__intro">{CAPS_INTRO}</p>
      <Show
        when={view()}
        fallback={
          <p class="caps__none" data-testid="caps-none">
            No runner config found. Enroll a runner (<code>tarvel-runner enroll</code>) to populate this.
          </p>
        }
      >
        {(shown) => (
          <>
            <ul class="caps__list">
              <For each={shown().rows}>
                {(row) => (
                  <li class={row.present ? "present" : "absent"} data-testid="cap" data-tool={row.key}>
                    <span class="caps__mark" aria-hidden="true">
                      {row.present ? "✓" : "–"}
                    </span>
                    <span class="caps__label">{row.label}</span>
                    <Show when={row.notSignedIn}>
                      <span class="caps__badge warn" title={NOT_SIGNED_IN_TOOLTIP}>
                        not signed in
                      </span>
                    </Show>
                    <Show when={!row.present}>
                      <span class="caps__badge">not installed</span>
                    </Show>
                    <Show when={row.version}>
                      <span class="caps__version mono">{row.version}</span>
                    </Show>
                  </li>
                )}
              </For>
            </ul>
            <Show when={shown().tools.length > 0}>
              <p class="caps__routed">
                <span>Routed tools:</span>
                <For each={shown().tools}>{(tool) => <span class="caps__pill mono">{tool}</span>}</For>
              </p>
            </Show>
            <Show when={shown().platformLine}>
              <p class="caps__platform mono">{shown().platformLine}</p>
            </Show>
          </>
        )}
      </Show>
    </section>
  );
}
