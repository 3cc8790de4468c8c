// Attention where the user is, against the simulated server: an Inbox question answered from its
// notification (the stand-in notification server offers inline replies and sends what was typed),
// no notification for the session on screen in a focused window while another session gets one,
// the window's urgency hint set while anything waits and cleared after (read from X with xprop),
// and notifications without details when the setting says so. The last journey uses a real
// notification server, dunst, which has no inline replies: the question offers only Open.
import { after, before, describe, it } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { readFileSync } from 'node:fs';
import { join } from 'node:path';
import { sleep, startApp, withTimeout } from './lib/harness.mjs';
import { byId, enrollWithToken, hidden, openThread, shown } from './lib/page.mjs';
import { startSim, writeSettings } from './lib/sim.mjs';
import { buildStandin, Standin } from './lib/standin.mjs';
import { hasDunst, startDunst } from './lib/dunst.mjs';

const LOG = process.env.TARVEL_E2E_LOG || undefined;
const TOKEN = 'enr_basic_token';
const THREAD_HINT = 'x-tarvel-thread';

/** Clicks the sidebar's row whose label is `label`. */
async function openSidebarRow(app, label) {
  await app.execute('[...document.querySelectorAll(".sidebar__row")].find((b) => b.querySelector(".sidebar__label")?.textContent === arguments[0]).click();', label);
}

/** What the app sent the simulator of one kind, without the simulator's own fields, once there are `count`. */
async function received(sim, kind, count = 1, timeout = 10000) {
  for (const end = Date.now() + timeout; ; await sleep(100)) {
    const got = (await sim.control(`received?kind=${kind}`)).received.map(({ kind: _k, at: _a, ...rest }) => rest);
    if (got.length >= count || Date.now() > end) return got;
  }
}

/** The X window of the app's main window: the toplevel of its process that is mapped. */
function mainWindow(app) {
  const env = { ...process.env, DISPLAY: app.env.DISPLAY };
  const ids = execFileSync('xdotool', ['search', '--onlyvisible', '--pid', String(app.pid)], { env, encoding: 'utf8' }).trim().split(/\s+/);
  assert.ok(ids.length >= 1 && ids[0] !== '', 'the app has a mapped window');
  return { id: ids[0], env };
}

/** Whether the window's WM_HINTS carry the urgency flag (XUrgencyHint, 1 << 8 of the flags), as xprop reads them. */
function urgent(win) {
  const hints = execFileSync('xprop', ['-id', win.id, '-f', 'WM_HINTS', '32x', ' $0\n', 'WM_HINTS'], { env: win.env, encoding: 'utf8' });
  const flags = / (0x[0-9a-f]+)/i.exec(hints);
  assert.ok(flags, `WM_HINTS as xprop reads them: ${hints}`);
  return (Number(flags[1]) & 0x100) !== 0;
}

async function waitUrgency(win, wanted) {
  const end = Date.now() + 10000;
  while (urgent(win) !== wanted) {
    if (Date.now() > end) assert.fail(`the urgency hint did not become ${wanted}`);
    await sleep(100);
  }
}

/** Gives the window the keyboard focus (no window manager runs here) and waits until the page knows. */
async function focusWindow(app, win) {
  execFileSync('xdotool', ['windowfocus', '--sync', win.id], { env: win.env });
  await app.waitFor('return document.hasFocus()', 5000);
}

/** Queues a session of this machine whose script asks approval for each detail in turn. */
async function localSession(sim, runnerId, task, details) {
  const script = details.flatMap((detail, i) => [
    { after: 100, event: { type: 'permission:request', payload: { requestId: `r${i}`, tool: 'Bash', detail } } },
    { when: 'allowed', event: { type: 'agent:text', payload: { text: `ran ${i}` } } },
  ]);
  const { job } = await sim.control('jobs', { runnerId, kind: 'session', payload: { task }, started: true, script });
  return job.id;
}

const approvalShows = (detail) =>
  `return document.querySelector('[data-testid="approval-prompt"]')?.textContent.includes(${JSON.stringify(detail)}) === true`;

