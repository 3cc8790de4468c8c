// The settings fixed when the page is built. The shipped build sets neither the server URL nor
// the chat token; the default server URL is the Tarvel server's https origin unless the build
// names another (the development build points it at the local simulator).

/** The Tarvel server's origin, when the build names no other. */
export const TARVEL_SERVER_URL = "https://app.tarvel.dev";

/** The project's source repository, when the build names no other: releases and issues live there. */
export const SOURCE_REPO_URL = "https://github.com/brindlex/tarvel-desktop";

export interface BuildSettings {
  serverUrl: string | null;
  chatToken: string | null;
  defaultServerUrl: string;
  sourceRepoUrl: string;
}

function present(value: unknown): string | null {
  return typeof value === "string" && value.trim() !== "" ? value.trim() : null;
}

/** Read on every call, so a test can change the build's environment between calls. */
export function buildSettings(): BuildSettings {
  const env = import.meta.env;
  return {
    serverUrl: present(env.VITE_TARVEL_SERVER_URL),
    chatToken: present(env.VITE_TARVEL_CHAT_TOKEN),
    defaultServerUrl: present(env.VITE_TARVEL_DEFAULT_SERVER_URL) ?? TARVEL_SERVER_URL,
    sourceRepoUrl: present(env.VITE_TARVEL_SOURCE_REPO_URL) ?? SOURCE_REPO_URL,
  };
}
