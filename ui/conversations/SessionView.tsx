// The session view: one agent session's live transcript and everything to steer it. Sessions of
// this machine, of other machines and opened agent conversations are shown the same way; every
// action goes to the server.
import { batch, createEffect, createMemo, createSignal, For, on, onCleanup, Show } from "solid-js";
import orbUrl from "../assets/tarvel-orb.svg";
import { RequestAnnouncer, requestAnnouncement } from "../core/announcements";
import { conversationSource } from "../core/conversation-history";
import { inspectorShown } from "../core/navigation";
import { useStores } from "../workspace/stores-context";
import { SessionClient } from "../core/server-client";
import { isWorking, permissionModeLabels, permissionModes, type SessionRecord } from "../core/session-model";
import { createSessionActions, joinedAnswers, type ActionClient } from "../core/session-actions";
import {
  approveRefusal,
  bannersOf,
  chatCommandAnswer,
  endedFooter,
  envChips,
  gateLabel,
  gateMode,
  mayReadHistory,
  onThisMachine,
  rightsOf,
  shownEntries,
  stateChip,
} from "../core/session-view";
import { threadOf } from "../core/threads";
import { LiveRows, totalsOf, totalsText } from "../core/transcript";
import { focusLost, land } from "../workspace/landing";
import { useCell } from "../workspace/use-cell";
import { useConnection } from "../workspace/use-connection";
import { Transcript, type Expansion } from "./Transcript";
import "./session-view.css";

const NO_TITLES: ReadonlyMap<string, string> = new Map();

function NoSession() {
  return (
    <div class="empty" data-testid="session-empty">
      <img class="orb orb--large" src={orbUrl} alt="" width="56" height="56" />
      <h2 class="empty__title">No live sessions</h2>
      <p>Ask Tarvel to start one — “start a session on my machine for brindlex/monorepo” — and it appears here the moment this runner claims it.</p>
      <p class="hint">Watching a session on this machine reads straight from the local runner stream: no polling, no tokens.</p>
    </div>
  );
}

