// The Inbox page: the server's queue of approvals, questions and outcomes addressed to the user.
// A question or approval opens its detail under its row; outcomes are marked seen and archived.
import { createEffect, createMemo, createSelector, For, on, Show, type JSX } from "solid-js";
import { useStores } from "../workspace/stores-context";
import { sameItems } from "../core/derived";
import { argumentRows, inboxConversationId, type InboxItem } from "../core/inbox";
import { archivable, inboxKindMark, questionOptions, type InboxDetailState } from "../core/inbox-page";
import { relativeAge } from "../core/relative-age";
import { shown } from "../core/values";
import { useCell } from "../workspace/use-cell";
import { useClock } from "../workspace/use-clock";
import "./inbox.css";

function Fact(props: { name: string; children: JSX.Element }) {
  return (
    <div class="inbox-fact">
      <dt>{props.name}</dt>
      <dd class="mono">{props.children}</dd>
    </div>
  );
}

function QuestionDetail(props: { detail: InboxDetailState }) {
  const stores = useStores();
  const question = () => props.detail.question;
  const busy = () => props.detail.acting !== null;
  const answer = () => void stores.inboxPage.answerInboxDetail(props.detail.answerText);
  return (
    <Show when={question()}>
      {(q) => (
        <>
          <p class="inbox-detail__prompt">{shown(q().prompt)}</p>
          <Show
            when={q().status === "open"}
            fallback={
              <p class="inbox-detail__outcome" data-testid="inbox-question-outcome">
                {q().status === "answered" ? `Answered: ${shown(q().answer)}` : `This question is ${shown(q().status)}.`}
              </p>
            }
          >
            <div class="inbox-detail__options" role="group" aria-label="Answers">
              <For each={questionOptions(q())}>
                {(option, index) => (
                  <button class="btn" type="button" data-testid={`inbox-option-${index()}`} disabled={busy()} onClick={() => void stores.inboxPage.answerInboxDetail(option)}>
                    {option}
                  </button>
                )}
              </For>
            </div>
            <div class="inbox-detail__answer">
              <input
                class="input"
                type="text"
                data-testid="inbox-answer-input"
                aria-label="Your answer"
                placeholder="Or answer in your own words…"
                value={props.detail.answerText}
                disabled={busy()}
                onInput={(event) => stores.inboxPage.setInboxAnswerText(event.currentTarget.value)}
                onKeyDown={(event) => {
                  if (event.key === "Enter") {
                    event.preventDefault();
                    answer();
                  }
                }}
              />
              <button
                class="btn btn--primary"
                type="button"
                data-testid="inbox-answer"
                disabled={busy() || props.detail.answerText.trim() === ""}
                title={props.detail.answerText.trim() === "" ? "Type an answer first" : undefined}
                onClick={answer}
              >
                {props.detail.acting === "answering" ? "Answering…" : "Answer"}
              </button>
            </div>
          </Show>
        </>
      )}
    </Show>
  );
}

function ApprovalDetail(props: { detail: InboxDetailState }) {
  const stores = useStores();
  const busy = () => props.detail.acting !== null;
  return (
    <Show when={props.detail.approval && props.detail.effect ? { approval: props.detail.approval, effect: props.detail.effect } : null}>
      {(both) => (
        <>
          <dl class="inbox-facts">
            <Fact name="Action">{shown(both().effect.action)}</Fact>
            <Fact name="Adapter">{shown(both().effect.adapter)}</Fact>
            <For each={argumentRows(typeof both().effect.argumentsJson === "string" ? both().effect.argumentsJson : null)}>
              {([name, value]) => <Fact name={name}>{value}</Fact>}
            </For>
            <Show when={shown(both().effect.risk)}>{(risk) => <Fact name="Risk">{risk()}</Fact>}</Show>
            <Fact name="Digest">{shown(both().effect.digest)}</Fact>
          </dl>
          <Show
            when={both().approval.status === "pending"}
            fallback={
              <p class="inbox-detail__outcome" data-testid="inbox-approval-outcome">
                {`This approval is ${shown(both().approval.status)}.`}
              </p>
            }
          >
            <div class="inbox-detail__options">
              <button class="btn btn--primary" type="button" data-testid="inbox-allow" disabled={busy()} onClick={() => void stores.inboxPage.decideInboxDetail("approved")}>
                {props.detail.acting === "allowing" ? "Allowing…" : "Allow"}
              </button>
              <button class="btn btn--danger" type="button" data-testid="inbox-deny" disabled={busy()} onClick={() => void stores.inboxPage.decideInboxDetail("denied")}>
                {props.detail.acting === "denying" ? "Denying…" : "Deny"}
              </button>
            </div>
          </Show>
        </>
      )}
    </Show>
  );
}

function Detail(props: { detail: InboxDetailState; id: string }) {
  return (
    <div class="inbox-detail" id={props.id} data-testid="inbox-detail" aria-busy={props.detail.loading}>
      <Show when={!props.detail.loading} fallback={<p class="hint">Loading…</p>}>
        <Show when={props.detail.error}>
          {(error) => (
            <p class="error-line" role="alert" data-testid="inbox-detail-error">
              {error()}
            </p>
          )}
        </Show>
        <Show when={props.detail.kind === "question"} fallback={<ApprovalDetail detail={props.detail} />}>
          <QuestionDetail detail={props.detail} />
        </Show>
        <Show when={props.detail.decisionErr}>
          {(error) => (
            <p class="error-line" role="alert" data-testid="inbox-decision-error">
              {error()}
            </p>
          )}
        </Show>
      </Show>
    </div>
  );
}

