// The page's layout in the two windows we design for (1280×800 and 700×700), measured in the real
// web view against the simulated server: a session's transcript keeps its end in sight and room
// to read beside an open prompt, and its gate selector shows the whole mode; the sidebar's session
// list scrolls inside itself above the machine strip; the job log keeps every line's time; and
// Settings scrolls only itself, its index marking the section on screen. One app start; the
// screenshots of each view go to build/e2e-artifacts/screenshots.
import { after, before, describe, it } from 'node:test';
import assert from 'node:assert/strict';
import { startApp } from './lib/harness.mjs';
import { screenshots, setWindowSize, SIZES } from './lib/look.mjs';
import { enrollWithToken, openThread, shown } from './lib/page.mjs';
import { startSim, writeSettings } from './lib/sim.mjs';

const LOG = process.env.TARVEL_E2E_LOG || undefined;
const TOKEN = 'enr_basic_token';
const [WIDE, SMALL] = SIZES;

const filler = (count, what) => Array.from({ length: count }, (_, i) => ({ event: { type: 'agent:text', payload: { text: `${what} ${i + 1}: read the upload code, nothing yet.` } } }));

/**
 * Where the transcript's last row is against the transcript's visible box and the prompt under
 * it, and whether the prompt's buttons can be seen.
 */
const TRANSCRIPT_END = `
  const transcript = document.querySelector('[data-testid="transcript"]');
  const rows = transcript.querySelectorAll('.t-row');
  const last = rows[rows.length - 1].getBoundingClientRect();
  const box = transcript.getBoundingClientRect();
  const prompt = document.querySelector('.sv-prompt');
  const promptBox = prompt.getBoundingClientRect();
  const buttons = [...prompt.querySelectorAll('.sv-prompt__actions button')].map((b) => b.getBoundingClientRect());
  return {
    lastTop: last.top, lastBottom: last.bottom, top: box.top, bottom: box.bottom, height: box.height,
    promptTop: promptBox.top, promptBottom: promptBox.bottom,
    buttonsSeen: buttons.every((b) => b.top >= promptBox.top && b.bottom <= promptBox.bottom && b.bottom <= innerHeight),
    buttons: buttons.length,
  };`;

/**
 * The texts the closed gate selector draws, each with the width it needs and the room it has: a
 * select that draws itself shows its chosen option's text inside its padding; the other texts are
 * the elements beside it.
 */
const GATE_DRAWN = `
  const gate = document.querySelector('.sv-gate');
  const select = gate.querySelector('select');
  const drawn = [];
  const style = getComputedStyle(select);
  if (Number(style.opacity) > 0) {
    const pen = document.createElement('canvas').getContext('2d');
    pen.font = \`\${style.fontWeight} \${style.fontSize} \${style.fontFamily}\`;
    const text = select.selectedOptions[0].textContent;
    drawn.push({ text, needs: pen.measureText(text).width, room: select.clientWidth - parseFloat(style.paddingLeft) - parseFloat(style.paddingRight) });
  }
  for (const el of gate.querySelectorAll('span')) {
    if (el.getClientRects().length > 0 && getComputedStyle(el).display !== 'inline') drawn.push({ text: el.textContent.trim(), needs: el.scrollWidth, room: el.clientWidth });
  }
  const box = gate.getBoundingClientRect();
  const bar = gate.closest('.sv-bar').getBoundingClientRect();
  return { drawn, inside: box.left >= bar.left && box.right <= bar.right, covered: select.getBoundingClientRect().width >= box.width - 1 };`;

/**
 * The sidebar's frame, its machine strip, and the part of each session row that can be seen: the
 * row's box cut by every box around it that clips, up to the sidebar.
 */
const SIDEBAR = `
  const sidebar = document.querySelector('[data-testid="sidebar"]');
  const frame = sidebar.getBoundingClientRect();
  const strip = document.querySelector('[data-testid="machine-strip"]').getBoundingClientRect();
  const seen = (el) => {
    const box = el.getBoundingClientRect();
    let top = box.top;
    let bottom = box.bottom;
    for (let p = el.parentElement; p; p = p.parentElement) {
      if (getComputedStyle(p).overflowY !== 'visible') {
        const clip = p.getBoundingClientRect();
        top = Math.max(top, clip.top);
        bottom = Math.min(bottom, clip.bottom);
      }
      if (p === sidebar) break;
    }
    return { id: el.dataset.thread, top, bottom, whole: top <= box.top + 0.5 && bottom >= box.bottom - 0.5 };
  };
  const all = [...sidebar.querySelectorAll('[data-testid="thread-item"]')];
  const rows = all.map(seen).filter((r) => r.bottom > r.top);
  return { frame: { top: frame.top, bottom: frame.bottom }, strip: { top: strip.top, bottom: strip.bottom }, rows, last: all.at(-1).dataset.thread, innerHeight };`;

