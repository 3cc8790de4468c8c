// How the app ends, with a live runner tree under it (the tree fixture: a child, a grandchild in
// its own session that ignores SIGTERM, two orphans adopted by the app): the signals a session
// manager, a terminal and the end of a session send end it the way its own quit does; quitting
// leaves no process of the tree, not even a zombie, and nothing of the runner's logs after the
// app's last line; and children the desktop starts for the app's links are reaped once they end.
import { after, before, describe, it } from 'node:test';
import assert from 'node:assert/strict';
import { mkdirSync, readFileSync, writeFileSync } from 'node:fs';
import http from 'node:http';
import { join } from 'node:path';
import { sleep, startDisplay, useApp, withTimeout } from './lib/harness.mjs';
import { bundleWithRunner, leftovers, processOf, startTree } from './lib/runner.mjs';

const LOG = process.env.TARVEL_E2E_LOG || undefined;

/**
 * The default handler of https links in the app's sandbox, a launcher as browsers have: it starts
 * the real program in the background and ends at once. The program ends once the launcher has
 * gone. The desktop's own launching forks the launcher away from itself, so both end as orphans
 * the app (a subreaper once the runner runs) has adopted. Each records its pid.
 */
function installLinkHandler(sandbox) {
  const launcher = join(sandbox.dir, 'launcher.sh');
  writeFileSync(launcher, [
    '#!/bin/sh',
    `echo $$ > '${join(sandbox.dir, 'launcher.pid')}'`,
    `sh -c 'echo $$ > "$1"; while kill -0 "$2" 2>/dev/null; do sleep 0.01; done' sh '${join(sandbox.dir, 'program.pid')}' $$ &`,
    '',
  ].join('\n'), { mode: 0o755 });
  const apps = join(sandbox.XDG_DATA_HOME, 'applications');
  mkdirSync(apps, { recursive: true });
  writeFileSync(join(apps, 'tarvel-test-handler.desktop'), [
    '[Desktop Entry]',
    'Type=Application',
    'Name=Link handler',
    `Exec=${launcher} %u`,
    'MimeType=x-scheme-handler/https;',
    'NoDisplay=true',
    '',
  ].join('\n'));
  writeFileSync(join(sandbox.XDG_CONFIG_HOME, 'mimeapps.list'),
    '[Default Applications]\nx-scheme-handler/https=tarvel-test-handler.desktop\n');
}

/** Resolves with the pid in `file` once it is there. */
async function pidIn(file, what) {
  return withTimeout((async () => {
    for (;;) {
      try {
        const pid = Number(readFileSync(file, 'utf8'));
        if (pid > 0) return pid;
      } catch {
        // not written yet
      }
      await sleep(50);
    }
  })(), 10000, what);
}

/** Ends the app with `signal` and checks that it ended as a quit does, its runner's tree with it. */
async function endsBySignal(app, tree, signal) {
  const mark = app.logMark();
  process.kill(app.pid, signal);
  assert.equal(await app.exitCode(15000), 0);
  assert.deepEqual(leftovers(tree), [], 'left of the runner\'s tree');
  assert.ok(app.logs().slice(mark).some((l) => l.includes(`${signal} received: quitting`)), `no line for ${signal}`);
  assert.ok(app.logs().slice(mark).some((l) => l.includes('tarvel desktop stopped')), 'the exit handler did not finish');
}

describe('a link opened while the runner runs, then SIGTERM', { timeout: 120000 }, () => {
  const bundle = bundleWithRunner();
  const app = useApp({ log: LOG, name: 'tarvel-sigterm', app: bundle.app, env: bundle.env, prepareHome: installLinkHandler });
  let tree;

  before(async () => {
    tree = await startTree(app(), bundle);
  }, { timeout: 60000 });

  it('the processes the desktop started for the link are reaped once they end', async () => {
    assert.deepEqual(await app().invokeResult('shell:opener.open', { target: 'https://example.com/a' }), { ok: true, value: null });
    const handler = {};
    for (const name of ['launcher', 'program']) {
      const pid = await pidIn(join(app().sandbox.dir, `${name}.pid`), `the link's ${name} to start`);
      // Seen as late as this, an ended one may already be gone: nothing to look for then.
      handler[name] = processOf(pid) ?? { pid, start: null };
    }
    const reaped = await withTimeout((async () => {
      while (leftovers(handler).length) await sleep(100);
      return true;
    })(), 15000, 'the handler to be reaped').catch(() => false);
    assert.ok(reaped, `still there: ${leftovers(handler).join(', ')} with parents ` +
      `${Object.values(handler).map((h) => processOf(h.pid)?.ppid).join(', ')} (the app is ${app().pid})`);
  });

  it('SIGTERM ends the app with status 0 and its runner\'s whole tree', async () => {
    await endsBySignal(app(), tree, 'SIGTERM');
  });
});

