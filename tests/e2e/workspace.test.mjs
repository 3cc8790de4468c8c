// The window's page as a person meets it, against the simulated server: the first-run screen and
// its refusals, enrolling with a pasted token, the workspace and its layout, a place link from a
// second launch, the runner's trouble panels, re-enrolling, and enrolling through the browser
// sign-in (the stand-in browser follows the simulator's login page and launches the app with the
// tarvel://enroll link, as a desktop would). One app for the whole journey; screenshots of every
// screen in both palettes at both sizes, and axe-core on each.
import { after, before, describe, it } from 'node:test';
import assert from 'node:assert/strict';
import { join } from 'node:path';
import { defaultAppPath, repoRoot, sleep, startApp } from './lib/harness.mjs';
import { installWebLinkHandler } from './lib/desktop.mjs';
import { checkLook as checkView, screenshots, setWindowSize } from './lib/look.mjs';
import { startSim, writeSettings } from './lib/sim.mjs';
import { ACCEPTED_A11Y as ACCEPTED, hidden, shown, textOf, type } from './lib/page.mjs';

const LOG = process.env.TARVEL_E2E_LOG || undefined;
const TOKEN = 'enr_basic_token';


async function pressKey(app, init) {
  return app.execute('const e = new KeyboardEvent("keydown", { bubbles: true, cancelable: true, ...arguments[0] }); document.body.dispatchEvent(e); return e.defaultPrevented;', init);
}


const checkLook = (app, name) => checkView(app, name, ACCEPTED);

/** The focused element as "TAG:test id or text"; null while focus is on the body. */
const FOCUS = 'const el = document.activeElement; const focus = el && el !== document.body ? `${el.tagName}:${el.dataset.testid ?? el.textContent.trim()}` : null;';
const FOCUSED = `${FOCUS} return focus;`;
/** A script that turns true once focus is on `want` (as FOCUSED gives it). */
const landedOn = (want) => `${FOCUS} return focus === ${JSON.stringify(want)};`;

