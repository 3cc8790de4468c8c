// The machine the workspace is narrowed to (null: the whole workspace), kept in the settings file.
import { cell, readonly, type ReadonlyCell } from "./cell";
import { loadScopedRunnerId, saveScopedRunnerId } from "./settings";

const state = cell<string | null>(null);

export const scopedRunnerId: ReadonlyCell<string | null> = readonly(state);

export async function loadScope(): Promise<void> {
  try {
    const stored = await loadScopedRunnerId();
    state.set(typeof stored === "string" && stored !== "" ? stored : null);
  } catch (reason) {
    console.warn("load machine scope failed:", reason);
  }
}

export function setScope(runnerId: string | null): void {
  const id = runnerId === null || runnerId === "" ? null : runnerId;
  state.set(id);
  void saveScopedRunnerId(id);
}
