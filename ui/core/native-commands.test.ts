import { afterEach, describe, expect, it } from "vitest";
import { listenNative } from "./native";
import {
  listenNativeEvent,
  nativeCommands,
  notifyWaiting,
  requestWindowAttention,
  setTrayAttention,
  writeRunnerConfig,
} from "./native-commands";
import { installStandInShell } from "./testing/stand-in-shell";

afterEach(() => {
  delete globalThis.__shell;
});

describe("nativeCommands", () => {
  // [call, the command, its argument object, what the command answers, what the wrapper gives]
  const table: Array<[string, () => Promise<unknown>, string, Record<string, unknown>, unknown, unknown]> = [
    ["runnerConfig", () => nativeCommands.runnerConfig(), "runner_config", {},
      { enrolled: true, runnerId: "r1", name: "desk", server: "https://t.example" },
      { enrolled: true, runnerId: "r1", name: "desk", server: "https://t.example" }],
    ["clearRunnerConfig", () => nativeCommands.clearRunnerConfig(), "clear_runner_config", {}, null, undefined],
    ["enrollWithToken", () => nativeCommands.enrollWithToken("https://t.example", "enr_1"), "enroll_with_token",
      { server: "https://t.example", token: "enr_1" }, null, undefined],
    ["startRunner", () => nativeCommands.startRunner(), "start_runner", {}, null, undefined],
    ["restartRunner", () => nativeCommands.restartRunner(), "restart_runner", {}, null, undefined],
    ["runnerRunning", () => nativeCommands.runnerRunning(), "runner_running", {}, true, true],
    ["runnerStatus", () => nativeCommands.runnerStatus(), "runner_status", {}, { state: "exited", code: 1 }, { state: "exited", code: 1 }],
    ["runnerStatus before a start", () => nativeCommands.runnerStatus(), "runner_status", {}, null, null],
    ["killJob", () => nativeCommands.killJob("j-1"), "kill_job", { jobId: "j-1" }, null, undefined],
    ["claudeLoginStart", () => nativeCommands.claudeLoginStart(), "claude_login_start", { harness: "claude" }, null, undefined],
    ["claudeLoginStart for codex", () => nativeCommands.claudeLoginStart("codex"), "claude_login_start", { harness: "codex" }, null, undefined],
    ["claudeLoginSubmit", () => nativeCommands.claudeLoginSubmit("c0de"), "claude_login_submit", { code: "c0de" }, null, undefined],
    ["claudeLogout", () => nativeCommands.claudeLogout(), "claude_logout", { harness: "claude" }, null, undefined],
    ["claudeAuthStatus", () => nativeCommands.claudeAuthStatus("opencode"), "claude_auth_status", { harness: "opencode" }, null, undefined],
    ["nativeSessionsRequest", () => nativeCommands.nativeSessionsRequest({ op: "list", requestId: "n1" }), "native_sessions_request",
      { request: { op: "list", requestId: "n1" } }, null, undefined],
    ["refreshChatToken", () => nativeCommands.refreshChatToken(), "refresh_chat_token", {}, "tok-2", "tok-2"],
    ["checkForUpdates", () => nativeCommands.checkForUpdates(), "check_for_updates", {},
      { available: true, version: "1.2.0", body: null, installable: false }, { available: true, version: "1.2.0", body: null, installable: false }],
    ["installUpdate", () => nativeCommands.installUpdate(), "install_update", {}, null, undefined],
    ["setTrayUpdateState", () => nativeCommands.setTrayUpdateState(true, "1.2.0"), "set_tray_update_state",
      { available: true, version: "1.2.0" }, null, undefined],
    ["setTrayUpdateState without update", () => nativeCommands.setTrayUpdateState(false, null), "set_tray_update_state",
      { available: false, version: null }, null, undefined],
    ["autostartStatus", () => nativeCommands.autostartStatus(), "autostart_status", {}, false, false],
    ["setAutostart", () => nativeCommands.setAutostart(true), "set_autostart", { enabled: true }, true, true],
    ["setTrayAttention", () => setTrayAttention(3), "set_tray_attention", { waiting: 3 }, null, undefined],
    ["notifyWaiting", () => notifyWaiting({ title: "Approve Bash?", body: "rm -rf build", sessionId: "s1", requestId: "r1", actionable: true }),
      "notify_waiting", { title: "Approve Bash?", body: "rm -rf build", sessionId: "s1", requestId: "r1", actionable: true, answerable: false,
        kind: "permission" }, null, undefined],
    ["notifyWaiting an answerable question", () => notifyWaiting({ title: "Which region?", body: "b", sessionId: "", requestId: "in_q",
      actionable: false, answerable: true }), "notify_waiting",
      { title: "Which region?", body: "b", sessionId: "", requestId: "in_q", actionable: false, answerable: true, kind: "question" }, null, undefined],
    ["requestWindowAttention", () => requestWindowAttention(2.7, true), "shell:window.request_attention", { count: 2, flash: true }, null, undefined],
    ["requestWindowAttention clears", () => requestWindowAttention(-1, false), "shell:window.request_attention", { count: 0, flash: false },
      null, undefined],
    ["writeRunnerConfig", () => writeRunnerConfig({ server: "https://t.example", apiKey: "k", runnerId: "r1", name: "desk",
      capabilities: { gpu: true }, chatToken: "tok" }), "write_runner_config",
      { result: { server: "https://t.example", apiKey: "k", runnerId: "r1", name: "desk", capabilities: { gpu: true }, chatToken: "tok" } },
      null, undefined],
    ["writeRunnerConfig without capabilities or token", () => writeRunnerConfig({ server: "https://t.example", apiKey: "k",
      runnerId: "r1", name: "desk" }), "write_runner_config",
      { result: { server: "https://t.example", apiKey: "k", runnerId: "r1", name: "desk", capabilities: {}, chatToken: null } },
      null, undefined],
  ];

  it.each(table)("%s", async (_name, call, cmd, args, answer, result) => {
    const shell = installStandInShell({ [cmd]: () => answer });
    expect(await call()).toEqual(result);
    expect(shell.calls).toEqual([{ cmd, args }]);
  });

  it("the table covers every wrapper, each with a command of its own", () => {
    const covered = new Map(table.map(([name, , cmd]) => [name.split(" ")[0]!, cmd]));
    const wrappers = Object.keys(nativeCommands);
    expect(wrappers.filter((name) => !covered.has(name))).toEqual([]);
    const commands = wrappers.map((name) => covered.get(name));
    expect(new Set(commands).size).toBe(wrappers.length);
  });

  it("rejects with the command's error text", async () => {
    installStandInShell({ kill_job: () => { throw new Error("runner is not running"); } });
    await expect(nativeCommands.killJob("j-1")).rejects.toThrow(new Error("runner is not running"));
  });

  const counts: Array<[number, number]> = [[0, 0], [2.7, 2], [-1, 0], [Number.NaN, 0], [Number.POSITIVE_INFINITY, 0]];

  it.each(counts)("setTrayAttention(%d) sends a count the tray accepts: %d", async (given, sent) => {
    const shell = installStandInShell({ set_tray_attention: () => null });
    await setTrayAttention(given);
    expect(shell.calls).toEqual([{ cmd: "set_tray_attention", args: { waiting: sent } }]);
  });
});

describe("listenNativeEvent", () => {
  it("delivers a named event's payloads until the subscription ends", () => {
    const shell = installStandInShell();
    const seen: unknown[] = [];
    const stop = listenNativeEvent("notification://action", (payload) => seen.push(payload.action));
    listenNative("runner://status", () => seen.push("other"));
    shell.emit(["notification://action", { action: "approve", sessionId: "s1", requestId: "r1" }]);
    stop();
    shell.emit(["notification://action", { action: "deny", sessionId: "s1", requestId: "r1" }]);
    expect(seen).toEqual(["approve"]);
  });
});
