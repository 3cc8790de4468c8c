// The settings page: one scrolling page of sections, opened at a section when one is named.
import { createEffect, createSignal, For, on, onCleanup, onMount, Show, type JSX } from "solid-js";
import { buildSettings } from "../core/build-settings";
import type { ConnectionStore } from "../core/chat-auth";
import { useStores } from "./stores-context";
import { clearChatToken } from "../core/connection";
import { SETTINGS_SECTIONS } from "../core/navigation";
import { sectionOnScreen } from "../core/settings-index";
import { About } from "./About";
import { AgentSignIn } from "./AgentSignIn";
import { JobRail } from "./JobRail";
import { RunnerSettings } from "./RunnerSettings";
import { useCell } from "./use-cell";
import "./settings.css";

/** The section index's labels; a section's heading may say more. */
const INDEX: Record<string, string> = {
  about: "About",
  machine: "This machine",
  runner: "Runner",
  tools: "Host tools",
  account: "Account",
  danger: "Danger zone",
};

const TITLES: Record<string, string> = {
  about: "About",
  machine: "This machine",
  runner: "Runner & appearance",
  tools: "Host tools",
  account: "Account",
  danger: "Danger zone",
};

async function logOutOfChat(connection: ConnectionStore) {
  try {
    await clearChatToken();
  } catch (reason) {
    console.warn("clearChatToken failed", reason);
  }
  await connection.refreshSignedIn();
}

function Account() {
  const stores = useStores();
  const { connection } = useStores();
  const auth = useCell(connection.chatAuth);
  const busy = useCell(stores.enrollment.chatBusy);
  const server = useCell(stores.enrollment.serverUrlField);
  return (
    <div class="settings__rows">
      <div class="settings__row">
        <span class="settings__key">Server</span>
        <span class="mono">{server() || buildSettings().defaultServerUrl}</span>
      </div>
      <Show
        when={auth().signedIn}
        fallback={
          <button class="btn" type="button" disabled={busy()} data-testid="settings-chat-sign-in" onClick={() => void stores.enrollment.signInToChat()}>
            {busy() ? "Signing in…" : "Sign in to chat"}
          </button>
        }
      >
        <button class="btn" type="button" data-testid="settings-chat-log-out" onClick={() => void logOutOfChat(connection)}>
          Log out of chat (keep runner enrolled)
        </button>
      </Show>
    </div>
  );
}

function Danger() {
  const stores = useStores();
  const busy = useCell(stores.enrollment.unenrolling);
  return (
    <div class="settings__rows">
      <p class="settings__text">Unenrolling stops this machine from taking jobs and clears its runner key. You can re-enroll any time.</p>
      <button class="btn btn--danger" type="button" disabled={busy()} data-testid="settings-unenroll" onClick={() => void stores.enrollment.unenroll()}>
        {busy() ? "Unenrolling…" : "Unenroll this machine"}
      </button>
    </div>
  );
}

const BODIES: Record<string, () => JSX.Element> = {
  about: About,
  machine: JobRail,
  runner: RunnerSettings,
  tools: AgentSignIn,
  account: Account,
  danger: Danger,
};

/** Smooth unless the user asked for less motion. */
function smoothScroll(): ScrollBehavior {
  return window.matchMedia("(prefers-reduced-motion: reduce)").matches ? "auto" : "smooth";
}

export function SettingsPage(props: { section: string | null }) {
  let page: HTMLDivElement | undefined;
  let sections: HTMLDivElement | undefined;
  // Scrolls only the page itself: scrollIntoView would also scroll the window's own layout and
  // push the title bar out of sight.
  const scrollToSection = (key: string, behavior: ScrollBehavior) => {
    const section = page?.querySelector<HTMLElement>(`#set-${key}`);
    if (!page || !section) return;
    const margin = parseFloat(getComputedStyle(section).scrollMarginTop) || 0;
    const top = section.getBoundingClientRect().top - page.getBoundingClientRect().top + page.scrollTop - margin;
    page.scrollTo({ top, behavior });
  };
  // The section on screen, marked in the index: measured once a frame while the page scrolls or
  // its sections change size.
  const [onScreen, setOnScreen] = createSignal<string | null>(null);
  let measuring = 0;
  const measure = () => {
    if (measuring !== 0) return;
    measuring = requestAnimationFrame(() => {
      measuring = 0;
      if (!page) return;
      const view = page.getBoundingClientRect().top;
      const tops = SETTINGS_SECTIONS.flatMap((key) => {
        const section = page?.querySelector(`#set-${key}`);
        return section ? [{ key, top: section.getBoundingClientRect().top - view }] : [];
      });
      setOnScreen(sectionOnScreen(tops, page.clientHeight));
    });
  };
  onMount(() => {
    const resized = new ResizeObserver(measure);
    if (sections) resized.observe(sections);
    onCleanup(() => resized.disconnect());
  });
  onCleanup(() => cancelAnimationFrame(measuring));
  // Once rendered, and again whenever another section is asked for.
  createEffect(
    on(
      () => props.section,
      (section) => {
        if (section === null || !SETTINGS_SECTIONS.includes(section)) return;
        requestAnimationFrame(() => scrollToSection(section, "auto"));
      },
    ),
  );

  return (
    <div class="settings-page" ref={page} data-testid="settings-page" onScroll={measure}>
      <nav class="settings__index" aria-label="Settings sections">
        <For each={SETTINGS_SECTIONS}>
          {(key) => (
            <button
              class="settings__index-link"
              type="button"
              aria-current={onScreen() === key ? "true" : undefined}
              data-testid={`settings-index-${key}`}
              onClick={() => scrollToSection(key, smoothScroll())}
            >
              {INDEX[key]}
            </button>
          )}
        </For>
      </nav>
      <div class="settings__sections" ref={sections}>
        <For each={SETTINGS_SECTIONS}>
          {(key) => {
            const Body = BODIES[key];
            return (
              <section class="settings__section" id={`set-${key}`} aria-labelledby={`set-${key}-title`}>
                <h2 class="settings__title" id={`set-${key}-title`}>
                  {TITLES[key]}
                </h2>
                {Body ? <Body /> : <p class="settings__text settings__text--muted">Coming with the next update of this page.</p>}
              </section>
            );
          }}
        </For>
      </div>
    </div>
  );
}
