// A scripted server client for runner commands: it records every request with the (fake) time it
// was made, and answers the reads of a queued command from a script of statuses.
import { SessionError, type RunnerCommand } from "../server-client";
import type { JsonObject } from "../session-model";

export interface CommandRequest {
  op: "queue" | "list" | "get";
  runnerId: string;
  at: number;
  signal?: AbortSignal | undefined;
  kind?: string;
  payload?: JsonObject;
  limit?: number;
  commandId?: string;
}

/**
 * What the server says about the queued command at its nth read (0-based): a record (its id is
 * filled in), null for "not listed", an error to fail the read with, or HOLD for an answer that
 * never comes (the read ends only when its signal fires, with the signal's reason).
 */
export type CommandScript = (read: number) => Partial<RunnerCommand> | null | Error | typeof HOLD;

export const HOLD = Symbol("no answer");

export class ScriptedCommands {
  readonly requests: CommandRequest[] = [];
  private reads = 0;
  private queued = 0;

  constructor(private readonly script: CommandScript) {}

  /** The command last queued. */
  get commandId(): string {
    return `cmd-${this.queued}`;
  }

  private async answer(signal: AbortSignal | undefined): Promise<RunnerCommand | null> {
    const step = this.script(this.reads++);
    if (step === HOLD) {
      return new Promise((_resolve, reject) => {
        if (signal?.aborted) reject(signal.reason);
        signal?.addEventListener("abort", () => reject(signal.reason), { once: true });
      });
    }
    if (step instanceof Error) throw step;
    return step === null ? null : ({ id: this.commandId, status: "queued", ...step } as RunnerCommand);
  }

  async queueRunnerCommand(runnerId: string, kind: string, payload: JsonObject = {}, signal?: AbortSignal): Promise<RunnerCommand> {
    this.requests.push({ op: "queue", runnerId, kind, payload, at: Date.now(), signal });
    this.queued += 1;
    return { id: this.commandId, status: "queued" };
  }

  async listRunnerCommands(runnerId: string, limit = 50, signal?: AbortSignal): Promise<RunnerCommand[]> {
    this.requests.push({ op: "list", runnerId, limit, at: Date.now(), signal });
    const command = await this.answer(signal);
    const other: RunnerCommand = { id: "someone-else", status: "succeeded", result: { url: "wrong" } };
    return command === null ? [other] : [other, command];
  }

  async getRunnerCommand(runnerId: string, commandId: string, signal?: AbortSignal): Promise<RunnerCommand> {
    this.requests.push({ op: "get", runnerId, commandId, at: Date.now(), signal });
    const command = await this.answer(signal);
    if (command === null) throw new SessionError("The server returned no command.", 0);
    return command;
  }

  /** The reads of the command (lists and gets), in order. */
  polls(): CommandRequest[] {
    return this.requests.filter((request) => request.op !== "queue");
  }
}

/** A script that answers "queued" until read `at`, then `final`. */
export function endsAt(at: number, final: Partial<RunnerCommand>): CommandScript {
  return (read) => (read < at ? { status: read === 0 ? "queued" : "running" } : final);
}

/** Settles a promise into a value or an error, so a test can advance timers before looking. */
export function outcome<T>(promise: Promise<T>): Promise<{ value: T } | { error: unknown }> {
  return promise.then(
    (value) => ({ value }),
    (error: unknown) => ({ error }),
  );
}

/** The error a settled outcome holds; fails the test when it holds a value. */
export function errorOf(result: { value: unknown } | { error: unknown }): Error {
  if (!("error" in result)) throw new Error(`expected a failure, got ${JSON.stringify(result.value)}`);
  if (!(result.error instanceof Error)) throw new Error(`expected an Error, got ${String(result.error)}`);
  return result.error;
}
