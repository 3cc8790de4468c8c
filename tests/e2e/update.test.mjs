// Self-update from the page: the test build, copied into an updatable installation
// (<root>/current -> 0.23.0), checks a local update server, then installs a 0.24.0 archive signed
// with a key made by minisign for this test. The new version is a stand-in program that records
// its start; the old one must end by itself once it has handed over. The same build laid out as
// a system package (<prefix>/bin, <prefix>/lib/tarvel-desktop) is told of the update but offered
// no install: its package manager updates it.
import { describe, it, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { chmodSync, copyFileSync, existsSync, mkdirSync, mkdtempSync, readFileSync, readlinkSync, renameSync, rmSync, symlinkSync, writeFileSync } from 'node:fs';
import http from 'node:http';
import { tmpdir } from 'node:os';
import { basename, dirname, join } from 'node:path';
import { defaultAppPath, startApp, withTimeout } from './lib/harness.mjs';
import { checkLook } from './lib/look.mjs';
import { ACCEPTED_A11Y, byId, shown, textOf } from './lib/page.mjs';
import { buildStandin, Standin } from './lib/standin.mjs';

const LOG = process.env.TARVEL_E2E_LOG || undefined;

const autostartEntry = (configHome) => join(configHome, 'autostart', 'com.brindlex.tarvel.desktop');
const execOf = (entry) => /^Exec=(.*)$/m.exec(readFileSync(entry, 'utf8'))?.[1];

const PACKAGE_MANAGER = "This installation is updated by your system's package manager.";

// The order must hold for every call, not only for the first one a fresh program answers.
const answersOf = (app, cmd, times) => app.executeAsync(
  `const [cmd, times, done] = arguments;
   (async () => {
     const seen = [];
     for (let i = 0; i < times; i += 1) {
       try { seen.push(JSON.stringify(await window.__shell.invoke(cmd))); } catch (e) { seen.push("error: " + e); }
     }
     return [...new Set(seen)];
   })().then(done);`,
  cmd, times,
);

/** An enrollment whose keys and capabilities are in no sorted order. */
function writeEnrollment(HOME) {
  writeFileSync(join(HOME, '.tarvel-runner.json'), JSON.stringify({
    capabilities: { zeta: 1, alpha: [2], mid: { b: 1, a: 2 } },
    name: 'laptop',
    server: 'https://tarvel.example',
    runnerId: 'run_1',
    apiKey: 'key-1',
  }));
}

/** Opens Settings from the machine strip and waits for About's answer to `status`. */
async function openAbout(app, status) {
  await app.click(byId('machine-strip'));
  await app.waitFor(shown('settings-page'), 5000);
  await app.waitFor(`return document.querySelector('${byId('about-status')}')?.textContent.trim() === ${JSON.stringify(status)}`, 25000);
}

function serve(folder) {
  const requests = [];
  const server = http.createServer((req, res) => {
    requests.push({ path: req.url, accept: req.headers.accept });
    const file = join(folder, basename(req.url));
    if (!existsSync(file)) {
      res.writeHead(404).end();
      return;
    }
    res.writeHead(200).end(readFileSync(file));
  });
  return new Promise((resolve) => server.listen(0, '127.0.0.1', () => resolve({ server, requests, port: server.address().port })));
}

/** The app's update endpoint on `base` and the public key that `dir` holds (key.pub). */
function updateSettings(base, dir) {
  return {
    TARVEL_UPDATE_ENDPOINT: `${base}/latest.json`,
    TARVEL_UPDATE_PUBKEY: readFileSync(join(dir, 'key.pub')).toString('base64'),
  };
}

/** Ends what a journey started: the tray host, the app, the update server, its folder. */
async function endAll({ tray, app, web, dir }) {
  await tray?.stop();
  if (app) await app.stop();
  web?.server.close();
  rmSync(dir, { recursive: true, force: true });
}

describe('self-update', { timeout: 180000 }, () => {
  const dir = mkdtempSync(join(tmpdir(), 'tarvel-update-e2e-'));
  const root = join(dir, 'install');
  const program = basename(defaultAppPath());
  const record = join(dir, 'started.txt');
  const runnerRecord = join(dir, 'runner-started.json');
  let web;
  let app;
  let tray;

  before(async () => {
    mkdirSync(join(root, '0.23.0'), { recursive: true });
    copyFileSync(defaultAppPath(), join(root, '0.23.0', program));
    chmodSync(join(root, '0.23.0', program), 0o755);
    symlinkSync('0.23.0', join(root, 'current'));
    // What ships beside the program: a stand-in runner that records how it was started, and a
    // git distribution whose git says its version.
    const shipped = join(root, '0.23.0');
    mkdirSync(join(shipped, 'runner', 'client'), { recursive: true });
    writeFileSync(join(shipped, 'runner', 'client', 'cli.js'), [
      "const { writeFileSync } = require('node:fs');",
      `writeFileSync(${JSON.stringify(runnerRecord)}, JSON.stringify({ script: process.argv[1], gitExecPath: process.env.GIT_EXEC_PATH ?? null }));`,
      'process.stdin.resume();',
      '',
    ].join('\n'));
    mkdirSync(join(shipped, 'resources-git', 'bin'), { recursive: true });
    mkdirSync(join(shipped, 'resources-git', 'libexec', 'git-core'), { recursive: true });
    writeFileSync(join(shipped, 'resources-git', 'bin', 'git'), '#!/bin/sh\necho "git version 2.99.0"\n', { mode: 0o755 });
    writeFileSync(join(shipped, 'resources-git', 'libexec', 'git-core', 'git-remote-https'), '', { mode: 0o755 });

    const files = join(dir, 'files');
    // Laid out as a release tarball: the version folder's content in one top folder.
    const release = 'tarvel-0.24.0-linux-x86_64';
    const content = join(dir, 'archived', release);
    mkdirSync(files);
    mkdirSync(join(content, 'runner', 'client'), { recursive: true });
    // The stand-in records its start and whether the single-instance lock is free for it.
    writeFileSync(join(content, program), [
      '#!/bin/sh',
      'lock="$XDG_RUNTIME_DIR/com.brindlex.tarvel/instance.lock"',
      'if flock -n "$lock" true; then claim=free; else claim=held; fi',
      `echo "started 0.24.0 $* lock $claim" >> "${record}"`,
      '',
    ].join('\n'), { mode: 0o755 });
    writeFileSync(join(content, 'runner', 'client', 'cli.js'), '// 0.24.0\n');
    const archive = join(files, `${release}.tar.gz`);
    execFileSync('tar', ['-czf', archive, '-C', join(dir, 'archived'), release]);
    execFileSync('minisign', ['-G', '-W', '-p', join(dir, 'key.pub'), '-s', join(dir, 'key.sec')], { stdio: 'ignore' });
    execFileSync('minisign', ['-S', '-s', join(dir, 'key.sec'), '-m', archive, '-t', 'version:0.24.0'], { stdio: 'ignore' });

    web = await serve(files);
    const base = `http://127.0.0.1:${web.port}`;
    writeFileSync(join(files, 'latest.json'), JSON.stringify({
      version: '0.24.0',
      notes: 'Faster starts.',
      pub_date: '2026-12-14T09:00:00Z',
      platforms: {
        'linux-x86_64': {
          url: `${base}/tarvel-0.24.0-linux-x86_64.tar.gz`,
          signature: readFileSync(`${archive}.minisig`).toString('base64'),
        },
      },
    }));

    app = await startApp({
      app: join(root, 'current', program),
      name: 'tarvel-update',
      log: LOG,
      prepareHome: ({ HOME, XDG_CONFIG_HOME }) => {
        writeEnrollment(HOME);
        // Launch at login, switched on by a version that recorded its own folder.
        mkdirSync(join(XDG_CONFIG_HOME, 'autostart'), { recursive: true });
        writeFileSync(autostartEntry(XDG_CONFIG_HOME), [
          '[Desktop Entry]', 'Type=Application', 'Name=Tarvel', `Exec=${join(root, '0.22.0', program)}`,
          'Terminal=false', 'X-GNOME-Autostart-enabled=true', '',
        ].join('\n'));
      },
      env: updateSettings(base, dir),
    });
    buildStandin();
    tray = await Standin.start(app, ['--tray']);
  }, { timeout: 90000 });

  after(() => endAll({ tray, app, web, dir }));

  it('the page checks at start-up and shows the update banner and the tray tooltip', async () => {
    const text = await app.waitFor('const el = document.querySelector("[data-testid=update-banner]"); return el ? el.textContent : null;', 15000);
    assert.match(text, /Update available — v0\.24\.0\./);
    assert.match(text, /Install & relaunch/);
    await tray.waitTooltip('Tarvel — update to v0.24.0 available');
  });

  it('the check answers available, version, body and installable, in that order, every time', async () => {
    assert.deepEqual(await answersOf(app, 'check_for_updates', 12), [
      '{"available":true,"version":"0.24.0","body":"Faster starts.","installable":true}',
    ]);
  });

  it('About offers "Download & install"', async () => {
    await openAbout(app, 'v0.24.0 is available.');
    assert.equal(await app.execute(textOf(byId('about-install'))), 'Download & install');
    assert.equal(await app.execute(shown('about-package-manager')), false);
    await checkLook(app, 'update-about', ACCEPTED_A11Y);
  });

  it('runner_config answers enrolled, server, runnerId, name and capabilities, in that order, every time', async () => {
    assert.deepEqual(await answersOf(app, 'runner_config', 12), [
      '{"enrolled":true,"server":"https://tarvel.example","runnerId":"run_1","name":"laptop","capabilities":{"zeta":1,"alpha":[2],"mid":{"b":1,"a":2}}}',
    ]);
  });

  it('launch at login and the link handler start the installation through its current link', async () => {
    const entry = autostartEntry(app.sandbox.XDG_CONFIG_HOME);
    const current = join(root, 'current', program);
    const handler = join(app.sandbox.XDG_DATA_HOME, 'applications', 'com.brindlex.tarvel-handler.desktop');
    assert.equal(execOf(handler), `${current} %u`);
    assert.equal(execOf(entry), current, 'the entry an earlier version left is brought up to date at start');
    assert.equal(await app.invoke('set_autostart', { enabled: false }), false);
    assert.equal(await app.invoke('set_autostart', { enabled: true }), true);
    assert.equal(execOf(entry), current);
  });

  it('starts the runner shipped in its version folder, with the git shipped there', async () => {
    // The page may have started it already (the machine is enrolled); a restart reports a pid.
    await app.invoke('restart_runner');
    const started = await withTimeout((async () => {
      while (!existsSync(runnerRecord)) await new Promise((r) => setTimeout(r, 100));
      return JSON.parse(readFileSync(runnerRecord, 'utf8'));
    })(), 10000, 'the runner to start');
    assert.deepEqual(started, {
      script: join(root, '0.23.0', 'runner', 'client', 'cli.js'),
      gitExecPath: join(root, '0.23.0', 'resources-git', 'libexec', 'git-core'),
    });
    const statuses = await answersOf(app, 'runner_status', 12);
    assert.equal(statuses.length, 1, `runner_status answers: ${statuses}`);
    assert.match(statuses[0], /^\{"state":"running","pid":\d+\}$/);
  });

  it('an install that fails says why in the banner, and the button takes the focus back', async () => {
    const archive = join(dir, 'files', 'tarvel-0.24.0-linux-x86_64.tar.gz');
    renameSync(archive, `${archive}.away`);
    try {
      await app.execute('document.querySelector("[data-testid=update-banner] button").focus();');
      await app.click('[data-testid="update-banner"] button');
      const error = await app.waitFor('return document.querySelector("[data-testid=update-error]")?.textContent ?? null', 20000);
      assert.match(error, /^install: /);
      await checkLook(app, 'update-failed', ACCEPTED_A11Y);
      await app.waitFor('return document.activeElement === document.querySelector("[data-testid=update-banner] button")', 5000);
      assert.equal(await app.execute('return document.querySelector("[data-testid=update-banner] button").textContent.trim()'), 'Install & relaunch');
    } finally {
      renameSync(`${archive}.away`, archive);
    }
  });

  it('"Install & relaunch" in the banner hands over to the new version and the old one ends', async () => {
    await app.click('[data-testid="update-banner"] button');
    const code = await app.exitCode(60000);
    assert.equal(code, 0, app.logs().slice(-20).join('\n'));
    assert.equal(readlinkSync(join(root, 'current')), '0.24.0');
    const started = await withTimeout((async () => {
      while (!existsSync(record)) await new Promise((r) => setTimeout(r, 100));
      return readFileSync(record, 'utf8');
    })(), 10000, 'the new version to start');
    assert.equal(started, 'started 0.24.0  lock free\n');
    assert.ok(existsSync(join(root, '0.23.0', program)), 'the old version stays beside the new one');
    // The page's own check at start-up, the tests' twelve, About's, then the failed install's
    // check and archive, then this install's.
    const archiveRequest = ['/tarvel-0.24.0-linux-x86_64.tar.gz', 'application/octet-stream'];
    assert.deepEqual(web.requests.map((r) => [r.path, r.accept]), [
      ...Array(15).fill(['/latest.json', 'application/json']),
      archiveRequest,
      ['/latest.json', 'application/json'],
      archiveRequest,
    ]);
    assert.ok(app.logs().some((l) => l.includes('update: stopping the runner before handing off to the installer')));
  });
});

describe('an installation that its package manager updates', { timeout: 180000 }, () => {
  const dir = mkdtempSync(join(tmpdir(), 'tarvel-package-e2e-'));
  const prefix = join(dir, 'usr');
  const program = basename(defaultAppPath());
  let web;
  let app;
  let tray;

  before(async () => {
    // As the Debian package lays it out: the program in <prefix>/bin, what ships with it in
    // <prefix>/lib/<program>/ (the keeper, and a stand-in runner that only waits).
    mkdirSync(join(prefix, 'bin'), { recursive: true });
    copyFileSync(defaultAppPath(), join(prefix, 'bin', program));
    chmodSync(join(prefix, 'bin', program), 0o755);
    const shipped = join(prefix, 'lib', program);
    mkdirSync(join(shipped, 'runner', 'client'), { recursive: true });
    writeFileSync(join(shipped, 'runner', 'client', 'cli.js'), 'process.stdin.resume();\n');
    const keeper = join(dirname(defaultAppPath()), 'tarvel-keeper');
    if (existsSync(keeper)) copyFileSync(keeper, join(shipped, 'tarvel-keeper'));

    const files = join(dir, 'files');
    mkdirSync(files);
    execFileSync('minisign', ['-G', '-W', '-p', join(dir, 'key.pub'), '-s', join(dir, 'key.sec')], { stdio: 'ignore' });
    web = await serve(files);
    const base = `http://127.0.0.1:${web.port}`;
    // The archive is never asked for: the manifest is all this installation reads.
    writeFileSync(join(files, 'latest.json'), JSON.stringify({
      version: '0.24.0',
      notes: 'Faster starts.',
      pub_date: '2026-12-14T09:00:00Z',
      platforms: { 'linux-x86_64': { url: `${base}/tarvel-0.24.0-linux-x86_64.tar.gz`, signature: 'c2lnbmF0dXJl' } },
    }));

    app = await startApp({
      app: join(prefix, 'bin', program),
      name: 'tarvel-package',
      log: LOG,
      prepareHome: ({ HOME }) => writeEnrollment(HOME),
      env: updateSettings(base, dir),
    });
    buildStandin();
    tray = await Standin.start(app, ['--tray']);
  }, { timeout: 90000 });

  after(() => endAll({ tray, app, web, dir }));

  it('the check reports the update and that this installation cannot install it', async () => {
    assert.deepEqual(await answersOf(app, 'check_for_updates', 3), [
      '{"available":true,"version":"0.24.0","body":"Faster starts.","installable":false}',
    ]);
  });

  it('the banner says the package manager updates this installation and offers no install', async () => {
    const text = await app.waitFor(textOf(byId('update-banner')), 15000);
    assert.equal(text, `Update available — v0.24.0. ${PACKAGE_MANAGER}`);
    assert.equal(await app.execute(`return document.querySelectorAll('${byId('update-banner')} button').length`), 0);
    await checkLook(app, 'update-package-banner', ACCEPTED_A11Y);
  });

  it('the tray tooltip says the package manager brings it', async () => {
    await tray.waitTooltip('Tarvel — update to v0.24.0 available through your package manager');
  });

  it('About says so too, without "Download & install"', async () => {
    await openAbout(app, `v0.24.0 is available. ${PACKAGE_MANAGER}`);
    assert.equal(await app.execute(shown('about-install')), false);
    assert.equal(await app.execute(textOf(byId('about-view-release'))), 'View on GitHub ↗');
    await checkLook(app, 'update-package-about', ACCEPTED_A11Y);
  });

  it('install_update still refuses here, and nothing is downloaded', async () => {
    const refused = await app.invokeResult('install_update');
    assert.equal(refused.ok, false);
    assert.ok(refused.message.startsWith('install: this installation cannot update itself ('), refused.message);
    assert.deepEqual([...new Set(web.requests.map((r) => r.path))], ['/latest.json']);
  });
});
