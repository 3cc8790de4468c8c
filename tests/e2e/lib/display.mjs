// One Xvfb for the whole run. `node tests/e2e/run.mjs` starts it and passes it down in
// TARVEL_E2E_DISPLAY; a test file run on its own starts its own (once per process).
import { spawnTracked, terminate, withTimeout } from './procs.mjs';

let started = null;

function startXvfb() {
  const child = spawnTracked('Xvfb', ['-displayfd', '3', '-screen', '0', '1920x1080x24', '-nolisten', 'tcp', '-noreset'], {
    stdio: ['ignore', 'ignore', 'pipe', 'pipe'],
  });
  const display = new Promise((resolve, reject) => {
    let text = '';
    child.stdio[3].on('data', (chunk) => {
      text += chunk.toString();
      const m = /^(\d+)\n/.exec(text);
      if (m) {
        // Nothing more comes on this pipe; an idle Xvfb must not keep Node alive (the exit
        // handler of procs.mjs kills it).
        child.stdio[3].destroy();
        child.stderr.unref();
        child.unref();
        resolve(`:${m[1]}`);
      }
    });
    child.exited.then((info) => reject(new Error(`Xvfb ended before reporting a display: ${JSON.stringify(info)}\n${child.err.lines.join('\n')}`)));
  });
  return withTimeout(display, 15000, 'Xvfb display number').then((d) => ({ display: d, child }));
}

/** Starts an Xvfb for this process; returns {display, stop()}. */
export async function startDisplay() {
  const { display, child } = await startXvfb();
  return { display, stop: () => terminate(child) };
}

/** The display every app of this run uses. */
export async function ensureDisplay() {
  const given = process.env.TARVEL_E2E_DISPLAY;
  if (given) return given;
  if (!started) started = startXvfb();
  return (await started).display;
}
