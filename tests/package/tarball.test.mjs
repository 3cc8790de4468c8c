// The self-updating tarball: its layout and signature, install.sh in a temporary HOME that
// already holds another app's association and icon, the installed program started from its
// launcher entry and updated by its own updater to the newer tarball (both made by `make
// package`, signed with the test key), a read-only installation and a `current` link to a missing
// folder, which cannot update, and install.sh --uninstall. The release build has no automation:
// the test presses the update banner's button with the keyboard once the tray says an update is
// available.
import { describe, it, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync, spawnSync } from 'node:child_process';
import { copyFileSync, existsSync, mkdirSync, readFileSync, readdirSync, readlinkSync, rmSync, symlinkSync, writeFileSync } from 'node:fs';
import http from 'node:http';
import { basename, join } from 'node:path';
import { makeSandbox, removeSandbox } from '../e2e/lib/harness.mjs';
import { DesktopApp, until } from './lib/desktop.mjs';
import { APP_ID, ICON_SIZES, TEST_PUBKEY, UPDATE_PORT, UPDATE_SERVER, enroll, packages } from './lib/packages.mjs';
import { tree } from './lib/tree.mjs';

const PROGRAM = 'tarvel-desktop';
const PLATFORM = `linux-${process.arch === 'arm64' ? 'aarch64' : 'x86_64'}`;

const readJson = (file) => (existsSync(file) ? JSON.parse(readFileSync(file, 'utf8')) : null);
const execOf = (entry) => /^Exec=(.*)$/m.exec(readFileSync(entry, 'utf8'))?.[1];
const lines = (text) => text.split('\n').filter(Boolean);

function serveUpdates(next) {
  const requests = [];
  const files = { [`/files/${basename(next.tarball)}`]: next.tarball };
  const manifest = JSON.stringify({
    version: next.version,
    notes: 'Packaged for Linux.',
    pub_date: '2026-12-15T09:00:00Z',
    platforms: {
      [PLATFORM]: {
        url: `${UPDATE_SERVER}/files/${basename(next.tarball)}`,
        signature: readFileSync(next.signature).toString('base64'),
      },
    },
  });
  const server = http.createServer((req, res) => {
    requests.push([req.url, req.headers.accept]);
    if (req.url === '/updates/latest.json') res.writeHead(200, { 'content-type': 'application/json' }).end(manifest);
    else if (files[req.url]) res.writeHead(200).end(readFileSync(files[req.url]));
    else res.writeHead(404).end();
  });
  return new Promise((resolve, reject) => {
    server.once('error', reject);
    server.listen(UPDATE_PORT, '127.0.0.1', () => resolve({ server, requests }));
  });
}

