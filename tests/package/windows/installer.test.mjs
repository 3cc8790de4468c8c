// The per-user Windows installer of `make package-windows`: its release files (manifest entries
// and minisign signature), then, under Wine in a fresh prefix, a silent install with every file
// and registry value in place, the link scheme as the program writes it itself, the updater's
// silent `/update` hand-over waiting for the running program and starting the installed one, the
// silent uninstallation leaving only the user's data, giving up on a program that keeps running,
// a folder with spaces given with /D=, the Authenticode-signed installer, and the interactive
// installer and uninstaller answered as a user would.
import { describe, it, before, after, afterEach } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync, spawnSync } from 'node:child_process';
import { existsSync, mkdirSync, mkdtempSync, readFileSync, rmSync, statSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { basename, join } from 'node:path';
import { until } from '../lib/desktop.mjs';
import { tree } from '../lib/tree.mjs';
import { DOWNLOAD_URL, certificate, fixture, installer, publicKey, stageDir } from './lib/installer.mjs';
import { WinePrefix } from './lib/wine.mjs';

const PROGRAM = 'tarvel-desktop.exe';
const UNINSTALL_KEY = 'HKCU\\Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\TarvelDesktop';
const SCHEME_KEY = 'HKCU\\Software\\Classes\\tarvel';
const ACTIVATOR_KEY = 'HKCU\\Software\\Classes\\CLSID\\{4CF6D0A2-00C3-48E1-B2E2-2B6462234335}';
const RUN_KEY = 'HKCU\\Software\\Microsoft\\Windows\\CurrentVersion\\Run';
const STARTUP_APPROVED_KEY = 'HKCU\\Software\\Microsoft\\Windows\\CurrentVersion\\Explorer\\StartupApproved\\Run';
const APP_ID = 'com.brindlex.tarvel';
const STILL_RUNNING = 5;
// How long a test watches for something that must not happen while the program runs.
const WATCH_MS = 3000;
const wine = process.arch === 'x64' && process.platform === 'linux';

describe('the release files', () => {
  const release = installer();

  it('name the installer, sign it with its version in the trusted comment, and list it for both platform keys', () => {
    assert.equal(basename(release.setup), `Tarvel-${release.version}-x86_64-setup.exe`);
    const verified = execFileSync('minisign', ['-V', '-p', publicKey, '-m', release.setup, '-x', release.signature],
      { encoding: 'utf8' });
    assert.match(verified, new RegExp(`^Trusted comment: version:${release.version.replaceAll('.', '\\.')}$`, 'm'));
    const manifest = JSON.parse(readFileSync(release.manifest, 'utf8'));
    const entry = { url: `${DOWNLOAD_URL}/${basename(release.setup)}`, signature: readFileSync(release.signature).toString('base64') };
    assert.deepEqual(manifest, { version: release.version, platforms: { 'windows-x86_64': entry, 'windows-x86_64-nsis': entry } });
  });
});

describe('the installer under Wine', { skip: !wine && 'Wine runs x86-64 Windows programs only on an x86-64 Linux machine' }, () => {
  const release = wine ? installer() : null;
  let scratch; // the marker's signal files
  let prefix;
  let folders; // Windows and host paths of the prefix's folders
  let profileBefore; // the user's profile folder as wineboot made it
  let registryBefore;

  const instWin = () => `${folders.localAppData}\\Programs\\Tarvel`;
  const spacedWin = () => `${folders.localAppData}\\My Programs\\Tarvel Desktop`;
  const host = (windowsPath) => prefix.hostPath(windowsPath);
  // The user's settings and the web view's profile.
  const dataFolders = () => ({ data: host(`${folders.appData}\\${APP_ID}`), localData: host(`${folders.localAppData}\\${APP_ID}`) });
  const shortcut = () => host(`${folders.appData}\\Microsoft\\Windows\\Start Menu\\Programs\\Tarvel.lnk`);
  const programProcesses = (folder) => prefix.processes().filter((p) => p.command.toLowerCase().includes(`${folder}\\${PROGRAM}`.toLowerCase()));
  const staged = () => [...tree(stageDir), 'uninstall.exe'].sort();
  const entryExists = () => prefix.regQuery(UNINSTALL_KEY) !== null;
  // The installer started as the updater starts it, its parameters passed on as given.
  const handOver = (parameters) => prefix.start(fixture('hand_over'), [release.setup, parameters]);
  /**
   * Clicks `button` of the dialog titled `title` as a user would, once it shows `text` if given;
   * returns the dialog's texts.
   */
  const answer = (title, button, text) => {
    const r = prefix.run(fixture('dialog_answer'), [title, button, ...(text ? [text] : [])]);
    assert.equal(r.status, 0, `no dialog "${title}" with a button "${button}"${text ? ` showing "${text}"` : ''}`);
    return r.stdout.replace(/\r/g, '');
  };
  const endPrograms = async (folder) => {
    for (const { pid } of programProcesses(folder)) process.kill(pid, 'SIGKILL');
    await until(() => (programProcesses(folder).length === 0 ? true : null), 10000, 'the started program to end');
  };
  // Wine has no WebView2 runtime: a started program says so in its message box.
  const programStarted = (folder) => until(() => (programProcesses(folder).length > 0 && prefix.windowTitles().includes('Tarvel') ? true : null),
    30000, 'the installed program to start and show its message box');
  const uninstalling = () => prefix.processes().some((p) => /\\uninstall\.exe|\\~nsu/i.test(p.command));

  // Keys every Windows has (a fresh Wine prefix lacks them): made by the installer, the test or
  // the program here, they stay empty after the uninstallation, as on Windows.
  const WINDOWS_KEYS = ['Software\\Classes', 'Software\\Classes\\CLSID', 'Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall',
    'Software\\Microsoft\\Windows\\CurrentVersion\\Explorer\\StartupApproved',
    'Software\\Microsoft\\Windows\\CurrentVersion\\Explorer\\StartupApproved\\Run'].map((k) => `HKCU\\${k}`);

  /** The keys and value names under HKCU\Software, Wine's own settings and Windows' keys left out. */
  function registryShape() {
    const keys = prefix.regQuery('HKCU\\Software', { recursive: true });
    return Object.entries(keys)
      .filter(([key, values]) => !/^HKCU\\Software\\Wine(\\|$)/i.test(key) && !(WINDOWS_KEYS.includes(key) && !Object.keys(values).length))
      .flatMap(([key, values]) => [key, ...Object.keys(values).map((v) => `${key} : ${v}`)]).sort();
  }

  const leftBehind = new Set(); // what a failed test must not leave running for the next one

  /** A stand-in for the running program holding its mutex; `release()` lets it end. */
  async function holdRunningMarker(name) {
    const held = join(scratch, `${name}.held`);
    const end = join(scratch, `${name}.end`);
    const marker = prefix.start(fixture('running_marker'), [WinePrefix.windowsPath(held), WinePrefix.windowsPath(end)]);
    const release = async () => {
      leftBehind.delete(release);
      writeFileSync(end, '');
      assert.deepEqual(await until(() => marker.exitInfo, 10000, 'the running marker to end'), { code: 0, signal: null });
    };
    leftBehind.add(release);
    await until(() => (existsSync(held) ? true : marker.exitInfo ? false : null), 30000, 'the running marker to hold its mutex');
    assert.ok(existsSync(held), `the running marker ended at once: ${JSON.stringify(marker.exitInfo)}`);
    return { release };
  }

  /** Watches for WATCH_MS: `child`, if given, keeps running and `unchanged` holds throughout. */
  async function keepsWaiting(child, unchanged, what) {
    const end = Date.now() + WATCH_MS;
    while (Date.now() < end) {
      if (child) assert.equal(child.exitInfo, null, `${what}: ended while Tarvel runs`);
      assert.ok(unchanged(), `${what}: acted while Tarvel runs`);
      await new Promise((resolve) => setTimeout(resolve, 250));
    }
  }

  before(async () => {
    for (const name of ['running_marker', 'hand_over', 'program_registration', 'dialog_answer']) {
      assert.ok(existsSync(fixture(name)), `${fixture(name)} is missing: make windows builds it`);
    }
    scratch = mkdtempSync(join(tmpdir(), 'tarvel-installer-test-'));
    prefix = await WinePrefix.create();
    folders = { localAppData: prefix.variable('LOCALAPPDATA'), appData: prefix.variable('APPDATA'), profile: prefix.variable('USERPROFILE') };
    profileBefore = tree(host(folders.profile));
    registryBefore = registryShape();
  });

  afterEach(async () => {
    for (const end of [...leftBehind]) await end();
  });

  after(async () => {
    await prefix?.close();
    if (scratch) rmSync(scratch, { recursive: true, force: true });
  });

  it('a silent install puts every file in place, writes every registry value and starts nothing', () => {
    const run = prefix.run(release.setup, ['/S']);
    assert.equal(run.status, 0, run.stderr);
    const folder = host(instWin());
    assert.deepEqual(tree(folder), staged());
    for (const file of tree(stageDir)) {
      if (statSync(join(stageDir, file)).isFile()) {
        assert.ok(readFileSync(join(folder, file)).equals(readFileSync(join(stageDir, file))), `${file} as staged`);
      }
    }
    const symbols = spawnSync('x86_64-w64-mingw32-nm', [join(folder, PROGRAM)], { encoding: 'utf8' });
    assert.match(symbols.stderr, /no symbols/, 'the program is stripped');

    const exe = `${instWin()}\\${PROGRAM}`;
    const entry = prefix.regQuery(UNINSTALL_KEY)[UNINSTALL_KEY];
    const sizeKb = Number(entry.EstimatedSize?.[1]);
    delete entry.EstimatedSize;
    assert.deepEqual(entry, {
      DisplayName: ['REG_SZ', 'Tarvel'],
      DisplayVersion: ['REG_SZ', release.version],
      Publisher: ['REG_SZ', 'brindlex'],
      DisplayIcon: ['REG_SZ', `${exe},0`],
      InstallLocation: ['REG_SZ', instWin()],
      UninstallString: ['REG_SZ', `"${instWin()}\\uninstall.exe"`],
      QuietUninstallString: ['REG_SZ', `"${instWin()}\\uninstall.exe" /S`],
      NoModify: ['REG_DWORD', '0x1'],
      NoRepair: ['REG_DWORD', '0x1'],
    });
    const bytes = tree(folder).map((f) => statSync(join(folder, f))).filter((s) => s.isFile()).reduce((n, s) => n + s.size, 0);
    assert.ok(Math.abs(sizeKb - bytes / 1024) <= tree(folder).length, `EstimatedSize ${sizeKb} KB for ${bytes} bytes`);

    assert.deepEqual(prefix.regQuery(`${ACTIVATOR_KEY}\\LocalServer32`), {
      [`${ACTIVATOR_KEY}\\LocalServer32`]: { '(Default)': ['REG_SZ', `"${exe}" -ToastActivated`] },
    });
    assert.equal(prefix.regValue(`${SCHEME_KEY}\\shell\\open\\command`, '(Default)')?.[1], `"${exe}" "%1"`);

    // The shortcut names the installed program (a .lnk holds the target's path in ANSI and UTF-16).
    const link = readFileSync(shortcut());
    assert.ok(link.includes(Buffer.from(exe, 'latin1')) || link.includes(Buffer.from(exe, 'utf16le')), 'the shortcut starts the program');

    assert.deepEqual(programProcesses(instWin()), [], 'a silent install without /update starts nothing');
  });

  it('writes the link scheme key as the program writes it for itself', () => {
    const exe = `${instWin()}\\${PROGRAM}`;
    const installers = prefix.regQuery(SCHEME_KEY, { recursive: true });
    prefix.reg('delete', SCHEME_KEY, '/f');
    const run = prefix.run(fixture('program_registration'), [exe]);
    assert.equal(run.status, 0, run.stderr);
    assert.deepEqual(installers, prefix.regQuery(SCHEME_KEY, { recursive: true }));
    assert.deepEqual(prefix.regValue(RUN_KEY, 'Tarvel'), ['REG_SZ', `"${exe}"`], 'launch at login is on, as the program turns it on');
  });

  it('a silent /update waits while Tarvel runs, then replaces the files and starts the installed program', async () => {
    const folder = host(instWin());
    // What an older version left: a loader of its own and a runner file the new one no longer has.
    writeFileSync(join(folder, 'WebView2Loader.dll'), 'an older loader');
    writeFileSync(join(folder, 'runner', 'older-only.js'), 'gone with the old runner');
    const ended = () => endPrograms(instWin());
    leftBehind.add(ended);
    const running = await holdRunningMarker('update');
    const setup = handOver(`/S /update /D=${instWin()}`);
    await keepsWaiting(setup, () => readFileSync(join(folder, 'WebView2Loader.dll'), 'latin1') === 'an older loader', 'the update');
    await running.release();
    assert.deepEqual(await until(() => setup.exitInfo, 30000, 'the update to finish'), { code: 0, signal: null });
    assert.deepEqual(tree(folder), staged(), 'the older runner file is gone');
    assert.ok(readFileSync(join(folder, 'WebView2Loader.dll')).equals(readFileSync(join(stageDir, 'WebView2Loader.dll'))));
    assert.equal(prefix.regValue(UNINSTALL_KEY, 'InstallLocation')?.[1], instWin());

    await programStarted(instWin());
    leftBehind.delete(ended);
    await ended();
  });

  it('a silent uninstallation waits while Tarvel runs, then leaves nothing behind but the user\'s data', async () => {
    const { data, localData } = dataFolders();
    mkdirSync(data, { recursive: true });
    writeFileSync(join(data, 'tarvel.json'), '{"theme":"dark"}');
    mkdirSync(join(localData, 'WebView2'), { recursive: true });
    writeFileSync(join(localData, 'WebView2', 'Local State'), '{}');
    // Launch at login switched off in Task Manager: a value the program's settings would clear.
    prefix.reg('add', STARTUP_APPROVED_KEY, '/v', 'Tarvel', '/t', 'REG_BINARY', '/d', '030000000000000000000000', '/f');

    const running = await holdRunningMarker('uninstall');
    const quiet = prefix.regValue(UNINSTALL_KEY, 'QuietUninstallString')[1];
    const [, uninstaller, ...args] = /^"([^"]+)"(?: (.*))?$/.exec(quiet);
    // The uninstaller may hand over to a copy of itself in %TEMP% and end at once: what it does
    // is watched in the prefix, not through the process started here.
    prefix.start(uninstaller, args.filter(Boolean));
    await keepsWaiting(null, () => entryExists() && existsSync(join(host(instWin()), PROGRAM)), 'the uninstaller');
    await running.release();
    await until(() => (!entryExists() && !uninstalling() ? true : null), 30000, 'the uninstallation to finish');

    assert.ok(!existsSync(host(instWin())), 'the installation folder is gone');
    assert.ok(!existsSync(shortcut()), 'the Start-menu shortcut is gone');
    for (const key of [SCHEME_KEY, ACTIVATOR_KEY, UNINSTALL_KEY]) assert.equal(prefix.regQuery(key), null, `${key} is gone`);
    assert.equal(prefix.regValue(RUN_KEY, 'Tarvel'), null, 'launch at login is off');
    assert.equal(prefix.regValue(STARTUP_APPROVED_KEY, 'Tarvel'), null);
    assert.equal(readFileSync(join(data, 'tarvel.json'), 'utf8'), '{"theme":"dark"}', 'the settings stay');
    assert.ok(existsSync(join(localData, 'WebView2', 'Local State')), 'the local data stays');

    // Everything else is as before the installation: the profile's files (but the data and the
    // uninstaller's copy in %TEMP%, which Windows removes at the next start) and HKCU\Software.
    const temp = prefix.variable('TEMP');
    const relative = (w) => w.slice(folders.profile.length + 1).replaceAll('\\', '/');
    const ignored = [relative(`${folders.appData}\\${APP_ID}`), relative(`${folders.localAppData}\\${APP_ID}`), relative(temp)];
    const profileNow = tree(host(folders.profile)).filter((f) => !ignored.some((i) => f === i || f.startsWith(`${i}/`)));
    assert.deepEqual(profileNow, profileBefore.filter((f) => !ignored.some((i) => f === i || f.startsWith(`${i}/`))));
    assert.deepEqual(registryShape().filter((k) => !registryBefore.includes(k)), [], 'no key or value is left');
  });

  it('gives up after 30 s while Tarvel keeps running: silently with exit code 5, interactively when the user cancels; nothing installed', async () => {
    const running = await holdRunningMarker('give-up');
    const started = Date.now();
    const silent = handOver(`/S /D=${spacedWin()}`);
    const exited = await until(() => silent.exitInfo, 60000, 'the silent installer to give up');
    const waited = Date.now() - started;
    assert.deepEqual(exited, { code: STILL_RUNNING, signal: null });
    assert.ok(waited >= 29000 && waited < 45000, `gave up after ${waited} ms`);
    // One installer at a time (a second one started beside it ends with 6: journey.test.mjs).
    const interactive = prefix.start(release.setup);
    answer('Tarvel Setup', 'Install');
    const offer = answer('Tarvel Setup', 'Cancel', 'Tarvel is still running');
    assert.match(offer, /Quit it \(its tray icon › Quit Tarvel\), then choose Retry\./);
    assert.deepEqual(await until(() => interactive.exitInfo, 10000, 'the interactive installer to end'), { code: STILL_RUNNING, signal: null });
    await running.release();
    for (const folder of [spacedWin(), instWin()]) assert.ok(!existsSync(host(folder)), `nothing is installed in ${folder}`);
    assert.ok(!entryExists());
  });

  it('installs into a folder with spaces given last and unquoted with /D=, and its entry\'s uninstaller removes it', async () => {
    const setup = handOver(`/S /D=${spacedWin()}`);
    assert.deepEqual(await until(() => setup.exitInfo, 60000, 'the installation to finish'), { code: 0, signal: null });
    assert.deepEqual(tree(host(spacedWin())), staged());
    assert.equal(prefix.regValue(UNINSTALL_KEY, 'InstallLocation')?.[1], spacedWin());
    assert.equal(prefix.regValue(`${ACTIVATOR_KEY}\\LocalServer32`, '(Default)')?.[1], `"${spacedWin()}\\${PROGRAM}" -ToastActivated`);
    assert.deepEqual(programProcesses(spacedWin()), []);

    // The entry's uninstaller, silent.
    assert.equal(prefix.regValue(UNINSTALL_KEY, 'UninstallString')?.[1], `"${spacedWin()}\\uninstall.exe"`);
    prefix.start(`${spacedWin()}\\uninstall.exe`, ['/S']);
    await until(() => (!entryExists() && !uninstalling() ? true : null), 30000, 'the uninstallation to finish');
    assert.ok(!existsSync(host(spacedWin())));
  });

  it('Authenticode-signed, it installs a signed program and uninstaller, the WebView2 loader keeping Microsoft\'s signature', async () => {
    const verify = (file) => spawnSync('osslsigncode', ['verify', '-CAfile', certificate, '-in', file], { encoding: 'utf8' });
    const signedBy = (file) => {
      const r = verify(file);
      assert.equal(r.status, 0, `${file}: ${r.stdout}${r.stderr}`);
      // The signer of each signature, the primary first.
      return r.stdout.split(/Signature Index: \d+/).slice(1).map((part) => /Signer #0:\s*Subject: ([^\n]+)/.exec(part)?.[1]);
    };
    assert.deepEqual(signedBy(release.authenticode), ['/CN=Tarvel test signing']);
    const folder = `${folders.localAppData}\\Signed\\Tarvel`;
    const setup = prefix.start(fixture('hand_over'), [release.authenticode, `/S /D=${folder}`]);
    assert.deepEqual(await until(() => setup.exitInfo, 60000, 'the installation to finish'), { code: 0, signal: null });
    for (const file of [PROGRAM, 'uninstall.exe']) {
      assert.deepEqual(signedBy(join(host(folder), file)), ['/CN=Tarvel test signing'], file);
    }
    const loader = signedBy(join(host(folder), 'WebView2Loader.dll'));
    assert.equal(loader.length, 2, loader.join('\n'));
    assert.match(loader[0], /O=Microsoft Corporation/);
    assert.equal(loader[1], '/CN=Tarvel test signing');
    prefix.start(`${folder}\\uninstall.exe`, ['/S']);
    await until(() => (!entryExists() && !uninstalling() ? true : null), 30000, 'the uninstallation to finish');
  });

  it('interactively it tells of the missing WebView2 Runtime, installs either way, and its finish page starts Tarvel', async () => {
    const ended = () => endPrograms(instWin());
    leftBehind.add(ended);
    const setup = prefix.start(release.setup);
    assert.match(answer('Tarvel Setup', 'Install'), /Setup will install Tarvel in the following folder/);
    const question = answer('Tarvel Setup', 'No');
    assert.match(question, /Tarvel needs the Microsoft Edge WebView2 Runtime .* not installed on this computer/);
    assert.match(question, /Open Microsoft's download page for it now\? Tarvel is installed either way\./);
    answer('Tarvel Setup', 'Finish', 'Tarvel has been installed on your computer');
    assert.deepEqual(await until(() => setup.exitInfo, 30000, 'the installer to end'), { code: 0, signal: null });
    assert.deepEqual(tree(host(instWin())), staged());
    await programStarted(instWin());
    leftBehind.delete(ended);
    await ended();
  });

  it('interactively the uninstaller asks whether to remove the user\'s data too, and Yes removes both folders', async () => {
    const { data, localData } = dataFolders();
    assert.ok(existsSync(join(data, 'tarvel.json')) && existsSync(localData), 'the data kept by the silent uninstallation');
    const uninstaller = prefix.start(prefix.regValue(UNINSTALL_KEY, 'UninstallString')[1].replaceAll('"', ''));
    answer('Tarvel Uninstall', 'Uninstall');
    assert.match(answer('Tarvel Uninstall', 'Yes'), /Also remove your Tarvel settings and the data Tarvel keeps on this computer\?/);
    answer('Tarvel Uninstall', 'Close', 'Uninstall was completed successfully');
    await until(() => (!entryExists() && !uninstalling() ? true : null), 30000, 'the uninstallation to finish');
    assert.ok(uninstaller.exitInfo === null || uninstaller.exitInfo.code === 0, JSON.stringify(uninstaller.exitInfo));
    assert.ok(!existsSync(data) && !existsSync(localData), 'both data folders are removed');
    assert.ok(!existsSync(host(instWin())));
  });
});
