// The content area: the view of the current place.
import { Match, Show, Switch } from "solid-js";
import orbUrl from "../assets/tarvel-orb.svg";
import { Chat } from "../conversations/Chat";
import { InboxPage } from "../conversations/Inbox";
import { SessionView } from "../conversations/SessionView";
import { useStores } from "./stores-context";
import { MachinePage } from "./MachinePage";
import { SettingsPage } from "./SettingsPage";
import { useCell } from "./use-cell";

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
