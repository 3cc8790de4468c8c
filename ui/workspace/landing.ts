// Where focus goes when what had it goes away (a screen that gives way to the next, a chosen
// palette entry, an answered prompt): to the user's next step, never to the page's body, where a
// screen reader says nothing and the next Tab starts again at the title bar.

const FOCUSABLE = "a[href], button, input, select, textarea, [tabindex]";

/** Whether focus has been lost: the body has it, or an element that is no longer in the page. */
export function focusLost(): boolean {
  const active = document.activeElement;
  return active === null || active === document.body || !active.isConnected;
}

/** Focuses `target` without scrolling; one that takes no focus of its own (a heading) takes it through tabindex -1. */
export function land(target: HTMLElement | null | undefined): boolean {
  if (!target) return false;
  if (!target.matches(FOCUSABLE)) target.tabIndex = -1;
  target.focus({ preventScroll: true });
  return document.activeElement === target;
}

/**
 * The first step in the content area: the heading of the settings section asked for; else the
 * view's own heading (not one inside rendered Markdown); else its first text box that takes
 * input; else the view itself.
 */
export function contentLanding(section: string | null = null): HTMLElement | null {
  const content = document.querySelector<HTMLElement>("main.content");
  if (!content) return null;
  return (
    (section === null ? null : content.querySelector<HTMLElement>(`#set-${CSS.escape(section)}-title`)) ??
    content.querySelector<HTMLElement>("h1:not(.md h1), h2:not(.md h2)") ??
    content.querySelector<HTMLElement>("textarea:enabled, input:enabled") ??
    (content.firstElementChild instanceof HTMLElement ? content.firstElementChild : content)
  );
}

/** How long a view may still be settling after focus landed in it (loading, then drawing again). */
const SETTLING_MS = 2000;

/**
 * Once the page has drawn the place it now shows, focuses its first step (see contentLanding).
 * A view that was still loading may then draw again what focus landed on, or only now offer its
 * heading or main control; for a moment after landing, focus follows to the first step it shows.
 */
export function landInContent(section: string | null = null): void {
  requestAnimationFrame(() => {
    land(contentLanding(section));
    const content = document.querySelector<HTMLElement>("main.content");
    if (!content) return;
    const onlyTheView = () => document.activeElement === content || document.activeElement === content.firstElementChild;
    const settling = new MutationObserver(() => {
      const target = contentLanding(section);
      if (target && target !== document.activeElement && (focusLost() || onlyTheView())) land(target);
    });
    settling.observe(content, { childList: true, subtree: true, attributes: true, attributeFilter: ["disabled"] });
    setTimeout(() => settling.disconnect(), SETTLING_MS);
  });
}
