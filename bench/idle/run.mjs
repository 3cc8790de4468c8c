#!/usr/bin/env node
// What the app costs while nobody uses it: memory of the whole app tree against a bare WebKitGTK
// window showing the same built page, and CPU of the tree with the window shown and hidden,
// enrolled against the simulator in a quiet workspace. One Xvfb; each program gets fresh
// HOME/XDG folders and its own session bus. Needs the test build (`make build-test`); the app
// runs without WebDriver attached. See README.md.
//
//   node bench/idle/run.mjs                 # 300 s hidden, 300 s shown
//   node bench/idle/run.mjs --seconds 60    # a quick run
import { execFileSync } from 'node:child_process';
import { existsSync, readFileSync, writeFileSync } from 'node:fs';
import { dirname, join } from 'node:path';
import { parseArgs } from 'node:util';
import { defaultAppPath, makeSandbox, removeSandbox, repoRoot, sealedEnv } from '../../tests/e2e/lib/app.mjs';
import { startSessionBus } from '../../tests/e2e/lib/dbus.mjs';
import { startDisplay } from '../../tests/e2e/lib/display.mjs';
import { sleep, spawnTracked, terminate, withTimeout } from '../../tests/e2e/lib/procs.mjs';
import { startSim, writeSettings } from '../../tests/e2e/lib/sim.mjs';
import { buildStandin, Standin } from '../../tests/e2e/lib/standin.mjs';
import { appTotal, busiestThreads, cpuByPart, handlesByPart, median, medianByPart, memoryByPart, threadTicks, treeSnapshot, wakeups } from '../lib/proc.mjs';

const MEMORY_TARGET = 1.0; // app tree / bare window
const CPU_TARGET = 0.3; // % of one core, window hidden

const { values: opt } = parseArgs({
  options: {
    seconds: { type: 'string', default: '300' },
    'bare-seconds': { type: 'string', default: '60' },
    slices: { type: 'string', default: '5' },
    settle: { type: 'string', default: '30' },
    samples: { type: 'string', default: '5' },
    app: { type: 'string', default: defaultAppPath() },
    bare: { type: 'string' },
    page: { type: 'string' },
    env: { type: 'string', multiple: true, default: [] },
    'bare-env': { type: 'string', multiple: true, default: [] },
    help: { type: 'boolean', short: 'h', default: false },
  },
});
if (opt.help) {
  process.stdout.write('usage: node bench/idle/run.mjs [--seconds 300] [--bare-seconds 60] [--slices 5] [--settle 30] [--samples 5] [--app PATH] [--bare PATH] [--page DIR] [--env NAME=VALUE ...] [--bare-env NAME=VALUE ...]\n');
  process.exit(0);
}
const SECONDS = Number(opt.seconds);
const BARE_SECONDS = Number(opt['bare-seconds']);
const SLICES = Number(opt.slices);
const SETTLE_MS = Number(opt.settle) * 1000;
const SAMPLES = Number(opt.samples);
if (!(SECONDS > 0) || !(BARE_SECONDS > 0) || !(SLICES >= 1) || !(SETTLE_MS >= 0) || !(SAMPLES >= 1)) throw new Error('--seconds, --slices and --samples must be positive');

// Extra variables for the app, to try a setting, and for the bare windows (BARE_ENROLLED=1: they show the workspace).
const pairs = (list) => Object.fromEntries(list.map((pair) => [pair.slice(0, pair.indexOf('=')), pair.slice(pair.indexOf('=') + 1)]));
const extraEnv = pairs(opt.env);
const bareEnv = pairs(opt['bare-env']);
const tree = dirname(opt.app);
const bare = opt.bare ?? join(tree, 'bench', 'bare_window');
const page = opt.page ?? join(tree, 'ui-dist');
for (const [what, path] of [['app', opt.app], ['bare window', bare], ['built page', join(page, 'index.html')]]) {
  if (!existsSync(path)) {
    process.stderr.write(`bench: ${what} ${path} not found; run \`make build-test\` or pass --app/--bare/--page\n`);
    process.exit(2);
  }
}

const log = (line) => process.stderr.write(`bench: ${line}\n`);
const fmt = (parts) => Object.entries(parts).filter(([, v]) => v !== 0).map(([k, v]) => `${k} ${v}`).join(', ');

