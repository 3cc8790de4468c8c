// The transcript of a session: rows made in ui/core, drawn once each (keyed by the row object),
// following the tail while the user is within 48 pixels of it.
import { createEffect, createMemo, createSignal, For, Index, Match, on, onCleanup, onMount, Show, Switch, type Accessor } from "solid-js";
import { diffLines, type TranscriptRow } from "../core/transcript";
import { Markdown } from "./Markdown";

/** Longer outputs are folded to their first lines until the user expands them. */
const FOLD_LINES = 24;
const FOLD_CHARS = 4000;
const STICK_PX = 48;
// Rows drawn at first, then per batch as the reader scrolls up: about a screenful each.
const FIRST_ROWS = 40;
const MORE_ROWS = 40;

export interface Expansion {
  isOpen(key: string, byDefault: boolean): boolean;
  toggle(key: string, byDefault: boolean): void;
}

function Output(props: { text: string; failed: boolean; label: string }) {
  const [all, setAll] = createSignal(false);
  const lineCount = createMemo(() => props.text.split("\n").length);
  const long = () => lineCount() > FOLD_LINES || props.text.length > FOLD_CHARS;
  const shown = () => {
    if (all() || !long()) return props.text;
    return props.text.split("\n", FOLD_LINES).join("\n").slice(0, FOLD_CHARS);
  };
  return (
    <div class="tool-output" data-failed={props.failed ? "true" : undefined}>
      <Show when={props.failed}>
        <span class="tool-output__failed">failed</span>
      </Show>
      <pre class="tool-output__text mono" tabindex="0" aria-label={props.label}>
        {shown()}
      </pre>
      <Show when={long()}>
        <button type="button" class="btn btn--quiet tool-output__more" onClick={() => setAll(!all())}>
          {all() ? "Show less" : `Show all (${lineCount()} lines)`}
        </button>
      </Show>
    </div>
  );
}

const MARKS = { running: "…", completed: "✓", error: "✕" } as const;

function ToolCard(props: { row: Extract<TranscriptRow, { type: "tool" }>; expansion: Expansion }) {
  const open = () => props.expansion.isOpen(props.row.key, false);
  const bodyId = () => `card-${props.row.key.replace(/[^\w-]/g, "_")}`;
  return (
    <div class="tool-card" data-status={props.row.status} data-testid="tool-card">
      <button
        type="button"
        class="tool-card__head"
        aria-expanded={open()}
        aria-controls={open() ? bodyId() : undefined}
        onClick={() => props.expansion.toggle(props.row.key, false)}
      >
        <span class="tool-card__mark" aria-label={props.row.status}>
          {MARKS[props.row.status]}
        </span>
        <span class="tool-card__name">{props.row.tool}</span>
        <span class="tool-card__detail mono">{props.row.detail}</span>
      </button>
      <Show when={open()}>
        <div class="tool-card__body" id={bodyId()}>
          <Show when={props.row.edit}>
            {(edit) => (
              <div class="diff">
                <div class="diff__path mono">{String(edit().path ?? "")}</div>
                <pre class="diff__lines mono" tabindex="0" aria-label="Changes">
                  <For each={diffLines(edit())}>
                    {(line) => (
                      <span class={line.sign === "+" ? "diff__add" : "diff__del"}>
                        {line.sign}
                        {line.text}
                        {"\n"}
                      </span>
                    )}
                  </For>
                </pre>
              </div>
            )}
          </Show>
          <Show when={props.row.result}>{(result) => <Output text={result().detail} failed={result().isError} label={`Output of ${props.row.tool}`} />}</Show>
          <Show when={!props.row.result && !props.row.edit}>
            <p class="hint">running…</p>
          </Show>
        </div>
      </Show>
    </div>
  );
}

function PlanCard(props: { row: Extract<TranscriptRow, { type: "plan" }>; expansion: Expansion }) {
  const open = () => props.expansion.isOpen(props.row.key, true);
  return (
    <div class="plan-card" data-testid="plan-card">
      <button type="button" class="plan-card__head" aria-expanded={open()} onClick={() => props.expansion.toggle(props.row.key, true)}>
        <span class="plan-card__title">Plan</span>
        <span class="plan-card__summary">{props.row.summary}</span>
      </button>
      <Show when={open()}>
        <ul class="plan-card__items">
          <For each={props.row.items}>
            {(item) => (
              <li data-status={item.status}>
                <span class="plan-card__mark" aria-hidden="true">
                  {item.mark}
                </span>
                {item.text}
              </li>
            )}
          </For>
        </ul>
      </Show>
    </div>
  );
}

