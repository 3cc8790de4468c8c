// The sidebar's bottom strip: this machine's runner at a glance; a click opens the settings.
import { Show } from "solid-js";
import { machineStrip, machineStripLabel } from "../core/machine-strip";
import { useStores } from "./stores-context";
import { useCell } from "./use-cell";

export function MachineStrip() {
  const stores = useStores();
  const runner = useCell(stores.runner.connection);
  const isStarting = useCell(stores.enrollment.starting);
  const claude = useCell(stores.runner.claudeAuth);
  const name = useCell(stores.runner.runnerNameStore);
  const jobs = useCell(stores.runner.activeJobList);
  const at = useCell(stores.navigation.place);
  const strip = () => machineStrip(runner(), isStarting(), claude());
  const current = () => at().page === "settings";

  return (
    <button
      type="button"
      class="machine-strip"
      classList={{ current: current() }}
      aria-current={current() ? "page" : undefined}
      aria-label={machineStripLabel(name() || "This machine", strip(), jobs().length)}
      title={strip().tooltip}
      data-testid="machine-strip"
      onClick={() => stores.navigation.openPage("settings")}
    >
      <span class="machine-strip__dot" data-state={strip().state} aria-hidden="true" />
      {/* The blanks only keep the words apart in the text the name is checked against. */}
      <span class="machine-strip__text">
        <span class="machine-strip__name">{name() || "This machine"}</span>{" "}
        <span class="machine-strip__state">{strip().text}</span>
      </span>{" "}
      <Show when={jobs().length > 0}>
        <span class="badge num" title={`${jobs().length} running`}>
          {jobs().length}
        </span>
      </Show>
      <Show when={strip().attention}>
        <span class="machine-strip__attention" role="img" aria-label="needs attention">
          ●
        </span>
      </Show>
      <span class="machine-strip__gear" aria-hidden="true">
        ⚙
      </span>
    </button>
  );
}
