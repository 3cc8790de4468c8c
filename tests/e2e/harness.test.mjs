// The harness itself, exercised against the bare WebKitGTK window of bench/startup (a target of
// the test build, brought up to date here), so a broken harness cannot make the app's journeys
// pass or hang.
import { after, before, describe, it } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { existsSync, mkdtempSync, readFileSync, readdirSync, rmSync, statSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { dirname, join } from 'node:path';
import { artifactsDir, defaultAppPath, startApp, WebDriverError } from './lib/harness.mjs';
import { writeTinyPage } from '../../bench/startup/tiny-page.mjs';

const buildTree = dirname(defaultAppPath());
const bareWindow = join(buildTree, 'bench', 'bare_window');
let page;

function environOf(pid) {
  const env = {};
  for (const entry of readFileSync(`/proc/${pid}/environ`, 'latin1').split('\0')) {
    const i = entry.indexOf('=');
    if (i > 0) env[entry.slice(0, i)] = entry.slice(i + 1);
  }
  return env;
}

function alive(pid) {
  try {
    process.kill(pid, 0);
    return true;
  } catch (err) {
    if (err.code === 'ESRCH') return false;
    throw err;
  }
}

/** Pids whose process group is `pgid` (reads /proc; zombies count as gone). */
function groupMembers(pgid) {
  const members = [];
  for (const name of readdirSync('/proc')) {
    if (!/^\d+$/.test(name)) continue;
    let stat;
    try {
      stat = readFileSync(`/proc/${name}/stat`, 'latin1');
    } catch (err) {
      if (err.code === 'ENOENT' || err.code === 'ESRCH') continue; // ended while listing
      throw err;
    }
    const fields = stat.slice(stat.lastIndexOf(')') + 2).split(' ');
    if (Number(fields[2]) === pgid && fields[0] !== 'Z') members.push(Number(name));
  }
  return members;
}

before(() => {
  if (existsSync(join(buildTree, 'CMakeCache.txt'))) {
    execFileSync('cmake', ['--build', buildTree, '--target', 'bare_window'], { stdio: ['ignore', 'ignore', 'inherit'], timeout: 120000 });
  }
  page = writeTinyPage(mkdtempSync(join(tmpdir(), 'tarvel-e2e-page-')));
});

after(() => {
  if (page) rmSync(page, { recursive: true, force: true });
});

describe('harness against the bare window', { timeout: 120000 }, () => {
  let app;
  before(async () => {
    app = await startApp({ app: bareWindow, args: [page], env: { BARE_AUTOMATION: '1' }, log: 'info,shell=debug', name: 'bare' });
  });
  after(async () => {
    if (app) await app.stop();
  });

  it('seals the app in its own home, runtime folder, bus and display', () => {
    const env = environOf(app.pid);
    for (const key of ['HOME', 'XDG_DATA_HOME', 'XDG_CONFIG_HOME', 'XDG_CACHE_HOME', 'XDG_RUNTIME_DIR']) {
      assert.ok(env[key].startsWith(app.dir + '/'), `${key}=${env[key]} is not inside ${app.dir}`);
      assert.ok(statSync(env[key]).isDirectory(), `${key} exists`);
    }
    assert.equal(statSync(env.XDG_RUNTIME_DIR).mode & 0o777, 0o700);
    assert.match(env.DBUS_SESSION_BUS_ADDRESS, /^unix:/);
    assert.notEqual(env.DBUS_SESSION_BUS_ADDRESS, process.env.DBUS_SESSION_BUS_ADDRESS);
    assert.match(env.DISPLAY, /^:\d+$/);
    if (process.env.TARVEL_E2E_DISPLAY) assert.equal(env.DISPLAY, process.env.TARVEL_E2E_DISPLAY);
    assert.match(env.WEBKIT_INSPECTOR_SERVER, /^127\.0\.0\.1:\d+$/);
    assert.equal(env.GDK_BACKEND, 'x11');
    assert.equal(env.NO_AT_BRIDGE, '1');
    assert.equal(env.TARVEL_LOG, 'info,shell=debug');
    assert.equal(env.BARE_AUTOMATION, '1');
  });

  it('runs scripts in the page with arguments, promises and asynchronous callbacks', async () => {
    const text = 'héllo "q" \u2028 </script>';
    assert.deepEqual(await app.execute('return [arguments[0], arguments[1] + 1, location.protocol]', text, 41), [text, 42, 'app:']);
    assert.equal(await app.execute(async (a, b) => { await new Promise((r) => setTimeout(r, 20)); return a * b; }, 6, 7), 42);
    const late = await app.executeAsync('const [v, done] = arguments; setTimeout(() => done(v + "!"), 50);', 'late');
    assert.equal(late, 'late!');
    assert.equal(await app.execute('return document.querySelector("[data-testid=first-page-title]").textContent'), 'Tarvel');
  });

  it('waits for page state and for log lines, and gives up on time', async () => {
    await app.execute('setTimeout(() => { window.__later = "here"; }, 300)');
    assert.equal(await app.waitFor('return window.__later', 5000), 'here');
    await assert.rejects(app.waitFor('return window.__never', 400), /waitFor timed out after 400 ms/);
    assert.match(await app.waitForLog(/first paint at \d+ us/, 10000), /^first paint at/);
    await assert.rejects(app.waitForLog(/first paint/, 300, app.logMark()), /no line matching/);
    assert.ok(app.logs().some((l) => l === 'automation session started'));
  });

  it('reports page errors and invoke results as such', async () => {
    await assert.rejects(app.execute('throw new Error("boom from page")'), (err) => err instanceof WebDriverError && /boom from page/.test(err.message));
    assert.deepEqual(await app.invokeResult('anything', { a: 1 }), { ok: true, value: null });
    await app.execute('window.__realShell = window.__shell; window.__shell = { invoke: (c) => Promise.reject(new Error("no " + c)) };');
    try {
      assert.deepEqual(await app.invokeResult('thing'), { ok: false, message: 'no thing' });
      await assert.rejects(app.invoke('thing'), { message: 'no thing' });
    } finally {
      await app.execute('window.__shell = window.__realShell;');
    }
  });

  it('saves a screenshot of the window as a 1280x800 PNG', async () => {
    const file = await app.screenshot(join(artifactsDir, 'harness-bare-window.png'));
    const png = readFileSync(file);
    assert.deepEqual([...png.subarray(0, 8)], [0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a]);
    assert.deepEqual([png.readUInt32BE(16), png.readUInt32BE(20)], [1280, 800]);
  });

  it('launches the binary again with the same environment and reports how it ended', async () => {
    const r = await app.launchAgain([]);
    assert.equal(r.code, 2);
    assert.equal(r.timedOut, false);
    assert.match(r.stderr, /^usage: .*bare_window PAGE_FOLDER/);
    assert.ok(app.isRunning(), 'the first instance is untouched');
  });

  it('exitCode waits with a time-out, and stop ends every process and removes the folder', async () => {
    await assert.rejects(app.exitCode(300), /timed out after 300 ms/);
    const { pid, dir } = app;
    const busPid = app.state.bus.child.pid;
    const driverPid = app.state.driverProc.pid;
    assert.ok(groupMembers(pid).length >= 2, 'the app and its web processes share a group');
    await app.stop();
    assert.equal(alive(pid), false);
    assert.equal(alive(busPid), false);
    assert.equal(alive(driverPid), false);
    assert.deepEqual(groupMembers(pid), []);
    assert.equal(existsSync(dir), false);
  });
});

describe('harness start-up failures', { timeout: 60000 }, () => {
  it('fails fast, with the app\'s stderr, when the app ends during start-up', async () => {
    const before = readdirSync(tmpdir()).filter((n) => n.startsWith('tarvel-e2e-') && !n.startsWith('tarvel-e2e-page-'));
    const started = Date.now();
    await assert.rejects(startApp({ app: bareWindow, args: [], env: { BARE_AUTOMATION: '1' }, name: 'no-page' }),
      (err) => /the app ended while waiting/.test(err.message) && /usage: /.test(err.message));
    assert.ok(Date.now() - started < 20000, 'did not wait for the whole start-up time-out');
    const after = readdirSync(tmpdir()).filter((n) => n.startsWith('tarvel-e2e-') && !n.startsWith('tarvel-e2e-page-'));
    assert.deepEqual(after.filter((n) => !before.includes(n)), [], 'its temporary folder is gone');
  });

  it('names the missing binary', async () => {
    await assert.rejects(startApp({ app: join(tmpdir(), 'no-such-tarvel-binary') }), /no-such-tarvel-binary is missing or not executable/);
  });
});
