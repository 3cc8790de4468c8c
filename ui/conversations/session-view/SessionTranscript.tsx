// The session's transcript: its settled rows, the text streaming in, and the conversation it was
// resumed from, read once per session while the view is shown.
import { createEffect, createMemo, createSignal, Show, type Accessor } from "solid-js";
import { conversationSource } from "../../core/conversation-history";
import { isWorking, type SessionRecord } from "../../core/session-model";
import { mayReadHistory, onThisMachine, shownEntries } from "../../core/session-view";
import { LiveRows } from "../../core/transcript";
import { useCell } from "../../workspace/use-cell";
import { useStores } from "../../workspace/stores-context";
import { Transcript, type Expansion } from "../Transcript";

export function SessionTranscript(props: { session: SessionRecord; showReasoning: Accessor<boolean> }) {
  const { runner, sessions: sync, history: historyStore } = useStores();
  const localId = useCell(runner.localRunnerId);
  const runnerList = useCell(sync.runners);
  const histories = useCell(historyStore.nativeHistory);
  const [expanded, setExpanded] = createSignal<ReadonlyMap<string, boolean>>(new Map());
  const historyTried = new Set<string>();

  const s = () => props.session;
  const history = () => histories().get(s().id);

  createEffect(() => {
    const shown = s();
    if (!shown.resumedFrom || history() || historyTried.has(shown.id)) return;
    if (!mayReadHistory(shown, localId(), runnerList())) return;
    historyTried.add(shown.id);
    const thisMachine = onThisMachine(shown, localId());
    historyStore.seedHistory(shown.id, {
      entries: [],
      harness: shown.resumedFrom.harness,
      nativeId: shown.resumedFrom.nativeId,
      runnerId: shown.runnerId ?? null,
      thisMachine,
      cursor: null,
      job: { startedAt: shown.startedAt ?? null, task: shown.task ?? null },
    });
    void historyStore.loadEarlierHistory(conversationSource(thisMachine, shown.runnerId ?? null), shown.id);
  });
  const loadEarlier = () => {
    const h = history();
    if (h) void historyStore.loadEarlierHistory(conversationSource(h.thisMachine, h.runnerId), s().id);
  };

  const expansion: Expansion = {
    isOpen: (key, byDefault) => expanded().get(key) ?? byDefault,
    toggle: (key, byDefault) => {
      const next = new Map(expanded());
      next.set(key, !(next.get(key) ?? byDefault));
      setExpanded(next);
    },
  };

  const live = new LiveRows();
  const shown = createMemo(() => shownEntries(s(), history()));
  const split = createMemo(() => live.split(shown().entries, shown().partialFrom));
  // The same list while only the streamed text grows: the keyed rows are left alone then.
  const rows = createMemo(() => split().settled);

  // A new transcript for each session: its scroll position and keyed rows belong to that session.
  return (
    <Show when={s().id} keyed>
    <Transcript
      rows={rows()}
      streamed={split().streamed}
      streaming={Boolean(s().partial) && !s().closed}
      working={isWorking(s())}
      tail={`${shown().entries.length}:${s().partial?.text.length ?? 0}`}
      expansion={expansion}
      showReasoning={props.showReasoning}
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
  );
}