/** A program in a fresh sandbox with its own session bus; resolves once `ready` matches its stderr. */
async function launch(display, cmd, args, { env = {}, prepare, ready }) {
  const sandbox = makeSandbox('tarvel-bench-idle-');
  if (prepare) await prepare(sandbox);
  const bus = await startSessionBus(sealedEnv(sandbox, { DISPLAY: display }));
  const fullEnv = sealedEnv(sandbox, { DISPLAY: display, DBUS_SESSION_BUS_ADDRESS: bus.address, ...env });
  const child = spawnTracked(cmd, args, { env: fullEnv, cwd: sandbox.HOME });
  const stop = async () => {
    await terminate(child, 3000);
    await bus.stop();
    removeSandbox(sandbox);
  };
  try {
    await Promise.race([
      child.err.wait(ready, 60000),
      child.exited.then((info) => {
        throw new Error(`${cmd} ended: ${JSON.stringify(info)}`);
      }),
    ]);
  } catch (err) {
    process.stderr.write(child.err.lines.slice(-30).join('\n') + '\n');
    await stop();
    throw err;
  }
  return { child, env: fullEnv, sandbox, stop };
}

/** Memory of both trees by part, `SAMPLES` readings of each two seconds apart, taken in turn; the medians. */
async function memory(pids) {
  const readings = pids.map(() => ({ pss: [], uss: [] }));
  for (let i = 0; i < SAMPLES; i++) {
    if (i) await sleep(2000);
    pids.forEach((pid, n) => {
      const snapshot = treeSnapshot(pid);
      readings[n].pss.push(memoryByPart(pid, snapshot));
      readings[n].uss.push(memoryByPart(pid, snapshot, 'uss'));
    });
  }
  return readings.map((r) => ({ pss: medianByPart(r.pss), uss: medianByPart(r.uss) }));
}

/** CPU by part over `seconds`, in `SLICES` equal slices: the whole window's average and each slice. */
async function cpu(pid, seconds) {
  const slices = [];
  const threadsBefore = threadTicks(pid);
  const first = treeSnapshot(pid);
  let last = first;
  for (let i = 0; i < SLICES; i++) {
    await sleep((seconds * 1000) / SLICES);
    const next = treeSnapshot(pid);
    slices.push(cpuByPart(last, next, seconds / SLICES));
    last = next;
  }
  const whole = cpuByPart(first, last, seconds);
  const threadsAfter = threadTicks(pid);
  const busiest = busiestThreads(threadsBefore, threadsAfter, seconds);
  return { whole, app: appTotal(whole), slices: slices.map(appTotal), median: Math.round(median(slices.map(appTotal)) * 100) / 100, handles: handlesByPart(pid, last), busiest, wakeups: wakeups(threadsBefore, threadsAfter, seconds) };
}

/** Whether the app's window is mapped on the display. */
function windowShown(display) {
  try {
    return execFileSync('xdotool', ['search', '--onlyvisible', '--name', '^Tarvel$'], { env: { ...process.env, DISPLAY: display }, encoding: 'utf8' }).trim() !== '';
  } catch {
    return false; // xdotool exits 1 when it finds nothing
  }
}

async function waitWindow(display, shown) {
  const deadline = Date.now() + 10000;
  while (windowShown(display) !== shown) {
    if (Date.now() > deadline) throw new Error(`the window did not become ${shown ? 'shown' : 'hidden'}`);
    await sleep(100);
  }
}

