// One person's first afternoon with Tarvel, start to end, on one app: a fresh HOME enrolled with
// the printed token against the demo world; this machine's runner online and a job streaming; the
// waiting session approved from its desktop notification; a reply; the Inbox question answered;
// the chat streaming its answer; a session started on another machine; the theme switched;
// launch at login on; and the update installed, the program coming back as the new version. The
// program runs from an updatable installation (<root>/current -> 0.23.0) so that the update is a
// real one; every screen it passes through is checked for accessibility.
//
// With TARVEL_GUIDE_PICTURES=<folder> (`make screenshots`) it also leaves the pictures of
// docs/guide.md there.
import { after, before, describe, it } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { chmodSync, copyFileSync, existsSync, mkdirSync, mkdtempSync, readFileSync, readdirSync, readlinkSync, realpathSync, rmSync, symlinkSync, writeFileSync } from 'node:fs';
import http from 'node:http';
import { tmpdir } from 'node:os';
import { basename, dirname, join } from 'node:path';
import { AppHandle, WebDriver, defaultAppPath, freePort, repoRoot, sleep, spawnTracked, startApp, terminate } from './lib/harness.mjs';
import { accessibilityViolations, describeViolations, setTheme, setWindowSize } from './lib/look.mjs';
import { ACCEPTED_A11Y, byId, enrollWithToken, hidden, openThread, shown, textOf, type } from './lib/page.mjs';
import { startSim, writeSettings } from './lib/sim.mjs';
import { buildStandin, Standin } from './lib/standin.mjs';

const LOG = process.env.TARVEL_E2E_LOG || undefined;
const PICTURES = process.env.TARVEL_GUIDE_PICTURES || null;
const OLD = '0.23.0';
const NEW = '0.24.0';

const sidebarRow = (app, label) =>
  app.execute('[...document.querySelectorAll(".sidebar__row")].find((b) => b.querySelector(".sidebar__label")?.textContent === arguments[0]).click();', label);

async function openMachine(app, name) {
  await app.waitFor(`return [...document.querySelectorAll("[data-testid=fleet-row]")].some((r) => r.textContent.includes(${JSON.stringify(name)}))`, 20000);
  await app.execute('[...document.querySelectorAll("[data-testid=fleet-row]")].find((r) => r.textContent.includes(arguments[0])).click();', name);
  await app.waitFor(`return document.querySelector(".mp-header__name")?.textContent === ${JSON.stringify(name)}`, 5000);
}

/** What the app sent the simulator of one kind, once there are at least `count`. */
async function received(sim, kind, count) {
  for (const end = Date.now() + 15000; ; await sleep(100)) {
    const got = (await sim.control(`received?kind=${kind}`)).received;
    if (got.length >= count) return got;
    if (Date.now() > end) throw new Error(`the simulator got ${got.length} ${kind}, not ${count}`);
  }
}

/**
 * The screen as it stands passes axe's serious and critical rules in both palettes; with
 * PICTURES set its pictures are saved there for the guide (`shots`: [size, theme] pairs).
 */
async function look(app, name, shots = [['wide', 'dark']]) {
  const violations = await accessibilityViolations(app, { allow: ACCEPTED_A11Y });
  assert.equal(violations.length, 0, `accessibility on ${name}:\n${describeViolations(violations)}`);
  if (!PICTURES) return;
  // The display's pointer rests where it began, over the window: its hover tooltip would be in
  // the picture. It goes to the display's far corner, outside the window.
  const xdotool = (...args) => execFileSync('xdotool', args, { env: { ...process.env, DISPLAY: app.env.DISPLAY }, encoding: 'utf8' });
  const [width, height] = xdotool('getdisplaygeometry').trim().split(/\s+/).map(Number);
  xdotool('mousemove', '--sync', String(width - 1), String(height - 1));
  const before = await app.invoke('shell:window.size');
  const sizes = { wide: [1280, 800], small: [700, 700] };
  for (const [size, theme] of shots) {
    await setWindowSize(app, ...sizes[size]);
    await setTheme(app, theme);
    await app.screenshot(join(PICTURES, `${name}-${size}-${theme}.png`));
  }
  await app.execute('document.documentElement.removeAttribute("data-theme");');
  await setWindowSize(app, before.width, before.height);
}

