import { afterAll, beforeAll, describe, expect, it } from "vitest";
import type { ServerConnection } from "./connection";
import { COMMAND_EXPIRED, type CommandClient } from "./remote-control";
import { BUSY_LABELS, RemoteMachine, statusNote, submitNote, updateNote } from "./remote-machine";
import type { RunnerCommand } from "./server-client";
import type { JsonObject } from "./session-model";
import { startSim, type Sim } from "./testing/sim-process";

/** A server that answers each queued command at once with what `answers` gives for its kind. */
function commandServer(answers: Record<string, Partial<RunnerCommand>>) {
  const queued: Array<{ kind: string; payload: JsonObject }> = [];
  const commands: RunnerCommand[] = [];
  let release: () => void = () => {};
  let held: Promise<void> | null = null;
  const client: CommandClient = {
    async queueRunnerCommand(_runnerId, kind, payload = {}) {
      queued.push({ kind, payload });
      const command = { id: `c${commands.length}`, ...(answers[kind] ?? { status: "succeeded", result: {} }) } as RunnerCommand;
      commands.push(command);
      return { id: command.id, status: "queued" };
    },
    async listRunnerCommands() {
      if (held) await held;
      return commands;
    },
    async getRunnerCommand(_runnerId, id) {
      return commands.find((command) => command.id === id)!;
    },
  };
  return {
    client,
    queued,
    hold: () => (held = new Promise((resolve) => (release = () => ((held = null), resolve())))),
    release: () => release(),
  };
}

describe("the notes of the remote controls", () => {
  it.each([
    [statusNote({ loggedIn: true, email: "sam@example.com" }), "Claude is signed in as sam@example.com."],
    [statusNote({ loggedIn: true, email: null }), "Claude is signed in."],
    [statusNote({ loggedIn: false, email: null }), "Claude is not signed in on that machine."],
    [submitNote({ loggedIn: true, email: "sam@example.com" }), "Signed in as sam@example.com."],
    [submitNote({ loggedIn: true, email: null }), "Signed in."],
    [submitNote({ loggedIn: false, email: null }), "That did not complete the sign-in — the code may be wrong or expired."],
    [updateNote({ status: "updated", version: "1.43.0" }), "Updated to 1.43.0."],
    [updateNote({ status: "updated" }), "Updated to a newer version."],
    [updateNote({ status: "current", reason: "already the newest" }), "No update: already the newest"],
    [updateNote({ status: "current" }), "No update (current)."],
    [updateNote({}), "No update (nothing to do)."],
  ])("%s", (note, expected) => {
    expect(note).toBe(expected);
  });
});

describe("the remote machine controls", () => {
  it("signs the agent in with the link and the pasted code", async () => {
    const server = commandServer({
      harness_login_start: { status: "succeeded", result: { url: "https://sign.in/x" } },
      harness_login_submit: { status: "succeeded", result: { loggedIn: true, email: "sam@example.com" } },
    });
    const controls = new RemoteMachine({ runnerId: "r1", client: server.client, connection: null });
    await controls.signIn();
    expect(controls.controls.get()).toMatchObject({ loginUrl: "https://sign.in/x", note: "Open the link, approve it, then paste the code below.", busy: null });
    controls.setCode("  sim-123 ");
    await controls.submit();
    expect(server.queued.at(-1)).toEqual({ kind: "harness_login_submit", payload: { code: "sim-123" } });
    expect(controls.controls.get()).toMatchObject({ signedIn: true, loginUrl: null, code: "", note: "Signed in as sam@example.com." });
  });

  it("runs one action at a time, with its busy label", async () => {
    const server = commandServer({ harness_status: { status: "succeeded", result: { loggedIn: false } } });
    const controls = new RemoteMachine({ runnerId: "r1", client: server.client, connection: null });
    server.hold();
    const checking = controls.check();
    expect(BUSY_LABELS[controls.controls.get().busy!]).toBe("Checking…");
    await controls.update();
    server.release();
    await checking;
    expect(server.queued.map((command) => command.kind)).toEqual(["harness_status"]);
    expect(controls.controls.get()).toMatchObject({ signedIn: false, busy: null, note: "Claude is not signed in on that machine." });
  });

  it("an expired command shows its message and leaves the link and the code as they were", async () => {
    const server = commandServer({
      harness_login_start: { status: "succeeded", result: { url: "https://sign.in/x" } },
      harness_login_submit: { status: "expired" },
    });
    const controls = new RemoteMachine({ runnerId: "r1", client: server.client, connection: null });
    await controls.signIn();
    controls.setCode("sim-1");
    await controls.submit();
    expect(controls.controls.get()).toMatchObject({ error: COMMAND_EXPIRED, note: null, loginUrl: "https://sign.in/x", code: "sim-1", busy: null });
  });

  it("does nothing without a server client", async () => {
    const controls = new RemoteMachine({ runnerId: "r1", client: null, connection: null });
    await controls.check();
    expect(controls.controls.get()).toMatchObject({ busy: null, note: null, error: null, signedIn: null });
  });
});

describe("session defaults, against the simulated server", () => {
  let sim: Sim;
  let connection: ServerConnection;
  beforeAll(async () => {
    sim = await startSim({ timeScale: 0.05 });
    connection = { serverUrl: sim.url, chatToken: await sim.token() };
  }, 30_000);
  afterAll(async () => {
    await sim?.stop();
  });

  it("reads a machine's defaults and writes one field, blank for the workspace's", async () => {
    const controls = new RemoteMachine({ runnerId: "r_build", client: null, connection });
    await controls.loadDefaults();
    expect(controls.controls.get().defaults).toMatchObject({ effort: "high" });
    await controls.saveDefault("permissionMode", "plan");
    expect(controls.controls.get()).toMatchObject({ defaults: { permissionMode: "plan", effort: "high" }, defaultsError: null });
    await controls.saveDefault("effort", "");
    expect(controls.controls.get().defaults).toMatchObject({ permissionMode: "plan", effort: null });
  });

  it("a refused change shows the server's message and keeps the defaults known", async () => {
    const controls = new RemoteMachine({ runnerId: "r_dana", client: null, connection });
    await controls.loadDefaults();
    const before = controls.controls.get().defaults;
    await controls.saveDefault("permissionMode", "plan");
    expect(controls.controls.get()).toMatchObject({ defaults: before, defaultsError: "only the owner of dana-laptop can change its session defaults" });
  });
});
