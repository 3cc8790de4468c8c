// Conversation titles from the server, which the thread list shows in place of a session's task.
// Read when the poll starts, every 30 seconds, and whenever the set of sessions changes. A long
// list of sessions is asked for in several requests, each within what a server takes at once.
import { cell, readonly, type Cell, type ReadonlyCell } from "./cell";
import type { ServerConnection } from "./connection";
import { Lifetime } from "./lifetime";
import { everyWhileVisible } from "./page-visibility";
import { TarvelServer, type GraphqlRules } from "./tarvel-server";
import { filled, isObject, trimmed } from "./values";

export const TITLE_POLL_MS = 30_000;
/** The most session ids one request asks about. */
export const TITLE_IDS_PER_REQUEST = 500;

export const CONVERSATION_META_QUERY = "query($ids: [ID!]!) { conversationMeta(ids: $ids) { id title archivedAt } }";

const TITLE_RULES: GraphqlRules = { failed: (status) => `conversationMeta read failed (${status})` };

async function fetchTitlesOf(server: TarvelServer, ids: readonly string[], titles: Map<string, string>, signal: AbortSignal): Promise<void> {
  const data = await server.graphql(CONVERSATION_META_QUERY, { ids: [...ids] }, TITLE_RULES, signal);
  const metas = Array.isArray(data["conversationMeta"]) ? data["conversationMeta"] : [];
  for (const meta of metas) {
    if (!isObject(meta) || filled(meta["id"]) === undefined) continue;
    const title = trimmed(meta["title"]);
    if (title !== undefined) titles.set(meta["id"] as string, title);
  }
}

/** The titles of all `ids`, asked for in turn in parts; any part failing fails the whole. */
async function fetchTitles(connection: ServerConnection, ids: readonly string[], signal: AbortSignal): Promise<Map<string, string>> {
  const server = new TarvelServer(connection);
  const titles = new Map<string, string>();
  for (let from = 0; from < ids.length; from += TITLE_IDS_PER_REQUEST) {
    await fetchTitlesOf(server, ids.slice(from, from + TITLE_IDS_PER_REQUEST), titles, signal);
  }
  return titles;
}

function startTitlePoll(titlesState: Cell<ReadonlyMap<string, string>>, visible: ReadonlyCell<boolean>, connection: ServerConnection, ids: ReadonlyCell<readonly string[]>): () => void {
  const life = new Lifetime();
  let fetching = false;
  let fetchedKey: string | null = null;

  const keyOf = (list: readonly string[]) => [...new Set(list)].sort().join(",");

  const fetch = async (): Promise<void> => {
    if (life.ended || fetching) return;
    const list = [...new Set(ids.get())].sort();
    const key = keyOf(list);
    if (!connection.chatToken || list.length === 0) {
      titlesState.set(new Map());
      fetchedKey = key;
      return;
    }
    fetching = true;
    try {
      const titles = await fetchTitles(connection, list, life.signal);
      if (life.ended) return;
      titlesState.set(titles);
      fetchedKey = key;
    } catch (reason) {
      if (!life.ended) console.warn("conversation titles failed:", reason);
    } finally {
      fetching = false;
    }
    // The ids changed while this read ran: read the new set now rather than at the next tick.
    if (!life.ended && keyOf(ids.get()) !== key) void fetch();
  };

  const stopFollowing = ids.subscribe((list) => {
    if (keyOf(list) !== fetchedKey) void fetch();
  });
  // Titles show only in the window: the timed read rests while it is hidden.
  const stopTimer = everyWhileVisible(() => void fetch(), TITLE_POLL_MS, visible);
  void fetch();

  return () => {
    life.end(new Error("the title poll stopped"));
    stopTimer();
    stopFollowing();
  };
}

export interface TitlesStore {
  /** Session id → title (only titles with text). Kept when the poll stops. */
  readonly conversationTitles: ReadonlyCell<ReadonlyMap<string, string>>;
  /**
   * Keeps `conversationTitles` for the ids in `ids` until the returned function is called, which
   * also cancels a read under way. One read at a time; a change of the ids while a read runs is
   * read right after it.
   */
  startTitlePoll(connection: ServerConnection, ids: ReadonlyCell<readonly string[]>): () => void;
}

export function createTitlesStore(visible: ReadonlyCell<boolean>): TitlesStore {
  const titlesState = cell<ReadonlyMap<string, string>>(new Map());
  return { conversationTitles: readonly(titlesState), startTitlePoll: (connection, ids) => startTitlePoll(titlesState, visible, connection, ids) };
}