for (const signal of ['SIGINT', 'SIGHUP']) {
  describe(`${signal} to an app with a runner`, { timeout: 120000 }, () => {
    const bundle = bundleWithRunner();
    const app = useApp({ log: LOG, name: `tarvel-${signal.toLowerCase()}`, app: bundle.app, env: bundle.env });

    it(`ends the app with status 0 and its runner's whole tree`, async () => {
      await endsBySignal(app(), await startTree(app(), bundle), signal);
    });
  });
}

// The display going away (the X server ends, a forwarded session drops) ends the app past its
// event loop; its runner, which here does not end when its standard input closes, must go too.
describe('the display going away under an app with a runner', { timeout: 120000 }, () => {
  const bundle = bundleWithRunner();
  let display;
  const app = useApp({
    log: LOG,
    name: 'tarvel-display-lost',
    app: bundle.app,
    env: { ...bundle.env, FIXTURE_DEAF: '1' },
    display: async () => {
      display = await startDisplay();
      return display.display;
    },
  });

  it('ends the app with status 1 and its runner\'s whole tree, saying why', async () => {
    const tree = await startTree(app(), bundle);
    await display.stop();
    assert.equal(await app().exitCode(15000), 1);
    await withTimeout((async () => {
      while (leftovers(tree).length) await sleep(50);
    })(), 5000, `the runner's tree to end (left: ${leftovers(tree).join(', ')})`);
    assert.ok(app().logs().some((l) => l.includes('the connection to the display was lost: quitting')), 'no line says why');
  });
});

// An update server that takes the request and never answers.
const asked = [];
const silent = http.createServer((req) => asked.push(req.url));
await new Promise((resolve) => silent.listen(0, '127.0.0.1', resolve));

describe('quitting while the runner floods its standard error and an update check waits', { timeout: 120000 }, () => {
  const bundle = bundleWithRunner();
  const app = useApp({
    log: LOG,
    name: 'tarvel-quit',
    app: bundle.app,
    env: { ...bundle.env, FIXTURE_FLOOD: '1', TARVEL_UPDATE_ENDPOINT: `http://127.0.0.1:${silent.address().port}/latest.json` },
  });

  after(() => {
    silent.closeAllConnections();
    silent.close();
  });

  it('ends promptly with nothing of the runner left and nothing logged after its last line', async () => {
    const tree = await startTree(app(), bundle);
    await app().execute('window.__shell.invoke("check_for_updates").catch(() => {});');
    await withTimeout((async () => {
      while (!asked.length) await sleep(50);
    })(), 10000, 'the update check to reach the server');
    await app().waitForLog(/\[runner stderr\] flood line/, 10000);

    const quitAt = Date.now();
    await app().execute('window.__shell.invoke("quit_app").catch(() => {});');
    assert.equal(await app().exitCode(15000), 0);
    const took = Date.now() - quitAt;
    assert.ok(took < 5000, `quitting took ${took} ms: the pending check was waited out`);
    assert.deepEqual(leftovers(tree), [], 'left of the runner\'s tree');
    const logs = app().logs();
    const last = logs.findLastIndex((l) => l.includes('tarvel desktop stopped'));
    assert.ok(last >= 0, 'no closing line');
    const after = logs.slice(last + 1).filter((l) => l.includes('[runner stderr]'));
    assert.deepEqual(after.slice(0, 3), [], `${after.length} runner lines after the closing line`);
  });
});
