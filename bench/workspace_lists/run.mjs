#!/usr/bin/env node
// Workspace lists at fleet size, in the real web view of the test build: a generated workspace of
// 500 sessions on 50 machines served by the simulator, the app enrolled against it, then
//   1. typing in the command palette's filter: input event to the frame that shows the list;
//   2. a remote session starting to wait on the user (a permission request added on the server):
//      the frames around the moment the page puts it at the top of the sidebar.
// Prints the samples' percentiles against one frame (16.7 ms). Not run by CI.
//
//   node bench/workspace_lists/run.mjs [--sessions 500] [--machines 50] [--rounds 2] [--changes 8]
//                                      [--app PATH] [--app-env NAME=VALUE]... [--json FILE] [--check]
import { spawnSync } from 'node:child_process';
import { accessSync, constants, mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import { cpus, loadavg, tmpdir } from 'node:os';
import { join } from 'node:path';
import { parseArgs } from 'node:util';
import { defaultAppPath, repoRoot, startApp } from '../../tests/e2e/lib/harness.mjs';
import { startSim, writeSettings } from '../../tests/e2e/lib/sim.mjs';
import { fleetScenario } from './fleet.mjs';
import { awaitTarget, frameGaps, landing, startRecording, stopRecording, timeUpdates } from './probes.mjs';
import { LATE_FRAME_MS, reportLines, summary } from './report.mjs';

// How far around a change its frames count as its own.
const NEAR_MS = 250;
// A window without changes that holds at least two of the synchronisation's polls (every 5 s).
const QUIET_MS = 11_000;
// A filter that leaves a handful of the palette's rows.
const FEW_ROWS_FILTER = 'build-box-03';
// Texts a person might type, each typed one character at a time and then erased again.
const WORDS = [FEW_ROWS_FILTER, 'flaky', 'offline', 'brindlex/api', 'settings', 'zzz'];

const { values: opt } = parseArgs({
  options: {
    sessions: { type: 'string', default: '500' },
    machines: { type: 'string', default: '50' },
    rounds: { type: 'string', default: '2' },
    changes: { type: 'string', default: '8' },
    app: { type: 'string', default: defaultAppPath() },
    'app-env': { type: 'string', multiple: true, default: [] },
    json: { type: 'string' },
    check: { type: 'boolean', default: false },
    help: { type: 'boolean', short: 'h', default: false },
  },
});
if (opt.help) {
  process.stdout.write('usage: node bench/workspace_lists/run.mjs [--sessions N] [--machines N] [--rounds N] [--changes N] [--app PATH] [--app-env NAME=VALUE]... [--json FILE] [--check]\n');
  process.exit(0);
}
const count = (name, min) => {
  const n = Number(opt[name]);
  if (!Number.isInteger(n) || n < min) {
    process.stderr.write(`bench: --${name} must be a whole number of at least ${min}\n`);
    process.exit(2);
  }
  return n;
};
// Extra variables for the app, to compare the web view's rendering modes (WEBKIT_...=...).
const appEnv = {};
for (const pair of opt['app-env']) {
  const eq = pair.indexOf('=');
  if (eq < 1) {
    process.stderr.write(`bench: --app-env takes NAME=VALUE (got ${pair})\n`);
    process.exit(2);
  }
  appEnv[pair.slice(0, eq)] = pair.slice(eq + 1);
}
const sessions = count('sessions', 20);
const machines = count('machines', 8);
const rounds = count('rounds', 1);
const changes = count('changes', 1);
try {
  accessSync(opt.app, constants.X_OK);
} catch {
  process.stderr.write(`bench: app binary ${opt.app} not found; run \`make build-test\` or pass --app / TARVEL_APP\n`);
  process.exit(2);
}

const say = (line) => process.stderr.write(`bench: ${line}\n`);
const load = () => loadavg().map((n) => n.toFixed(2)).join(' ');

async function main() {
  const work = mkdtempSync(join(tmpdir(), 'tarvel-bench-lists-'));
  const { scenario, targets } = fleetScenario({ sessions, machines });
  if (targets.length < changes) throw new Error(`the fleet has only ${targets.length} quiet running sessions of yours for ${changes} changes`);
  const scenarioFile = join(work, 'fleet.json');
  writeFileSync(scenarioFile, JSON.stringify(scenario));

  let sim = null;
  let app = null;
  try {
    sim = await startSim({ scenarioFile });
    const { chatToken } = await sim.control('tokens', { userId: 'u_me' });
    say(`simulator at ${sim.url} with ${sessions} sessions on ${machines} machines`);
    app = await startApp({
      app: opt.app,
      name: 'tarvel-bench-lists',
      env: { TARVEL_SIM_AGENTS: 'claude', ...appEnv },
      // Enrolled before the first start, as after a finished first run: the runner's own
      // enrollment writes its configuration, the settings file carries the server and chat token.
      prepareHome: (sandbox) => {
        const cli = join(repoRoot, 'tools', 'sim', 'runner', 'client', 'cli.js');
        const run = spawnSync(process.execPath, [cli, 'enroll', '--server', sim.url, '--token', scenario.enrollToken], {
          env: { ...process.env, HOME: sandbox.HOME },
          encoding: 'utf8',
          timeout: 15000,
        });
        if (run.status !== 0) throw new Error(`enrolling the sandbox failed: ${run.stderr}`);
        writeSettings(sandbox, { serverUrl: sim.url, chatToken });
      },
    });
    const startedAt = Date.now();
    await app.waitFor(`return document.querySelectorAll('[data-testid="thread-item"]').length === ${sessions}`, 180000, 250);
    say(`the sidebar lists all ${sessions} sessions after ${((Date.now() - startedAt) / 1000).toFixed(1)} s`);
    // The first polls, the titles and the runner's start settle before anything is timed.
    await app.waitFor('return document.querySelector("[data-testid=machine-strip]")?.textContent.includes("online")', 30000);

    const loadBefore = load();
    const typing = await measureTyping(app);
    const change = await measureChange(app, sim, targets.slice(-changes));
    const loadAfter = load();

    const heading = `Workspace lists: ${sessions} sessions on ${machines} machines (and this one); ${cpus().length} cores; load average ${loadBefore} before, ${loadAfter} after`;
    const lines = reportLines({ heading, typing, change });
    process.stdout.write(`${lines.join('\n')}\n`);
    if (opt.json) writeFileSync(opt.json, `${JSON.stringify({ heading, typing, change }, null, 1)}\n`);
    const worst = Math.max(summary(typing.keys.map((s) => s.gap)).p95, summary(change.landings.map((l) => l.worstNear)).p95);
    if (opt.check && worst > LATE_FRAME_MS) {
      say(`p95 frame gap ${worst.toFixed(1)} ms misses the target`);
      process.exitCode = 1;
    }
  } catch (err) {
    if (app) app.dumpLogs('the benchmark failed');
    throw err;
  } finally {
    await app?.stop();
    await sim?.stop();
    rmSync(work, { recursive: true, force: true });
  }
}

/**
 * Times what one frame costs with the palette closed and open (showing all its rows, and a few),
 * opening it, and typing WORDS into it.
 */
async function measureTyping(app) {
  const timed = async (kind, inputs) => {
    const samples = [];
    // A few updates a call: each may wait up to 3 s for frames to come on time, and a call must
    // end within WebDriver's script time-out.
    for (let i = 0; i < inputs.length; i += 6) {
      const result = await app.executeAsync(timeUpdates, kind, inputs.slice(i, i + 6), LATE_FRAME_MS);
      if (result.error) throw new Error(result.error);
      samples.push(...result.samples);
    }
    return samples;
  };
  const touches = Array.from({ length: 20 }, (_, i) => `probe ${i}`);
  const out = { idleFloor: await timed('touch', touches), openFloor: [], fewRowsFloor: [], opens: [], keys: [] };
  for (let round = 0; round < rounds; round++) {
    out.opens.push(...(await timed('open', [null])));
    out.openFloor.push(...(await timed('touch', touches)));
    // The same with a filter that leaves a few rows, then back to all of them.
    await timed('type', [FEW_ROWS_FILTER]);
    out.fewRowsFloor.push(...(await timed('touch', touches)));
    await timed('type', ['']);
    for (const word of WORDS) {
      const texts = [];
      for (let i = 1; i <= word.length; i++) texts.push(word.slice(0, i));
      for (let i = word.length - 1; i >= 0; i--) texts.push(word.slice(0, i));
      out.keys.push(...(await timed('type', texts)));
    }
    await app.execute('document.querySelector("[data-testid=palette-input]").dispatchEvent(new KeyboardEvent("keydown", { key: "Escape", bubbles: true, cancelable: true }));');
    await app.waitFor('return !document.querySelector("[data-testid=palette]")', 5000, 50);
    say(`palette round ${round + 1} of ${rounds}: ${out.keys.length} keystrokes so far`);
  }
  return out;
}

/**
 * Records the frames of the workspace left alone for a while, then adds a permission request to
 * each target session on the server, one at a time, and waits for the page to show it at the top
 * of the sidebar, while the page records every frame.
 */
async function measureChange(app, sim, targets) {
  const quiet = await app.executeAsync(frameGaps, QUIET_MS);
  const state = await app.execute(startRecording);
  if (state !== 'recording') throw new Error(`cannot record in the page: ${state}`);
  const landedAt = [];
  for (const [n, id] of targets.entries()) {
    await app.execute(awaitTarget, id);
    await sim.control('inject', { sessionId: id, events: [{ type: 'permission:request', payload: { requestId: `bench-${id}`, tool: 'Bash', detail: 'npm run release:check' } }] });
    // Waited for inside the page: polling it through WebDriver would add work to the frames measured.
    const landed = await app.executeAsync(landing, 20000);
    if (!landed) {
      const first = await app.execute('return document.querySelector("[data-testid=thread-item]")?.textContent');
      throw new Error(`${id} did not reach the top of the sidebar within 20 s (the first row reads ${JSON.stringify(first)})`);
    }
    landedAt.push(landed);
    say(`change ${n + 1} of ${targets.length}: ${id} is at the top`);
  }
  // The recording goes on until it covers the frames near the last change and a while after.
  const { frames } = await app.executeAsync(stopRecording, landedAt.at(-1).at + 1000);

  // The gap ending at frames[i] is near a change at `at` when it overlaps at ± NEAR_MS.
  const near = (i, at) => frames[i] >= at - NEAR_MS && frames[i - 1] <= at + NEAR_MS;
  const gap = (i) => frames[i] - frames[i - 1];
  /** The first frame from index `from` on that starts three on-time gaps in a row, as in timeUpdates. */
  const onTimeAgain = (from) => {
    for (let i = from; i + 3 < frames.length; i++) if ([1, 2, 3].every((k) => gap(i + k) <= LATE_FRAME_MS)) return frames[i];
    return null;
  };
  const landings = landedAt.map(({ at, layout, frame, painted }) => {
    const after = frames.findIndex((t) => t > at);
    if (after < 1 || after + 1 >= frames.length) throw new Error('the recording does not cover a change');
    const around = [];
    for (let i = 1; i < frames.length; i++) if (near(i, at)) around.push(gap(i));
    const settled = onTimeAgain(after);
    return {
      layout,
      render: painted - frame,
      painted: painted - at,
      applyGap: gap(after),
      renderGap: gap(after + 1),
      worstNear: Math.max(...around),
      settled: settled === null ? null : settled - at,
    };
  });
  return { landings, quiet, quietSeconds: QUIET_MS / 1000 };
}

main().catch((err) => {
  process.stderr.write(`bench: ${err.stack || err.message}\n`);
  process.exit(1);
});
