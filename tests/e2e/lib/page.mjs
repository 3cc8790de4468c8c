// Small helpers for journeys through the page: scripts that look for elements by test id, typing
// the way a person does, and the accessibility findings every view accepts.

export const byId = (testId) => `[data-testid="${testId}"]`;
export const shown = (testId) => `return !!document.querySelector('[data-testid="${testId}"]');`;
export const hidden = (testId) => `return !document.querySelector('[data-testid="${testId}"]');`;
export const textOf = (selector) => `const el = document.querySelector(${JSON.stringify(selector)}); return el ? el.textContent.trim() : null;`;

/** Types into an input the way a person does: its value changes and an input event follows. */
export async function type(app, testId, text) {
  await app.execute(
    'const [id, text] = arguments; const el = document.querySelector(`[data-testid="${id}"]`); el.focus(); el.value = text; el.dispatchEvent(new Event("input", { bubbles: true }));',
    testId,
    text,
  );
}

/** Opens the session of the sidebar's thread list with this id, once it is listed, and waits for its view. */
export async function openThread(app, id) {
  await app.waitFor(`return !!document.querySelector('[data-testid="thread-item"][data-thread="${id}"]')`, 20000);
  await app.click(`[data-testid="thread-item"][data-thread="${id}"]`);
  await app.waitFor(shown('session-view'), 5000);
}

/**
 * Enrols through the first-run screen with a pasted token and waits for the workspace, signed in
 * to chat (the page gets its chat token through the runner by itself).
 */
export async function enrollWithToken(app, serverUrl, token) {
  await app.waitFor(shown('firstrun'), 20000);
  await type(app, 'firstrun-server', serverUrl);
  await type(app, 'firstrun-token', token);
  await app.click(byId('firstrun-enroll-token'));
  await app.waitFor(shown('workspace'), 20000);
  await app.waitFor(hidden('one-more-step'), 20000);
}

// The title bar's two buttons carry fixed product wording both as visible text ("Go to…",
// "Hide activity") and as accessible name ("Go anywhere (⌘K)", "Hide live activity"), which do
// not contain one another.
export const ACCEPTED_A11Y = [
  { rule: 'label-content-name-mismatch', selector: '[data-testid="palette-open"]' },
  { rule: 'label-content-name-mismatch', selector: '[data-testid="activity-toggle"]' },
];
