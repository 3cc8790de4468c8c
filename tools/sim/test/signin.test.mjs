// The browser sign-in hand-off: the login page, its Approve link back to the app, and the PKCE
// exchange of the code (enrollment and chat sign-in). Also the stand-in browser script.
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { createHash, randomBytes } from 'node:crypto';
import { readFileSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { describe, test } from 'node:test';
import { SIM_DIR, startSim, tempHome } from './lib/harness.mjs';

function pkce() {
  const verifier = randomBytes(32).toString('base64url');
  return { verifier, challenge: createHash('sha256').update(verifier).digest('base64url'), state: randomBytes(16).toString('base64url') };
}

const loginUrl = (sim, p, purpose) => {
  const q = new URLSearchParams({ state: p.state, code_challenge: p.challenge, code_challenge_method: 'S256' });
  if (purpose === 'chat') q.set('purpose', 'chat');
  q.set('redirect_uri', purpose === 'chat' ? 'tarvel://chat' : 'tarvel://enroll');
  return `${sim.url}/auth/native/login?${q}`;
};

/** Opens the login page and follows its Approve link, as a browser would. Returns the link's URL. */
async function approve(url) {
  const res = await fetch(url);
  assert.equal(res.status, 200);
  const href = /id="approve" href="([^"]+)"/.exec(await res.text())[1].replace(/&#38;/g, '&');
  return new URL(href);
}

const exchange = (sim, body) => sim.req('/api/native/exchange', { method: 'POST', body });
const enrollBody = (code, verifier) => ({ code, code_verifier: verifier, name: 'my-machine', platform: 'Linux x86_64', capabilities: {} });

