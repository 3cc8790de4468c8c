// The session view against the simulated server, in the real web view: a live session of another
// machine waiting for approval (looked at in both palettes and checked with axe-core), approving,
// answering, replying, a chat command answered locally, changing the gate; sessions of this
// machine approved from the view and refused by the server; resuming an ended session, and a
// resume the server answers with the session that already runs the conversation; tarvel://open
// links in agent text opening their place. One app start.
import { after, before, describe, it } from 'node:test';
import assert from 'node:assert/strict';
import { startApp } from './lib/harness.mjs';
import { checkLook, screenshots, setWindowSize, SIZES } from './lib/look.mjs';
import { ACCEPTED_A11Y, enrollWithToken, hidden, openThread, shown, textOf, type } from './lib/page.mjs';
import { startSim, writeSettings } from './lib/sim.mjs';
import { buildStandin, Standin } from './lib/standin.mjs';

const LOG = process.env.TARVEL_E2E_LOG || undefined;
const TOKEN = 'enr_basic_token';


/** Presses Enter in the reply box; answers whether the page took the key. */
const enterInReply = (app) =>
  app.execute('const e = new KeyboardEvent("keydown", { key: "Enter", bubbles: true, cancelable: true }); document.querySelector("[data-testid=reply-box]").dispatchEvent(e); return e.defaultPrevented;');

/** Clicks the button with this exact text inside the element with this test id. */
const clickButton = (app, testId, label) =>
  app.execute(
    'const [id, label] = arguments; const b = [...document.querySelectorAll(`[data-testid="${id}"] button`)].find((x) => x.textContent.trim() === label); if (!b) return false; b.click(); return true;',
    testId,
    label,
  );

async function received(sim, kind, count, timeout = 10000) {
  for (const end = Date.now() + timeout; Date.now() < end; await new Promise((r) => setTimeout(r, 100))) {
    const got = (await sim.control(`received?kind=${kind}`)).received;
    if (got.length >= count) return got;
  }
  throw new Error(`the simulator did not receive ${count} ${kind}`);
}