/** Each line of the job log: its time, tag and text, and where each begins and ends. */
const LOG_LINES = `
  return [...document.querySelectorAll('[data-testid="event-log"] .line')].map((line) => {
    const part = (selector) => {
      const el = line.querySelector(selector);
      const box = el.getClientRects()[0];
      return { text: el.textContent, shown: !!box && box.width > 0 && getComputedStyle(el).visibility !== 'hidden', left: box?.left ?? 0, right: box?.right ?? 0, top: box?.top ?? 0 };
    };
    return { time: part('.line__time'), tag: part('.line__tag'), body: part('.line__tag + *') };
  });`;

/** Notes where every box outside the settings page is scrolled to, and where the bar at the top is. */
const NOTE_OUTSIDE = `
  const page = document.querySelector('[data-testid="settings-page"]');
  window.__outside = [document.scrollingElement, ...document.querySelectorAll('body *')]
    .filter((el) => !page.contains(el))
    .map((el) => [el, el.scrollTop, el.scrollLeft]);
  window.__barTop = document.querySelector('.workspace-titlebar, .topbar').getBoundingClientRect().top;`;

/**
 * After something in Settings was brought into view: how tall the document is, every box outside
 * the settings page that scrolled since it was noted, whether the bar at the top moved, and
 * whether the target lies in the page's view.
 */
const ONLY_THE_PAGE_SCROLLED = `
  const [selector] = arguments;
  const page = document.querySelector('[data-testid="settings-page"]');
  const target = document.querySelector(selector).getBoundingClientRect();
  const view = page.getBoundingClientRect();
  const scrolled = window.__outside
    .filter(([el, top, left]) => el.isConnected && (el.scrollTop !== top || el.scrollLeft !== left))
    .map(([el, top]) => \`\${el.tagName.toLowerCase()}.\${el.className}: \${top} → \${el.scrollTop}\`);
  const barTop = document.querySelector('.workspace-titlebar, .topbar').getBoundingClientRect().top;
  return { documentHeight: document.scrollingElement.scrollHeight, innerHeight, scrolled, barMoved: barTop - window.__barTop, inView: target.top >= view.top - 1 && target.top < view.bottom, pageScrolled: page.scrollTop };`;

/** Which buttons of the Settings index say their section is the one on screen. */
const INDEX_CURRENT = `return [...document.querySelectorAll('[aria-label="Settings sections"] button')].filter((b) => b.getAttribute('aria-current') === 'true').map((b) => b.textContent.trim());`;

const MODES = ['plan', 'manual', 'default', 'acceptEdits', 'auto', 'dontAsk', 'bypassPermissions'];