const storedSettings = (app) => JSON.parse(readFileSync(join(app.sandbox.XDG_DATA_HOME, 'com.brindlex.tarvel', 'tarvel.json'), 'utf8'));

async function until(check, what, timeoutMs = 5000) {
  for (const end = Date.now() + timeoutMs; !check(); await sleep(50)) {
    if (Date.now() > end) throw new Error(`timed out waiting for ${what}`);
  }
}

/** The processes whose program is `file`. */
function processesOf(file) {
  return readdirSync('/proc').filter((p) => /^\d+$/.test(p)).filter((pid) => {
    try {
      return readlinkSync(`/proc/${pid}/exe`) === file;
    } catch {
      return false;
    }
  }).map(Number);
}

/**
 * An installation of the test build at <root>/0.23.0 with the simulator's runner shipped beside
 * it, and a signed 0.24.0 release of the same program with its version text changed, as a build
 * of that version carries it. Returns the paths and the release's manifest folder.
 */
function makeInstallation(dir) {
  const root = join(dir, 'install');
  const program = basename(defaultAppPath());
  const oldFolder = join(root, OLD);
  mkdirSync(oldFolder, { recursive: true });
  copyFileSync(defaultAppPath(), join(oldFolder, program));
  chmodSync(join(oldFolder, program), 0o755);
  copyFileSync(join(dirname(defaultAppPath()), 'tarvel-keeper'), join(oldFolder, 'tarvel-keeper'));
  chmodSync(join(oldFolder, 'tarvel-keeper'), 0o755);
  symlinkSync(join(repoRoot, 'tools', 'sim', 'runner'), join(oldFolder, 'runner'));
  symlinkSync(OLD, join(root, 'current'));

  const release = `tarvel-${NEW}-linux-x86_64`;
  const content = join(dir, 'archived', release);
  mkdirSync(content, { recursive: true });
  const bytes = readFileSync(defaultAppPath());
  const at = bytes.indexOf(`\0${OLD}\0`);
  assert.ok(at >= 0 && bytes.indexOf(`\0${OLD}\0`, at + 1) < 0, `the program carries its version text once (${at})`);
  bytes.write(NEW, at + 1, 'latin1');
  writeFileSync(join(content, program), bytes, { mode: 0o755 });
  copyFileSync(join(oldFolder, 'tarvel-keeper'), join(content, 'tarvel-keeper'));
  chmodSync(join(content, 'tarvel-keeper'), 0o755);
  symlinkSync(join(repoRoot, 'tools', 'sim', 'runner'), join(content, 'runner'));

  const files = join(dir, 'files');
  mkdirSync(files);
  const archive = join(files, `${release}.tar.gz`);
  execFileSync('tar', ['-czf', archive, '-C', join(dir, 'archived'), release]);
  execFileSync('minisign', ['-G', '-W', '-p', join(dir, 'key.pub'), '-s', join(dir, 'key.sec')], { stdio: 'ignore' });
  execFileSync('minisign', ['-S', '-s', join(dir, 'key.sec'), '-m', archive, '-t', `version:${NEW}`], { stdio: 'ignore' });
  return { root, program, files, archive };
}

function serve(folder) {
  const server = http.createServer((req, res) => {
    const file = join(folder, basename(req.url));
    if (!existsSync(file)) return res.writeHead(404).end();
    res.writeHead(200).end(readFileSync(file));
  });
  return new Promise((resolve) => server.listen(0, '127.0.0.1', () => resolve(server)));
}

/** Attaches a WebDriver session to the web view behind `inspector` once it answers. */
async function attach(inspector, env, timeoutMs) {
  const port = await freePort();
  const proc = spawnTracked('WebKitWebDriver', [`--port=${port}`, `--target=${inspector}`], { env });
  const driver = new WebDriver(port);
  const deadline = Date.now() + timeoutMs;
  for (let last = null; ; await sleep(300)) {
    try {
      if (await driver.ready()) {
        await driver.createSession({ alwaysMatch: {} }, 10000);
        await driver.setTimeouts({ script: 25000 });
        return { proc, driver };
      }
    } catch (err) {
      last = err;
    }
    if (Date.now() > deadline) {
      await terminate(proc, 2000);
      throw new Error(`no web view to attach to at ${inspector}${last ? `: ${last.message}` : ''}`);
    }
  }
}

