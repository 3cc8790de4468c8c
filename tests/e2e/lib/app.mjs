// startApp: the app under test in a sealed environment (temporary HOME and XDG folders, its own
// session bus, the run's Xvfb) driven through WebKitWebDriver in attach mode.
import { accessSync, constants, chmodSync, mkdirSync, mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import { createServer } from 'node:http';
import { tmpdir } from 'node:os';
import { dirname, join, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';
import { ensureDisplay } from './display.mjs';
import { startSessionBus } from './dbus.mjs';
import { freePort, forgetTempDir, sleep, spawnTracked, terminate, trackTempDir, within, withTimeout } from './procs.mjs';
import { WebDriver, WebDriverError } from './webdriver.mjs';

export const repoRoot = resolve(dirname(fileURLToPath(import.meta.url)), '..', '..', '..');
export const artifactsDir = join(repoRoot, 'build', 'e2e-artifacts');

/** Variables of the caller's session that must not leak into the sealed app. */
const DROPPED_ENV = /^(DISPLAY|WAYLAND_DISPLAY|WAYLAND_SOCKET|DBUS_SESSION_BUS_ADDRESS|SESSION_MANAGER|XAUTHORITY|XDG_.*|WEBKIT_.*|TARVEL_.*|GDK_.*|GTK_.*|GIO_.*|GSETTINGS_.*|AT_SPI_.*|DESKTOP_SESSION|TARVEL_E2E_DISPLAY)$/;

export function defaultAppPath() {
  return process.env.TARVEL_APP || join(repoRoot, 'build', 'test', 'tarvel-desktop');
}

/** Makes the temporary home of one app: HOME and the XDG folders, the runtime folder 0700. */
export function makeSandbox(prefix = 'tarvel-e2e-') {
  const dir = mkdtempSync(join(tmpdir(), prefix));
  trackTempDir(dir);
  const paths = {
    dir,
    HOME: join(dir, 'home'),
    XDG_DATA_HOME: join(dir, 'data'),
    XDG_CONFIG_HOME: join(dir, 'config'),
    XDG_CACHE_HOME: join(dir, 'cache'),
    XDG_RUNTIME_DIR: join(dir, 'runtime'),
  };
  for (const [key, p] of Object.entries(paths)) if (key !== 'dir') mkdirSync(p, { recursive: true });
  chmodSync(paths.XDG_RUNTIME_DIR, 0o700);
  return paths;
}

/** Puts the page's settings file in place before the app starts (for example its server URL). */
export function writeSettings(sandbox, settings) {
  const folder = join(sandbox.XDG_DATA_HOME, 'com.brindlex.tarvel');
  mkdirSync(folder, { recursive: true });
  writeFileSync(join(folder, 'tarvel.json'), JSON.stringify(settings), { mode: 0o600 });
}

/**
 * A server of the app's own on a free port of 127.0.0.1 where nothing answers: every request is
 * noted ("GET /updates/latest.json") and its connection dropped, as an address with no server
 * behind it would fail. Resolves with {url, requests(), stop()}.
 */
export async function startSilentServer() {
  const seen = [];
  const server = createServer((req) => {
    seen.push(`${req.method} ${req.url}`);
    req.socket.destroy();
  });
  await new Promise((resolve, reject) => {
    server.once('error', reject);
    server.listen(0, '127.0.0.1', resolve);
  });
  return {
    url: `http://127.0.0.1:${server.address().port}`,
    requests: () => [...seen],
    stop: () => new Promise((resolve) => {
      server.closeAllConnections();
      server.close(() => resolve());
    }),
  };
}

export function removeSandbox(paths) {
  rmSync(paths.dir, { recursive: true, force: true });
  forgetTempDir(paths.dir);
}

/** The sealed environment: the caller's, less its desktop session, plus the given values. */
export function sealedEnv(sandbox, extra) {
  const env = {};
  for (const [k, v] of Object.entries(process.env)) if (!DROPPED_ENV.test(k)) env[k] = v;
  for (const k of ['HOME', 'XDG_DATA_HOME', 'XDG_CONFIG_HOME', 'XDG_CACHE_HOME', 'XDG_RUNTIME_DIR']) env[k] = sandbox[k];
  env.GDK_BACKEND = 'x11';
  env.NO_AT_BRIDGE = '1';
  for (const [k, v] of Object.entries(extra)) {
    if (v === undefined || v === null) delete env[k];
    else env[k] = String(v);
  }
  return env;
}

function tail(lines, n = 80) {
  const start = Math.max(0, lines.length - n);
  return (start > 0 ? [`… (${start} earlier lines)`] : []).concat(lines.slice(start)).join('\n');
}

const ASYNC_INVOKE = `
const [cmd, args, hasArgs, done] = arguments;
let p;
try {
  p = hasArgs ? window.__shell.invoke(cmd, args) : window.__shell.invoke(cmd);
} catch (e) {
  done({ ok: false, threw: true, message: String(e && e.message !== undefined ? e.message : e) });
  return;
}
Promise.resolve(p).then(
  (value) => done({ ok: true, value: value === undefined ? null : value }),
  (e) => done({ ok: false, message: String(e && e.message !== undefined ? e.message : e) }));
`;

/**
 * Starts the app and attaches WebKitWebDriver to it.
 * Options: app (binary path), args (argv), env (extra variables; null removes one), log (TARVEL_LOG),
 * name (label in messages), startTimeoutMs, ready (script that must turn truthy before startApp
 * resolves; default: the document is complete and window.__shell exists), echo (stream the app's
 * stderr live), webdriver (WebKitWebDriver path), prepareHome (called with the sandbox's paths —
 * dir, HOME, XDG_DATA_HOME, XDG_CONFIG_HOME, XDG_CACHE_HOME, XDG_RUNTIME_DIR — before the app
 * starts, to put files in place, and with {server}: the URL of the app's own server below; may
 * be async), display (an async function giving the X display to start on, instead of the run's
 * own).
 *
 * Whatever listens on this machine's ports (the simulator of a `make run` on the build's default
 * server, 127.0.0.1:3030) is none of the app's business: the app gets a server of its own where
 * nothing answers (handle.server), named as the page's server in its settings file before
 * prepareHome runs (which may put another in place) and as the update endpoint unless env names
 * one (TARVEL_UPDATE_ENDPOINT).
 */
export async function startApp(opts = {}) {
  const app = opts.app ?? defaultAppPath();
  const name = opts.name ?? 'app';
  const startTimeoutMs = opts.startTimeoutMs ?? 45000;
  const deadline = Date.now() + startTimeoutMs;
  try {
    accessSync(app, constants.X_OK);
  } catch {
    throw new Error(`app binary ${app} is missing or not executable: build the test preset or set TARVEL_APP`);
  }

  const sandbox = makeSandbox();
  const state = { sandbox, server: null, bus: null, child: null, driverProc: null, driver: null, stopped: false };
  const handle = new AppHandle(name, app, opts.args ?? [], state);
  try {
    state.server = await startSilentServer();
    writeSettings(sandbox, { serverUrl: state.server.url });
    if (opts.prepareHome) await opts.prepareHome(sandbox, { server: state.server.url });
    const display = opts.display ? await opts.display() : await ensureDisplay();
    const busEnv = sealedEnv(sandbox, { DISPLAY: display });
    state.bus = await startSessionBus(busEnv);
    const inspectorPort = await freePort();
    handle.env = sealedEnv(sandbox, {
      DISPLAY: display,
      DBUS_SESSION_BUS_ADDRESS: state.bus.address,
      WEBKIT_INSPECTOR_SERVER: `127.0.0.1:${inspectorPort}`,
      TARVEL_LOG: opts.log,
      TARVEL_UPDATE_ENDPOINT: `${state.server.url}/updates/latest.json`,
      ...(opts.env ?? {}),
    });
    state.child = spawnTracked(app, handle.args, { env: handle.env, cwd: sandbox.HOME, echo: opts.echo ? name : null });
    handle.pid = state.child.pid;

    const driverPort = await freePort();
    state.driverProc = spawnTracked(opts.webdriver ?? 'WebKitWebDriver', [`--port=${driverPort}`, `--target=127.0.0.1:${inspectorPort}`], {
      env: sealedEnv(sandbox, { DISPLAY: display, DBUS_SESSION_BUS_ADDRESS: state.bus.address }),
    });
    const driver = new WebDriver(driverPort);
    await handle._untilReady(deadline, 'WebKitWebDriver /status', async () => driver.ready());
    await handle._untilReady(deadline, 'WebDriver session attached to the app', async () => {
      for (const capabilities of [{ alwaysMatch: {} }, { alwaysMatch: { browserName: 'Tarvel' } }]) {
        try {
          await driver.createSession(capabilities, 10000);
          return true;
        } catch (err) {
          handle.lastSessionError = err;
        }
      }
      return false;
    });
    state.driver = driver;
    handle.sessionId = driver.sessionId;
    await driver.setTimeouts({ script: 25000 }); // under the 30 s limit of each WebDriver request
    const ready = opts.ready ?? 'return document.readyState === "complete" && !!window.__shell';
    await handle.waitFor(ready, Math.max(1000, deadline - Date.now()));
    return handle;
  } catch (err) {
    const logs = state.child ? tail(state.child.err.lines) : '(app not started)';
    const driverLogs = state.driverProc ? tail(state.driverProc.err.lines.concat(state.driverProc.out.lines), 20) : '';
    await handle.stop();
    err.message = `startApp(${name}) failed: ${err.message}` +
      (handle.lastSessionError ? `\nlast session error: ${handle.lastSessionError.message}` : '') +
      `\n--- ${name} stderr ---\n${logs}` + (driverLogs ? `\n--- WebKitWebDriver ---\n${driverLogs}` : '');
    throw err;
  }
}

export class AppHandle {
  constructor(name, app, args, state) {
    this.name = name;
    this.app = app;
    this.args = args;
    this.state = state;
    this.env = null;
    this.pid = null;
    this.sessionId = null;
    this.lastSessionError = null;
  }

  get dir() {
    return this.state.sandbox.dir;
  }

  get sandbox() {
    return this.state.sandbox;
  }

  /** The app's own server where nothing answers: {url, requests()}. */
  get server() {
    return this.state.server;
  }

  /** Polls `probe` until it returns true; fails fast when the app has ended. */
  async _untilReady(deadline, what, probe) {
    let lastErr = null;
    while (Date.now() < deadline) {
      const info = this.state.child?.exitInfo;
      if (info) throw new Error(`the app ended while waiting for ${what}: ${JSON.stringify(info)}`);
      const driverInfo = this.state.driverProc?.exitInfo;
      if (driverInfo) throw new Error(`WebKitWebDriver ended while waiting for ${what}: ${JSON.stringify(driverInfo)}`);
      // A probe may wait for seconds; the app ending meanwhile must end the wait at once.
      const ended = [this.state.child?.exited, this.state.driverProc?.exited]
        .filter(Boolean)
        .map((p) => p.then(() => 'ended'));
      try {
        const result = await Promise.race([probe(), ...ended]);
        if (result && result !== 'ended') return;
      } catch (err) {
        lastErr = err;
      }
      await sleep(200);
    }
    throw new Error(`timed out waiting for ${what}${lastErr ? ` (last error: ${lastErr.message})` : ''}`);
  }

  _driver() {
    if (!this.state.driver) throw new Error(`${this.name}: no WebDriver session`);
    return this.state.driver;
  }

  /** Runs `script` (a function, or a function body using `arguments`) in the page; returns its result. */
  execute(script, ...args) {
    return this._driver().execute(script, args);
  }

  /** Like execute, but the script ends by calling its last argument with the result. */
  executeAsync(script, ...args) {
    return this._driver().executeAsync(script, args);
  }

  /** Runs `script` like executeAsync inside the page's frame number `index`, then returns to the top. */
  async executeAsyncInFrame(index, script, ...args) {
    const driver = this._driver();
    await driver.switchToFrame(index);
    try {
      return await driver.executeAsync(script, args);
    } finally {
      await driver.switchToFrame(null);
    }
  }

  /**
   * Calls `window.__shell.invoke(cmd, args)` in the page. Resolves {ok: true, value} or
   * {ok: false, message}; never throws for a rejected invoke.
   */
  invokeResult(cmd, args) {
    return this.executeAsync(ASYNC_INVOKE, cmd, args === undefined ? null : args, args !== undefined);
  }

  /** Calls `window.__shell.invoke(cmd, args)`: its value, or an Error with the rejection's message. */
  async invoke(cmd, args) {
    const r = await this.invokeResult(cmd, args);
    if (!r || typeof r !== 'object') throw new Error(`invoke(${cmd}): unexpected reply ${JSON.stringify(r)}`);
    if (!r.ok) throw new Error(r.message);
    return r.value;
  }

  /** Runs `script` repeatedly until it returns a truthy value, which it returns. */
  async waitFor(script, timeoutMs = 10000, intervalMs = 100) {
    const deadline = Date.now() + timeoutMs;
    let last;
    let lastErr = null;
    for (;;) {
      try {
        last = await this.execute(script);
        lastErr = null;
        if (last) return last;
      } catch (err) {
        if (err instanceof WebDriverError && /invalid session id|no such window/.test(err.message)) throw err;
        lastErr = err;
      }
      if (this.state.child?.exitInfo) throw new Error(`${this.name} ended while waiting: ${JSON.stringify(this.state.child.exitInfo)}`);
      if (Date.now() >= deadline) {
        throw new Error(`waitFor timed out after ${timeoutMs} ms; last ${lastErr ? `error: ${lastErr.message}` : `value: ${JSON.stringify(last)}`}`);
      }
      await sleep(intervalMs);
    }
  }

  /** Whether the main window is shown (test builds grant `shell:window.is_visible`). */
  isVisible() {
    return this.invoke('shell:window.is_visible');
  }

  /** Waits until the window's visibility is `want`; fails naming the last value seen. */
  async waitVisible(want, timeoutMs = 5000) {
    const deadline = Date.now() + timeoutMs;
    let last;
    while (Date.now() < deadline) {
      last = await this.isVisible();
      if (last === want) return;
      await sleep(100);
    }
    throw new Error(`shell:window.is_visible stayed ${last} for ${timeoutMs} ms (wanted ${want})`);
  }

  /** Starts recording the payloads of `event` in window[key]; returns a function that stops it. */
  async record(event, key) {
    await this.execute(
      'const [event, key] = arguments; window[key] = []; window[key + "Off"] = window.__shell.listen(event, (p) => window[key].push(p));',
      event,
      key,
    );
    return () => this.execute('const key = arguments[0]; window[key + "Off"]();', key);
  }

  /** Clicks the first element matching the CSS `selector` the way WebDriver does: real input events. */
  async click(selector) {
    const driver = this._driver();
    return driver.click(await driver.findElement(selector));
  }

  /** Saves a PNG of the web view to `path` (folders made as needed); returns the path. */
  async screenshot(path) {
    // The shell reads the window back from the display; a web view drawing without OpenGL (no
    // GPU, as under Xvfb) never answers WebDriver's snapshot. A page without the shell (the bare
    // window) still takes WebDriver's.
    let b64 = null;
    try {
      await this.execute('const frame = () => new Promise((resolve) => requestAnimationFrame(resolve)); await frame(); await frame(); await frame();');
      const shot = await this.invokeResult('shell:window.screenshot');
      if (shot.ok && typeof shot.value === 'string') b64 = shot.value;
    } catch {
      // no shell in this page
    }
    b64 ??= await this._driver().screenshot();
    mkdirSync(dirname(path), { recursive: true });
    writeFileSync(path, Buffer.from(b64, 'base64'));
    return path;
  }

  /** The app's stderr lines so far. */
  logs() {
    return this.state.child ? [...this.state.child.err.lines] : [];
  }

  /** The app's stdout lines so far. */
  stdout() {
    return this.state.child ? [...this.state.child.out.lines] : [];
  }

  /** Position in the log; pass it to waitForLog to look only at later lines. */
  logMark() {
    return this.state.child ? this.state.child.err.mark() : 0;
  }

  /** Resolves with the first stderr line (from index `from`) matching `regex`. */
  waitForLog(regex, timeoutMs = 10000, from = 0) {
    return this.state.child.err.wait(regex, timeoutMs, from);
  }

  isRunning() {
    return Boolean(this.state.child && !this.state.child.exitInfo);
  }

  /** Resolves with the app's exit status (null when a signal ended it); rejects after `timeoutMs`. */
  async exitCode(timeoutMs = 15000) {
    const info = await withTimeout(this.state.child.exited, timeoutMs, `${this.name} to exit`);
    return info.code;
  }

  exitInfo() {
    return this.state.child?.exitInfo ?? null;
  }

  /**
   * Runs the same binary with the same environment and `args` (and `argv0` as its program path
   * when given); resolves {code, signal, stdout, stderr}. A run that outlives `timeoutMs` is killed
   * and reported with timedOut: true.
   */
  async launchAgain(args = [], { timeoutMs = 20000, argv0 } = {}) {
    const child = spawnTracked(this.app, args, { env: this.env, cwd: this.state.sandbox.HOME, ...(argv0 ? { argv0 } : {}) });
    const info = await within(child.exited, timeoutMs);
    const timedOut = !info;
    const final = await terminate(child, 1000);
    await Promise.all([closed(child.stdout), closed(child.stderr)]);
    return {
      code: final?.code ?? null,
      signal: final?.signal ?? null,
      timedOut,
      stdout: child.out.lines.join('\n'),
      stderr: child.err.lines.join('\n'),
    };
  }

  /** Writes the app's stderr (from line `from`) to this process's stderr, for a failed test. */
  dumpLogs(reason, from = 0) {
    const lines = this.logs().slice(from);
    const exit = this.exitInfo();
    process.stderr.write(
      `\n===== ${this.name} stderr (${reason}; pid ${this.pid}${exit ? `, ended ${JSON.stringify(exit)}` : ', running'}) =====\n` +
        `${tail(lines, 300)}\n===== end of ${this.name} stderr =====\n`,
    );
  }

  /**
   * Ends everything: the WebDriver session, the app (SIGTERM, then SIGKILL), the driver, the bus,
   * the temporary folder. Safe to call twice. With {failed: true} it prints the app's stderr first.
   */
  async stop({ failed = false } = {}) {
    if (this.state.stopped) return;
    this.state.stopped = true;
    if (failed) this.dumpLogs('test failed');
    const { driver, child, driverProc, bus, sandbox, server } = this.state;
    if (driver && driver.sessionId && child && !child.exitInfo) {
      try {
        await driver.deleteSession(3000);
      } catch (err) {
        // The session may already be gone with the window; the processes are ended below anyway.
        if (process.env.TARVEL_E2E_VERBOSE) process.stderr.write(`${this.name}: DELETE session: ${err.message}\n`);
      }
    }
    this.state.driver = null;
    await terminate(child, 3000);
    await terminate(driverProc, 2000);
    if (bus) await bus.stop();
    if (server) await server.stop();
    removeSandbox(sandbox);
  }
}

/** Resolves when `stream` has closed, or after 3 s (a grandchild may hold the pipe open). */
function closed(stream) {
  if (!stream || stream.destroyed || stream.readableEnded) return Promise.resolve();
  return within(new Promise((resolve) => stream.once('close', resolve)), 3000);
}