describe('browser sign-in', () => {
  test('the login page refuses a query that is not exactly what the app sends', async (t) => {
    const sim = await startSim(t);
    const p = pkce();
    const cases = [
      [`state=${p.state}&code_challenge=${p.challenge}&code_challenge_method=S256`, /must be state, code_challenge, code_challenge_method, redirect_uri in this order/],
      [`code_challenge=${p.challenge}&state=${p.state}&code_challenge_method=S256&redirect_uri=tarvel%3A%2F%2Fenroll`, /in this order/],
      [`state=short&code_challenge=${p.challenge}&code_challenge_method=S256&redirect_uri=tarvel%3A%2F%2Fenroll`, /state must be 22 base64url characters/],
      [`state=${p.state}&code_challenge=abc&code_challenge_method=S256&redirect_uri=tarvel%3A%2F%2Fenroll`, /code_challenge must be 43 base64url characters/],
      [`state=${p.state}&code_challenge=${p.challenge}&code_challenge_method=plain&redirect_uri=tarvel%3A%2F%2Fenroll`, /code_challenge_method must be S256/],
      [`state=${p.state}&code_challenge=${p.challenge}&code_challenge_method=S256&redirect_uri=https%3A%2F%2Fevil.example`, /redirect_uri must be tarvel:\/\/enroll/],
      [`state=${p.state}&code_challenge=${p.challenge}&code_challenge_method=S256&purpose=chat&redirect_uri=tarvel%3A%2F%2Fenroll`, /redirect_uri must be tarvel:\/\/chat for purpose=chat/],
      [`state=${p.state}&code_challenge=${p.challenge}&code_challenge_method=S256&purpose=admin&redirect_uri=tarvel%3A%2F%2Fenroll`, /purpose must be "chat" when given/],
    ];
    for (const [q, message] of cases) {
      const res = await fetch(`${sim.url}/auth/native/login?${q}`);
      assert.equal(res.status, 400, q);
      assert.match(/id="error">([^<]*)</.exec(await res.text())[1].replace(/&#(\d+);/g, (_, n) => String.fromCharCode(n)), message);
    }
  });

  test('enrollment: the Approve link carries code and state back; the exchange checks the verifier (S256) and hands the code out once', async (t) => {
    const sim = await startSim(t);
    const p = pkce();
    const back = await approve(loginUrl(sim, p, 'enroll'));
    assert.equal(back.protocol, 'tarvel:');
    assert.equal(back.host, 'enroll');
    assert.equal(back.searchParams.get('state'), p.state);
    const code = back.searchParams.get('code');
    assert.ok(code);

    const wrong = await exchange(sim, enrollBody(code, pkce().verifier));
    assert.equal(wrong.status, 400);
    assert.match(wrong.json.error, /code_verifier does not match the code_challenge/);

    const ok = await exchange(sim, enrollBody(code, p.verifier));
    assert.equal(ok.status, 200, ok.text);
    assert.deepEqual(Object.keys(ok.json).sort(), ['apiKey', 'capabilities', 'chatToken', 'name', 'runnerId', 'server']);
    assert.equal(ok.json.server, sim.url);
    assert.equal(ok.json.name, 'my-machine');
    assert.deepEqual(ok.json.capabilities, {});
    const runners = (await sim.req('/api/runners', { token: ok.json.chatToken })).json.runners;
    assert.equal(runners.find((r) => r.id === ok.json.runnerId).mine, true, 'the chat token belongs to the owner of the new runner');
    const beat = await sim.req('/api/runner/heartbeat', { method: 'POST', token: ok.json.apiKey, body: {} });
    assert.equal(beat.status, 200, 'the runner key works');

    const reused = await exchange(sim, enrollBody(code, p.verifier));
    assert.equal(reused.status, 400);
    assert.match(reused.json.error, /already exchanged/);
    assert.deepEqual((await sim.received('exchange')).map((x) => x.verified), [false, true]);
  });

  test('chat sign-in gives only a chat token, and each kind of code takes only its own body', async (t) => {
    const sim = await startSim(t);
    const chat = pkce();
    const back = await approve(loginUrl(sim, chat, 'chat'));
    assert.equal(back.host, 'chat');
    const chatCode = back.searchParams.get('code');
    const enroll = pkce();
    const enrollCode = (await approve(loginUrl(sim, enroll, 'enroll'))).searchParams.get('code');

    const cases = [
      [{ ...enrollBody(chatCode, chat.verifier) }, /chat sign-in code\): unknown field `name`/],
      [{ code: enrollCode, code_verifier: enroll.verifier }, /`name` is required/],
      [{ ...enrollBody(enrollCode, enroll.verifier), name: 'laptop' }, /`name` must be one of "my-machine"/],
      [{ ...enrollBody(enrollCode, enroll.verifier), capabilities: { tools: [] } }, /`capabilities` must be an empty object/],
      [{ code: chatCode, code_verifier: 'short' }, /`code_verifier` must be 43 base64url characters/],
      [{ code: 'code_unknown', code_verifier: chat.verifier }, /unknown sign-in code/],
    ];
    for (const [body, message] of cases) {
      const r = await exchange(sim, body);
      assert.equal(r.status, 400, JSON.stringify(body));
      assert.match(r.json.error, message);
    }
    const ok = await exchange(sim, { code: chatCode, code_verifier: chat.verifier });
    assert.equal(ok.status, 200);
    assert.deepEqual(Object.keys(ok.json), ['chatToken']);
    assert.equal((await sim.req('/api/chat/history', { token: ok.json.chatToken })).status, 200);
  });

  test('the stand-in browser follows Approve and launches the app with the tarvel:// link', async (t) => {
    const sim = await startSim(t);
    const dir = tempHome(t);
    const record = join(dir, 'app-args.json');
    const app = join(dir, 'app.mjs');
    writeFileSync(app, `#!${process.execPath}\nimport { writeFileSync } from 'node:fs';\nwriteFileSync(${JSON.stringify(record)}, JSON.stringify(process.argv.slice(2)));\n`, { mode: 0o755 });
    const p = pkce();
    const code = await new Promise((ok) => {
      const b = spawn(join(SIM_DIR, 'browser.mjs'), [loginUrl(sim, p, 'enroll')], { env: { ...process.env, TARVEL_SIM_APP: app }, stdio: 'inherit' });
      b.on('exit', ok);
    });
    assert.equal(code, 0);
    const args = JSON.parse(readFileSync(record, 'utf8'));
    assert.equal(args.length, 1, 'the link is the only argument, as the desktop passes it');
    const link = new URL(args[0]);
    assert.equal(`${link.protocol}//${link.host}`, 'tarvel://enroll');
    assert.equal(link.searchParams.get('state'), p.state);
    const ok = await exchange(sim, enrollBody(link.searchParams.get('code'), p.verifier));
    assert.equal(ok.status, 200);
  });
});
