// Two read-only views of this machine's runner: the connection chip (process state and last
// heartbeat) and the host capabilities panel (the agents and tools the runner found).
import { hostEntry } from "./agent-sign-in";
import type { HarnessAuthState, RunnerConnection } from "./runner-state";
import type { Timestamp } from "./session-model";
import { isObject } from "./values";

export type ChipTone = "ok" | "warn" | "bad";

export interface ConnectionChip {
  label: string;
  tone: ChipTone;
  /** The runner's message, when it gave one. */
  tooltip: string | undefined;
}

export function connectionChip(connection: Pick<RunnerConnection, "online" | "sidecar" | "sidecarMessage">): ConnectionChip {
  const { sidecar, online } = connection;
  const label =
    sidecar === "error"
      ? "runner error"
      : sidecar === "exited"
        ? "runner stopped"
        : online
          ? "online"
          : sidecar === "starting"
            ? "starting…"
            : "offline";
  const tone: ChipTone = sidecar === "error" || sidecar === "exited" ? "bad" : online ? "ok" : "warn";
  return { label, tone, tooltip: connection.sidecarMessage || undefined };
}

function dateOf(stamp: Timestamp | null | undefined): Date | null {
  if (stamp === null || stamp === undefined || stamp === "") return null;
  const date = new Date(stamp);
  return Number.isNaN(date.getTime()) ? null : date;
}

/** "· ♥ <local time>" for the last heartbeat, or "" when none is known. */
export function heartbeatText(at: Timestamp | null | undefined): string {
  const date = dateOf(at);
  return date === null ? "" : `· ♥ ${date.toLocaleTimeString()}`;
}

/** A time stamp on the 24-hour local clock, "HH:MM:SS"; "" when it cannot be read. */
export function clockTime(at: Timestamp | null | undefined): string {
  const date = dateOf(at);
  if (date === null) return "";
  const two = (n: number) => String(n).padStart(2, "0");
  return `${two(date.getHours())}:${two(date.getMinutes())}:${two(date.getSeconds())}`;
}

interface CapabilityTool {
  key: string;
  label: string;
  agent: boolean;
}

export const CAPABILITY_TOOLS: readonly CapabilityTool[] = [
  { key: "claude", label: "Claude (claude-code)", agent: true },
  { key: "codex", label: "Codex", agent: true },
  { key: "opencode", label: "OpenCode", agent: true },
  { key: "pi", label: "pi", agent: true },
  { key: "git", label: "Git", agent: false },
  { key: "gh", label: "GitHub CLI", agent: false },
  { key: "node", label: "Node.js", agent: false },
  { key: "docker", label: "Docker", agent: false },
  { key: "python3", label: "Python 3", agent: false },
  { key: "go", label: "Go", agent: false },
  { key: "rustc", label: "Rust", agent: false },
  { key: "java", label: "Java", agent: false },
];

export const CAPS_INTRO = "Tools Tarvel discovered on this machine — nothing is bundled; the runner probes for these.";
export const NOT_SIGNED_IN_TOOLTIP = "installed but the runner isn't signed in — code jobs can't run";

export interface CapabilityRow {
  key: string;
  label: string;
  present: boolean;
  /** An agent the runner cannot use yet: present, not signed in, signing in interactively. */
  notSignedIn: boolean;
  version: string;
}

export interface CapabilitiesView {
  rows: CapabilityRow[];
  tools: string[];
  /** "<platform>" or "<platform> · <labels>", or null when the platform is unknown. */
  platformLine: string | null;
}

/** The panel's content, or null without capabilities. */
export function capabilitiesView(capabilities: unknown, claude: Pick<HarnessAuthState, "loggedIn">): CapabilitiesView | null {
  if (!isObject(capabilities)) return null;
  const rows = CAPABILITY_TOOLS.map((tool): CapabilityRow => {
    const entry = hostEntry(capabilities, tool.key);
    const authenticated = tool.key === "claude" && claude.loggedIn !== null ? claude.loggedIn : entry.authenticated;
    return {
      key: tool.key,
      label: tool.label,
      present: entry.present,
      notSignedIn: entry.present && tool.agent && entry.authKind !== "env" && !authenticated,
      version: entry.present ? entry.version : "",
    };
  });
  const strings = (value: unknown) => (Array.isArray(value) ? value.filter((item): item is string => typeof item === "string") : []);
  const tools = strings(capabilities["tools"]);
  const labels = strings(capabilities["labels"]);
  const platform = typeof capabilities["platform"] === "string" && capabilities["platform"] !== "" ? capabilities["platform"] : null;
  const platformLine = platform === null ? null : labels.length > 0 ? `${platform} · ${labels.join(", ")}` : platform;
  return { rows, tools, platformLine };
}
