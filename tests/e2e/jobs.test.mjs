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
  let codeJob;
  let followJob;

  /** Queues a job for this machine's runner; resolves with its id. */
  async function queueJob(payload, script, kind = 'code') {
    const { job } = await sim.control('jobs', { runnerId, kind, payload, script });
    return job.id;
  }

  /** The event log's scroll position: {top, max}. */
  // Where the log is scrolled once the frame that shows the newest lines has been drawn: the log
  // follows new lines once a frame, before it is painted.
  const logScroll = () => app.executeAsync('const done = arguments[0]; requestAnimationFrame(() => requestAnimationFrame(() => { const l = document.querySelector("[data-testid=event-log]"); done({ top: l.scrollTop, max: l.scrollHeight - l.clientHeight, lines: l.querySelectorAll(".line").length }); }));');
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
    await app.click('[data-testid="settings-index-machine"]');
    await checkLook(app, 'job-rail-idle');
  });

  it('lists the present agents; one signing in from the environment offers no Sign in', async () => {
    await app.click('[data-testid="settings-index-tools"]');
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

  it('a code job streams coloured output, phases and three iterations into its card', async () => {
    const jobId = await queueJob({ task: 'Bump the SDK and fix the tests', repo: 'acme/web' }, [
      phase('setup'),
      out(`$ npm test\n${ESC}[31m FAIL ${ESC}[0m src/a.test.ts\n`),
      iteration({ n: 1, agentExit: 0, testExit: 1, passed: false }),
      iteration({ n: 2, agentExit: 137, agentKilled: 'idle' }),
      out(`${ESC}[1;32m PASS ${ESC}[0m src/a.test.ts\n`),
      iteration({ n: 3, agentExit: 0, testExit: 0, passed: true }),
      phase('verify'),
      ...lines(1, 60),
      ...lines(61, 70, ms(3000)),
      // Then the job waits to be killed.
      out('still working\n', ms(600000)),
    ]);
    codeJob = jobId;
    await app.click('[data-testid="settings-index-machine"]');
    await app.waitFor(`return document.querySelectorAll('${card(jobId)} [data-testid="iteration-tick"]').length === 3`, 15000);
    assert.equal(await app.execute(textOf('[data-testid="rail-state"]')), 'Running 1 job · runner busy');
    assert.equal(await app.execute(textOf('.rail__count')), '1 running');
    assert.equal(await app.execute('return document.querySelector("[data-testid=rail-active]").classList.contains("live")'), true);
    assert.equal(await app.execute(textOf(`${card(jobId)} [data-testid="job-phase"]`)), 'verify');
    assert.equal(await app.execute(textOf(`${card(jobId)} [data-testid="job-status"]`)), 'running');
    assert.deepEqual(await app.execute(`return [...document.querySelectorAll('${card(jobId)} [data-testid="iteration-tick"]')].map((t) => [t.textContent, t.className, t.title])`), [
      ['1', 'tick bad', 'iteration 1 · agent exit 0 · test exit 1'],
      ['2', 'tick bad', 'iteration 2 · agent killed by Tarvel (no activity) · tests did not run'],
      ['3', 'tick ok', 'iteration 3 · agent exit 0 · test exit 0'],
    ]);
    // The terminal shows the colours, not the escape codes, and keeps its old nodes as lines come.
    await app.waitFor(`return document.querySelector('${card(jobId)} [data-testid="terminal"]')?.textContent.includes("line 60 of the build")`, 10000);
    const terminal = `${card(jobId)} [data-testid="terminal"]`;
    assert.equal(await app.execute(textOf(`${terminal} .ansi-fg-1`)), 'FAIL');
    assert.equal(await app.execute(`return document.querySelector('${terminal} .ansi-fg-2.ansi-bold').textContent`), ' PASS ');
    assert.equal(await app.execute(`return document.querySelector('${terminal}').textContent.includes("\u001b")`), false);
    await app.execute(`document.querySelector('${terminal}').firstElementChild.dataset.e2eFirst = "1";`);
    await app.waitFor(`return document.querySelector('${terminal}').textContent.includes("line 61 of the build")`, 10000);
    assert.equal(await app.execute(`return document.querySelector('${terminal}').firstElementChild.dataset.e2eFirst`), '1', 'new output is appended, the old is not rendered again');
    // It keeps to its bottom as output comes.
    await app.waitFor(`const t = document.querySelector('${terminal}'); return t.scrollHeight - t.scrollTop - t.clientHeight < 4;`, 3000);
    await checkLook(app, 'job-rail');
  });

  it('the card\'s Log opens the job detail with the event log; Escape closes it and leaves Settings open', async () => {
    await app.click(`${card(codeJob)} [data-testid="job-open"]`);
    await app.waitFor(shown('job-detail'), 5000);
    const dialog = '[data-testid="job-detail"] [role="dialog"]';
    assert.equal(await app.execute(`return document.querySelector('${dialog}').getAttribute("aria-label")`), 'Job code — acme/web detail');
    assert.equal(await app.execute(`return document.activeElement === document.querySelector('${dialog}')`), true, 'focused on open');
    assert.equal(await app.execute(`return document.querySelectorAll('${dialog} [data-testid="iteration-tick"]').length`), 3);
    await app.waitFor('return document.querySelector("[data-testid=event-log]").textContent.includes("line 70 of the build")', 10000);
    const tags = await app.execute('return [...document.querySelectorAll("[data-testid=event-log] .line")].slice(0, 7).map((l) => [l.className, l.querySelector(".line__tag").textContent, l.querySelector(".line__tag").className])');
    assert.deepEqual(tags, [
      ['line ev-claim', 'claim', 'line__tag claim'],
      ['line ev-progress', 'agent', 'line__tag claim'],
      ['line ev-output ev-stdout', 'out', 'line__tag neutral'],
      ['line ev-iteration', 'iter 1', 'line__tag bad'],
      ['line ev-iteration', 'iter 2', 'line__tag neutral'],
      ['line ev-output ev-stdout', 'out', 'line__tag neutral'],
      ['line ev-iteration', 'iter 3', 'line__tag ok'],
    ]);
    assert.match(await app.execute(textOf('[data-testid="event-log"] .line .line__time')), /^\d\d:\d\d:\d\d$/);
    const log = await logScroll();
    assert.ok(log.max > 0 && log.max - log.top <= 24, `the log starts at its end: ${JSON.stringify(log)}`);
    await checkLook(app, 'job-detail');

    // Tab stays inside the modal: from its last control to its first, and back.
    const tab = (shiftKey) => app.execute('document.activeElement.dispatchEvent(new KeyboardEvent("keydown", { key: "Tab", shiftKey: arguments[0], bubbles: true, cancelable: true })); return document.activeElement.dataset.testid;', shiftKey);
    await app.execute(`document.querySelector('${dialog} [data-testid="event-log"]').focus();`);
    assert.equal(await tab(false), 'job-back');
    assert.equal(await tab(true), 'event-log');

    await app.execute('document.activeElement.dispatchEvent(new KeyboardEvent("keydown", { key: "Escape", bubbles: true, cancelable: true }));');
    await app.waitFor(hidden('job-detail'), 3000);
    assert.equal(await app.execute('return document.activeElement?.dataset.testid'), 'job-open', 'focus returns to the Log button');
    assert.equal(await app.execute(shown('settings-page')), true, 'Escape closed the overlay only');
  });

  it('the event log follows new lines, stops when scrolled up by more than 24 pixels, and Jump to latest resumes', async () => {
    const batches = Array.from({ length: 12 }, (_, i) => lines(100 + i * 5, 104 + i * 5, ms(2500))).flat();
    const jobId = await queueJob({ task: 'Follow me', repo: 'acme/api' }, [...lines(1, 80), ...batches, out('waiting\n', ms(600000))]);
    await app.waitFor(`return !!document.querySelector('${card(jobId)} [data-testid="job-open"]')`, 15000);
    await app.click(`${card(jobId)} [data-testid="job-open"]`);
    await app.waitFor('return document.querySelector("[data-testid=event-log]")?.textContent.includes("line 80 of the build")', 10000);
    const moreLines = async (than) => app.waitFor(`return document.querySelectorAll("[data-testid=event-log] .line").length > ${than}`, 10000);

    // New lines keep it at its end.
    let before = await logScroll();
    await moreLines(before.lines);
    let now = await logScroll();
    assert.ok(now.max > before.max && now.max - now.top <= 1, `followed: ${JSON.stringify({ before, now })}`);

    // Within 24 pixels of the end it still follows.
    await scrollLogTo(now.max - 20);
    assert.equal(await app.execute(hidden('jump-latest')), true);
    before = await logScroll();
    await moreLines(before.lines);
    now = await logScroll();
    assert.ok(now.max - now.top <= 1, `still following: ${JSON.stringify(now)}`);

    // Further up it stops: new lines do not move it.
    await scrollLogTo(now.max - 100);
    await app.waitFor(shown('jump-latest'), 3000);
    assert.equal(await app.execute(textOf('[data-testid="jump-latest"]')), 'Jump to latest ↓');
    before = await logScroll();
    await moreLines(before.lines);
    now = await logScroll();
    assert.equal(now.top, before.top, 'not moved by new lines');
    assert.ok(now.max > before.max);

    await app.click('[data-testid="jump-latest"]');
    await app.waitFor(hidden('jump-latest'), 3000);
    now = await logScroll();
    assert.ok(now.max - now.top <= 1, `at the end: ${JSON.stringify(now)}`);
    before = now;
    await moreLines(before.lines);
    now = await logScroll();
    assert.ok(now.max > before.max && now.max - now.top <= 1, `following again: ${JSON.stringify({ before, now })}`);

    await app.click('[data-testid="job-back"]');
    await app.waitFor(hidden('job-detail'), 3000);
    followJob = jobId;
  });

  it('Kill from the card shows Killing… and the job ends cancelled', async () => {
    const kill = `${card(codeJob)} [data-testid="job-kill"]`;
    assert.equal(await app.execute(textOf(kill)), 'Kill');
    assert.equal(await app.execute(`return document.querySelector('${kill}').title`), 'Cancel this job on the runner');
    // The runner is ended by force and started again; until then the card says the kill is on its
    // way. That can be over within a poll's interval, so the page notes it as it is drawn.
    await app.execute(`const kill = arguments[0]; window.__sawKilling = false;
      new MutationObserver(() => { const b = document.querySelector(kill); if (b?.textContent === "Killing…" && b.disabled) window.__sawKilling = true; })
        .observe(document.body, { subtree: true, childList: true, characterData: true, attributes: true });`, kill);
    await app.click(kill);
    await app.waitFor('return window.__sawKilling', 3000, 20);
    await app.waitFor(`return !document.querySelector('${card(codeJob)}')`, 15000);
    assert.deepEqual((await sim.control('received?kind=kill')).received, [], 'a local kill goes to the runner, not through the server');
    // Its detail, opened by a link, shows how it ended.
    const run = await app.launchAgain([`tarvel://open/runs/${codeJob}`]);
    assert.equal(run.code, 0, run.stderr);
    await app.waitFor(shown('job-detail'), 10000);
    assert.equal(await app.execute(textOf('[data-testid="job-detail"] [data-testid="job-status"]')), 'cancelled');
    assert.equal(await app.execute('return document.querySelector("[data-testid=job-detail] [role=dialog]").classList.contains("warn")'), true);
    // The runner's other job may still be running behind the overlay, its card with a Kill of its own.
    assert.equal(await app.execute('return !document.querySelector("[data-testid=job-detail] [data-testid=job-kill]")'), true, 'no Kill for a finished job');
    await app.click('[data-testid="job-back"]');
    await app.waitFor(hidden('job-detail'), 3000);
    // The forced end took the runner's other job with it; the restarted runner is idle.
    await app.waitFor(`return !document.querySelector('${card(followJob)}')`, 5000);
    await app.waitFor('return document.querySelector("[data-testid=conn-chip]")?.classList.contains("ok")', 15000);
    assert.equal(await app.execute(textOf('[data-testid="rail-state"]')), 'Runner idle · claimed work streams here live');
  });

  it('a job at the caps — 2000 events, 65 536 characters of output — keeps up and scrolls smoothly', async () => {
    const colour = (i) => (i % 10 === 0 ? `${ESC}[33mwarn${ESC}[0m` : 'ok');
    const chunks = Array.from({ length: 2400 }, (_, i) => out(`${String(i).padStart(5, '0')} ${colour(i)} compiling module ${'x'.repeat(i % 17)}\n`));
    const started = Date.now();
    const jobId = await queueJob({ task: 'A very chatty build', repo: 'acme/huge' }, [...chunks, out('tail\n'), out('waiting\n', ms(600000))]);
    const terminal = `${card(jobId)} [data-testid="terminal"]`;
    await app.waitFor(`return document.querySelector('${terminal}')?.textContent.endsWith("tail\\n")`, 60000, 50);
    const caughtUpMs = Date.now() - started;
    // The terminal keeps the newest 65 536 characters of output (escape codes included).
    const shownChars = await app.execute(`return document.querySelector('${terminal}').textContent.length`);
    assert.ok(shownChars > 60000 && shownChars <= 65536, `terminal characters: ${shownChars}`);

    await app.click(`${card(jobId)} [data-testid="job-open"]`);
    // Following the newest lines, a log this long holds only about a screen of its 2000 lines (no
    // fewer than fill it); scrolling up puts the older ones back above without moving the line the
    // reader is at.
    const lineCount = 'document.querySelectorAll("[data-testid=event-log] .line").length';
    await app.waitFor(`const n = ${lineCount}; return n >= Math.ceil(document.querySelector("[data-testid=event-log]").clientHeight / 18) && n < 200;`, 10000);
    assert.equal(await app.execute(textOf('[data-testid="event-log"] .line:last-child .chunk')), 'tail');
    const before = await logScroll();
    const lineAtTop = 'const l = document.querySelector("[data-testid=event-log]"); const box = l.getBoundingClientRect(); const row = document.elementFromPoint(box.left + box.width / 2, box.top + 30)?.closest(".line"); return row ? row.textContent + "@" + Math.round(row.getBoundingClientRect().top - box.top) : null;';
    await scrollLogTo(before.max - 100);
    const reading = await app.execute(lineAtTop);
    await app.waitFor(`return ${lineCount} === 2000`, 10000);
    await logScroll();
    assert.equal(await app.execute(lineAtTop), reading, 'the line being read stays where it was');

    // Painting text is slow on this virtual display, whatever draws it; smooth here means the
    // view's frames cost what a bare scroller of the same size and text costs, measured alike.
    const measure = (selector) => app.executeAsync(`
      const [selector, done] = arguments;
      const view = document.querySelector(selector);
      const bare = document.createElement("pre");
      const box = view.getBoundingClientRect();
      bare.style.cssText = "position:fixed;z-index:1000;margin:0;overflow:auto;white-space:pre-wrap;font:12px/1.5 monospace;background:#111;color:#eee";
      Object.assign(bare.style, { left: box.left + "px", top: box.top + "px", width: box.width + "px", height: box.height + "px" });
      bare.textContent = view.textContent;
      document.body.append(bare);
      const frames = (el, count) => new Promise((resolve) => {
        const stride = Math.ceil((el.scrollHeight - el.clientHeight) / count);
        el.scrollTop = 0;
        const times = [];
        let last = performance.now();
        const step = () => {
          const now = performance.now();
          times.push(now - last);
          last = now;
          if (times.length > count) return resolve(times.slice(1));
          el.scrollTop += stride;
          requestAnimationFrame(step);
        };
        requestAnimationFrame(step);
      });
      const median = (list) => [...list].sort((a, b) => a - b)[Math.floor(list.length / 2)];
      (async () => {
        // Before scrolling: a log scrolled back to its end follows it again, holding its newest lines only.
        const height = view.scrollHeight;
        const ours = [];
        const theirs = [];
        // Alternating rounds, so both see the same load of the machine.
        for (let round = 0; round < 2; round++) {
          bare.style.visibility = "hidden";
          ours.push(...await frames(view, 10));
          bare.style.visibility = "visible";
          theirs.push(...await frames(bare, 10));
        }
        bare.remove();
        done({ frames: ours.length, median: Math.round(median(ours)), bare: Math.round(median(theirs)), height });
      })();`, selector);
    await app.execute('document.querySelector("[data-testid=event-log]").scrollTop = 0');
    const log = await measure('[data-testid="event-log"]');
    await app.click('[data-testid="job-back"]');
    await app.waitFor(hidden('job-detail'), 3000);
    const term = await measure(terminal);
    console.log(`caps journey: caught up ${caughtUpMs} ms after queueing 2402 chunks; median frame while scrolling (ms), the view against a bare scroller: event log ${JSON.stringify(log)}, terminal ${JSON.stringify(term)}`);
    for (const [name, m] of [['event log', log], ['terminal', term]]) {
      assert.ok(m.height > 20000, `${name} holds the whole capped text: ${JSON.stringify(m)}`);
      // The machine is shared and busy: the medians wander by about half either way.
      assert.ok(m.median <= m.bare * 2 + 16, `${name} scrolls like a bare scroller: ${JSON.stringify(m)}`);
    }
  });
});
