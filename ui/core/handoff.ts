// The browser sign-in hand-off (PKCE) shared by enrollment and the chat sign-in: the login page
// opens in the system browser, the server sends the browser back to a tarvel:// link, the desktop
// hands that link to the app, and the code in it is exchanged for the runner's key or a chat token.
import { bytesToBase64 } from "./base64";
import { loadConnection, saveChatToken } from "./connection";
import { platformText } from "./host-page";
import { errorText } from "./native";
import { listenNativeEvent, writeRunnerConfig, type EnrollResult } from "./native-commands";
import { openExternal } from "./opener";
import { serverFetch } from "./server-fetch";
import { refusalBody } from "./tarvel-server";
import { filled, isObject } from "./values";

export type HandoffKind = "enroll" | "chat";

export type HandoffResult = { ok: true; runnerId?: string; name?: string } | { ok: false; error: string };

export const HANDOFF_TIMEOUT_MS = 180_000;
export const HANDOFF_TIMED_OUT = "timed out waiting for the browser callback";
export const MALFORMED_CALLBACK = "malformed callback url";
export const UNEXPECTED_TARGET = "unexpected callback target";
export const MISSING_CODE = "callback missing code";
export const STATE_MISMATCH = "state mismatch — callback rejected";
export const NO_CHAT_TOKEN = "server returned no chat token";
export const ENROLL_MACHINE_NAME = "my-machine";

const NOT_IN_PROGRESS: Record<HandoffKind, string> = {
  enroll: "no enrollment in progress",
  chat: "no chat sign-in in progress",
};

/** What the hand-off needs from the world; tests replace parts of it. */
export interface HandoffDeps {
  serverUrl(): Promise<string>;
  randomBytes(length: number): Uint8Array;
  sha256(text: string): Promise<Uint8Array>;
  listen(handler: (payload: unknown) => void): () => void;
  openBrowser(url: string): Promise<void>;
  fetch(url: string, init: RequestInit): Promise<Response>;
  writeRunnerConfig(result: EnrollResult): Promise<void>;
  saveChatToken(token: string): Promise<unknown>;
  platform(): string;
  setTimer(callback: () => void, ms: number): unknown;
  clearTimer(handle: unknown): void;
}

export const defaultHandoffDeps: HandoffDeps = {
  serverUrl: async () => (await loadConnection()).serverUrl,
  randomBytes: (length) => crypto.getRandomValues(new Uint8Array(length)),
  sha256: async (text) => new Uint8Array(await crypto.subtle.digest("SHA-256", new TextEncoder().encode(text))),
  listen: (handler) => listenNativeEvent("enroll://callback", handler),
  openBrowser: (url) => openExternal(url),
  fetch: (url, init) => serverFetch(url, init),
  writeRunnerConfig,
  saveChatToken,
  platform: platformText,
  setTimer: (callback, ms) => setTimeout(callback, ms),
  clearTimer: (handle) => clearTimeout(handle as ReturnType<typeof setTimeout>),
};

