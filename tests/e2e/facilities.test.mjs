// Journeys through the shell facilities as the page itself uses them, in the real web view of the
// app's test build: the page's HTTP client against a local server started here, the settings
// store on real files in the app's temporary HOME, the opener, and the navigation lock with a
// recorder installed as the desktop's web browser.
import { describe, it, before, after } from 'node:test';
import assert from 'node:assert/strict';
import http from 'node:http';
import { existsSync, mkdirSync, readdirSync, readFileSync, statSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { repoRoot, sleep, spawnTracked, terminate, useApp, withTimeout } from './lib/harness.mjs';
import { installWebLinkHandler } from './lib/desktop.mjs';

const LOG = process.env.TARVEL_E2E_LOG || 'info,shell=debug';
const IDENTIFIER = 'com.brindlex.tarvel';
// Ready once the page's test-build hooks are in place, not only the bridge.
const READY = 'return document.readyState === "complete" && !!window.__shell && !!window.__tarvelDebug';
// An unenrolled app shows its first-run screen; its heading proves the page rendered.
const FIRST_PAGE_TITLE =
  'const el = document.querySelector("#app [data-testid=firstrun] h1"); return el ? el.textContent.trim() : null;';

// ---------------------------------------------------------------------------------------------
// The fixture HTTP server (tests/fixtures/http/server.mjs) in a child process.

/** GET on a fresh connection (no keep-alive), so the server's connection count is exact. */
function getText(url) {
  return new Promise((resolve, reject) => {
    const req = http.get(url, { agent: false }, (res) => {
      let text = '';
      res.setEncoding('utf8');
      res.on('data', (c) => { text += c; });
      res.on('end', () => resolve(text));
    });
    req.on('error', reject);
    req.setTimeout(5000, () => req.destroy(new Error(`GET ${url} timed out`)));
  });
}

async function startServer() {
  const child = spawnTracked(process.execPath, [join(repoRoot, 'tests', 'fixtures', 'http', 'server.mjs')], {
    stdio: ['pipe', 'pipe', 'pipe'],
  });
  const line = await withTimeout(child.out.wait(/^\d+$/, 10000), 11000, 'the fixture server\'s port');
  const base = `http://127.0.0.1:${line.trim()}`;
  return {
    base,
    port: Number(line.trim()),
    /** What the server saw so far; the /log request itself is counted in it. */
    log: async () => JSON.parse(await getText(`${base}/log`)),
    /** Lets every open /stream write its next event. */
    release: () => getText(`${base}/release`),
    stop: async () => {
      child.stdin.end();
      await terminate(child, 2000);
    },
  };
}

/** Polls the server's log until `test(log)` holds; returns that log. */
async function waitForServer(server, test, what, timeoutMs = 5000) {
  const deadline = Date.now() + timeoutMs;
  let log;
  for (;;) {
    log = await server.log();
    if (test(log)) return log;
    if (Date.now() >= deadline) assert.fail(`${what}: not seen within ${timeoutMs} ms; server log ${JSON.stringify(log)}`);
    await sleep(100);
  }
}

// ---------------------------------------------------------------------------------------------
// Files in the app's temporary HOME.

const storeFolder = (sandbox) => join(sandbox.XDG_DATA_HOME, IDENTIFIER);
const modeOf = (path) => statSync(path).mode & 0o777;

/** A desktop entry that appends the URL it is given to `file`, the default handler of web links. */
function installRecorder(sandbox, file) {
  installWebLinkHandler(sandbox, { id: 'tarvel-test-recorder', name: 'Link recorder', exec: `sh -c 'echo "$1" >> ${file}' sh %u` });
  writeFileSync(file, '');
}

const recorded = (file) => readFileSync(file, 'utf8').split('\n').filter((l) => l !== '');

/** Waits until the recorder has received `count` URLs in all; returns them. */
async function waitForRecorded(file, count, timeoutMs = 10000) {
  const deadline = Date.now() + timeoutMs;
  for (;;) {
    const lines = recorded(file);
    if (lines.length >= count) return lines;
    if (Date.now() >= deadline) assert.fail(`the recorder got ${JSON.stringify(lines)}, expected ${count} URL(s)`);
    await sleep(100);
  }
}

// ---------------------------------------------------------------------------------------------

describe('the page\'s HTTP client through the shell', { timeout: 240000 }, () => {
  let server = null;
  before(async () => {
    server = await startServer();
  });
  after(async () => {
    if (server) await server.stop();
  });
  const app = useApp({ log: LOG, name: 'tarvel-http', ready: READY });

  it('GET: status, reason, response headers, JSON body and the request headers the server saw', async () => {
    const url = `${server.base}/echo?q=1`;
    const r = await app().execute(async (target) => {
      try {
        const res = await window.__tarvelDebug.shellFetch(target, { headers: { 'X-Trace': 'abc 123', Accept: 'application/json' } });
        return {
          status: res.status,
          statusText: res.statusText,
          ok: res.ok,
          url: res.url,
          headers: [...res.headers],
          body: await res.json(),
        };
      } catch (e) {
        return { error: `${e.name}: ${e.message}` };
      }
    }, url);
    assert.equal(r.error, undefined, r.error);
    assert.equal(r.status, 200);
    assert.equal(r.statusText, 'OK');
    assert.equal(r.ok, true);
    assert.equal(r.url, url);
    const headers = new Map(r.headers);
    assert.equal(headers.get('x-echo'), 'yes');
    assert.equal(headers.get('content-type'), 'application/json');
    assert.equal(r.body.method, 'GET');
    assert.equal(r.body.headers['x-trace'], 'abc 123');
    assert.equal(r.body.headers.accept, 'application/json');
    assert.equal(r.body.size, 0);
  });

  it('POST with a JSON body: the server receives the exact bytes and headers', async () => {
    const payload = { name: 'Tarvel \u2713 «ok»', n: 42, list: [1, 'two', null], nested: { deep: true } };
    const r = await app().execute(async (target, data) => {
      try {
        const res = await window.__tarvelDebug.shellFetch(target, {
          method: 'post',
          headers: [['Content-Type', 'application/json'], ['X-Request-Id', 'req-7']],
          body: JSON.stringify(data),
        });
        return { status: res.status, type: res.headers.get('content-type'), body: await res.json() };
      } catch (e) {
        return { error: `${e.name}: ${e.message}` };
      }
    }, `${server.base}/echo`, payload);
    assert.equal(r.error, undefined, r.error);
    assert.equal(r.status, 200);
    assert.equal(r.type, 'application/json');
    const sent = Buffer.from(r.body.body, 'base64');
    assert.equal(r.body.method, 'POST');
    assert.equal(r.body.headers['content-type'], 'application/json');
    assert.equal(r.body.headers['x-request-id'], 'req-7');
    assert.equal(r.body.headers['content-length'], String(Buffer.byteLength(JSON.stringify(payload))));
    assert.equal(sent.toString('utf8'), JSON.stringify(payload));
    assert.deepEqual(JSON.parse(sent.toString('utf8')), payload);
  });

  it('passes the status and the server\'s own reason phrase through', async () => {
    const r = await app().execute(async (base) => {
      const out = [];
      for (const path of ['/status?code=418&reason=Short%20and%20Stout', '/status?code=201', '/nowhere']) {
        const res = await window.__tarvelDebug.shellFetch(base + path);
        out.push([res.status, res.statusText, res.ok, await res.text()]);
      }
      return out;
    }, server.base);
    assert.deepEqual(r, [
      [418, 'Short and Stout', false, ''],
      [201, 'Created', true, ''],
      [404, 'Not Found', false, 'not found'],
    ]);
  });

  it('streams an event stream: the page reads each event before the server writes the next', async () => {
    const before = await server.log();
    const first = await app().execute(async (target) => {
      try {
        const res = await window.__tarvelDebug.shellFetch(target);
        const reader = res.body.getReader();
        const decoder = new TextDecoder();
        const st = { reader, decoder, next: null };
        // Starts one read; its outcome lands in st.next.
        st.read = () => {
          st.next = null;
          reader.read().then(
            (c) => { st.next = { done: c.done, text: c.done ? '' : decoder.decode(c.value, { stream: true }) }; },
            (e) => { st.next = { error: `${e.name}: ${e.message}` }; });
        };
        window.__stream = st;
        const c = await reader.read();
        return { status: res.status, type: res.headers.get('content-type'), done: c.done, text: decoder.decode(c.value, { stream: true }) };
      } catch (e) {
        return { error: `${e.name}: ${e.message}` };
      }
    }, `${server.base}/stream?n=3`);
    assert.deepEqual(first, { status: 200, type: 'text/event-stream', done: false, text: 'data: event 0\n\n' });
    // The page has the first event and the server has written only that one.
    let log = await server.log();
    assert.equal(log.streamEvents - before.streamEvents, 1);
    assert.equal(log.streamsOpen, before.streamsOpen + 1);

    for (const n of [1, 2]) {
      await app().execute('window.__stream.read(); return true;');
      // Still waiting after a round trip through the shell. A read that finishes before the event
      // is written, however much later, holds something else than the event: the wait below finds it.
      await app().invoke('shell:app.name');
      assert.equal(await app().execute('return window.__stream.next'), null, `a read finished before event ${n} was written`);
      await server.release();
      assert.deepEqual(await app().waitFor('return window.__stream.next', 5000), { done: false, text: `data: event ${n}\n\n` });
    }
    await app().execute('window.__stream.read(); return true;');
    assert.deepEqual(await app().waitFor('return window.__stream.next', 5000), { done: true, text: '' });
    log = await waitForServer(server, (l) => l.streamsOpen === before.streamsOpen, 'the stream ending');
    assert.equal(log.streamEvents - before.streamEvents, 3);
    assert.equal(log.streamClosed, before.streamClosed, 'the stream ended normally, not cut');
  });

  it('reader.cancel() stops a streaming read and the server sees the connection closed', async () => {
    const before = await server.log();
    const r = await app().execute(async (target) => {
      try {
        const res = await window.__tarvelDebug.shellFetch(target);
        const reader = res.body.getReader();
        const first = new TextDecoder().decode((await reader.read()).value);
        await reader.cancel('enough');
        const after = await reader.read();
        return { first, afterDone: after.done, afterValue: after.value === undefined ? null : String(after.value) };
      } catch (e) {
        return { error: `${e.name}: ${e.message}` };
      }
    }, `${server.base}/stream?n=50`);
    assert.deepEqual(r, { first: 'data: event 0\n\n', afterDone: true, afterValue: null });
    const log = await waitForServer(
      server,
      (l) => l.streamClosed === before.streamClosed + 1 && l.streamsOpen === before.streamsOpen,
      'the cancelled stream\'s connection closing',
    );
    // The server answers a release once it has written to every stream still open.
    await server.release();
    assert.equal((await server.log()).streamEvents, log.streamEvents, 'no event written after the close');
  });

  it('AbortController.abort() fails a pending read with AbortError and closes the connection', async () => {
    const before = await server.log();
    const r = await app().execute(async (target) => {
      try {
        const controller = new AbortController();
        const res = await window.__tarvelDebug.shellFetch(target, { signal: controller.signal });
        const reader = res.body.getReader();
        const first = new TextDecoder().decode((await reader.read()).value);
        const pending = reader.read().then(
          (c) => ({ resolved: c.done }),
          (e) => ({ rejected: e.name }));
        await new Promise((resolve) => setTimeout(resolve, 200));
        controller.abort();
        const outcome = await pending;
        const later = await reader.read().then(() => 'resolved', (e) => e.name);
        return { first, outcome, later };
      } catch (e) {
        return { error: `${e.name}: ${e.message}` };
      }
    }, `${server.base}/stream?n=50`);
    assert.deepEqual(r, { first: 'data: event 0\n\n', outcome: { rejected: 'AbortError' }, later: 'AbortError' });
    await waitForServer(
      server,
      (l) => l.streamClosed === before.streamClosed + 1 && l.streamsOpen === before.streamsOpen,
      'the aborted stream\'s connection closing',
    );
  });

  it('refuses URLs outside the HTTP scope before any connection, with the shell\'s text', async () => {
    const urls = ['http://10.255.255.1:1/', `ftp://127.0.0.1:${server.port}/`, 'file:///etc/passwd', `http://127.0.0.2:${server.port}/echo`];
    const before = await server.log();
    const r = await app().execute(async (list) => {
      const out = [];
      for (const u of list) {
        try {
          const res = await window.__tarvelDebug.shellFetch(u);
          out.push({ status: res.status });
        } catch (e) {
          out.push({ name: e.name, message: e.message });
        }
      }
      return out;
    }, urls);
    assert.deepEqual(r, urls.map((u) => ({ name: 'TypeError', message: `URL not allowed: ${u}` })));
    const afterLog = await server.log();
    assert.equal(afterLog.requests, before.requests + 1, 'only the /log request reached the server');
    assert.equal(afterLog.connections, before.connections + 1, 'only the /log connection reached the server');
  });

  it('refuses a redirect to a URL outside the HTTP scope', async () => {
    const target = 'http://10.255.255.1:1/';
    const r = await app().execute(async (u) => {
      try {
        const res = await window.__tarvelDebug.shellFetch(u);
        return { status: res.status, url: res.url };
      } catch (e) {
        return { name: e.name, message: e.message };
      }
    }, `${server.base}/redirect?to=${encodeURIComponent(target)}`);
    assert.deepEqual(r, { name: 'TypeError', message: `URL not allowed: ${target}` });
  });

  it('refuses a header value with a line break, and nothing is sent', async () => {
    const before = await server.log();
    const r = await app().execute(async (u) => {
      const out = [];
      for (const headers of [{ 'X-Bad': 'one\r\nX-Injected: yes' }, [['X-Bad', 'one\ntwo']], [['X-Bad', 'one\rtwo']]]) {
        try {
          const res = await window.__tarvelDebug.shellFetch(u, { headers });
          out.push({ status: res.status, body: await res.text() });
        } catch (e) {
          out.push({ name: e.name, message: e.message });
        }
      }
      return out;
    }, `${server.base}/echo`);
    assert.deepEqual(r, Array(3).fill({ name: 'TypeError', message: 'invalid header value for X-Bad' }));
    assert.equal((await server.log()).requests, before.requests + 1, 'only the /log request reached the server');
  });

  it('refuses shell operations outside the page\'s grants; nothing executes, spawns or kills', async () => {
    for (const [cmd, args] of [
      ['shell:window.set_title', { title: 'pwned' }],
      ['shell:autostart.enable', {}],
      ['shell:shell.execute', { program: 'sh', args: ['-c', 'true'] }],
      ['shell:shell.spawn', { program: 'sh', args: ['-c', 'true'] }],
      ['shell:shell.kill', { pid: 1 }],
      ['shell:process.kill', { pid: 1 }],
    ]) {
      assert.deepEqual(await app().invokeResult(cmd, args), { ok: false, message: `shell operation \`${cmd}\` is not allowed` });
    }
    for (const cmd of ['execute', 'spawn', 'kill']) {
      assert.deepEqual(await app().invokeResult(cmd, {}), { ok: false, message: `command \`${cmd}\` not found` });
    }
    const autostart = join(app().sandbox.XDG_CONFIG_HOME, 'autostart');
    const entries = existsSync(autostart) ? readdirSync(autostart) : [];
    assert.deepEqual(entries, [], 'the refused autostart.enable wrote nothing');
  });
});

describe('the settings store on disk', { timeout: 120000 }, () => {
  const app = useApp({ log: LOG, name: 'tarvel-store', ready: READY });

  it('set, save and reload round-trip through tarvel.json, written owner-only', async () => {
    const folder = storeFolder(app().sandbox);
    const file = join(folder, 'tarvel.json');
    const machine = { name: 'bench-01', tags: ['a', 'b'], id: 7, note: 'é "quoted"' };
    // The app's own server: the page goes on asking it, and nothing else, once it is stored.
    const server = app().server.url;
    const saved = await app().execute(async (m, url) => {
      try {
        const store = await window.__tarvelDebug.openStore('tarvel.json');
        await store.set('serverUrl', url);
        await store.set('machine', m);
        await store.save();
        return { entries: await store.entries() };
      } catch (e) {
        return { error: `${e.name}: ${e.message}` };
      }
    }, machine, server);
    assert.equal(saved.error, undefined, saved.error);
    const onDisk = JSON.parse(readFileSync(file, 'utf8'));
    assert.equal(onDisk.serverUrl, server);
    assert.deepEqual(onDisk.machine, machine);
    assert.deepEqual(onDisk, Object.fromEntries(saved.entries), 'the file holds what the store holds');
    assert.equal(modeOf(file).toString(8), '600');
    assert.deepEqual(readdirSync(folder).filter((n) => n.startsWith('tarvel.json.')), [], 'no temporary file left');

    // An unsaved change is dropped by reload; a change made to the file is picked up by it.
    writeFileSync(file, JSON.stringify({ ...onDisk, fromDisk: 'yes' }, null, 2));
    const reloaded = await app().execute(async () => {
      try {
        const store = await window.__tarvelDebug.openStore('tarvel.json');
        await store.set('draft', 1);
        const hadDraft = await store.has('draft');
        await store.reload();
        return {
          hadDraft,
          draft: (await store.get('draft')) ?? null,
          fromDisk: (await store.get('fromDisk')) ?? null,
          machine: (await store.get('machine')) ?? null,
        };
      } catch (e) {
        return { error: `${e.name}: ${e.message}` };
      }
    });
    assert.deepEqual(reloaded, { hadDraft: true, draft: null, fromDisk: 'yes', machine });

    // Saving again replaces the file and keeps it owner-only.
    const removed = await app().execute(async () => {
      const store = await window.__tarvelDebug.openStore('tarvel.json');
      const was = await store.delete('fromDisk');
      await store.save();
      return was;
    });
    assert.equal(removed, true);
    const final = JSON.parse(readFileSync(file, 'utf8'));
    assert.equal('fromDisk' in final, false);
    assert.deepEqual(final.machine, machine);
    assert.equal(modeOf(file).toString(8), '600');
  });

  it('a large store file is read without holding up other calls', async () => {
    // About 12 MiB: under the size limit, a few hundred milliseconds to parse.
    const rows = Array.from({ length: 60000 }, (_, i) => ({ id: i, text: `row ${i} `.repeat(20) }));
    writeFileSync(join(storeFolder(app().sandbox), 'big.json'), JSON.stringify({ rows }), { mode: 0o600 });
    const order = await app().execute(async () => {
      const order = [];
      const read = window.__shell.invoke('shell:store.length', { path: 'big.json' }).then((n) => order.push(`store ${n}`));
      const other = window.__shell.invoke('shell:app.name').then(() => order.push('app.name'));
      await Promise.all([read, other]);
      return order;
    });
    assert.deepEqual(order, ['app.name', 'store 1']);
  });

  it('a large write keeps its place among the calls made after it', async () => {
    // Megabytes of a message are read apart from the window's thread; what follows must not
    // overtake it.
    const after = await app().execute(async () => {
      const path = 'order.json';
      const big = Array.from({ length: 20000 }, (_, i) => ({ id: i, text: `row ${i} `.repeat(10) }));
      const invoke = (op, args) => window.__shell.invoke(`shell:store.${op}`, { path, ...args });
      const answers = await Promise.all([invoke('set', { key: 'v', value: big }), invoke('set', { key: 'v', value: 'small' }), invoke('get', { key: 'v' })]);
      return { seen: answers[2], last: await invoke('get', { key: 'v' }), name: await window.__shell.invoke('shell:app.name') };
    });
    assert.deepEqual(after, { seen: 'small', last: 'small', name: after.name });
    assert.ok(after.name, 'calls are answered after it');
  });
});

describe('a corrupt tarvel.json at start-up', { timeout: 120000 }, () => {
  const corrupt = Buffer.concat([Buffer.from('{"serverUrl": "https://tarvel.example", "token": "abc'), Buffer.from([0xff, 0xfe, 0x00, 0x0a])]);
  const app = useApp({
    log: LOG,
    name: 'tarvel-corrupt-store',
    ready: READY,
    prepareHome: (sandbox, { server }) => {
      mkdirSync(storeFolder(sandbox), { recursive: true });
      writeFileSync(join(storeFolder(sandbox), 'tarvel.json'), corrupt, { mode: 0o600 });
      // With its store unreadable the page knows no server but the enrollment's: this one names
      // the app's own server and no key, so the machine is still not enrolled.
      writeFileSync(join(sandbox.HOME, '.tarvel-runner.json'), JSON.stringify({ server }), { mode: 0o600 });
    },
  });

  it('starts, shows the first page, reads an empty store and keeps the old bytes aside', async () => {
    assert.equal(await app().waitFor(FIRST_PAGE_TITLE, 20000), 'Set up this machine');
    const folder = storeFolder(app().sandbox);
    const file = join(folder, 'tarvel.json');
    const empty = await app().execute(async () => {
      try {
        const store = await window.__tarvelDebug.openStore('tarvel.json');
        // The page writes its (empty) job history at start-up; nothing of the old file is read.
        const keys = (await store.keys()).filter((k) => k !== 'jobHistory');
        return { keys, history: (await store.get('jobHistory')) ?? [], serverUrl: (await store.get('serverUrl')) ?? null };
      } catch (e) {
        return { error: `${e.name}: ${e.message}` };
      }
    });
    assert.deepEqual(empty, { keys: [], history: [], serverUrl: null });
    assert.ok(readFileSync(join(folder, 'tarvel.json.corrupt')).equals(corrupt), 'tarvel.json.corrupt holds the old bytes');
    assert.ok(app().logs().some((l) => l.includes('could not be read; kept aside as') && l.includes('tarvel.json.corrupt')),
      'the app logged that it kept the file aside');

    const server = app().server.url;
    const saved = await app().execute(async (url) => {
      try {
        const store = await window.__tarvelDebug.openStore('tarvel.json');
        await store.set('serverUrl', url);
        await store.save();
        return { ok: true };
      } catch (e) {
        return { error: `${e.name}: ${e.message}` };
      }
    }, server);
    assert.deepEqual(saved, { ok: true });
    const { jobHistory = [], ...rest } = JSON.parse(readFileSync(file, 'utf8'));
    assert.deepEqual({ ...rest, jobHistory }, { serverUrl: server, jobHistory: [] });
    assert.equal(modeOf(file).toString(8), '600');
    assert.ok(readFileSync(join(folder, 'tarvel.json.corrupt')).equals(corrupt), 'the kept bytes are untouched by the save');
  });
});

describe('opening links outside the window', { timeout: 180000 }, () => {
  let opened = null;
  const app = useApp({
    log: LOG,
    name: 'tarvel-links',
    ready: READY,
    prepareHome: (sandbox) => {
      opened = join(sandbox.dir, 'opened.txt');
      installRecorder(sandbox, opened);
    },
  });

  it('opener.open hands a web URL to the default browser', async () => {
    const url = 'https://example.com/docs?a=1';
    const before = recorded(opened).length;
    assert.deepEqual(await app().invokeResult('shell:opener.open', { target: url }), { ok: true, value: null });
    const lines = await waitForRecorded(opened, before + 1);
    assert.deepEqual(lines.slice(before), [url]);
  });

  it('opener.open refuses file: and javascript: URLs and opens nothing', async () => {
    const before = recorded(opened).length;
    for (const target of ['file:///etc/passwd', 'javascript:alert(document.domain)']) {
      assert.deepEqual(await app().invokeResult('shell:opener.open', { target }), {
        ok: false,
        message: `opening this is not allowed: ${target}`,
      });
    }
    // A web URL opened after them reaches the browser after anything they could have opened.
    const after = 'https://example.com/after-the-refusals';
    assert.deepEqual(await app().invokeResult('shell:opener.open', { target: after }), { ok: true, value: null });
    assert.deepEqual((await waitForRecorded(opened, before + 1)).slice(before), [after]);
  });

  it('links the user clicks open in the browser; the page stays on its own origin', async () => {
    const start = await app().execute(() => {
      window.__stayed = 'yes';
      const add = (id, href, blank, top) => {
        const a = document.createElement('a');
        a.id = id;
        a.href = href;
        if (blank) a.target = '_blank';
        a.textContent = id;
        a.style.cssText = `position:fixed;left:20px;top:${top}px;z-index:2147483647;display:block;` +
          'padding:12px;font-size:20px;background:#fff;color:#00e';
        document.body.appendChild(a);
      };
      add('e2e-link-blank', 'https://example.com/x', true, 20);
      add('e2e-link-plain', 'https://example.com/y', false, 90);
      return { href: location.href, origin: location.origin };
    });
    const before = recorded(opened).length;

    await app().click('#e2e-link-blank');
    let lines = await waitForRecorded(opened, before + 1);
    assert.deepEqual(lines.slice(before), ['https://example.com/x']);

    await app().click('#e2e-link-plain');
    lines = await waitForRecorded(opened, before + 2);
    assert.deepEqual(lines.slice(before), ['https://example.com/x', 'https://example.com/y']);

    // The window's decisions on both clicks were taken before the browser was asked. A navigation
    // one of them let go ahead is under way after a round trip through the page and the shell,
    // and a look at the page waits until it has ended.
    await app().invoke('shell:app.name');
    const now = await app().execute(async () => ({
      href: location.href,
      origin: location.origin,
      stayed: window.__stayed ?? null,
      name: await window.__shell.invoke('shell:app.name'),
    }));
    assert.deepEqual(now, { href: start.href, origin: start.origin, stayed: 'yes', name: await app().invoke('shell:app.name') });
    assert.equal(typeof now.name, 'string');
  });

  it('a navigation from script (no user gesture) is refused and opens nothing', async () => {
    const start = await app().execute('window.__stayed = "still"; return { href: location.href, origin: location.origin };');
    const before = recorded(opened).length;
    const mark = app().logMark();
    await app().execute('location.href = "https://example.com/z"; return true;');
    await app().waitForLog(/navigation to https:\/\/example\.com\/z refused/, 5000, mark);
    // A web URL opened after the refusal, through the page and the shell, reaches the browser after
    // anything the navigation could have opened; a navigation let go ahead is under way by then,
    // and a look at the page waits until it has ended.
    const after = 'https://example.com/after-the-refusal';
    assert.deepEqual(await app().invokeResult('shell:opener.open', { target: after }), { ok: true, value: null });
    assert.deepEqual((await waitForRecorded(opened, before + 1)).slice(before), [after], 'the browser was not asked to open anything else');
    const now = await app().execute('return { href: location.href, origin: location.origin, stayed: window.__stayed ?? null };');
    assert.deepEqual(now, { ...start, stayed: 'still' });
    assert.deepEqual(await app().invokeResult('test_echo', { text: 'bridge ok', n: 1 }), { ok: true, value: { text: 'bridge ok', n: 1 } });
  });
});

describe('an enrolled machine with a full job history at start-up', { timeout: 120000 }, () => {
  // 50 finished jobs at their caps: the store takes a moment to read, and the runner configuration
  // is read after it.
  const history = Array.from({ length: 50 }, (_, j) => ({
    id: `j${j}`, kind: 'code', status: 'succeeded', claimedAt: null, finishedAt: null, output: 'x'.repeat(65536), iterations: [],
    events: Array.from({ length: 2000 }, (_, i) => ({ kind: 'output', at: null, text: `line ${i} of job ${j}\n`, stream: 'stdout' })),
  }));
  const app = useApp({
    log: LOG,
    name: 'tarvel-full-history',
    ready: READY,
    prepareHome: (sandbox) => {
      writeFileSync(join(sandbox.HOME, '.tarvel-runner.json'), JSON.stringify({ apiKey: 'k', server: 'http://127.0.0.1:9', runnerId: 'r1', name: 'vm' }), { mode: 0o600 });
      mkdirSync(storeFolder(sandbox), { recursive: true });
      writeFileSync(join(storeFolder(sandbox), 'tarvel.json'), JSON.stringify({ serverUrl: 'http://127.0.0.1:9', jobHistory: history }), { mode: 0o600 });
    },
  });

  it('never shows the first-run screen before the workspace', async () => {
    const seen = await app().executeAsync(`const done = arguments[0];
      const seen = { firstRun: false, polls: 0 };
      const poll = () => {
        seen.polls += 1;
        if (document.querySelector('[data-testid=firstrun]')) seen.firstRun = true;
        if (document.querySelector('[data-testid=inspector]') || seen.polls > 5000) return done(seen);
        setTimeout(poll, 2);
      };
      poll();`);
    assert.ok(seen.polls > 1 && seen.polls <= 5000, `the workspace showed after ${seen.polls} polls`);
    assert.equal(seen.firstRun, false);
  });
});
