// The one function every server request goes through. Inside the desktop shell requests run on
// the native side (no cross-origin rules, bodies stream in chunks, requests can be cancelled);
// in an ordinary browser they use the browser's own fetch. Decided on every call, so a shell
// that appears later is used from then on.
import { hasShell } from "./native";
import { shellFetch } from "./shell-http";

export function serverFetch(input: string | URL | Request, init?: RequestInit): Promise<Response> {
  return hasShell() ? shellFetch(input, init) : globalThis.fetch(input, init);
}
