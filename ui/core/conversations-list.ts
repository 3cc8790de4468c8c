// The agent conversations stored on one of the user's machines: per installed agent, searched and
// paged, newest first as the machine returns them. Only the newest request's answer is used.
import type { ReadonlyCell } from "./cell";
import type { ConversationRow, ConversationSource, HistoryStore } from "./conversation-history";
import { installedHarnesses } from "./harnesses";
import { OwnedState } from "./lifetime";
import { errorText } from "./native";
import type { SessionRecord } from "./session-model";

export const LIST_PAGE_SIZE = 30;
/** The wait after the last keystroke before searching: a listing on another machine is a queued command. */
export const SEARCH_DELAY_LOCAL_MS = 250;
export const SEARCH_DELAY_REMOTE_MS = 700;

export interface ConversationsMachine {
  id: string;
  name: string;
  thisMachine: boolean;
  tools: readonly unknown[] | null;
}

export interface ConversationsState {
  harness: string | null;
  search: string;
  /** Null before the first answer. */
  rows: ConversationRow[] | null;
  cursor: unknown;
  loadingMore: boolean;
  error: string | null;
  openingId: string | null;
  openError: { id: string; message: string } | null;
}

/** The harness to show: the user's choice while installed, else the first installed one. */
export function currentHarness(choice: string | null, installed: readonly string[]): string | null {
  if (choice !== null && installed.includes(choice)) return choice;
  return installed[0] ?? null;
}

/** The session already running this conversation in Tarvel, if any. */
export function runningSessionFor(rowId: string, sessions: ReadonlyMap<string, SessionRecord>): string | undefined {
  for (const session of sessions.values()) {
    if (!session.closed && session.native === undefined && session.env?.sessionId === rowId) return session.id;
  }
  return undefined;
}

export interface ConversationsOptions {
  machine: ConversationsMachine;
  source: ConversationSource;
  sessions: () => ReadonlyMap<string, SessionRecord>;
  onOpen: (sessionId: string) => void;
  /** Opens a row's conversation (the history store's `openConversation`). */
  open: HistoryStore["openConversation"];
}

export class ConversationsList {
  readonly installed: string[];
  /** Its life spans one load at a time: a newer one (or the list going away) cancels the one under way. */
  private readonly state: OwnedState<ConversationsState>;
  readonly list: ReadonlyCell<ConversationsState>;
  private searchTimer: ReturnType<typeof setTimeout> | undefined;

  constructor(private readonly options: ConversationsOptions) {
    this.installed = installedHarnesses(options.machine.tools);
    this.state = new OwnedState<ConversationsState>({
      harness: currentHarness(null, this.installed),
      search: "",
      rows: null,
      cursor: null,
      loadingMore: false,
      error: null,
      openingId: null,
      openError: null,
    });
    this.list = this.state.cell;
  }

  dispose(): void {
    clearTimeout(this.searchTimer);
    this.state.life.end(new Error("the conversations list went away"));
  }

  chooseHarness(harness: string): void {
    const next = currentHarness(harness, this.installed);
    if (next === this.state.get().harness) return;
    this.state.patch({ harness: next });
    void this.load();
  }

  setSearch(text: string): void {
    this.state.patch({ search: text });
    clearTimeout(this.searchTimer);
    const delay = this.options.machine.thisMachine ? SEARCH_DELAY_LOCAL_MS : SEARCH_DELAY_REMOTE_MS;
    this.searchTimer = setTimeout(() => void this.load(), delay);
  }

  async load(more = false): Promise<void> {
    const { harness, cursor, search } = this.state.get();
    if (harness === null || this.state.life.ended) return;
    const signal = this.state.life.renew();
    if (more) this.state.patch({ loadingMore: true, error: null });
    else this.state.patch({ rows: null, cursor: null, error: null });
    const query = search.trim();
    try {
      const page = await this.options.source.list(harness, {
        limit: LIST_PAGE_SIZE,
        cursor: more && cursor !== null ? cursor : null,
        query: query === "" ? null : query,
        signal,
      });
      if (signal.aborted) return;
      const shown = more ? (this.state.get().rows ?? []) : [];
      const seen = new Set(shown.map((row) => row.id));
      const added = page.sessions.filter((row) => {
        if (seen.has(row.id)) return false;
        seen.add(row.id);
        return true;
      });
      this.state.patch({ rows: [...shown, ...added], cursor: page.cursor ?? null });
    } catch (reason) {
      if (signal.aborted) return;
      this.state.patch(more ? { error: errorText(reason) } : { error: errorText(reason), rows: [] });
    } finally {
      if (!signal.aborted) this.state.patch({ loadingMore: false });
    }
  }

  async openRow(row: ConversationRow): Promise<void> {
    if (this.state.get().openingId !== null) return;
    const running = runningSessionFor(row.id, this.options.sessions());
    if (running !== undefined) {
      this.options.onOpen(running);
      return;
    }
    const { machine, source } = this.options;
    this.state.patch({ openingId: row.id, openError: null });
    try {
      const harness = this.state.get().harness;
      const withHarness = row.harness === undefined && harness !== null ? { ...row, harness } : row;
      const id = await this.options.open(source, withHarness, {
        runnerId: machine.id,
        runnerName: machine.name,
        thisMachine: machine.thisMachine,
      });
      this.options.onOpen(id);
    } catch (reason) {
      this.state.patch({ openError: { id: row.id, message: errorText(reason) } });
    } finally {
      this.state.patch({ openingId: null });
    }
  }
}