const display = await startDisplay();
let sim;
const report = {};
try {
  // The app, enrolled against the simulator: a quiet workspace where one remote session waits
  // on the user and nothing streams.
  sim = await startSim({ scenario: 'basic' });
  const { chatToken } = await sim.control('tokens', { userId: 'u_me' });
  const a = await launch(display.display, opt.app, [], {
    env: { TARVEL_LOG: 'info', ...extraEnv },
    prepare: (sandbox) => {
      execFileSync(process.execPath, [join(repoRoot, 'tools', 'sim', 'runner', 'client', 'cli.js'), 'enroll', '--server', sim.url, '--token', 'enr_basic_token'], {
        env: { ...process.env, HOME: sandbox.HOME },
        stdio: ['ignore', 'ignore', 'inherit'],
      });
      writeSettings(sandbox, { serverUrl: sim.url, chatToken });
    },
    ready: /tarvel desktop starting/,
  });
  let host;
  let b;
  let bNoGl;
  try {
    const runnerId = JSON.parse(readFileSync(join(a.sandbox.HOME, '.tarvel-runner.json'), 'utf8')).runnerId;
    buildStandin();
    host = await Standin.start({ env: a.env }, ['--tray', '--notifications']);
    await host.waitFor(async () => (await host.request('registrations')).length > 0, 'the tray item', 15000);
    await withTimeout(
      (async () => {
        for (;;) {
          const res = await fetch(`${sim.url}/api/runners`, { headers: { authorization: `Bearer ${chatToken}` } });
          const runners = res.ok ? await res.json() : [];
          if ((runners.runners ?? runners).some((r) => r.id === runnerId && r.status === 'online')) return;
          await sleep(500);
        }
      })(),
      60000,
      'the runner to be online',
    );
    await waitWindow(display.display, true);

    // The baseline beside it: the bare window showing the same built page. Both are read in
    // turn, so shared pages of the libraries both map, and whatever else the machine runs,
    // weigh on both alike.
    // A second one draws without OpenGL compositing, as the app does on a machine without a GPU.
    b = await launch(display.display, bare, [page], { ready: /first paint/, env: bareEnv });
    bNoGl = await launch(display.display, bare, [page], { ready: /first paint/, env: { ...bareEnv, BARE_NO_GL: '1' } });
    log(`app enrolled, runner online, bare windows painted; settling for ${SETTLE_MS / 1000} s`);
    await sleep(SETTLE_MS);
    [report.app, report.bare, report.bareNoGl] = await memory([a.child.pid, b.child.pid, bNoGl.child.pid]);
    log(`PSS (MiB): app ${fmt(report.app.pss)}; bare ${fmt(report.bare.pss)}; bare without GL ${fmt(report.bareNoGl.pss)}`);
    await bNoGl.stop();
    bNoGl = null;
    report.bareCpu = await cpu(b.child.pid, BARE_SECONDS);
    log(`bare window CPU: ${report.bareCpu.app} %`);
    await b.stop();
    b = null;

    report.shown = await cpu(a.child.pid, SECONDS);
    log(`CPU shown: ${report.shown.app} % (slices ${report.shown.slices.join(' ')}); by part ${fmt(report.shown.whole)}`);

    await host.request('click', { label: 'Hide' });
    await waitWindow(display.display, false);
    report.hidden = await cpu(a.child.pid, SECONDS);
    log(`CPU hidden: ${report.hidden.app} % (slices ${report.hidden.slices.join(' ')}); by part ${fmt(report.hidden.whole)}`);
    await host.request('click', { label: 'Show Tarvel' });
    await waitWindow(display.display, true);
  } finally {
    await b?.stop();
    await bNoGl?.stop();
    await host?.stop();
    await a.stop();
  }

  const line = (label, m) => `  ${label.padEnd(13)} ${appTotal(m.pss).toFixed(1).padStart(7)} ${appTotal(m.uss).toFixed(1).padStart(7)}   ${fmt(m.pss)}`;
  const ratio = appTotal(report.app.pss) / appTotal(report.bare.pss);
  const out = [
    '',
    `memory in MiB, median of ${SAMPLES} readings, runner apart:   PSS     USS   (PSS by part)`,
    line('bare window', report.bare),
    line('bare, no GL', report.bareNoGl),
    line('app, shown', report.app),
    `  ratio app/bare (PSS): ${ratio.toFixed(2)} (target <= ${MEMORY_TARGET.toFixed(2)}: ${ratio <= MEMORY_TARGET ? 'met' : 'NOT met'}); USS: ${(appTotal(report.app.uss) / appTotal(report.bare.uss)).toFixed(2)}`,
    `  ratio app/bare without GL (PSS): ${(appTotal(report.app.pss) / appTotal(report.bareNoGl.pss)).toFixed(2)}; USS: ${(appTotal(report.app.uss) / appTotal(report.bareNoGl.uss)).toFixed(2)}`,
    '',
    `CPU, % of one core (median of ${SLICES} slices in brackets; runner apart):`,
    `  app, shown, ${SECONDS} s    ${String(report.shown.app).padStart(5)} (${report.shown.median})   ${fmt(report.shown.whole)}`,
    `  app, hidden, ${SECONDS} s   ${String(report.hidden.app).padStart(5)} (${report.hidden.median})   ${fmt(report.hidden.whole)}   (target <= ${CPU_TARGET}: ${report.hidden.app <= CPU_TARGET ? 'met' : 'NOT met'})`,
    `  bare window, ${BARE_SECONDS} s  ${String(report.bareCpu.app).padStart(5)} (${report.bareCpu.median})   ${fmt(report.bareCpu.whole)}`,
    `  busiest threads, shown: ${report.shown.busiest.join(', ')}`,
    `  busiest threads, hidden: ${report.hidden.busiest.join(', ')}`,
    `  wakeups per second, hidden (voluntary context switches; runner apart): ${fmt(report.hidden.wakeups.parts)}`,
    `    by thread: ${report.hidden.wakeups.threads.join(', ')}`,
    `  threads ${fmt(report.hidden.handles.threads)}; descriptors ${fmt(report.hidden.handles.fds)}`,
    '',
  ];
  process.stdout.write(out.join('\n'));
  if (process.env.BENCH_JSON) writeFileSync(process.env.BENCH_JSON, JSON.stringify(report, null, 2));
} finally {
  await sim?.stop();
  await display.stop();
}
