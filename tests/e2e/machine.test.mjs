// The machine page against the simulated server, in the real web view: another machine's page
// (start a session in a folder chosen through its folder browser, sign its agent in with the link
// and the pasted code, change its gate default, kill a running job), a command to an offline
// machine that expires, and this machine's page (the folder picker opens the native folder dialog,
// driven under Xvfb with xdotool; stored conversations opened in the session view, and one that
// already runs as a session switches to it). Screenshots and axe-core on both pages. One app start.
import { after, before, describe, it } from 'node:test';
import assert from 'node:assert/strict';
import { execFile } from 'node:child_process';
import { mkdirSync, mkdtempSync, readFileSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { promisify } from 'node:util';
import { repoRoot, startApp } from './lib/harness.mjs';
import { checkLook, screenshots } from './lib/look.mjs';
import { ACCEPTED_A11Y, byId, enrollWithToken, hidden, shown, textOf, type } from './lib/page.mjs';
import { startSim, writeSettings } from './lib/sim.mjs';

const run = promisify(execFile);
const LOG = process.env.TARVEL_E2E_LOG || undefined;
const TOKEN = 'enr_basic_token';
const MANY = 5000;
const EXPIRED = 'That machine did not pick the request up in time — it is probably offline. Check it is running and try again.';

async function received(sim, kind, count, timeout = 10000) {
  for (const end = Date.now() + timeout; Date.now() < end; await new Promise((r) => setTimeout(r, 100))) {
    const got = (await sim.control(`received?kind=${kind}`)).received;
    if (got.length >= count) return got;
  }
  throw new Error(`the simulator did not receive ${count} ${kind}`);
}

/** Chooses an option of a select the way a person does: its value changes and a change event follows. */
const choose = (app, testId, value) =>
  app.execute(
    'const [id, value] = arguments; const el = document.querySelector(`[data-testid="${id}"]`); el.value = value; el.dispatchEvent(new Event("change", { bubbles: true }));',
    testId,
    value,
  );

/** Records every label a button shows from now on (a quick action may be over before a look). */
const watchLabels = (app, testId) =>
  app.execute(
    'const el = document.querySelector(`[data-testid="${arguments[0]}"]`); window.__labels = []; window.__labelWatch?.disconnect(); window.__labelWatch = new MutationObserver(() => window.__labels.push(el.textContent)); window.__labelWatch.observe(el, { childList: true, characterData: true, subtree: true });',
    testId,
  );
const seenLabels = (app) => app.execute('window.__labelWatch.disconnect(); return window.__labels;');

const text = (app, testId) => app.execute(textOf(byId(testId)));

/** The activity row of this id: its text and whether it has a kill control, and which. */
const activityRow = (app, id) =>
  app.execute(
    'const row = document.querySelector(`[data-testid="activity-row"][data-id="${arguments[0]}"]`); if (!row) return null; return { text: row.textContent, kill: row.querySelector("[data-testid=activity-kill]")?.textContent ?? null, killing: row.querySelector("[data-testid=activity-killing]")?.textContent ?? null, status: row.querySelector(".mp-row__status")?.dataset.status ?? null };',
    id,
  );

/** Runs xdotool on the app's display. */
const xdotool = (app, ...args) => run('xdotool', args, { env: { ...process.env, DISPLAY: app.env.DISPLAY }, timeout: 10000 });

/** Waits for a window with this exact title on the app's display; resolves with its id. */
async function windowNamed(app, title, timeout = 15000) {
  for (const end = Date.now() + timeout; Date.now() < end; await new Promise((r) => setTimeout(r, 200))) {
    try {
      const { stdout } = await xdotool(app, 'search', '--name', `^${title}$`);
      const id = stdout.trim().split('\n').filter(Boolean).at(-1);
      if (id) return id;
    } catch {
      // xdotool search exits 1 while nothing matches
    }
  }
  throw new Error(`no window titled ${title} appeared`);
}

const openMachine = async (app, name) => {
  await app.waitFor(`return [...document.querySelectorAll("[data-testid=fleet-row]")].some((r) => r.textContent.includes(${JSON.stringify(name)}))`, 20000);
  await app.execute('[...document.querySelectorAll("[data-testid=fleet-row]")].find((r) => r.textContent.includes(arguments[0])).click();', name);
  await app.waitFor(`return document.querySelector(".mp-header__name")?.textContent === ${JSON.stringify(name)}`, 5000);
};

/** This machine is the first of the fleet. The list is redrawn as the lists change, so the row is found at the click. */
const openThisMachine = async (app) => {
  await app.waitFor('const row = document.querySelector("[data-testid=fleet-row]"); if (row) row.click(); return !!document.querySelector("[data-testid=conversations]");', 5000);
};

describe('the machine page', { timeout: 400000 }, () => {
  let sim;
  let app;
  let folders;

  before(async () => {
    // The basic world, with a folder of thousands of folders on build-box.
    const world = JSON.parse(readFileSync(join(repoRoot, 'tools', 'sim', 'scenarios', 'basic.json'), 'utf8'));
    const fs = world.runners.find((r) => r.id === 'r_build').fs;
    fs['/home/sam'].push('many');
    fs['/home/sam/many'] = Array.from({ length: MANY }, (_, i) => `folder-${String(i).padStart(4, '0')}`);
    const scenarioFile = join(mkdtempSync(join(tmpdir(), 'tarvel-machine-')), 'scenario.json');
    writeFileSync(scenarioFile, JSON.stringify(world));
    sim = await startSim({ scenarioFile });
    // The app's environment is read after prepareHome, which names the conversations file.
    const env = { TARVEL_SIM_HEARTBEAT_MS: '300', TARVEL_SIM_AGENTS: 'claude' };
    app = await startApp({
      log: LOG,
      name: 'tarvel-machine',
      env,
      prepareHome: (sandbox) => {
        writeSettings(sandbox, { serverUrl: sim.url });
        // This machine's stored conversations: the simulator's, plus one that build-box's live
        // session already runs.
        const store = JSON.parse(readFileSync(join(repoRoot, 'tools', 'sim', 'fixtures', 'native-sessions.json'), 'utf8'));
        store.conversations.push({
          id: 'native-live-1', harness: 'claude', title: 'Fix the flaky upload test (terminal)', cwd: '/home/sam/src/api',
          createdAt: Date.now() - 30 * 3600_000, updatedAt: Date.now() - 26 * 3600_000, live: true, store: 'tarvel', events: [],
        });
        const file = join(sandbox.HOME, 'native-store.json');
        writeFileSync(file, JSON.stringify(store));
        env.TARVEL_SIM_NATIVE_STORE = file;
        // xdotool types ASCII only into the dialog; other characters are covered by the folder browser.
        folders = join(sandbox.HOME, `work "quoted" dir`);
        mkdirSync(join(folders, 'api'), { recursive: true });
      },
    });
    await enrollWithToken(app, sim.url, TOKEN);
  });

  after(async () => {
    await app?.stop();
    await sim?.stop();
  });

  it("another machine's page shows who it is, its controls and its activity, in both palettes", async () => {
    await openMachine(app, 'build-box');
    assert.match(await app.execute(textOf('.mp-header')), /build-box\s*online\s*linux-x86_64/);
    assert.match(await app.execute(textOf('.mp-header__meta')), /runner v1\.42\.0/);
    assert.equal(await app.execute(shown('remote-machine-controls')), true);
    assert.equal(await text(app, 'rmc-auth'), 'not checked');
    // Only Claude is installed there: no agent picker.
    assert.equal(await app.execute(hidden('new-session-harness')), true);
    await app.waitFor('return !!document.querySelector(\'[data-testid="activity-row"][data-id="j_code"]\')', 15000);
    const code = await activityRow(app, 'j_code');
    assert.match(code.text, /^code\s*Bump the Stripe SDK\s*running\s*5m/);
    assert.deepEqual([code.kill, code.killing, code.status], ['Kill', null, 'running']);
    assert.match((await activityRow(app, 'j_done')).text, /npm run nightly/);
    assert.equal((await activityRow(app, 'j_done')).kill, null);
    assert.equal(await app.waitFor(textOf('[data-testid="rmc-gate"] option:checked'), 5000), 'Workspace default');
    assert.equal(await app.execute(textOf('[data-testid="rmc-effort"] option:checked')), 'high');
    await checkLook(app, 'machine-other', ACCEPTED_A11Y);
    // The lower half: controls, session defaults and activity.
    await app.execute('document.querySelector("[data-testid=remote-machine-controls]").scrollIntoView({ block: "start" })');
    await screenshots(app, 'machine-other-lower', { sizes: [{ name: 'wide', width: 1280, height: 800 }] });
  });

  it('the activity filter shows only sessions or only jobs', async () => {
    await app.click('[data-filter="jobs"]');
    const jobs = await app.execute('return [...document.querySelectorAll("[data-testid=activity-row]")].map((r) => r.dataset.session)');
    assert.ok(jobs.length >= 2 && jobs.every((s) => s === 'false'), JSON.stringify(jobs));
    await app.click('[data-filter="sessions"]');
    const ids = await app.execute('return [...document.querySelectorAll("[data-testid=activity-row]")].map((r) => r.dataset.id)');
    assert.ok(ids.includes('s_live') && !ids.includes('j_code'), JSON.stringify(ids));
    await app.click('[data-filter="all"]');
  });

  it('starts a session there in a folder chosen through its folder browser', async () => {
    await type(app, 'new-session-task', 'List the API routes');
    await app.click(byId('folder-choose'));
    await app.waitFor(`return document.querySelector('[data-testid="folder-here"]')?.textContent === "/home/sam"`, 15000);
    assert.equal(await app.execute('return document.querySelector(\'[data-testid="folder-entry-.cache"]\').classList.contains("hidden-dir")'), true);
    await app.click(byId('folder-entry-src'));
    await app.waitFor(`return document.querySelector('[data-testid="folder-here"]')?.textContent === "/home/sam/src"`, 15000);
    await app.click(byId('folder-up'));
    await app.waitFor(`return document.querySelector('[data-testid="folder-here"]')?.textContent === "/home/sam"`, 15000);
    await type(app, 'folder-path', ' /home/sam/src/api ');
    await app.click(byId('folder-go'));
    await app.waitFor(`return document.querySelector('[data-testid="folder-here"]')?.textContent === "/home/sam/src/api"`, 15000);
    assert.equal(await app.execute(textOf('.fp__empty')), 'No folders in here.');
    await app.click(byId('folder-use'));
    await app.waitFor(hidden('folder-use'), 3000);
    assert.equal(await text(app, 'folder-chosen'), '/home/sam/src/api');
    await choose(app, 'new-session-gate', 'plan');
    await app.click(byId('new-session-start'));
    const [created] = await received(sim, 'sessionCreate', 1);
    assert.equal(created.body.cwd, '/home/sam/src/api');
    assert.equal(created.body.permissionMode, 'plan');
    assert.equal(created.body.runnerId, 'r_build');
    assert.equal('harness' in created.body, false);
    // The new session opens once the lists know it.
    await app.waitFor(shown('session-view'), 15000);
    await app.waitFor('return /List the API routes/.test(document.querySelector(".sv-header__title")?.textContent)', 15000);
  });

  it('a folder that cannot be listed shows its message, and a path with spaces, quotes and accents is sent as chosen', async () => {
    await openMachine(app, 'build-box');
    await type(app, 'new-session-task', 'Second task');
    await app.click(byId('folder-choose'));
    await app.waitFor(shown('folder-path'), 15000);
    const odd = `/home/sam/My "quoted" café — ü`;
    await type(app, 'folder-path', odd);
    await app.click(byId('folder-go'));
    const error = await app.waitFor(textOf(byId('folder-error')), 15000);
    assert.match(error, /^cannot list \/home\/sam\/My "quoted" café — ü/);
    await app.click(byId('folder-use'));
    assert.equal(await text(app, 'folder-chosen'), odd);
    await app.click(byId('new-session-start'));
    const creates = await received(sim, 'sessionCreate', 2);
    assert.equal(creates[1].body.cwd, odd);
    assert.equal('permissionMode' in creates[1].body, false);
  });

  it('a folder of thousands of folders lists and stays responsive', async () => {
    // Starting the session opened it: back to the machine, with a new form.
    await openMachine(app, 'build-box');
    await app.click(byId('folder-choose'));
    await app.waitFor(shown('folder-path'), 15000);
    await type(app, 'folder-path', '/home/sam/many');
    const asked = Date.now();
    await app.click(byId('folder-go'));
    await app.waitFor(`return document.querySelector(".fp__entries")?.scrollHeight >= ${MANY * 28}`, 20000);
    const listed = Date.now() - asked;
    // Only the entries in view are drawn.
    assert.ok(await app.execute('return document.querySelectorAll(".fp-entry").length') < 60);
    await app.execute('document.querySelector("[data-testid=folder-picker]").scrollIntoView({ block: "center" })');
    await screenshots(app, 'machine-folder-browser', { sizes: [{ name: 'wide', width: 1280, height: 800 }] });
    // The page answers at once: scrolled to the end, the last entry is there within a few frames.
    const last = `folder-entry-folder-${String(MANY - 1).padStart(4, '0')}`;
    const took = await app.executeAsync(
      'const [id, done] = arguments; const list = document.querySelector(".fp__entries"); const t = performance.now(); list.scrollTop = list.scrollHeight;' +
        'const look = () => (document.querySelector(`[data-testid="${id}"]`) ? done(performance.now() - t) : setTimeout(look, 1)); look();',
      last,
    );
    console.log(`folder of ${MANY}: listed and drawn in ${listed} ms (one command round trip included); the end in view after ${Math.round(took)} ms`);
    assert.ok(took < 1000, `scrolling to the end took ${took} ms`);
    await app.click(byId(last));
    await app.waitFor(`return document.querySelector('[data-testid="folder-error"]')?.textContent.startsWith("cannot list /home/sam/many/folder-${String(MANY - 1).padStart(4, '0')}")`, 15000);
    await app.click(byId('folder-up'));
    await app.waitFor(`return document.querySelector('[data-testid="folder-here"]')?.textContent === "/home/sam"`, 15000);
    await app.click('.fp__actions .btn:not(.btn--primary)');
    await app.waitFor(hidden('folder-path'), 3000);
  });

  it("signs build-box's agent in with the link and a pasted code", async () => {
    await openMachine(app, 'build-box');
    await app.waitFor(shown('rmc-check'), 5000);
    await watchLabels(app, 'rmc-check');
    await app.click(byId('rmc-check'));
    await app.waitFor(`return document.querySelector('[data-testid="rmc-note"]').textContent === "Claude is not signed in on that machine."`, 15000).catch(async (err) => {
      err.message += ` (note: ${await text(app, 'rmc-note')}; error: ${await text(app, 'rmc-error')})`;
      throw err;
    });
    assert.deepEqual(await seenLabels(app), ['Checking…', 'Check']);
    assert.equal(await text(app, 'rmc-auth'), 'signed out');
    await app.click(byId('rmc-signin'));
    await app.waitFor(shown('rmc-login'), 15000);
    assert.equal(await text(app, 'rmc-note'), 'Open the link, approve it, then paste the code below.');
    assert.equal(await app.execute('return document.querySelector("[data-testid=rmc-submit]").disabled'), true);
    const url = await app.execute('return document.querySelector("[data-testid=rmc-login]").href');
    const code = /<code id="code">([^<]+)<\/code>/.exec(await (await fetch(url)).text())?.[1];
    assert.ok(code, 'the sign-in page shows a code');
    await type(app, 'rmc-code', code);
    await app.click(byId('rmc-submit'));
    await app.waitFor(`return /^Signed in as .+\\.$/.test(document.querySelector('[data-testid="rmc-note"]').textContent)`, 15000);
    assert.equal(await text(app, 'rmc-auth'), 'signed in');
    assert.equal(await app.execute(hidden('rmc-login')), true);
  });

  it("changes build-box's permission gate default", async () => {
    await choose(app, 'rmc-gate', 'acceptEdits');
    const [saved] = await received(sim, 'sessionDefaults', 1);
    assert.match(JSON.stringify(saved), /acceptEdits/);
    await app.waitFor(`return document.querySelector('[data-testid="rmc-gate"] option:checked').value === "acceptEdits"`, 5000);
    assert.equal(await app.execute(hidden('rmc-defaults-error')), true);
  });

  it('kills a running job: "Killing…" until it is cancelled, then no kill control', async () => {
    await app.click('[data-testid="activity-row"][data-id="j_code"] [data-testid="activity-kill"]');
    assert.equal((await activityRow(app, 'j_code')).killing, 'Killing…');
    await received(sim, 'kill', 1);
    await app.waitFor('return document.querySelector(\'[data-testid="activity-row"][data-id="j_code"] .mp-row__status\')?.dataset.status === "cancelled"', 20000);
    const row = await activityRow(app, 'j_code');
    assert.equal(row.kill, null);
    assert.equal(row.killing, null);
  });

  it('a command for an offline machine expires and shows its message', async () => {
    await sim.control('reset', { commandTtlMs: 300 });
    await openMachine(app, 'retired-mac');
    assert.match(await app.execute(textOf('.mp-header')), /offline/);
    await app.waitFor(shown('rmc-update'), 5000);
    await watchLabels(app, 'rmc-update');
    await app.click(byId('rmc-update'));
    assert.equal(await app.waitFor(textOf(byId('rmc-error')), 15000), EXPIRED);
    assert.deepEqual(await seenLabels(app), ['Updating…', 'Update now']);
    assert.equal(await text(app, 'rmc-note'), '');
    assert.equal(await app.execute('return document.querySelector("[data-testid=rmc-update]").disabled'), false);
  });

  it("this machine's page: the folder picker opens the native folder dialog", async () => {
    await openThisMachine(app);
    assert.equal(await app.execute(shown('remote-machine-controls')), false);
    assert.match(await app.execute(textOf('.mp-header')), /Machine settings →/);
    await app.click(byId('folder-choose'));
    const dialog = await windowNamed(app, "Choose the session's folder");
    // No window manager runs under Xvfb: the dialog gets the keyboard focus directly, and the keys
    // go through XTEST as a person's would. The dialog opens on "Recent", where no folder can be
    // chosen: Alt+Home goes to the home folder, Ctrl+L opens the location entry for a typed path.
    await xdotool(app, 'windowfocus', '--sync', dialog);
    await xdotool(app, 'key', 'alt+Home');
    await xdotool(app, 'key', 'ctrl+l');
    await xdotool(app, 'type', '--delay', '5', join(folders, 'api'));
    await xdotool(app, 'key', 'Return');
    const chosen = `return document.querySelector('[data-testid="folder-chosen"]')?.textContent === ${JSON.stringify(join(folders, 'api'))}`;
    await app.waitFor(chosen, 15000);
    assert.equal(await app.execute(hidden('folder-path')), true);
  });

  it("lists this machine's stored conversations and opens one in the session view", async () => {
    await app.waitFor('return document.querySelectorAll("[data-testid=conversation-row]").length > 0', 20000);
    const titles = await app.execute('return [...document.querySelectorAll("[data-testid=conversation-row] .mp-row__title")].map((e) => e.textContent)');
    assert.ok(titles.includes('Tighten the upload retry logic'), JSON.stringify(titles));
    const live = await app.execute('return document.querySelector(\'[data-testid="conversation-row"][data-id="native-live-1"]\').textContent');
    assert.match(live, /open elsewhere/);
    assert.match(live, /Tarvel/);
    assert.match(live, /…\/src\/api/);
    assert.match(live, /1d$/);
    await checkLook(app, 'machine-this', ACCEPTED_A11Y);
    // The folder chosen in the native dialog, with a long path.
    await app.execute('document.querySelector("[data-testid=machine-page]").scrollIntoView({ block: "start" })');
    await screenshots(app, 'machine-this-folder', { sizes: [{ name: 'small', width: 700, height: 700 }] });

    await type(app, 'conversations-search', 'zzz-nothing');
    await app.waitFor(`return document.querySelector(".conv .mp-empty")?.textContent === "Nothing matches that."`, 5000);
    await type(app, 'conversations-search', '');
    await app.waitFor('return document.querySelectorAll("[data-testid=conversation-row]").length > 1', 5000);

    await app.click('[data-testid="conversation-row"][data-id="7f3c2a10-1b2c-4d5e-8f90-a1b2c3d4e5f6"]');
    await app.waitFor(shown('session-view'), 15000);
    assert.equal(await app.execute(textOf('.sv-header__title')), 'Tighten the upload retry logic');
    assert.match(await app.execute(textOf('[data-testid="transcript"]')), /src\/upload\.ts/);
  });

  it('a conversation that already runs as a session switches to that session', async () => {
    await openThisMachine(app);
    await app.waitFor('return !!document.querySelector(\'[data-testid="conversation-row"][data-id="native-live-1"]\')', 20000);
    await app.click('[data-testid="conversation-row"][data-id="native-live-1"]');
    await app.waitFor(shown('session-view'), 15000);
    assert.equal(await app.execute(textOf('.sv-header__title')), 'Fix the flaky upload test');
  });
});
