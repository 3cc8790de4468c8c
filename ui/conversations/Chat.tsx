// The assistant chat: one running conversation per window, kept in shared cells so leaving and
// reopening the view shows it unchanged. The reply streams in; the list follows its tail until
// the user scrolls up.
import { createEffect, createMemo, createSignal, For, Index, on, onCleanup, onMount, Show } from "solid-js";
import orbUrl from "../assets/tarvel-orb.svg";
import { useStores } from "../workspace/stores-context";
import { ChatClient, elapsedText, modelEntries, workingText, type ChatMessage, type ModelInfo } from "../core/chat";
import { Lifetime } from "../core/lifetime";
import { useCell } from "../workspace/use-cell";
import { useConnection } from "../workspace/use-connection";
import { Markdown } from "./Markdown";
import "./chat.css";

/** How near the bottom (px) the list counts as following the reply. */
const STICK_PX = 40;

export const STARTERS = ["What jobs are running right now?", "Which sessions need me?", "Open a PR to bump the Stripe SDK."];

async function copyText(text: string): Promise<void> {
  try {
    await navigator.clipboard.writeText(text);
    return;
  } catch (error) {
    console.debug("clipboard write failed, copying through a selection:", error);
  }
  const area = document.createElement("textarea");
  area.value = text;
  area.setAttribute("readonly", "");
  area.style.position = "fixed";
  area.style.opacity = "0";
  document.body.append(area);
  area.select();
  document.execCommand("copy");
  area.remove();
}

function Message(props: { message: ChatMessage; index: number; streaming: boolean }) {
  const [copied, setCopied] = createSignal(false);
  let timer: ReturnType<typeof setTimeout> | undefined;
  onCleanup(() => clearTimeout(timer));
  const copy = () => {
    void copyText(props.message.content).then(() => {
      setCopied(true);
      clearTimeout(timer);
      timer = setTimeout(() => setCopied(false), 1500);
    });
  };
  return (
    <Show
      when={props.message.role === "assistant"}
      fallback={
        <li class="chat-msg chat-msg--user" data-testid="chat-message" data-role="user">
          <p class="chat-msg__text">{props.message.content}</p>
        </li>
      }
    >
      <li class="chat-msg chat-msg--assistant" data-testid="chat-message" data-role="assistant">
        <img class="orb chat-msg__orb" src={orbUrl} alt="" width="20" height="20" />
        <div class="chat-msg__body">
          <Markdown text={props.message.content} streaming={props.streaming} />
          <div class="chat-msg__actions">
            <button
              class="btn btn--quiet chat-msg__copy"
              type="button"
              title="Copy this reply"
              data-testid={`chat-copy-${props.index}`}
              data-copied={copied() ? "true" : undefined}
              onClick={copy}
            >
              Copy
            </button>
          </div>
        </div>
      </li>
    </Show>
  );
}

