// The panels above the workspace: the chat sign-in still to do, and the runner's troubles.
import { Show } from "solid-js";
import { rejectedText, runnerFailureText, showsEnrollmentRejected, showsServerUnreachable } from "../core/enrollment";
import { useStores } from "./stores-context";
import { useCell } from "./use-cell";

export function WorkspacePanels() {
  const stores = useStores();
  const auth = useCell(stores.connection.chatAuth);
  const busy = useCell(stores.enrollment.chatBusy);
  const isEnrolled = useCell(stores.enrollment.enrolled);
  const runner = useCell(stores.runner.connection);
  const caps = useCell(stores.runner.capabilities);
  const failure = useCell(stores.enrollment.startError);
  const isStarting = useCell(stores.enrollment.starting);
  const isUnenrolling = useCell(stores.enrollment.unenrolling);
  const name = useCell(stores.runner.runnerNameStore);
  const failureText = () => runnerFailureText(failure(), runner());

  return (
    <div class="panels">
      <Show when={!auth().signedIn}>
        <section class="panel onestep" role="status" data-testid="one-more-step">
          <span class="panel__mark" aria-hidden="true">
            →
          </span>
          <div class="panel__body">
            <p class="panel__title">One more step — sign in to chat as yourself.</p>
            <p class="panel__text">Your runner is enrolled and taking jobs. Sign in so chat can act on your behalf.</p>
          </div>
          <button class="btn btn--primary" type="button" disabled={busy()} onClick={() => void stores.enrollment.signInToChat()}>
            {busy() ? "Signing in…" : "Sign in to chat"}
          </button>
        </section>
      </Show>
      <Show when={failureText()}>
        {(text) => (
          <section class="panel dead runner-failed" role="alert" data-testid="runner-failed">
            <span class="panel__mark" aria-hidden="true">
              !
            </span>
            <div class="panel__body">
              <p class="panel__title">The Tarvel runner didn't start on this machine.</p>
              <p class="panel__text mono">{text()}</p>
            </div>
            <button class="btn" type="button" disabled={isStarting()} onClick={() => void stores.enrollment.ensureRunner()}>
              {isStarting() ? "Trying…" : "Try again"}
            </button>
          </section>
        )}
      </Show>
      <Show when={showsEnrollmentRejected(isEnrolled(), runner(), caps())}>
        <section class="panel dead" role="alert" data-testid="enrollment-rejected">
          <span class="panel__mark" aria-hidden="true">
            !
          </span>
          <div class="panel__body">
            <p class="panel__title">This machine's key is no longer accepted.</p>
            <p class="panel__text">{rejectedText(name())}</p>
          </div>
          <button class="btn btn--danger" type="button" disabled={isUnenrolling()} onClick={() => void stores.enrollment.unenroll()}>
            {isUnenrolling() ? "…" : "Re-enroll"}
          </button>
        </section>
      </Show>
      <Show when={showsServerUnreachable(isEnrolled(), runner())}>
        <section class="panel dead warn" role="status" data-testid="server-unreachable">
          <span class="panel__mark" aria-hidden="true">
            …
          </span>
          <div class="panel__body">
            <p class="panel__title">Can't reach the Tarvel server.</p>
            <p class="panel__text">
              The runner is running and its key hasn't been rejected — the server just isn't answering. This usually clears on its own.
            </p>
          </div>
        </section>
      </Show>
    </div>
  );
}