describe('attention outside the window, with a notification server that has inline replies', { timeout: 300000 }, () => {
  let sim;
  let app;
  let server;
  let runnerId;
  const notes = () => server.request('notifications');
  const noteOf = (what, match) => server.waitFor(async () => (await notes()).find(match), what, 20000);

  before(async () => {
    buildStandin();
    sim = await startSim({ scenario: 'basic' });
    app = await startApp({
      log: LOG,
      name: 'tarvel-attention',
      env: { TARVEL_SIM_HEARTBEAT_MS: '300', TARVEL_SIM_AGENTS: 'claude' },
      prepareHome: (sandbox) => writeSettings(sandbox, { serverUrl: sim.url }),
    });
    // On the bus before the chat sign-in, so the Inbox's first read finds it.
    server = await Standin.start(app, ['--notifications', '--inline-reply']);
    await enrollWithToken(app, sim.url, TOKEN);
    runnerId = (await app.invoke('runner_config')).runnerId;
  });

  after(async () => {
    await server?.stop();
    await app?.stop();
    await sim?.stop();
  });

  it('an answer typed into the Inbox question\'s notification reaches the server, says it was sent, and the Inbox shows it answered', async () => {
    const note = await noteOf('the Inbox question', (n) => n.summary === 'Which region for staging?');
    assert.deepEqual(note.actions, ['default', 'Open', 'inline-reply', 'Send']);
    assert.equal(note.hints['x-kde-reply-placeholder-text'], 'Your answer…');
    // Kept on screen after the answer (as a resident notification is), so it can be answered again.
    await server.request('reply', { id: note.id, text: 'eu-west-1', close: false });
    assert.deepEqual(await received(sim, 'inboxAnswer'), [{ questionId: 'q_region', answer: 'eu-west-1' }]);
    const told = await noteOf('the follow-up', (n) => n.id > note.id && n.summary.startsWith('Answer'));
    assert.equal(told.summary, 'Answer sent');
    assert.equal(told.body, 'Which region for staging?');
    assert.deepEqual(told.actions, ['default', 'Open'], 'a follow-up has no buttons');
    assert.equal(await app.invoke('shell:window.is_visible'), true, 'sending an answer leaves the window as it was');
    // A second answer from the same notification: the server refuses it, and the follow-up says why.
    await server.request('reply', { id: note.id, text: 'us-east-1' });
    const refused = await noteOf('the refusal', (n) => n.id > told.id && n.summary.startsWith('Answer'));
    assert.equal(refused.summary, 'Answer not sent');
    assert.equal(refused.body, 'this question is already answered');

    await openSidebarRow(app, 'Inbox');
    await app.waitFor(shown('inbox-item-in_question'), 10000);
    await app.click(byId('inbox-item-in_question'));
    await app.waitFor(`return document.querySelector('[data-testid="inbox-question-outcome"]')?.textContent === "Answered: eu-west-1"`, 10000);
    assert.equal(await app.execute(hidden('inbox-answer-input')), true);
  });

  it('no notification for the session on screen in a focused window while another gets one; the urgency hint follows what waits', async () => {
    const win = mainWindow(app);
    assert.equal(urgent(win), false, 'nothing waits yet');
    const onScreen = await localSession(sim, runnerId, 'Looked at', ['make first', 'make second']);
    await openThread(app, onScreen);
    await app.waitFor(approvalShows('make first'), 20000);
    await waitUrgency(win, true);
    await focusWindow(app, win);
    await app.click('[data-testid="approval-prompt"] button.btn--primary');
    // The second request comes while the user looks at its session in the focused window.
    await app.waitFor(approvalShows('make second'), 20000);
    // The page's live regions tell of it instead: the view's own, or the inspector's waiting list
    // when the inspector shows.
    await app.waitFor(
      `return document.querySelector('[data-testid="session-announcement"]')?.textContent.includes('Wants to run Bash: make second') ||
        document.querySelector('[data-testid="inspector-waiting"]')?.textContent.includes('Looked at')`,
      5000,
    );
    const elsewhere = await localSession(sim, runnerId, 'Not looked at', ['make other']);
    const other = await noteOf('the other session\'s notification', (n) => n.body === 'make other');
    assert.equal(other.hints[THREAD_HINT], elsewhere);
    // Notifications are sent in order, so the one for the session on screen would be there by now.
    const all = await notes();
    assert.ok(all.some((n) => n.body === 'make first'), 'the first request came before its session was on screen');
    assert.deepEqual(all.filter((n) => n.body === 'make second'), []);
    assert.equal(urgent(win), true);

    // Both answered: nothing waits and the hint is cleared.
    await app.click('[data-testid="approval-prompt"] button.btn--primary');
    await server.request('invoke', { id: other.id, key: 'approve' });
    const decisions = await received(sim, 'permission', 3);
    assert.deepEqual(decisions.slice(-2).map((d) => [d.sessionId, d.decision]).sort(), [[elsewhere, 'allow'], [onScreen, 'allow']].sort());
    await waitUrgency(win, false);
  });

  it('with details off, no text of the request is in any field of the notification, and its buttons still work', async () => {
    await app.click(byId('machine-strip'));
    await app.waitFor(shown('settings-notification-details'), 10000);
    assert.equal(await app.execute('return document.querySelector("[data-testid=settings-notification-details]").getAttribute("aria-checked")'), 'true');
    await app.click(byId('settings-notification-details'));
    const settingsFile = join(app.env.XDG_DATA_HOME, 'com.brindlex.tarvel', 'tarvel.json');
    await withTimeout(
      (async () => {
        while (JSON.parse(readFileSync(settingsFile, 'utf8')).notificationDetails !== false) await sleep(100);
      })(),
      5000,
      'the setting in the settings file',
    );
    const secret = 'cat /home/sam/secret-project/.ssh/id_rsa';
    const id = await localSession(sim, runnerId, 'Deploy the secret-project', [secret]);
    const note = await noteOf('the private notification', (n) => n.hints[THREAD_HINT] === id);
    assert.equal(note.summary, `Session ${id.slice(0, 8)} needs your approval`);
    assert.equal(note.body, 'Open Tarvel to see what it wants to run.');
    const everything = JSON.stringify(note);
    for (const word of ['id_rsa', 'secret-project', '/home/sam', 'Bash', 'Deploy']) assert.ok(!everything.includes(word), `${word} in ${everything}`);
    await server.request('invoke', { id: note.id, key: 'approve' });
    const decisions = await received(sim, 'permission', 4);
    assert.deepEqual([decisions.at(-1).sessionId, decisions.at(-1).decision], [id, 'allow']);

    await app.click(byId('settings-notification-details'));
    await withTimeout(
      (async () => {
        while (JSON.parse(readFileSync(settingsFile, 'utf8')).notificationDetails !== true) await sleep(100);
      })(),
      5000,
      'the setting back on',
    );
  });
});

