// The chat sign-in: whether a chat token is present, the throttled refresh of the token through
// the runner, and whether the chat's last send was refused for want of a valid token. Views follow
// `chatAuth` to decide whether steering, approving and chat are offered.
import { cell, readonly, type ReadonlyCell } from "./cell";
import { loadChatToken, saveChatToken } from "./connection";
import { Lifetime } from "./lifetime";
import { nativeCommands } from "./native-commands";

export interface ChatAuth {
  signedIn: boolean;
}

/** The least time between two attempts to refresh the chat token. */
export const TOKEN_REFRESH_COOLDOWN_MS = 60_000;

export interface TokenRefresherOptions {
  now?: () => number;
  cooldownMs?: number;
  /** Fetches a fresh token; rejects when none could be had. */
  fetchToken?: () => Promise<string>;
  /** Called once a fresh token was stored. */
  stored?: () => void;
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
      options.stored?.();
      return true;
    } catch (reason) {
      console.warn("refresh chat token failed:", reason);
      return false;
    } finally {
      running = false;
    }
  };
}

export interface ConnectionStore {
  /** Whether a chat token is present; every check and sign-in sets it anew, even to the same flag. */
  readonly chatAuth: ReadonlyCell<ChatAuth>;
  /** The chat's last send was refused for want of a valid token; a sign-in clears it. */
  readonly chatNeedsSignIn: ReadonlyCell<boolean>;
  /** Right after a chat token was stored. */
  markSignedIn(): void;
  /**
   * Sets the flag to whether a chat token is present now, and returns that. On an unexpected
   * failure returns false and leaves the flag as it was.
   */
  refreshSignedIn(): Promise<boolean>;
  /** The throttled refresh of the chat token; true when a fresh token was obtained and stored. */
  refreshChatTokenThrottled(): Promise<boolean>;
  setChatNeedsSignIn(value: boolean): void;
}

export function createConnectionStore(options: Omit<TokenRefresherOptions, "stored"> = {}): ConnectionStore {
  const state = cell<ChatAuth>({ signedIn: false });
  const needsSignIn = cell(false);
  // Every check and every change of the flag begins a new span; a check that started before a
  // newer change was made does not overwrite it with what it found.
  const checks = new Lifetime();

  const setSignedIn = (signedIn: boolean) => {
    checks.renew();
    if (signedIn) needsSignIn.set(false);
    // A new value on every set, even of the same flag: the server-facing work restarts on each, so
    // a refreshed or re-entered token reaches it (it keeps the token it was started with).
    state.set({ signedIn });
  };
  const markSignedIn = () => setSignedIn(true);

  return {
    chatAuth: readonly(state),
    chatNeedsSignIn: readonly(needsSignIn),
    markSignedIn,
    async refreshSignedIn() {
      const check = checks.renew();
      try {
        const signedIn = (await loadChatToken()) !== null;
        if (!check.aborted) setSignedIn(signedIn);
        return signedIn;
      } catch (reason) {
        console.warn("refresh chat sign-in failed:", reason);
        return false;
      }
    },
    refreshChatTokenThrottled: createTokenRefresher({ ...options, stored: markSignedIn }),
    setChatNeedsSignIn: (value) => needsSignIn.set(value),
  };
}
