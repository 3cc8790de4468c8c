// The workspace-wide setting that lets enrolled runners update themselves. It lives on the
// server, so reading it is best effort (anything but a clear "off" reads as on) and changing it
// fails with a sentence the Settings page shows beside the switch.
import type { ServerConnection } from "./connection";
import { discardBody, statusLine, TarvelServer } from "./tarvel-server";
import { isObject } from "./values";

export const RUNNER_UPDATES_PATH = "/api/workspace/runner-updates";
export const RUNNER_UPDATES_SIGN_IN = "Sign in to change this — it's a workspace setting.";
export const RUNNER_UPDATES_ADMIN_ONLY = "Only a workspace admin can change how runners update.";

/** On unless the answer says exactly false (an answer that is not JSON says nothing). */
async function autoUpdateOf(server: TarvelServer, response: Response): Promise<boolean> {
  const body = await server.json(response);
  return !(isObject(body) && body["autoUpdate"] === false);
}

/** The setting as the server has it; any failure reads as on. */
export async function loadRunnerAutoUpdate(connection: ServerConnection): Promise<boolean> {
  const server = new TarvelServer(connection);
  try {
    const response = await server.request(RUNNER_UPDATES_PATH, { method: "GET" });
    if (response.ok) return await autoUpdateOf(server, response);
    discardBody(response);
    return true;
  } catch (reason) {
    console.warn("load runner updates failed", reason);
    return true;
  }
}

/** Changes the setting; resolves with the server's new value or rejects with the text to show. */
export async function saveRunnerAutoUpdate(connection: ServerConnection, autoUpdate: boolean): Promise<boolean> {
  const server = new TarvelServer(connection);
  const response = await server.request(RUNNER_UPDATES_PATH, { method: "PUT", json: { autoUpdate } });
  let refusal: string | null = null;
  if (response.status === 401) refusal = RUNNER_UPDATES_SIGN_IN;
  else if (response.status === 403) refusal = RUNNER_UPDATES_ADMIN_ONLY;
  else if (!response.ok) refusal = statusLine(response);
  if (refusal === null) return autoUpdateOf(server, response);
  discardBody(response);
  throw server.fail(refusal, response.status);
}
