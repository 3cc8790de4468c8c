// Child processes for the end-to-end harness: every child runs in its own process group so a
// stop reaches its descendants (WebKit's web and network processes), and every group still alive
// when this Node process ends is killed, whatever way it ends.
import { spawn } from 'node:child_process';
import { createInterface } from 'node:readline';
import { rmSync } from 'node:fs';
import net from 'node:net';

const liveGroups = new Set();
const tempDirs = new Set();

function killGroup(pid, signal) {
  try {
    process.kill(-pid, signal);
    return true;
  } catch (err) {
    if (err.code === 'ESRCH') return false; // the group is already gone
    throw err;
  }
}

function cleanupSync() {
  for (const pid of liveGroups) killGroup(pid, 'SIGKILL');
  liveGroups.clear();
  for (const dir of tempDirs) rmSync(dir, { recursive: true, force: true });
  tempDirs.clear();
}

process.on('exit', cleanupSync);
for (const [sig, num] of [['SIGINT', 2], ['SIGTERM', 15], ['SIGHUP', 1]]) {
  process.once(sig, () => {
    cleanupSync();
    process.exit(128 + num);
  });
}

/** Removes `dir` when the process ends unless `forgetTempDir` was called first. */
export function trackTempDir(dir) {
  tempDirs.add(dir);
}

export function forgetTempDir(dir) {
  tempDirs.delete(dir);
}

export const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

/**
 * Runs `promise` with a time-out; rejects with `what` in the message when it runs out.
 */
export async function withTimeout(promise, ms, what) {
  let timer;
  const timeout = new Promise((_, reject) => {
    timer = setTimeout(() => reject(new Error(`timed out after ${ms} ms: ${what}`)), ms);
  });
  try {
    return await Promise.race([promise, timeout]);
  } finally {
    clearTimeout(timer);
  }
}

/** Resolves with `promise`'s value, or with `fallback` after `ms`; leaves no timer behind. */
export async function within(promise, ms, fallback = null) {
  let timer;
  try {
    return await Promise.race([promise, new Promise((resolve) => { timer = setTimeout(() => resolve(fallback), ms); })]);
  } finally {
    clearTimeout(timer);
  }
}

/** A TCP port on 127.0.0.1 that was free a moment ago. */
export function freePort() {
  return new Promise((resolve, reject) => {
    const srv = net.createServer();
    srv.unref();
    srv.on('error', reject);
    srv.listen(0, '127.0.0.1', () => {
      const { port } = srv.address();
      srv.close(() => resolve(port));
    });
  });
}

/**
 * Collects the lines of a readable stream and lets callers wait for a line matching a pattern.
 */
export class LineLog {
  constructor(stream, echoPrefix = null) {
    this.lines = [];
    this.waiters = new Set();
    this.closed = false;
    if (!stream) return;
    const rl = createInterface({ input: stream, crlfDelay: Infinity });
    rl.on('line', (line) => {
      this.lines.push(line);
      if (echoPrefix) process.stderr.write(`${echoPrefix}${line}\n`);
      for (const w of [...this.waiters]) w();
    });
    rl.on('close', () => {
      this.closed = true;
      for (const w of [...this.waiters]) w();
    });
  }

  /** Index one past the last line so far: pass it as `from` to wait only for later lines. */
  mark() {
    return this.lines.length;
  }

  find(regex, from = 0) {
    for (let i = from; i < this.lines.length; i++) {
      if (regex.test(this.lines[i])) return this.lines[i];
    }
    return undefined;
  }

  /** Resolves with the first line at index >= `from` matching `regex`; rejects after `timeoutMs`. */
  wait(regex, timeoutMs = 10000, from = 0) {
    return new Promise((resolve, reject) => {
      let timer;
      const check = () => {
        const hit = this.find(regex, from);
        if (hit !== undefined) {
          this.waiters.delete(check);
          clearTimeout(timer);
          resolve(hit);
        } else if (this.closed) {
          this.waiters.delete(check);
          clearTimeout(timer);
          reject(new Error(`output ended without a line matching ${regex}`));
        }
      };
      timer = setTimeout(() => {
        this.waiters.delete(check);
        reject(new Error(`no line matching ${regex} within ${timeoutMs} ms`));
      }, timeoutMs);
      this.waiters.add(check);
      check();
    });
  }
}

/**
 * Spawns a child in its own process group, tracked for clean-up. Returns the ChildProcess with
 * `exited` (a promise of {code, signal}) and, for piped streams, `out`/`err` LineLogs.
 */
export function spawnTracked(cmd, args, options = {}) {
  const { echo = null, ...spawnOptions } = options;
  const child = spawn(cmd, args, { stdio: ['ignore', 'pipe', 'pipe'], ...spawnOptions, detached: true });
  child.exitInfo = null;
  child.exited = new Promise((resolve) => {
    child.once('error', (error) => {
      child.exitInfo = { code: null, signal: null, error };
      resolve(child.exitInfo);
    });
    child.once('exit', (code, signal) => {
      child.exitInfo = { code, signal };
      resolve(child.exitInfo);
    });
  });
  if (child.pid) liveGroups.add(child.pid);
  child.out = new LineLog(child.stdout, echo && `[${echo} out] `);
  child.err = new LineLog(child.stderr, echo && `[${echo}] `);
  return child;
}

/**
 * Stops a tracked child: SIGTERM to its group, SIGKILL after `graceMs`, and a final SIGKILL to the
 * group so descendants that outlived the leader go too. Resolves with the leader's exit info.
 */
export async function terminate(child, graceMs = 3000) {
  if (!child || !child.pid) return child?.exitInfo ?? null;
  if (!child.exitInfo) killGroup(child.pid, 'SIGTERM');
  let info = await within(child.exited, graceMs);
  if (!info) {
    killGroup(child.pid, 'SIGKILL');
    info = await withTimeout(child.exited, 5000, `exit of ${child.spawnfile} after SIGKILL`);
  }
  killGroup(child.pid, 'SIGKILL');
  liveGroups.delete(child.pid);
  return info;
}
