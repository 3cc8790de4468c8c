// What the session view derives from a session: the user's rights, where it runs, the header's
// chips, the banners, the answers to chat commands and the entries its transcript shows.
import type { HistoryEntry } from "./conversation-history";
import { harnessLabel } from "./harnesses";
import { harnessToSend, type Runner } from "./server-client";
import { isWorking, permissionModeLabels, visibleEntries, type PartialEntry, type SessionRecord, type TranscriptEntry } from "./session-model";

export interface Rights {
  steer: boolean;
  approve: boolean;
  stop: boolean;
}

export function rightsOf(session: SessionRecord, signedIn: boolean): Rights {
  const access = session.access ?? {};
  return {
    steer: signedIn && access.guide !== false,
    approve: signedIn && access.approve !== false,
    stop: signedIn && access.stop !== false,
  };
}

const filled = (value: unknown): string | undefined => (typeof value === "string" && value !== "" ? value : undefined);

/** The agent conversation id the session continues in; Resume and Fork need it. */
export function nativeIdOf(session: SessionRecord): string | null {
  return filled(session.env?.sessionId) ?? filled(session.resumedFrom?.nativeId) ?? null;
}

export function isOpenedConversation(session: SessionRecord): boolean {
  return session.native !== undefined;
}

export function onThisMachine(session: SessionRecord, localRunnerId: string | null): boolean {
  return session.local === true || (filled(session.runnerId) !== undefined && session.runnerId === localRunnerId);
}

export function mayReadHistory(session: SessionRecord, localRunnerId: string | null, runners: readonly Runner[]): boolean {
  if (onThisMachine(session, localRunnerId)) return true;
  return runners.some((runner) => runner.id === session.runnerId && runner.mine === true);
}

export function openElsewhere(session: SessionRecord): boolean {
  return session.native?.["live"] === true || session.failureCode === "conversation_live";
}

/** The harness to name when creating a session from this one (never the default one). */
export function harnessOf(session: SessionRecord): string | undefined {
  return harnessToSend(session.env?.harness, session.resumedFrom?.harness);
}

function labelOf(session: SessionRecord): string {
  return harnessLabel(filled(session.env?.harness) ?? filled(session.resumedFrom?.harness) ?? "claude");
}

export type ChipTone = "muted" | "ok" | "working" | "waiting" | "danger";

/** The one state chip of the header: the first that applies. */
export function stateChip(session: SessionRecord, ending: boolean): { text: string; tone: ChipTone } {
  if (isOpenedConversation(session)) {
    return session.native?.["live"] === true
      ? { text: "Open elsewhere", tone: "waiting" }
      : { text: `${labelOf(session)} · not running`, tone: "muted" };
  }
  if (session.closed) {
    const reason = filled(session.closeReason);
    return { text: reason ? `Ended · ${reason}` : "Ended", tone: "muted" };
  }
  if (ending) return { text: "Ending…", tone: "muted" };
  if (session.pendingPermission || session.pendingQuestion) return { text: "Waiting on you", tone: "waiting" };
  if (isWorking(session)) return { text: "Working…", tone: "working" };
  return { text: "Live", tone: "ok" };
}

export interface EnvChip {
  label: string;
  value: string;
  title?: string;
}

function names(list: unknown): string[] {
  if (!Array.isArray(list)) return [];
  return list
    .map((item) => (typeof item === "string" ? item : item && typeof item === "object" ? filled((item as Record<string, unknown>)["name"]) : undefined))
    .filter((name): name is string => name !== undefined);
}

/** The mode the gate selector shows: the session's, "default" while it is not known. */
export function gateMode(session: SessionRecord): string {
  return filled(session.env?.permissionMode) ?? "default";
}

/** What a mode's gate does, for the selector's hover text; undefined for a mode we do not know. */
export function gateLabel(mode: string): string | undefined {
  return (permissionModeLabels as Readonly<Record<string, string | undefined>>)[mode];
}

export function envChips(session: SessionRecord): EnvChip[] {
  const env = session.env ?? {};
  const chips: EnvChip[] = [];
  const model = filled(env.model);
  if (model) chips.push({ label: "model", value: model });
  const mode = filled(env.permissionMode);
  if (mode) chips.push({ label: "gate", value: mode });
  if (Array.isArray(env.tools)) chips.push({ label: "tools", value: String(env.tools.length), title: names(env.tools).join(", ") });
  if (Array.isArray(env.mcpServers)) {
    const servers = env.mcpServers
      .filter((server): server is Record<string, unknown> => server !== null && typeof server === "object")
      .map((server) => (filled(server["status"]) ? `${text(server["name"])}: ${text(server["status"])}` : text(server["name"])));
    chips.push({ label: "mcp", value: String(env.mcpServers.length), title: servers.join(", ") });
  }
  if (env.store === "user") {
    chips.push({
      label: "settings",
      value: "yours",
      title: `This session is in your own ${labelOf(session)} history. Your allow rules, hooks and MCP servers apply, so some tools won't ask.`,
    });
  }
  return chips;
}

