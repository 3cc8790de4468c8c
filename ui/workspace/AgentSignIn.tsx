// Settings → Host tools: each coding agent found on this machine, whether the runner's copy of it
// is signed in, and the sign-in and sign-out the runner carries out.
import { createEffect, createMemo, createSignal, For, Match, Show, Switch } from "solid-js";
import {
  AGENTS_LEDE,
  authBadge,
  authOf,
  CALLBACK_HINT,
  checkAuthStatuses,
  hostEntry,
  listedAgents,
  NO_AGENTS_LEDE,
  openPageText,
  rowBody,
  signOut,
  startSignIn,
  submitCode,
  type HostEntry,
  type SignInAgent,
} from "../core/agent-sign-in";
import { openExternal } from "../core/opener";
import { type HarnessAuthState } from "../core/runner-state";
import { useStores } from "./stores-context";
import { useCell } from "./use-cell";
import "./agent-sign-in.css";

function AgentRow(props: { agent: SignInAgent; auth: HarnessAuthState; entry: HostEntry }) {
  const [code, setCode] = createSignal("");
  const [busy, setBusy] = createSignal(false);
  const [opened, setOpened] = createSignal(false);
  const { runner } = useStores();
  const key = () => props.agent.key;
  const badge = () => authBadge(props.auth.loggedIn);
  const body = createMemo(() => rowBody(props.agent.label, props.auth, props.entry));
  const inputId = () => `agent-code-${key()}`;

  const signIn = () => {
    setCode("");
    setOpened(false);
    void startSignIn(runner, key());
  };
  const openPage = () => {
    const url = props.auth.loginUrl;
    if (url === null) return;
    openExternal(url).catch((reason: unknown) => console.warn("opening the sign-in page failed", reason));
    setOpened(true);
  };
  const connect = async () => {
    if (code().trim() === "" || busy()) return;
    setBusy(true);
    if (await submitCode(runner, key(), code())) setCode("");
    setBusy(false);
  };
  const logOut = async () => {
    setBusy(true);
    await signOut(key());
    setBusy(false);
  };

  return (
    <li class="agent-row" data-testid="agent-row" data-agent={key()}>
      <div class="agent-row__head">
        <span class="agent-row__name">{props.agent.label}</span>
        <span class="agent-badge" data-tone={badge().tone} data-testid="agent-badge">
          <Show when={props.auth.loggedIn === true}>
            <span class="agent-badge__dot" aria-hidden="true" />
          </Show>
          {badge().text}
        </span>
      </div>
      <div class="agent-row__body">
        <Switch>
          <Match when={body().kind === "signed-in"}>
            <Show when={props.auth.email}>{(email) => <span class="agent-row__email mono">{email()}</span>}</Show>
            <Show when={props.entry.canLogout}>
              <button class="linkbtn" type="button" aria-label={`Sign out of ${props.agent.label}`} disabled={busy()} onClick={() => void logOut()}>
                Sign out
              </button>
            </Show>
          </Match>
          <Match when={body().kind === "env"}>
            <p class="hint">{(body() as { hint: string }).hint}</p>
          </Match>
          <Match when={body().kind === "sign-in"}>
            <button class="btn btn--primary" type="button" aria-label={`Sign in to ${props.agent.label}`} onClick={signIn}>
              Sign in
            </button>
          </Match>
          <Match when={body().kind === "starting"}>
            <button class="btn" type="button" disabled title="Waiting for the runner to start the sign-in">
              Starting…
            </button>
          </Match>
          <Match when={body().kind === "url"}>
            <button class="linkbtn" type="button" data-testid="agent-open-page" onClick={openPage}>
              {openPageText(opened())}
            </button>
            <Show
              when={props.entry.authKind !== "callback"}
              fallback={
                <p class="hint" data-testid="agent-callback-hint">
                  {CALLBACK_HINT}
                </p>
              }
            >
              <form
                class="agent-row__paste"
                onSubmit={(event) => {
                  event.preventDefault();
                  void connect();
                }}
              >
                <label class="visually-hidden" for={inputId()}>
                  Sign-in code for {props.agent.label}
                </label>
                <input
                  id={inputId()}
                  class="input mono"
                  data-testid="agent-code"
                  type="text"
                  placeholder="Paste the code from the page"
                  autocomplete="off"
                  spellcheck={false}
                  disabled={busy()}
                  value={code()}
                  onInput={(event) => setCode(event.currentTarget.value)}
                />
                <button
                  class="btn btn--primary"
                  type="submit"
                  data-testid="agent-connect"
                  aria-label={busy() ? `Connecting ${props.agent.label}…` : `Connect ${props.agent.label}`}
                  disabled={busy() || code().trim() === ""}
                  title={code().trim() === "" && !busy() ? "Paste the code from the sign-in page first" : undefined}
                >
                  {busy() ? "…" : "Connect"}
                </button>
              </form>
            </Show>
          </Match>
        </Switch>
      </div>
      <Show when={props.auth.error}>
        {(error) => (
          <p class="error-line" role="alert" data-testid="agent-error">
            {error()}
          </p>
        )}
      </Show>
    </li>
  );
}

export function AgentSignIn() {
  const caps = useCell(useStores().runner.capabilities);
  const auth = useCell(useStores().runner.harnessAuth);
  const agents = createMemo(() => listedAgents(caps()), [], {
    equals: (a, b) => a.length === b.length && a.every((agent, i) => agent === b[i]),
  });

  // Each listed agent's state is asked for once while the panel lives; the answers are events.
  const asked = new Set<string>();
  createEffect(() => {
    const fresh = agents().filter((agent) => !asked.has(agent.key));
    for (const agent of fresh) asked.add(agent.key);
    if (fresh.length > 0) checkAuthStatuses(fresh.map((agent) => agent.key));
  });

  return (
    <div class="agents" data-testid="agents">
      <p class="agents__eyebrow">Agent sign-in</p>
      <p class="agents__lede">{agents().length === 0 ? NO_AGENTS_LEDE : AGENTS_LEDE}</p>
      <Show when={agents().length > 0}>
        <ul class="agents__list">
          <For each={agents()}>
            {(agent) => <AgentRow agent={agent} auth={authOf(auth(), agent.key)} entry={hostEntry(caps(), agent.key)} />}
          </For>
        </ul>
      </Show>
    </div>
  );
}
