// A runner for the app's journeys: the test build copied into a folder of its own with a stand-in
// runtime beside it that runs the tree fixture (tests/fixtures/runner/tree.sh) as the runner, and
// a look at that runner's process tree through /proc.
import { chmodSync, copyFileSync, existsSync, mkdirSync, mkdtempSync, readFileSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { dirname, join } from 'node:path';
import { defaultAppPath, repoRoot } from './app.mjs';
import { trackTempDir } from './procs.mjs';

const TREE = join(repoRoot, 'tests', 'fixtures', 'runner', 'tree.sh');
const MEMBERS = ['a', 'b_parent', 'b', 'c', 'd', 'e'];

/**
 * The app with a stand-in runner. The runtime next to the executable ("bun", found first) runs
 * the tree fixture whatever script discovery hands it: a test build also finds the simulator's
 * runner in the source tree, which no shell runs. The fixture writes its members' pids into
 * `treeDir`, which the app must get as FIXTURE_DIR (`env`).
 */
export function bundleWithRunner() {
  const dir = mkdtempSync(join(tmpdir(), 'tarvel-bundle-'));
  trackTempDir(dir);
  // Without a build there is nothing to copy: the app's start then says what is missing.
  let app = defaultAppPath();
  if (existsSync(app)) {
    app = join(dir, 'tarvel-desktop');
    copyFileSync(defaultAppPath(), app);
    chmodSync(app, 0o755);
    // The runner's keeper ships beside the program.
    const keeper = join(dirname(defaultAppPath()), 'tarvel-keeper');
    if (existsSync(keeper)) {
      copyFileSync(keeper, join(dir, 'tarvel-keeper'));
      chmodSync(join(dir, 'tarvel-keeper'), 0o755);
    }
  }
  writeFileSync(join(dir, 'bun'), `#!/bin/sh\nexec /bin/sh '${TREE}' "$@"\n`, { mode: 0o755 });
  mkdirSync(join(dir, 'runner', 'client'), { recursive: true });
  copyFileSync(TREE, join(dir, 'runner', 'client', 'cli.js'));
  const treeDir = join(dir, 'tree');
  mkdirSync(treeDir);
  return { app, treeDir, env: { FIXTURE_DIR: treeDir } };
}

/** The process `pid` as /proc shows it now: {pid, start, state, ppid}, or null when there is none. */
export function processOf(pid) {
  let stat;
  try {
    stat = readFileSync(`/proc/${pid}/stat`, 'latin1');
  } catch {
    return null;
  }
  const fields = stat.slice(stat.lastIndexOf(')') + 2).split(' ');
  return { pid, state: fields[0], ppid: Number(fields[1]), start: fields[19] };
}

/** Whether the process seen as `seen` is still there: running, stopped or a zombie. */
export function present(seen) {
  const now = processOf(seen.pid);
  return Boolean(now && now.start === seen.start);
}

/**
 * Starts the runner through the page and waits until its whole tree stands; returns its members
 * as seen then ({runner, a, b_parent, b, c, d, e}: a child, a grandchild in its own session and its
 * parent, three orphans, one of which left for a new session before anyone could see it).
 */
export async function startTree(app, bundle) {
  await app.record('runner://event', '__treeEvents');
  await app.invoke('start_runner');
  await app.waitFor('return window.__treeEvents.some((e) => e && e.type === "tree-ready")', 20000);
  const status = await app.invoke('runner_status');
  if (status?.state !== 'running') throw new Error(`the runner is not running: ${JSON.stringify(status)}`);
  const tree = { runner: processOf(status.pid) };
  for (const name of MEMBERS) tree[name] = processOf(Number(readFileSync(join(bundle.treeDir, name), 'utf8')));
  const missing = Object.entries(tree).filter(([, seen]) => !seen || seen.state === 'Z').map(([name]) => name);
  if (missing.length) throw new Error(`not running: ${missing.join(', ')}`);
  return tree;
}

/** The members of `tree` still there, zombies included, as "name (pid N, state S)". */
export function leftovers(tree) {
  return Object.entries(tree)
    .filter(([, seen]) => present(seen))
    .map(([name, seen]) => `${name} (pid ${seen.pid}, state ${processOf(seen.pid).state})`);
}
