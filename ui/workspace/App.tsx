// The root of the window's page: once the runner configuration has been read, the first-run
// screen until the machine is enrolled, then the workspace; the banners above; the overlays above everything. Runs the start-up sequence once.
import { onCleanup, onMount, Show } from "solid-js";
import { useStores } from "./stores-context";
import { startWorkspace } from "../core/startup";
import { ChatErrorLine, LinkBanner, NotificationErrorBanner, UpdateBanner } from "./Banners";
import { FirstRun } from "./FirstRun";
import { Palette } from "./Palette";
import { TopBar } from "./TitleBar";
import { useCell } from "./use-cell";
import { Workspace } from "./Workspace";
import "./shell.css";

export const NARROW_QUERY = "(max-width: 820px)";
export const COMPACT_QUERY = "(max-width: 1080px)";

/** Follows a media query: now and on every change. */
function followMedia(query: string, apply: (matches: boolean) => void): () => void {
  const media = window.matchMedia(query);
  const listener = () => apply(media.matches);
  listener();
  media.addEventListener("change", listener);
  return () => media.removeEventListener("change", listener);
}

function isTextEntry(target: EventTarget | null): boolean {
  return target instanceof HTMLElement && (target.matches("input, textarea, select") || target.isContentEditable);
}

export function App() {
  const stores = useStores();
  const isEnrolled = useCell(stores.enrollment.enrolled);
  const known = useCell(stores.enrollment.enrollmentKnown);
  const l = useCell(stores.navigation.layout);
  const palette = useCell(stores.navigation.paletteOpen);

  const onKeyDown = (event: KeyboardEvent) => {
    if ((event.ctrlKey || event.metaKey) && !event.altKey && event.key.toLowerCase() === "k") {
      if (!stores.enrollment.enrolled.get()) return;
      event.preventDefault();
      stores.navigation.togglePalette();
      return;
    }
    if (event.key === "Escape" && !stores.navigation.paletteOpen.get() && stores.navigation.place.get().page !== null && !isTextEntry(event.target)) stores.navigation.closePage();
  };

  onMount(() => {
    const workspace = startWorkspace(stores);
    const stops = [followMedia(NARROW_QUERY, stores.navigation.setNarrow), followMedia(COMPACT_QUERY, stores.navigation.setCompact)];
    window.addEventListener("keydown", onKeyDown);
    onCleanup(() => {
      window.removeEventListener("keydown", onKeyDown);
      stops.forEach((stop) => stop());
      workspace.stop();
    });
  });

  return (
    <>
      <Show when={isEnrolled() && l().narrow}>
        <TopBar />
      </Show>
      <UpdateBanner />
      <NotificationErrorBanner />
      <LinkBanner />
      <ChatErrorLine />
      <Show when={known()}>
        <Show when={isEnrolled()} fallback={<FirstRun />}>
          <Workspace />
        </Show>
      </Show>
      <Show when={palette() && isEnrolled()}>
        <Palette />
      </Show>
    </>
  );
}
