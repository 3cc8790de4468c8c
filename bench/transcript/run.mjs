#!/usr/bin/env node
// The session view's cost in the real web view, against the simulator: the first render of a
// session holding a full transcript (1500 entries), the main-thread time one more streamed entry
// takes at that cap, and the frame times while 100 partials a second stream in. Needs the test
// build (`make build-test`). Not run by CI.
//
//   node bench/transcript/run.mjs               # 5 measured rounds
//   node bench/transcript/run.mjs --rounds 9
import { startDisplay } from '../../tests/e2e/lib/display.mjs';
import { startApp } from '../../tests/e2e/lib/harness.mjs';
import { startSim, writeSettings } from '../../tests/e2e/lib/sim.mjs';

const at = process.argv.indexOf('--rounds');
const ROUNDS = at === -1 ? 5 : Number(process.argv[at + 1]);
const ENTRIES = 1500;
const SESSION = 's_live';

const median = (list) => (list.length === 0 ? NaN : [...list].sort((a, b) => a - b)[Math.floor(list.length / 2)]);
const pct = (list, p) => (list.length === 0 ? NaN : [...list].sort((a, b) => a - b)[Math.min(list.length - 1, Math.floor((list.length * p) / 100))]);

/** A transcript as agents write one: text, tool calls with results (some edits), reasoning, turns. */
function transcript(count) {
  const events = [];
  for (let i = 0; events.length < count; i++) {
    const id = `bench-${i}`;
    events.push({ type: 'agent:text', payload: { text: `Step ${i}: looking at **src/module${i}.ts** and the \`handler\` in it.\n- first\n- second` } });
    events.push({ type: 'agent:thinking', payload: { text: `Reasoning about step ${i}.` } });
    events.push(
      i % 3 === 0
        ? { type: 'agent:tool', payload: { tool: 'Edit', detail: `src/module${i}.ts`, toolUseId: id, edit: { path: `src/module${i}.ts`, before: 'a\nb\n', after: 'a\nc\n' } } }
        : { type: 'agent:tool', payload: { tool: 'Bash', detail: `npm test -- module${i}`, toolUseId: id } },
    );
    events.push({ type: 'agent:tool_result', payload: { toolUseId: id, isError: i % 7 === 0, detail: `ok ${i}\n`.repeat(20) } });
    if (i % 5 === 4) events.push({ type: 'turn:result', payload: { isError: false, costUsd: 0.01, durationMs: 1200 } });
  }
  return events.slice(0, count);
}

