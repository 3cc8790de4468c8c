// The content area: the view of the current place.
import { lazy, Match, Show, Switch } from "solid-js";
import orbUrl from "../assets/tarvel-orb.svg";
import { Chat } from "../conversations/Chat";
import { useStores } from "./stores-context";
import { useCell } from "./use-cell";

// The window opens on the chat; the other views are loaded the first time they are shown, so a
// window that stays in the tray never holds their code.
const InboxPage = lazy(() => import("../conversations/Inbox").then((m) => ({ default: m.InboxPage })));
const SessionView = lazy(() => import("../conversations/SessionView").then((m) => ({ default: m.SessionView })));
const MachinePage = lazy(() => import("./MachinePage").then((m) => ({ default: m.MachinePage })));
const SettingsPage = lazy(() => import("./SettingsPage").then((m) => ({ default: m.SettingsPage })));

function Placeholder(props: { title: string; text: string }) {
  return (
    <div class="empty">
      <img class="orb orb--large" src={orbUrl} alt="" width="56" height="56" />
      <p class="empty__title">{props.title}</p>
      <p>{props.text}</p>
    </div>
  );
}

export function Content() {
  const stores = useStores();
  const at = useCell(stores.navigation.place);
  const groups = useCell(stores.machines.machineGroups);
  const group = () => groups().find((g) => g.id !== null && g.id === at().machineId);

  return (
    <main class="content" data-testid="content" data-place={at().page ?? "thread"}>
      <Switch>
        <Match when={at().page === "settings"}>
          <SettingsPage section={at().section} />
        </Match>
        <Match when={at().page === "machine"}>
          <Show when={group()?.id} keyed fallback={<Placeholder title="Machine" text="This machine is no longer enrolled." />}>
            {(id) => <MachinePage runnerId={id} />}
          </Show>
        </Match>
        <Match when={at().page === "inbox"}>
          <InboxPage onOpenConversation={(sessionId) => stores.navigation.selectThread(sessionId)} />
        </Match>
        <Match when={at().threadId !== "chat" && at().threadId}>
          {(id) => <SessionView sessionId={id()} onClosed={() => stores.navigation.selectThread("chat")} />}
        </Match>
        <Match when={at().threadId === "chat"}>
          <Chat onSignIn={() => void stores.enrollment.signInToChat()} />
        </Match>
      </Switch>
    </main>
  );
}
