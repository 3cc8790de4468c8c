// The settings page against the simulated server, as a person meets it: the simulator offers a
// newer signed release (the banner, the tray tooltip and the About card with its notes; the test
// build runs from its build tree, which does not install updates itself, so they say that the
// package manager updates it, and tests/e2e/update.test.mjs has the install), the
// runner's work folder is saved with an awkward name and the restarted runner reports it, launch
// at login writes and removes the real XDG autostart entry, and a non-administrator cannot switch
// off runner auto-update. One app for the whole journey; the page is checked by eye (screenshots
// in both palettes) and by axe-core.
import { after, before, describe, it } from 'node:test';
import assert from 'node:assert/strict';
import { existsSync, mkdirSync, readFileSync, rmSync } from 'node:fs';
import { join } from 'node:path';
import { startApp } from './lib/harness.mjs';
import { checkLook } from './lib/look.mjs';
import { ACCEPTED_A11Y, byId, enrollWithToken, shown, textOf, type } from './lib/page.mjs';
import { startSim, writeSettings } from './lib/sim.mjs';
import { buildStandin, Standin } from './lib/standin.mjs';

const LOG = process.env.TARVEL_E2E_LOG || undefined;
const TOKEN = 'enr_basic_token';
const OFFERED = { version: '0.99.0', notes: 'Faster starts.\n- The runner restarts in half the time.' };
const PACKAGE_MANAGER = "This installation is updated by your system's package manager.";

const autostartEntry = (sandbox) => join(sandbox.XDG_CONFIG_HOME, 'autostart', 'com.brindlex.tarvel.desktop');
/** The switch is settled (not busy) in the state `on`. */
const switchAt = (testId, on) =>
  `const el = document.querySelector('${byId(testId)}'); return !!el && !el.disabled && el.getAttribute("aria-checked") === "${on}";`;
/** The code-jobs read-out shows `folder` as the runner reported it. */
const reportedFolder = (folder) =>
  `const el = document.querySelector('${byId('settings-code-folder')}'); return el?.dataset.reported === "true" && el.textContent === ${JSON.stringify(folder)};`;
const enabled = (testId) => `const el = document.querySelector('${byId(testId)}'); return !!el && !el.disabled;`;