describe('the layout in a wide and a small window', { timeout: 300000 }, () => {
  let sim;
  let app;
  let localRunner;

  /** Starts a session on this machine that plays `script` and shows it; resolves with its id. */
  async function localSession(task, script) {
    const { job } = await sim.control('jobs', { runnerId: localRunner, kind: 'session', payload: { task, repo: 'brindlex/api' }, started: true, script });
    return job.id;
  }

  before(async () => {
    sim = await startSim({ scenario: 'basic' });
    app = await startApp({
      log: LOG,
      name: 'tarvel-layout',
      // The update check asks this simulator too, which offers no update: no banner comes and goes.
      env: { TARVEL_SIM_HEARTBEAT_MS: '300', TARVEL_SIM_AGENTS: 'claude', TARVEL_UPDATE_ENDPOINT: `${sim.url}/updates/latest.json` },
      prepareHome: (sandbox) => writeSettings(sandbox, { serverUrl: sim.url }),
    });
    await enrollWithToken(app, sim.url, TOKEN);
    localRunner = (await app.invoke('runner_config')).runnerId;
  });

  after(async () => {
    await app?.stop();
    await sim?.stop();
  });

  describe('an open prompt under a long transcript', () => {
    const longCommand = Array.from({ length: 40 }, (_, i) => `echo "step ${i + 1} of the migration"`).join('\n');
    const options = ['Upload', 'Download', 'Thumbnails', 'Both suites', 'Neither'].map((label) => ({ label, description: `Run the ${label.toLowerCase()} checks next` }));
    // [case, the prompt, the event that opens it, the screenshots' name]
    const PROMPTS = [
      ['an approval', 'approval-prompt', { type: 'permission:request', payload: { requestId: 'p-short', tool: 'Bash', detail: 'npm test -- --runInBand\nnpm run lint' } }, null],
      ['an approval of a long command', 'approval-prompt', { type: 'permission:request', payload: { requestId: 'p-long', tool: 'Bash', detail: longCommand } }, 'layout-approval-long'],
      ['a question with five options', 'question-prompt', { type: 'question:request', payload: { requestId: 'q-five', questions: [{ question: 'Which suite next?', options, multiSelect: false }] } }, 'layout-question'],
      ['a multi-select question', 'question-prompt', { type: 'question:request', payload: { requestId: 'q-multi', questions: [{ question: 'Which suites?', options, multiSelect: true }] } }, 'layout-question-multi'],
    ];

    for (const [name, prompt, event, pictures] of PROMPTS) {
      it(`${name}: the transcript's last line stays above the prompt and the small window keeps room to read`, async () => {
        await setWindowSize(app, WIDE.width, WIDE.height);
        const id = await localSession(`Layout: ${name}`, [...filler(30, 'Step'), { event }]);
        await openThread(app, id);
        await app.waitFor(shown(prompt), 20000);
        // Opened in the wide window, then made small, then wide again: the reader at the end stays there.
        for (const size of [WIDE, SMALL, WIDE]) {
          await setWindowSize(app, size.width, size.height);
          const at = await app.execute(TRANSCRIPT_END);
          const where = `${size.name}: ${JSON.stringify(at)}`;
          assert.ok(at.lastBottom <= at.bottom + 1 && at.lastTop >= at.top, `the last row is inside the transcript's view, ${where}`);
          assert.ok(at.promptTop >= at.bottom - 1, `the prompt is below the transcript, not over it, ${where}`);
          assert.ok(at.buttonsSeen, `the prompt's buttons are in sight, ${where}`);
          if (size === SMALL) assert.ok(at.height >= 0.4 * SMALL.height, `the transcript keeps at least 280 px, ${where}`);
        }
        if (pictures) await screenshots(app, pictures);
      });
    }

    it('a banner that comes while the reader is at the end leaves the last line in sight', async () => {
      await setWindowSize(app, WIDE.width, WIDE.height);
      const id = await localSession('Layout: a refused approval', [...filler(30, 'Step'), { event: { type: 'permission:request', payload: { requestId: 'p-gone', tool: 'Bash', detail: 'rm -rf build' } } }]);
      await openThread(app, id);
      await app.waitFor(shown('approval-prompt'), 20000);
      // The server hears of a decision the runner never passes on: approving is refused, and the
      // refusal shows as a banner above the transcript.
      await sim.control('inject', { sessionId: id, events: [{ type: 'permission:resolved', payload: { requestId: 'p-gone' } }] });
      await app.execute('[...document.querySelectorAll(\'[data-testid="approval-prompt"] button\')].find((b) => b.textContent.trim() === "Approve").click();');
      await app.waitFor(shown('session-banner'), 10000);
      await app.executeAsync('const done = arguments[0]; requestAnimationFrame(() => requestAnimationFrame(() => done(true)));');
      const at = await app.execute(TRANSCRIPT_END);
      assert.ok(at.lastBottom <= at.bottom + 1 && at.lastTop >= at.top, `the last row is inside the transcript's view: ${JSON.stringify(at)}`);
    });
  });

  it('the gate selector shows each of the seven modes whole, in both windows', async () => {
    const id = await localSession('Layout: the gate', filler(3, 'Step'));
    await openThread(app, id);
    await app.waitFor(shown('gate-select'), 10000);
    for (const mode of MODES) {
      // Chosen the way a person does; the agent takes the mode and the session reports it.
      await app.execute('const [mode] = arguments; const s = document.querySelector("[data-testid=gate-select]"); s.value = mode; s.dispatchEvent(new Event("change", { bubbles: true }));', mode);
      await app.waitFor(`return [...document.querySelectorAll('.sv-env .sv-chip')].some((c) => c.querySelector('dt')?.textContent.trim() === 'gate' && c.querySelector('dd')?.textContent.trim() === '${mode}') && document.querySelector('[data-testid=gate-select]').value === '${mode}'`, 10000);
      for (const size of SIZES) {
        await setWindowSize(app, size.width, size.height);
        const gate = await app.execute(GATE_DRAWN);
        const where = `${mode}, ${size.name}: ${JSON.stringify(gate)}`;
        assert.ok(gate.drawn.some((d) => d.text === mode || d.text.startsWith(`${mode} — `)), `the selector shows the mode, ${where}`);
        for (const d of gate.drawn) assert.ok(d.needs <= d.room + 0.5, `"${d.text}" is drawn whole, ${where}`);
        assert.ok(gate.inside, `the selector lies inside the footer's bar, ${where}`);
        assert.ok(gate.covered, `the whole selector opens the list, ${where}`);
      }
      if (mode === 'acceptEdits') await screenshots(app, 'layout-gate');
    }
  });

  it("the sidebar's session list scrolls inside itself, above the machine strip, in both windows", async () => {
    for (let i = 1; i <= 16; i++) await localSession(`Layout: sidebar row ${i}`, filler(1, 'Step'));
    await setWindowSize(app, WIDE.width, WIDE.height);
    await app.waitFor(`return document.querySelectorAll('[data-testid="thread-item"]').length >= 20`, 20000);
    for (const size of SIZES) {
      await setWindowSize(app, size.width, size.height);
      // The small window floats the sidebar over the content once it is asked for.
      if (size === SMALL) {
        await app.click('[data-testid="sidebar-toggle"]');
        await app.waitFor(shown('sidebar'), 3000);
      }
      const first = await app.execute(SIDEBAR);
      await app.execute(`const rows = document.querySelectorAll('[data-testid="sidebar"] [data-testid="thread-item"]'); rows[rows.length - 1].scrollIntoView({ block: 'end' });`);
      await app.executeAsync('const done = arguments[0]; requestAnimationFrame(() => requestAnimationFrame(() => done(true)));');
      await screenshots(app, 'layout-sidebar', { sizes: [size] });
      const end = await app.execute(SIDEBAR);
      for (const [when, at] of [['at the top of the list', first], ['at its end', end]]) {
        const where = `${size.name}, ${when}: ${JSON.stringify(at)}`;
        assert.ok(at.strip.top >= at.frame.top && at.strip.bottom <= at.frame.bottom + 0.5 && at.strip.bottom <= at.innerHeight, `the machine strip is inside the sidebar, ${where}`);
        for (const row of at.rows) assert.ok(row.bottom <= at.strip.top + 0.5, `no part of row ${row.id} shows at or below the strip, ${where}`);
      }
      assert.equal(end.strip.top, first.strip.top, `the strip stays where it is while the list scrolls (${size.name})`);
      assert.ok(end.rows.at(-1)?.whole && end.rows.at(-1).id === end.last, `the list's last row can be read: ${JSON.stringify(end.rows.at(-1))}`);
      if (size === SMALL) {
        await app.click('[data-testid="sidebar-toggle"]');
        await app.waitFor(`return !document.querySelector('[data-testid="sidebar"]')`, 3000);
      }
    }
    await setWindowSize(app, WIDE.width, WIDE.height);
  });

  it('every line of the job log keeps its time, in both windows', async () => {
    const output = (chunk, after = 0) => ({ after, line: { type: 'job:output', chunk, stream: 'stdout' } });
    const { job } = await sim.control('jobs', {
      runnerId: localRunner, kind: 'code', payload: { task: 'Layout: the job log', repo: 'acme/web' },
      script: [
        output('$ npm test\n'),
        output(`${'a long line of test output that wraps in the small window '.repeat(4)}\n`),
        output('12 passed\n'),
        // Then the job keeps running until the journey ends.
        output('still working\n', 600000),
      ],
    });
    await app.click('[data-testid="machine-strip"]');
    await app.waitFor(shown('settings-page'), 5000);
    await app.waitFor(`return !!document.querySelector('[data-testid="job-card"][data-job="${job.id}"] [data-testid="job-open"]')`, 15000);
    await app.click(`[data-testid="job-card"][data-job="${job.id}"] [data-testid="job-open"]`);
    await app.waitFor('return document.querySelector("[data-testid=event-log]")?.textContent.includes("12 passed")', 10000);
    for (const size of SIZES) {
      await setWindowSize(app, size.width, size.height);
      const lines = await app.execute(LOG_LINES);
      assert.ok(lines.length >= 4, `the claim and the output are logged: ${lines.length} lines`);
      for (const [index, line] of lines.entries()) {
        const where = `${size.name}, line ${index}: ${JSON.stringify(line)}`;
        assert.ok(line.time.shown && /^\d\d:\d\d:\d\d$/.test(line.time.text), `the line shows its time, ${where}`);
        assert.ok(line.time.right <= line.tag.left + 0.5 && line.tag.right <= line.body.left + 0.5, `time, tag and text follow one another, ${where}`);
        assert.equal(line.time.top, line.tag.top, `time and tag share the line's first row, ${where}`);
      }
    }
    await screenshots(app, 'layout-job-log');
    await app.click('[data-testid="job-back"]');
    await app.waitFor(`return !document.querySelector('[data-testid="job-detail"]')`, 3000);
  });

  describe('Settings', () => {
    // [what is brought into view, its selector, how]
    const TARGETS = [
      ['the Danger zone', '#set-danger', 'el.scrollIntoView()'],
      ['the Unenroll button, at the bottom of the view', '[data-testid="settings-unenroll"]', 'el.scrollIntoView({ block: "end" })'],
      ['the theme choice, focused from the keyboard', '[data-testid="settings-theme-dark"] input', 'el.blur(); el.focus()'],
      ['Account, smoothly', '#set-account', 'el.scrollIntoView({ behavior: "smooth" })'],
      ['About, back at the top', '#set-about', 'el.scrollIntoView()'],
    ];

    before(async () => {
      await app.execute(`if (!document.querySelector('[data-testid="settings-page"]')) document.querySelector('[data-testid="machine-strip"]').click();`);
      await app.waitFor(shown('settings-page'), 5000);
    });

    for (const size of SIZES) {
      it(`scrolls only the page itself, whatever is brought into view (${size.name})`, async () => {
        await setWindowSize(app, size.width, size.height);
        await app.execute(NOTE_OUTSIDE);
        for (const [what, selector, how] of TARGETS) {
          await app.execute(`const el = document.querySelector(arguments[0]); ${how};`, selector);
          // Until the page has stopped scrolling.
          await app.waitFor(`const page = document.querySelector('[data-testid="settings-page"]'); const top = page.scrollTop; return new Promise((done) => requestAnimationFrame(() => requestAnimationFrame(() => done(page.scrollTop === top))));`, 5000);
          const at = await app.execute(ONLY_THE_PAGE_SCROLLED, selector);
          const where = `${what}, ${size.name}: ${JSON.stringify(at)}`;
          assert.equal(at.documentHeight, at.innerHeight, `the document is no taller than the window, ${where}`);
          assert.deepEqual(at.scrolled, [], `nothing but the settings page scrolled, ${where}`);
          assert.equal(at.barMoved, 0, `the bar at the top stays where it was, ${where}`);
          assert.ok(at.inView, `the settings page brought it into its view, ${where}`);
        }
      });
    }

    it('the index marks the section on screen as the page scrolls', async () => {
      await setWindowSize(app, WIDE.width, WIDE.height);
      const page = '[data-testid="settings-page"]';
      // [the index button clicked, or the page scrolled to its top or end; the section then marked]
      const STEPS = [
        ['the top', 'About'],
        ['settings-index-tools', 'Host tools'],
        ['settings-index-machine', 'This machine'],
        ['settings-index-danger', 'Danger zone'],
        ['the end', 'Danger zone'],
        ['settings-index-about', 'About'],
      ];
      for (const [step, marked] of STEPS) {
        if (step === 'the top') await app.execute(`document.querySelector('${page}').scrollTop = 0;`);
        else if (step === 'the end') await app.execute(`const p = document.querySelector('${page}'); p.scrollTop = p.scrollHeight;`);
        else await app.click(`[data-testid="${step}"]`);
        await app.waitFor(`return JSON.stringify((() => { ${INDEX_CURRENT} })()) === ${JSON.stringify(JSON.stringify([marked]))}`, 5000)
          .catch(async () => assert.fail(`after ${step} the index marks ${JSON.stringify(await app.execute(INDEX_CURRENT))}, not "${marked}"`));
      }
      await app.click('[data-testid="settings-index-runner"]');
      await app.waitFor(`return JSON.stringify((() => { ${INDEX_CURRENT} })()) === '["Runner"]'`, 5000);
      await screenshots(app, 'layout-settings');
    });
  });
});
