// The session view: one agent session's live transcript and everything to steer it. Sessions of
// this machine, of other machines and opened agent conversations are shown the same way; every
// action goes to the server. The parts live in session-view/; this file holds the view's state
// and its actions.
import { batch, createEffect, createMemo, createSignal, on, onCleanup, Show } from "solid-js";
import orbUrl from "../assets/tarvel-orb.svg";
import { RequestAnnouncer, requestAnnouncement } from "../core/announcements";
import { inspectorShown } from "../core/navigation";
import { useStores } from "../workspace/stores-context";
import { SessionClient } from "../core/server-client";
import type { SessionRecord } from "../core/session-model";
import { createSessionActions, joinedAnswers, type ActionClient } from "../core/session-actions";
import { approveRefusal, chatCommandAnswer, endedFooter, gateMode, onThisMachine, rightsOf } from "../core/session-view";
import { threadOf } from "../core/threads";
import { totalsOf, totalsText } from "../core/transcript";
import { focusLost, land } from "../workspace/landing";
import { useCell } from "../workspace/use-cell";
import { useConnection } from "../workspace/use-connection";
import { ApprovalCard, QuestionCard, RestartOffer } from "./session-view/Approvals";
import { Composer, FooterNotice, ResumeBar, SessionControls } from "./session-view/Composer";
import { SessionBanners, SessionHeader } from "./session-view/SessionHeader";
import { SessionTranscript } from "./session-view/SessionTranscript";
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

export function SessionView(props: { sessionId: string; onClosed: () => void }) {
  const stores = useStores();
  const { runner, connection: signIn, sessions: sync } = stores;
  const actions = createSessionActions(stores);
  const sessions = useCell(stores.machines.allSessions);
  const auth = useCell(signIn.chatAuth);
  const localId = useCell(runner.localRunnerId);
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

  const [resumeDraft, setResumeDraft] = createSignal("");
  const [chosen, setChosen] = createSignal<ReadonlyMap<string, readonly string[]>>(new Map());
  const [showReasoning, setShowReasoning] = createSignal(true);
  const [answered, setAnswered] = createSignal<ReadonlySet<string>>(new Set());
  const [ending, setEnding] = createSignal(false);
  const [restarting, setRestarting] = createSignal(false);
  const [resuming, setResuming] = createSignal<"resume" | "fork" | null>(null);
  const [notice, setNotice] = createSignal("");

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

  const signedIn = () => auth().signedIn;
  const rights = createMemo(() => {
    const s = session();
    return s ? rightsOf(s, signedIn()) : { steer: false, approve: false, stop: false };
  });
  const sending = () => session()?.sending === true;
  // The entries change with each event, not with each streamed word.
  const entries = createMemo(() => session()?.entries ?? []);
  const totals = createMemo(() => totalsText(totalsOf(entries())));

  const run = (operation: (c: ActionClient, s: SessionRecord) => Promise<unknown>) => {
    const s = session();
    if (!s) return Promise.resolve(false);
    // A session of this machine shows a failure as its error; for the others it is a notice here.
    return actions.act(client(), s.id, (c) => operation(c, s), (message) => onThisMachine(s, localId()) || setNotice(message));
  };

  /** Sends a reply, or answers a chat command here; resolves with whether the draft was used. */
  const send = (text: string): Promise<boolean> => {
    const s = session();
    if (!s || s.closed) return Promise.resolve(false);
    const answer = chatCommandAnswer(text, s, localId());
    if (answer !== null) {
      setNotice(answer);
      return Promise.resolve(true);
    }
    setNotice("");
    runner.markSessionBusy(s.id);
    return run((c) => c.sendInput(s.id, text));
  };

  const markAnswered = (requestId: string) => setAnswered((now) => new Set([...now, requestId]));
  const decide = (requestId: string, decision: "allow" | "deny") =>
    run((c, s) => c.decidePermission(s.id, requestId, decision)).then((ok) => {
      if (ok) markAnswered(requestId);
      afterPrompt();
    });

  const answer = (requestId: string, answers: Record<string, string>) =>
    void run((c, s) => c.answerQuestion(s.id, requestId, answers)).then((ok) => {
      if (ok) markAnswered(requestId);
      afterPrompt();
    });

  const choiceKey = (requestId: string, question: string) => `${requestId}::${question}`;
  const isChosen = (requestId: string, question: string, label: string) => (chosen().get(choiceKey(requestId, question)) ?? []).includes(label);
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
          <SessionHeader session={s()} localId={localId()} ending={ending()} showReasoning={showReasoning()} onShowReasoning={setShowReasoning} />

          {/* A new approval or question, told once; the live activity's list tells of those it shows. */}
          <div class="visually-hidden" role="status" data-testid="session-announcement">
            <Show when={announcement()} keyed>
              {(said) => <p>{said.text}</p>}
            </Show>
          </div>

          <SessionBanners session={s()} signedIn={signedIn()} />

          <SessionTranscript session={s()} showReasoning={showReasoning} />

          <Show when={s().gateRefused && !s().closed}>
            <RestartOffer gate={s().gateRefused ?? ""} disabled={!rights().steer || restarting() || sending()} restarting={restarting()} onRestart={() => void restart()} />
          </Show>

          <Show when={pendingPermission()}>
            {(p) => (
              <ApprovalCard
                prompt={p()}
                refusal={approveRefusal(s(), signedIn())}
                allowed={rights().approve}
                busy={sending()}
                onDecide={(decision) => decide(p().requestId, decision)}
              />
            )}
          </Show>

          <Show when={pendingQuestion()}>
            {(q) => (
              <QuestionCard
                prompt={q()}
                allowed={rights().steer}
                busy={sending()}
                isChosen={(question, label) => isChosen(q().requestId, question, label)}
                onToggle={(question, label, on) => toggleChoice(q().requestId, question, label, on)}
                onAnswer={(answers) => answer(q().requestId, answers)}
                onSendChosen={() => sendAnswers(q().requestId, q().questions)}
              />
            )}
          </Show>

          <Show
            when={!s().closed}
            fallback={
              <footer class="sv-footer">
                <FooterNotice text={notice()} onDismiss={() => setNotice("")} />
                <Show when={footerOf(s())} fallback={<p class="hint">This session has ended.</p>}>
                  {(offer) => (
                    <ResumeBar
                      offer={offer()}
                      signedIn={signedIn()}
                      resuming={resuming()}
                      draft={resumeDraft()}
                      onDraft={setResumeDraft}
                      onResume={(fork) => void resume(fork)}
                      onClose={() => actions.closeConversation(s().id, closed)}
                    />
                  )}
                </Show>
              </footer>
            }
          >
            <footer class="sv-footer">
              <Composer allowed={rights().steer} busy={sending()} notice={notice()} onDismissNotice={() => setNotice("")} onSend={send} />
              <SessionControls
                gate={gateMode(s())}
                maySteer={rights().steer}
                mayStop={rights().stop}
                busy={sending()}
                ending={ending()}
                totals={totals()}
                onGate={(mode) => void run((c, shown) => c.control(shown.id, "set_permission_mode", { mode }))}
                onInterrupt={() => void run((c, shown) => c.control(shown.id, "interrupt"))}
                onCompact={() => void run((c, shown) => c.control(shown.id, "compact"))}
                onEnd={endSession}
              />
            </footer>
          </Show>
        </section>
      )}
    </Show>
  );
}