export function base64Url(bytes: Uint8Array): string {
  return bytesToBase64(bytes).replace(/\+/g, "-").replace(/\//g, "_").replace(/=+$/, "");
}

interface Pending {
  state: string;
  verifier: string;
  serverUrl: string;
  settle: (result: HandoffResult) => void;
}

const pending: Partial<Record<HandoffKind, Pending>> = {};

/** The login page's address, its parameters in the order the server expects. */
export function loginUrl(kind: HandoffKind, serverUrl: string, state: string, challenge: string): string {
  const params = new URLSearchParams();
  params.set("state", state);
  params.set("code_challenge", challenge);
  params.set("code_challenge_method", "S256");
  if (kind === "chat") params.set("purpose", "chat");
  params.set("redirect_uri", `tarvel://${kind}`);
  return `${serverUrl}/auth/native/login?${params.toString()}`;
}

async function errorField(response: Response): Promise<string> {
  return filled((await refusalBody(response))?.["error"]) ?? "unknown";
}

/** Checks a callback link and exchanges its code; the outcome of the hand-off of `kind`. */
async function examine(kind: HandoffKind, link: string, deps: HandoffDeps): Promise<HandoffResult> {
  const current = pending[kind];
  if (!current) return { ok: false, error: NOT_IN_PROGRESS[kind] };
  let url: URL;
  try {
    url = new URL(link);
  } catch {
    return { ok: false, error: MALFORMED_CALLBACK };
  }
  if (url.protocol !== "tarvel:" || url.host !== kind) return { ok: false, error: UNEXPECTED_TARGET };
  const code = url.searchParams.get("code");
  if (code === null) return { ok: false, error: MISSING_CODE };
  if (url.searchParams.get("state") !== current.state) return { ok: false, error: STATE_MISMATCH };

  const body =
    kind === "enroll"
      ? { code, code_verifier: current.verifier, name: ENROLL_MACHINE_NAME, platform: deps.platform() || "unknown", capabilities: {} }
      : { code, code_verifier: current.verifier };
  const response = await deps.fetch(`${current.serverUrl}/api/native/exchange`, {
    method: "POST",
    headers: { "Content-Type": "application/json" },
    body: JSON.stringify(body),
  });
  if (!response.ok) return { ok: false, error: `exchange failed (${response.status}): ${await errorField(response)}` };
  const answer: unknown = await response.json();
  const fields = isObject(answer) ? answer : {};

  if (kind === "chat") {
    const token = fields["chatToken"];
    if (typeof token !== "string" || token === "") return { ok: false, error: NO_CHAT_TOKEN };
    await deps.saveChatToken(token);
    return { ok: true };
  }
  const result: EnrollResult = {
    server: fields["server"] as string,
    apiKey: fields["apiKey"] as string,
    runnerId: fields["runnerId"] as string,
    name: fields["name"] as string,
    capabilities: isObject(fields["capabilities"]) ? fields["capabilities"] : {},
    chatToken: typeof fields["chatToken"] === "string" ? fields["chatToken"] : null,
  };
  await deps.writeRunnerConfig(result);
  return { ok: true, runnerId: result.runnerId, name: result.name };
}

/**
 * Runs one hand-off: opens the login page and resolves with the first outcome (a callback, an
 * error or the time-out). A new hand-off of the same kind replaces a pending one, which ends
 * with "… in progress" errors for its late callbacks.
 */
export async function runHandoff(kind: HandoffKind, deps: HandoffDeps = defaultHandoffDeps): Promise<HandoffResult> {
  const serverUrl = (await deps.serverUrl()).replace(/\/+$/, "");
  const verifier = base64Url(deps.randomBytes(32));
  const challenge = base64Url(await deps.sha256(verifier));
  const state = base64Url(deps.randomBytes(16));

  return new Promise<HandoffResult>((resolve) => {
    let settled = false;
    let stopListening: (() => void) | null = null;
    const timer = deps.setTimer(() => settle({ ok: false, error: HANDOFF_TIMED_OUT }), HANDOFF_TIMEOUT_MS);

    function settle(result: HandoffResult) {
      if (settled) return;
      settled = true;
      if (pending[kind] === mine) delete pending[kind];
      stopListening?.();
      deps.clearTimer(timer);
      resolve(result);
    }

    const mine: Pending = { state, verifier, serverUrl, settle };
    pending[kind]?.settle({ ok: false, error: NOT_IN_PROGRESS[kind] });
    pending[kind] = mine;

    stopListening = deps.listen((payload) => {
      if (settled || typeof payload !== "string" || !payload.startsWith(`tarvel://${kind}`)) return;
      // The first callback decides the outcome; a repeat must not spend the code a second time.
      stopListening?.();
      stopListening = null;
      examine(kind, payload, deps).then(settle, (error: unknown) => settle({ ok: false, error: errorText(error) }));
    });
    deps.openBrowser(loginUrl(kind, serverUrl, state, challenge)).catch((error: unknown) => settle({ ok: false, error: errorText(error) }));
  });
}
