// The faults a laptop meets, against the running app: the server down at start and in the middle
// of a session, a server that never answers, a session stream cut half way through an event and
// one that trickles, a runner that dies as it starts, and a runner flooding both of its pipes.
// For each: the window keeps drawing and answering, errors show only where they belong, and
// everything comes back by itself once the fault ends. One app for the whole file.
import { after, before, describe, it } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { existsSync, mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { repoRoot, startApp } from './lib/harness.mjs';
import { startSim, writeSettings } from './lib/sim.mjs';
import { hidden, openThread, shown, textOf } from './lib/page.mjs';

const LOG = process.env.TARVEL_E2E_LOG || undefined;
const TOKEN = 'enr_basic_token';
const CLI = join(repoRoot, 'tools', 'sim', 'runner', 'client', 'cli.js');

// Where errors may show; each case says which of them it expects.
const ERROR_PLACES = {
  'server-unreachable': '[data-testid="server-unreachable"]',
  'enrollment-rejected': '[data-testid="enrollment-rejected"]',
  banner: '.banner',
  alert: '[role="alert"]',
  'session-banner': '[data-testid="session-banner"]',
};

/** The error places that show something now. */
const errorsShown = (app) =>
  app.execute('return Object.entries(arguments[0]).filter(([, s]) => document.querySelector(s)).map(([name]) => name);', ERROR_PLACES);

const stripIs = (state) => `return document.querySelector(".machine-strip__dot")?.dataset.state === ${JSON.stringify(state)};`;
// The connection chip's label, without the time of the last heartbeat beside it.
const CHIP_LABEL = '[data-testid=conn-chip] > span:not([class])';
const chipLabel = `return document.querySelector("${CHIP_LABEL}")?.textContent ?? null;`;
const chipIs = (label, is = true) => `return (document.querySelector("${CHIP_LABEL}")?.textContent === ${JSON.stringify(label)}) === ${is};`;
const transcriptText = 'return document.querySelector("[data-testid=transcript]")?.textContent ?? "";';

/** How often `text` shows in the transcript. */
async function timesShown(app, text) {
  return (await app.execute(transcriptText)).split(text).length - 1;
}

/**
 * Watches the window while `during` runs: the longest gap between two drawn frames, and the
 * slowest of the page's answers to a script asked every 100 ms.
 */
async function watchWindow(app, during) {
  await app.execute(`
    const w = (window.__faultWatch = { last: performance.now(), longest: 0, on: true });
    const tick = (now) => { w.longest = Math.max(w.longest, now - w.last); w.last = now; if (w.on) requestAnimationFrame(tick); };
    requestAnimationFrame(tick);`);
  let slowest = 0;
  let watching = true;
  const probe = (async () => {
    while (watching) {
      const t0 = performance.now();
      await app.execute('return 1');
      slowest = Math.max(slowest, performance.now() - t0);
      await new Promise((r) => setTimeout(r, 100));
    }
  })();
  try {
    await during();
  } finally {
    watching = false;
    await probe;
  }
  const longestFrameGap = await app.execute('window.__faultWatch.on = false; return window.__faultWatch.longest;');
  return { longestFrameGap: Math.round(longestFrameGap), slowestAnswer: Math.round(slowest) };
}

/** The requests of the runner and of the page that a network fault took since `from` (an index). */
async function faulted(sim, network, from = 0) {
  const taken = (await sim.control('faulted')).requests.slice(from).filter((r) => r.network === network);
  const ofRunner = (r) => r.path.startsWith('/api/runner/');
  return { all: taken.length, runner: taken.filter(ofRunner).map((r) => r.path), page: taken.filter((r) => !ofRunner(r)).map((r) => r.path) };
}

/** The limits every fault is held to; the figures go to the log for the record. */
function assertResponsive(what, figures) {
  console.log(`${what}: longest frame gap ${figures.longestFrameGap} ms, slowest answer ${figures.slowestAnswer} ms`);
  assert.ok(figures.longestFrameGap < 1000, `${what}: a frame took ${figures.longestFrameGap} ms`);
  assert.ok(figures.slowestAnswer < 1000, `${what}: the page took ${figures.slowestAnswer} ms to answer`);
}

describe('faults of the server and the runner', { timeout: 600000 }, () => {
  let sim;
  let app;
  let flags;

  const inject = (sessionId, text) => sim.control('inject', { sessionId, events: [{ type: 'agent:text', payload: { text } }] });

  before(async () => {
    flags = mkdtempSync(join(tmpdir(), 'tarvel-faults-'));
    sim = await startSim({ scenario: 'basic' });
    app = await startApp({
      log: LOG,
      name: 'tarvel-faults',
      env: {
        TARVEL_SIM_HEARTBEAT_MS: '300',
        TARVEL_SIM_AGENTS: 'claude',
        TARVEL_SIM_CRASH_FILE: join(flags, 'crash'),
        TARVEL_SIM_FLOOD_FILE: join(flags, 'flood'),
      },
      // A machine enrolled earlier; the server goes down before the app starts.
      prepareHome: async (sandbox) => {
        writeSettings(sandbox, { serverUrl: sim.url });
        execFileSync(process.execPath, [CLI, 'enroll', '--server', sim.url, '--token', TOKEN], { env: { ...process.env, HOME: sandbox.HOME }, stdio: 'pipe' });
        await sim.control('faults', { network: 'down' });
      },
    });
  });

  after(async () => {
    await app?.stop();
    await sim?.stop();
    if (flags) rmSync(flags, { recursive: true, force: true });
  });

  it('the server down at start: the window works, the runner is "connecting…", and all comes up once the server does', async () => {
    await app.waitFor(shown('workspace'), 20000);
    const figures = await watchWindow(app, async () => {
      await app.waitFor(stripIs('connecting'), 10000);
      await new Promise((r) => setTimeout(r, 3000)); // several failed tries of the runner and the page
    });
    assertResponsive('server down at start', figures);
    // The window was watched while both kept trying.
    const tries = await faulted(sim, 'down');
    assert.ok(tries.runner.length >= 3 && tries.page.includes('/api/sessions'), `dropped while the server was down: ${JSON.stringify(tries)}`);
    assert.equal(await app.execute(textOf('.machine-strip__state')), 'connecting…');
    assert.deepEqual(await errorsShown(app), [], 'nothing but the strip says the server is away');

    await sim.control('faults', { network: 'ok' });
    await app.waitFor(stripIs('online'), 20000);
    // The page's own poll brings the other machines' sessions.
    await app.waitFor(`return !!document.querySelector('[data-testid="thread-item"][data-thread="s_live"]')`, 20000);
    assert.deepEqual(await errorsShown(app), []);
  });

  it('the server down in the middle of a session: "server unreachable" after two failed heartbeats, the stream resumes after it', async () => {
    await openThread(app, 's_live');
    await inject('s_live', 'before the outage');
    await app.waitFor(`return document.querySelector("[data-testid=transcript]")?.textContent.includes("before the outage")`, 10000);

    await sim.control('faults', { network: 'down' });
    const figures = await watchWindow(app, () => app.waitFor(shown('server-unreachable'), 15000));
    assertResponsive('server down mid-session', figures);
    assert.deepEqual(await errorsShown(app), ['server-unreachable']);
    // Said while the server is away, heard once it is back.
    await inject('s_live', 'during the outage');

    await sim.control('faults', { network: 'ok' });
    await app.waitFor(hidden('server-unreachable'), 15000);
    await app.waitFor(`return document.querySelector("[data-testid=transcript]")?.textContent.includes("during the outage")`, 40000);
    await inject('s_live', 'after the outage');
    await app.waitFor(`return document.querySelector("[data-testid=transcript]")?.textContent.includes("after the outage")`, 40000);
    for (const text of ['before the outage', 'during the outage', 'after the outage']) assert.equal(await timesShown(app, text), 1, text);
    assert.deepEqual(await errorsShown(app), []);
  });

  it('a stream cut half way through an event, then a slow one: every event shows once, whole', async () => {
    await sim.control('faults', { stream: 'cut' });
    // Drops the open stream: every new one is cut inside its first event.
    await sim.control('faults', { network: 'down' });
    await sim.control('faults', { network: 'ok' });
    await inject('s_live', 'while the stream is cut');
    const cut = await watchWindow(app, () =>
      app.waitFor(`return document.querySelector("[data-testid=transcript]")?.textContent.includes("while the stream is cut")`, 30000));
    assertResponsive('cut stream', cut);

    await sim.control('faults', { stream: 'slow' });
    await sim.control('faults', { network: 'down' });
    await sim.control('faults', { network: 'ok' });
    const long = `slow stream ${'many words in a row '.repeat(40)}end`;
    await inject('s_live', long);
    const slow = await watchWindow(app, () =>
      app.waitFor(`return document.querySelector("[data-testid=transcript]")?.textContent.includes(${JSON.stringify(long.slice(-60))})`, 40000));
    assertResponsive('slow stream', slow);

    await sim.control('faults', { stream: 'ok' });
    for (const text of ['before the outage', 'during the outage', 'after the outage', 'while the stream is cut']) {
      assert.equal(await timesShown(app, text), 1, text);
    }
    assert.equal(await timesShown(app, long.slice(-60)), 1);
    assert.deepEqual(await errorsShown(app), []);
  });

  it('a server that never answers: nothing waits on it, and new work shows once it answers again', async () => {
    const from = (await sim.control('faulted')).requests.length;
    await sim.control('faults', { network: 'hang' });
    // Watched while a poll is left hanging. The poll gives up only at its deadline, half a minute
    // on, whatever this waits: these 6 s add nothing to the time the case takes.
    const figures = await watchWindow(app, () => new Promise((r) => setTimeout(r, 6000)));
    assertResponsive('hung server', figures);
    const held = await faulted(sim, 'hang', from);
    assert.ok(held.page.length > 0, `left hanging: ${JSON.stringify(held)}`);
    assert.deepEqual(await errorsShown(app), []);

    await sim.control('faults', { network: 'ok' });
    const { job } = await sim.control('jobs', { runnerId: 'r_build', kind: 'session', payload: { task: 'After the silence' }, started: true });
    // The hung request gives up at its deadline and the next poll brings the session.
    await app.waitFor(`return !!document.querySelector('[data-testid="thread-item"][data-thread="${job.id}"]')`, 60000);
  });

  it('a runner that dies as it starts is restarted less and less often, says so, and runs again once it can', async () => {
    writeFileSync(join(flags, 'crash'), '');
    await app.invoke('restart_runner');
    await app.click('[data-testid="machine-strip"]');
    const figures = await watchWindow(app, () =>
      app.waitFor('return /times in a row right after starting; restarting in/.test(document.querySelector("[data-testid=conn-chip]")?.title ?? "")', 30000));
    assertResponsive('crash-looping runner', figures);
    assert.equal(await app.execute(chipLabel), 'runner stopped');
    assert.equal(await app.execute(textOf('.machine-strip__state')), 'offline');

    rmSync(join(flags, 'crash'));
    await app.waitFor(chipIs('online'), 60000);
    assert.deepEqual(await errorsShown(app), []);
  });

  it('a runner flooding both pipes: the window keeps answering and the runner comes online after it', async () => {
    writeFileSync(join(flags, 'flood'), '200000');
    const started = Date.now();
    await app.invoke('restart_runner');
    const figures = await watchWindow(app, async () => {
      await app.waitFor(chipIs('online', false), 10000);
      await app.waitFor(chipIs('online'), 120000);
    });
    console.log(`flood of 200000 lines on each pipe: online again after ${Date.now() - started} ms`);
    assertResponsive('flooding runner', figures);
    // Both pipes were read to the end: the runner took the flood, and its last line on standard
    // error reached the log.
    assert.equal(existsSync(join(flags, 'flood')), false);
    assert.ok(app.logs().some((l) => l.includes('flood err line 199999 ')), 'the last line of the flood on standard error was logged');
    const answer = Date.now();
    assert.equal((await app.invoke('runner_status')).state, 'running');
    assert.ok(Date.now() - answer < 1000, 'a command answers at once after the flood');
  });
});