describe('the self-updating tarball', { timeout: 300000 }, () => {
  const { '0.23.0': old, '0.23.1': next } = packages();
  const sandbox = makeSandbox('tarvel-tarball-');
  const root = join(sandbox.HOME, '.local', 'opt', 'tarvel');
  const data = sandbox.XDG_DATA_HOME;
  const entry = join(data, 'applications', `${APP_ID}.desktop`);
  const runnerRecord = join(sandbox.dir, 'runner.json');
  const folder = `tarvel-${old.version}-${PLATFORM}`; // the tarball's one top folder
  const downloads = join(sandbox.dir, 'Downloads');
  const release = join(downloads, folder);
  // The user's own associations and another app's icon, there before Tarvel is installed.
  const mimeapps = join(sandbox.XDG_CONFIG_HOME, 'mimeapps.list');
  const usersMimeapps = '# chosen in the file manager\n[Added Associations]\ntext/html=firefox-esr.desktop;\n'
    + 'x-scheme-handler/tarvel=org.example.Viewer.desktop;\n';
  const otherIcon = 'hicolor/48x48/apps/org.example.Viewer.png';
  const env = { ...process.env, HOME: sandbox.HOME, XDG_DATA_HOME: data, XDG_CONFIG_HOME: sandbox.XDG_CONFIG_HOME };
  let updates;

  const withApp = async (program, body, args = []) => {
    const app = await DesktopApp.start(program, sandbox, { env: { PACKAGE_TEST_RUNNER_RECORD: runnerRecord }, args });
    try {
      await body(app);
    } catch (err) {
      err.message += `\n--- app stderr ---\n${app.logs().slice(-40).join('\n')}`;
      throw err;
    } finally {
      await app.stop();
    }
  };
  const runnerStartedFrom = (folder) => until(() => {
    const seen = readJson(runnerRecord);
    return seen?.script === join(folder, 'runner', 'client', 'cli.js') ? seen : null;
  }, 20000, `the runner of ${folder} to start`);

  const updateOffered = (app) => until(() => (app.trayTooltip()?.includes(`update to v${next.version} available`) ? true : null),
    30000, 'the tray to tell of the update (the banner shows it too)');

  // An installation that cannot install updates is told of them, offered no install, and asks
  // the server for nothing but the manifest. Returns what the server was asked since `from`.
  async function toldButNotOffered(app, from) {
    const told = `update to v${next.version} available through your package manager`;
    await until(() => (app.trayTooltip()?.includes(told) ? true : null), 30000,
      'the tray to tell of the update without offering to install it');
    return updates.requests.slice(from);
  }

  before(async () => {
    updates = await serveUpdates(next);
    enroll(sandbox.HOME);
    writeFileSync(mimeapps, usersMimeapps);
    mkdirSync(join(data, 'icons', otherIcon, '..'), { recursive: true });
    writeFileSync(join(data, 'icons', otherIcon), 'another app\'s icon');
  });

  after(() => {
    updates?.server.closeAllConnections();
    updates?.server.close();
    removeSandbox(sandbox);
  });

  it('holds one folder with a version folder\'s content and the list of it, signed with its version named in the trusted comment', () => {
    const entries = lines(execFileSync('tar', ['-tzf', old.tarball], { encoding: 'utf8' }));
    assert.deepEqual([...new Set(entries.map((e) => e.split('/')[0]))], [folder]);
    const inside = entries.map((e) => e.slice(folder.length + 1).replace(/\/$/, '')).filter(Boolean).sort();
    const top = inside.filter((e) => !e.includes('/'));
    assert.deepEqual(top, ['install.sh', 'release-files', 'resources-git', 'runner', 'share', PROGRAM, 'tarvel-keeper'].sort());
    const listed = execFileSync('tar', ['-xzOf', old.tarball, `${folder}/release-files`], { encoding: 'utf8' });
    assert.deepEqual(lines(listed).sort(), inside, 'release-files lists everything in the folder');
    for (const pkg of [old, next]) {
      const verified = execFileSync('minisign', ['-V', '-p', TEST_PUBKEY, '-m', pkg.tarball, '-x', pkg.signature], { encoding: 'utf8' });
      assert.match(verified, new RegExp(`^Trusted comment: version:${pkg.version.replaceAll('.', '\\.')}$`, 'm'));
    }
  });

  it('holds the release build: no automation, no test commands, no stand-in runner', () => {
    const unpacked = join(sandbox.dir, 'program');
    mkdirSync(unpacked);
    execFileSync('tar', ['-xzf', old.tarball, '-C', unpacked, `${folder}/${PROGRAM}`]);
    const program = readFileSync(join(unpacked, folder, PROGRAM));
    // What only the test build has: the page's window operations for WebDriver, the update
    // endpoint from the environment, the test commands, the simulator's stand-in runner.
    const testOnly = ['shell:window.set_size', 'TARVEL_UPDATE_ENDPOINT', 'test_echo', '/tools/sim'];
    assert.deepEqual(testOnly.filter((marker) => program.includes(marker)), []);
  });

  it('install.sh sets it up for this user: the release\'s own files behind `current`, launcher entry, icons, metadata', () => {
    // Unpacked where downloads land, beside the user's own files and the tarball itself, and
    // shown in a file manager, which leaves its view settings in the folder.
    mkdirSync(downloads);
    writeFileSync(join(downloads, 'holiday.jpg'), 'the user\'s photo');
    copyFileSync(old.tarball, join(downloads, basename(old.tarball)));
    execFileSync('tar', ['-xzf', basename(old.tarball)], { cwd: downloads });
    writeFileSync(join(release, '.directory'), '[Dolphin]\nViewMode=1\n');
    execFileSync(join(release, 'install.sh'), { env, encoding: 'utf8' });
    assert.deepEqual(readdirSync(root).sort(), ['0.23.0', 'created-folders', 'current']);
    assert.equal(readlinkSync(join(root, 'current')), '0.23.0');
    const listed = lines(readFileSync(join(release, 'release-files'), 'utf8')).sort();
    assert.deepEqual(tree(join(root, '0.23.0')), listed, 'the release-files, and nothing from beside them');
    assert.match(execFileSync('file', ['-b', join(root, '0.23.0', PROGRAM)], { encoding: 'utf8' }), /, stripped/);
    assert.equal(execOf(entry), `${join(root, 'current', PROGRAM)} %u`);
    assert.match(readFileSync(entry, 'utf8'), new RegExp(`^TryExec=${join(root, 'current', PROGRAM)}$`, 'm'));
    execFileSync('desktop-file-validate', [entry]);
    for (const s of ICON_SIZES) assert.ok(existsSync(join(data, `icons/hicolor/${s}x${s}/apps/${APP_ID}.png`)), `${s} px icon`);
    assert.ok(existsSync(join(data, `icons/hicolor/scalable/apps/${APP_ID}.svg`)));
    assert.ok(existsSync(join(data, `metainfo/${APP_ID}.metainfo.xml`)));
  });

  it('install.sh quotes and escapes a home folder with reserved characters in the entry\'s Exec key', () => {
    const home = join(sandbox.dir, 'my $home');
    execFileSync(join(release, 'install.sh'), { env: { ...env, HOME: home, XDG_DATA_HOME: join(home, 'data') } });
    const launcher = join(home, 'data', 'applications', `${APP_ID}.desktop`);
    // Quoted with "$" escaped for the Exec rules, then every "\" doubled for the string value.
    assert.equal(execOf(launcher), `"${sandbox.dir}/my \\\\$home/.local/opt/tarvel/current/${PROGRAM}" %u`);
    execFileSync('desktop-file-validate', [launcher]);
  });

  it('install.sh refuses a release that lacks a file it lists, and writes nothing', () => {
    const partial = join(sandbox.dir, 'partial');
    mkdirSync(partial);
    execFileSync('tar', ['-xzf', old.tarball, '-C', partial, '--exclude', `${folder}/runner/client/cli.js`]);
    const home = join(sandbox.dir, 'partial-home');
    const run = spawnSync(join(partial, folder, 'install.sh'), {
      env: { ...env, HOME: home, XDG_DATA_HOME: join(home, 'data'), XDG_CONFIG_HOME: join(home, 'config') }, encoding: 'utf8',
    });
    assert.equal(run.status, 1, run.stderr);
    assert.match(run.stderr, /runner\/client\/cli\.js is missing: unpack the whole release archive/);
    assert.ok(!existsSync(home));
  });

  it('a read-only installation: the program starts, and its updates download nothing and change nothing', async () => {
    const oldFiles = readdirSync(join(root, old.version)).sort();
    rmSync(runnerRecord, { force: true });
    // The installation folder mounted read-only for the program alone (root can write anywhere else).
    const readOnly = ['-m', 'sh', '-c', 'mount --bind "$0" "$0" && mount -o remount,bind,ro "$0" && exec "$1"', root,
      join(root, 'current', PROGRAM)];
    const from = updates.requests.length;
    await withApp('unshare', async (app) => {
      await app.window();
      await runnerStartedFrom(join(root, old.version));
      const asked = await toldButNotOffered(app, from);
      assert.ok(asked.every(([path]) => path === '/updates/latest.json'), `nothing downloaded: ${JSON.stringify(asked)}`);
      assert.equal(app.child.exitInfo, null, 'the program still runs');
    }, readOnly);
    assert.equal(readlinkSync(join(root, 'current')), old.version);
    assert.deepEqual(readdirSync(root).sort(), ['0.23.0', 'created-folders', 'current']);
    assert.deepEqual(readdirSync(join(root, old.version)).sort(), oldFiles);
  });

  it('started from its launcher entry, it updates itself to the newer tarball, which runs; the old folder stays', async () => {
    // What a crash left of an earlier attempt at the same version: replaced, never used.
    mkdirSync(join(root, next.version, 'runner'), { recursive: true });
    writeFileSync(join(root, next.version, 'runner', 'partial'), 'half');
    const oldFiles = readdirSync(join(root, old.version)).sort();
    const from = updates.requests.length;

    await withApp(execOf(entry).replace(/ %u$/, ''), async (app) => {
      const win = await app.window();
      await runnerStartedFrom(join(root, old.version));
      assert.ok(!app.logs().some((l) => l.includes('tarvel-keeper is missing')), 'the runner runs under the keeper shipped with it');
      await updateOffered(app);
      app.type(win, 'Tab', 'Return'); // the banner's "Install & relaunch", first in the tab order

      assert.equal(await app.exitCode(60000), 0, 'the old version ends once it has handed over');
      assert.equal(readlinkSync(join(root, 'current')), next.version);
      const line = app.logs().find((l) => /started .* \(pid \d+\) to take over/.test(l));
      assert.ok(line, 'the old version started its successor');
      const pid = Number(/\(pid (\d+)\)/.exec(line)[1]);
      assert.equal(readlinkSync(`/proc/${pid}/exe`), join(root, next.version, PROGRAM));
      await app.window(pid);
      await runnerStartedFrom(join(root, next.version));
      assert.ok(!existsSync(join(root, next.version, 'runner', 'partial')), 'the half-unpacked folder was replaced');
      assert.deepEqual(readdirSync(join(root, old.version)).sort(), oldFiles, 'the old version folder stays whole');
      await until(() => (updates.requests.length >= from + 4 ? true : null), 20000, 'the new version to check for updates');
      assert.deepEqual(updates.requests.slice(from), [
        ['/updates/latest.json', 'application/json'], // the old version's check at start
        ['/updates/latest.json', 'application/json'], // the install's own check
        [`/files/${basename(next.tarball)}`, 'application/octet-stream'],
        ['/updates/latest.json', 'application/json'], // the new version's check at start
      ]);
    });
    assert.deepEqual(readdirSync(root).filter((n) => n.startsWith('.')), [], 'no staging folder is left');
  });

  it('a `current` link to a missing folder: the version folder\'s program starts with what it has and cannot update', async () => {
    rmSync(join(root, 'current'));
    symlinkSync('0.9.9', join(root, 'current'));
    rmSync(runnerRecord, { force: true });
    const from = updates.requests.length;
    await withApp(join(root, old.version, PROGRAM), async (app) => {
      await app.window();
      await runnerStartedFrom(join(root, old.version));
      const handler = join(data, 'applications', `${APP_ID}-handler.desktop`);
      await until(() => (existsSync(handler) ? true : null), 10000, 'the link handler entry');
      assert.equal(execOf(handler), `${join(root, old.version, PROGRAM)} %u`, 'links start a program that exists');
      const asked = await toldButNotOffered(app, from);
      assert.ok(asked.every(([path]) => path === '/updates/latest.json'), `nothing downloaded: ${JSON.stringify(asked)}`);
      assert.equal(app.child.exitInfo, null, 'the program still runs');
    });
    assert.equal(readlinkSync(join(root, 'current')), '0.9.9');
    assert.deepEqual(readdirSync(root).sort(), ['0.23.0', '0.23.1', 'created-folders', 'current']);
  });

  it('install.sh --uninstall removes the installation, its desktop files, association and folders, and keeps the user\'s data', () => {
    mkdirSync(join(data, APP_ID), { recursive: true });
    writeFileSync(join(data, APP_ID, 'tarvel.json'), '{}');
    assert.match(readFileSync(mimeapps, 'utf8'), new RegExp(`^x-scheme-handler/tarvel=${APP_ID}-handler\\.desktop;org`, 'm'),
      'the program claimed the link scheme');
    execFileSync(join(root, old.version, 'install.sh'), ['--uninstall'], { env, encoding: 'utf8' });
    assert.equal(readFileSync(mimeapps, 'utf8'), usersMimeapps, 'mimeapps.list is as the user had it');
    assert.deepEqual(tree(join(data, 'icons')), ['hicolor', 'hicolor/48x48', 'hicolor/48x48/apps', otherIcon],
      'only the other app\'s icon and its folders are left');
    for (const made of ['applications', 'metainfo']) assert.ok(!existsSync(join(data, made)), `${made}/ is removed`);
    assert.ok(!existsSync(join(sandbox.HOME, '.local')), 'the folders made for the installation go with it');
    assert.ok(existsSync(join(sandbox.HOME, '.tarvel-runner.json')));
    assert.ok(existsSync(join(data, APP_ID, 'tarvel.json')));
  });
});
