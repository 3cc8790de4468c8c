// Journeys through the window shell of the app's test build: page load under the content
// security policy, the command bridge, events from worker threads, the asset scheme, second
// launches with and without a link, window operations, close and quit.
import { describe, it } from 'node:test';
import assert from 'node:assert/strict';
import { join } from 'node:path';
import { artifactsDir, sleep, useApp } from './lib/harness.mjs';

const LOG = process.env.TARVEL_E2E_LOG || 'info,shell=debug';
const CSP =
  "default-src 'self'; img-src 'self' data:; connect-src 'self' ipc: http://ipc.localhost https: " +
  "http://localhost:3030 http://127.0.0.1:3030; style-src 'self' 'unsafe-inline'; script-src 'self'";
const ENROLL_LINK = 'tarvel://enroll?code=abc&state=xyz';
const ENROLL_LINK_LOGGED = 'tarvel://enroll?code=[redacted]&state=[redacted]';
const OPEN_LINK = 'tarvel://open/runners/abc';
const MARKER_LINK = 'tarvel://open/marker';
const SIGN_IN_MARKER = 'tarvel://enroll/marker'; // no query, so the log shows it whole
const FIRST_LINK = 'tarvel://open/sessions/first';

const escapeRe = (s) => s.replace(/[.*+?^${}()|[\]\\]/g, '\\$&');