describe('the session view', { timeout: 300000 }, () => {
  let sim;
  let app;
  let localRunner;
  let notifications;

  before(async () => {
    buildStandin();
    sim = await startSim({ scenario: 'basic' });
    app = await startApp({
      log: LOG,
      name: 'tarvel-session-view',
      env: { TARVEL_SIM_HEARTBEAT_MS: '300', TARVEL_SIM_AGENTS: 'claude' },
      prepareHome: (sandbox) => writeSettings(sandbox, { serverUrl: sim.url }),
    });
    // On the bus before the chat sign-in: the Inbox's first read already notifies its question.
    notifications = await Standin.start(app, ['--notifications']);
    await enrollWithToken(app, sim.url, TOKEN);
    localRunner = (await app.invoke('runner_config')).runnerId;
  });

  after(async () => {
    await notifications?.stop();
    await app?.stop();
    await sim?.stop();
  });

  it('a live session of another machine shows its header, transcript and the approval prompt, in both palettes', async () => {
    await openThread(app, 's_live');
    await app.waitFor(shown('approval-prompt'), 20000);
    assert.equal(await app.execute(textOf('.sv-header__title')), 'Fix the flaky upload test');
    assert.equal(await app.execute(textOf('[data-testid="session-state"]')), 'Waiting on you');
    assert.match(await app.execute(textOf('.sv-header__chips')), /on build-box/);
    assert.match(await app.execute(textOf('[data-testid="approval-prompt"]')), /Approve tool\s*Bash[\s\S]*npm test/);
    assert.match(await app.execute(textOf('[data-testid="transcript"]')), /I need to run the tests\./);
    await checkLook(app, 'session-approval', ACCEPTED_A11Y);
  });

  it('approving hides the prompt and the server gets the decision; the tool card follows', async () => {
    assert.equal(await clickButton(app, 'approval-prompt', 'Approve'), true);
    await app.waitFor(hidden('approval-prompt'), 5000);
    const [decision] = await received(sim, 'permission', 1);
    assert.equal(decision.sessionId, 's_live');
    assert.equal(decision.requestId, 'perm-1');
    assert.equal(decision.decision, 'allow');
    await app.waitFor(`return document.querySelector('[data-testid="tool-card"]')?.dataset.status === 'completed'`, 10000);
    await app.click('[data-testid="tool-card"] .tool-card__head');
    await app.waitFor(`return document.querySelector('[data-testid="tool-card"] .tool-output__text')?.textContent === '12 passed'`, 3000);
  });

  it('a single-choice question is answered by its option button', async () => {
    await app.waitFor(shown('question-prompt'), 10000);
    assert.equal(await clickButton(app, 'question-prompt', 'Yes'), true);
    await app.waitFor(hidden('question-prompt'), 5000);
    const [answer] = await received(sim, 'answer', 1);
    assert.equal(answer.requestId, 'q-1');
    assert.deepEqual(answer.answers, { 'Commit the fix?': 'Yes' });
    await app.waitFor(`return document.querySelector('[data-testid="session-totals"]')?.textContent.trim() === '1 turn · $0.02'`, 10000);
    await screenshots(app, 'session-transcript');
  });

  it('after a decision focus goes to the next prompt, and after the last to the reply box', async () => {
    await sim.control('inject', {
      sessionId: 's_live',
      events: [
        { type: 'question:request', payload: { requestId: 'q-focus', questions: [{ question: 'Ship it?', options: [{ label: 'Ship' }, { label: 'Wait' }], multiSelect: false }] } },
        { type: 'permission:request', payload: { requestId: 'p-focus', tool: 'Bash', detail: 'npm publish' } },
      ],
    });
    await app.waitFor(`return !!document.querySelector('[data-testid="question-prompt"]') && document.querySelector('[data-testid="approval-prompt"]')?.textContent.includes('npm publish')`, 15000);
    const focused = 'const el = document.activeElement; return el && el !== document.body ? (el.dataset.testid ?? el.tagName) : null;';
    // [what is pressed, where focus goes]
    for (const [button, next] of [
      ['[data-testid="approval-prompt"] .btn:not(.btn--primary)', 'question-prompt'],
      ['[data-testid="question-prompt"] .sv-option', 'reply-box'],
    ]) {
      await app.click(button);
      await app.waitFor(`return !document.querySelector(${JSON.stringify(button)})`, 10000);
      await app.waitFor(`return document.activeElement?.dataset.testid === ${JSON.stringify(next)}`, 3000).catch(async (err) => {
        throw new Error(`${err.message}; focus is on ${await app.execute(focused)}`);
      });
    }
    assert.equal((await received(sim, 'permission', 2)).at(-1).decision, 'deny');
    assert.deepEqual((await received(sim, 'answer', 2)).at(-1).answers, { 'Ship it?': 'Ship' });
  });

  it('a reply goes to the agent with Enter; "/login" is answered here and sends nothing', async () => {
    await type(app, 'reply-box', '  Please add a regression test  ');
    assert.equal(await enterInReply(app), true);
    const [input] = await received(sim, 'input', 1);
    assert.equal(input.text, 'Please add a regression test');
    assert.equal(await app.execute('return document.querySelector("[data-testid=reply-box]").value'), '');

    await type(app, 'reply-box', '/login');
    await enterInReply(app);
    assert.equal(
      await app.waitFor(textOf('[data-testid="session-notice"] span'), 3000),
      "Claude sign-in isn't a chat command — it lives on the machine's own page. Open build-box → Machine controls → Sign in, then resume this session.",
    );
    // A reply sent after it reaches the server after anything "/login" could have sent.
    await type(app, 'reply-box', 'And run it twice');
    assert.equal(await enterInReply(app), true);
    const inputs = await received(sim, 'input', 2);
    assert.deepEqual(inputs.map((i) => i.text), ['Please add a regression test', 'And run it twice']);
  });

  it('changing the gate sends set_permission_mode', async () => {
    await app.execute('const s = document.querySelector("[data-testid=gate-select]"); s.value = "acceptEdits"; s.dispatchEvent(new Event("change", { bubbles: true }));');
    const [control] = await received(sim, 'control', 1);
    assert.equal(control.op, 'set_permission_mode');
    assert.equal(control.mode, 'acceptEdits');
  });

  it('hostile Markdown renders inert: nothing runs, nothing navigates; huge, nested and unknown entries render too', async () => {
    const pwn = 'window.__pwned=(window.__pwned||0)+1';
    const corpus = [
      `<script>${pwn}</script>`,
      `<img src=x onerror="${pwn}">`,
      `<a href="javascript:${pwn}">js link</a> [md js](javascript:${pwn}) [data](data:text/html,<script>${pwn}</script>)`,
      `<svg onload="${pwn}"><script>${pwn}</script></svg>`,
      `<math><mtext><table><mglyph><style><img src=x onerror="${pwn}"></style></mglyph></table></mtext></math>`,
      `<div style="background:url(javascript:${pwn});position:fixed;inset:0">css</div><style>body{display:none}</style>`,
      '`<img src=x onerror="' + pwn + '">` and <code><b onmouseover="' + pwn + '">x</b></code>',
      `<iframe src="javascript:${pwn}"></iframe><form action="javascript:${pwn}"><button>go</button></form>`,
      `<details open ontoggle="${pwn}">t</details>`,
    ].join('\n\n');
    await sim.control('inject', {
      sessionId: 's_live',
      events: [
        { type: 'agent:text', payload: { text: corpus } },
        { type: 'agent:text', payload: { text: `${'> '.repeat(500)}deep\n\n${'- '.repeat(300)}nested` } },
        { type: 'agent:text', payload: { text: `HUGE-START ${'x'.repeat(1_000_000)}` } },
        { type: 'agent:mystery', payload: { what: 1 } },
        { type: 'agent:tool', payload: {} },
        { type: 'agent:text', payload: { text: 'after the corpus' } },
      ],
    });
    await openThread(app, 's_live');
    await app.waitFor(`return document.querySelector('[data-testid="transcript"]')?.textContent.includes('after the corpus')`, 15000);
    const href = await app.execute('return location.href');
    // Hover and click everything in the transcript that a person could.
    await app.execute(`for (const el of document.querySelectorAll('[data-testid="transcript"] .md *')) {
      el.dispatchEvent(new MouseEvent('mouseover', { bubbles: true }));
      if (el.tagName === 'A') el.click();
    }`);
    // What the hovers and clicks queued has had its turn once a task queued after them has run,
    // two frames have been drawn and a load of the address the payloads use ("x") has failed; a
    // navigation they started is under way, and the look below waits until it has ended.
    await app.executeAsync(`const done = arguments[0];
      const frame = () => new Promise((resolve) => requestAnimationFrame(resolve));
      const failed = new Promise((resolve) => { const img = new Image(); img.onerror = img.onload = resolve; img.src = 'x'; });
      new Promise((resolve) => setTimeout(resolve, 0)).then(frame).then(frame).then(() => failed).then(() => done(true));`);
    assert.equal(await app.execute('return window.__pwned ?? 0'), 0);
    assert.equal(await app.execute('return location.href'), href);
    const bad = await app.execute(`return [...document.querySelectorAll('[data-testid="transcript"] .md *')]
      .filter((el) => ['SCRIPT', 'IFRAME', 'FORM', 'STYLE', 'svg', 'math'].includes(el.tagName) || [...el.attributes].some((a) => a.name.startsWith('on') || a.name === 'style')
        || (el.tagName === 'A' && el.getAttribute('href') && !/^(https?:|mailto:)/.test(el.getAttribute('href'))))
      .map((el) => el.outerHTML.slice(0, 120))`);
    assert.deepEqual(bad, []);
    assert.equal(await app.execute(`return document.querySelector('[data-testid="transcript"]').textContent.includes('HUGE-START')`), true);
  });

  it('a tarvel://open link in the transcript opens its place in the window; a hand-off link stays dead', async () => {
    const text = [
      'Done. The same bug is in [Dana\'s refactor](tarvel://open/conversations/s_dana), and the work folder is under [runner settings](tarvel://open/settings/x/runner).',
      'The ticket is [in the portal](tarvel://open/work/7). Do not use [this sign-in](tarvel://enroll?code=enr_basic_token&state=x).',
    ].join('\n\n');
    await sim.control('inject', { sessionId: 's_live', events: [{ type: 'agent:text', payload: { text } }] });
    await openThread(app, 's_live');
    await app.waitFor(`return document.querySelector('[data-testid="transcript"]')?.textContent.includes('Do not use this sign-in')`, 15000);
    const links = await app.execute(`return [...document.querySelectorAll('[data-testid="transcript"] .md a')]
      .filter((a) => ["Dana's refactor", 'runner settings', 'in the portal', 'this sign-in'].includes(a.textContent))
      .map((a) => [a.textContent, a.getAttribute('href'), a.getAttribute('target')]);`);
    assert.deepEqual(links, [
      ["Dana's refactor", 'tarvel://open/conversations/s_dana', null],
      ['runner settings', 'tarvel://open/settings/x/runner', null],
      ['in the portal', 'tarvel://open/work/7', null],
      ['this sign-in', null, '_blank'],
    ]);
    // At each size with the transcript at its end, where the links are.
    const size = await app.invoke('shell:window.size');
    for (const at of SIZES) {
      await setWindowSize(app, at.width, at.height);
      await app.execute('const t = document.querySelector("[data-testid=transcript]"); t.scrollTop = t.scrollHeight;');
      await screenshots(app, 'session-place-links', { sizes: [at] });
    }
    await setWindowSize(app, size.width, size.height);

    // The hand-off is dead: a real click opens nothing, enrolls nothing and says nothing.
    const href = await app.execute('return location.href');
    await app.execute(`[...document.querySelectorAll('[data-testid="transcript"] .md a')].find((a) => a.textContent === 'this sign-in').dataset.e2e = 'handoff';`);
    await app.click('[data-e2e="handoff"]');
    assert.equal(await app.execute(hidden('link-banner')), true);
    assert.equal(await app.execute(textOf('.sv-header__title')), 'Fix the flaky upload test');
    await app.click('[data-testid="transcript"] a[href="tarvel://open/work/7"]');
    // The place the window cannot show gets the link banner, as a link handed to the app would.
    await app.waitFor(shown('link-banner'), 5000);
    assert.match(await app.execute(textOf('[data-testid="link-banner"]')), /This isn't a desktop surface — open this resource in the portal\./);
    assert.equal(await app.execute(textOf('.sv-header__title')), 'Fix the flaky upload test');
    assert.equal(await app.execute('return location.href'), href);
    assert.deepEqual((await sim.control('received?kind=exchange')).received, []);

    await app.click('[data-testid="transcript"] a[href="tarvel://open/conversations/s_dana"]');
    await app.waitFor(`return document.querySelector('.sv-header__title')?.textContent === "Dana's refactor"`, 10000);
    await openThread(app, 's_live');
    await app.waitFor(`return !!document.querySelector('[data-testid="transcript"] a[href="tarvel://open/settings/x/runner"]')`, 10000);
    await app.click('[data-testid="transcript"] a[href="tarvel://open/settings/x/runner"]');
    await app.waitFor(shown('settings-page'), 10000);
    // Opened at its runner section.
    await app.waitFor(`const s = document.getElementById('set-runner'); if (!s) return false; const r = s.getBoundingClientRect(); return r.top >= 0 && r.top < window.innerHeight / 2;`, 5000);
    assert.equal(await app.execute('return location.href'), href);
    await app.execute(`[...document.querySelectorAll('[data-testid="link-banner"] button')].find((b) => b.textContent.trim() === 'Dismiss')?.click();`);
    await openThread(app, 's_live');
  });

  it('streamed words and a new entry redraw only the tail: earlier rows stay the same elements', async () => {
    // More rows than the view draws at first, so a view that started over would drop some.
    const steps = Array.from({ length: 90 }, (_, i) => ({ type: 'agent:text', payload: { text: `Filler step ${i}` } }));
    await sim.control('inject', { sessionId: 's_live', events: steps });
    await app.waitFor(`return document.querySelector('[data-testid="transcript"]')?.textContent.includes('Filler step 89')`, 10000);
    const rowCount = 'return document.querySelectorAll("[data-testid=transcript] .t-row").length';
    assert.ok((await app.execute(rowCount)) <= 45, 'only the last rows are drawn at first');
    // Reading back draws the older rows as the reader nears them, and the row being read stays
    // where it was on screen while they come in.
    const drawn = await app.execute(`const region = document.querySelector('[data-testid="transcript"]');
      region.scrollTop = 0;
      const row = region.querySelector('.t-row');
      window.__anchor = [row, row.getBoundingClientRect().top];
      return region.querySelectorAll('.t-row').length;`);
    await app.waitFor(`return document.querySelectorAll("[data-testid=transcript] .t-row").length > ${drawn}`, 5000);
    // Once the older rows are in and laid out, the row read is where it was.
    const settled = await app.waitFor('return Math.abs(window.__anchor[0].getBoundingClientRect().top - window.__anchor[1]) <= 2', 500)
      .then(() => true, () => false);
    assert.ok(settled, 'the row read stays in place');
    await app.waitFor(`const region = document.querySelector('[data-testid="transcript"]');
      if (region.textContent.includes('Filler step 0')) return true;
      region.scrollTop = 0;
      return false;`, 10000);
    await app.execute('window.__rowsBefore = [...document.querySelectorAll("[data-testid=transcript] .t-row")];');
    let words = '';
    for (let i = 0; i < 15; i++) {
      words += `word${i} `;
      await sim.control('inject', { sessionId: 's_live', partial: { kind: 'text', text: words } });
    }
    await app.waitFor(`return document.querySelector('[data-testid="transcript"]')?.textContent.includes('word14')`, 10000);
    await sim.control('inject', { sessionId: 's_live', events: [{ type: 'agent:text', payload: { text: `${words}done` } }] });
    await app.waitFor(`return document.querySelector('[data-testid="transcript"]')?.textContent.includes('word14 done')`, 10000);
    const kept = await app.execute('return window.__rowsBefore.filter((row) => row.isConnected).length + "/" + window.__rowsBefore.length');
    const [connected, total] = kept.split('/').map(Number);
    assert.ok(total > 60, `rows before: ${total}`);
    assert.equal(connected, total);
  });

  it('approving a session of this machine hides the prompt and the server records it', async () => {
    const { job } = await sim.control('jobs', {
      runnerId: localRunner, kind: 'session', payload: { task: 'Local approval' }, started: true,
      script: [{ after: 100, event: { type: 'permission:request', payload: { requestId: 'local-ok', tool: 'Bash', detail: 'make check' } } }],
    });
    await openThread(app, job.id);
    await app.waitFor(shown('approval-prompt'), 20000);
    const before = (await sim.control('received?kind=permission')).received.length;
    assert.equal(await clickButton(app, 'approval-prompt', 'Approve'), true);
    await app.waitFor(hidden('approval-prompt'), 5000);
    const all = await received(sim, 'permission', before + 1);
    assert.equal(all.at(-1).requestId, 'local-ok');
    assert.equal(all.at(-1).decision, 'allow');
    assert.equal(all.at(-1).sessionId, job.id);
  });

  it('an approval the server refuses shows "This session is no longer active." and keeps the prompt', async () => {
    const { job } = await sim.control('jobs', {
      runnerId: localRunner, kind: 'session', payload: { task: 'Local refusal' }, started: true,
      script: [{ after: 100, event: { type: 'permission:request', payload: { requestId: 'local-gone', tool: 'Bash', detail: 'rm -rf build' } } }],
    });
    await openThread(app, job.id);
    await app.waitFor(shown('approval-prompt'), 20000);
    // The server hears of a decision the runner never passes on: the request is no longer open there.
    await sim.control('inject', { sessionId: job.id, events: [{ type: 'permission:resolved', payload: { requestId: 'local-gone' } }] });
    assert.equal(await clickButton(app, 'approval-prompt', 'Approve'), true);
    await app.waitFor(`return [...document.querySelectorAll('[data-testid="session-banner"]')].some((b) => b.textContent.trim() === 'This session is no longer active.')`, 10000);
    assert.equal(await app.execute(shown('approval-prompt')), true);
  });

  it("approving from the desktop notification's Approve button updates the open view", async () => {
    const { job } = await sim.control('jobs', {
      runnerId: localRunner, kind: 'session', payload: { task: 'Approve from the desktop' }, started: true,
      script: [
        { after: 100, event: { type: 'permission:request', payload: { requestId: 'notified', tool: 'Bash', detail: 'make deploy' } } },
        { when: 'allowed', event: { type: 'agent:text', payload: { text: 'Deploying now.' } } },
      ],
    });
    await openThread(app, job.id);
    await app.waitFor(shown('approval-prompt'), 20000);
    const note = await notifications.waitFor(async () => (await notifications.request('notifications')).find((n) => n.body === 'make deploy'), 'the notification');
    const before = (await sim.control('received?kind=permission')).received.length;
    await notifications.request('invoke', { id: note.id, key: 'approve' });
    const all = await received(sim, 'permission', before + 1);
    assert.equal(all.at(-1).requestId, 'notified');
    await app.waitFor(hidden('approval-prompt'), 10000);
    await app.waitFor(`return document.querySelector('[data-testid="transcript"]')?.textContent.includes('Deploying now.')`, 10000);
  });

  // [case, what settles the request before the notification's Approve, what the banner says]
  const settled = [
    ['a request answered in the window already', 'approve', 'This request was already answered.'],
    ['a session that has ended', 'end', 'This session is no longer active.'],
  ];
  for (const [name, first, reason] of settled) {
    it(`Approve on the notification of ${name} says "${reason}"`, async () => {
      const requestId = `late-${first}`;
      const { job } = await sim.control('jobs', {
        runnerId: localRunner, kind: 'session', payload: { task: `Answered late (${first})` }, started: true,
        script: [{ after: 100, event: { type: 'permission:request', payload: { requestId, tool: 'Bash', detail: `make ${first}` } } }],
      });
      await openThread(app, job.id);
      await app.waitFor(shown('approval-prompt'), 20000);
      const note = await notifications.waitFor(async () => (await notifications.request('notifications')).find((n) => n.body === `make ${first}`), 'the notification');
      if (first === 'approve') {
        const before = (await sim.control('received?kind=permission')).received.length;
        assert.equal(await clickButton(app, 'approval-prompt', 'Approve'), true);
        assert.equal((await received(sim, 'permission', before + 1)).at(-1).requestId, requestId);
        await app.waitFor(hidden('approval-prompt'), 10000);
      } else {
        await app.execute('[...document.querySelectorAll(".sv-footer button")].find((b) => b.textContent.trim() === "End session").click();');
        await app.waitFor(`return document.querySelector('[data-testid="session-state"]')?.textContent.startsWith('Ended')`, 15000);
      }
      await notifications.request('invoke', { id: note.id, key: 'approve' });
      assert.equal(await app.waitFor(textOf('[data-testid="notification-error"] .banner__text'), 10000), `Couldn't answer from the notification — ${reason}`);
      assert.equal((await app.execute(textOf('[data-testid="session-state"]'))).startsWith('Ended'), first === 'end', 'the session is live unless it was ended');
      await app.click('[data-testid="notification-error"] button');
      await app.waitFor(hidden('notification-error'), 3000);
    });
  }

  let resumed;
  it('resuming an ended session creates a session that carries the transcript and shows it', async () => {
    await openThread(app, 's_done');
    await app.waitFor(`return document.querySelector('[data-testid="session-state"]')?.textContent.startsWith('Ended')`, 5000);
    await screenshots(app, 'session-ended', { sizes: [{ name: 'wide', width: 1280, height: 800 }] });
    assert.equal(await app.execute(hidden('session-notice')), true, "another session's notice is not shown here");
    await app.execute('const t = document.querySelector(".sv-footer textarea"); t.value = "Now fix them"; t.dispatchEvent(new Event("input", { bubbles: true }));');
    assert.equal(await app.execute('const b = [...document.querySelectorAll(".sv-footer button")].find((x) => x.textContent.trim() === "Resume session"); b.click(); return true;'), true);
    const created = (await received(sim, 'sessionCreate', 1)).at(-1);
    assert.deepEqual(created.body, { task: 'Now fix them', runnerId: 'r_build', resumeSessionId: 'native-done-1' });
    resumed = created.sessionId;
    await app.waitFor(`return document.querySelector('[data-testid="thread-item"][data-thread="${resumed}"]')?.classList.contains('selected')`, 15000);
    await app.waitFor(`return document.querySelector('[data-testid="transcript"]')?.textContent.includes('Three failures, all in the upload suite.')`, 10000);
  });

  it('a resume the server answers with the session already running it switches there without an error', async () => {
    await openThread(app, 's_done');
    // The simulator answers 409 with the id of the session that runs the conversation now.
    await app.execute('const b = [...document.querySelectorAll(".sv-footer button")].find((x) => x.textContent.trim() === "Resume session"); b.click();');
    await app.waitFor(`return document.querySelector('[data-testid="thread-item"][data-thread="${resumed}"]')?.classList.contains('selected')`, 15000);
    assert.equal(await app.execute('return document.querySelectorAll("[data-testid=session-banner]").length'), 0);
  });

  it('a reply whose send fails stays in the box; a session that disappears leaves "No live sessions"', async () => {
    await openThread(app, 's_live');
    await app.waitFor(shown('reply-box'), 5000);
    await sim.control('faults', { actions: '500' });
    try {
      await type(app, 'reply-box', 'Try the flaky test once more');
      assert.equal(await enterInReply(app), true);
      // A session of another machine: the failure shows under the transcript, the reply stays.
      assert.equal(await app.waitFor(textOf('[data-testid="session-notice"] span'), 10000), 'simulated: the session action failed');
      assert.equal(await app.execute('return document.querySelector("[data-testid=reply-box]").value'), 'Try the flaky test once more');
    } finally {
      await sim.control('faults', { actions: 'ok' });
    }
    await sim.control('forget', { sessionId: 's_live' });
    await app.waitFor(shown('session-empty'), 20000);
    assert.equal(await app.execute(textOf('[data-testid="session-empty"] h2')), 'No live sessions');
  });
});