function Row(props: { row: TranscriptRow; expansion: Expansion; showReasoning: Accessor<boolean> }) {
  return (
    <div class="t-row" data-type={props.row.type} data-opens={props.row.opens ? "true" : undefined}>
      <Switch fallback={<p class="t-unknown hint">{(props.row as { text?: string }).text}</p>}>
        <Match when={props.row.type === "user" && props.row}>
          {(user) => (
            <div class="t-user" data-testid="user-message">
              <span class="t-user__from">{user().from}</span>
              <p class="t-user__text">{user().text}</p>
            </div>
          )}
        </Match>
        <Match when={props.row.type === "text" && props.row}>{(part) => <Markdown text={part().text} streaming={part().partial} />}</Match>
        <Match when={props.row.type === "thinking" && props.row}>
          {(part) => (
            <Show when={props.showReasoning()}>
              <details class="t-thinking">
                <summary>Reasoning</summary>
                <p class="t-thinking__text">{part().text}</p>
              </details>
            </Show>
          )}
        </Match>
        <Match when={props.row.type === "tool" && props.row}>{(card) => <ToolCard row={card()} expansion={props.expansion} />}</Match>
        <Match when={props.row.type === "result" && props.row}>{(result) => <Output text={result().detail} failed={result().isError} label="Tool output" />}</Match>
        <Match when={props.row.type === "plan" && props.row}>{(plan) => <PlanCard row={plan()} expansion={props.expansion} />}</Match>
        <Match when={props.row.type === "chip" && props.row}>
          {(chip) => (
            <span class="t-chip" data-chip={chip().chip}>
              {chip().text}
            </span>
          )}
        </Match>
        <Match when={props.row.type === "turn" && props.row}>
          {(turn) => (
            <p class="t-turn num" data-error={turn().isError ? "true" : undefined}>
              <span>{turn().text}</span>
              <Show when={turn().error}>
                <span class="t-turn__error">{turn().error}</span>
              </Show>
            </p>
          )}
        </Match>
        <Match when={props.row.type === "notice" && props.row}>
          {(notice) => (
            <p class="t-notice" data-level={notice().warn ? "warn" : "info"}>
              <time class="t-notice__time num">{notice().time}</time>
              <span>{notice().text}</span>
            </p>
          )}
        </Match>
      </Switch>
    </div>
  );
}

/** One session's transcript: the session view draws a new one for each session it shows. */
export function Transcript(props: {
  rows: readonly TranscriptRow[];
  /** Rows still being written: drawn in place, so each word updates one element. */
  streamed: readonly TranscriptRow[];
  streaming: boolean;
  working: boolean;
  /** Changes whenever the tail grows: the entry count and the streamed text's length. */
  tail: string;
  expansion: Expansion;
  showReasoning: Accessor<boolean>;
  before?: import("solid-js").JSX.Element;
}) {
  let region: HTMLDivElement | undefined;
  const [stick, setStick] = createSignal(true);
  // A long transcript is drawn from its end: the last rows first, older ones a batch at a time
  // while the reader is within a screen of the top of what is drawn, so opening a session and
  // every later entry cost the rows in view, not the whole history. The distance to the end is
  // kept while a batch comes in, so the rows under the reader's eyes stay where they are.
  const [limit, setLimit] = createSignal(FIRST_ROWS);
  const shown = createMemo(() => (props.rows.length > limit() ? props.rows.slice(props.rows.length - limit()) : props.rows));
  let growing = 0;
  const nearTop = () => !!region && limit() < props.rows.length && region.scrollTop <= region.clientHeight;
  const fill = () => {
    if (growing !== 0 || !nearTop()) return;
    growing = requestAnimationFrame(() => {
      growing = 0;
      if (!region || !nearTop()) return;
      const fromEnd = region.scrollHeight - region.scrollTop;
      setLimit((now) => now + MORE_ROWS);
      region.scrollTop = region.scrollHeight - fromEnd;
      // Still near the top (short rows, a tall window): the next batch in the next frame.
      fill();
    });
  };
  onCleanup(() => cancelAnimationFrame(growing));
  // A memo, so the effect below runs when the tail grows, not whenever the record it is read from
  // is replaced.
  const tail = createMemo(() => props.tail);
  let frame = 0;
  const follow = () => {
    cancelAnimationFrame(frame);
    frame = requestAnimationFrame(() => {
      if (region) region.scrollTop = region.scrollHeight;
      fill();
    });
  };
  createEffect(
    on(
      tail,
      () => {
        if (stick()) follow();
      },
    ),
  );
  onCleanup(() => cancelAnimationFrame(frame));
  // The transcript's own box changes too: a prompt or a banner comes or goes, the window is
  // resized. A reader at the end stays at the end, so its last line is never left under a prompt.
  onMount(() => {
    if (!region) return;
    const resized = new ResizeObserver(() => {
      if (stick() && region) region.scrollTop = region.scrollHeight;
    });
    resized.observe(region);
    onCleanup(() => resized.disconnect());
  });

  return (
    <div
      class="transcript"
      ref={region}
      role="log"
      aria-live="polite"
      aria-busy={props.streaming}
      aria-label="Transcript"
      data-testid="transcript"
      tabindex="0"
      onScroll={(event) => {
        const el = event.currentTarget;
        setStick(el.scrollHeight - el.scrollTop - el.clientHeight <= STICK_PX);
        fill();
      }}
    >
      {props.before}
      <For each={shown()}>{(row) => <Row row={row} expansion={props.expansion} showReasoning={props.showReasoning} />}</For>
      <Index each={props.streamed}>{(row) => <Row row={row()} expansion={props.expansion} showReasoning={props.showReasoning} />}</Index>
      <Show when={props.working}>
        <p class="t-working" data-testid="working">
          Working…
        </p>
      </Show>
    </div>
  );
}
