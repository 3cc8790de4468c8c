// What a screen reader is given: the app's accessibility tree and its live-region announcements,
// read through AT-SPI by a small Python reader (atspi.py) on the app's own session bus. The app
// has to be started with the accessibility bridge on: `startApp({ env: ACCESSIBILITY_ON })`.
import { createInterface } from 'node:readline';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';
import { spawnTracked, terminate, withTimeout } from './procs.mjs';

const READER = join(dirname(fileURLToPath(import.meta.url)), 'atspi.py');

/** The environment that turns the bridge back on (the harness turns it off for every other journey). */
export const ACCESSIBILITY_ON = { NO_AT_BRIDGE: null };

/** The application name the window shell registers on the accessibility bus. */
export const APP_NAME = 'com.brindlex.tarvel';

/** Starts the reader for `app`; resolves with {tree(), events(), stop()}. */
export async function startAccessibilityReader(app) {
  // Debian's Python, which has PyGObject and the Atspi bindings (python3-gi, gir1.2-atspi-2.0).
  const child = spawnTracked('/usr/bin/python3', [READER], { env: app.env, stdio: ['pipe', 'pipe', 'pipe'] });
  const replies = [];
  const waiting = [];
  createInterface({ input: child.stdout }).on('line', (line) => {
    const reply = JSON.parse(line);
    const next = waiting.shift();
    if (next) next(reply);
    else replies.push(reply);
  });
  const nextReply = (what) =>
    withTimeout(
      Promise.race([
        new Promise((resolve) => (replies.length ? resolve(replies.shift()) : waiting.push(resolve))),
        child.exited.then((info) => {
          throw new Error(`the accessibility reader ended: ${JSON.stringify(info)}\n${child.err.lines.join('\n')}`);
        }),
      ]),
      60000,
      what,
    );
  const ask = async (request) => {
    child.stdin.write(`${JSON.stringify(request)}\n`);
    const reply = await nextReply(`the accessibility reader's answer to ${request.op}`);
    if (reply.error) throw new Error(`accessibility reader: ${reply.error}`);
    return reply;
  };
  await nextReply('the accessibility reader to start');
  return {
    /** The web document as nested {role, name, description, states, attributes, text, children}. */
    tree: async () => (await ask({ op: 'tree', app: APP_NAME })).tree,
    /** The live-region announcements since the last call: {type, live, role, text}. */
    events: async () => (await ask({ op: 'events' })).events,
    stop: async () => {
      child.stdin.end();
      await terminate(child, 2000);
    },
  };
}

/** Every node of a tree, depth first, each with `within` (the names of the nodes above it). */
export function nodes(tree, within = []) {
  const here = { ...tree, within };
  return [here, ...tree.children.flatMap((child) => nodes(child, [...within, tree.name].filter(Boolean)))];
}

/** The names of the nodes with one of these roles, in document order. */
export function namesOf(tree, roles) {
  return nodes(tree)
    .filter((node) => roles.includes(node.role))
    .map((node) => node.name);
}
