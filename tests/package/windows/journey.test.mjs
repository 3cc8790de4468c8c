// One user's way with the Windows program under Wine, in one fresh prefix, against the real
// simulator: the silent install of an installer made from the test build, the program started
// from its shortcut without the window switch (Wine has no WebView2 runtime: its dialog says so),
// then started without the window (TARVEL_WINDOWLESS=1) and driven over its standard input and
// output: its tray icon, a second launch with a tarvel:// link handed over, a notification's
// balloon clicked, a tampered update
// refused, a signed one downloaded and handed to the installer, which replaces the program once
// it has ended and starts the new version; then the uninstallation. Besides: a second installer
// started while one runs refuses to run.
import { describe, it, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { cpSync, existsSync, mkdtempSync, readFileSync, readdirSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { spawnTracked, terminate } from '../../e2e/lib/harness.mjs';
import { until } from '../lib/desktop.mjs';
import { repoRoot } from '../lib/packages.mjs';
import { fixture } from './lib/installer.mjs';
import { WinePrefix } from './lib/wine.mjs';

const PROGRAM = 'tarvel-desktop.exe';
const UNINSTALL_KEY = 'HKCU\\Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\TarvelDesktop';
const SCHEME_KEY = 'HKCU\\Software\\Classes\\tarvel';
const ACTIVATOR_KEY = 'HKCU\\Software\\Classes\\CLSID\\{4CF6D0A2-00C3-48E1-B2E2-2B6462234335}';
// The version the second installer names; the program inside is the same build.
const NEXT_VERSION = '0.99.0';
const MARKER = `journey-${NEXT_VERSION}.txt`; // a runner file only the second installer ships
const SETUP_RUNNING = 6;
const LINK = 'tarvel://open/settings';
const wine = process.arch === 'x64' && process.platform === 'linux';
const outDir = join(repoRoot, 'build', 'package-windows-journey');

/** The installer of the `windows` (test) build, made by package-windows.sh; its path. */
function packageTestBuild(out, env = {}) {
  try {
    execFileSync('bash', ['scripts/package-windows.sh'], {
      cwd: repoRoot,
      stdio: ['ignore', 'pipe', 'pipe'],
      maxBuffer: 64 << 20,
      env: { ...process.env, TARVEL_PACKAGE_PRESET: 'windows', TARVEL_PACKAGE_OUT: out, TARVEL_JOBS: process.env.TARVEL_JOBS ?? '4',
        TARVEL_SHIPPED_DIR: join(repoRoot, 'tests', 'fixtures', 'shipped'), ...env },
    });
  } catch (err) {
    const output = `${err.stdout ?? ''}${err.stderr ?? ''}`.split('\n').slice(-40).join('\n');
    throw new Error(`package-windows.sh (test build) failed: ${err.message}\n${output}`);
  }
  const version = env.TARVEL_INSTALLER_VERSION ?? readFileSync(join(repoRoot, 'build', 'windows', 'version.txt'), 'utf8').trim();
  return { version, setup: join(out, `Tarvel-${version}-x86_64-setup.exe`) };
}

/** The program's channel: calls written as lines, answers and events read as lines. */
class Channel {
  constructor(child) {
    this.child = child;
    this.next = 1;
  }

  /** Every JSON line so far from `from` on. */
  messages(from = 0) {
    return this.child.out.lines.slice(from).flatMap((line) => {
      try {
        return [JSON.parse(line)];
      } catch {
        return [];
      }
    });
  }

  mark() {
    return this.child.out.mark();
  }

  /** The first message from `from` on for which `test` holds, waited for. */
  wait(test, timeoutMs, what, from = 0) {
    return until(() => {
      const hit = this.messages(from).find(test);
      if (hit) return hit;
      if (this.child.exitInfo) throw new Error(`the program ended (${JSON.stringify(this.child.exitInfo)}) before ${what}`);
      return null;
    }, timeoutMs, what);
  }

  send(cmd, args = {}) {
    const id = this.next++;
    this.child.stdin.write(`${JSON.stringify({ id, cmd, args })}\n`);
    return id;
  }

  /** The answer to one call: {result} or {error}. */
  async call(cmd, args = {}, timeoutMs = 30000) {
    const id = this.send(cmd, args);
    return this.wait((m) => m.id === id, timeoutMs, `the answer to ${cmd}`);
  }
}

describe('a Windows user\'s journey under Wine', { skip: !wine && 'Wine runs x86-64 Windows programs only on an x86-64 Linux machine' }, () => {
  let first; // the installer of the test build
  let next; // the same program, its installer naming NEXT_VERSION and shipping MARKER
  let scratch;
  let sim;
  let simUrl;
  let prefix;
  let folders;
  let program; // the program started without the window
  let channel;
  const started = [];

  const instWin = () => `${folders.localAppData}\\Programs\\Tarvel`;
  const exeWin = () => `${instWin()}\\${PROGRAM}`;
  const host = (windowsPath) => prefix.hostPath(windowsPath);
  const shortcut = () => host(`${folders.appData}\\Microsoft\\Windows\\Start Menu\\Programs\\Tarvel.lnk`);
  const programProcesses = () => prefix.processes().filter((p) => p.command.toLowerCase().includes(exeWin().toLowerCase()));
  const setupProcesses = () => prefix.processes().filter((p) => /-x86_64-setup\.exe/i.test(p.command));
  const updateFolders = () => readdirSync(host(folders.temp)).filter((name) => name.startsWith('tarvel-desktop-update-'));
  const trayShown = () => prefix.windowTitles().includes('Wine System Tray');
  const timed = async (what, step) => {
    const t0 = Date.now();
    await step();
    process.stdout.write(`journey: ${what}: ${((Date.now() - t0) / 1000).toFixed(1)} s\n`);
  };
  const startProgram = (env) => {
    const child = spawnTracked('wine', [exeWin()], { env: { ...prefix.env, ...env }, stdio: ['pipe', 'pipe', 'pipe'] });
    started.push(child);
    return child;
  };
  const endPrograms = async () => {
    for (const { pid } of programProcesses()) process.kill(pid, 'SIGKILL');
    await until(() => (programProcesses().length === 0 ? true : null), 10000, 'the program to end');
  };
  const offerUpdate = async (update) => {
    const r = await fetch(`${simUrl}/__sim/reset`, { method: 'POST', headers: { 'content-type': 'application/json' }, body: JSON.stringify({ update }) });
    assert.equal(r.status, 200, await r.text());
  };

  before(async () => {
    const t0 = Date.now();
    for (const name of ['dialog_answer', 'balloon_click']) assert.ok(existsSync(fixture(name)), `${fixture(name)} is missing: make windows builds it`);
    scratch = mkdtempSync(join(tmpdir(), 'tarvel-journey-'));
    rmSync(outDir, { recursive: true, force: true });
    first = packageTestBuild(join(outDir, 'first'));
    const shipped = join(scratch, 'shipped');
    cpSync(join(repoRoot, 'tests', 'fixtures', 'shipped'), shipped, { recursive: true });
    writeFileSync(join(shipped, 'runner', MARKER), `shipped by the ${NEXT_VERSION} installer only\n`);
    next = packageTestBuild(join(outDir, 'next'), { TARVEL_INSTALLER_VERSION: NEXT_VERSION, TARVEL_SHIPPED_DIR: shipped });
    process.stdout.write(`journey: both installers packaged in ${((Date.now() - t0) / 1000).toFixed(1)} s\n`);

    sim = spawnTracked('node', [join(repoRoot, 'tools', 'sim', 'server.mjs'), '--port', '0', '--scenario', 'basic', '--quiet',
      '--windows-installer', next.setup]);
    simUrl = (await sim.out.wait(/^sim: listening on /, 15000)).replace(/^sim: listening on /, '').trim();

    prefix = await WinePrefix.create();
    folders = { localAppData: prefix.variable('LOCALAPPDATA'), appData: prefix.variable('APPDATA'), temp: prefix.variable('TEMP') };
  });

  after(async () => {
    if (process.env.JOURNEY_DUMP) writeFileSync(process.env.JOURNEY_DUMP, started.map((c) => [...c.out.lines, ...c.err.lines].join('\n')).join('\n----\n'));
    for (const child of started) await terminate(child);
    await prefix?.close();
    if (sim) await terminate(sim);
    if (scratch) rmSync(scratch, { recursive: true, force: true });
  });

  it('a silent install of the test build puts the program, its shortcut and its registry entries in place', async () => {
    await timed('silent install', async () => {
      const run = prefix.run(first.setup, ['/S']);
      assert.equal(run.status, 0, run.stderr);
    });
    const folder = host(instWin());
    for (const file of [PROGRAM, 'WebView2Loader.dll', 'uninstall.exe', 'runner\\client\\cli.js']) {
      assert.ok(existsSync(join(folder, ...file.split('\\'))), `${file} is installed`);
    }
    assert.ok(!existsSync(join(folder, 'runner', MARKER)), 'the first installer does not ship the marker');
    const link = readFileSync(shortcut());
    assert.ok(link.includes(Buffer.from(exeWin(), 'latin1')) || link.includes(Buffer.from(exeWin(), 'utf16le')), 'the shortcut starts the program');
    assert.equal(prefix.regValue(UNINSTALL_KEY, 'DisplayVersion')?.[1], first.version);
    assert.equal(prefix.regValue(UNINSTALL_KEY, 'InstallLocation')?.[1], instWin());
    assert.equal(prefix.regValue(`${SCHEME_KEY}\\shell\\open\\command`, '(Default)')?.[1], `"${exeWin()}" "%1"`);
    assert.equal(prefix.regValue(`${ACTIVATOR_KEY}\\LocalServer32`, '(Default)')?.[1], `"${exeWin()}" -ToastActivated`);
  });

  it('started from the shortcut\'s target without the switch, it says the WebView2 Runtime is missing and ends with 1', async () => {
    await timed('runtime-missing dialog', async () => {
      const child = startProgram({});
      const r = prefix.run(fixture('dialog_answer'), ['Tarvel', 'OK', 'WebView2']);
      assert.equal(r.status, 0, 'no "Tarvel" dialog naming WebView2 with an OK button');
      assert.match(r.stdout, /Microsoft Edge WebView2 Runtime/);
      assert.deepEqual(await until(() => child.exitInfo, 15000, 'the program to end'), { code: 1, signal: null });
    });
  });

  it('started without the window it takes calls on its channel and puts its icon in the tray', async () => {
    assert.ok(!trayShown(), 'no tray icon before the program runs');
    await timed('windowless start and tray icon', async () => {
      program = startProgram({ TARVEL_WINDOWLESS: '1', TARVEL_UPDATE_ENDPOINT: `${simUrl}/updates/latest.json`,
        TARVEL_UPDATE_PUBKEY: Buffer.from(await (await fetch(`${simUrl}/updates/public-key`)).text()).toString('base64') });
      channel = new Channel(program);
      assert.deepEqual(await channel.call('test_echo', { text: 'Zoë', n: 2 }), { id: 1, result: { text: 'Zoë', n: 2 } });
      await until(() => (trayShown() ? true : null), 20000, 'the Wine System Tray to show the icon');
    });
    assert.match((await channel.call('no_such_command')).error, /no_such_command/);
    assert.equal((await channel.call('check_for_updates')).result?.available, false, 'the simulator offers nothing yet');
  });

  it('a second launch with a tarvel:// link hands over and ends with 0, and the running program emits the link', async () => {
    const from = channel.mark();
    await timed('second launch hand-over', async () => {
      const second = prefix.run(exeWin(), [LINK], 30000);
      assert.equal(second.status, 0, second.stderr);
      const opened = await channel.wait((m) => m.event === 'deep-link://open', 10000, 'the link\'s event', from);
      assert.match(JSON.stringify(opened.payload), new RegExp(LINK.replaceAll('/', '\\/')));
    });
    assert.equal(programProcesses().length, 1, 'only the first program runs');
  });

  it('a notification shows as a balloon of its tray icon, and its click opens the session', async () => {
    const from = channel.mark();
    await timed('notification and its click', async () => {
      assert.equal((await channel.call('notification_permission')).result, true, 'balloons can show: the icon is there');
      const shown = await channel.call('notify_waiting', { title: 'Approve a command', body: 'npm test', sessionId: 'session-1',
        requestId: 'request-1', actionable: true });
      assert.equal(shown.error, undefined, JSON.stringify(shown));
      assert.equal(prefix.run(fixture('balloon_click')).status, 0, 'the program\'s tray icon window');
      const opened = await channel.wait((m) => m.event === 'notification://open', 10000, 'the click\'s event', from);
      assert.equal(opened.payload, 'session-1');
      await channel.wait((m) => m.window === 'show', 10000, 'the window to be asked for', from);
    });
  });

  it('refuses a tampered installer with the signature error before anything runs', async () => {
    await offerUpdate({ version: NEXT_VERSION, tamper: true });
    await timed('tampered update refused', async () => {
      const answer = await channel.call('install_update', {}, 60000);
      assert.match(answer.error ?? '', /the signature does not match the downloaded file/, JSON.stringify(answer));
    });
    assert.deepEqual(setupProcesses(), [], 'no installer was started');
    assert.deepEqual(updateFolders(), [], 'nothing is left in %TEMP%');
    assert.equal(program.exitInfo, null, 'the program goes on');
    assert.deepEqual((await channel.call('test_echo', { text: 'still here' })).result, { text: 'still here', n: null });
    assert.equal(prefix.regValue(UNINSTALL_KEY, 'DisplayVersion')?.[1], first.version);
  });

  it('hands a verified update to the installer, which replaces the ended program and starts the new version', async () => {
    await offerUpdate({ version: NEXT_VERSION });
    const check = await channel.call('check_for_updates');
    assert.deepEqual([check.result?.available, check.result?.version, check.result?.installable], [true, NEXT_VERSION, true]);
    let waiting = null; // the installer's process while the program still ran
    await timed('update: download to the program\'s end', async () => {
      channel.send('install_update');
      const setup = await until(() => setupProcesses()[0] ?? (program.exitInfo ? false : null), 60000, 'the installer to start');
      assert.ok(setup, 'the installer was started');
      // Started as the updater starts it, from the verified download in a folder of its own.
      assert.match(setup.command.replaceAll('/', '\\'), new RegExp(`\\\\tarvel-desktop-update-\\w+\\\\Tarvel-${NEXT_VERSION.replaceAll('.', '\\.')}-x86_64-setup\\.exe`, 'i'));
      assert.ok(setup.command.endsWith(` /S /update /D=${instWin()}`), setup.command);
      if (!program.exitInfo) {
        waiting = { version: prefix.regValue(UNINSTALL_KEY, 'DisplayVersion')?.[1], marker: existsSync(join(host(instWin()), 'runner', MARKER)) };
      }
      assert.deepEqual(await until(() => program.exitInfo, 60000, 'the program to end for the installer'), { code: 0, signal: null });
    });
    // Under Wine the program takes seconds to end after its hand-over (below), so the installer
    // is seen waiting on the running marker: it has changed nothing yet.
    process.stdout.write(`journey: installer seen while the program ran: ${waiting ? 'yes' : 'no'}\n`);
    if (waiting) assert.deepEqual(waiting, { version: first.version, marker: false }, 'the installer waits for the program to end');
    await timed('update: installer to the new version running', async () => {
      await until(() => (prefix.regValue(UNINSTALL_KEY, 'DisplayVersion')?.[1] === NEXT_VERSION ? true : null), 60000,
        'the installer to write the new version');
      await until(() => (setupProcesses().length === 0 ? true : null), 30000, 'the installer to end');
      await until(() => (programProcesses().length === 1 ? true : null), 30000, 'the new version to start');
    });
    assert.ok(existsSync(join(host(instWin()), 'runner', MARKER)), 'the files are the second installer\'s');
    assert.equal(prefix.regValue(UNINSTALL_KEY, 'InstallLocation')?.[1], instWin());
    await endPrograms();
  });

  it('the uninstallation leaves no file, key or shortcut of ours', async () => {
    const quiet = prefix.regValue(UNINSTALL_KEY, 'QuietUninstallString')?.[1];
    assert.equal(quiet, `"${instWin()}\\uninstall.exe" /S`);
    await timed('silent uninstall', async () => {
      prefix.run(`${instWin()}\\uninstall.exe`, ['/S']);
      await until(() => (prefix.regQuery(UNINSTALL_KEY) === null && !existsSync(host(instWin())) ? true : null), 60000,
        'the uninstaller to remove the folder and the entry');
    });
    assert.ok(!existsSync(shortcut()), 'the shortcut is gone');
    for (const key of [SCHEME_KEY, ACTIVATOR_KEY, UNINSTALL_KEY]) assert.equal(prefix.regQuery(key), null, `${key} is gone`);
    assert.equal(prefix.regValue('HKCU\\Software\\Microsoft\\Windows\\CurrentVersion\\Run', 'Tarvel'), null);
  });

  it('a second installer started while one runs says so and ends with 6, changing nothing', async () => {
    const setup = prefix.start(first.setup);
    started.push(setup);
    await until(() => (prefix.windowTitles().some((t) => t.trim() === 'Tarvel Setup') ? true : null), 30000, 'the first installer\'s window');
    const silent = prefix.run(first.setup, ['/S'], 60000);
    assert.equal(silent.status, SETUP_RUNNING, 'a silent second installer');
    const interactive = prefix.start(first.setup);
    started.push(interactive);
    assert.match(prefix.run(fixture('dialog_answer'), ['Tarvel Setup', 'OK', 'already running']).stdout,
      /Tarvel Setup is already running\. Finish it before starting it again\./);
    assert.deepEqual(await until(() => interactive.exitInfo, 15000, 'the second installer to end'), { code: SETUP_RUNNING, signal: null });
    assert.equal(setup.exitInfo, null, 'the first installer runs on');
    prefix.run(fixture('dialog_answer'), ['Tarvel Setup', 'Cancel']);
    await until(() => setup.exitInfo, 15000, 'the first installer to end');
    assert.equal(prefix.regQuery(UNINSTALL_KEY), null, 'nothing was installed');
    assert.ok(!existsSync(host(instWin())), 'no installation folder');
  });
});
