import { describe, expect, it } from "vitest";
import { capabilitiesView, clockTime, connectionChip, heartbeatText } from "./host-capabilities";

describe("the connection chip", () => {
  // [sidecar, online, label, tone]
  it.each([
    ["error", true, "runner error", "bad"],
    ["exited", true, "runner stopped", "bad"],
    ["error", false, "runner error", "bad"],
    ["running", true, "online", "ok"],
    ["starting", true, "online", "ok"],
    ["starting", false, "starting…", "warn"],
    ["running", false, "offline", "warn"],
  ] as const)("sidecar %s, online %s: %s (%s)", (sidecar, online, label, tone) => {
    expect(connectionChip({ sidecar, online })).toEqual({ label, tone, tooltip: undefined });
  });

  it("carries the runner's message as its tooltip, and nothing for an empty one", () => {
    expect(connectionChip({ sidecar: "error", online: false, sidecarMessage: "spawn bun ENOENT" }).tooltip).toBe("spawn bun ENOENT");
    expect(connectionChip({ sidecar: "error", online: false, sidecarMessage: "" }).tooltip).toBeUndefined();
  });

  it("shows the last heartbeat in local time, and nothing when it is unknown or unreadable", () => {
    const at = "2024-05-01T10:00:07.000Z";
    expect(heartbeatText(at)).toBe(`· ♥ ${new Date(at).toLocaleTimeString()}`);
    expect(heartbeatText(undefined)).toBe("");
    expect(heartbeatText("not a time")).toBe("");
  });
});

describe("the log's clock time", () => {
  it.each([
    [new Date(2024, 4, 1, 9, 5, 3).getTime(), "09:05:03"],
    [new Date(2024, 4, 1, 23, 59, 59).toISOString(), "23:59:59"],
    [new Date(2024, 4, 1, 0, 0, 0).getTime(), "00:00:00"],
    ["yesterday-ish", ""],
    [null, ""],
    ["", ""],
  ])("%s reads %s", (at, text) => {
    expect(clockTime(at)).toBe(text);
  });
});

describe("the host capabilities panel", () => {
  it("has nothing to show without capabilities", () => {
    expect(capabilitiesView(null, { loggedIn: null })).toBeNull();
  });

  it("lists every tool in its order, present or not, with versions of the present ones", () => {
    const view = capabilitiesView({ host: { git: { present: true, version: "2.43.0" }, java: { present: false, version: "21" } } }, { loggedIn: null })!;
    expect(view.rows.map((r) => r.label)).toEqual([
      "Claude (claude-code)", "Codex", "OpenCode", "pi", "Git", "GitHub CLI", "Node.js", "Docker", "Python 3", "Go", "Rust", "Java",
    ]);
    expect(view.rows.find((r) => r.key === "git")).toMatchObject({ present: true, version: "2.43.0", notSignedIn: false });
    expect(view.rows.find((r) => r.key === "java")).toMatchObject({ present: false, version: "" });
    expect(view.rows.find((r) => r.key === "docker")).toMatchObject({ present: false });
  });

  // [case, the agent's host entry, Claude's sign-in state, whether "not signed in" shows]
  const agents: Array<[string, string, Record<string, unknown>, boolean | null, boolean]> = [
    ["an agent the runner is not signed in to", "codex", { present: true, authenticated: false }, null, true],
    ["an authenticated agent", "codex", { present: true, authenticated: true }, null, false],
    ["an env agent never", "opencode", { present: true, authenticated: false, authKind: "env" }, null, false],
    ["an absent agent shows not installed instead", "pi", { present: false }, null, false],
    ["Claude: the live sign-in state wins over the config", "claude", { present: true, authenticated: true }, false, true],
    ["Claude: signed in live", "claude", { present: true, authenticated: false }, true, false],
    ["Claude: the config while the live state is unknown", "claude", { present: true, authenticated: false }, null, true],
    ["another agent ignores Claude's state", "codex", { present: true, authenticated: false }, true, true],
  ];
  it.each(agents)("%s", (_name, key, entry, loggedIn, notSignedIn) => {
    const view = capabilitiesView({ host: { [key]: entry } }, { loggedIn })!;
    expect(view.rows.find((r) => r.key === key)?.notSignedIn).toBe(notSignedIn);
  });

  it.each([
    ["platform with labels", { platform: "linux-x86_64", labels: ["gpu", "fast"] }, "linux-x86_64 · gpu, fast"],
    ["platform alone", { platform: "linux-x86_64", labels: [] }, "linux-x86_64"],
    ["no platform", { labels: ["gpu"] }, null],
  ])("the platform line: %s", (_name, caps, line) => {
    expect(capabilitiesView(caps, { loggedIn: null })?.platformLine).toBe(line);
  });

  it("keeps the routed tools that are texts", () => {
    expect(capabilitiesView({ tools: ["claude-code", 3, "git"] }, { loggedIn: null })?.tools).toEqual(["claude-code", "git"]);
    expect(capabilitiesView({}, { loggedIn: null })?.tools).toEqual([]);
  });
});
