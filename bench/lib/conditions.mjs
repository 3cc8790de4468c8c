// What a run's figures depend on, printed beside them: the same build measured on another machine,
// or beside other builds, differs by as much as the changes being measured. The cores and the
// load, whether the web view composites with OpenGL (only where /dev/dri has a render node), and
// the clocks the page's frames and timers keep: the refresh interval of its animation frames, the
// delay of its zero-delay timers once nested, and the timer slack of the app's processes.
import { cpus, loadavg } from 'node:os';
import { readFileSync, readdirSync } from 'node:fs';
import { processTree, partOf } from './proc.mjs';

const median = (list) => [...list].sort((a, b) => a - b)[list.length >> 1];

function renderNode() {
  try {
    return readdirSync('/dev/dri').find((name) => name.startsWith('renderD')) ?? null;
  } catch {
    return null;
  }
}

/** Timer slack of the UI and web processes, in µs (50 is the kernel's default). */
function timerSlack(root) {
  const slack = {};
  for (const member of processTree(root)) {
    const part = partOf(member, root);
    if (part !== 'ui' && part !== 'web') continue;
    try {
      slack[part] = Number(readFileSync(`/proc/${member.pid}/timerslack_ns`, 'utf8')) / 1000;
    } catch {
      slack[part] = NaN;
    }
  }
  return slack;
}

// Thirty frames and thirty nested zero-delay timers in the page, idle.
const PAGE_CLOCKS = `
  const frames = [];
  let last = await new Promise((ok) => requestAnimationFrame(ok));
  while (frames.length < 30) {
    const now = await new Promise((ok) => requestAnimationFrame(ok));
    frames.push(now - last);
    last = now;
  }
  const timers = [];
  for (let i = 0; i < 30; i++) {
    const t0 = performance.now();
    await new Promise((ok) => setTimeout(ok, 0));
    timers.push(performance.now() - t0);
  }
  return { frames, timers };
`;

/** One line saying what the run depends on; `app` is a started app (tests/e2e/lib), idle. */
export async function describeConditions(app) {
  const { frames, timers } = await app.execute(PAGE_CLOCKS);
  const node = renderNode();
  const software = process.env.LIBGL_ALWAYS_SOFTWARE;
  const slack = timerSlack(app.pid);
  const gl = node && !(software && software !== '0' && software !== 'false') ? `composited with OpenGL (/dev/dri/${node})` : 'drawn without OpenGL (no render node in /dev/dri)';
  return (
    `conditions: ${cpus().length} cores, load ${loadavg().map((l) => l.toFixed(1)).join(' ')}; web view ${gl}; ` +
    `idle frames every ${median(frames).toFixed(1)} ms (min ${Math.min(...frames).toFixed(1)}, max ${Math.max(...frames).toFixed(1)}); ` +
    `nested zero-delay timers ${median(timers).toFixed(1)} ms; timer slack ui ${slack.ui} µs, web ${slack.web} µs`
  );
}
