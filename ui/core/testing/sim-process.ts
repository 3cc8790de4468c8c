// The simulated Tarvel server (tools/sim/server.mjs) as a real child process on a free port of
// 127.0.0.1, for tests that run the page's own server code against it. Its log is kept, so a
// failing test can show what the simulator refused and why.
import { spawn, type ChildProcess } from "node:child_process";
import path from "node:path";
import { fileURLToPath } from "node:url";

const SERVER = path.resolve(path.dirname(fileURLToPath(import.meta.url)), "../../../tools/sim/server.mjs");

export interface SimOptions {
  scenario?: string;
  /** Multiplies every wait of the simulator's scripts; small values play them quickly. */
  timeScale?: number;
  /** How long a runner command waits for a machine before it expires. */
  commandTtlMs?: number;
}

export interface Sim {
  /** "http://127.0.0.1:PORT". */
  readonly url: string;
  /** Everything the simulator printed: one line per request, refusals with their reason. */
  readonly log: () => string;
  /** A test-only control request (/__sim/...); fails on any answer that is not 2xx. */
  control<T = Record<string, unknown>>(what: string, body?: object): Promise<T>;
  /** A chat token of a scenario user ("u_me", the primary one, by default). */
  token(userId?: string): Promise<string>;
  stop(): Promise<void>;
}

function exited(child: ChildProcess): Promise<void> {
  return new Promise((resolve) => {
    if (child.exitCode !== null || child.signalCode !== null) resolve();
    else child.once("exit", () => resolve());
  });
}

export async function startSim(options: SimOptions = {}): Promise<Sim> {
  const args = [SERVER, "--port", "0", "--scenario", options.scenario ?? "basic", "--time-scale", String(options.timeScale ?? 1)];
  if (options.commandTtlMs !== undefined) args.push("--command-ttl-ms", String(options.commandTtlMs));
  const child = spawn(process.execPath, args, { stdio: ["ignore", "pipe", "pipe"] });
  let log = "";
  const url = await new Promise<string>((resolve, reject) => {
    const onData = (chunk: Buffer) => {
      log += chunk.toString("utf8");
      const found = /sim: listening on (http:\/\/127\.0\.0\.1:\d+)/.exec(log);
      if (found) resolve(found[1]!);
    };
    child.stdout!.on("data", onData);
    child.stderr!.on("data", onData);
    child.once("exit", (code) => reject(new Error(`the simulator exited (${String(code)}) before it listened:\n${log}`)));
  });

  const control = async <T>(what: string, body?: object): Promise<T> => {
    const response = await fetch(`${url}/__sim/${what}`, {
      method: body === undefined ? "GET" : "POST",
      ...(body === undefined ? {} : { headers: { "content-type": "application/json" }, body: JSON.stringify(body) }),
    });
    const text = await response.text();
    if (!response.ok) throw new Error(`/__sim/${what} → ${response.status} ${text}`);
    return JSON.parse(text) as T;
  };

  return {
    url,
    log: () => log,
    control,
    token: async (userId = "u_me") => (await control<{ chatToken: string }>("tokens", { userId })).chatToken,
    async stop() {
      if (child.exitCode === null && child.signalCode === null) child.kill("SIGTERM");
      await exited(child);
    },
  };
}