export function Chat(props: { onSignIn: () => void }) {
  const stores = useStores();
  const messages = useCell(stores.chat.chatMessages);
  const draft = useCell(stores.chat.chatDraft);
  const sending = useCell(stores.chat.chatSending);
  const error = useCell(stores.chat.chatError);
  const needsSignIn = useCell(stores.connection.chatNeedsSignIn);
  const elapsed = useCell(stores.chat.chatElapsed);
  const steps = useCell(stores.chat.chatSteps);
  const unanswered = useCell(stores.chat.chatUnanswered);
  const auth = useCell(stores.connection.chatAuth);
  const [client, setClient] = createSignal<ChatClient | null>(null);
  const [model, setModel] = createSignal<ModelInfo | null>(null);
  const [stick, setStick] = createSignal(true);
  let list: HTMLDivElement | undefined;

  onMount(() => void stores.connection.refreshSignedIn());

  // Every sign-in check makes a client with the connection of that moment (a refreshed token
  // included) and fills an empty conversation. Answers for a client since replaced are dropped.
  const connection = useConnection();
  const clients = new Lifetime();
  onCleanup(() => clients.end());
  createEffect(
    on(connection, (current) => {
      if (current === null) return;
      const made = new ChatClient(current);
      const span = clients.renew();
      setClient(made);
      void stores.chat.loadChatHistory(made);
      made.model().then(
        (info) => !span.aborted && setModel(info),
        (reason: unknown) => {
          console.debug("chat model failed:", reason);
          if (!span.aborted) setModel(null);
        },
      );
    }),
  );

  const signedIn = () => auth().signedIn;
  const ready = () => client() !== null;
  const hint = () => (!ready() ? "Loading…" : signedIn() ? "Ask anything, or describe a task…" : "Ask a read-only question — sign in to run actions");

  const submit = (text: string) => stores.chat.submitChat(client(), text, signedIn(), props.onSignIn, () => setStick(true));

  const chooseModel = (value: string) => {
    const made = client();
    const before = model();
    if (!made || !before) return;
    const span = clients.signal;
    const current = value === "" ? null : value;
    setModel({ ...before, current });
    made.setModel(current).then(
      (info) => !span.aborted && setModel(info),
      (reason: unknown) => {
        console.debug("set chat model failed:", reason);
        if (!span.aborted) setModel(before);
      },
    );
  };

  const atBottom = (el: HTMLElement) => el.scrollHeight - el.scrollTop - el.clientHeight <= STICK_PX;
  const lastLength = createMemo(() => messages()[messages().length - 1]?.content.length ?? 0);
  createEffect(
    on([() => messages().length, lastLength], () => {
      if (!stick() || !list) return;
      const el = list;
      const frame = requestAnimationFrame(() => (el.scrollTop = el.scrollHeight));
      onCleanup(() => cancelAnimationFrame(frame));
    }),
  );
  const jumpToLatest = () => {
    setStick(true);
    if (list) list.scrollTop = list.scrollHeight;
  };

  // A streamed reply is announced only when it starts and when it ends.
  const [announcement, setAnnouncement] = createSignal("");
  createEffect(on(sending, (now) => setAnnouncement(now ? "Tarvel is replying." : "Tarvel's reply is complete."), { defer: true }));

  return (
    <section class="chat" aria-label="Chat with Tarvel" data-testid="chat">
      <div class="chat__scroll" ref={(el) => (list = el)} onScroll={(event) => setStick(atBottom(event.currentTarget))} data-testid="chat-scroll">
        <Show
          when={messages().length > 0}
          fallback={
            <div class="chat-empty" data-testid="chat-empty">
              <img class="orb orb--large" src={orbUrl} alt="" width="56" height="56" />
              <h2 class="chat-empty__title">Chat with Tarvel</h2>
              <p>Your fleet, your jobs, your repos — in plain English.</p>
              <p class="hint">Pick a starter below, or just describe a task.</p>
              <ul class="chat-starters" aria-label="Example prompts">
                <For each={STARTERS}>
                  {(starter, index) => (
                    <li>
                      <button class="chat-starter" type="button" data-testid={`chat-starter-${index()}`} disabled={sending() || !ready()} onClick={() => void submit(starter)}>
                        {starter}
                      </button>
                    </li>
                  )}
                </For>
              </ul>
            </div>
          }
        >
          <ol class="chat__messages" aria-label="Conversation" data-testid="chat-messages">
            <Index each={messages()}>{(message, index) => <Message message={message()} index={index} streaming={sending() && index === messages().length - 1} />}</Index>
          </ol>
        </Show>
      </div>

      <p class="visually-hidden" role="status">
        {announcement()}
      </p>

      <div class="chat__dock">
        <Show when={!stick() && messages().length > 0}>
          <button class="btn chat__jump" type="button" data-testid="chat-jump" onClick={jumpToLatest}>
            Jump to latest ↓
          </button>
        </Show>
        <Show when={sending()}>
          <div class="chat__working" data-testid="chat-working">
            <span class="chat__spinner" aria-hidden="true" />
            <span class="chat__working-text">{workingText(steps())}</span>
            <span class="num chat__elapsed" data-testid="chat-elapsed">
              {elapsedText(elapsed())}
            </span>
            <button class="btn btn--quiet" type="button" data-testid="chat-stop" onClick={() => stores.chat.stopChat()}>
              Stop
            </button>
          </div>
        </Show>
        <Show when={error()}>
          {(text) => (
            <p class="error-line" role="alert" data-testid="chat-error">
              {text()}
            </p>
          )}
        </Show>
        <Show when={needsSignIn()}>
          <div class="banner banner--accent chat__sign-in" data-testid="chat-sign-in-banner">
            <span class="banner__text">Your session expired — sign in to send that message.</span>
            <button class="btn btn--primary" type="button" onClick={() => props.onSignIn()}>
              Sign in
            </button>
          </div>
        </Show>
        <Show when={unanswered()}>
          {(waiting) => (
            <div class="banner banner--accent chat__unanswered" role="status" data-testid="chat-unanswered">
              <span class="banner__text">{waiting().checked ? "Still no reply — check again in a moment." : "No reply yet — Tarvel may still be working on that message."}</span>
              <button
                class="btn"
                type="button"
                data-testid="chat-check-reply"
                title="Sending it again could make Tarvel do it twice"
                disabled={waiting().checking || !ready()}
                onClick={() => {
                  const made = client();
                  if (made) void stores.chat.checkChatReply(made);
                }}
              >
                {waiting().checking ? "Checking…" : "Check for a reply"}
              </button>
            </div>
          )}
        </Show>

        <form
          class="chat__composer"
          onSubmit={(event) => {
            event.preventDefault();
            void submit(draft());
          }}
        >
          <textarea
            class="input chat__input"
            rows="2"
            aria-label="Message"
            data-testid="chat-input"
            placeholder={hint()}
            value={draft()}
            disabled={!ready() || sending()}
            onInput={(event) => stores.chat.setChatDraft(event.currentTarget.value)}
            onKeyDown={(event) => {
              if (event.key === "Enter" && !event.shiftKey && !event.isComposing) {
                event.preventDefault();
                void submit(draft());
              }
            }}
          />
          <div class="chat__controls">
            <Show when={model() && model()!.choices.length > 0 ? model() : null}>
              {(info) => (
                <select
                  class="input chat__model"
                  aria-label="Model"
                  title="Model for your chat"
                  data-testid="chat-model"
                  disabled={!signedIn() || sending()}
                  onChange={(event) => chooseModel(event.currentTarget.value)}
                >
                  <For each={modelEntries(info())}>
                    {(entry) => (
                      <option value={entry.value} selected={entry.value === (info().current ?? "")}>
                        {entry.label}
                      </option>
                    )}
                  </For>
                </select>
              )}
            </Show>
            <Show
              when={signedIn()}
              fallback={
                <button class="btn btn--primary" type="button" data-testid="chat-sign-in" onClick={() => props.onSignIn()}>
                  Sign in to act
                </button>
              }
            >
              <button
                class="btn btn--primary"
                type="submit"
                data-testid="chat-send"
                disabled={!ready() || sending() || draft().trim() === ""}
                title={!ready() ? "Loading…" : sending() ? "Wait for the reply, or stop it" : draft().trim() === "" ? "Type a message first" : undefined}
              >
                Send
              </button>
            </Show>
          </div>
        </form>
      </div>
    </section>
  );
}
