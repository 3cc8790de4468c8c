// The server connection: which Tarvel server the page talks to and with which chat token. It is
// resolved afresh for every use and never cached, so a value saved by one view is used by the
// next request of any other.
import { buildSettings, TARVEL_SERVER_URL } from "./build-settings";
import { nativeCommands } from "./native-commands";
import { readSettings, writeSetting } from "./settings";

export interface ServerConnection {
  /** The server's origin, never ending in "/". */
  serverUrl: string;
  /** The bare chat token; null when the chat is not signed in. */
  chatToken: string | null;
}

export const SERVER_URL_MISSING = "Enter a server URL.";
export const SERVER_URL_INSECURE = "Use an https:// URL (http is only allowed for localhost).";
export const SERVER_URL_INVALID = "That doesn't look like a valid URL.";
export const CHAT_TOKEN_MISSING = "Paste your chat token first.";

function withoutTrailingSlashes(url: string): string {
  return url.replace(/\/+$/, "");
}

/** The first source that names a server, with trailing slashes removed. */
function firstServer(candidates: Array<string | null>): string | null {
  for (const candidate of candidates) {
    // A value that was nothing but slashes names no server: the next source decides.
    const url = candidate === null ? "" : withoutTrailingSlashes(candidate);
    if (url !== "") return url;
  }
  return null;
}

async function runnerConfigServer(): Promise<string | null> {
  try {
    const server = (await nativeCommands.runnerConfig())?.server;
    return typeof server === "string" && server.trim() !== "" ? server.trim() : null;
  } catch {
    return null; // not enrolled, not in the shell, or a broken file: the next source decides
  }
}

/**
 * The connection in force: the stored server URL, else the build's, else the runner
 * configuration's, else the default; the stored chat token, else the build's, else none.
 * Never fails.
 */
export async function loadConnection(): Promise<ServerConnection> {
  const build = buildSettings();
  const settings = await readSettings();
  const stored = await settings.text("serverUrl");
  const chatToken = (await settings.text("chatToken")) ?? build.chatToken;
  const serverUrl =
    firstServer([stored, build.serverUrl]) ??
    firstServer([await runnerConfigServer(), build.defaultServerUrl]) ??
    TARVEL_SERVER_URL;
  return { serverUrl, chatToken };
}

/** Only the chat token of the connection (it needs no runner configuration). Never fails. */
export async function loadChatToken(): Promise<string | null> {
  return (await (await readSettings()).text("chatToken")) ?? buildSettings().chatToken;
}

const SCHEME = /^[a-z][a-z0-9+.-]*:\/\//i;
const WEB_SCHEME = /^https?:\/\//i;
const LOCAL_HOSTS = new Set(["localhost", "127.0.0.1"]);

/** The origin of a typed server URL; https, or http only for this machine. Throws the text to show. */
export function validateServerUrl(text: string): string {
  const trimmed = text.trim();
  if (trimmed === "") throw new Error(SERVER_URL_MISSING);
  const scheme = SCHEME.exec(trimmed)?.[0].slice(0, -3).toLowerCase();
  if (scheme !== undefined && scheme !== "http" && scheme !== "https") throw new Error(SERVER_URL_INSECURE);

  let url: URL;
  try {
    url = new URL(WEB_SCHEME.test(trimmed) ? trimmed : `https://${trimmed}`);
  } catch {
    throw new Error(SERVER_URL_INVALID);
  }
  const local = LOCAL_HOSTS.has(url.hostname);
  if (url.protocol !== "https:" && !(url.protocol === "http:" && local)) throw new Error(SERVER_URL_INSECURE);
  return withoutTrailingSlashes(url.origin);
}

/** Validates and stores the server URL; returns the origin stored. */
export async function saveServerUrl(text: string): Promise<string> {
  const serverUrl = validateServerUrl(text);
  await writeSetting("serverUrl", serverUrl);
  return serverUrl;
}

/** A pasted token without blanks around it and without a leading "Bearer ". Throws when empty. */
export function cleanChatToken(text: string): string {
  const token = text.trim().replace(/^bearer\s+/i, "").trim();
  if (token === "") throw new Error(CHAT_TOKEN_MISSING);
  return token;
}

/** Cleans and stores a chat token; returns the token stored. */
export async function saveChatToken(text: string): Promise<string> {
  const token = cleanChatToken(text);
  await writeSetting("chatToken", token);
  return token;
}

export async function clearChatToken(): Promise<void> {
  await writeSetting("chatToken", undefined);
}
