// Where the workspace is: the selected thread or open page, the layout's open panels, and the
// operations every surface (sidebar, inspector, palette, links) uses to move. No DOM: the view
// reports the window's width through setNarrow/setCompact.
import { cell, readonly, type ReadonlyCell } from "./cell";
import { derived } from "./derived";
import { nativeCommands } from "./native-commands";
import { resolveOpenLink } from "./open-link";
import type { RunnerStore } from "./runner-state";
import type { SessionRecord } from "./session-model";
import type { MachineGroup, Thread } from "./threads";

export type PageName = "machine" | "inbox" | "settings";

export interface Place {
  threadId: string;
  page: PageName | null;
  section: string | null;
  machineId: string | null;
}

export interface Layout {
  narrow: boolean;
  compact: boolean;
  sidebarOpen: boolean;
  inspectorWideOpen: boolean;
  inspectorCompactOpen: boolean;
}

export const SETTINGS_SECTIONS: readonly string[] = ["about", "machine", "runner", "tools", "account", "danger"];

const INITIAL_PLACE: Place = { threadId: "chat", page: null, section: null, machineId: null };
const INITIAL_LAYOUT: Layout = { narrow: false, compact: false, sidebarOpen: true, inspectorWideOpen: true, inspectorCompactOpen: false };

/** Whether the inspector shows, and whether it is docked as a column of the grid. */
export function inspectorShown(l: Layout): boolean {
  return l.compact ? l.inspectorCompactOpen : l.inspectorWideOpen;
}
export function inspectorDocked(l: Layout): boolean {
  return inspectorShown(l) && !l.compact;
}

export interface PageTitle {
  title: string;
  subtitle?: string;
}

export function pageTitle(
  at: Place,
  list: readonly { id: string; title: string; subtitle?: string }[],
  groups: readonly Pick<MachineGroup, "id" | "name">[],
): PageTitle {
  if (at.page === "settings") return { title: "Settings" };
  if (at.page === "inbox") return { title: "Inbox" };
  if (at.page === "machine") return { title: groups.find((g) => g.id !== null && g.id === at.machineId)?.name ?? "Machine" };
  const selected = list.find((t) => t.id === at.threadId);
  const shown = selected ?? list[0];
  if (!shown) return { title: "Tarvel" };
  const result: PageTitle = { title: shown.title };
  if (selected?.subtitle) result.subtitle = selected.subtitle;
  return result;
}

export type NavigationStore = ReturnType<typeof createNavigationStore>;

export interface NavigationDeps {
  runner: Pick<RunnerStore, "selectJob" | "markJobKilling" | "requestSession" | "requestedSession" | "activeJobs" | "jobHistory">;
  allSessions: ReadonlyCell<ReadonlyMap<string, SessionRecord>>;
  threads: ReadonlyCell<readonly Thread[]>;
  machineGroups: ReadonlyCell<readonly MachineGroup[]>;
}

/** Where the window is and how it is laid out, and the banners of links and notifications. */

