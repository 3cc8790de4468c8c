// Every session the views show, from its three sources: opened agent conversations, sessions of
// other machines (through the server) and sessions of this machine (from its runner). When the
// same id comes from two sources, the later source in that order wins.
import type { ReadonlyCell } from "./cell";
import { derived } from "./derived";
import type { SessionRecord } from "./session-model";

type Sessions = ReadonlyCell<ReadonlyMap<string, SessionRecord>>;

export interface AllSessions {
  readonly allSessions: Sessions;
  /** The ids of `allSessions` that are sessions (not opened agent conversations), sorted. */
  readonly sessionIds: ReadonlyCell<readonly string[]>;
}

export function mergeSessions(native: Sessions, remote: Sessions, local: Sessions): AllSessions {
  const allSessions = derived([native, remote, local], () => new Map([...native.get(), ...remote.get(), ...local.get()]));
  const sessionIds = derived(
    [allSessions],
    () =>
      [...allSessions.get()]
        .filter(([, session]) => session.native === undefined)
        .map(([id]) => id)
        .sort(),
    (a, b) => a.length === b.length && a.every((id, index) => id === b[index]),
  );
  return { allSessions, sessionIds };
}
