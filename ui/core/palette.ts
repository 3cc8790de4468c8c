// The command palette's destinations: every thread, every machine, the Inbox and the settings
// sections, and the filter that narrows them as the user types.
import type { MachineGroup, Thread } from "./threads";

export type PaletteAction =
  | { kind: "thread"; id: string }
  | { kind: "machine"; id: string }
  | { kind: "page"; page: "inbox" }
  | { kind: "page"; page: "settings"; section?: string };

export interface PaletteEntry {
  id: string;
  title: string;
  detail: string;
  waiting: boolean;
  badge?: number;
  action: PaletteAction;
}

export const SETTINGS_SECTION_LABELS: ReadonlyArray<[section: string, label: string]> = [
  ["about", "About"],
  ["machine", "This machine"],
  ["runner", "Runner & appearance"],
  ["tools", "Host tools"],
  ["account", "Account"],
  ["danger", "Danger zone"],
];

export function paletteEntries(threads: readonly Thread[], groups: readonly MachineGroup[], unread: number): PaletteEntry[] {
  // A thread's machine by the name the lists show for it (this machine's sessions carry none).
  const machineOf = new Map<string, string>();
  for (const group of groups) {
    if (group.id === null && !group.thisMachine) continue;
    for (const thread of group.threads) machineOf.set(thread.id, group.name);
  }
  const entries: PaletteEntry[] = threads.map((thread) => ({
    id: `thread:${thread.id}`,
    title: thread.title,
    detail:
      [thread.subtitle, machineOf.get(thread.id) ?? thread.runnerName].filter((part): part is string => typeof part === "string" && part !== "").join(" · ") ||
      (thread.kind === "chat" ? "chat" : "session"),
    waiting: thread.waiting,
    action: { kind: "thread", id: thread.id },
  }));
  for (const group of groups) {
    if (group.id === null) continue;
    entries.push({
      id: `machine:${group.id}`,
      title: group.name,
      detail: group.thisMachine ? "this machine" : group.online ? "machine" : "machine · offline",
      waiting: false,
      action: { kind: "machine", id: group.id },
    });
  }
  const inbox: PaletteEntry = {
    id: "page:inbox",
    title: "Inbox",
    detail: unread > 0 ? `${unread} unread` : "up to date",
    waiting: unread > 0,
    action: { kind: "page", page: "inbox" },
  };
  if (unread > 0) inbox.badge = unread;
  entries.push(inbox);
  entries.push({ id: "page:settings", title: "Settings", detail: "settings", waiting: false, action: { kind: "page", page: "settings" } });
  for (const [section, label] of SETTINGS_SECTION_LABELS) {
    entries.push({
      id: `page:settings:${section}`,
      title: `Settings · ${label}`,
      detail: "settings",
      waiting: false,
      action: { kind: "page", page: "settings", section },
    });
  }
  return entries;
}

/** The entries matching `query` (title or detail, any case), the waiting ones first. */
export function filterPalette(entries: readonly PaletteEntry[], query: string): PaletteEntry[] {
  const q = query.trim().toLowerCase();
  const kept = q === "" ? [...entries] : entries.filter((e) => e.title.toLowerCase().includes(q) || e.detail.toLowerCase().includes(q));
  return [...kept.filter((e) => e.waiting), ...kept.filter((e) => !e.waiting)];
}