const display = await startDisplay();
process.env.TARVEL_E2E_DISPLAY = display.display;
const sim = await startSim({ scenario: 'basic' });
const app = await startApp({
  name: 'tarvel-bench-transcript',
  env: { TARVEL_SIM_HEARTBEAT_MS: '300' },
  prepareHome: (sandbox) => writeSettings(sandbox, { serverUrl: sim.url }),
});
try {
  await app.waitFor('return !!document.querySelector("[data-testid=firstrun]")', 20000);
  await app.execute(`for (const [id, v] of [['firstrun-server', arguments[0]], ['firstrun-token', 'enr_basic_token']]) {
    const el = document.querySelector('[data-testid="' + id + '"]'); el.value = v; el.dispatchEvent(new Event('input', { bubbles: true })); }`, sim.url);
  await app.click('[data-testid="firstrun-enroll-token"]');
  await app.waitFor('return !!document.querySelector("[data-testid=workspace]") && !document.querySelector("[data-testid=one-more-step]")', 30000);

  const events = transcript(ENTRIES);
  const last = events.findLast((e) => e.type === 'agent:text').payload.text.split(':')[0];
  await sim.control('inject', { sessionId: SESSION, events });
  const rowCount = 'return document.querySelectorAll("[data-testid=transcript] .t-row").length';
  const open = (id) => app.click(`[data-testid="thread-item"][data-thread="${id}"]`);
  await app.waitFor(`return !!document.querySelector('[data-testid="thread-item"][data-thread="${SESSION}"]')`, 20000);
  await open(SESSION);
  await app.waitFor(`return document.querySelector('[data-testid="transcript"]')?.textContent.includes('${last}:')`, 60000);
  const rows = await app.execute(rowCount);

  // First render: from the click to the second frame after it (the first paint of the new rows).
  const firstRender = [];
  for (let round = 0; round < ROUNDS + 1; round++) {
    await open('s_done');
    await app.waitFor('return document.querySelector(".sv-header__title")?.textContent.includes("Summarise")', 5000);
    const ms = await app.execute(`const t0 = performance.now();
      document.querySelector(arguments[0]).click();
      const wait = () => new Promise((resolve) => requestAnimationFrame(() => resolve()));
      await wait(); await wait();
      return performance.now() - t0;`, `[data-testid="thread-item"][data-thread="${SESSION}"]`);
    if (round > 0) firstRender.push(ms);
  }

  // Reading back: a page up every frame from the end to the first entry, the older rows drawn
  // as the reader comes near them.
  const scrollUp = [];
  const scrollFrames = [];
  for (let round = 0; round < ROUNDS; round++) {
    await open('s_done');
    await app.waitFor('return document.querySelector(".sv-header__title")?.textContent.includes("Summarise")', 5000);
    await open(SESSION);
    await app.waitFor(`return document.querySelector('[data-testid="transcript"]')?.textContent.includes('${last}:')`, 10000);
    const [ms, frames] = await app.execute(`const region = document.querySelector('[data-testid="transcript"]');
      const wait = () => new Promise((resolve) => requestAnimationFrame(() => resolve()));
      await wait(); await wait();
      const frames = [];
      const t0 = performance.now();
      let last = t0;
      while (!(region.scrollTop === 0 && region.textContent.includes('Step 0:'))) {
        region.scrollTop -= region.clientHeight;
        await wait();
        const now = performance.now();
        frames.push(now - last);
        last = now;
        if (now - t0 > 60000) break;
      }
      return [performance.now() - t0, frames];`);
    scrollUp.push(ms);
    scrollFrames.push(...frames);
  }
  const allRows = await app.execute(rowCount);

  // For comparison: the same measure for a session of three entries (the workspace's own share).
  const small = [];
  for (let round = 0; round < ROUNDS; round++) {
    await open(SESSION);
    await app.waitFor('return document.querySelectorAll("[data-testid=transcript] .t-row").length > 10', 5000);
    small.push(await app.execute(`const t0 = performance.now();
      document.querySelector('[data-testid="thread-item"][data-thread="s_done"]').click();
      const wait = () => new Promise((resolve) => requestAnimationFrame(() => resolve()));
      await wait(); await wait();
      return performance.now() - t0;`));
  }
  await open(SESSION);
  await app.waitFor(`return document.querySelector('[data-testid="transcript"]')?.textContent.includes('${last}:')`, 10000);

  // A probe of back-to-back tasks measures how long other work holds the main thread.
  await app.execute(`window.__gaps = []; window.__probe = true;
    const channel = new MessageChannel(); let last = performance.now();
    channel.port1.onmessage = () => { const now = performance.now(); window.__gaps.push(now - last); last = now; if (window.__probe) channel.port2.postMessage(0); };
    channel.port2.postMessage(0);`);
  const oneMore = [];
  for (let round = 0; round < ROUNDS; round++) {
    await app.execute('window.__gaps = [];');
    const marker = `one more entry ${round}`;
    await sim.control('inject', { sessionId: SESSION, events: [{ type: 'agent:text', payload: { text: marker } }] });
    await app.waitFor(`return document.querySelector('[data-testid="transcript"]')?.textContent.includes(${JSON.stringify(marker)})`, 10000);
    oneMore.push(await app.execute('return Math.max(...window.__gaps)'));
  }
  await app.execute('window.__probe = false;');

  // Frame times while 100 partials a second stream in (the simulator hands them on as they come).
  await app.execute(`window.__frames = []; window.__framing = true; let last = performance.now();
    const tick = (now) => { window.__frames.push(now - last); last = now; if (window.__framing) requestAnimationFrame(tick); };
    requestAnimationFrame(tick);`);
  let text = '';
  const start = Date.now();
  for (let i = 0; Date.now() - start < 3000; i++) {
    text += `word${i} `;
    await sim.control('inject', { sessionId: SESSION, partial: { kind: 'text', text } });
    const next = start + (i + 1) * 10;
    if (next > Date.now()) await new Promise((r) => setTimeout(r, next - Date.now()));
  }
  await app.execute('window.__framing = false;');
  const frames = (await app.execute('return window.__frames')).slice(1);

  console.log(`transcript rows: ${rows} drawn on opening, ${allRows} for all ${ENTRIES} entries`);
  console.log(`first render of a ${ENTRIES}-entry session (click to its second frame): median ${median(firstRender).toFixed(1)} ms (rounds: ${firstRender.map((v) => v.toFixed(1)).join(', ')}; target < 100 ms)`);
  console.log(`the same for a 3-entry session, for comparison: median ${median(small).toFixed(1)} ms`);
  console.log(`a page up per frame from the end to the first entry: median ${median(scrollUp).toFixed(0)} ms; frames median ${median(scrollFrames).toFixed(1)} ms, p95 ${pct(scrollFrames, 95).toFixed(1)} ms, max ${Math.max(...scrollFrames).toFixed(1)} ms`);
  console.log(`one more entry at the cap, longest main-thread task: median ${median(oneMore).toFixed(2)} ms (rounds: ${oneMore.map((v) => v.toFixed(2)).join(', ')}; target < 2 ms)`);
  console.log(`frames while 100 partials/s stream: ${frames.length} frames, median ${median(frames).toFixed(1)} ms, p95 ${pct(frames, 95).toFixed(1)} ms, max ${Math.max(...frames).toFixed(1)} ms`);
} finally {
  await app.stop();
  await sim.stop();
  await display.stop();
}
