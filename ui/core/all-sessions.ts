// Every session the views show, from its three sources: opened agent conversations, sessions of
// other machines (through the server) and sessions of this machine (from its runner). When the
// same id comes from two sources, the later source in that order wins.
import type { ReadonlyCell } from "./cell";
import { nativeConversations } from "./conversation-history";
import { derived } from "./derived";
import { pageStores } from "./stores";
import { remoteSessions } from "./session-sync";
import type { SessionRecord } from "./session-model";

export const allSessions: ReadonlyCell<ReadonlyMap<string, SessionRecord>> = derived(
  [nativeConversations, remoteSessions, pageStores.runner.localSessions],
  () => new Map([...nativeConversations.get(), ...remoteSessions.get(), ...pageStores.runner.localSessions.get()]),
);

/** The ids of `allSessions` that are sessions (not opened agent conversations), sorted. */
export const sessionIds: ReadonlyCell<readonly string[]> = derived(
  [allSessions],
  () =>
    [...allSessions.get()]
      .filter(([, session]) => session.native === undefined)
      .map(([id]) => id)
      .sort(),
  (a, b) => a.length === b.length && a.every((id, index) => id === b[index]),
);
