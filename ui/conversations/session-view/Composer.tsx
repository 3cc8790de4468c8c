// The session view's footer: the reply box and the session's controls while it is open, the
// resume box once it has ended, and the notice above both.
import { createSignal, For, Show } from "solid-js";
import { permissionModeLabels, permissionModes } from "../../core/session-model";
import { gateLabel } from "../../core/session-view";

/** A note under the transcript (a chat command's answer, a refused action), until dismissed. */
export function FooterNotice(props: { text: string; onDismiss: () => void }) {
  return (
    <Show when={props.text}>
      <p class="sv-notice" role="status" data-testid="session-notice">
        <span>{props.text}</span>
        <button type="button" class="btn btn--quiet btn--icon" aria-label="Dismiss" onClick={() => props.onDismiss()}>
          ×
        </button>
      </p>
    </Show>
  );
}

/**
 * The notice, the reply box and Send. `onSend` gets the trimmed draft and tells whether it went out; the
 * draft comes back when it did not, unless something new has been typed meanwhile.
 */
export function Composer(props: {
  allowed: boolean;
  busy: boolean;
  notice: string;
  onDismissNotice: () => void;
  onSend: (text: string) => Promise<boolean>;
}) {
  const [draft, setDraft] = createSignal("");
  const send = () => {
    const text = draft().trim();
    if (text === "") return;
    setDraft("");
    void props.onSend(text).then((ok) => {
      if (!ok) setDraft((now) => (now === "" ? text : now));
    });
  };
  return (
    <>
    <FooterNotice text={props.notice} onDismiss={props.onDismissNotice} />
    <div class="sv-compose">
      <textarea
        class="input sv-reply"
        rows="2"
        aria-label="Reply"
        data-testid="reply-box"
        placeholder="Reply to the agent…  (Enter to send, Shift+Enter for a newline)"
        value={draft()}
        onInput={(event) => setDraft(event.currentTarget.value)}
        onKeyDown={(event) => {
          if (event.key === "Enter" && !event.shiftKey && !event.isComposing) {
            event.preventDefault();
            send();
          }
        }}
      />
      <button type="button" class="btn btn--primary sv-send" disabled={!props.allowed || props.busy || draft().trim() === ""} onClick={send}>
        Send
      </button>
    </div>
    </>
  );
}

/** The gate selector, Interrupt, Compact, the totals and End session. */
export function SessionControls(props: {
  gate: string;
  mayStop: boolean;
  maySteer: boolean;
  busy: boolean;
  ending: boolean;
  totals: string | null;
  onGate: (mode: string) => void;
  onInterrupt: () => void;
  onCompact: () => void;
  onEnd: () => void;
}) {
  const steerOff = () => !props.maySteer || props.busy;
  return (
    <div class="sv-bar">
      <span class="sv-gate">
        <label class="sv-chip__label" for="gate-select">
          gate
        </label>
        {/* The closed selector shows the mode; the list names each mode's gate. */}
        <span class="sv-gate__value" aria-hidden="true">
          {props.gate}
        </span>
        <select
          id="gate-select"
          class="sv-gate__select"
          data-testid="gate-select"
          value={props.gate}
          disabled={steerOff()}
          title={props.maySteer ? gateLabel(props.gate) : "Steering this session isn't yours."}
          onChange={(event) => props.onGate(event.currentTarget.value)}
        >
          <For each={permissionModes}>
            {(mode) => (
              <option value={mode} title={permissionModeLabels[mode]} selected={mode === props.gate}>
                {`${mode} — ${permissionModeLabels[mode]}`}
              </option>
            )}
          </For>
        </select>
      </span>
      <button type="button" class="btn btn--quiet" disabled={steerOff()} onClick={() => props.onInterrupt()}>
        Interrupt
      </button>
      <button type="button" class="btn btn--quiet" disabled={steerOff()} onClick={() => props.onCompact()}>
        Compact
      </button>
      <span class="sv-bar__spacer" />
      <Show when={props.totals}>
        <span class="sv-totals num" title="This session so far" data-testid="session-totals">
          {props.totals}
        </span>
      </Show>
      <button type="button" class="btn btn--danger" disabled={!props.mayStop || props.busy || props.ending} onClick={() => props.onEnd()}>
        {props.ending ? "Ending…" : "End session"}
      </button>
    </div>
  );
}

/** An ended session's resume box with Resume, Fork and Close as the session offers them. */
export function ResumeBar(props: {
  offer: { resume?: string | null; fork?: boolean; close?: boolean };
  signedIn: boolean;
  resuming: "resume" | "fork" | null;
  draft: string;
  onDraft: (text: string) => void;
  onResume: (fork: boolean) => void;
  onClose: () => void;
}) {
  return (
    <>
      <textarea
        class="input sv-reply"
        rows="2"
        aria-label="Resume message"
        placeholder="Continue the conversation…  (optional — Resume sends this)"
        value={props.draft}
        disabled={!props.signedIn}
        onInput={(event) => props.onDraft(event.currentTarget.value)}
      />
      <div class="sv-bar">
        <span class="sv-bar__spacer" />
        <Show when={props.offer.close}>
          <button type="button" class="btn" onClick={() => props.onClose()}>
            Close
          </button>
        </Show>
        <Show when={props.offer.resume}>
          {(label) => (
            <button type="button" class="btn btn--primary" disabled={!props.signedIn || props.resuming !== null} onClick={() => props.onResume(false)}>
              {props.resuming === "resume" ? "Resuming…" : label()}
            </button>
          )}
        </Show>
        <Show when={props.offer.fork}>
          <button type="button" class="btn btn--primary" disabled={!props.signedIn || props.resuming !== null} onClick={() => props.onResume(true)}>
            {props.resuming === "fork" ? "Forking…" : "Fork into a new conversation"}
          </button>
        </Show>
      </div>
    </>
  );
}
