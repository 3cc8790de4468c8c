// The workspace-wide setting that lets enrolled runners update themselves. It lives on the
// server, so reading it is best effort (anything but a clear "off" reads as on) and changing it
// fails with a sentence the Settings page shows beside the switch.
import type { ServerConnection } from "./connection";
import { errorText } from "./native";
import { serverFetch } from "./server-fetch";

export const RUNNER_UPDATES_PATH = "/api/workspace/runner-updates";
export const RUNNER_UPDATES_SIGN_IN = "Sign in to change this — it's a workspace setting.";
export const RUNNER_UPDATES_ADMIN_ONLY = "Only a workspace admin can change how runners update.";

export type Request = (url: string, init: RequestInit) => Promise<Response>;

function headers(connection: ServerConnection, json: boolean): Record<string, string> {
  const result: Record<string, string> = {};
  if (json) result["content-type"] = "application/json";
  if (connection.chatToken) result["authorization"] = `Bearer ${connection.chatToken}`;
  return result;
}

/** On unless the answer says exactly false (an answer that is not JSON says nothing). */
async function autoUpdateOf(response: Response): Promise<boolean> {
  let body: unknown;
  try {
    body = await response.json();
  } catch {
    return true;
  }
  return !(typeof body === "object" && body !== null && (body as Record<string, unknown>)["autoUpdate"] === false);
}

/** The setting as the server has it; any failure reads as on. */
export async function loadRunnerAutoUpdate(connection: ServerConnection, request: Request = serverFetch): Promise<boolean> {
  try {
    const response = await request(connection.serverUrl + RUNNER_UPDATES_PATH, { method: "GET", headers: headers(connection, false) });
    return response.ok ? await autoUpdateOf(response) : true;
  } catch (reason) {
    console.warn("load runner updates failed", reason);
    return true;
  }
}

/** Changes the setting; resolves with the server's new value or rejects with the text to show. */
export async function saveRunnerAutoUpdate(
  connection: ServerConnection,
  autoUpdate: boolean,
  request: Request = serverFetch,
): Promise<boolean> {
  let response: Response;
  try {
    response = await request(connection.serverUrl + RUNNER_UPDATES_PATH, {
      method: "PUT",
      headers: headers(connection, true),
      body: JSON.stringify({ autoUpdate }),
    });
  } catch (reason) {
    throw new Error(`Could not reach Tarvel at ${connection.serverUrl}: ${errorText(reason)}`);
  }
  if (response.status === 401) throw new Error(RUNNER_UPDATES_SIGN_IN);
  if (response.status === 403) throw new Error(RUNNER_UPDATES_ADMIN_ONLY);
  if (!response.ok) throw new Error(response.statusText || `HTTP ${response.status}`);
  return autoUpdateOf(response);
}