describe('a real notification server without inline replies (dunst)', { timeout: 180000, skip: hasDunst ? false : 'dunst is not installed' }, () => {
  let sim;
  let app;
  let dunst;

  before(async () => {
    sim = await startSim({ scenario: 'basic' });
    app = await startApp({
      log: LOG,
      name: 'tarvel-attention-dunst',
      env: { TARVEL_SIM_HEARTBEAT_MS: '300', TARVEL_SIM_AGENTS: 'claude' },
      prepareHome: (sandbox) => writeSettings(sandbox, { serverUrl: sim.url }),
    });
    dunst = await startDunst(app, { label: 'Open' });
    await enrollWithToken(app, sim.url, TOKEN);
  });

  after(async () => {
    await dunst?.stop();
    await app?.stop();
    await sim?.stop();
  });

  it('shows the Inbox question with Open and no text field; Open shows the window', async () => {
    const dunstctl = dunst.ctl;
    await withTimeout(
      (async () => {
        while (dunstctl('count', 'displayed') === '0') await sleep(100);
      })(),
      20000,
      'dunst to display the Inbox question',
    );
    await app.invoke('shell:window.hide');
    await app.waitFor('return document.visibilityState === "hidden"', 5000);
    dunstctl('context');
    await withTimeout(
      (async () => {
        while (!dunst.menu().includes('#Open')) await sleep(100);
      })(),
      10000,
      'the context menu',
    );
    const menu = dunst.menu();
    // One entry: the click that opens, for the question; no Send without a text field.
    assert.match(menu.trim(), /^#Open \(Which region for staging\?\) \[\d+,default\]$/, menu);
    assert.doesNotMatch(menu, /Send|inline-reply/, menu);
    await withTimeout(
      (async () => {
        while (!(await app.invoke('shell:window.is_visible'))) await sleep(100);
      })(),
      10000,
      'the window shown by Open',
    );
    assert.ok(!app.logs().some((l) => l.includes('notify: send failed')));
    assert.deepEqual((await sim.control('received?kind=inboxAnswer')).received, []);
  });
});