describe('a new user\'s whole afternoon', { timeout: 600000 }, () => {
  const dir = mkdtempSync(join(tmpdir(), 'tarvel-journey-'));
  let install;
  let web;
  let sim;
  let app;
  let notifications;
  let localRunner;
  let next = null;

  before(async () => {
    if (PICTURES) mkdirSync(PICTURES, { recursive: true });
    install = makeInstallation(dir);
    web = await serve(install.files);
    const base = `http://127.0.0.1:${web.address().port}`;
    writeFileSync(join(install.files, 'latest.json'), JSON.stringify({
      version: NEW,
      notes: 'Faster starts, and the Inbox keeps its place.',
      pub_date: '2026-12-20T09:00:00Z',
      platforms: { 'linux-x86_64': { url: `${base}/${basename(install.archive)}`, signature: readFileSync(`${install.archive}.minisig`).toString('base64') } },
    }));
    sim = await startSim({ scenario: 'demo', timeScale: 0.5, quiet: false });
    buildStandin();
    app = await startApp({
      app: join(install.root, 'current', install.program),
      log: LOG,
      name: 'tarvel-journey',
      env: {
        TARVEL_SIM_HEARTBEAT_MS: '500',
        TARVEL_SIM_AGENTS: 'claude,codex',
        TARVEL_UPDATE_ENDPOINT: `${base}/latest.json`,
        TARVEL_UPDATE_PUBKEY: readFileSync(join(dir, 'key.pub')).toString('base64'),
      },
      prepareHome: (sandbox) => writeSettings(sandbox, { serverUrl: sim.url }),
    });
    notifications = await Standin.start(app, ['--notifications']);
  }, { timeout: 120000 });

  after(async () => {
    if (next) {
      await next.driver.deleteSession().catch(() => {});
      await terminate(next.proc, 2000);
      // The new version is no child of the harness: it is ended here, before its folders go.
      const program = realpathSync(join(install.root, NEW, install.program));
      const signal = (name) => {
        for (const pid of processesOf(program)) {
          try {
            process.kill(pid, name);
          } catch {
            // gone already
          }
        }
      };
      signal('SIGTERM');
      await until(() => processesOf(program).length === 0, 'the new version to end', 10000).catch(() => signal('SIGKILL'));
    }
    await notifications?.stop();
    await app?.stop();
    await sim?.stop();
    web?.close();
    rmSync(dir, { recursive: true, force: true });
  });

  it('a fresh start shows the first-run screen and takes the printed token', async () => {
    await app.waitFor(shown('firstrun'), 20000);
    await look(app, 'first-run', [['wide', 'dark'], ['small', 'light']]);
    const printed = /^sim: enroll token: (\S+)$/m.exec(sim.log())?.[1];
    assert.ok(printed, `the simulator printed no token:\n${sim.log()}`);
    await enrollWithToken(app, sim.url, printed);
    const config = await app.invoke('runner_config');
    assert.equal(config.enrolled, true);
    localRunner = config.runnerId;
  });

  it('the runner is online and its code job streams its output', async () => {
    await app.waitFor('return document.querySelector(".machine-strip__dot")?.dataset.state === "online"', 20000);
    await look(app, 'workspace', [['wide', 'dark'], ['wide', 'light'], ['small', 'dark'], ['small', 'light']]);
    // This machine's page, behind the machine strip, shows its runner and the jobs it claims.
    await app.click(byId('machine-strip'));
    await app.waitFor(shown('settings-page'), 5000);
    await app.waitFor('return document.querySelector("[data-testid=conn-chip]")?.classList.contains("ok")', 15000);
    // A job handed to this machine as the server hands one, streaming a line a second for long
    // enough that no delay of this journey outlasts it (the demo's own jobs are over sooner).
    const lines = Array.from({ length: 240 }, (_, i) => ({ after: 2000, line: { type: 'job:output', chunk: `deploying: step ${i + 1} of 240\n`, stream: 'stdout' } }));
    await sim.control('jobs', { runnerId: localRunner, kind: 'code', payload: { task: 'Deploy the preview of PR #431', repo: 'brindlex/web' }, script: [{ after: 200, line: { type: 'job:output', chunk: '$ npm run deploy:preview\n', stream: 'stdout' } }, ...lines] });
    const card = '[data-testid="job-card"]';
    const running = `[...document.querySelectorAll('${card}')].find((c) => c.textContent.includes("Deploy the preview of PR #431") && c.querySelector('[data-testid="job-status"]')?.textContent.trim() === "running")`;
    const cards = `return [...document.querySelectorAll('${card}')].map((c) => c.textContent.trim().slice(0, 200));`;
    const first = await app.waitFor(`const c = ${running}; return c && c.textContent.includes("$ ") ? c.textContent.length : null;`, 30000)
      .catch(async (err) => {
        throw new Error(`${err.message}; the job cards: ${JSON.stringify(await app.execute(cards))}`);
      });
    await app.waitFor(`const c = ${running}; return c && c.textContent.length > ${first};`, 15000);
    await app.click(byId('settings-index-machine'));
    await look(app, 'this-machine', [['wide', 'dark']]);
  });

  it('Approve on the waiting session\'s desktop notification lets it go on, and the open view follows', async () => {
    // build-box's session asks too, later; this machine's asks to run the tests.
    const note = await notifications.waitFor(async () => (await notifications.request('notifications')).find((n) => n.actions.includes('approve') && /npm test/.test(n.body)), 'the approval notification', 40000);
    const waiting = await app.waitFor(`const t = [...document.querySelectorAll('[data-testid="thread-item"]')].find((t) => t.textContent.includes("Flaky upload retry test")); return t ? t.dataset.thread : null;`, 10000);
    await openThread(app, waiting);
    await app.waitFor(shown('approval-prompt'), 10000);
    await look(app, 'session-approval', [['wide', 'dark'], ['small', 'light']]);
    await notifications.request('invoke', { id: note.id, key: 'approve' });
    const decisions = await received(sim, 'permission', 1);
    assert.deepEqual([decisions.at(-1).sessionId, decisions.at(-1).decision], [waiting, 'allow']);
    await app.waitFor(hidden('approval-prompt'), 10000);
    await app.waitFor('return document.querySelector(\'[data-testid="tool-card"]\')?.dataset.status === "completed"', 20000);
  });

  it('a reply in the session reaches its agent', async () => {
    await app.waitFor('return document.querySelector("[data-testid=reply-box]")?.disabled === false', 20000);
    await type(app, 'reply-box', 'Run it ten more times to be sure');
    const sent = await app.execute('const e = new KeyboardEvent("keydown", { key: "Enter", bubbles: true, cancelable: true }); document.querySelector("[data-testid=reply-box]").dispatchEvent(e); return e.defaultPrevented;');
    assert.equal(sent, true);
    const inputs = await received(sim, 'input', 1);
    assert.equal(inputs.at(-1).text, 'Run it ten more times to be sure');
    await app.waitFor('return document.querySelector("[data-testid=transcript]")?.textContent.includes("Run it ten more times to be sure")', 10000);
    await look(app, 'session');
  });

  it('the Inbox question is answered by one of its options', async () => {
    await sidebarRow(app, 'Inbox');
    await app.waitFor(shown('inbox-item-in_region'), 10000);
    await app.click(byId('inbox-item-in_region'));
    await app.waitFor(shown('inbox-option-0'), 10000);
    await look(app, 'inbox');
    const option = await app.execute(textOf(byId('inbox-option-1')));
    await app.click(byId('inbox-option-1'));
    await app.waitFor(`return document.querySelector('[data-testid="inbox-question-outcome"]')?.textContent === ${JSON.stringify(`Answered: ${option}`)}`, 10000);
    const answers = await received(sim, 'inboxAnswer', 1);
    assert.deepEqual(answers.map(({ questionId, answer }) => ({ questionId, answer })), [{ questionId: 'q_region', answer: option }]);
  });

  it('the chat streams its answer', async () => {
    await sidebarRow(app, 'Chat');
    await app.waitFor('return document.querySelector("[data-testid=chat-input]")?.disabled === false', 15000);
    await type(app, 'chat-input', 'What jobs are running right now?');
    await app.waitFor('return document.querySelector("[data-testid=chat-send]")?.disabled === false', 5000);
    await app.click(byId('chat-send'));
    const last = 'const m = [...document.querySelectorAll("[data-testid=chat-message]")].at(-1); return m && m.dataset.role === "assistant" ? m.textContent : null;';
    const partial = await app.waitFor(`${last.replace('return m &&', 'return !!document.querySelector("[data-testid=chat-stop]") && m &&')}`, 15000, 20);
    await app.waitFor(hidden('chat-working'), 30000);
    const full = await app.execute(last);
    assert.ok(partial.length < full.length, `the answer came in parts: ${partial.length} of ${full.length}`);
    assert.match(full, /Two jobs are running right now/);
    await look(app, 'chat');
  });

  it('a session started from another machine\'s page opens and runs there', async () => {
    await openMachine(app, 'build-box');
    await look(app, 'machine');
    await type(app, 'new-session-task', 'List the API routes');
    await app.click(byId('new-session-start'));
    const [created] = (await received(sim, 'sessionCreate', 1)).slice(-1);
    assert.equal(created.body.runnerId, 'r_buildbox');
    await app.waitFor(shown('session-view'), 15000);
    await app.waitFor('return /List the API routes/.test(document.querySelector(".sv-header__title")?.textContent)', 15000);
    assert.match(await app.execute(textOf('.sv-header__chips')), /on build-box/);
  });

  it('Settings switches the theme and turns launch at login on', async () => {
    await app.click(byId('machine-strip'));
    await app.waitFor(shown('settings-page'), 5000);
    for (const theme of ['light', 'dark']) {
      await app.click(byId(`settings-theme-${theme}`));
      await app.waitFor(`return document.documentElement.dataset.theme === ${JSON.stringify(theme)}`, 5000);
      await until(() => storedSettings(app).theme === theme, `the theme ${theme} stored`);
    }
    const entry = join(app.sandbox.XDG_CONFIG_HOME, 'autostart', 'com.brindlex.tarvel.desktop');
    const launchAtLogin = (on) => `const el = document.querySelector('${byId('settings-launch-at-login')}'); return !!el && !el.disabled && el.getAttribute("aria-checked") === "${on}";`;
    await app.waitFor(launchAtLogin(false), 5000);
    await app.click(byId('settings-launch-at-login'));
    await app.waitFor(launchAtLogin(true), 5000);
    // It starts the installation's current version, so it follows the update.
    assert.equal(/^Exec=(.*)$/m.exec(readFileSync(entry, 'utf8'))?.[1], join(install.root, 'current', install.program));
    await look(app, 'settings', [['wide', 'dark'], ['wide', 'light'], ['small', 'dark']]);
  });

  it('the offered update installs, and the program comes back as the new version, still enrolled', async () => {
    const banner = await app.waitFor(textOf(byId('update-banner')), 20000);
    assert.match(banner, new RegExp(`Update available — v${NEW.replace(/\./g, '\\.')}\\.`));
    await look(app, 'update', [['wide', 'dark']]);
    const inspector = app.env.WEBKIT_INSPECTOR_SERVER;
    await app.click(`${byId('update-banner')} button`);
    assert.equal(await app.exitCode(60000), 0, 'the old version ended by itself');
    assert.equal(readlinkSync(join(install.root, 'current')), NEW);

    next = await attach(inspector, app.env, 60000);
    const again = new AppHandle('tarvel-journey-new', join(install.root, 'current', install.program), [], { sandbox: app.sandbox, driver: next.driver });
    await again.waitFor('return document.readyState === "complete" && !!window.__shell', 20000);
    await again.waitFor(shown('workspace'), 20000);
    assert.equal(await again.execute(shown('firstrun')), false);
    const running = processesOf(realpathSync(join(install.root, NEW, install.program)));
    assert.equal(running.length, 1, `one program of the new version runs: ${running}`);
    await again.click(byId('machine-strip'));
    await again.waitFor(shown('settings-page'), 5000);
    assert.equal(await again.waitFor(textOf(byId('about-version')), 10000), `v${NEW}`);
    assert.equal((await again.invoke('runner_config')).runnerId, localRunner);
    assert.equal(await again.execute('return document.documentElement.dataset.theme'), 'dark', 'the chosen theme stayed');
    const violations = await accessibilityViolations(again, { allow: ACCEPTED_A11Y });
    assert.equal(violations.length, 0, describeViolations(violations));
  });
});
