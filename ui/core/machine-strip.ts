// The state of this machine as the sidebar's bottom strip shows it.
import type { HarnessAuthState, RunnerConnection } from "./runner-state";

export type StripState = "online" | "connecting" | "error" | "offline";

export interface MachineStrip {
  state: StripState;
  text: string;
  tooltip: string;
  /** Claude is not signed in: code jobs cannot run. */
  attention: boolean;
}

export function machineStrip(runner: RunnerConnection, starting: boolean, claude: Pick<HarnessAuthState, "loggedIn">): MachineStrip {
  const state: StripState = runner.online
    ? "online"
    : runner.sidecar === "running" || runner.sidecar === "starting"
      ? "connecting"
      : runner.sidecar === "error"
        ? "error"
        : "offline";
  // "error" is the runner that never started (the program could not find or start it, and its
  // status says why); one that stops after starting is "exited" and restarted.
  const TEXT: Record<StripState, string> = { online: "online", connecting: "connecting…", error: "didn't start", offline: "offline" };
  const attention = claude.loggedIn === false;
  const tooltip =
    state === "error"
      ? `The runner didn't start${runner.sidecarMessage ? ` — ${runner.sidecarMessage}` : ""}`
      : attention
        ? "Claude sign-in needed — code jobs can't run"
        : "This machine — settings, host tools, sign-in";
  return { state, text: starting ? "starting…" : TEXT[state], tooltip, attention };
}

/**
 * The strip's accessible name: the runner name and its state, then the count of active jobs and
 * the attention mark in words (on screen they are a bare number and a dot).
 */
export function machineStripLabel(name: string, strip: Pick<MachineStrip, "text" | "attention">, running: number): string {
  const parts = [`${name} ${strip.text}`];
  if (running > 0) parts.push(`${running} running`);
  if (strip.attention) parts.push("needs attention");
  return parts.join(" · ");
}
