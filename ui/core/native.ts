// The lowest-level page client of the desktop shell's bridge. Everything else talks to the native
// half through these three functions, so a page opened in a plain browser degrades in one place.
import type { ShellBridge } from "./shell-bridge";

export const NOT_IN_SHELL = "not running inside the desktop shell";

function shell(): ShellBridge | undefined {
  const candidate = globalThis.__shell;
  return candidate && typeof candidate.invoke === "function" ? candidate : undefined;
}

/** True when the page runs inside the desktop shell (the bridge object is present). */
export function hasShell(): boolean {
  return shell() !== undefined;
}

/** The text of a thrown value: an Error's message, anything else as a string. */
export function errorText(reason: unknown): string {
  return reason instanceof Error ? reason.message : String(reason);
}

/**
 * Calls a native command. Resolves with its JSON result; rejects with an Error whose message is
 * the command's error text, or NOT_IN_SHELL when there is no shell.
 */
export async function invoke<T>(cmd: string, args: Record<string, unknown> = {}): Promise<T> {
  const bridge = shell();
  if (!bridge) throw new Error(NOT_IN_SHELL);
  try {
    return (await bridge.invoke(cmd, args)) as T;
  } catch (reason) {
    throw reason instanceof Error ? reason : new Error(errorText(reason));
  }
}

/**
 * Subscribes to a native event. Returns the function that ends the subscription (safe to call
 * more than once); outside the shell nothing is delivered and the function does nothing.
 * A handler that throws is reported and does not stop the shell delivering the rest of a batch.
 */
export function listenNative<T>(event: string, handler: (payload: T) => void): () => void {
  const bridge = shell();
  if (!bridge) return () => {};
  let active = true;
  const stop = bridge.listen(event, (payload) => {
    if (!active) return;
    try {
      handler(payload as T);
    } catch (reason) {
      console.error(`handler for event ${event} failed:`, reason);
    }
  });
  return () => {
    if (!active) return;
    active = false;
    stop();
  };
}