const text = (value: unknown): string => (typeof value === "string" ? value : value == null ? "" : String(value));

export const READ_ONLY_BANNER =
  "This conversation is open somewhere else, so it's read-only here. Writing to it from two places loses messages. Fork it to continue separately.";
export const SIGNED_OUT_BANNER = "Signed out — you can watch this session, but steering it and approving tools needs an Entra session token.";

export interface Banner {
  text: string;
  tone: "danger" | "warn" | "info";
}

/** The banners above the transcript, in their order. */
export function bannersOf(session: SessionRecord, signedIn: boolean): Banner[] {
  const banners: Banner[] = [];
  const error = filled(session.error);
  if (error) banners.push({ text: error, tone: "danger" });
  const note = filled(session.env?.storeNote);
  if (note && !session.closed) banners.push({ text: note, tone: "info" });
  if (!session.closed && session.env?.gateEnforced === false) {
    banners.push({ text: `${labelOf(session)}'s own settings decide which tools ask here. Tarvel can't add approvals to it.`, tone: "info" });
  }
  if (session.native?.["live"] === true) banners.push({ text: READ_ONLY_BANNER, tone: "warn" });
  if (!signedIn) {
    banners.push({ text: SIGNED_OUT_BANNER, tone: "info" });
  } else {
    const rights = rightsOf(session, signedIn);
    if (!rights.steer) {
      const runner = filled(session.runnerName);
      const owner = runner ? `whoever owns it on ${runner}` : "its owner";
      banners.push({ text: `Shared with you to watch. Steering${rights.approve ? "" : " and approving"} stays with ${owner}.`, tone: "info" });
    }
  }
  return banners;
}

/** Why the user may not approve, when signed in without the right; null otherwise. */
export function approveRefusal(session: SessionRecord, signedIn: boolean): string | null {
  if (!signedIn || rightsOf(session, signedIn).approve) return null;
  const runner = filled(session.runnerName);
  return `Only ${runner ? `whoever owns this session on ${runner}` : "the owner"} can approve this — it runs on their machine.`;
}

/** The local answer to a chat command typed in the reply box; null for text to send to the agent. */
export function chatCommandAnswer(draft: string, session: SessionRecord, localRunnerId: string | null): string | null {
  const trimmed = draft.trim();
  if (!trimmed.startsWith("/")) return null;
  const command = trimmed.split(/\s+/)[0]!.toLowerCase();
  const machine = filled(session.runnerName) ?? "this machine";
  if (command === "/login" || command === "/logout") {
    const local = filled(session.runnerId) === undefined || session.runnerId === localRunnerId;
    return local
      ? `Claude sign-in isn't a chat command — it lives in this machine's settings. Open Settings for ${machine} → Host tools to sign in, then resume this session.`
      : `Claude sign-in isn't a chat command — it lives on the machine's own page. Open ${machine} → Machine controls → Sign in, then resume this session.`;
  }
  if (command === "/status") {
    return `Session status is in the header — model, gate and tool count — and ${machine}'s health is on its machine row.`;
  }
  return null;
}

function userEntry(task: string): TranscriptEntry {
  return { kind: "user", text: task, at: null };
}

/**
 * The entries the transcript shows: the history read so far, the task of a resumed session
 * (its own events do not hold it), then the session's entries with the streamed fragment.
 */
export function shownEntries(session: SessionRecord, history: HistoryEntry | undefined): { entries: (TranscriptEntry | PartialEntry)[]; partialFrom: number } {
  const head: TranscriptEntry[] = history ? [...history.entries] : [];
  const task = filled(session.task);
  if (session.resumedFrom && task && !filled(session.failureCode)) head.push(userEntry(task));
  const own = visibleEntries(session);
  const partialFrom = head.length + session.entries.length;
  return { entries: head.length === 0 ? own : [...head, ...own], partialFrom };
}

/** The entries a session's transcript carries over to a session that continues it. */
export function carriedEntries(session: SessionRecord, history: HistoryEntry | undefined): TranscriptEntry[] {
  const entries: TranscriptEntry[] = history ? [...history.entries] : [];
  const task = filled(session.task);
  if (!isOpenedConversation(session) && task && filled(session.env?.sessionId)) entries.push(userEntry(task));
  return [...entries, ...session.entries];
}

/** What the footer of an ended session offers. */
export type EndedFooter = { ended: true } | { ended: false; resume: "Resume session" | "Continue here" | null; fork: boolean; close: boolean };

export function endedFooter(session: SessionRecord): EndedFooter {
  if (nativeIdOf(session) === null) return { ended: true };
  const opened = isOpenedConversation(session);
  const elsewhere = openElsewhere(session);
  return { ended: false, resume: elsewhere ? null : opened ? "Continue here" : "Resume session", fork: elsewhere, close: opened };
}

export const CONTINUE_TASK = "Continue where we left off — don't repeat work that's already done.";