describe('window shell journeys', { timeout: 240000 }, () => {
  const app = useApp({ log: LOG, name: 'tarvel' });

  it('loads the first page with no content security policy violation', async (t) => {
    const title = await app().waitFor(
      'const el = document.querySelector("#app [data-testid=firstrun] h1"); return el ? el.textContent.trim() : null;',
      20000,
    );
    assert.equal(title, 'Set up this machine');
    assert.deepEqual(await app().execute('return window.__shell.debug.cspViolations'), []);
    try {
      await app().screenshot(join(artifactsDir, 'first-page.png'));
    } catch (err) {
      t.diagnostic(`screenshot not saved: ${err.message}`);
    }
  });

  it('enforces the policy: inline script and eval are blocked and recorded', async () => {
    const outcome = await app().execute(`
      const s = document.createElement('script');
      s.textContent = 'window.__inlineRan = true;';
      document.head.appendChild(s);
      let evalBlocked = false;
      try { eval('1'); } catch (e) { evalBlocked = e instanceof EvalError; }
      return { inlineRan: window.__inlineRan === true, evalBlocked };`);
    assert.deepEqual(outcome, { inlineRan: false, evalBlocked: true });
    const seen = await app().waitFor('const v = window.__shell.debug.cspViolations; return v.length >= 2 ? v : null;', 5000);
    assert.ok(seen.some((d) => /^script-src/.test(d)), `violations recorded: ${JSON.stringify(seen)}`);
  });

  it('round-trips arguments through a command, escaping included', async () => {
    const text = 'héllo "q" \u2028 </script>';
    assert.deepEqual(await app().invoke('test_echo', { text, n: 3 }), { text, n: 3 });
  });

  it('names the argument and the command when arguments do not decode', async () => {
    const missing = await app().invokeResult('test_echo', { n: 3 });
    assert.equal(missing.ok, false);
    assert.ok(missing.message.startsWith('invalid args `text` for command `test_echo`: '), missing.message);
    const wrongType = await app().invokeResult('test_echo', { text: 5 });
    assert.equal(wrongType.ok, false);
    assert.ok(wrongType.message.startsWith('invalid args `text` for command `test_echo`: '), wrongType.message);
  });

  it('refuses unknown commands and shell operations outside the permission table', async () => {
    assert.deepEqual(await app().invokeResult('nope'), { ok: false, message: 'command `nope` not found' });
    assert.deepEqual(await app().invokeResult('shell:window.set_title', { title: 'x' }), {
      ok: false,
      message: 'shell operation `shell:window.set_title` is not allowed',
    });
  });

  it('rejects malformed bridge messages', async () => {
    const results = await app().executeAsync(`
      const done = arguments[arguments.length - 1];
      const bad = [42, 'test_echo', null, {}, { cmd: 5 }, { cmd: 'test_echo', args: 'text' }];
      Promise.all(bad.map((m) => window.__shell.debug.post(m).then(
        (v) => ({ resolved: v === undefined ? null : v }),
        (e) => ({ rejected: String(e && e.message) })))).then(done);`);
    assert.equal(results.length, 6);
    for (const [i, r] of results.entries()) {
      assert.ok(typeof r.rejected === 'string' && r.rejected.startsWith('malformed bridge message'), `message #${i}: ${JSON.stringify(r)}`);
    }
  });

  it('refuses bridge calls from a frame of another origin inside the page', async () => {
    // Only our own addresses load in a frame; a sandbox gives the frame an origin of its own.
    await app().execute(`
      const f = document.createElement('iframe');
      f.id = 'foreign-frame';
      f.sandbox = 'allow-scripts';
      f.src = document.querySelector('link[rel=stylesheet]').href;
      f.onload = () => { f.dataset.loaded = '1'; };
      document.body.appendChild(f);`);
    try {
      await app().waitFor('return document.getElementById("foreign-frame").dataset.loaded === "1";');
      const index = await app().execute(`
        const w = document.getElementById('foreign-frame').contentWindow;
        for (let i = 0; i < window.frames.length; i += 1) if (window.frames[i] === w) return i;
        return -1;`);
      const r = await app().executeAsyncInFrame(index, `
        const done = arguments[arguments.length - 1];
        const handlers = window.webkit && window.webkit.messageHandlers;
        if (!handlers || !handlers.bridge) { done({ noHandler: true, origin: window.origin }); return; }
        handlers.bridge.postMessage({ cmd: 'test_echo', args: { text: 'from the frame' } }).then(
          (v) => done({ resolved: v === undefined ? null : v, origin: window.origin }),
          (e) => done({ rejected: String(e && e.message), origin: window.origin }));`);
      assert.equal(r.origin, 'null', 'the frame has an origin of its own');
      assert.ok(r.noHandler || r.rejected === "bridge calls are only accepted from the application's page", JSON.stringify(r));
    } finally {
      await app().execute('document.getElementById("foreign-frame").remove();');
    }
  });

  it('delivers an event emitted from a worker thread, and only to subscribed listeners', async () => {
    const stopA = await app().record('test://ping', '__pingA');
    const stopB = await app().record('test://ping', '__pingB');
    assert.deepEqual(await app().invoke('test_emit', { event: 'test://ping', count: 1 }), { mainThread: false });
    assert.deepEqual(await app().waitFor('return window.__pingA.length ? window.__pingA : null'), [{ seq: 0 }]);
    assert.deepEqual(await app().waitFor('return window.__pingB.length ? window.__pingB : null'), [{ seq: 0 }]);
    await stopB();
    await app().invoke('test_emit', { event: 'test://ping', count: 1 });
    await app().waitFor('return window.__pingA.length === 2');
    await sleep(300);
    assert.deepEqual(await app().execute('return [window.__pingA, window.__pingB]'), [[{ seq: 0 }, { seq: 0 }], [{ seq: 0 }]]);
    await stopA();
  });

  it('delivers a burst of 10000 events in order, in few script evaluations', async () => {
    const stop = await app().record('test://burst', '__burst');
    const before = await app().execute('return window.__shell.debug.deliveries');
    assert.equal(typeof before, 'number');
    await app().invoke('test_emit', { event: 'test://burst', count: 10000 });
    await app().waitFor('return window.__burst.length >= 10000', 60000);
    await sleep(200);
    const seqs = await app().execute('return window.__burst.map((p) => p.seq)');
    const deliveries = (await app().execute('return window.__shell.debug.deliveries')) - before;
    await stop();
    assert.equal(seqs.length, 10000);
    const firstOutOfPlace = seqs.findIndex((s, i) => s !== i);
    assert.equal(firstOutOfPlace, -1, `seq ${seqs[firstOutOfPlace]} at position ${firstOutOfPlace}`);
    assert.ok(deliveries >= 1 && deliveries < 100, `deliver() ran ${deliveries} times for 10000 events`);
  });

  it('answers deep routes with the page and the security policy header', async () => {
    const r = await app().execute(async () => {
      const deep = await fetch('/sessions/abc/deep');
      const index = await fetch('/index.html');
      return {
        status: deep.status,
        type: deep.headers.get('content-type'),
        csp: deep.headers.get('content-security-policy'),
        indexCsp: index.headers.get('content-security-policy'),
        deepText: await deep.text(),
        indexText: await index.text(),
      };
    });
    assert.equal(r.status, 200);
    assert.match(String(r.type), /^text\/html\b/);
    assert.equal(r.csp, CSP);
    assert.equal(r.indexCsp, CSP);
    assert.ok(r.indexText.length > 0 && /<div id="app"/.test(r.indexText), 'index.html holds the page');
    assert.equal(r.deepText, r.indexText);
  });

  it('opens at 1280x800 and keeps a minimum size', async () => {
    assert.deepEqual(await app().invoke('shell:window.size'), { width: 1280, height: 800 });
    await app().invoke('shell:window.set_size', { width: 100, height: 100 });
    await sleep(300);
    const size = await app().invoke('shell:window.size');
    assert.ok(size.width >= 640 && size.height >= 480, `size after shrinking: ${JSON.stringify(size)}`);
    await app().invoke('shell:window.set_size', { width: 1280, height: 800 });
  });

  // Records both link events while `launch` runs, then hands over a marker link; anything the
  // launch delivered, once or twice, has come by the time the marker has. Returns what came before it.
  async function linksDuring(launch) {
    const stops = [await app().record('enroll://callback', '__enroll'), await app().record('deep-link://open', '__open')];
    try {
      await launch();
      const marker = await app().launchAgain([SIGN_IN_MARKER]);
      assert.equal(marker.code, 0, marker.stderr);
      await app().waitFor(`return window.__enroll.includes(${JSON.stringify(SIGN_IN_MARKER)})`, 10000);
      const [enroll, open] = await app().execute('return [window.__enroll, window.__open]');
      return { enroll: enroll.filter((l) => l !== SIGN_IN_MARKER), open };
    } finally {
      for (const stop of stops) await stop();
    }
  }

  it('hands a link from a second launch to the page once, and shows the window', async () => {
    await app().invoke('hide_window');
    await app().waitVisible(false);
    const mark = app().logMark();
    const got = await linksDuring(async () => {
      const second = await app().launchAgain([ENROLL_LINK]);
      assert.deepEqual({ code: second.code, timedOut: second.timedOut }, { code: 0, timedOut: false }, second.stderr);
    });
    assert.deepEqual(got, { enroll: [ENROLL_LINK], open: [] });
    await app().waitForLog(new RegExp(`deep-link received: ${escapeRe(ENROLL_LINK_LOGGED)}`), 5000, mark);
    await app().waitForLog(/second instance: \[/, 5000, mark);
    const leaked = app().logs().slice(mark).filter((l) => l.includes('code=abc') || l.includes('state=xyz'));
    assert.deepEqual(leaked, [], 'the sign-in code stays out of the log');
    await app().waitVisible(true);
  });

  it('hands a link to a place to the page once, as deep-link://open', async () => {
    const got = await linksDuring(async () => {
      const second = await app().launchAgain([OPEN_LINK]);
      assert.equal(second.code, 0, second.stderr);
    });
    assert.deepEqual(got, { enroll: [], open: [OPEN_LINK] });
  });

  for (const [what, args, argv0] of [
    ['no argument', [], undefined],
    ['https://example.com/x', ['https://example.com/x'], undefined],
    ['a program path that looks like a link', [], 'tarvel://enroll?code=self'],
  ]) {
    it(`a second launch with ${what} shows the window and passes no link`, async () => {
      await app().invoke('hide_window');
      await app().waitVisible(false);
      const mark = app().logMark();
      const got = await linksDuring(async () => {
        const second = await app().launchAgain(args, { argv0 });
        assert.deepEqual({ code: second.code, timedOut: second.timedOut }, { code: 0, timedOut: false }, second.stderr);
        await app().waitForLog(/second instance: \[/, 5000, mark);
        await app().waitVisible(true);
      });
      assert.deepEqual(got, { enroll: [], open: [] });
      const linkLines = app().logs().slice(mark).filter((l) => l.includes('deep-link received') && !l.includes(SIGN_IN_MARKER));
      assert.deepEqual(linkLines, []);
    });
  }
});

describe('the first launch and closing and quitting', { timeout: 120000 }, () => {
  const app = useApp({ log: LOG, name: 'tarvel-lifecycle', args: [FIRST_LINK] });

  it('a link the program was started with reaches the page once, when it listens', async () => {
    // The page itself may be the first to listen; the bridge notes every link it hands out.
    const handed = () => app().execute('return window.__shell.debug.held.filter(([name]) => name === "deep-link://open").map(([, link]) => link)');
    const stop = await app().record('deep-link://open', '__open');
    await app().waitFor('return window.__shell.debug.held.length > 0', 10000);
    const marker = await app().launchAgain([MARKER_LINK]);
    assert.equal(marker.code, 0, marker.stderr);
    await app().waitFor(`return window.__open.includes(${JSON.stringify(MARKER_LINK)})`, 10000);
    await stop();
    assert.deepEqual(await handed(), [FIRST_LINK, MARKER_LINK]);
  });

  it('closing the window hides it and keeps the app running', async () => {
    await app().waitVisible(true);
    await app().invoke('shell:window.close');
    await app().waitVisible(false);
    await sleep(500);
    assert.ok(app().isRunning(), 'the process is still alive');
    assert.deepEqual(await app().invoke('test_echo', { text: 'still here', n: 1 }), { text: 'still here', n: 1 });
  });

  it('quit_app ends the process with status 0', async () => {
    assert.ok(app().isRunning());
    // Called after this script has answered: the app may end before a reply to it gets out.
    await app().execute('setTimeout(() => window.__shell.invoke("quit_app").then((v) => { window.__quit = ["resolved", v]; }, (e) => { window.__quit = ["rejected", String(e)]; }), 100); return true;');
    assert.equal(await app().exitCode(15000), 0);
  });
});
