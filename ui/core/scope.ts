// What narrowing the workspace to a machine (the settings store's `scopedRunnerId`) narrows: the
// machine a quick new session goes to and the threads the sidebar lists.
import type { ReadonlyCell } from "./cell";
import { derived } from "./derived";
import { CHAT_THREAD, machineGroups, threads, type MachineGroup, type Thread } from "./threads";
import { pageStores } from "./stores";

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

export const scopedRunner: ReadonlyCell<MachineGroup | null> = derived([pageStores.settings.scopedRunnerId, machineGroups], () =>
  pickScopedRunner(machineGroups.get(), pageStores.settings.scopedRunnerId.get()),
);

/** Every thread for the whole workspace; else the chat and the scoped machine's threads. */
export function scopeThreads(all: readonly Thread[], scope: string | null, runner: MachineGroup | null): readonly Thread[] {
  if (scope === null || runner === null) return all;
  return [CHAT_THREAD, ...runner.threads];
}

export const scopedThreads: ReadonlyCell<readonly Thread[]> = derived([pageStores.settings.scopedRunnerId, scopedRunner, threads], () =>
  scopeThreads(threads.get(), pageStores.settings.scopedRunnerId.get(), scopedRunner.get()),
);
