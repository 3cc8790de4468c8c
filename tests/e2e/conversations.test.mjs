// The Inbox and the assistant chat against the simulated server: an approval allowed with the
// digest the user saw, a question answered by an option and in the user's own words, a chat reply
// that streams in visibly and can be stopped, a reply copied to the clipboard, a reply that takes
// longer than a poll may wait, and one whose stream breaks (kept, not offered to send again, and
// found on the server by "Check for a reply"). One app for the whole file; screenshots in both
// palettes and axe-core on the Inbox with an open approval, on the chat with a streamed reply and
// on the chat with an unanswered message.
import { after, before, describe, it } from 'node:test';
import assert from 'node:assert/strict';
import { startApp } from './lib/harness.mjs';
import { checkLook as checkView } from './lib/look.mjs';
import { startSim, writeSettings } from './lib/sim.mjs';
import { ACCEPTED_A11Y as ACCEPTED, byId, hidden, shown, textOf, type } from './lib/page.mjs';

const LOG = process.env.TARVEL_E2E_LOG || undefined;
const TOKEN = 'enr_basic_token';


/** Presses Enter in an input; whether the page took the key. */
async function pressEnter(app, testId) {
  return app.execute(
    'const el = document.querySelector(`[data-testid="${arguments[0]}"]`); const e = new KeyboardEvent("keydown", { key: "Enter", bubbles: true, cancelable: true }); el.dispatchEvent(e); return e.defaultPrevented;',
    testId,
  );
}

/** Clicks the sidebar's row whose label is `label`. */
async function openSidebarRow(app, label) {
  await app.execute('[...document.querySelectorAll(".sidebar__row")].find((b) => b.querySelector(".sidebar__label")?.textContent === arguments[0]).click();', label);
}

/** What the app sent the simulator of one kind, without the simulator's own fields. */
async function received(sim, kind) {
  return (await sim.control(`received?kind=${kind}`)).received.map(({ kind: _kind, at: _at, ...rest }) => rest);
}


/** Pastes the system clipboard into an input with Ctrl+V as real key input; returns its value. */
async function pasteInto(app, testId) {
  const driver = app._driver();
  const ref = await driver.findElement(byId(testId));
  await driver.request('POST', driver.s(`/element/${encodeURIComponent(ref)}/value`), { text: '\uE009v\uE000' });
  return app.execute('return document.querySelector(`[data-testid="${arguments[0]}"]`).value;', testId);
}

const checkLook = (app, name) => checkView(app, name, ACCEPTED);

/**
 * Types into the chat's box and waits for Send to be enabled. A chat view just opened makes its
 * client first and keeps the box disabled until then (typing into it then would be lost). A
 * failure says why Send is disabled (its tooltip) and what the box holds.
 */
async function typeInChat(app, text) {
  await app.waitFor('return document.querySelector("[data-testid=chat-input]")?.disabled === false;', 10000);
  await type(app, 'chat-input', text);
  await app.waitFor('return document.querySelector("[data-testid=chat-send]")?.disabled === false;', 10000).catch(async (e) => {
    const why = await app.execute('const b = document.querySelector("[data-testid=chat-send]"); return { title: b?.title ?? null, input: document.querySelector("[data-testid=chat-input]")?.value.slice(0, 40) ?? null };');
    throw new Error(`${e.message}; Send is disabled: ${JSON.stringify(why)}`);
  });
}
const messages = 'return [...document.querySelectorAll("[data-testid=chat-message]")].map((m) => ({ role: m.dataset.role, text: m.querySelector(".md, .chat-msg__text").textContent.trim() }));';

