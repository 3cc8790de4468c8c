// The machine the workspace is narrowed to (null: the whole workspace), kept in the settings file,
// and what it narrows: the machine a quick new session goes to and the threads the sidebar lists.
import { cell, readonly, type ReadonlyCell } from "./cell";
import { derived } from "./derived";
import { CHAT_THREAD, machineGroups, threads, type MachineGroup, type Thread } from "./threads";
import { loadScopedRunnerId, saveScopedRunnerId } from "./settings";

const state = cell<string | null>(null);

export const scopedRunnerId: ReadonlyCell<string | null> = readonly(state);

export async function loadScope(): Promise<void> {
  try {
    state.set(await loadScopedRunnerId());
  } catch (reason) {
    console.warn("load machine scope failed:", reason);
  }
}

export function setScope(runnerId: string | null): void {
  const id = runnerId === null || runnerId === "" ? null : runnerId;
  state.set(id);
  void saveScopedRunnerId(id);
}

/** The machine a quick new session goes to, and the one the lists narrow to when a scope is set. */
export function pickScopedRunner(groups: readonly MachineGroup[], scope: string | null): MachineGroup | null {
  const withId = groups.filter((group) => group.id !== null);
  return (
    withId.find((group) => group.id === scope) ??
    groups.find((group) => group.thisMachine) ??
    groups.find((group) => group.online) ??
    groups[0] ??
    null
  );
}

export const scopedRunner: ReadonlyCell<MachineGroup | null> = derived([state, machineGroups], () =>
  pickScopedRunner(machineGroups.get(), state.get()),
);

/** Every thread for the whole workspace; else the chat and the scoped machine's threads. */
export function scopeThreads(all: readonly Thread[], scope: string | null, runner: MachineGroup | null): readonly Thread[] {
  if (scope === null || runner === null) return all;
  return [CHAT_THREAD, ...runner.threads];
}

export const scopedThreads: ReadonlyCell<readonly Thread[]> = derived([state, scopedRunner, threads], () =>
  scopeThreads(threads.get(), state.get(), scopedRunner.get()),
);
