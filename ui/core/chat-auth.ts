// Whether the chat is signed in (a chat token is present), and the throttled refresh of the token
// through the runner. Views follow `chatAuth` to decide whether steering, approving and chat are
// offered.
import { cell, readonly, type ReadonlyCell } from "./cell";
import { loadChatToken, saveChatToken } from "./connection";
import { Lifetime } from "./lifetime";
import { nativeCommands } from "./native-commands";

export interface ChatAuth {
  signedIn: boolean;
}

const state = cell<ChatAuth>({ signedIn: false });

/** Whether a chat token is present; every check and sign-in sets it anew, even to the same flag. */
export const chatAuth: ReadonlyCell<ChatAuth> = readonly(state);

// Every check and every change of the flag begins a new span; a check that started before a
// newer change was made does not overwrite it with what it found.
const checks = new Lifetime();

function setSignedIn(signedIn: boolean): void {
  checks.renew();
  // A new value on every set, even of the same flag: the server-facing work restarts on each, so
  // a refreshed or re-entered token reaches it (it keeps the token it was started with).
  state.set({ signedIn });
}

/** Right after a chat token was stored. */
export function markSignedIn(): void {
  setSignedIn(true);
}

/**
 * Sets the flag to whether a chat token is present now, and returns that. On an unexpected
 * failure returns false and leaves the flag as it was.
 */
export async function refreshSignedIn(): Promise<boolean> {
  const check = checks.renew();
  try {
    const signedIn = (await loadChatToken()) !== null;
    if (!check.aborted) setSignedIn(signedIn);
    return signedIn;
  } catch (reason) {
    console.warn("refresh chat sign-in failed:", reason);
    return false;
  }
}

/** The least time between two attempts to refresh the chat token. */
export const TOKEN_REFRESH_COOLDOWN_MS = 60_000;

export interface TokenRefresherOptions {
  now?: () => number;
  cooldownMs?: number;
  /** Fetches a fresh token; rejects when none could be had. */
  fetchToken?: () => Promise<string>;
}

/**
 * A throttled refresh of the chat token: at most one at a time and one attempt per cool-down (a
 * failed attempt counts too). Resolves true when a fresh token was obtained and stored.
 */
export function createTokenRefresher(options: TokenRefresherOptions = {}): () => Promise<boolean> {
  const now = options.now ?? Date.now;
  const cooldownMs = options.cooldownMs ?? TOKEN_REFRESH_COOLDOWN_MS;
  const fetchToken = options.fetchToken ?? nativeCommands.refreshChatToken;
  let running = false;
  let lastAttempt: number | null = null;

  return async () => {
    if (running) return false;
    if (lastAttempt !== null && now() - lastAttempt < cooldownMs) return false;
    lastAttempt = now();
    running = true;
    try {
      const token = await fetchToken();
      if (typeof token !== "string" || token.trim() === "") return false;
      await saveChatToken(token);
      markSignedIn();
      return true;
    } catch (reason) {
      console.warn("refresh chat token failed:", reason);
      return false;
    } finally {
      running = false;
    }
  };
}

export const refreshChatTokenThrottled: () => Promise<boolean> = createTokenRefresher();