function Row(props: { item: InboxItem; open: boolean; detail: InboxDetailState | null; now: number; onOpenConversation: (sessionId: string) => void }) {
  const stores = useStores();
  const opens = () => props.item.kind === "question" || props.item.kind === "approval";
  const detailId = () => `inbox-detail-${props.item.id}`;
  const conversation = () => inboxConversationId({ deepLink: typeof props.item.deepLink === "string" ? props.item.deepLink : null });
  return (
    <li class="inbox-item" data-state={shown(props.item.state)} data-kind={shown(props.item.kind)}>
      <div class="inbox-row">
        <button
          class="inbox-row__main"
          type="button"
          data-testid={`inbox-item-${props.item.id}`}
          aria-expanded={opens() ? props.open : undefined}
          aria-controls={opens() && props.open ? detailId() : undefined}
          onClick={() => void stores.inboxPage.chooseInboxItem(props.item)}
        >
          <span class="inbox-row__mark" aria-hidden="true">
            {inboxKindMark(props.item.kind)}
          </span>
          <span class="inbox-row__text">
            <span class="inbox-row__title">{shown(props.item.title)}</span>
            <Show when={shown(props.item.summary)}>{(summary) => <span class="inbox-row__summary">{summary()}</span>}</Show>
          </span>
          <span class="inbox-row__meta">
            <span class="inbox-row__state">{shown(props.item.state)}</span>
            <Show when={relativeAge(props.item.createdAt, props.now)}>{(age) => <span class="num">{age()}</span>}</Show>
          </span>
        </button>
        <Show when={conversation()}>
          {(sessionId) => (
            <button class="btn btn--quiet" type="button" data-testid={`inbox-open-${props.item.id}`} onClick={() => props.onOpenConversation(sessionId())}>
              Open →
            </button>
          )}
        </Show>
        <Show when={archivable(props.item)}>
          <button class="btn btn--quiet" type="button" data-testid={`inbox-archive-${props.item.id}`} onClick={() => void stores.inboxPage.archiveInboxItem(props.item)}>
            Archive
          </button>
        </Show>
      </div>
      <Show when={props.open ? props.detail : null}>{(detail) => <Detail detail={detail()} id={detailId()} />}</Show>
    </li>
  );
}

export function InboxPage(props: { onOpenConversation: (sessionId: string) => void }) {
  const stores = useStores();
  const page = useCell(stores.inboxPage.inboxPage);
  const items = useCell(stores.inbox.inboxItems);
  const auth = useCell(stores.connection.chatAuth);
  const now = useClock();

  // Opened now, and again when the chat signs in or out, so a new sign-in shows the Inbox at once.
  const signedIn = createMemo(() => auth().signedIn);
  createEffect(on(signedIn, () => void stores.inboxPage.openInboxPage()));

  // Rows keyed by id: a replaced item updates its own row, not the list.
  const ids = createMemo(() => (items() ?? []).map((item) => item.id), [], { equals: sameItems });
  const byId = createMemo(() => new Map((items() ?? []).map((item) => [item.id, item])));
  const isOpen = createSelector(() => page().detail?.itemId ?? null);

  return (
    <section class="inbox" aria-labelledby="inbox-title" data-testid="inbox">
      <header class="inbox__head">
        <h2 id="inbox-title" class="inbox__title">
          Inbox
        </h2>
        <p class="hint">Approvals, questions, and outcomes that need you — one durable queue.</p>
      </header>
      <Show
        when={!page().needsSignIn}
        fallback={
          <div class="empty inbox__empty" data-testid="inbox-sign-in">
            <p>Sign in to see your Inbox — it holds the approvals and questions addressed to you.</p>
            <button class="btn btn--primary" type="button" onClick={() => void stores.enrollment.signInToChat()}>
              Sign in
            </button>
          </div>
        }
      >
        <Show when={page().conflictSeen}>
          <p class="inbox__note" role="status" data-testid="inbox-conflict">
            Someone got there first — refreshed.
          </p>
        </Show>
        <Show when={page().error}>
          {(error) => (
            <div class="inbox__error">
              <p class="error-line" role="alert" data-testid="inbox-error">
                {error()}
              </p>
              <button class="btn" type="button" onClick={() => void stores.inboxPage.openInboxPage()}>
                Try again
              </button>
            </div>
          )}
        </Show>
        <Show when={items() !== null} fallback={<p class="hint inbox__loading">Loading…</p>}>
          <Show when={ids().length > 0} fallback={<p class="empty inbox__empty">Nothing needs you right now.</p>}>
            <ul class="inbox__list" aria-label="Inbox items" data-testid="inbox-list">
              <For each={ids()}>
                {(id) => (
                  <Show when={byId().get(id)}>
                    {(item) => (
                      <Row item={item()} open={isOpen(id)} detail={page().detail} now={now()} onOpenConversation={(sessionId) => props.onOpenConversation(sessionId)} />
                    )}
                  </Show>
                )}
              </For>
            </ul>
          </Show>
        </Show>
      </Show>
    </section>
  );
}
