#!/usr/bin/env node
// The event path end to end: a runner printing job output and session events, through the
// supervisor, the bridge and the page's state, onto the screen of the real web view, with the
// job's event log open. Needs the test build (`make build-test`). Not run by CI.
//
//   node bench/event_path/run.mjs                    # all phases
//   node bench/event_path/run.mjs --burst 200000 --flood 1000000 --rate 1000 --seconds 10
//
// Phases: a burst (events/s from the runner's first write to the last event on screen, the
// longest frame, the slowest command), a steady rate (line-to-screen latency, p50/p99), and a
// flood (commands, memory of every process of the app, what was dropped). See README.md.
import { chmodSync, copyFileSync, existsSync, mkdirSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';
import { startDisplay } from '../../tests/e2e/lib/display.mjs';
import { defaultAppPath, startApp } from '../../tests/e2e/lib/harness.mjs';
import { enrollOffline } from '../lib/home.mjs';
import { describeConditions } from '../lib/conditions.mjs';
import { handlesByPart, memoryByPart, treeSnapshot } from '../lib/proc.mjs';

const here = dirname(fileURLToPath(import.meta.url));
const option = (name, fallback) => {
  const at = process.argv.indexOf(`--${name}`);
  return at === -1 ? fallback : Number(process.argv[at + 1]);
};
const BURST = option('burst', 200000);
const FLOOD = option('flood', 1000000);
const RATE = option('rate', 1000);
const SECONDS = option('seconds', 10);
const SOAK = option('soak', 0);
const SOAK_RATE = option('soak-rate', 50000);

const pct = (list, p) => (list.length === 0 ? NaN : [...list].sort((a, b) => a - b)[Math.min(list.length - 1, Math.floor((list.length * p) / 100))]);
const round = (x) => Math.round(x * 10) / 10;

/** The app copied beside a stand-in runtime that runs the emitter whatever script it is handed. */
function bundle() {
  const dir = mkdtempSync(join(tmpdir(), 'tarvel-bench-events-'));
  const app = join(dir, 'tarvel-desktop');
  copyFileSync(defaultAppPath(), app);
  chmodSync(app, 0o755);
  const keeper = join(dirname(defaultAppPath()), 'tarvel-keeper');
  if (existsSync(keeper)) copyFileSync(keeper, join(dir, 'tarvel-keeper'));
  writeFileSync(join(dir, 'bun'), `#!/bin/sh\nexec '${process.execPath}' '${join(here, 'emitter.mjs')}'\n`, { mode: 0o755 });
  const control = join(dir, 'control');
  mkdirSync(control);
  return { dir, app, control };
}

// Page probes: frame gaps, a command every 100 ms, and when lines reach the screen.
const PROBES = `
  const b = (window.__bench = { gaps: [], cmds: [], lat: [], done: {}, last: performance.now(), pending: [], on: true });
  const tick = (now) => {
    b.gaps.push(now - b.last); b.last = now;
    const at = Date.now();
    for (const p of b.pending) { if (p.t) b.lat.push(at - p.t); if (p.done) b.done[p.done] = at; }
    b.pending = [];
    if (b.on) requestAnimationFrame(tick);
  };
  requestAnimationFrame(tick);
  // Each delivery of the shell: from its first event to a microtask queued then, which runs once
  // the page has applied the batch (the page's own listener queued its microtask first).
  b.deliveries = []; let delivery = null;
  window.__shell.listen('runner://event', () => {
    if (!delivery) { const d = (delivery = { start: performance.now(), events: 0 }); queueMicrotask(() => { d.end = performance.now(); b.deliveries.push(d); delivery = null; }); }
    delivery.events += 1;
  });
  b.timer = setInterval(() => { const t0 = performance.now(); window.__shell.invoke('runner_status').then(() => b.cmds.push(performance.now() - t0)); }, 100);
  const log = document.querySelector('[data-testid=event-log]');
  // With the log closed (BENCH_NO_LOG), the end of a command is seen as its event arrives.
  if (!log) window.__shell.listen('runner://event', (e) => { const d = /cmd (\\d+) done/.exec(e.chunk || ''); if (d) b.pending.push({ done: Number(d[1]) }); });
  new MutationObserver((records) => {
    for (const r of records) for (const node of r.addedNodes) {
      const text = node.textContent || '';
      const t = /t=(\\d+) #/.exec(text); if (t) b.pending.push({ t: Number(t[1]) });
      const d = /cmd (\\d+) done/.exec(text); if (d) b.pending.push({ done: Number(d[1]) });
    }
  }).observe(log ?? document.body, { childList: true, subtree: true });
`;
const TAKE = 'const b = window.__bench; const out = { gaps: b.gaps, cmds: b.cmds, lat: b.lat, done: b.done, deliveries: b.deliveries }; b.gaps = []; b.cmds = []; b.lat = []; b.deliveries = []; return out;';

/**
 * Where the page's time went between the shell's deliveries: applying them (the page's listener,
 * reducer and views) against the time from the end of one to the start of the next (the frames
 * drawn between, the shell's round trip, the parsing of the next).
 */
function deliverySummary(deliveries) {
  if (deliveries.length < 2) return `deliveries: ${deliveries.length}`;
  const sizes = deliveries.map((d) => d.events);
  const applying = deliveries.map((d) => d.end - d.start);
  const between = deliveries.slice(1).map((d, i) => d.start - deliveries[i].end);
  const sum = (list) => Math.round(list.reduce((a, b) => a + b, 0));
  return `deliveries ${deliveries.length}, events each p50 ${pct(sizes, 50)} (max ${Math.max(...sizes)}); applying p50 ${round(pct(applying, 50))} ms, ${sum(applying)} ms in all; between deliveries p50 ${round(pct(between, 50))} ms, ${sum(between)} ms in all`;
}

const display = await startDisplay();
process.env.TARVEL_E2E_DISPLAY = display.display;
const { app: appPath, control, dir } = bundle();
const app = await startApp({
  app: appPath,
  name: 'tarvel-bench-events',
  env: { BENCH_CONTROL: control, TARVEL_LOG: 'info' },
  prepareHome: enrollOffline,
});

let n = 0;
/** Runs one command of the emitter and waits until its last line is on screen. */
async function command(cmd, timeoutMs) {
  n += 1;
  writeFileSync(join(control, `cmd-${n}.json`), JSON.stringify(cmd));
  await app.waitFor(`return !!window.__bench.done[${n}]`, timeoutMs, 50);
  const started = Number(readFileSync(join(control, `started-${n}`), 'utf8'));
  const probe = await app.execute(TAKE);
  return { ms: probe.done[n] - started, ...probe };
}

try {
  // The live activity's card of the code job opens its event log.
  const card = '[...document.querySelectorAll("[data-testid=inspector] .activity-card")].find((c) => c.textContent.includes("Build everything"))';
  await app.waitFor(`return !!${card}`, 30000);
  if (!process.env.BENCH_NO_LOG) {
    await app.execute(`${card}.click()`);
    await app.waitFor('return !!document.querySelector("[data-testid=event-log]")', 5000);
  }
  console.log(await describeConditions(app));
  await app.execute(PROBES);
  const warm = await command({ op: 'burst', events: 2000 }, 60000); // warm-up
  console.log(`warm-up of 2000 events: ${warm.ms} ms, longest frame ${round(Math.max(...warm.gaps))} ms`);
  const before = memoryByPart(app.pid);

  const burst = await command({ op: 'burst', events: BURST }, 300000);
  console.log(`burst of ${BURST} events: ${Math.round((BURST + 1) / (burst.ms / 1000))} events/s (${burst.ms} ms); longest frame ${round(Math.max(...burst.gaps))} ms, frames over 50 ms ${burst.gaps.filter((g) => g > 50).length}; commands p50 ${round(pct(burst.cmds, 50))} ms, slowest ${round(Math.max(...burst.cmds))} ms`);

  console.log(deliverySummary(burst.deliveries));

  const steady = await command({ op: 'rate', perSecond: RATE, seconds: SECONDS }, SECONDS * 1000 + 60000);
  console.log(`${RATE} lines/s for ${SECONDS} s: line to screen p50 ${pct(steady.lat, 50)} ms, p99 ${pct(steady.lat, 99)} ms, max ${Math.max(...steady.lat)} ms (${steady.lat.length} lines seen); longest frame ${round(Math.max(...steady.gaps))} ms`);

  const samples = [];
  const sampler = setInterval(() => samples.push(memoryByPart(app.pid)), 500);
  const flood = await command({ op: 'burst', events: FLOOD }, 900000);
  clearInterval(sampler);
  const after = memoryByPart(app.pid);
  const peak = (part) => Math.max(...samples.map((s) => s[part]), after[part]);
  console.log(`flood of ${FLOOD} events: ${Math.round((FLOOD + 1) / (flood.ms / 1000))} events/s (${flood.ms} ms); commands p50 ${round(pct(flood.cmds, 50))} ms, p99 ${round(pct(flood.cmds, 99))} ms, slowest ${round(Math.max(...flood.cmds))} ms; longest frame ${round(Math.max(...flood.gaps))} ms`);
  console.log(`memory (PSS, MiB) before: ${JSON.stringify(before)}; peak during the flood: web ${peak('web')}, ui ${peak('ui')}, network ${peak('network')}; after: ${JSON.stringify(after)}`);
  const dropped = app.logs().filter((l) => /dropp/i.test(l));
  console.log(`log lines about dropped events: ${dropped.length}${dropped.length ? `\n  ${dropped.slice(0, 3).join('\n  ')}` : ''}`);

  if (SOAK > 0) {
    // Memory of every process, and the threads and descriptors of the UI and web processes, every
    // 5 s while the events go through; flat once the caps have filled.
    const sample = (t) => {
      const snapshot = treeSnapshot(app.pid);
      const { threads, fds } = handlesByPart(app.pid, snapshot);
      return { t, ...memoryByPart(app.pid, snapshot), ui_h: { threads: threads.ui, fds: fds.ui }, web_h: { threads: threads.web, fds: fds.web } };
    };
    const curve = [sample(0)];
    const t0 = Date.now();
    const timer = setInterval(() => curve.push(sample(Math.round((Date.now() - t0) / 1000))), 5000);
    const soak = await command({ op: 'soak', events: SOAK, perSecond: SOAK_RATE }, (SOAK / SOAK_RATE) * 1000 * 3 + 120000);
    clearInterval(timer);
    curve.push(sample(Math.round((Date.now() - t0) / 1000)));
    console.log(`soak of ${SOAK} events at ${SOAK_RATE}/s: ${Math.round((SOAK / soak.ms) * 1000)} events/s over ${round(soak.ms / 1000)} s; longest frame ${round(Math.max(...soak.gaps))} ms; commands p50 ${round(pct(soak.cmds, 50))}, p99 ${round(pct(soak.cmds, 99))}, slowest ${round(Math.max(...soak.cmds))} ms`);
    console.log('  s      ui    web  network  runner | threads ui web | fds ui web');
    for (const c of curve) console.log(`${String(c.t).padStart(4)} ${String(c.ui).padStart(7)} ${String(c.web).padStart(6)} ${String(c.network).padStart(8)} ${String(c.runner).padStart(7)} | ${String(c.ui_h.threads).padStart(10)} ${String(c.web_h.threads).padStart(3)} | ${String(c.ui_h.fds).padStart(6)} ${String(c.web_h.fds).padStart(3)}`);
    // Flat: once the caps have filled (the history's 50 jobs at 50 000 events each), the second
    // half of the samples against the first, median against median (the web process's memory is
    // a saw of its collector's cycles; single samples say little). Peaks beside.
    const fillSeconds = (50 * 50000) / SOAK_RATE;
    const settled = curve.filter((c) => c.t >= fillSeconds);
    const halves = [settled.slice(0, settled.length >> 1), settled.slice(settled.length >> 1)];
    const med = (list, f) => pct(list.map(f), 50);
    const growth = (f) => (settled.length < 4 ? NaN : round(med(halves[1], f) - med(halves[0], f)));
    const peak = (f) => (settled.length === 0 ? NaN : Math.max(...settled.map(f)));
    console.log(`peaks once the caps are full: ui ${peak((c) => c.ui)} MiB, web ${peak((c) => c.web)} MiB, network ${peak((c) => c.network)} MiB`);
    console.log(`from ${Math.round(fillSeconds)} s on (the caps full), second half against first (medians): ui ${growth((c) => c.ui)} MiB, web ${growth((c) => c.web)} MiB, network ${growth((c) => c.network)} MiB; ui threads ${growth((c) => c.ui_h.threads)}, fds ${growth((c) => c.ui_h.fds)}; web threads ${growth((c) => c.web_h.threads)}, fds ${growth((c) => c.web_h.fds)}`);
    const soakDropped = app.logs().filter((l) => /dropp/i.test(l)).length - dropped.length;
    console.log(`log lines about dropped events during the soak: ${soakDropped}`);
  }
} finally {
  await app.stop();
  await display.stop();
  rmSync(dir, { recursive: true, force: true });
}
