// One thread in a list: its state, title, machine, and what it needs or how old it is.
import { Match, Show, Switch } from "solid-js";
import { relativeAge } from "../core/relative-age";
import type { Thread } from "../core/threads";

export function ThreadItem(props: { thread: Thread; machine: string; selected: boolean; now: number; onSelect: () => void }) {
  const blockedOnly = () => props.thread.blocked && !props.thread.waiting;
  const age = () => relativeAge(props.thread.at, props.now);
  return (
    <button
      type="button"
      class={`thread-item ti-${props.thread.kind}`}
      classList={{
        selected: props.selected,
        waiting: props.thread.waiting,
        blocked: blockedOnly(),
        ended: props.thread.status === "ended",
      }}
      aria-current={props.selected ? "true" : undefined}
      data-testid="thread-item"
      data-thread={props.thread.id}
      onClick={() => props.onSelect()}
    >
      <span class="status-dot" data-status={props.thread.status} aria-hidden="true" />
      <span class="thread-item__text">
        <span class="thread-item__title" title={props.thread.title}>
          {props.thread.title}
        </span>
        <span class="thread-item__meta">
          {props.machine}
          <Show when={props.thread.subtitle}>
            {(subtitle) => (
              <>
                {" · "}
                <span class="mono">{subtitle()}</span>
              </>
            )}
          </Show>
        </span>
      </span>
      <Switch>
        <Match when={props.thread.waiting}>
          <span class="thread-item__mark thread-item__mark--needs">needs you</span>
        </Match>
        <Match when={blockedOnly()}>
          <span class="thread-item__mark" title={`Waiting on ${props.thread.runnerName || "its owner"}`}>
            blocked
          </span>
        </Match>
        <Match when={props.thread.status === "working"}>
          <span class="thread-item__mark" role="img" aria-label="working">
            ···
          </span>
        </Match>
        <Match when={age()}>
          <span class="thread-item__mark num">{age()}</span>
        </Match>
      </Switch>
    </button>
  );
}
