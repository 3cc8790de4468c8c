// The agent conversations stored on one of the user's machines: per installed agent, searched and
// paged, newest first as the machine returns them. Only the newest request's answer is used.
import { cell, readonly, type Cell, type ReadonlyCell } from "./cell";
import { openConversation, type ConversationRow, type ConversationSource } from "./conversation-history";
import { installedHarnesses } from "./harnesses";
import { Lifetime } from "./lifetime";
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
  open?: typeof openConversation;
}

export class ConversationsList {
  readonly installed: string[];
  private readonly state: Cell<ConversationsState>;
  readonly list: ReadonlyCell<ConversationsState>;
  private searchTimer: ReturnType<typeof setTimeout> | undefined;
  /** One load at a time: a newer one (or the list going away) cancels the one under way. */
  private readonly loads = new Lifetime();

  constructor(private readonly options: ConversationsOptions) {
    this.installed = installedHarnesses(options.machine.tools);
    this.state = cell<ConversationsState>({
      harness: currentHarness(null, this.installed),
      search: "",
      rows: null,
      cursor: null,
      loadingMore: false,
      error: null,
      openingId: null,
      openError: null,
    });
    this.list = readonly(this.state);
  }

  dispose(): void {
    clearTimeout(this.searchTimer);
    this.loads.end(new Error("the conversations list went away"));
  }

  private patch(change: Partial<ConversationsState>): void {
    if (!this.loads.ended) this.state.set({ ...this.state.get(), ...change });
  }

  chooseHarness(harness: string): void {
    const next = currentHarness(harness, this.installed);
    if (next === this.state.get().harness) return;
    this.patch({ harness: next });
    void this.load();
  }

  setSearch(text: string): void {
    this.patch({ search: text });
    clearTimeout(this.searchTimer);
    const delay = this.options.machine.thisMachine ? SEARCH_DELAY_LOCAL_MS : SEARCH_DELAY_REMOTE_MS;
    this.searchTimer = setTimeout(() => void this.load(), delay);
  }

  async load(more = false): Promise<void> {
    const { harness, cursor, search } = this.state.get();
    if (harness === null || this.loads.ended) return;
    const signal = this.loads.renew();
    if (more) this.patch({ loadingMore: true, error: null });
    else this.patch({ rows: null, cursor: null, error: null });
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
      this.patch({ rows: [...shown, ...added], cursor: page.cursor ?? null });
    } catch (reason) {
      if (signal.aborted) return;
      this.patch(more ? { error: errorText(reason) } : { error: errorText(reason), rows: [] });
    } finally {
      if (!signal.aborted) this.patch({ loadingMore: false });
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
    this.patch({ openingId: row.id, openError: null });
    try {
      const harness = this.state.get().harness;
      const withHarness = row.harness === undefined && harness !== null ? { ...row, harness } : row;
      const id = await (this.options.open ?? openConversation)(source, withHarness, {
        runnerId: machine.id,
        runnerName: machine.name,
        thisMachine: machine.thisMachine,
      });
      this.options.onOpen(id);
    } catch (reason) {
      this.patch({ openError: { id: row.id, message: errorText(reason) } });
    } finally {
      this.patch({ openingId: null });
    }
  }
}
