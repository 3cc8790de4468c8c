// The page's stores: each owns its cells and is changed only through its methods. The window
// makes one set when the page loads (`pageStores`) and views reach it through the context of
// workspace/stores-context.tsx; a test makes a fresh store of its own.
import { createConnectionStore, type ConnectionStore } from "./chat-auth";
import { createRunnerStore, type RunnerStore } from "./runner-state";
import { createSettingsStore, type SettingsStore } from "./settings-store";

export interface Stores {
  readonly runner: RunnerStore;
  /** The chat sign-in. */
  readonly connection: ConnectionStore;
  /** The theme and the machine scope. */
  readonly settings: SettingsStore;
}

export function createStores(): Stores {
  return { runner: createRunnerStore(), connection: createConnectionStore(), settings: createSettingsStore() };
}

/** The stores of this window's page. */
export const pageStores: Stores = createStores();
