#!/usr/bin/env node
// Start-up benchmark: time from exec to the page's first paint, for the app (enrolled, so what it
// paints is the workspace) and for a bare WebKitGTK window showing the same page, by default and
// drawing without OpenGL as the app does on a machine without a GPU, alternating, under one Xvfb.
// Each launch gets fresh HOME/XDG folders and its own session bus. Prints the runs, the medians
// and the ratios app/bare.
//
//   node bench/startup/run.mjs [--runs 5] [--warmup 1] [--app PATH] [--bare PATH] [--page DIR]
//                              [--timeout MS] [--check]
import { execFileSync } from 'node:child_process';
import { accessSync, constants, existsSync, mkdtempSync, readdirSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { dirname, join } from 'node:path';
import { performance } from 'node:perf_hooks';
import { parseArgs } from 'node:util';
import { makeSandbox, removeSandbox, repoRoot, sealedEnv } from '../../tests/e2e/lib/app.mjs';
import { startSessionBus } from '../../tests/e2e/lib/dbus.mjs';
import { startDisplay } from '../../tests/e2e/lib/display.mjs';
import { spawnTracked, terminate } from '../../tests/e2e/lib/procs.mjs';
import { enrollOffline } from '../lib/home.mjs';
import { writeTinyPage } from './tiny-page.mjs';

const TARGET = 1.1;
const { values: opt } = parseArgs({
  options: {
    runs: { type: 'string', default: '5' },
    warmup: { type: 'string', default: '1' },
    app: { type: 'string', default: process.env.TARVEL_APP || join(repoRoot, 'build', 'dev', 'tarvel-desktop') },
    bare: { type: 'string' },
    page: { type: 'string' },
    timeout: { type: 'string', default: '30000' },
    check: { type: 'boolean', default: false },
    help: { type: 'boolean', short: 'h', default: false },
  },
});
if (opt.help) {
  process.stdout.write('usage: node bench/startup/run.mjs [--runs N] [--warmup N] [--app PATH] [--bare PATH] [--page DIR] [--timeout MS] [--check]\n');
  process.exit(0);
}
const runs = Number(opt.runs);
const warmup = Number(opt.warmup);
const timeoutMs = Number(opt.timeout);
if (!(runs >= 1) || !(warmup >= 0) || !(timeoutMs > 0)) throw new Error('--runs must be >= 1, --warmup >= 0, --timeout > 0');

function executable(p) {
  try {
    accessSync(p, constants.X_OK);
    return true;
  } catch {
    return false;
  }
}

if (!executable(opt.app)) {
  process.stderr.write(`bench: app binary ${opt.app} not found; build it (development preset) or pass --app / TARVEL_APP\n`);
  process.exit(2);
}
if (!opt.bare) {
  // The bare window of the app's own build tree, brought up to date there.
  const tree = dirname(opt.app);
  opt.bare = join(tree, 'bench', 'bare_window');
  if (existsSync(join(tree, 'CMakeCache.txt'))) {
    execFileSync('cmake', ['--build', tree, '--target', 'bare_window'], { stdio: ['ignore', 'ignore', 'inherit'] });
  }
}
if (!executable(opt.bare)) {
  process.stderr.write(`bench: bare window ${opt.bare} not found\n`);
  process.exit(2);
}

let page = opt.page;
let tinyPage = null;
if (!page) {
  const candidates = [join(repoRoot, 'build', 'dev', 'ui-dist'), join(repoRoot, 'dist')];
  page = candidates.find((d) => existsSync(join(d, 'index.html')));
  if (!page) {
    tinyPage = writeTinyPage(mkdtempSync(join(tmpdir(), 'tarvel-bench-page-')));
    page = tinyPage;
    process.stderr.write('bench: no built page found; the bare window shows a small stand-in page (the app shows its own)\n');
  }
}

const variants = {
  app: { cmd: opt.app, args: [], env: { TARVEL_LOG: 'info,shell=debug' }, prepare: enrollOffline },
  bare: { cmd: opt.bare, args: [page], env: { BARE_ENROLLED: '1' } },
  'bare-nogl': { cmd: opt.bare, args: [page], env: { BARE_ENROLLED: '1', BARE_NO_GL: '1' } },
};

async function launchOnce(display, variant) {
  const v = variants[variant];
  const sandbox = makeSandbox('tarvel-bench-');
  v.prepare?.(sandbox);
  const bus = await startSessionBus(sealedEnv(sandbox, { DISPLAY: display }));
  const env = sealedEnv(sandbox, { DISPLAY: display, DBUS_SESSION_BUS_ADDRESS: bus.address, ...v.env });
  const t0 = performance.now();
  const child = spawnTracked(v.cmd, v.args, { env, cwd: sandbox.HOME });
  try {
    await Promise.race([
      child.err.wait(/first paint/, timeoutMs),
      child.exited.then((info) => {
        throw new Error(`ended before its first paint: ${JSON.stringify(info)}`);
      }),
    ]);
    return performance.now() - t0;
  } catch (err) {
    const tail = child.err.lines.slice(-30).join('\n');
    throw new Error(`${variant}: ${err.message}\n--- ${variant} stderr ---\n${tail}`);
  } finally {
    await terminate(child, 2000);
    await bus.stop();
    removeSandbox(sandbox);
  }
}

// As the shell decides (software_rendering): no render node, or software GL asked for.
const forcedSoftware = !['', '0', 'false'].includes(process.env.LIBGL_ALWAYS_SOFTWARE ?? '');
const noGpu = forcedSoftware || !existsSync('/dev/dri') || !readdirSync('/dev/dri').some((n) => n.startsWith('renderD'));

const median = (xs) => {
  const s = [...xs].sort((a, b) => a - b);
  const m = s.length >> 1;
  return s.length % 2 ? s[m] : (s[m - 1] + s[m]) / 2;
};

const display = await startDisplay();
const times = Object.fromEntries(Object.keys(variants).map((v) => [v, []]));
let status = 0;
try {
  process.stderr.write(`bench: page ${page}; ${warmup} warm-up round(s), ${runs} measured round(s)\n`);
  for (let round = 0; round < warmup + runs; round++) {
    const order = round % 2 === 0 ? Object.keys(variants) : Object.keys(variants).reverse();
    for (const variant of order) {
      const ms = await launchOnce(display.display, variant);
      const measured = round >= warmup;
      if (measured) times[variant].push(ms);
      process.stderr.write(`  ${measured ? `round ${round - warmup + 1}` : 'warm-up'} ${variant.padEnd(9)} ${ms.toFixed(0)} ms\n`);
    }
  }
  const fmt = (x) => x.toFixed(0).padStart(6);
  process.stdout.write(`\n${'variant'.padEnd(10)} ${'median'.padStart(6)} ${'min'.padStart(6)} ${'max'.padStart(6)}   runs (ms, exec to first paint)\n`);
  for (const [variant, xs] of Object.entries(times)) {
    process.stdout.write(`${variant.padEnd(10)} ${fmt(median(xs))} ${fmt(Math.min(...xs))} ${fmt(Math.max(...xs))}   ${xs.map((x) => x.toFixed(0)).join(' ')}\n`);
  }
  // The target is against the bare window drawing as the app does on this machine: without
  // OpenGL where there is no GPU render node (by default WebKitGTK then starts OpenGL in
  // software, which is slow), with it otherwise.
  const fair = noGpu ? 'bare-nogl' : 'bare';
  const ratio = median(times.app) / median(times[fair]);
  const met = ratio <= TARGET;
  process.stdout.write(`\nratio app/${fair} (medians): ${ratio.toFixed(2)}  (target <= ${TARGET.toFixed(2)}: ${met ? 'met' : 'NOT met'})\n`);
  const other = noGpu ? 'bare' : 'bare-nogl';
  process.stdout.write(`ratio app/${other} (medians): ${(median(times.app) / median(times[other])).toFixed(2)}\n`);
  if (opt.check && !met) status = 1;
} catch (err) {
  process.stderr.write(`bench: ${err.message}\n`);
  status = 2;
} finally {
  await display.stop();
  if (tinyPage) rmSync(tinyPage, { recursive: true, force: true });
}
process.exit(status);
