// The enrolled workspace: the runner panels, the title bar, the grid of sidebar, content and
// live-activity inspector, and the detail of the selected job over them.
import { Show } from "solid-js";
import { inspectorDocked, inspectorShown } from "../core/navigation";
import { useStores } from "./stores-context";
import { Content } from "./Content";
import { Inspector } from "./Inspector";
import { JobDetail } from "./JobDetail";
import { WorkspacePanels } from "./Panels";
import { Sidebar } from "./Sidebar";
import { TitleBar } from "./TitleBar";
import { useCell } from "./use-cell";

export function Workspace() {
  const stores = useStores();
  const l = useCell(stores.navigation.layout);
  const { runner } = useStores();
  const job = useCell(runner.selectedJob);
  return (
    <div class="workspace" data-testid="workspace">
      <WorkspacePanels />
      <Show when={!l().narrow}>
        <TitleBar />
      </Show>
      <div
        class="shell-grid"
        classList={{
          "sidebar-closed": !l().sidebarOpen || l().narrow,
          "inspector-docked": inspectorDocked(l()),
        }}
      >
        <Show when={l().sidebarOpen}>
          <Show when={l().narrow}>
            <button class="scrim" type="button" aria-label="Close sidebar" onClick={() => stores.navigation.closeSidebar()} />
          </Show>
          <div class="shell-grid__sidebar" classList={{ floating: l().narrow }}>
            <Sidebar />
          </div>
        </Show>
        <Content />
        <Show when={inspectorShown(l())}>
          <Show when={l().compact}>
            <button class="scrim" type="button" aria-label="Hide live activity" onClick={() => stores.navigation.closeCompactInspector()} />
          </Show>
          <div class="shell-grid__inspector" classList={{ floating: l().compact }}>
            <Inspector />
          </div>
        </Show>
      </div>
      <Show when={job()}>{(shown) => <JobDetail job={shown()} onClose={() => runner.selectJob(null)} onKill={() => stores.navigation.killLocalJob(shown().id)} />}</Show>
    </div>
  );
}
