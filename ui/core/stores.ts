// The page's stores: each owns its cells and is changed only through its methods, and a store
// that changes another is made with it and calls its methods. The window makes one set when the
// page loads (main.tsx) and views reach it through the context of workspace/stores-context.tsx;
// a test makes fresh stores of its own.
import { createUpdatesStore, type UpdatesStore } from "./app-update";
import { mergeSessions, type AllSessions } from "./all-sessions";
import { createAttention, type AttentionStore } from "./attention";
import { createChatStore, type ChatStore } from "./chat";
import { createConnectionStore, type ConnectionStore } from "./chat-auth";
import { createHistoryStore, type HistoryStore } from "./conversation-history";
import { createTitlesStore, type TitlesStore } from "./conversation-titles";
import { createEnrollmentStore, type EnrollmentStore } from "./enrollment";
import { createPageStore, type PageStore } from "./page-visibility";
import { createInboxStore, type InboxStore } from "./inbox";
import { createInboxPage, type InboxPageStore } from "./inbox-page";
import { createNavigationStore, type NavigationStore } from "./navigation";
import { createRunnerStore, type RunnerStore } from "./runner-state";
import { scopedLists, type ScopedLists } from "./scope";
import { createSessionSync, type SessionSyncStore } from "./session-sync";
import { createSettingsStore, type SettingsStore } from "./settings-store";
import { createMachinesStore, type MachinesStore } from "./threads";

export interface Stores {
  /** Whether the window is on screen. */
  readonly page: PageStore;
  readonly runner: RunnerStore;
  /** The chat sign-in. */
  readonly connection: ConnectionStore;
  /** The theme and the machine scope. */
  readonly settings: SettingsStore;
  /** The assistant chat's conversation. */
  readonly chat: ChatStore;
  /** The Inbox's items, polled in the background. */
  readonly inbox: InboxStore;
  /** What the Inbox page shows besides the items. */
  readonly inboxPage: InboxPageStore;
  /** The application update the banner offers. */
  readonly updates: UpdatesStore;
  /** Getting this machine enrolled and its user signed in, and keeping its runner started. */
  readonly enrollment: EnrollmentStore;
  /** The sessions of the user's other machines. */
  readonly sessions: SessionSyncStore;
  /** The conversation titles the thread list shows. */
  readonly titles: TitlesStore;
  /** Opened agent conversations and the history read of them. */
  readonly history: HistoryStore;
  /** The workspace's lists: every session, the threads and the machine groups, narrowed by the scope. */
  readonly machines: AllSessions & MachinesStore & ScopedLists;
  /** Where the window is and how it is laid out. */
  readonly navigation: NavigationStore;
  /** The tray count and the notifications of this machine's waiting sessions. */
  readonly attention: AttentionStore;
}

export function createStores(): Stores {
  const page = createPageStore();
  const runner = createRunnerStore();
  const connection = createConnectionStore();
  const settings = createSettingsStore();
  const inbox = createInboxStore();
  const updates = createUpdatesStore();
  const sessions = createSessionSync({ localSessions: runner.localSessions, visible: page.pageVisible });
  const titles = createTitlesStore(page.pageVisible);
  const history = createHistoryStore();
  const all = mergeSessions(history.nativeConversations, sessions.remoteSessions, runner.localSessions);
  const lists = createMachinesStore({
    allSessions: all.allSessions,
    runners: sessions.runners,
    localRunnerId: runner.localRunnerId,
    runnerName: runner.runnerNameStore,
    titles: titles.conversationTitles,
  });
  // The session the user is looking at in a focused window: its requests are announced by the view.
  const navigation = createNavigationStore({ runner, allSessions: all.allSessions, threads: lists.threads, machineGroups: lists.machineGroups });
  const sessionOnScreen = () => {
    const at = navigation.place.get();
    return page.pageFocused.get() && page.pageVisible.get() && at.page === null ? at.threadId : null;
  };
  return {
    page,
    runner,
    connection,
    settings,
    chat: createChatStore(connection),
    inbox,
    inboxPage: createInboxPage(inbox),
    updates,
    enrollment: createEnrollmentStore({ runner, connection, updates }),
    sessions,
    titles,
    history,
    machines: { ...all, ...lists, ...scopedLists(settings.scopedRunnerId, lists.machineGroups, lists.threads) },
    attention: createAttention(runner, sessionOnScreen),
    navigation,
  };
}
