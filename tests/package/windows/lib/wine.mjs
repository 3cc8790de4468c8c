// A fresh 64-bit Wine prefix on an X display of its own, for the installer tests: Windows
// programs run in it, its registry read with `reg`, its processes found in /proc.
import { execFileSync, spawnSync } from 'node:child_process';
import { existsSync, mkdtempSync, readFileSync, readdirSync, rmSync, statSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { spawnTracked, startDisplay } from '../../../e2e/lib/harness.mjs';

// Prefixes not closed yet: their servers are ended and their folders removed when this process
// ends, however it ends (a persistent server would outlive it).
const open = new Set();
process.on('exit', () => {
  for (const prefix of open) prefix.endSync();
});

// What Wine's launcher prints when it could not create the process at all.
const LAUNCH_FAILED = /^Application could not be started, or no application associated with the specified file\.\r?\nShellExecuteEx failed: Internal error/;

export class WinePrefix {
  /** Sets up a new prefix (wineboot) with a wineserver that stays until close(). */
  static async create() {
    const display = await startDisplay();
    const dir = mkdtempSync(join(tmpdir(), 'tarvel-installer-wine-'));
    const env = {
      ...process.env,
      WINEPREFIX: dir,
      WINEARCH: 'win64',
      WINEDEBUG: '-all',
      // No Mono or Gecko installers: they would ask, or fetch from the network.
      WINEDLLOVERRIDES: 'mscoree=;mshtml=',
      DISPLAY: display.display,
    };
    const prefix = new WinePrefix(dir, env, display);
    open.add(prefix);
    try {
      // A persistent server: every `wine reg` then starts in a fraction of a second.
      execFileSync('wineserver', ['-p'], { env, stdio: 'ignore' });
      execFileSync('wineboot', ['-i'], { env, stdio: 'ignore', timeout: 180000 });
    } catch (err) {
      await prefix.close();
      throw err;
    }
    return prefix;
  }

  constructor(dir, env, display) {
    this.dir = dir;
    this.env = env;
    this.display = display;
  }

  /** Runs a Windows program to its end: {status, stdout, stderr}. */
  run(program, args = [], timeoutMs = 120000) {
    for (let attempt = 1; ; attempt++) {
      const r = spawnSync('wine', [program, ...args], { env: this.env, encoding: 'utf8', timeout: timeoutMs });
      if (r.error) throw r.error;
      // Wine's launcher now and then fails to create a process while the machine is busy (seen
      // for its own reg.exe and winepath.exe). The program never ran, so running it again is safe.
      if (!(r.status !== 0 && LAUNCH_FAILED.test(r.stdout) && attempt < 3)) return r;
    }
  }

  /** Starts a Windows program and returns the tracked child (`exited`, `exitInfo`). */
  start(program, args = []) {
    return spawnTracked('wine', [program, ...args], { env: this.env });
  }

  /** A variable of the Windows environment, e.g. LOCALAPPDATA, as Windows programs see it. */
  variable(name) {
    const value = this.run('cmd', ['/c', 'echo', `%${name}%`]).stdout.trim();
    if (!value || value === `%${name}%`) throw new Error(`no %${name}% in the prefix`);
    return value;
  }

  /**
   * The host's path of a Windows path (`X:\…`), as Wine finds it: through the drive's link in
   * dosdevices, each existing component matched without regard to case; what does not exist yet
   * is kept as given.
   */
  hostPath(windowsPath) {
    const m = /^([A-Za-z]):(?:\\(.*))?$/.exec(windowsPath);
    if (!m) throw new Error(`not a Windows path with a drive: ${windowsPath}`);
    let path = join(this.dir, 'dosdevices', `${m[1].toLowerCase()}:`);
    for (const part of (m[2] ?? '').split('\\').filter(Boolean)) {
      const names = existsSync(path) && statSync(path).isDirectory() ? readdirSync(path) : [];
      path = join(path, names.includes(part) ? part : names.find((n) => n.toLowerCase() === part.toLowerCase()) ?? part);
    }
    return path;
  }

  /** The Windows path (Z:) of a host path. */
  static windowsPath(hostPath) {
    return `Z:${hostPath.replaceAll('/', '\\')}`;
  }

  /**
   * The values of `key` and, with `recursive`, of every key below it, as `reg query` shows them:
   * {'<key>': {'<value name>': [type, data]}}, keys named with the short root (HKCU\\…) as asked;
   * null when the key does not exist.
   */
  regQuery(key, { recursive = false } = {}) {
    const r = this.run('reg', ['query', key, ...(recursive ? ['/s'] : [])]);
    if (r.status !== 0) {
      if (/Unable to find the specified registry key/.test(r.stdout + r.stderr)) return null;
      throw new Error(`reg query ${key}: ${r.stdout}${r.stderr}`);
    }
    const keys = {};
    let current = null;
    for (const line of r.stdout.split(/\r?\n/)) {
      if (/^HKEY_/.test(line)) {
        current = keys[line.trim().replace(/^HKEY_CURRENT_USER(?=\\|$)/, 'HKCU').replace(/^HKEY_LOCAL_MACHINE(?=\\|$)/, 'HKLM')] = {};
      } else if (current && line.startsWith('    ')) {
        const [name, type, ...data] = line.slice(4).split('    ');
        current[name] = [type, data.join('    ')];
      }
    }
    return keys;
  }

  /** One value of `key`: [type, data], or null. */
  regValue(key, name) {
    return this.regQuery(key)?.[key]?.[name] ?? null;
  }

  reg(...args) {
    const r = this.run('reg', args);
    if (r.status !== 0) throw new Error(`reg ${args.join(' ')}: ${r.stdout}${r.stderr}`);
  }

  /** The processes of this prefix: [{pid, command}], the command as Windows started it. */
  processes() {
    const found = [];
    for (const entry of readdirSync('/proc')) {
      if (!/^\d+$/.test(entry)) continue;
      try {
        const environ = readFileSync(`/proc/${entry}/environ`, 'latin1').split('\0');
        if (!environ.includes(`WINEPREFIX=${this.dir}`)) continue;
        const command = readFileSync(`/proc/${entry}/cmdline`, 'latin1').split('\0').filter(Boolean).join(' ');
        found.push({ pid: Number(entry), command });
      } catch {
        // ended meanwhile, or not ours to read
      }
    }
    return found;
  }

  /** The titles of the visible top-level windows on this prefix's display. */
  windowTitles() {
    const env = { ...process.env, DISPLAY: this.env.DISPLAY };
    const r = spawnSync('xdotool', ['search', '--onlyvisible', '--name', '.'], { env, encoding: 'utf8' });
    return (r.stdout || '').split('\n').filter(Boolean).map((id) => {
      const name = spawnSync('xdotool', ['getwindowname', id], { env, encoding: 'utf8' });
      return name.stdout.trim();
    });
  }

  /** Ends every process of the prefix and its server, then the display, and removes the prefix. */
  async close() {
    this.endSync();
    await this.display.stop();
  }

  endSync() {
    open.delete(this);
    spawnSync('wineserver', ['-k'], { env: this.env, stdio: 'ignore' });
    rmSync(this.dir, { recursive: true, force: true });
  }
}
