// Starting a new agent session on a machine: the operation shared by the sidebar's quick form and
// the machine page.
import { loadConnection } from "./connection";
import { SessionClient } from "./server-client";
import type { SessionSyncStore } from "./session-sync";

export interface NewSessionRequest {
  task: string;
  runnerId: string;
  permissionMode?: string;
  cwd?: string;
  harness?: string;
}

/**
 * Creates the session and pins it to its machine, so it is listed there before the server's list
 * has it. Resolves with the session's id; fails with the server client's error.
 */
export async function startNewSession(
  sessions: Pick<SessionSyncStore, "pinSessionRunner">,
  request: NewSessionRequest,
  client?: Pick<SessionClient, "createSession">,
): Promise<string> {
  const using = client ?? new SessionClient(await loadConnection());
  const options: Parameters<SessionClient["createSession"]>[0] = { task: request.task.trim(), runnerId: request.runnerId };
  if (request.permissionMode) options.permissionMode = request.permissionMode;
  const cwd = request.cwd?.trim();
  if (cwd) options.cwd = cwd;
  if (request.harness) options.harness = request.harness;
  const { id } = await using.createSession(options);
  sessions.pinSessionRunner(id, request.runnerId);
  return id;
}
