// The assistant chat (history, send, model, streamed reply), the workspace runner-update setting,
// and the update manifest with its signed download.
import assert from 'node:assert/strict';
import { createHash, createPublicKey, randomBytes, verify } from 'node:crypto';
import { mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { describe, test } from 'node:test';
import { eventually, readStream, startSim } from './lib/harness.mjs';

describe('chat', () => {
  test('history, a plain send, and the model choice', async (t) => {
    const sim = await startSim(t);
    const token = await sim.token();
    const history = await sim.req('/api/chat/history', { token });
    assert.deepEqual(history.json.messages, [{ role: 'user', content: 'Hello' }, { role: 'assistant', content: 'Hi! How can I help?' }]);

    const sent = await sim.req('/api/chat', { method: 'POST', token, body: { message: 'What jobs are running right now?', history: history.json.messages } });
    assert.deepEqual(sent.json, { text: 'One job is running on build-box: Bump the Stripe SDK.' });
    const after = (await sim.req('/api/chat/history', { token })).json.messages;
    assert.equal(after.length, 4, 'the server keeps the conversation');

    assert.deepEqual((await sim.req('/api/chat/model', { token })).json, { current: null, workspaceDefault: 'claude-sonnet-4', choices: ['claude-sonnet-4', 'claude-opus-4'] });
    for (const model of ['claude-opus-4', null]) {
      const set = await sim.req('/api/chat/model', { method: 'POST', token, body: { model } });
      assert.equal(set.json.current, model);
      assert.equal((await sim.req('/api/chat/model', { token })).json.current, model);
    }
  });

  test('malformed chat requests get a 400 naming the problem; no token a 401', async (t) => {
    const sim = await startSim(t);
    const token = await sim.token();
    const cases = [
      ['/api/chat', { message: 'hi' }, /`history` is required/],
      ['/api/chat', { message: '', history: [] }, /`message` must be a non-empty string/],
      ['/api/chat', { message: 'hi', history: [{ role: 'system', content: 'x' }] }, /`history` \[0\] role must be "user" or "assistant"/],
      ['/api/chat', { message: 'hi', history: [{ role: 'user', content: 'x', at: 1 }] }, /unknown field `at`/],
      ['/api/chat/model', { model: 'gpt-9' }, /`model` must be one of "claude-sonnet-4", "claude-opus-4"/],
      ['/api/chat/model', {}, /`model` is required/],
    ];
    for (const [path, body, message] of cases) {
      const r = await sim.req(path, { method: 'POST', token, body });
      assert.equal(r.status, 400, `${path} ${JSON.stringify(body)}`);
      assert.match(r.json.error, message);
    }
    assert.equal((await sim.req('/api/chat', { method: 'POST', body: { message: 'hi', history: [] } })).status, 401);
    assert.equal((await sim.req('/api/chat/history')).status, 401);
  });

  test('the streamed reply sends its steps, then deltas that add up to the "done" text', async (t) => {
    const sim = await startSim(t, { timeScale: 0 });
    const token = await sim.token();
    const reply = await streamChat(t, sim, token, 'Which jobs are running?');
    assert.deepEqual(reply.events[0], { name: 'step', data: { name: 'list_jobs', args: { status: 'running' } } });
    const deltas = reply.events.filter((e) => e.name === 'delta').map((e) => e.data.text);
    assert.ok(deltas.length > 1, 'the reply comes in pieces');
    const done = reply.events.at(-1);
    assert.equal(done.name, 'done');
    assert.equal(deltas.join(''), done.data.text);
    assert.equal(done.data.text, 'One job is running on build-box: Bump the Stripe SDK.');
  });

  test('a reply that takes its time answers after its delay, scaled, and is kept even when the app has left', async (t) => {
    // 40 s at 0.02: 800 ms, nothing at all sent before it (not even the stream's head).
    const sim = await startSim(t, { timeScale: 0.02 });
    const token = await sim.token();
    const message = 'Take your time and queue the nightly build';
    const reply = 'That took a while: the nightly build is queued on build-box.';
    for (const [what, send] of [
      ['the plain send', async () => (await sim.req('/api/chat', { method: 'POST', token, body: { message, history: [] } })).json.text],
      ['the stream', async () => (await streamChat(t, sim, token, message)).events.at(-1).data.text],
    ]) {
      const started = performance.now();
      assert.equal(await send(), reply, what);
      const took = performance.now() - started;
      assert.ok(took >= 790, `${what} answered after ${Math.round(took)} ms`);
    }

    // The app gives up waiting; the assistant finishes all the same and the history has the reply.
    for (const [path, accept] of [['/api/chat', undefined], ['/api/chat/stream', 'text/event-stream']]) {
      const own = `${message} (${path})`;
      const leaving = new AbortController();
      const gone = fetch(`${sim.url}${path}`, {
        method: 'POST',
        headers: { authorization: `Bearer ${token}`, 'content-type': 'application/json', ...(accept ? { accept } : {}) },
        body: JSON.stringify({ message: own, history: [] }),
        signal: leaving.signal,
      }).catch((e) => e.name);
      setTimeout(() => leaving.abort(), 200);
      assert.equal(await gone, 'AbortError');
      await eventually(async () => {
        const messages = (await sim.req('/api/chat/history', { token })).json.messages;
        return messages.some((m, i) => m.content === own && messages[i + 1]?.content === reply);
      }, { what: `the reply to the abandoned ${path} in the history` });
    }

    // Left after the first words of a streamed reply: the whole reply is in the history.
    const long = `Please repeat ${'these words slowly '.repeat(40).trim()}`;
    const res = await fetch(`${sim.url}/api/chat/stream`, {
      method: 'POST',
      headers: { authorization: `Bearer ${token}`, 'content-type': 'application/json', accept: 'text/event-stream' },
      body: JSON.stringify({ message: long, history: [] }),
    });
    const reader = res.body.getReader();
    let seen = '';
    while (!seen.includes('event: delta')) seen += new TextDecoder().decode((await reader.read()).value);
    await reader.cancel();
    await eventually(async () => {
      const messages = (await sim.req('/api/chat/history', { token })).json.messages;
      return messages.at(-2)?.content === long && messages.at(-1)?.content === `Simulated answer to: ${long}`;
    }, { what: 'the whole reply to the stream left half way in the history' });
  });

  test('faults: an "error" event inside the stream, or no stream endpoint at all (404)', async (t) => {
    const sim = await startSim(t, { timeScale: 0 });
    const token = await sim.token();
    await sim.control('faults', { chatStream: 'error' });
    const failed = await streamChat(t, sim, token, 'hello');
    assert.deepEqual(failed.events.map((e) => e.name), ['delta', 'error']);
    assert.match(failed.events[1].data.error, /failed halfway/);
    await sim.control('faults', { chatStream: '404' });
    assert.equal((await readStream(t, `${sim.url}/api/chat/stream`, { token })).status, 405, 'the stream is a POST');
    const missing = await sim.req('/api/chat/stream', { method: 'POST', token, body: { message: 'hello', history: [] }, headers: { accept: 'text/event-stream' } });
    assert.equal(missing.status, 404);
  });
});

/** POSTs to the chat stream and reads it to its end. */
async function streamChat(t, sim, token, message) {
  const res = await fetch(`${sim.url}/api/chat/stream`, {
    method: 'POST',
    headers: { authorization: `Bearer ${token}`, 'content-type': 'application/json', accept: 'text/event-stream' },
    body: JSON.stringify({ message, history: [] }),
  });
  assert.equal(res.status, 200);
  const text = await res.text();
  const events = text.split('\n\n').filter((b) => b && !b.startsWith(':')).map((b) => {
    const name = /^event: (.*)$/m.exec(b)[1];
    return { name, data: JSON.parse(/^data: (.*)$/m.exec(b)[1]) };
  });
  return { events };
}

describe('workspace runner updates', () => {
  test('GET needs a token; PUT needs an admin and a boolean; the page’s own fetch is allowed cross-origin', async (t) => {
    const sim = await startSim(t);
    const me = await sim.token('u_me');
    const dana = await sim.token('u_dana');
    const path = '/api/workspace/runner-updates';
    assert.equal((await sim.req(path)).status, 401);
    assert.deepEqual((await sim.req(path, { token: me })).json, { autoUpdate: true });
    const refused = await sim.req(path, { method: 'PUT', token: dana, body: { autoUpdate: false } });
    assert.equal(refused.status, 403);
    assert.match(refused.json.error, /not a workspace admin/);
    for (const [body, message] of [[{ autoUpdate: 'no' }, /`autoUpdate` must be true or false/], [{}, /`autoUpdate` is required/]]) {
      const r = await sim.req(path, { method: 'PUT', token: me, body });
      assert.equal(r.status, 400);
      assert.match(r.json.error, message);
    }
    assert.deepEqual((await sim.req(path, { method: 'PUT', token: me, body: { autoUpdate: false } })).json, { autoUpdate: false });
    assert.deepEqual((await sim.req(path, { token: dana })).json, { autoUpdate: false });

    const origin = 'tarvel-app://localhost';
    const pre = await fetch(`${sim.url}${path}`, { method: 'OPTIONS', headers: { origin, 'access-control-request-method': 'PUT', 'access-control-request-headers': 'authorization, content-type' } });
    assert.equal(pre.status, 204);
    assert.equal(pre.headers.get('access-control-allow-origin'), origin);
    assert.match(pre.headers.get('access-control-allow-methods'), /PUT/);
    assert.match(pre.headers.get('access-control-allow-headers'), /authorization/);
    const get = await fetch(`${sim.url}${path}`, { headers: { origin, authorization: `Bearer ${me}` } });
    assert.equal(get.headers.get('access-control-allow-origin'), origin);
  });
});

describe('update manifest', () => {
  test('204 while no update is offered; the Accept header is checked', async (t) => {
    const sim = await startSim(t);
    const none = await sim.req('/updates/latest.json', { headers: { accept: 'application/json' } });
    assert.equal(none.status, 204);
    const noAccept = await sim.req('/updates/latest.json');
    assert.equal(noAccept.status, 400);
    assert.match(noAccept.json.error, /accept header must include application\/json/);
  });

  test('an offered update has per-platform entries whose download verifies against the published key (minisign)', async (t) => {
    const sim = await startSim(t);
    await sim.control('reset', { scenario: 'basic', update: { version: '0.24.0', notes: 'Faster start-up.', pub_date: '2026-01-02T03:04:05Z' } });
    const m = (await sim.req('/updates/latest.json', { headers: { accept: 'application/json' } })).json;
    assert.equal(m.version, '0.24.0');
    assert.equal(m.notes, 'Faster start-up.');
    assert.equal(m.pub_date, '2026-01-02T03:04:05Z');
    assert.deepEqual(Object.keys(m.platforms).sort(), ['linux-x86_64', 'windows-x86_64']);
    const entry = m.platforms['linux-x86_64'];
    const noAccept = await fetch(entry.url);
    assert.equal(noAccept.status, 400);
    const file = Buffer.from(await (await fetch(entry.url, { headers: { accept: 'application/octet-stream' } })).arrayBuffer());
    assert.ok(file.length > 0);
    const publicKey = await (await fetch(`${sim.url}/updates/public-key`)).text();
    const sig = Buffer.from(entry.signature, 'base64').toString('utf8');
    assert.equal(minisignVerify(publicKey, sig, file), true);
    const tampered = Buffer.concat([file, Buffer.from(' ')]);
    assert.equal(minisignVerify(publicKey, sig, tampered), false);
  });

  test('--windows-installer offers that file as the Windows installer, signed; `tamper` flips one byte of it', async (t) => {
    const dir = mkdtempSync(join(tmpdir(), 'sim-installer-'));
    t.after(() => rmSync(dir, { recursive: true, force: true }));
    const installer = join(dir, 'setup.exe');
    writeFileSync(installer, randomBytes(4096));
    const sim = await startSim(t, { args: ['--windows-installer', installer] });
    const publicKey = await (await fetch(`${sim.url}/updates/public-key`)).text();
    const accept = { headers: { accept: 'application/octet-stream' } };
    for (const tamper of [false, true]) {
      await sim.control('reset', { update: { version: '0.24.0', tamper } });
      const entry = (await sim.req('/updates/latest.json', { headers: { accept: 'application/json' } })).json.platforms['windows-x86_64'];
      assert.equal(entry.url, `${sim.url}/updates/download/Tarvel-0.24.0-x86_64-setup.exe`);
      const file = Buffer.from(await (await fetch(entry.url, accept)).arrayBuffer());
      const sig = Buffer.from(entry.signature, 'base64').toString('utf8');
      const differing = [...file].filter((byte, i) => byte !== readFileSync(installer)[i]).length;
      assert.deepEqual([file.length, differing, minisignVerify(publicKey, sig, file)], [4096, tamper ? 1 : 0, !tamper]);
    }
  });
});

/** An independent minisign check: Ed25519 over BLAKE2b-512 of the file ("ED"), then the trusted comment. */
function minisignVerify(publicText, sigText, data) {
  const pk = Buffer.from(publicText.trim().split('\n')[1], 'base64');
  const [, sigLine, trustedLine, globalLine] = sigText.trim().split('\n');
  const s = Buffer.from(sigLine, 'base64');
  if (s.subarray(0, 2).toString() !== 'ED' || !s.subarray(2, 10).equals(pk.subarray(2, 10))) return false;
  const key = createPublicKey({ key: Buffer.concat([Buffer.from('302a300506032b6570032100', 'hex'), pk.subarray(10, 42)]), format: 'der', type: 'spki' });
  const digest = createHash('blake2b512').update(data).digest();
  const trusted = trustedLine.replace(/^trusted comment: /, '');
  return verify(null, digest, key, s.subarray(10)) && verify(null, Buffer.concat([s.subarray(10), Buffer.from(trusted)]), key, Buffer.from(globalLine, 'base64'));
}
