// The page's start-up: what runs once when the workspace shell is first shown, in order, and the
// server-facing watchers it keeps running (restarted on every change of the chat sign-in).
import { holdNotifications } from "./cell";
import { loadConnection } from "./connection";
import { listenNativeEvent, nativeCommands } from "./native-commands";
import { restartOnChange, type Stop } from "./restart-on-change";
import type { Stores } from "./stores";
import { SessionClient } from "./server-client";

/** Starts everything that talks to the server with the connection of this moment. */
export async function startServerWatchers(stores: Stores): Promise<Stop> {
  const connection = await loadConnection();
  const client = new SessionClient(connection);
  const stops = [
    stores.sessions.startSessionSync(client, () => stores.runner.localRunnerId.get()),
    stores.inbox.startInboxPoll(connection),
    stores.attention.startInboxNotices(stores.inbox, stores.inboxPage),
    stores.titles.startTitlePoll(connection, stores.machines.sessionIds),
    stores.attention.startAttentionSignals(
      client,
      (sessionId) => stores.runner.requestSession(sessionId),
      (message) => stores.navigation.showNotificationError(message),
    ),
  ];
  return () => stops.forEach((stop) => stop());
}

/** Refreshes the chat token (throttled) while the server refuses it or the chat asks for a sign-in. */
export function followTokenTrouble(stores: Stores): Stop {
  const check = () => {
    if (stores.enrollment.enrolled.get() && (stores.sessions.remoteHealth.get() === "auth" || stores.connection.chatNeedsSignIn.get())) void stores.connection.refreshChatTokenThrottled();
  };
  const stops = [stores.enrollment.enrolled.subscribe(check), stores.sessions.remoteHealth.subscribe(check), stores.connection.chatNeedsSignIn.subscribe(check)];
  check();
  return () => stops.forEach((stop) => stop());
}

export interface StartupSteps {
  loadTheme(): Promise<unknown>;
  loadScope(): Promise<unknown>;
  restoreJobHistory(): Promise<unknown>;
  listen(event: "runner://event" | "runner://status" | "deep-link://open", handler: (payload: unknown) => void): Stop;
  loadRunnerConfiguration(): Promise<unknown>;
  ensureRunner(): Promise<unknown>;
  refreshSignedIn(): Promise<unknown>;
  startUpdateChecks(): Stop;
  claudeAuthStatus(): Promise<unknown>;
  startWatchers(): Stop;
}

/** The steps with the page's stores and native commands. */
export function defaultStartupSteps(stores: Stores): StartupSteps {
  return {
    loadTheme: () => stores.settings.loadTheme(),
    loadScope: () => stores.settings.loadScope(),
    restoreJobHistory: () => stores.runner.restoreJobHistory(),
    listen: (event, handler) => listenNativeEvent(event, handler as never),
    loadRunnerConfiguration: () => stores.enrollment.loadRunnerConfiguration(),
    ensureRunner: () => stores.enrollment.ensureRunner(),
    refreshSignedIn: () => stores.connection.refreshSignedIn(),
    startUpdateChecks: () => stores.updates.startUpdateChecks(),
    claudeAuthStatus: () => nativeCommands.claudeAuthStatus("claude"),
    startWatchers: () => restartOnChange(stores.connection.chatAuth, () => startServerWatchers(stores)),
  };
}

/**
 * The runner's events and status reports, applied in the order they came once the batch the
 * shell delivered them in has been handed over (the next microtask), with each cell telling its
 * listeners once for the whole batch.
 */
function runnerBatch(runner: Pick<Stores["runner"], "handleRunnerEvents" | "handleRunnerStatus">) {
  return {
    waiting: [] as Array<["event" | "status", unknown]>,
    add(kind: "event" | "status", payload: unknown): void {
      this.waiting.push([kind, payload]);
      if (this.waiting.length === 1) queueMicrotask(() => this.apply());
    },
    apply(): void {
      const batch = this.waiting;
      this.waiting = [];
      const release = holdNotifications();
      try {
        let events: unknown[] = [];
        for (const [kind, payload] of batch) {
          if (kind === "event") {
            events.push(payload);
            continue;
          }
          runner.handleRunnerEvents(events);
          events = [];
          runner.handleRunnerStatus(payload);
        }
        runner.handleRunnerEvents(events);
      } finally {
        release();
      }
    },
  };
}

export interface Workspace {
  /** Settles when the sequence has run (or was cut short by `stop`). */
  ready: Promise<void>;
  /** Removes the listeners, stops the watchers and the update timer; safe at any time. */
  stop: Stop;
}

/** Runs the start-up sequence, each step after the one before unless it runs in the background. */
export function startWorkspace(stores: Stores, steps: StartupSteps = defaultStartupSteps(stores)): Workspace {
  const batch = runnerBatch(stores.runner);
  const stops: Stop[] = [];
  let ended = false;
  const keep = (stop: Stop) => (ended ? stop() : stops.push(stop));
  const background = (what: string, work: Promise<unknown>) => work.catch((reason: unknown) => console.warn(`${what} failed`, reason));

  const ready = (async () => {
    void background("loadTheme", steps.loadTheme());
    void background("loadScope", steps.loadScope());
    await background("restoreJobHistory", steps.restoreJobHistory());
    if (ended) return;
    keep(steps.listen("runner://event", (event: unknown) => batch.add("event", event)));
    keep(steps.listen("runner://status", (status: unknown) => batch.add("status", status)));
    keep(steps.listen("deep-link://open", (link) => typeof link === "string" && stores.navigation.openLink(link)));
    keep(stores.navigation.followRequestedSession());
    keep(followTokenTrouble(stores));
    await background("loadRunnerConfiguration", steps.loadRunnerConfiguration());
    if (ended) return;
    await background("ensureRunner", steps.ensureRunner());
    void background("refreshSignedIn", steps.refreshSignedIn());
    if (ended) return;
    keep(steps.startUpdateChecks());
    await steps.claudeAuthStatus().catch(() => undefined);
    if (ended) return;
    keep(steps.startWatchers());
  })();

  return {
    ready,
    stop: () => {
      ended = true;
      for (const stop of stops.splice(0).reverse()) stop();
    },
  };
}