describe('the Inbox and the assistant chat', { timeout: 300000 }, () => {
  let sim;
  let app;

  before(async () => {
    sim = await startSim({ scenario: 'basic' });
    app = await startApp({
      log: LOG,
      name: 'tarvel-conversations',
      env: { TARVEL_SIM_HEARTBEAT_MS: '300', TARVEL_SIM_AGENTS: 'claude' },
      prepareHome: (sandbox) => writeSettings(sandbox, { serverUrl: sim.url }),
    });
    await app.waitFor(shown('firstrun'), 20000);
    await app.waitFor(`return document.querySelector("[data-testid=firstrun-server]").value === ${JSON.stringify(sim.url)}`, 5000);
    await type(app, 'firstrun-token', TOKEN);
    await app.click(byId('firstrun-enroll-token'));
    await app.waitFor(shown('workspace'), 20000);
    // The page fetches its chat token through the runner by itself.
    await app.waitFor(hidden('one-more-step'), 15000);
  });

  after(async () => {
    await app?.stop();
    await sim?.stop();
  });

  it('an approval opened in the Inbox shows its effect and is allowed with the digest shown', async () => {
    await openSidebarRow(app, 'Inbox');
    await app.waitFor(shown('inbox-item-in_approval'), 10000);
    assert.equal(await app.execute(hidden('inbox-archive-in_approval')), true);
    assert.equal(await app.execute(shown('inbox-archive-in_outcome')), true);
    assert.equal(await app.execute(shown('inbox-open-in_approval')), true);

    await app.click(byId('inbox-item-in_approval'));
    await app.waitFor(shown('inbox-allow'), 10000);
    const facts = await app.execute('return Object.fromEntries([...document.querySelectorAll(".inbox-fact")].map((f) => [f.querySelector("dt").textContent, f.querySelector("dd").textContent]));');
    assert.equal(facts.Action, 'github.merge_pull_request');
    assert.equal(facts.Adapter, 'github');
    assert.equal(facts.branch, 'fix/upload');
    assert.equal(facts.force, 'false');
    assert.equal(facts.Risk, 'high');
    assert.match(facts.Digest, /^sha256:[0-9a-f]{64}$/);
    // Opening it marked it seen, with the state the user saw.
    await app.waitFor('return document.querySelector(".inbox-item[data-kind=approval]").dataset.state === "read"', 5000);
    assert.deepEqual(await received(sim, 'inboxTransition'), [{ itemId: 'in_approval', transition: 'seen', expectedState: 'unread' }]);

    await checkLook(app, 'inbox-approval');

    await app.click(byId('inbox-allow'));
    await app.waitFor(`return document.querySelector('[data-testid="inbox-approval-outcome"]')?.textContent === "This approval is approved."`, 10000);
    const decisions = await received(sim, 'approvalDecision');
    assert.deepEqual(decisions, [{ approvalId: 'ap_1', decision: 'approved', digest: facts.Digest }]);
  });

  it('an expired question shows its status and no answer controls', async () => {
    await app.click(byId('inbox-item-in_expired'));
    await app.waitFor(`return document.querySelector('[data-testid="inbox-question-outcome"]')?.textContent === "This question is expired."`, 10000);
    assert.equal(await app.execute(hidden('inbox-answer-input')), true);
    assert.equal(await app.execute(hidden('inbox-option-0')), true);
  });

  it('a question is answered by an option, and after a fresh world in the user\'s own words', async () => {
    await app.click(byId('inbox-item-in_question'));
    await app.waitFor(shown('inbox-option-0'), 10000);
    assert.equal(await app.execute(textOf(byId('inbox-option-1'))), 'us-east-1');
    await app.click(byId('inbox-option-0'));
    await app.waitFor(`return document.querySelector('[data-testid="inbox-question-outcome"]')?.textContent === "Answered: eu-west-1"`, 10000);
    assert.deepEqual(await received(sim, 'inboxAnswer'), [{ questionId: 'q_region', answer: 'eu-west-1' }]);

    // A fresh world has the question open again; reopening the page reads it anew.
    await sim.control('reset', { timeScale: 1 });
    await openSidebarRow(app, 'Chat');
    await app.waitFor(shown('chat'), 5000);
    await openSidebarRow(app, 'Inbox');
    await app.waitFor('return document.querySelector(".inbox-item[data-kind=question]")?.dataset.state === "unread"', 10000);
    await app.click(byId('inbox-item-in_question'));
    await app.waitFor(shown('inbox-answer-input'), 10000);
    const own = `Frankfurt, please — ${'close to the team '.repeat(40).trim()}`;
    await type(app, 'inbox-answer-input', own);
    assert.equal(await pressEnter(app, 'inbox-answer-input'), true);
    await app.waitFor(`return document.querySelector('[data-testid="inbox-question-outcome"]')?.textContent === ${JSON.stringify(`Answered: ${own}`)}`, 10000);
    assert.deepEqual(await received(sim, 'inboxAnswer'), [{ questionId: 'q_region', answer: own }]);
  });

  it('"Open →" shows the conversation the item belongs to', async () => {
    await app.click(byId('inbox-open-in_approval'));
    // A session the workspace knows is shown as itself; an unknown one would fall back to the chat.
    await app.waitFor('return document.querySelector("[data-testid=content]")?.dataset.place === "thread"', 5000);
    await app.waitFor(hidden('chat'), 5000);
    assert.equal(await app.execute(hidden('inbox')), true);
  });

  it('the chat shows the history, streams a reply visibly, and Stop leaves the partial reply', async () => {
    await openSidebarRow(app, 'Chat');
    await app.waitFor('return document.querySelectorAll("[data-testid=chat-message]").length === 2', 10000);
    assert.deepEqual(await app.execute(messages), [
      { role: 'user', text: 'Hello' },
      { role: 'assistant', text: 'Hi! How can I help?' },
    ]);

    // The simulator answers with the question echoed, three words every 60 ms: several seconds.
    const question = `Please repeat ${'these words slowly '.repeat(60).trim()}`;
    const full = `Simulated answer to: ${question}`;
    await typeInChat(app, question);
    await app.click(byId('chat-send'));
    const firstSeen = await app.waitFor(
      'const m = document.querySelectorAll("[data-testid=chat-message]"); const last = m[m.length - 1]; return m.length === 4 && last.dataset.role === "assistant" ? { text: last.textContent, working: !!document.querySelector("[data-testid=chat-stop]"), line: document.querySelector("[data-testid=chat-working]")?.textContent } : null;',
      10000,
      20,
    );
    assert.equal(firstSeen.working, true, 'the first delta is on screen while the reply is still on its way');
    assert.ok(firstSeen.text.length < full.length);
    assert.match(firstSeen.line, /Tarvel is working…\d+:\d\dStop/);
    assert.equal(await app.execute('return document.querySelector("[data-testid=chat-input]").disabled'), true);

    await app.waitFor('const m = document.querySelectorAll("[data-testid=chat-message]"); return m[m.length - 1].textContent.includes("these words slowly these");', 10000, 20);
    await app.click(byId('chat-stop'));
    await app.waitFor(hidden('chat-working'), 5000);
    const afterStop = await app.execute(messages);
    assert.equal(afterStop.length, 4);
    assert.equal(afterStop[2].text, question);
    assert.ok(afterStop[3].text.startsWith('Simulated answer to: Please repeat'), afterStop[3].text);
    assert.ok(afterStop[3].text.length < full.length, 'the reply was stopped part way');
    assert.equal(await app.execute('return document.querySelector("[data-testid=chat-input]").value'), '');

    await checkLook(app, 'chat-streamed');
    // Nothing of the stopped reply arrived later.
    assert.deepEqual(await app.execute(messages), afterStop);
  });

  it('a reply with a step shows its label, and Copy puts the reply on the clipboard', async () => {
    await typeInChat(app, 'What jobs are running right now?');
    assert.equal(await pressEnter(app, 'chat-input'), true);
    await app.waitFor(`return document.querySelector('[data-testid="chat-working"]')?.textContent.startsWith("Listing jobs…")`, 5000, 20);
    const reply = 'One job is running on build-box: Bump the Stripe SDK.';
    await app.waitFor(`const m = document.querySelectorAll("[data-testid=chat-message]"); return m.length === 6 && m[5].textContent.includes(${JSON.stringify(reply)}) && !document.querySelector("[data-testid=chat-working]");`, 10000);

    await app.click(byId('chat-copy-5'));
    await app.waitFor('return document.querySelector("[data-testid=chat-copy-5]").dataset.copied === "true"', 5000);
    await type(app, 'chat-input', '');
    assert.equal(await pasteInto(app, 'chat-input'), reply);
    await type(app, 'chat-input', '');
  });

  it('a reply that takes longer than a poll may wait is waited for, and arrives', async () => {
    // The simulator answers "take your time" after 40 s of its time: 32 s at this scale, past the
    // 30 s a poll may take.
    await sim.control('reset', { timeScale: 0.8 });
    const message = 'Take your time and queue the nightly build';
    await typeInChat(app, message);
    await app.click(byId('chat-send'));
    // Either still waiting past 30 s, or how the send ended.
    const state = await app.waitFor(`const t = document.querySelector("[data-testid=chat-elapsed]")?.textContent;
      if (!t) return { ended: true, shown: document.querySelector("[data-testid=chat-error]")?.textContent ?? null, input: document.querySelector("[data-testid=chat-input]").value };
      const [m, s] = t.split(":").map(Number);
      return m * 60 + s >= 31 ? { ended: false } : null;`, 45000, 250);
    assert.deepEqual(state, { ended: false }, 'still waiting for the reply past 30 s');
    assert.equal(await app.execute(hidden('chat-error')), true);
    assert.equal(await app.execute(hidden('chat-unanswered')), true);

    const reply = 'That took a while: the nightly build is queued on build-box.';
    await app.waitFor(`const m = document.querySelectorAll("[data-testid=chat-message]"); return m[m.length - 1]?.textContent.includes(${JSON.stringify(reply)}) && !document.querySelector("[data-testid=chat-working]");`, 30000, 100);
    assert.deepEqual((await app.execute(messages)).slice(-2), [
      { role: 'user', text: message },
      { role: 'assistant', text: reply },
    ]);
    assert.equal(await app.execute(hidden('chat-error')), true);
    assert.equal(await app.execute('return document.querySelector("[data-testid=chat-input]").value'), '');
    assert.equal((await received(sim, 'chat')).filter((c) => c.message === message).length, 1, 'sent once');
  });

  it('a reply whose stream breaks is not put back to send again; checking shows the reply the server finished', async () => {
    await sim.control('reset', { timeScale: 1 });
    const question = `Please repeat ${'these words slowly '.repeat(60).trim()}`;
    const full = `Simulated answer to: ${question}`;
    await typeInChat(app, question);
    await app.click(byId('chat-send'));
    await app.waitFor('const m = document.querySelectorAll("[data-testid=chat-message]"); return m[m.length - 1]?.dataset.role === "assistant";', 10000, 20);
    await sim.control('faults', { network: 'down' });
    await app.waitFor(shown('chat-unanswered'), 10000);
    await sim.control('faults', { network: 'ok' });

    assert.equal(await app.execute(textOf('[data-testid=chat-unanswered] .banner__text')), 'No reply yet — Tarvel may still be working on that message.');
    const kept = await app.execute(messages);
    assert.deepEqual(kept.at(-2), { role: 'user', text: question });
    assert.ok(kept.at(-1).role === 'assistant' && full.startsWith(kept.at(-1).text) && kept.at(-1).text.length < full.length, kept.at(-1).text);
    assert.equal(await app.execute('return document.querySelector("[data-testid=chat-input]").value'), '', 'nothing put back to send again');
    assert.equal(await app.execute(hidden('chat-error')), true);
    await checkLook(app, 'chat-unanswered');

    // The server finished the reply although the app had stopped reading it.
    const { chatToken: token } = await sim.control('tokens', { userId: 'u_me' });
    await waitUntil(async () => {
      const res = await fetch(`${sim.url}/api/chat/history`, { headers: { authorization: `Bearer ${token}` } });
      return (await res.json()).messages.at(-1)?.content === full;
    }, 15000, 'the reply in the server\'s history');
    await app.click(byId('chat-check-reply'));
    await app.waitFor(hidden('chat-unanswered'), 10000);
    assert.deepEqual((await app.execute(messages)).slice(-2), [
      { role: 'user', text: question },
      { role: 'assistant', text: full },
    ]);
    assert.equal((await received(sim, 'chat')).filter((c) => c.message === question).length, 1, 'sent once');
  });
});

/** Resolves when `check()` holds, asking every 100 ms; fails after `timeoutMs`. */
async function waitUntil(check, timeoutMs, what) {
  const end = Date.now() + timeoutMs;
  while (!(await check())) {
    if (Date.now() > end) assert.fail(`not seen within ${timeoutMs} ms: ${what}`);
    await new Promise((r) => setTimeout(r, 100));
  }
}