describe('the first-run screen and the workspace', { timeout: 300000 }, () => {
  let sim;
  let app;

  before(async () => {
    sim = await startSim({ scenario: 'basic', quiet: false });
    app = await startApp({
      log: LOG,
      name: 'tarvel-workspace',
      // The stand-in browser launches the app again with the link, as a desktop would.
      env: { TARVEL_SIM_HEARTBEAT_MS: '300', TARVEL_SIM_AGENTS: 'claude', TARVEL_SIM_APP: defaultAppPath() },
      prepareHome: (sandbox) => {
        writeSettings(sandbox, { serverUrl: sim.url });
        installWebLinkHandler(sandbox, { id: 'tarvel-sim-browser', name: 'Simulated browser', exec: `${process.execPath} ${join(repoRoot, 'tools', 'sim', 'browser.mjs')} %u` });
      },
    });
    await app.waitFor(shown('firstrun'), 20000);
  });

  after(async () => {
    await app?.stop();
    await sim?.stop();
  });

  it('a fresh machine shows the first-run screen with the server URL filled in', async () => {
    await app.waitFor(`return document.querySelector("[data-testid=firstrun-server]").value === ${JSON.stringify(sim.url)}`, 5000);
    assert.equal(await app.execute(textOf('.firstrun h1')), 'Set up this machine');
    assert.equal(await app.execute('return document.querySelector("[data-testid=firstrun-enroll-token]").disabled'), true);
    await checkLook(app, 'firstrun');
  });

  it('refuses bad input before anything is sent, and Ctrl+K does nothing here', async () => {
    assert.equal(await pressKey(app, { key: 'k', ctrlKey: true }), false);
    assert.equal(await app.execute(hidden('palette')), true);

    await type(app, 'firstrun-token', '   ');
    assert.equal(await app.execute('return document.querySelector("[data-testid=firstrun-enroll-token]").disabled'), true);

    for (const bad of ['ftp://example.com', '   ', 'not a url']) {
      await type(app, 'firstrun-server', bad);
      await type(app, 'firstrun-token', TOKEN);
      await app.click('[data-testid="firstrun-enroll-token"]');
      const error = await app.waitFor(textOf('[data-testid="firstrun-error"]'), 5000);
      assert.match(error, /^(Use an https:\/\/ URL|Enter a server URL\.|That doesn't look like a valid URL\.)/, bad);
      await app.click('[data-testid="firstrun-browser"]');
      await app.waitFor(`return document.querySelector('[data-testid="firstrun-error"]')?.textContent.trim() === ${JSON.stringify(error)} && !document.querySelector('[data-testid="firstrun-browser"]').disabled`, 5000);
    }
    assert.deepEqual((await sim.control('received?kind=enroll')).received, []);
    assert.deepEqual((await sim.control('received?kind=exchange')).received, []);
    assert.equal(await app.execute(shown('firstrun')), true);
  });

  it('enrolling with the pasted token shows the workspace and starts the runner', async () => {
    await type(app, 'firstrun-server', sim.url);
    await type(app, 'firstrun-token', `  ${TOKEN}  `);
    await app.click('[data-testid="firstrun-enroll-token"]');
    await app.waitFor(shown('workspace'), 20000);
    assert.equal((await app.invoke('runner_config')).enrolled, true);
    assert.equal(await app.invoke('runner_running'), true);
    // The runner's own reports reach the page: its heartbeats make it count as online.
    await app.waitFor('return document.querySelector("[data-testid=machine-strip]")?.textContent.includes("online")', 10000);
    assert.equal(await app.execute(hidden('runner-failed')), true);
    // A token enrollment carries no chat token; the server refuses the sync without one, and the
    // page gets a token through the runner by itself, so the one-more-step panel goes away.
    await app.waitFor(hidden('one-more-step'), 15000);
    // The first-run screen took the focus with it: it is on the workspace's first view now, the
    // chat, whose history replaces its empty state as it comes in.
    await app.waitFor(shown('chat-messages'), 10000);
    assert.equal(await app.waitFor(landedOn('TEXTAREA:chat-input'), 3000).catch(() => app.execute(FOCUSED)), true);
  });

  it('the workspace looks right and passes the accessibility check', async () => {
    await app.waitFor(textOf('[data-testid="workspace-titlebar"] h1'), 5000);
    await checkLook(app, 'workspace');
  });

  it('narrowing the window below 820 pixels closes the sidebar and widening opens it', async () => {
    await setWindowSize(app, 1280, 800);
    assert.equal(await app.execute(shown('sidebar')), true);
    await setWindowSize(app, 800, 700);
    await app.waitFor(hidden('sidebar'), 3000);
    assert.equal(await app.execute(shown('topbar')), true);
    assert.equal(await app.execute(hidden('workspace-titlebar')), true);
    await app.click('[data-testid="sidebar-toggle"]');
    await app.waitFor(shown('sidebar'), 3000);
    await setWindowSize(app, 1280, 800);
    await app.waitFor(shown('sidebar'), 3000);
    assert.equal(await app.execute(shown('workspace-titlebar')), true);
  });

  it('a second launch with a place link opens that machine, and a bad link shows its banner', async () => {
    const run = await app.launchAgain(['tarvel://open/runners/r_build']);
    assert.equal(run.code, 0, run.stderr);
    await app.waitFor('return document.querySelector("[data-testid=content]")?.dataset.place === "machine"', 10000);
    assert.equal(await app.execute(textOf('[data-testid="workspace-titlebar"] h1')), 'build-box');

    await app.launchAgain(['tarvel://open/nope']);
    assert.equal(await app.waitFor(textOf('[data-testid="link-banner"] .banner__text'), 10000), "That link couldn't be opened.");
    assert.equal(await app.execute('return document.querySelector("[data-testid=content]").dataset.place'), 'machine');
    await app.click('[data-testid="link-banner"] button');
    await app.waitFor(hidden('link-banner'), 3000);
  });

  it('a hidden window is hidden to the page: it draws no frames and reads only what the tray needs; shown, it catches up at once', async () => {
    // On the machine page: its job list, the titles and other machines' sessions are read only
    // for the window; the tray and the notifications follow this machine's runner, whose
    // heartbeats go on, and the Inbox, whose new questions are notified.
    assert.equal(await app.execute('return document.querySelector("[data-testid=content]").dataset.place'), 'machine');
    await app.execute(`const w = (window.__idle = { frames: 0 });
      const frame = () => { w.frames++; requestAnimationFrame(frame); };
      requestAnimationFrame(frame);`);
    await app.invoke('hide_window');
    let shownAt;
    try {
      await app.waitFor('return document.visibilityState === "hidden"', 5000);
      await app.execute('window.__idle.frames = 0;');
      const hiddenAt = sim.mark();
      // Longer than the Inbox poll's 15 s, which goes on, and the titles' and sessions' periods, which rest.
      await sleep(16000);
      const whileHidden = sim.requests(hiddenAt);
      assert.equal(await app.execute('return window.__idle.frames;'), 0, 'animation frames while hidden');
      assert.ok(whileHidden.filter((r) => r === 'POST /api/runner/heartbeat').length >= 2, `the runner's heartbeats go on: ${whileHidden}`);
      const viewOnly = (r) => r === 'GET /api/sessions' || r === 'GET /api/runners' || r.startsWith('GET /api/runners/r_build/jobs');
      assert.deepEqual(whileHidden.filter(viewOnly), [], 'view-only reads while hidden');
      const operations = sim.operations(hiddenAt);
      assert.ok(operations.includes('inbox'), `the Inbox is read while hidden: ${operations}`);
      assert.deepEqual(operations.filter((op) => op !== 'inbox'), [], 'no other GraphQL read while hidden');
    } finally {
      shownAt = sim.mark();
      await app.invoke('show_window');
    }
    await app.waitFor('return document.visibilityState === "visible"', 5000);
    // The sessions, the titles and the job list are read again at once, not at their next tick.
    const caughtUp = () => {
      const seen = sim.requests(shownAt);
      return seen.includes('GET /api/sessions') && sim.operations(shownAt).includes('conversationMeta') && seen.includes('GET /api/runners/r_build/jobs');
    };
    const deadline = Date.now() + 3000;
    while (!caughtUp() && Date.now() < deadline) await sleep(100);
    assert.ok(caughtUp(), `read at once when shown: ${sim.requests(shownAt)} (${sim.operations(shownAt)})`);
    await app.waitFor('return window.__idle.frames > 0', 5000);
  });

  it('two failed heartbeats show the server-unreachable panel and a good one hides it', async () => {
    await sim.control('faults', { heartbeat: '500' });
    await app.waitFor(shown('server-unreachable'), 10000);
    await screenshots(app, 'server-unreachable', { sizes: [{ name: 'wide', width: 1280, height: 800 }] });
    await sim.control('faults', { heartbeat: 'ok' });
    await app.waitFor(hidden('server-unreachable'), 10000);
  });

  it('a refused heartbeat shows the enrollment-rejected panel; Re-enroll returns to the first-run screen', async () => {
    await sim.control('faults', { heartbeat: '401' });
    await app.waitFor(shown('enrollment-rejected'), 10000);
    assert.match(await app.execute(textOf('[data-testid="enrollment-rejected"]')), /asked the server and was turned away/);
    await checkLook(app, 'enrollment-rejected');
    await app.click('[data-testid="enrollment-rejected"] button');
    await app.waitFor(shown('firstrun'), 10000);
    assert.equal(await app.execute('return document.querySelector("[data-testid=firstrun-server]").value'), sim.url);
    assert.equal((await app.invoke('runner_config')).enrolled, false);
    await sim.control('faults', { heartbeat: 'ok' });
  });

  it('a forged enrollment link writes nothing', async () => {
    await app.launchAgain(['tarvel://enroll?code=forged&state=forged']);
    assert.equal(await app.execute(shown('firstrun')), true);
    assert.equal((await app.invoke('runner_config')).enrolled, false);
  });

  it('enrolling through the browser sign-in shows the workspace, signed in to chat', async () => {
    await app.click('[data-testid="firstrun-browser"]');
    await app.waitFor(shown('workspace'), 30000);
    const config = await app.invoke('runner_config');
    assert.equal(config.enrolled, true);
    assert.equal(config.server, sim.url);
    const exchanges = (await sim.control('received?kind=exchange')).received;
    assert.equal(exchanges.length, 1, JSON.stringify(exchanges));
    // The exchange answered a chat token: no step is left.
    await app.waitFor(hidden('one-more-step'), 10000);
    assert.equal(await app.invoke('runner_running'), true);
    // The place shown before re-enrolling is shown again (the machine a link opened): focus is on its heading.
    assert.equal(await app.execute('return document.querySelector("[data-testid=content]").dataset.place'), 'machine');
    assert.equal(await app.waitFor(landedOn('H1:build-box'), 3000).catch(() => app.execute(FOCUSED)), true);
  });

  it('the palette opens with Ctrl+K, filters, moves with the arrows, opens a machine with Enter, and Escape returns focus', async () => {
    await app.waitFor('return [...document.querySelectorAll("[data-testid=fleet-row]")].some((r) => r.textContent.includes("build-box"))', 15000);
    await app.execute('document.querySelector(".ask-tarvel").setAttribute("data-e2e-focus", "1"); document.querySelector(".ask-tarvel").focus();');
    assert.equal(await app.execute('const e = new KeyboardEvent("keydown", { key: "k", ctrlKey: true, bubbles: true, cancelable: true }); document.activeElement.dispatchEvent(e); return e.defaultPrevented;'), true);
    await app.waitFor('return document.activeElement?.getAttribute("role") === "combobox"', 3000);

    await type(app, 'palette-input', 'offline');
    assert.deepEqual(await app.execute('return [...document.querySelectorAll("[data-testid=palette-row] .palette__title")].map((e) => e.textContent)'), ['retired-mac']);
    await type(app, 'palette-input', 'zzz-nothing');
    assert.equal(await app.execute(textOf('.palette__empty')), 'Nothing matches.');

    await type(app, 'palette-input', 'build-box');
    const ids = await app.execute('return [...document.querySelectorAll("[data-testid=palette-row]")].map((e) => e.id)');
    const target = ids.indexOf('pal-machine:r_build');
    assert.ok(target > 0, `the machine is listed after the sessions on it: ${JSON.stringify(ids)}`);
    const key = (k) => app.execute('document.activeElement.dispatchEvent(new KeyboardEvent("keydown", { key: arguments[0], bubbles: true, cancelable: true }));', k);
    for (let i = 0; i < target; i++) await key('ArrowDown');
    assert.equal(await app.execute('return document.activeElement.getAttribute("aria-activedescendant")'), 'pal-machine:r_build');
    await key('Enter');
    await app.waitFor(hidden('palette'), 3000);
    await app.waitFor('return document.querySelector("[data-testid=content]")?.dataset.place === "machine"', 3000);
    assert.equal(await app.execute(textOf('[data-testid="workspace-titlebar"] h1')), 'build-box');

    const open = () => app.execute('document.activeElement.dispatchEvent(new KeyboardEvent("keydown", { key: "K", metaKey: true, bubbles: true, cancelable: true }));');
    await app.execute('document.querySelector(".ask-tarvel").focus();');
    await open();
    await app.waitFor(shown('palette'), 3000);
    await key('Escape');
    await app.waitFor(hidden('palette'), 3000);
    assert.equal(await app.execute('return document.activeElement?.getAttribute("data-e2e-focus")'), '1');
    await open();
    await app.waitFor(shown('palette'), 3000);
    await checkLook(app, 'palette');
    await key('Escape');
    await app.waitFor(hidden('palette'), 3000);
    // The palette's Escape stays in the palette: the machine page is still open.
    assert.equal(await app.execute('return document.querySelector("[data-testid=content]").dataset.place'), 'machine');
  });

  // [query, the entry chosen, where focus goes: the new view's heading]
  const destinations = [
    ['build-box', 'pal-machine:r_build', 'H1:build-box'],
    ['host tools', 'pal-page:settings:tools', 'H2:Host tools'],
    ['flaky upload', 'pal-thread:s_live', 'H2:Fix the flaky upload test'],
    ['inbox', 'pal-page:inbox', 'H2:Inbox'],
  ];
  for (const [query, entry, heading] of destinations) {
    it(`choosing "${entry}" in the palette with Enter puts focus on ${heading}`, async () => {
      const key = (k) => app.execute('document.activeElement.dispatchEvent(new KeyboardEvent("keydown", { key: arguments[0], bubbles: true, cancelable: true }));', k);
      await app.execute('document.querySelector(".ask-tarvel").focus();');
      await app.execute('document.activeElement.dispatchEvent(new KeyboardEvent("keydown", { key: "k", ctrlKey: true, bubbles: true, cancelable: true }));');
      await app.waitFor('return document.activeElement?.getAttribute("role") === "combobox"', 3000);
      await type(app, 'palette-input', query);
      const ids = await app.execute('return [...document.querySelectorAll("[data-testid=palette-row]")].map((e) => e.id)');
      assert.ok(ids.includes(entry), `${entry} is among ${JSON.stringify(ids)}`);
      for (let i = 0; i < ids.indexOf(entry); i++) await key('ArrowDown');
      await key('Enter');
      await app.waitFor(hidden('palette'), 3000);
      assert.equal(await app.waitFor(landedOn(heading), 3000).catch(() => app.execute(FOCUSED)), true);
    });
  }

  it('the quick new session starts a session on the machine in scope and selects its thread', async () => {
    await app.execute('const s = document.querySelector("[data-testid=runner-scope-picker]"); s.value = "r_build"; s.dispatchEvent(new Event("change", { bubbles: true }));');
    await app.waitFor(`return document.querySelector('[data-testid="scoped-new-session-open"]')?.textContent.includes('New session on build-box')`, 3000);
    await app.click('[data-testid="scoped-new-session-open"]');
    await app.waitFor('return document.activeElement?.dataset.testid === "scoped-new-session-task"', 3000);
    await type(app, 'scoped-new-session-task', 'Tidy the upload module');
    await app.execute('document.activeElement.dispatchEvent(new KeyboardEvent("keydown", { key: "Enter", bubbles: true, cancelable: true }));');
    const created = await (async () => {
      for (const end = Date.now() + 10000; Date.now() < end; await new Promise((r) => setTimeout(r, 100))) {
        const got = (await sim.control('received?kind=sessionCreate')).received;
        if (got.length > 0) return got.at(-1);
      }
      throw new Error('no session was created');
    })();
    assert.equal(created.body.runnerId, 'r_build');
    assert.equal(created.body.task, 'Tidy the upload module');
    assert.equal(created.body.harness, undefined);
    await app.waitFor(`return document.querySelector('[data-testid="thread-item"][data-thread="${created.sessionId}"]')?.classList.contains('selected')`, 10000);
    assert.equal(await app.execute(hidden('scoped-new-session-task')), true);
    // The scope is kept in the settings file.
    const settings = await app.execute(async () => (await window.__tarvelDebug.openStore('tarvel.json')).get('scopedRunnerId'));
    assert.equal(settings, 'r_build');
  });

  it('a session that asks permission moves to the top with "needs you" and shows under Needs attention', async () => {
    await app.execute('const s = document.querySelector("[data-testid=runner-scope-picker]"); s.value = ""; s.dispatchEvent(new Event("change", { bubbles: true }));');
    const { job } = await sim.control('jobs', {
      runnerId: 'r_build', kind: 'session', payload: { task: 'Run the release checks', repo: 'brindlex/api' }, started: true,
      script: [{ after: 200, event: { type: 'permission:request', payload: { requestId: 'e2e-perm', tool: 'Bash', detail: 'npm run release:check' } } }],
    });
    await app.waitFor(`const first = document.querySelector('[data-testid="thread-item"]'); return first?.dataset.thread === ${JSON.stringify(job.id)} && first.textContent.includes('needs you');`, 20000);
    assert.match(await app.execute(textOf('[aria-label="Needs attention"]')), /Run the release checks/);
    await checkLook(app, 'workspace-attention');
  });

  it('a long palette draws the rows in view, scrolls itself, and the arrows reach the last row', async () => {
    for (let i = 0; i < 60; i++) {
      await sim.control('jobs', { runnerId: 'r_build', kind: 'session', payload: { task: `Palette filler ${String(i).padStart(2, '0')}` }, started: true });
    }
    await app.waitFor('return [...document.querySelectorAll("[data-testid=thread-item]")].filter((t) => t.textContent.includes("Palette filler")).length === 60', 20000);
    await app.execute('document.querySelector(".ask-tarvel").focus(); document.activeElement.dispatchEvent(new KeyboardEvent("keydown", { key: "k", ctrlKey: true, bubbles: true, cancelable: true }));');
    await app.waitFor(shown('palette'), 3000);
    const total = Number((await app.execute(textOf('.palette [role=status]'))).split(' ')[0]);
    const layout = () => app.execute(`const list = document.querySelector('#palette-list'); const box = list.getBoundingClientRect();
      const active = document.getElementById(document.querySelector('[data-testid=palette-input]').getAttribute('aria-activedescendant'));
      const row = active?.getBoundingClientRect();
      return { drawn: list.querySelectorAll('[role=option]').length, scrolls: list.scrollHeight > list.clientHeight,
        inside: !!row && row.top >= box.top - 1 && row.bottom <= box.bottom + 1, fits: box.bottom <= document.querySelector('.palette').getBoundingClientRect().bottom,
        posinset: active && Number(active.getAttribute('aria-posinset')) };`);
    const first = await layout();
    assert.ok(total > 60, `destinations: ${total}`);
    assert.ok(first.drawn < total, `rows drawn: ${first.drawn} of ${total}`);
    assert.equal(first.scrolls, true);
    assert.equal(first.fits, true);
    for (let i = 1; i < total; i++) await app.execute('document.activeElement.dispatchEvent(new KeyboardEvent("keydown", { key: "ArrowDown", bubbles: true, cancelable: true }));');
    const last = await layout();
    assert.deepEqual([last.posinset, last.inside], [total, true]);
    await app.execute('document.activeElement.dispatchEvent(new KeyboardEvent("keydown", { key: "Escape", bubbles: true, cancelable: true }));');
    await app.waitFor(hidden('palette'), 3000);
  });
});
