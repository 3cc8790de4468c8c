import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import * as panel from "./agent-sign-in";
import { createRunnerStore, DEFAULT_HARNESS_AUTH, type HarnessAuthState } from "./runner-state";
import { installStandInShell, type CommandBody } from "./testing/stand-in-shell";

// The panel's operations change a runner store: each test makes its own.
async function fresh() {
  const state = createRunnerStore();
  return Promise.resolve({
    state,
    panel: {
      ...panel,
      startSignIn: (key: string) => panel.startSignIn(state, key),
      submitCode: (key: string, code: string) => panel.submitCode(state, key, code),
    },
  });
}

const auth = (change: Partial<HarnessAuthState> = {}): HarnessAuthState => ({ ...DEFAULT_HARNESS_AUTH, ...change });

beforeEach(() => {
  vi.spyOn(console, "debug").mockImplementation(() => {});
});

afterEach(() => {
  delete globalThis.__shell;
  vi.restoreAllMocks();
});

describe("the agents listed", () => {
  it.each([
    ["no capabilities", null, []],
    ["no host record", { tools: [] }, []],
    ["present agents in panel order, absent and unknown tools left out",
      { host: { pi: { present: true }, claude: { present: true }, codex: { present: false }, git: { present: true }, opencode: { present: true } } },
      ["claude", "opencode", "pi"]],
    ["present must be exactly true", { host: { claude: { present: "yes" }, codex: { present: 1 } } }, []],
  ])("%s", async (_name, capabilities, keys) => {
    const { panel } = await fresh();
    expect(panel.listedAgents(capabilities).map((a) => a.key)).toEqual(keys);
  });

  it("labels the agents as the panel names them", async () => {
    const { panel } = await fresh();
    const all = { host: { claude: { present: true }, codex: { present: true }, opencode: { present: true }, pi: { present: true } } };
    expect(panel.listedAgents(all).map((a) => a.label)).toEqual(["Claude Code", "Codex", "OpenCode", "pi"]);
  });
});

describe("a row's badge", () => {
  it.each([
    [true, "signed in", "ok"],
    [false, "not signed in", "warn"],
    [null, "checking…", "muted"],
  ] as const)("loggedIn %s reads %s", async (loggedIn, text, tone) => {
    const { panel } = await fresh();
    expect(panel.authBadge(loggedIn)).toEqual({ text, tone });
  });
});

describe("a row's body: the first state that applies", () => {
  const URL = "https://login.example/x";
  // [case, the agent's sign-in state, its host entry, what the body shows]
  const cases: Array<[string, HarnessAuthState, { authKind: "paste" | "callback" | "env"; canLogout: boolean }, unknown]> = [
    ["signed in, with e-mail and sign-out", auth({ loggedIn: true, email: "a@b.c" }), { authKind: "paste", canLogout: true },
      { kind: "signed-in", email: "a@b.c", canLogout: true }],
    ["signed in wins over env", auth({ loggedIn: true }), { authKind: "env", canLogout: false },
      { kind: "signed-in", email: null, canLogout: false }],
    ["env never offers Sign in, even unknown", auth(), { authKind: "env", canLogout: false },
      { kind: "env", hint: "OpenCode authenticates from an environment variable (e.g. a token). Set it for the runner; there's no interactive sign-in." }],
    ["env with a URL still shows only the hint", auth({ loggedIn: false, loginUrl: URL }), { authKind: "env", canLogout: false },
      { kind: "env", hint: "OpenCode authenticates from an environment variable (e.g. a token). Set it for the runner; there's no interactive sign-in." }],
    ["signed out: Sign in", auth({ loggedIn: false }), { authKind: "paste", canLogout: true }, { kind: "sign-in" }],
    ["still checking: Sign in", auth(), { authKind: "paste", canLogout: true }, { kind: "sign-in" }],
    ["starting", auth({ starting: true }), { authKind: "paste", canLogout: true }, { kind: "starting" }],
    ["a URL known: paste", auth({ loginUrl: URL }), { authKind: "paste", canLogout: true }, { kind: "url", url: URL, callback: false }],
    ["a URL known, callback: no paste row", auth({ loginUrl: URL }), { authKind: "callback", canLogout: true },
      { kind: "url", url: URL, callback: true }],
  ];
  it.each(cases)("%s", async (_name, state, entry, body) => {
    const { panel } = await fresh();
    expect(panel.rowBody("OpenCode", state, entry)).toEqual(body);
  });

  it("reads an entry without authKind as paste, and any other kind too", async () => {
    const { panel } = await fresh();
    expect(panel.hostEntry({ host: { claude: { present: true } } }, "claude").authKind).toBe("paste");
    expect(panel.hostEntry({ host: { claude: { present: true, authKind: "oauth" } } }, "claude").authKind).toBe("paste");
    expect(panel.hostEntry({ host: { claude: { present: true, authKind: "callback" } } }, "claude").authKind).toBe("callback");
  });

  it("names the open-page link by whether the page was opened", async () => {
    const { panel } = await fresh();
    expect([panel.openPageText(false), panel.openPageText(true)]).toEqual(["Open the sign-in page ↗", "Reopen sign-in page ↗"]);
  });
});