export function createNavigationStore({ runner, allSessions, threads, machineGroups }: NavigationDeps) {
  const placeState = cell<Place>(INITIAL_PLACE);
  const layoutState = cell<Layout>(INITIAL_LAYOUT);
  const paletteState = cell(false);
  const linkBannerState = cell<string | null>(null);
  const notificationErrorState = cell<string | null>(null);

  const place: ReadonlyCell<Place> = readonly(placeState);
  const layout: ReadonlyCell<Layout> = readonly(layoutState);
  const paletteOpen: ReadonlyCell<boolean> = readonly(paletteState);
  const linkBanner: ReadonlyCell<string | null> = readonly(linkBannerState);
  const notificationError: ReadonlyCell<string | null> = readonly(notificationErrorState);

  function patchLayout(change: Partial<Layout>): void {
    layoutState.set({ ...layoutState.get(), ...change });
  }

  /** After moving somewhere, floating panels get out of the way. */
  function afterMove(): void {
    const l = layoutState.get();
    if (l.narrow && l.sidebarOpen) patchLayout({ sidebarOpen: false });
    if (l.compact && l.inspectorCompactOpen) patchLayout({ inspectorCompactOpen: false });
  }

  function selectThread(id: string): void {
    placeState.set({ ...placeState.get(), threadId: id, page: null, section: null });
    afterMove();
  }

  function openPage(page: "inbox" | "settings", section?: string | null): void {
    placeState.set({ ...placeState.get(), page, section: section ?? null });
    afterMove();
  }

  function openMachine(group: Pick<MachineGroup, "id">): void {
    if (group.id === null) return;
    openMachineId(group.id);
  }

  function openMachineId(id: string): void {
    placeState.set({ ...placeState.get(), page: "machine", machineId: id, section: null });
    afterMove();
  }

  function closePage(): void {
    placeState.set({ ...placeState.get(), page: null, section: null });
  }

  function openJob(id: string, fromInspector = false): void {
    runner.selectJob(id);
    if (fromInspector && layoutState.get().compact) patchLayout({ inspectorCompactOpen: false });
  }

  /** Kills a job of this machine; a failure is only logged. */
  function killLocalJob(id: string): void {
    runner.markJobKilling(id);
    nativeCommands.killJob(id).catch((reason: unknown) => console.warn("kill_job failed", reason));
  }

  function setPaletteOpen(open: boolean): void {
    paletteState.set(open);
  }
  function togglePalette(): void {
    paletteState.set(!paletteState.get());
  }

  function toggleSidebar(): void {
    patchLayout({ sidebarOpen: !layoutState.get().sidebarOpen });
  }
  function closeSidebar(): void {
    patchLayout({ sidebarOpen: false });
  }

  function toggleInspector(): void {
    const l = layoutState.get();
    patchLayout(l.compact ? { inspectorCompactOpen: !l.inspectorCompactOpen } : { inspectorWideOpen: !l.inspectorWideOpen });
  }
  function closeCompactInspector(): void {
    patchLayout({ inspectorCompactOpen: false });
  }

  /** The window became narrow (≤ 820 px) or left it: the sidebar closes or opens with it. */
  function setNarrow(narrow: boolean): void {
    if (layoutState.get().narrow === narrow) return;
    patchLayout({ narrow, sidebarOpen: !narrow });
  }

  /** Entering or leaving the compact width (≤ 1080 px) closes the floating inspector. */
  function setCompact(compact: boolean): void {
    if (layoutState.get().compact === compact) return;
    patchLayout({ compact, inspectorCompactOpen: false });
  }

  function dismissLinkBanner(): void {
    linkBannerState.set(null);
  }

  function showNotificationError(message: string): void {
    notificationErrorState.set(message);
  }
  function dismissNotificationError(): void {
    notificationErrorState.set(null);
  }

  /** Opens a `tarvel://open/...` link (or its bare path), or shows why it cannot be opened. */
  function openLink(link: unknown): void {
    const target = resolveOpenLink(link);
    if ("banner" in target) {
      linkBannerState.set(target.banner);
      return;
    }
    switch (target.kind) {
      case "thread":
        if (target.id === "chat") selectThread("chat");
        else runner.requestSession(target.id);
        break;
      case "machine":
        openMachineId(target.id);
        break;
      case "job":
        openJob(target.id);
        break;
      case "page":
        openPage("settings", target.section);
        break;
    }
  }

  /** Selects a requested session as soon as it is known. Returns the function that stops it. */
  function followRequestedSession(): () => void {
    const check = () => {
      const id = runner.requestedSession.get();
      if (id !== null && allSessions.get().has(id)) {
        runner.requestSession(null);
        selectThread(id);
      }
    };
    const stops = [runner.requestedSession.subscribe(check), allSessions.subscribe(check)];
    check();
    return () => stops.forEach((stop) => stop());
  }

  const currentTitle: ReadonlyCell<PageTitle> = derived(
    [placeState, threads, machineGroups],
    () => pageTitle(placeState.get(), threads.get(), machineGroups.get()),
    (a, b) => a.title === b.title && a.subtitle === b.subtitle,
  );

  /** Whether a job is known on this machine (active or in the history), so its detail can show. */
  function isKnownJob(id: string): boolean {
    return runner.activeJobs.get().has(id) || runner.jobHistory.get().some((job) => job.id === id);
  }

  return {
    place,
    layout,
    paletteOpen,
    linkBanner,
    notificationError,
    currentTitle,
    selectThread,
    openPage,
    openMachine,
    closePage,
    openJob,
    killLocalJob,
    setPaletteOpen,
    togglePalette,
    toggleSidebar,
    closeSidebar,
    toggleInspector,
    closeCompactInspector,
    setNarrow,
    setCompact,
    dismissLinkBanner,
    showNotificationError,
    dismissNotificationError,
    openLink,
    followRequestedSession,
    isKnownJob,
  };
}
