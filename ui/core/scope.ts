// What narrowing the workspace to a machine (the settings store's `scopedRunnerId`) narrows: the
// machine a quick new session goes to and the threads the sidebar lists.
import type { ReadonlyCell } from "./cell";
import { derived } from "./derived";
import { CHAT_THREAD, type MachineGroup, type Thread } from "./threads";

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

/** Every thread for the whole workspace; else the chat and the scoped machine's threads. */
export function scopeThreads(all: readonly Thread[], scope: string | null, runner: MachineGroup | null): readonly Thread[] {
  if (scope === null || runner === null) return all;
  return [CHAT_THREAD, ...runner.threads];
}

export interface ScopedLists {
  /** The machine a quick new session goes to, and the one the lists narrow to when a scope is set. */
  readonly scopedRunner: ReadonlyCell<MachineGroup | null>;
  readonly scopedThreads: ReadonlyCell<readonly Thread[]>;
}

export function scopedLists(
  scope: ReadonlyCell<string | null>,
  machineGroups: ReadonlyCell<readonly MachineGroup[]>,
  threads: ReadonlyCell<readonly Thread[]>,
): ScopedLists {
  const scopedRunner = derived([scope, machineGroups], () => pickScopedRunner(machineGroups.get(), scope.get()));
  return {
    scopedRunner,
    scopedThreads: derived([scope, scopedRunner, threads], () => scopeThreads(threads.get(), scope.get(), scopedRunner.get())),
  };
}
