// A stand-in for the desktop shell's bridge object, for tests in Node and jsdom. It follows the
// bridge's documented behaviour: unknown commands reject with "command `NAME` not found", a
// command's failure rejects with its error, and events arrive as a JSON batch through deliver().
import type { ShellBridge } from "../shell-bridge";

export type CommandBody = (args: Record<string, unknown>) => unknown;

export interface StandInShell extends ShellBridge {
  /** Every invoke the page made, in order. */
  readonly calls: Array<{ cmd: string; args: Record<string, unknown> | undefined }>;
  /** Delivers events the way the native side does: one batch, in order. */
  emit(...events: Array<[event: string, payload: unknown]>): void;
  /** How many handlers are subscribed to `event` (all events when omitted). */
  listenerCount(event?: string): number;
  /** Removes the stand-in from globalThis. */
  uninstall(): void;
}

export function installStandInShell(commands: Record<string, CommandBody> = {}): StandInShell {
  const listeners = new Map<string, Set<(payload: unknown) => void>>();
  const calls: StandInShell["calls"] = [];

  const standIn: StandInShell = {
    calls,
    invoke(cmd, args) {
      calls.push({ cmd, args });
      const body = commands[cmd];
      if (!body) return Promise.reject(new Error(`command \`${cmd}\` not found`));
      return Promise.resolve().then(() => body(args ?? {}));
    },
    listen(event, handler) {
      let set = listeners.get(event);
      if (!set) listeners.set(event, (set = new Set()));
      // Wrap so the same handler subscribed twice is two subscriptions, as in the real bridge.
      const entry = (payload: unknown) => handler(payload);
      set.add(entry);
      return () => {
        set.delete(entry);
      };
    },
    deliver(text) {
      const batch = JSON.parse(text) as Array<[string, unknown]>;
      for (const [event, payload] of batch) {
        for (const handler of [...(listeners.get(event) ?? [])]) handler(payload);
      }
    },
    emit(...events) {
      standIn.deliver(JSON.stringify(events));
    },
    listenerCount(event) {
      if (event !== undefined) return listeners.get(event)?.size ?? 0;
      let total = 0;
      for (const set of listeners.values()) total += set.size;
      return total;
    },
    uninstall() {
      if (globalThis.__shell === standIn) delete globalThis.__shell;
    },
  };
  globalThis.__shell = standIn;
  return standIn;
}