describe("the sign-in operations against the native commands", () => {
  function shell(commands: Record<string, CommandBody>) {
    return installStandInShell(commands);
  }

  it("Sign in marks the row starting with no URL or error, keeping the rest, and calls claude_login_start", async () => {
    const { state, panel } = await fresh();
    const bridge = shell({ claude_login_start: () => null });
    state.updateHarnessAuth("codex", { loggedIn: false, email: "old@x", loginUrl: "https://old", error: "earlier failure" });
    const done = panel.startSignIn("codex");
    expect(state.harnessAuth.get().get("codex")).toEqual({ loggedIn: false, email: "old@x", loginUrl: null, starting: true, error: null });
    await done;
    expect(bridge.calls).toEqual([{ cmd: "claude_login_start", args: { harness: "codex" } }]);
    // Success changes nothing more: the runner's URL event moves the row on.
    expect(state.harnessAuth.get().get("codex")?.starting).toBe(true);
    state.handleRunnerEvent({ type: "claude:login_url", harness: "codex", url: "https://login.example/1" });
    expect(panel.rowBody("Codex", state.harnessAuth.get().get("codex")!, { authKind: "paste", canLogout: true }).kind).toBe("url");
  });

  it("a failed start returns the row to Sign in with the error under it", async () => {
    const { state, panel } = await fresh();
    shell({ claude_login_start: () => { throw new Error("runner is not running"); } });
    await panel.startSignIn("claude");
    const record = state.harnessAuth.get().get("claude")!;
    expect(record).toEqual({ loggedIn: null, email: null, loginUrl: null, starting: false, error: "runner is not running" });
    expect(panel.rowBody("Claude Code", record, { authKind: "paste", canLogout: true })).toEqual({ kind: "sign-in" });
  });

  it("Connect sends the trimmed code only, and nothing for a blank one", async () => {
    const { panel } = await fresh();
    const bridge = shell({ claude_login_submit: () => null });
    expect(await panel.submitCode("codex", "   ")).toBe(false);
    expect(bridge.calls).toEqual([]);
    expect(await panel.submitCode("codex", "  sim-42 \n")).toBe(true);
    expect(bridge.calls).toEqual([{ cmd: "claude_login_submit", args: { code: "sim-42" } }]);
  });

  it("a refused code puts the failure's text on that agent's row", async () => {
    const { state, panel } = await fresh();
    shell({ claude_login_submit: () => { throw new Error("no sign-in in progress — start one first"); } });
    state.updateHarnessAuth("pi", { loginUrl: "https://login.example/p" });
    expect(await panel.submitCode("pi", "abc")).toBe(false);
    expect(state.harnessAuth.get().get("pi")).toMatchObject({ loginUrl: "https://login.example/p", error: "no sign-in in progress — start one first" });
  });

  it("Sign out and the status checks show no failure", async () => {
    const { state, panel } = await fresh();
    const bridge = shell({
      claude_logout: () => { throw new Error("gone"); },
      claude_auth_status: (args) => { if (args["harness"] === "codex") throw new Error("nope"); return null; },
    });
    await panel.signOut("claude");
    panel.checkAuthStatuses(["claude", "codex"]);
    await vi.waitFor(() => expect(bridge.calls.filter((c) => c.cmd === "claude_auth_status")).toHaveLength(2));
    expect(bridge.calls.map((c) => [c.cmd, c.args?.["harness"]])).toEqual([
      ["claude_logout", "claude"], ["claude_auth_status", "claude"], ["claude_auth_status", "codex"],
    ]);
    expect(state.harnessAuth.get().size).toBe(0);
  });
});
