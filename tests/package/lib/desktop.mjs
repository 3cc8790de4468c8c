// A packaged program on the test display: started with its own session bus in a sealed home,
// its window found as a window manager finds it, keys typed into it, its tray item read as a
// tray host reads it (StatusNotifierItem over D-Bus).
import { execFileSync } from 'node:child_process';
import { ensureDisplay, sealedEnv, sleep, spawnTracked, startSessionBus, terminate, withTimeout } from '../../e2e/lib/harness.mjs';

/** Polls `probe` until it returns a value other than null or undefined; stops polling on time-out. */
export async function until(probe, timeoutMs, what) {
  let timedOut = false;
  try {
    return await withTimeout((async () => {
      while (!timedOut) {
        const value = await probe();
        if (value !== null && value !== undefined) return value;
        await sleep(100);
      }
      return null;
    })(), timeoutMs, what);
  } finally {
    timedOut = true;
  }
}

export class DesktopApp {
  /**
   * Starts `program` with `args` in `sandbox` (see makeSandbox) with `env` added to its sealed
   * environment.
   */
  static async start(program, sandbox, { env = {}, args = [] } = {}) {
    const display = await ensureDisplay();
    const bus = await startSessionBus(sealedEnv(sandbox, { DISPLAY: display }));
    const appEnv = sealedEnv(sandbox, { DISPLAY: display, DBUS_SESSION_BUS_ADDRESS: bus.address, ...env });
    const child = spawnTracked(program, args, { env: appEnv, cwd: sandbox.HOME });
    return new DesktopApp(child, bus, appEnv);
  }

  constructor(child, bus, env) {
    this.child = child;
    this.bus = bus;
    this.env = env;
  }

  logs() {
    return this.child.err.lines;
  }

  run(cmd, args) {
    return execFileSync(cmd, args, { env: this.env, encoding: 'utf8', stdio: ['ignore', 'pipe', 'pipe'] });
  }

  /** The visible top-level window of process `pid` (this app's by default), once it is mapped. */
  window(pid = this.child.pid, timeoutMs = 30000) {
    return until(() => {
      try {
        return this.run('xdotool', ['search', '--onlyvisible', '--pid', String(pid)]).split('\n')[0] || null;
      } catch {
        return null; // no window yet: xdotool exits 1
      }
    }, timeoutMs, `a visible window of pid ${pid}`);
  }

  /** The window's WM_CLASS: [instance name, class name]. */
  windowClass(win) {
    const line = this.run('xprop', ['-id', win, 'WM_CLASS']);
    return [...line.matchAll(/"([^"]*)"/g)].map((m) => m[1]);
  }

  windowName(win) {
    return this.run('xdotool', ['getwindowname', win]).trim();
  }

  /** Gives `win` the keyboard focus and types `keys` (xdotool key names) into it. */
  type(win, ...keys) {
    this.run('xdotool', ['windowfocus', '--sync', win]);
    this.run('xdotool', ['key', '--clearmodifiers', ...keys]);
  }

  /** The tooltip text of the tray item of process `pid`, or null while it has none. */
  trayTooltip(pid = this.child.pid) {
    try {
      const reply = this.run('gdbus', ['call', '--session', '--dest', `org.kde.StatusNotifierItem-${pid}-1`,
        '--object-path', '/StatusNotifierItem', '--method', 'org.freedesktop.DBus.Properties.Get',
        'org.kde.StatusNotifierItem', 'ToolTip']);
      // (<('', @a(iiay) [], 'title', 'text')>,)
      const texts = [...reply.matchAll(/'((?:[^'\\]|\\.)*)'/g)].map((m) => m[1].replace(/\\n/g, '\n'));
      return texts.slice(1).join('\n');
    } catch {
      return null;
    }
  }

  exitCode(timeoutMs) {
    return withTimeout(this.child.exited, timeoutMs, 'the app to end').then((info) => info.code);
  }

  /** Ends the app's process group (and a successor it started there) and its bus. */
  async stop() {
    await terminate(this.child);
    await this.bus.stop();
  }
}
