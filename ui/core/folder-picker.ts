// Choosing the folder a new session starts in: this machine's own folder dialog, or a browser of
// folder listings that the machine's runner sends (for another machine, and for this one when no
// dialog can be had).
import type { ReadonlyCell } from "./cell";
import { OwnedState } from "./lifetime";
import { errorText } from "./native";
import type { FolderListing } from "./remote-control";

export interface FolderPickerState {
  /** The chosen folder; "" for the runner's own fresh folder. */
  value: string;
  /** The browser is open (after a listing or an error). */
  open: boolean;
  listing: FolderListing | null;
  error: string | null;
  loading: boolean;
  /** The text of the path input. */
  input: string;
}

export interface FolderPickerOptions {
  runnerId: string | null;
  thisMachine: boolean;
  /** A listing of the path on the machine (its own starting folder without one). */
  listDir: (path: string | undefined, signal: AbortSignal) => Promise<FolderListing>;
  /** This machine's folder dialog: the chosen folder or null; rejects when there is none. */
  chooseFolder?: (start: string | undefined) => Promise<string | null>;
}

const CLOSED = { open: false, listing: null, error: null } as const;

/** The path of an entry of a listing. */
export function childPath(path: string, name: string): string {
  return `${path.replace(/[\\/]+$/, "")}/${name}`;
}

export class FolderPicker {
  private readonly state = new OwnedState<FolderPickerState>({ value: "", input: "", loading: false, ...CLOSED });
  readonly picker: ReadonlyCell<FolderPickerState> = this.state.cell;

  constructor(private readonly options: FolderPickerOptions) {}

  dispose(): void {
    this.state.life.end(new Error("the folder picker went away"));
  }

  /** "Choose…" / "Change…": starts from the chosen folder. */
  choose(): Promise<void> {
    const { value } = this.state.get();
    this.state.patch({ listing: null, error: null, input: value });
    return this.browse(value === "" ? undefined : value, true);
  }

  /**
   * Lists `path` (no path: the machine's starting folder). On this machine, choosing first offers
   * the folder dialog; where it cannot be had the listing is asked for instead.
   */
  async browse(path: string | undefined, fromChoose = false): Promise<void> {
    const { runnerId, thisMachine, chooseFolder } = this.options;
    if (!runnerId || this.state.get().loading) return;
    this.state.patch({ loading: true, error: null });
    if (thisMachine && chooseFolder && (fromChoose || path === undefined)) {
      try {
        const chosen = await chooseFolder(path);
        if (chosen !== null) this.state.patch({ value: chosen, loading: false, ...CLOSED });
        else this.state.patch({ loading: false, ...CLOSED });
        return;
      } catch (reason) {
        console.debug("folder dialog unavailable, listing instead:", errorText(reason));
      }
    }
    try {
      const listing = await this.options.listDir(path, this.state.life.signal);
      this.state.patch({ loading: false, open: true, listing, error: null, input: listing.path });
    } catch (reason) {
      this.state.patch({ loading: false, open: true, error: errorText(reason) });
    }
  }

  up(): Promise<void> {
    const parent = this.state.get().listing?.parent;
    return parent !== null && parent !== undefined ? this.browse(parent) : Promise.resolve();
  }

  enter(name: string): Promise<void> {
    const listing = this.state.get().listing;
    return listing ? this.browse(childPath(listing.path, name)) : Promise.resolve();
  }

  setInput(text: string): void {
    this.state.patch({ input: text });
  }

  /** "Go" and Enter in the path input. */
  go(): Promise<void> {
    const typed = this.state.get().input.trim();
    return this.browse(typed === "" ? undefined : typed);
  }

  use(): void {
    const { input, listing } = this.state.get();
    this.state.patch({ value: input.trim() || listing?.path || "", ...CLOSED });
  }

  cancel(): void {
    this.state.patch({ ...CLOSED });
  }

  clear(): void {
    this.state.patch({ value: "", input: "", ...CLOSED });
  }
}

/** The height of one entry of the folder browser, in pixels. */
export const ENTRY_HEIGHT = 28;
/** The height of the entries' box. */
export const ENTRIES_VIEW_HEIGHT = 260;
const OVERSCAN = 8;

export interface VisibleRows<T> {
  rows: T[];
  /** Space above and below the rows drawn, in pixels. */
  before: number;
  after: number;
}

/** The entries in view at this scroll offset, with a few more either side. */
export function visibleRows<T>(entries: readonly T[], scrollTop: number): VisibleRows<T> {
  const count = Math.ceil(ENTRIES_VIEW_HEIGHT / ENTRY_HEIGHT) + 2 * OVERSCAN;
  const first = Math.max(0, Math.min(entries.length - count, Math.floor(scrollTop / ENTRY_HEIGHT) - OVERSCAN));
  const last = Math.min(entries.length, first + count);
  return { rows: entries.slice(first, last), before: first * ENTRY_HEIGHT, after: (entries.length - last) * ENTRY_HEIGHT };
}