describe('the settings page', { timeout: 300000 }, () => {
  let sim;
  let app;
  let tray;

  before(async () => {
    sim = await startSim({ scenario: 'basic' });
    await sim.control('reset', { update: OFFERED });
    const publicKey = await (await fetch(`${sim.url}/updates/public-key`)).text();
    app = await startApp({
      log: LOG,
      name: 'tarvel-settings',
      env: {
        TARVEL_SIM_HEARTBEAT_MS: '300',
        TARVEL_UPDATE_ENDPOINT: `${sim.url}/updates/latest.json`,
        TARVEL_UPDATE_PUBKEY: Buffer.from(publicKey).toString('base64'),
      },
      prepareHome: (sandbox) => writeSettings(sandbox, { serverUrl: sim.url }),
    });
    buildStandin();
    tray = await Standin.start(app, ['--tray']);
    await enrollWithToken(app, sim.url, TOKEN);
  }, { timeout: 120000 });

  after(async () => {
    await tray?.stop();
    await app?.stop();
    await sim?.stop();
  });

  it('the simulator offering a newer release shows the banner and the tray tooltip', async () => {
    const banner = await app.waitFor(textOf(byId('update-banner')), 15000);
    assert.equal(banner, `Update available — v0.99.0. ${PACKAGE_MANAGER}`);
    await tray.waitTooltip('Tarvel — update to v0.99.0 available through your package manager');
  });

  it('opens from the machine strip at About, with the version and the release on offer', async () => {
    await app.click(byId('machine-strip'));
    await app.waitFor(shown('settings-page'), 5000);
    await app.waitFor(`return document.querySelector('${byId('about-status')}')?.textContent.trim() === ${JSON.stringify(`v0.99.0 is available. ${PACKAGE_MANAGER}`)}`, 25000);
    assert.equal(await app.execute(textOf(byId('about-version'))), 'v0.23.0');
    assert.equal(await app.execute(`return document.querySelector('${byId('about-status')} strong').textContent`), 'v0.99.0');
    await app.click(`${byId('about-release-notes')} summary`);
    assert.equal(await app.execute(`return document.querySelector('${byId('about-release-notes')} pre').textContent`), OFFERED.notes);
    assert.equal(await app.execute(enabled('about-link-this-release')), true);
    assert.equal(await app.execute(shown('about-install')), false);
    const index = await app.execute('return [...document.querySelectorAll("[aria-label=\'Settings sections\'] button")].map((b) => b.textContent.trim());');
    assert.deepEqual(index, ['About', 'This machine', 'Runner', 'Host tools', 'Account', 'Danger zone']);
  });

  it('the page looks right and passes the accessibility check in both palettes', async () => {
    await app.waitFor(enabled('settings-save'), 10000);
    await checkLook(app, 'settings', ACCEPTED_A11Y);
    await app.click(byId('settings-index-runner'));
    await app.waitFor(`const r = document.getElementById("set-runner").getBoundingClientRect(); return Math.abs(r.top - document.querySelector('${byId('settings-page')}').getBoundingClientRect().top) < 40;`, 5000);
    // Only the page scrolls: the banner and the title bar stay where they are.
    assert.deepEqual(
      await app.execute(`return [document.scrollingElement.scrollTop, document.querySelector('${byId('update-banner')}').getBoundingClientRect().top];`),
      [0, 0],
    );
    await checkLook(app, 'settings-runner', ACCEPTED_A11Y);
  });

  it('saving a work folder with blanks, quotes and non-ASCII letters stores it as typed and the restarted runner reports it', async () => {
    const folder = join(app.sandbox.HOME, `It's "my" wörk — 日本`);
    const before = await app.invoke('runner_status');
    await app.waitFor(reportedFolder(join(app.sandbox.HOME, '.tarvel')), 15000);
    await type(app, 'settings-workdir-input', `  ${folder} `);
    await app.click(byId('settings-keep-workdir'));
    await app.click(byId('settings-save'));
    assert.equal(await app.waitFor(textOf(byId('settings-saved-note')), 15000), 'Saved. Runner restarted to apply.');
    const stored = JSON.parse(readFileSync(join(app.sandbox.XDG_DATA_HOME, 'com.brindlex.tarvel', 'tarvel.json'), 'utf8'));
    assert.equal(stored.workDir, folder);
    assert.equal(stored.keepWorkDir, true);
    await app.waitFor(reportedFolder(folder), 15000);
    assert.equal(await app.execute(textOf(byId('settings-shell-folder'))), folder);
    assert.ok(existsSync(folder), 'the runner made the folder it was handed');
    const after = await app.invoke('runner_status');
    assert.notEqual(after.pid, before.pid, 'the runner was restarted');
  });

  it('an empty work folder removes the setting and the restarted runner reports its default folder', async () => {
    await type(app, 'settings-workdir-input', '   ');
    await app.click(byId('settings-save'));
    await app.waitFor(reportedFolder(join(app.sandbox.HOME, '.tarvel')), 15000);
    const stored = JSON.parse(readFileSync(join(app.sandbox.XDG_DATA_HOME, 'com.brindlex.tarvel', 'tarvel.json'), 'utf8'));
    assert.equal('workDir' in stored, false);
  });

  it('launch at login writes and removes the XDG autostart entry', async () => {
    const entry = autostartEntry(app.sandbox);
    await app.waitFor(switchAt('settings-launch-at-login', false), 5000);
    await app.click(byId('settings-launch-at-login'));
    await app.waitFor(switchAt('settings-launch-at-login', true), 5000);
    assert.match(readFileSync(entry, 'utf8'), /^Exec=\/.+$/m);
    await app.click(byId('settings-launch-at-login'));
    await app.waitFor(switchAt('settings-launch-at-login', false), 5000);
    assert.equal(existsSync(entry), false);
  });

  it('a launch-at-login change that fails returns the switch to off and shows the error beside it', async () => {
    const entry = autostartEntry(app.sandbox);
    // A folder where the entry should go: writing the entry fails.
    mkdirSync(entry, { recursive: true });
    try {
      await app.click(byId('settings-launch-at-login'));
      const error = await app.waitFor(textOf(`#set-runner ${byId('settings-error')}`), 5000);
      assert.match(error, /^autostart enable: /);
      await app.waitFor(switchAt('settings-launch-at-login', false), 5000);
    } finally {
      rmSync(entry, { recursive: true, force: true });
    }
  });

  it('runner auto-update: an admin turns it off and on; a non-administrator is refused and the switch returns to on', async () => {
    await app.waitFor(switchAt('settings-auto-update', true), 5000);
    await app.click(byId('settings-auto-update'));
    await app.waitFor(switchAt('settings-auto-update', false), 10000);
    await app.click(byId('settings-auto-update'));
    await app.waitFor(switchAt('settings-auto-update', true), 10000);
    const changes = (await sim.control('received?kind=runnerUpdates')).received.map((r) => r.autoUpdate);
    assert.deepEqual(changes, [false, true]);

    // The chat signed in as someone who is not a workspace admin.
    const { chatToken } = await sim.control('tokens', { userId: 'u_dana' });
    await app.execute(async (token) => {
      const store = await window.__tarvelDebug.openStore('tarvel.json');
      await store.set('chatToken', token);
      await store.save();
    }, chatToken);
    await app.click(byId('settings-auto-update'));
    assert.equal(await app.waitFor(textOf(byId('settings-auto-update-error')), 10000), 'Only a workspace admin can change how runners update.');
    await app.waitFor(switchAt('settings-auto-update', true), 5000);
    assert.equal((await sim.control('received?kind=runnerUpdates')).received.length, 2);
    await checkLook(app, 'settings-refused', ACCEPTED_A11Y);
  });

  it('Escape typed in the work-folder field leaves the page open', async () => {
    const prevented = await app.execute(`const el = document.querySelector('${byId('settings-workdir-input')}'); el.focus();
      const e = new KeyboardEvent("keydown", { key: "Escape", bubbles: true, cancelable: true }); el.dispatchEvent(e); return e.defaultPrevented;`);
    assert.equal(prevented, false);
    assert.equal(await app.execute(shown('settings-page')), true);
  });

  it('log out of chat forgets the chat token and keeps the runner enrolled', async () => {
    await app.click(byId('settings-chat-log-out'));
    assert.equal(await app.waitFor(textOf(byId('settings-chat-sign-in')), 5000), 'Sign in to chat');
    const stored = JSON.parse(readFileSync(join(app.sandbox.XDG_DATA_HOME, 'com.brindlex.tarvel', 'tarvel.json'), 'utf8'));
    assert.equal('chatToken' in stored, false);
    assert.equal((await app.invoke('runner_config')).enrolled, true);
    assert.equal(await app.invoke('runner_running'), true);
  });
});
