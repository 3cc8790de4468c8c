// The wide title bar and the narrow top bar: the window's drag regions, the page title, and the
// toggles for the palette, the sidebar and the live-activity inspector.
import { Show } from "solid-js";
import orbUrl from "../assets/tarvel-orb.svg";
import { invoke } from "../core/native";
import { inspectorDocked, inspectorShown } from "../core/navigation";
import { useStores } from "./stores-context";
import { useCell } from "./use-cell";

/** Dragging the bar (not its buttons) moves the window. */
function startDrag(event: MouseEvent) {
  if (event.button !== 0 || (event.target as Element).closest("button, a, input, select, textarea")) return;
  invoke("shell:window.start_dragging").catch((reason: unknown) => console.debug("window drag failed:", reason));
}

function PageTitle() {
  const stores = useStores();
  const title = useCell(stores.navigation.currentTitle);
  return (
    <div class="titlebar__title">
      <h1 class="titlebar__heading">{title().title}</h1>
      <Show when={title().subtitle}>{(subtitle) => <span class="titlebar__subtitle mono">{subtitle()}</span>}</Show>
    </div>
  );
}

function ActivityToggle(props: { withText: boolean }) {
  const stores = useStores();
  const l = useCell(stores.navigation.layout);
  const waitingList = useCell(stores.machines.waitingThreads);
  const waiting = () => waitingList().length;
  const shown = () => inspectorShown(l());
  const label = () => (shown() ? "Hide live activity" : "Show live activity");
  return (
    <button
      class="btn btn--quiet titlebar__activity"
      type="button"
      data-testid="activity-toggle"
      aria-label={label()}
      title={label()}
      aria-expanded={shown()}
      onClick={() => stores.navigation.toggleInspector()}
    >
      <span aria-hidden="true">◫</span>
      <Show when={props.withText}>
        <span aria-hidden="true">{shown() ? "Hide activity" : "Show activity"}</span>
      </Show>
      <Show when={props.withText && waiting() > 0}>
        <span class="badge" aria-hidden="true">
          {waiting()}
        </span>
      </Show>
    </button>
  );
}

export function TitleBar() {
  const stores = useStores();
  const l = useCell(stores.navigation.layout);
  return (
    <header
      class="titlebar workspace-titlebar"
      classList={{ "inspector-docked": inspectorDocked(l()), "sidebar-closed": !l().sidebarOpen }}
      data-testid="workspace-titlebar"
      onMouseDown={startDrag}
    >
      <div class="titlebar__brand">
        <img class="orb" src={orbUrl} alt="" width="16" height="16" />
        <span>Tarvel</span>
      </div>
      <div class="titlebar__main">
        <PageTitle />
        <div class="titlebar__actions">
          <button
            class="btn titlebar__goto"
            type="button"
            data-testid="palette-open"
            aria-label="Go anywhere (⌘K)"
            title="Go to a conversation, machine, or page (⌘K / Ctrl+K)"
            onClick={() => stores.navigation.togglePalette()}
          >
            <span aria-hidden="true">⌕</span>
            <span aria-hidden="true">Go to…</span>
            <kbd aria-hidden="true">Ctrl K</kbd>
          </button>
          <ActivityToggle withText={true} />
        </div>
      </div>
      <Show when={inspectorDocked(l())}>
        <div class="titlebar__now">
          <h2>Now</h2>
        </div>
      </Show>
    </header>
  );
}

export function TopBar() {
  const stores = useStores();
  const l = useCell(stores.navigation.layout);
  const label = () => (l().sidebarOpen ? "Hide sidebar" : "Show sidebar");
  return (
    <header class="titlebar topbar" data-testid="topbar" onMouseDown={startDrag}>
      <button
        class="btn btn--quiet btn--icon"
        type="button"
        data-testid="sidebar-toggle"
        aria-label={label()}
        title={label()}
        aria-expanded={l().sidebarOpen}
        onClick={() => stores.navigation.toggleSidebar()}
      >
        <span aria-hidden="true">☰</span>
      </button>
      <PageTitle />
      <ActivityToggle withText={false} />
    </header>
  );
}
