// The banners across the top of the window: the app's update, a failed answer from a
// notification, a link that could not be opened, and the chat sign-in error.
import { createEffect, on, Show } from "solid-js";
import { updateBanner } from "../core/app-update";
import { useStores } from "./stores-context";
import { useCell } from "./use-cell";

export function UpdateBanner() {
  const stores = useStores();
  const { updates } = useStores();
  const update = useCell(updates.knownUpdate);
  const installing = useCell(updates.installingUpdate);
  const error = useCell(updates.installError);
  let button: HTMLButtonElement | undefined;
  // The button is disabled while it installs, which takes the focus from it; a keyboard user
  // gets it back when the install ends here (it failed: the program was not replaced).
  let hadFocus = false;
  createEffect(
    on(installing, (now) => {
      if (now) hadFocus = document.activeElement === button || document.activeElement === document.body;
      else if (hadFocus && button && (document.activeElement === document.body || document.activeElement === null)) button.focus();
    }),
  );
  return (
    <Show when={update()}>
      {(known) => {
        const shown = () => updateBanner(known());
        return (
          <div class="banner banner--accent update" data-testid="update-banner">
            <span class="banner__dot" aria-hidden="true" />
            <span class="banner__text">
              {shown().text}
              <Show when={shown().hint}>
                {(hint) => (
                  <>
                    {" "}
                    <span class="banner__hint" data-testid="update-hint">
                      {hint()}
                    </span>
                  </>
                )}
              </Show>
            </span>
            <Show when={error()}>
              <span class="banner__error" role="alert" data-testid="update-error">
                {error()}
              </span>
            </Show>
            {/* An installation that cannot update itself is not offered an install that would fail. */}
            <Show when={shown().offersInstall}>
              <button ref={button} class="btn btn--primary" type="button" disabled={installing()} onClick={() => void updates.installKnownUpdate()}>
                {installing() ? "Installing…" : "Install & relaunch"}
              </button>
            </Show>
          </div>
        );
      }}
    </Show>
  );
}

function DismissibleBanner(props: { text: string; testId: string; onDismiss: () => void }) {
  return (
    <div class="banner banner--danger" role="alert" data-testid={props.testId}>
      <span class="banner__text">{props.text}</span>
      <button class="btn" type="button" onClick={() => props.onDismiss()}>
        Dismiss
      </button>
    </div>
  );
}

export function NotificationErrorBanner() {
  const stores = useStores();
  const message = useCell(stores.navigation.notificationError);
  return (
    <Show when={message()}>
      {(text) => (
        <DismissibleBanner
          text={`Couldn't answer from the notification — ${text()}`}
          testId="notification-error"
          onDismiss={stores.navigation.dismissNotificationError}
        />
      )}
    </Show>
  );
}

export function LinkBanner() {
  const stores = useStores();
  const text = useCell(stores.navigation.linkBanner);
  return (
    <Show when={text()}>{(shown) => <DismissibleBanner text={shown()} testId="link-banner" onDismiss={stores.navigation.dismissLinkBanner} />}</Show>
  );
}

export function ChatErrorLine() {
  const stores = useStores();
  const isEnrolled = useCell(stores.enrollment.enrolled);
  const error = useCell(stores.enrollment.chatError);
  return (
    <Show when={isEnrolled() && error()}>
      {(text) => (
        <div class="banner banner--danger chaterr" role="alert" data-testid="chat-error">
          <span class="banner__text">{text()}</span>
        </div>
      )}
    </Show>
  );
}