/** A note under the transcript (a chat command's answer, a refused action), until dismissed. */
function FooterNotice(props: { text: string; onDismiss: () => void }) {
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

export function SessionView(props: { sessionId: string; onClosed: () => void }) {
  const stores = useStores();
  const { runner, connection: signIn, sessions: sync, history: historyStore } = stores;
  const actions = createSessionActions(stores);
  const sessions = useCell(stores.machines.allSessions);
  const auth = useCell(signIn.chatAuth);
  const localId = useCell(runner.localRunnerId);
  const runnerList = useCell(sync.runners);
  const histories = useCell(historyStore.nativeHistory);
  const layoutNow = useCell(stores.navigation.layout);

  const session = createMemo(() => sessions().get(props.sessionId));

  // A client made from the current connection, again whenever the sign-in changes.
  const connection = useConnection();
  const client = createMemo<ActionClient | null>(() => {
    const current = connection();
    return current ? new SessionClient(current) : null;
  });

  // The synchronisation polls faster and streams the focused session while the view is shown.
  sync.setSessionViewOpen(true);
  onCleanup(() => {
    sync.setSessionViewOpen(false);
    sync.setFocusedSession(null);
  });

  const [draft, setDraft] = createSignal("");
  const [resumeDraft, setResumeDraft] = createSignal("");
  const [chosen, setChosen] = createSignal<ReadonlyMap<string, readonly string[]>>(new Map());
  const [showReasoning, setShowReasoning] = createSignal(true);
  const [answered, setAnswered] = createSignal<ReadonlySet<string>>(new Set());
  const [ending, setEnding] = createSignal(false);
  const [restarting, setRestarting] = createSignal(false);
  const [resuming, setResuming] = createSignal<"resume" | "fork" | null>(null);
  const [notice, setNotice] = createSignal("");
  const [expanded, setExpanded] = createSignal<ReadonlyMap<string, boolean>>(new Map());
  const historyTried = new Set<string>();

  createEffect(
    on(
      () => props.sessionId,
      (id) => {
        sync.setFocusedSession(id);
        batch(() => {
          setAnswered(new Set<string>());
          setEnding(false);
          // A notice speaks of the session it was given for.
          setNotice("");
        });
      },
    ),
  );

  const expansion: Expansion = {
    isOpen: (key, byDefault) => expanded().get(key) ?? byDefault,
    toggle: (key, byDefault) => {
      const next = new Map(expanded());
      next.set(key, !(next.get(key) ?? byDefault));
      setExpanded(next);
    },
  };

  const signedIn = () => auth().signedIn;
  const rights = createMemo(() => {
    const s = session();
    return s ? rightsOf(s, signedIn()) : { steer: false, approve: false, stop: false };
  });
  const sending = () => session()?.sending === true;
  const history = () => histories().get(props.sessionId);

  // The conversation above a resumed session, read once per session while the view is shown.
  createEffect(() => {
    const s = session();
    if (!s || !s.resumedFrom || history() || historyTried.has(s.id)) return;
    if (!mayReadHistory(s, localId(), runnerList())) return;
    historyTried.add(s.id);
    const thisMachine = onThisMachine(s, localId());
    historyStore.seedHistory(s.id, {
      entries: [],
      harness: s.resumedFrom.harness,
      nativeId: s.resumedFrom.nativeId,
      runnerId: s.runnerId ?? null,
      thisMachine,
      cursor: null,
      job: { startedAt: s.startedAt ?? null, task: s.task ?? null },
    });
    void historyStore.loadEarlierHistory(conversationSource(thisMachine, s.runnerId ?? null), s.id);
  });
  const loadEarlier = () => {
    const h = history();
    if (h) void historyStore.loadEarlierHistory(conversationSource(h.thisMachine, h.runnerId), props.sessionId);
  };

  const live = new LiveRows();
  const shown = createMemo(() => {
    const s = session();
    return s ? shownEntries(s, history()) : { entries: [], partialFrom: 0 };
  });
  const split = createMemo(() => live.split(shown().entries, shown().partialFrom));
  // The same list while only the streamed text grows: the keyed rows are left alone then.
  const rows = createMemo(() => split().settled);
  const streamed = () => split().streamed;
  // The entries change with each event, not with each streamed word.
  const entries = createMemo(() => session()?.entries ?? []);
  const totals = createMemo(() => totalsText(totalsOf(entries())));

  const run = (operation: (c: ActionClient, s: SessionRecord) => Promise<unknown>) => {
    const s = session();
    if (!s) return Promise.resolve(false);
    // A session of this machine shows a failure as its error; for the others it is a notice here.
    return actions.act(client(), s.id, (c) => operation(c, s), (message) => onThisMachine(s, localId()) || setNotice(message));
  };

  const send = () => {
    const s = session();
    const text = draft().trim();
    if (!s || s.closed || text === "") return;
    const answer = chatCommandAnswer(text, s, localId());
    if (answer !== null) {
      batch(() => {
        setNotice(answer);
        setDraft("");
      });
      return;
    }
    batch(() => {
      setNotice("");
      setDraft("");
    });
    runner.markSessionBusy(s.id);
    void run((c) => c.sendInput(s.id, text)).then((ok) => {
      // Keep what the user typed when it did not go out (unless they typed something new).
      if (!ok) setDraft((now) => (now === "" ? text : now));
    });
  };

  const markAnswered = (requestId: string) => setAnswered((now) => new Set([...now, requestId]));
  const decide = (requestId: string, decision: "allow" | "deny") =>
    void run((c, s) => c.decidePermission(s.id, requestId, decision)).then((ok) => {
      if (ok) markAnswered(requestId);
      afterPrompt();
    });

  const answer = (requestId: string, answers: Record<string, string>) =>
    void run((c, s) => c.answerQuestion(s.id, requestId, answers)).then((ok) => {
      if (ok) markAnswered(requestId);
      afterPrompt();
    });

  const choiceKey = (requestId: string, question: string) => `${requestId}::${question}`;
  const toggleChoice = (requestId: string, question: string, label: string, on: boolean) => {
    const key = choiceKey(requestId, question);
    const next = new Map(chosen());
    const labels = (next.get(key) ?? []).filter((l) => l !== label);
    next.set(key, on ? [...labels, label] : labels);
    setChosen(next);
  };
  const sendAnswers = (requestId: string, questions: readonly { question: string }[]) => {
    const picked = new Map(questions.map((q) => [q.question, chosen().get(choiceKey(requestId, q.question)) ?? []]));
    answer(requestId, joinedAnswers(picked));
  };

  const endSession = () => {
    setEnding(true);
    void run((c, s) => c.close(s.id)).then((ok) => !ok && setEnding(false));
  };

  const restart = async () => {
    const s = session();
    const c = client();
    if (!s || !c || restarting()) return;
    setRestarting(true);
    try {
      await actions.restartWithGate(c, s, resumeDraft());
    } finally {
      setRestarting(false);
    }
  };

  const resume = async (fork: boolean) => {
    const s = session();
    const c = client();
    if (!s || !c || resuming()) return;
    setResuming(fork ? "fork" : "resume");
    try {
      const outcome = await actions.resumeSession(c, s, resumeDraft(), fork);
      if (outcome.notice) setNotice(outcome.notice);
      else if (outcome.sessionId) setResumeDraft("");
    } finally {
      setResuming(null);
    }
  };

  const closed = () => props.onClosed();
  const footerOf = (shown: SessionRecord) => {
    const offer = endedFooter(shown);
    return offer.ended ? null : offer;
  };

  // A prompt that goes (answered here or elsewhere) takes the focus it had with it: that focus
  // goes on to the next prompt, else the reply box, else the session's title.
  let view: HTMLElement | undefined;
  const afterPrompt = () =>
    requestAnimationFrame(() => {
      if (!view?.isConnected || !focusLost()) return;
      land(
        view.querySelector<HTMLElement>("[data-testid=approval-prompt], [data-testid=question-prompt]") ??
          view.querySelector<HTMLElement>("[data-testid=reply-box]:enabled") ??
          view.querySelector<HTMLElement>(".sv-header__title"),
      );
    });

  const announcer = new RequestAnnouncer();
  const announcement = createMemo(() => {
    const s = session();
    if (!s) return announcer.next(null, false);
    return announcer.next(requestAnnouncement(s), inspectorShown(layoutNow()) && threadOf(s, NO_TITLES).waiting);
  });

  const pendingPermission = () => {
    const pending = session()?.pendingPermission;
    return pending && !answered().has(pending.requestId) ? pending : null;
  };
  const pendingQuestion = () => {
    const pending = session()?.pendingQuestion;
    return pending && !answered().has(pending.requestId) ? pending : null;
  };
  createEffect(on([() => pendingPermission()?.requestId, () => pendingQuestion()?.requestId], afterPrompt, { defer: true }));

  return (
    <Show when={session()} fallback={<NoSession />}>
      {(s) => (
        <section class="session-view" data-testid="session-view" aria-label={s().task || "Interactive session"} ref={view}>
          <header class="sv-header">
            <div class="sv-header__titles">
              <h2 class="sv-header__title">{s().task || "Interactive session"}</h2>
              <p class="sv-header__where mono">
                <Show when={s().repo}>
                  <span>{s().repo}</span>
                </Show>
                <Show when={typeof s().env.cwd === "string" && s().env.cwd}>
                  <span>{String(s().env.cwd)}</span>
                </Show>
              </p>
            </div>
            <div class="sv-header__chips">
              <Show when={!onThisMachine(s(), localId()) && s().runnerName}>
                <span class="sv-chip" title={`Running on ${s().runnerName}`}>
                  on {s().runnerName}
                </span>
              </Show>
              <span class="sv-state" data-tone={stateChip(s(), ending()).tone} data-testid="session-state">
                {stateChip(s(), ending()).text}
              </span>
            </div>
          </header>
          <div class="sv-env">
            {/* A list of terms and values, so each chip reads as its label and its value
                ("model", "claude-sonnet-4"), not as the value alone. */}
            <dl class="sv-facts">
              <For each={envChips(s())}>
                {(chip) => (
                  <div class="sv-chip" title={chip.title}>
                    <dt class="sv-chip__label">{chip.label}</dt>
                    <dd>{chip.value}</dd>
                  </div>
                )}
              </For>
            </dl>
            <label class="sv-reasoning">
              <input type="checkbox" checked={showReasoning()} onChange={(event) => setShowReasoning(event.currentTarget.checked)} />
              reasoning
            </label>
          </div>

          {/* A new approval or question, told once; the live activity's list tells of those it shows. */}
          <div class="visually-hidden" role="status" data-testid="session-announcement">
            <Show when={announcement()} keyed>
              {(said) => <p>{said.text}</p>}
            </Show>
          </div>

          <For each={bannersOf(s(), signedIn())}>
            {(banner) => (
              <p class="sv-banner" data-tone={banner.tone} role={banner.tone === "danger" ? "alert" : undefined} data-testid="session-banner">
                {banner.text}
              </p>
            )}
          </For>

          <Show when={s().id} keyed>
            <Transcript
              rows={rows()}
              streamed={streamed()}
              streaming={Boolean(s().partial) && !s().closed}
              working={isWorking(s())}
              tail={`${shown().entries.length}:${s().partial?.text.length ?? 0}`}
              expansion={expansion}
              showReasoning={showReasoning}
              before={
                <Show when={history()}>
                  {(h) => (
                    <div class="sv-earlier">
                      <Show when={h().cursor !== null && h().cursor !== undefined && !h().error}>
                        <button type="button" class="btn btn--quiet" disabled={h().loading === true} onClick={loadEarlier}>
                          {h().loading ? "Loading…" : "Load earlier messages"}
                        </button>
                      </Show>
                      <Show when={h().error}>
                        <p class="error-line" role="alert">
                          <span>Couldn't load the earlier messages: {h().error}</span>
                          <button type="button" class="btn btn--quiet" disabled={h().loading === true} onClick={loadEarlier}>
                            Try again
                          </button>
                        </p>
                      </Show>
                    </div>
                  )}
                </Show>
              }
            />
          </Show>

          <Show when={s().gateRefused && !s().closed}>
            <div class="sv-prompt sv-restart">
              <p>{s().gateRefused} can only be set when a session starts.</p>
              <button type="button" class="btn" disabled={!rights().steer || restarting() || sending()} onClick={() => void restart()}>
                {restarting() ? "Restarting…" : `Restart with ${s().gateRefused}`}
              </button>
            </div>
          </Show>

          <Show when={pendingPermission()}>
            {(p) => (
              <div class="sv-prompt" role="group" aria-labelledby="approval-title" data-testid="approval-prompt">
                <p class="sv-prompt__title" id="approval-title">
                  Approve tool <span class="mono">{p().tool}</span>
                </p>
                <Show when={p().detail}>
                  <pre class="sv-prompt__detail mono" tabindex="0" aria-label="What it runs">
                    {p().detail}
                  </pre>
                </Show>
                <Show when={p().note}>
                  <p class="hint">{p().note}</p>
                </Show>
                <Show when={approveRefusal(s(), signedIn())}>{(why) => <p class="hint">{why()}</p>}</Show>
                <div class="sv-prompt__actions">
                  <button type="button" class="btn btn--primary" disabled={!rights().approve || sending()} onClick={() => decide(p().requestId, "allow")}>
                    Approve
                  </button>
                  <button type="button" class="btn" disabled={!rights().approve || sending()} onClick={() => decide(p().requestId, "deny")}>
                    Deny
                  </button>
                </div>
              </div>
            )}
          </Show>

          <Show when={pendingQuestion()}>
            {(q) => (
              <div class="sv-prompt" role="group" aria-labelledby="question-title" data-testid="question-prompt">
                <p class="sv-prompt__title" id="question-title">
                  Answer
                </p>
                <For each={q().questions}>
                  {(item) => (
                    <fieldset class="sv-question">
                      <legend>{item.question}</legend>
                      <Show
                        when={item.multiSelect}
                        fallback={
                          <div class="sv-options">
                            <For each={item.options}>
                              {(option) => (
                                <button
                                  type="button"
                                  class="btn sv-option"
                                  title={option.description}
                                  disabled={!rights().steer || sending()}
                                  onClick={() => answer(q().requestId, { [item.question]: option.label })}
                                >
                                  <span>{option.label}</span>
                                  <Show when={option.description}>
                                    <span class="hint">{option.description}</span>
                                  </Show>
                                </button>
                              )}
                            </For>
                          </div>
                        }
                      >
                        <For each={item.options}>
                          {(option) => (
                            <label class="sv-check">
                              <input
                                type="checkbox"
                                checked={(chosen().get(choiceKey(q().requestId, item.question)) ?? []).includes(option.label)}
                                onChange={(event) => toggleChoice(q().requestId, item.question, option.label, event.currentTarget.checked)}
                              />
                              <span>{option.label}</span>
                              <Show when={option.description}>
                                <span class="hint">{option.description}</span>
                              </Show>
                            </label>
                          )}
                        </For>
                      </Show>
                    </fieldset>
                  )}
                </For>
                <Show when={q().questions.some((item) => item.multiSelect)}>
                  <div class="sv-prompt__actions">
                    <button type="button" class="btn btn--primary" disabled={!rights().steer || sending()} onClick={() => sendAnswers(q().requestId, q().questions)}>
                      Send answers
                    </button>
                  </div>
                </Show>
              </div>
            )}
          </Show>

          <Show
            when={!s().closed}
            fallback={
              <footer class="sv-footer">
                <FooterNotice text={notice()} onDismiss={() => setNotice("")} />
                <Show when={footerOf(s())} fallback={<p class="hint">This session has ended.</p>}>
                  {(offer) => (
                    <>
                      <textarea
                        class="input sv-reply"
                        rows="2"
                        aria-label="Resume message"
                        placeholder="Continue the conversation…  (optional — Resume sends this)"
                        value={resumeDraft()}
                        disabled={!signedIn()}
                        onInput={(event) => setResumeDraft(event.currentTarget.value)}
                      />
                      <div class="sv-bar">
                        <span class="sv-bar__spacer" />
                        <Show when={offer().close}>
                          <button type="button" class="btn" onClick={() => actions.closeConversation(s().id, closed)}>
                            Close
                          </button>
                        </Show>
                        <Show when={offer().resume}>
                          {(label) => (
                            <button type="button" class="btn btn--primary" disabled={!signedIn() || resuming() !== null} onClick={() => void resume(false)}>
                              {resuming() === "resume" ? "Resuming…" : label()}
                            </button>
                          )}
                        </Show>
                        <Show when={offer().fork}>
                          <button type="button" class="btn btn--primary" disabled={!signedIn() || resuming() !== null} onClick={() => void resume(true)}>
                            {resuming() === "fork" ? "Forking…" : "Fork into a new conversation"}
                          </button>
                        </Show>
                      </div>
                    </>
                  )}
                </Show>
              </footer>
            }
          >
            <footer class="sv-footer">
              <FooterNotice text={notice()} onDismiss={() => setNotice("")} />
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
                <button type="button" class="btn btn--primary sv-send" disabled={!rights().steer || sending() || draft().trim() === ""} onClick={send}>
                  Send
                </button>
              </div>
              <div class="sv-bar">
                <span class="sv-gate">
                  <label class="sv-chip__label" for="gate-select">
                    gate
                  </label>
                  {/* The closed selector shows the mode; the list names each mode's gate. */}
                  <span class="sv-gate__value" aria-hidden="true">
                    {gateMode(s())}
                  </span>
                  <select
                    id="gate-select"
                    class="sv-gate__select"
                    data-testid="gate-select"
                    value={gateMode(s())}
                    disabled={!rights().steer || sending()}
                    title={rights().steer ? gateLabel(gateMode(s())) : "Steering this session isn't yours."}
                    onChange={(event) => {
                      const mode = event.currentTarget.value;
                      void run((c, shown) => c.control(shown.id, "set_permission_mode", { mode }));
                    }}
                  >
                    <For each={permissionModes}>
                      {(mode) => (
                        <option value={mode} title={permissionModeLabels[mode]} selected={mode === gateMode(s())}>
                          {`${mode} — ${permissionModeLabels[mode]}`}
                        </option>
                      )}
                    </For>
                  </select>
                </span>
                <button type="button" class="btn btn--quiet" disabled={!rights().steer || sending()} onClick={() => void run((c, shown) => c.control(shown.id, "interrupt"))}>
                  Interrupt
                </button>
                <button type="button" class="btn btn--quiet" disabled={!rights().steer || sending()} onClick={() => void run((c, shown) => c.control(shown.id, "compact"))}>
                  Compact
                </button>
                <span class="sv-bar__spacer" />
                <Show when={totals()}>
                  <span class="sv-totals num" title="This session so far" data-testid="session-totals">
                    {totals()}
                  </span>
                </Show>
                <button type="button" class="btn btn--danger" disabled={!rights().stop || sending() || ending()} onClick={endSession}>
                  {ending() ? "Ending…" : "End session"}
                </button>
              </div>
            </footer>
          </Show>
        </section>
      )}
    </Show>
  );
}
