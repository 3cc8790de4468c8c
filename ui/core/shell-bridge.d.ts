/** What the desktop shell's start-up script puts on `window.__shell` before any page script runs. */
export interface ShellBridge {
  /** Calls a command; resolves with its JSON result, rejects with an Error carrying its error text. */
  invoke(cmd: string, args?: Record<string, unknown>): Promise<unknown>;
  /** Subscribes to a native event; the returned function ends the subscription. */
  listen(event: string, handler: (payload: unknown) => void): () => void;
  /** Internal: the native side hands over a JSON array of [event, payload] pairs. */
  deliver(text: string): void;
}

declare global {
  // `var` so that both `globalThis.__shell` and `window.__shell` are typed.
  // eslint-disable-next-line no-var
  var __shell: ShellBridge | undefined;
}
