// The stand-in tray host and notification server (tests/fixtures/dbus, built here on demand) on
// an app's private bus, answering one request at a time.
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { existsSync, mkdirSync, renameSync, statSync } from 'node:fs';
import { dirname, join } from 'node:path';
import { repoRoot } from './app.mjs';
import { sleep, spawnTracked, terminate, withTimeout } from './procs.mjs';

const STANDIN_DIR = join(repoRoot, 'tests', 'fixtures', 'dbus');
const STANDIN_BIN = join(repoRoot, 'build', 'e2e-fixtures', 'dbus-standin');

/** Compiles the stand-in program unless a build newer than its sources is there. */
export function buildStandin() {
  const sources = ['standin_main.cpp', 'standins.h'].map((f) => join(STANDIN_DIR, f));
  if (existsSync(STANDIN_BIN) && sources.every((s) => statSync(s).mtimeMs <= statSync(STANDIN_BIN).mtimeMs)) return;
  mkdirSync(dirname(STANDIN_BIN), { recursive: true });
  const flags = execFileSync('pkg-config', ['--cflags', '--libs', 'gio-2.0'], { encoding: 'utf8' }).trim().split(/\s+/);
  const partial = `${STANDIN_BIN}.${process.pid}`;
  execFileSync('c++', ['-std=c++2b', '-O1', '-o', partial, sources[0], ...flags], { stdio: ['ignore', 'inherit', 'inherit'] });
  renameSync(partial, STANDIN_BIN);
}

/** The stand-in program on the app's bus, answering one request at a time. */
export class Standin {
  static async start(app, args) {
    const child = spawnTracked(STANDIN_BIN, args, { env: app.env, stdio: ['pipe', 'pipe', 'pipe'] });
    await withTimeout(
      Promise.race([
        child.out.wait(/"ready":true/, 15000),
        child.exited.then((info) => {
          throw new Error(`the stand-in ended: ${JSON.stringify(info)}\n${child.err.lines.join('\n')}`);
        }),
      ]),
      15000,
      'stand-in ready',
    );
    return new Standin(child);
  }

  constructor(child) {
    this.child = child;
    this.queue = Promise.resolve();
  }

  request(op, fields = {}) {
    const next = this.queue.then(async () => {
      const mark = this.child.out.mark();
      this.child.stdin.write(`${JSON.stringify({ op, ...fields })}\n`);
      const reply = JSON.parse(await this.child.out.wait(/^\{/, 15000, mark));
      if (!reply.ok) throw new Error(`stand-in ${op}: ${reply.error}`);
      return reply.value;
    });
    this.queue = next.catch(() => {});
    return next;
  }

  async waitFor(probe, what, timeoutMs = 8000) {
    const deadline = Date.now() + timeoutMs;
    let last;
    for (;;) {
      last = await probe();
      if (last) return last;
      if (Date.now() > deadline) throw new Error(`timed out waiting for ${what}`);
      await sleep(100);
    }
  }

  async tooltip() {
    return (await this.request('property', { name: 'ToolTip' }))[2];
  }

  async waitTooltip(text) {
    let seen;
    try {
      await this.waitFor(async () => (seen = await this.tooltip()) === text, `tooltip "${text}"`);
    } catch {
      assert.equal(seen, text, 'the tray host reads the tooltip');
    }
  }

  stop() {
    return terminate(this.child, 2000);
  }
}
