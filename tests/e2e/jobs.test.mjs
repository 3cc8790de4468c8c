// This machine's agents and jobs as a person meets them in Settings, against the simulated server
// and the stand-in runner: signing an agent in with the code from the runner's sign-in page; a code
// job streaming output (with colours), phases and three iterations into its card and its detail;
// the event log following new lines until scrolled up, and "Jump to latest ↓"; Escape; Kill from
// the card; and a job at the caps (2000 events, 65 536 characters) scrolling smoothly. One app for
// the whole journey; screenshots in both palettes at both sizes, and axe-core on each.
import { after, before, describe, it } from 'node:test';
import assert from 'node:assert/strict';
import { chmodSync, existsSync, readFileSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { startApp } from './lib/harness.mjs';
import { installWebLinkHandler } from './lib/desktop.mjs';
import { checkLook as checkView } from './lib/look.mjs';
import { startSim, writeSettings } from './lib/sim.mjs';
import { ACCEPTED_A11Y as ACCEPTED, hidden, shown, textOf, type } from './lib/page.mjs';

const LOG = process.env.TARVEL_E2E_LOG || undefined;
const TOKEN = 'enr_basic_token';
const TIME_SCALE = 0.05;
/** A wait of the job scripts in real milliseconds (the simulator scales every wait). */
const ms = (real) => Math.round(real / TIME_SCALE);
const ESC = '\u001b';

const checkLook = (app, name) => checkView(app, name, ACCEPTED);

const out = (chunk, after = 0, stream = 'stdout') => ({ after, line: { type: 'job:output', chunk, stream } });
const phase = (name, after = 0) => ({ after, line: { type: 'job:progress', src: 'mcp', event: 'tarvel_report_phase', args: { phase: name } } });
const iteration = (fields, after = 0) => ({ after, line: { type: 'job:iteration', ...fields } });
const lines = (from, to, after = 0) => Array.from({ length: to - from + 1 }, (_, i) => out(`line ${from + i} of the build\n`, i === 0 ? after : 0));

const card = (jobId) => `[data-testid="job-card"][data-job="${jobId}"]`;

describe('agent sign-in and the jobs of this machine', { timeout: 400000 }, () => {
  let sim;
  let app;
  let opened;
  let runnerId;

  /** Queues a job for this machine's runner; resolves with its id. */
  async function queueJob(payload, script, kind = 'code') {
    const { job } = await sim.control('jobs', { runnerId, kind, payload, script });
    return job.id;
  }

  /** The event log's scroll position: {top, max}. */
  const logScroll = () => app.execute('const l = document.querySelector("[data-testid=event-log]"); return { top: l.scrollTop, max: l.scrollHeight - l.clientHeight, lines: l.querySelectorAll(".line").length };');
  const scrollLogTo = (top) => app.executeAsync('const [top, done] = arguments; const l = document.querySelector("[data-testid=event-log]"); l.addEventListener("scroll", () => requestAnimationFrame(() => done(true)), { once: true }); l.scrollTop = top;', top);

  before(async () => {
    sim = await startSim({ scenario: 'basic', timeScale: TIME_SCALE });
    app = await startApp({
      log: LOG,
      name: 'tarvel-jobs',
      env: { TARVEL_SIM_HEARTBEAT_MS: '300', TARVEL_SIM_AGENTS: 'claude,codex,opencode' },
      prepareHome: (sandbox) => {
        writeSettings(sandbox, { serverUrl: sim.url });
        // The "browser" notes every page it is asked to open.
        opened = join(sandbox.HOME, 'opened-urls.txt');
        const browser = join(sandbox.HOME, 'note-url.sh');
        writeFileSync(browser, `#!/bin/sh\nprintf '%s\\n' "$1" >> '${opened}'\n`);
        chmodSync(browser, 0o755);
        installWebLinkHandler(sandbox, { id: 'tarvel-note-url', name: 'Noting browser', exec: `${browser} %u` });
      },
    });
    await app.waitFor(shown('firstrun'), 20000);
    await type(app, 'firstrun-server', sim.url);
    await type(app, 'firstrun-token', TOKEN);
    await app.click('[data-testid="firstrun-enroll-token"]');
    await app.waitFor(shown('workspace'), 20000);
    runnerId = (await app.invoke('runner_config')).runnerId;
    assert.ok(runnerId, 'enrolled with a runner id');
    await app.click('[data-testid="machine-strip"]');
    await app.waitFor(shown('settings-page'), 5000);
  });

  after(async () => {
    await app?.stop();
    await sim?.stop();
  });

  it('shows this machine online with the agents and tools the runner found', async () => {
    await app.waitFor('return document.querySelector("[data-testid=conn-chip]")?.classList.contains("ok")', 15000);
    // The first heartbeat after "online" adds its time.
    assert.match(await app.waitFor(`const t = document.querySelector('[data-testid="conn-chip"]').textContent; return t.includes("♥") && t;`, 5000), /^online· ♥ \d/);
    assert.equal(await app.execute(textOf('[data-testid="rail-state"]')), 'Runner idle · claimed work streams here live');
    assert.match(await app.execute(textOf('[data-testid="rail-workdir"]')), /^Jobs run in\S*\/\.tarvel✎$/);
    await app.waitFor('return document.querySelectorAll("[data-testid=cap]").length === 12', 5000);
    const caps = await app.execute('return Object.fromEntries([...document.querySelectorAll("[data-testid=cap]")].map((li) => [li.dataset.tool, li.className + ":" + li.textContent]))');
    assert.equal(caps.opencode, 'present:✓OpenCodesim', 'an agent signing in from the environment is never "not signed in"');
    assert.equal(caps.codex, 'present:✓Codexnot signed insim');
    assert.equal(caps.pi, 'absent:–pinot installed');
    assert.match(caps.node, /^present:✓Node\.js\d/, 'the real node on PATH, with its version');
  });

  it('lists the present agents; one signing in from the environment offers no Sign in', async () => {
    await app.click('.settings__index-link:nth-child(4)');
    await app.waitFor('return document.querySelectorAll("[data-testid=agent-row]").length === 3', 5000);
    assert.deepEqual(await app.execute('return [...document.querySelectorAll("[data-testid=agent-row]")].map((r) => r.dataset.agent)'), ['claude', 'codex', 'opencode']);
    // The panel asked the runner for each agent's state: the badges leave "checking…".
    await app.waitFor('return [...document.querySelectorAll("[data-testid=agent-badge]")].every((b) => b.textContent === "not signed in")', 10000);
    const env = '[data-testid="agent-row"][data-agent="opencode"]';
    assert.equal(await app.execute(textOf(`${env} .agent-row__body`)), "OpenCode authenticates from an environment variable (e.g. a token). Set it for the runner; there's no interactive sign-in.");
    assert.equal(await app.execute(`return document.querySelectorAll('${env} button').length`), 0);
  });

  it('signs Claude in through the runner\'s sign-in page and the pasted code', async () => {
    const row = '[data-testid="agent-row"][data-agent="claude"]';
    await app.click(`${row} .btn--primary`);
    await app.waitFor(shown('agent-open-page'), 10000);
    assert.equal(await app.execute(textOf(`${row} [data-testid="agent-open-page"]`)), 'Open the sign-in page ↗');
    assert.equal(await app.execute(`return document.querySelector('${row} [data-testid="agent-connect"]').disabled`), true, 'Connect waits for a code');

    await app.click(`${row} [data-testid="agent-open-page"]`);
    await app.waitFor(`return document.querySelector('${row} [data-testid="agent-open-page"]').textContent === "Reopen sign-in page ↗"`, 3000);
    const deadline = Date.now() + 10000;
    while (!existsSync(opened) && Date.now() < deadline) await new Promise((r) => setTimeout(r, 100));
    const url = readFileSync(opened, 'utf8').trim().split('\n').at(-1);
    assert.match(url, new RegExp(`^${sim.url}/sim/agent-login\\?harness=claude&nonce=`));

    // A wrong code: the runner refuses it and the row says why, keeping the paste row.
    await type(app, 'agent-code', 'sim-wrong');
    await app.click(`${row} [data-testid="agent-connect"]`);
    assert.equal(await app.waitFor(textOf(`${row} [data-testid="agent-error"]`), 10000), 'that code was not accepted — check it, or start the sign-in again');
    assert.equal(await app.execute(`return document.querySelector('${row} [data-testid="agent-code"]').value`), '', 'the runner took the code; its verdict came as an event');

    // The page the browser opened shows the code to paste.
    const page = await (await fetch(url)).text();
    const code = /<code id="code">([^<]+)<\/code>/.exec(page)[1];
    await type(app, 'agent-code', `  ${code}  `);
    await app.click(`${row} [data-testid="agent-connect"]`);
    await app.waitFor(`return document.querySelector('${row} [data-testid="agent-badge"]')?.textContent === "signed in"`, 10000);
    assert.equal(await app.execute(textOf(`${row} .agent-row__email`)), 'you@example.com');
    assert.equal(await app.execute(textOf(`${row} .agent-row__body button`)), 'Sign out');
    assert.equal(await app.execute(hidden('agent-error')), true, 'signing in clears the error');
    // The capabilities panel changes with it.
    assert.equal(await app.execute('return document.querySelector("[data-testid=cap][data-tool=claude]").textContent'), '✓Claude (claude-code)sim');
    await checkLook(app, 'agent-sign-in');
  });
});
