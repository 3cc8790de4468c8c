import { describe, expect, it } from "vitest";
import { startNewSession } from "./new-session";
import { agentChoices, chosenAgent, gateChoices } from "./new-session-form";
import { createRunnerStore } from "./runner-state";
import type { SessionClient } from "./server-client";
import { createSessionSync } from "./session-sync";
import { createPageStore } from "./page-visibility";

/** A window that stays on screen. */
const shown = createPageStore().pageVisible;

describe("the agent picker", () => {
  it.each([
    ["no tool list", null, [], ""],
    ["claude only", ["claude-code", "git"], [""], ""],
    ["codex only", ["codex", "git"], ["codex"], "codex"],
    ["claude and codex", ["codex", "claude-code"], ["", "codex"], ""],
    ["no known agent", ["git"], [], ""],
  ])("%s", (_name, tools, values, chosen) => {
    const choices = agentChoices(tools);
    expect(choices.map((choice) => choice.value)).toEqual(values);
    expect(chosenAgent(null, choices)).toBe(chosen);
  });

  it("keeps the user's choice while it is offered", () => {
    const both = agentChoices(["claude-code", "codex", "opencode"]);
    expect(both.map((choice) => choice.label)).toEqual(["Claude", "Codex", "OpenCode"]);
    expect(chosenAgent("opencode", both)).toBe("opencode");
    expect(chosenAgent("opencode", agentChoices(["codex"]))).toBe("codex");
  });

  it("offers the runner's default gate first, then every mode in order with its label", () => {
    expect(gateChoices.map((choice) => choice.value)).toEqual(["", "plan", "manual", "default", "acceptEdits", "auto", "dontAsk", "bypassPermissions"]);
    expect(gateChoices[0]!.label).toBe("Runner default");
    expect(gateChoices[1]).toEqual({ value: "plan", label: "plan — Plan only — changes nothing", title: "Plan only — changes nothing" });
  });
});

describe("the new-session request", () => {
  async function sent(request: Parameters<typeof startNewSession>[1]) {
    const bodies: unknown[] = [];
    const client: Pick<SessionClient, "createSession"> = {
      async createSession(options) {
        bodies.push(options);
        return { id: "s-new" };
      },
    };
    const sessions = createSessionSync({ localSessions: createRunnerStore().localSessions, visible: shown });
    expect(await startNewSession(sessions, request, client)).toBe("s-new");
    return bodies[0];
  }

  it("sends no gate for the runner's default, no folder for an empty one and no agent for the default", async () => {
    expect(await sent({ task: "  Fix it ", runnerId: "r1", permissionMode: "", cwd: "  ", harness: "" })).toEqual({ task: "Fix it", runnerId: "r1" });
  });

  it("sends a folder with spaces, quotes and non-ASCII characters as chosen", async () => {
    const cwd = `/home/sam/My "quoted" src/café — ünïcode`;
    expect(await sent({ task: "t", runnerId: "r1", permissionMode: "plan", cwd, harness: "codex" })).toEqual({
      task: "t",
      runnerId: "r1",
      permissionMode: "plan",
      cwd,
      harness: "codex",
    });
  });
});
