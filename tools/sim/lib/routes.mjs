// Every endpoint of the simulated server. Four groups:
//   the app's endpoints (sessions, runners, jobs, commands, GraphQL, chat, workspace setting,
//   browser sign-in, update manifest), the runner API that the stand-in runner uses, the pages a
//   browser sees, and the test-only control endpoints under /__sim/.
import { createHash, randomBytes } from 'node:crypto';
import { readFileSync } from 'node:fs';
import { graphql, operationOf } from './graphql.mjs';
import { jsonBody, openStream, requireAccept, route, sendHtml, sendJson, withStatus } from './http.mjs';
import { publicKeyText, signatureText } from './minisign.mjs';
import { checkScenario } from './scenario.mjs';
import {
  HttpError, any, bad, bool, checkFields, checkQuery, describe, exactlyTrue, isObject, listOf, nullable, object, oneOf,
  positiveInt, req, string, stringMap, text, trimmedText,
} from './validate.mjs';
import { CONTROL_OPS, PERMISSION_MODES } from './vocab.mjs';

const B64URL = /^[A-Za-z0-9_-]+$/;
const esc = (s) => String(s).replace(/[&<>"']/g, (c) => `&#${c.charCodeAt(0)};`);
const page = (title, body) =>
  `<!doctype html><html lang="en"><head><meta charset="utf-8"><title>${esc(title)}</title>` +
  `<style>body{font:16px system-ui,sans-serif;max-width:34rem;margin:4rem auto;padding:0 1rem;color:#1d1d1f}` +
  `a.button{display:inline-block;padding:.6rem 1.1rem;border-radius:.5rem;background:#3b5bdb;color:#fff;text-decoration:none;margin-right:.6rem}` +
  `a.button.secondary{background:#e9ecef;color:#1d1d1f}code{font-size:1.4rem;background:#f1f3f5;padding:.2rem .5rem;border-radius:.3rem}` +
  `.error{color:#c92a2a}</style></head><body>${body}</body></html>`;

/** Payload rules of the runner commands the app queues. */
const COMMAND_PAYLOADS = {
  harness_login_start: { harness: req(text) },
  harness_login_submit: { code: req(trimmedText) },
  harness_logout: { harness: req(text) },
  harness_status: { harness: req(text) },
  self_update: {},
  list_dir: { path: text },
  native_session_list: { harness: req(text), limit: positiveInt, cursor: text, query: text },
  native_session_read: { harness: req(text), id: req(text), before: text, limit: positiveInt },
};

export function buildRoutes(sim) {
  const W = () => sim.world;

  // ---- sessions -------------------------------------------------------------------------

  const sessions = [
    route('GET', '/api/sessions', ({ user, query }) => {
      checkQuery('GET /api/sessions', query, {});
      if (W().faults.sessions === '401') throw new HttpError(401, 'simulated: the session list refuses this token');
      const list = [...W().jobs.values()].filter((j) => j.kind === 'session').sort((a, b) => (a.createdAt < b.createdAt ? 1 : -1));
      return { sessions: list.map((j) => W().sessionRecord(j, user)) };
    }),

    route('POST', '/api/sessions', async ({ req: r, user }) => {
      const b = checkFields('POST /api/sessions body', await jsonBody(r), {
        task: req(text),
        runnerId: text,
        permissionMode: oneOf(PERMISSION_MODES),
        harness: text,
        resumeSessionId: text,
        nativeAttach: exactlyTrue,
        forkSession: exactlyTrue,
        cwd: trimmedText,
        resumeCwd: trimmedText,
      });
      const resuming = 'resumeSessionId' in b;
      if ('resumeCwd' in b && !(resuming && !b.nativeAttach)) {
        throw bad('POST /api/sessions body: `resumeCwd` is only for resuming without attaching (with `resumeSessionId` and no `nativeAttach`); send `cwd` otherwise');
      }
      if ('cwd' in b && resuming && !b.nativeAttach) {
        throw bad('POST /api/sessions body: when resuming without attaching send the folder as `resumeCwd`, not `cwd`');
      }
      if ((b.nativeAttach || b.forkSession) && !resuming) throw bad('POST /api/sessions body: `nativeAttach` and `forkSession` need `resumeSessionId`');
      if (b.harness === 'claude') throw bad('POST /api/sessions body: leave `harness` out for "claude" (the default)');
      const w = W();
      let runner;
      if (b.runnerId) {
        runner = w.runners.get(b.runnerId);
        if (!runner) throw new HttpError(404, `no runner ${b.runnerId}`);
      } else {
        runner = [...w.runners.values()].find((x) => x.owner === user.id && w.isOnline(x));
        if (!runner) throw new HttpError(409, 'none of your machines is online to take the session');
      }
      if (runner.owner !== user.id) throw new HttpError(403, `only the owner of ${runner.name} can start sessions there`);
      if (resuming && !b.forkSession) {
        const live = w.liveSessionFor(b.resumeSessionId);
        if (live) throw new HttpError(409, 'that conversation is already running in another session', { sessionId: live.id });
      }
      const { runnerId, ...payload } = b;
      const job = w.createJob({ runnerId: runner.id, kind: 'session', payload, createdBy: user.id });
      w.record('sessionCreate', { sessionId: job.id, body: b });
      return withStatus(201, { session: w.sessionRecord(job, user) });
    }),

    route('GET', '/api/sessions/{id}/events', ({ user, params, query }) => {
      const q = checkQuery('GET /api/sessions/{id}/events', query, { afterSeq: { parse: 'int', min: 0, required: true }, limit: { parse: 'int', min: 1, max: 500, required: true } });
      const job = W().sessionOrThrow(params.id, user);
      return { events: job.events.filter((e) => e.seq > q.afterSeq).slice(0, q.limit) };
    }),

    route('GET', '/api/sessions/{id}/stream', ({ req: r, res, user, params, query, note }) => {
      const q = checkQuery('GET /api/sessions/{id}/stream', query, { afterSeq: { parse: 'int', min: 0, required: true } });
      requireAccept(r, 'text/event-stream');
      const w = W();
      const job = w.sessionOrThrow(params.id, user);
      if (w.faults.stream === '500') throw new HttpError(500, 'simulated: the event stream failed');
      const stream = openStream(res, { keepAliveMs: w.keepAliveMs, onClose: () => job.subscribers.delete(stream), slow: w.faults.stream === 'slow' });
      note.extra = ` stream from seq ${q.afterSeq}`;
      stream.send('open', { sessionId: job.id, afterSeq: q.afterSeq, lastSeq: job.events.length });
      const backlog = job.events.filter((e) => e.seq > q.afterSeq);
      if (w.faults.stream === 'cut') {
        stream.cut('events', { events: backlog.length ? backlog.slice(0, 500) : job.events.slice(-1) });
        return;
      }
      for (let i = 0; i < backlog.length; i += 500) stream.send('events', { events: backlog.slice(i, i + 500) });
      if (w.isEnded(job)) {
        stream.send('end', { status: job.status });
        stream.close();
        return;
      }
      if (job.partial) stream.send('partial', { partial: job.partial });
      job.subscribers.add(stream);
    }),
  ];

  /** The five session actions: same checks, then relayed to whoever runs the session. */
  const action = (name, rules, allowedBy, toAction) =>
    route('POST', `/api/sessions/{id}/${name}`, async ({ req: r, user, params }) => {
      const b = checkFields(`POST /api/sessions/{id}/${name} body`, await jsonBody(r), rules);
      const w = W();
      const job = w.sessionOrThrow(params.id, user);
      if (w.faults.actions === '500') throw new HttpError(500, 'simulated: the session action failed');
      if (!w.access(job, user)[allowedBy]) {
        throw new HttpError(403, `${user.name} may not ${allowedBy === 'stop' ? 'end' : allowedBy} session ${job.id}: only the person who started it can`);
      }
      const a = toAction(b, user);
      w.relay(job, a);
      w.record(name, { sessionId: job.id, ...b });
      return { ok: true };
    });

  const actions = [
    action('input', { text: req(text) }, 'guide', (b, user) => ({ op: 'input', text: b.text, from: user.name })),
    action('permission', { requestId: req(text), decision: req(oneOf(['allow', 'deny'])) }, 'approve', (b) => ({ op: 'permission', requestId: b.requestId, decision: b.decision })),
    action('answer', { requestId: req(text), answers: req(stringMap) }, 'approve', (b) => ({ op: 'answer', requestId: b.requestId, answers: b.answers })),
    route('POST', '/api/sessions/{id}/control', async ({ req: r, user, params }) => {
      const body = await jsonBody(r);
      const op = body.op;
      if (!CONTROL_OPS.includes(op)) throw bad(`POST /api/sessions/{id}/control body: \`op\` must be one of ${CONTROL_OPS.map((o) => `"${o}"`).join(', ')} (got ${describe(op)})`);
      checkFields('POST /api/sessions/{id}/control body', body, op === 'set_permission_mode' ? { op: req(string), mode: req(oneOf(PERMISSION_MODES)) } : { op: req(string) });
      const w = W();
      const job = w.sessionOrThrow(params.id, user);
      if (w.faults.actions === '500') throw new HttpError(500, 'simulated: the session action failed');
      if (!w.access(job, user).guide) throw new HttpError(403, `${user.name} may not steer session ${job.id}: only the person who started it can`);
      w.relay(job, { op: 'control', control: op, args: op === 'set_permission_mode' ? { mode: body.mode } : {} });
      w.record('control', { sessionId: job.id, ...body });
      return { ok: true };
    }),
    action('close', {}, 'stop', () => ({ op: 'close' })),
  ];

  // ---- runners, jobs, commands ----------------------------------------------------------

  const runners = [
    route('GET', '/api/runners', ({ user, query }) => {
      checkQuery('GET /api/runners', query, {});
      return { runners: [...W().runners.values()].map((r) => W().runnerRecord(r, user)) };
    }),

    route('GET', '/api/runners/{id}/jobs', ({ params, query }) => {
      const q = checkQuery('GET /api/runners/{id}/jobs', query, { limit: { parse: 'int', min: 1, max: 200, required: true } });
      const r = W().runnerOrThrow(params.id);
      const jobs = [...W().jobs.values()].filter((j) => j.runnerId === r.id).sort((a, b) => (a.createdAt < b.createdAt ? 1 : -1));
      return { jobs: jobs.slice(0, q.limit).map((j) => W().jobRecord(j)) };
    }),

    route('POST', '/api/jobs/{id}/kill', async ({ req: r, user, params }) => {
      checkFields('POST /api/jobs/{id}/kill body', await jsonBody(r), {});
      const job = W().jobs.get(params.id);
      if (!job) throw new HttpError(404, `no job ${params.id}`);
      W().kill(job, user);
      return { ok: true, job: W().jobRecord(job) };
    }),

    route('POST', '/api/runners/{id}/commands', async ({ req: r, user, params }) => {
      const b = checkFields('POST /api/runners/{id}/commands body', await jsonBody(r), { kind: req(text), payload: req(object) });
      const rules = COMMAND_PAYLOADS[b.kind];
      if (!rules) throw bad(`POST /api/runners/{id}/commands body: unknown command kind ${describe(b.kind)} (known: ${Object.keys(COMMAND_PAYLOADS).join(', ')})`);
      checkFields(`payload of ${b.kind}`, b.payload, rules);
      const runner = W().runnerOrThrow(params.id);
      if (runner.owner !== user.id) throw new HttpError(403, `only the owner of ${runner.name} can send it commands`);
      const c = W().queueCommand(runner, b.kind, b.payload, user);
      return withStatus(201, { command: W().commandRecord(c) });
    }),

    route('GET', '/api/runners/{id}/commands', ({ params, query }) => {
      const q = checkQuery('GET /api/runners/{id}/commands', query, { limit: { parse: 'int', min: 1, max: 100, required: true } });
      W().runnerOrThrow(params.id);
      const list = [...W().commands.values()].filter((c) => c.runnerId === params.id).reverse().slice(0, q.limit);
      return { commands: list.map((c) => W().commandRecord(c)) };
    }),

    route('GET', '/api/runners/{id}/commands/{commandId}', ({ params, query }) => {
      checkQuery('GET /api/runners/{id}/commands/{commandId}', query, {});
      const c = W().commands.get(params.commandId);
      if (!c || c.runnerId !== params.id) throw new HttpError(404, `no command ${params.commandId} for runner ${params.id}`);
      return { command: W().commandRecord(c, { handOut: true }) };
    }),
  ];

  // ---- GraphQL, chat, workspace ---------------------------------------------------------

  const gql = [
    route('POST', '/graphql', async ({ req: r, res, user, note }) => {
      try {
        const body = await jsonBody(r);
        // The log line names the operation, so a journey can tell the Inbox's reads from the titles'.
        note.extra = ` op=${operationOf(body?.query) ?? '?'}`;
        return graphql(W(), user, body);
      } catch (err) {
        if (!(err instanceof HttpError)) throw err;
        sendJson(res, err.status, { errors: [{ message: err.message }] });
      }
    }),
  ];

  const chatMessage = (v) => {
    if (!isObject(v)) return `must be a chat message object (got ${describe(v)})`;
    if (!['user', 'assistant'].includes(v.role)) return `role must be "user" or "assistant" (got ${describe(v.role)})`;
    if (typeof v.content !== 'string') return `content must be a string (got ${describe(v.content)})`;
    const extra = Object.keys(v).filter((k) => k !== 'role' && k !== 'content');
    return extra.length ? `has unknown field \`${extra[0]}\`` : null;
  };
  const chatBody = { message: req(text), history: req(listOf(chatMessage)) };
  const pause = (ms) => (ms > 0 ? new Promise((ok) => setTimeout(ok, ms)) : Promise.resolve());

  const chat = [
    route('GET', '/api/chat/history', ({ user, query }) => {
      checkQuery('GET /api/chat/history', query, {});
      return { messages: W().chatOf(user).messages };
    }),
    route('POST', '/api/chat', async ({ req: r, user }) => {
      const b = checkFields('POST /api/chat body', await jsonBody(r), chatBody);
      const w = W();
      w.record('chat', { message: b.message, historyLength: b.history.length, streamed: false });
      const { text: reply, delayMs } = w.chatReply(b.message);
      await pause(delayMs);
      // Done whether or not the app still waits: the assistant finished what it was asked.
      w.chatOf(user).messages.push({ role: 'user', content: b.message }, { role: 'assistant', content: reply });
      return { text: reply };
    }),
    route('GET', '/api/chat/model', ({ user }) => W().modelInfo(user)),
    route('POST', '/api/chat/model', async ({ req: r, user }) => {
      const b = checkFields('POST /api/chat/model body', await jsonBody(r), { model: req(nullable(oneOf(W().scenario.chat.choices))) });
      W().chatOf(user).model = b.model;
      W().record('chatModel', { model: b.model });
      return W().modelInfo(user);
    }),
    route('POST', '/api/chat/stream', async ({ req: r, res, user }) => {
      const w = W();
      if (w.faults.chatStream === '404') throw new HttpError(404, 'simulated: this server has no chat stream');
      requireAccept(r, 'text/event-stream');
      const b = checkFields('POST /api/chat/stream body', await jsonBody(r), chatBody);
      w.record('chat', { message: b.message, historyLength: b.history.length, streamed: true });
      const { steps, text: reply, delayMs } = w.chatReply(b.message);
      // A slow reply sends nothing, not even its head, until the assistant has worked it out.
      await pause(delayMs);
      if (res.destroyed) {
        w.chatOf(user).messages.push({ role: 'user', content: b.message }, { role: 'assistant', content: reply });
        return;
      }
      const stream = openStream(res, { keepAliveMs: w.keepAliveMs });
      const wait = (ms) => new Promise((ok) => setTimeout(ok, Math.round(ms * w.scale)));
      for (const s of steps) {
        await wait(400);
        stream.send('step', { name: s.name, args: s.args ?? null });
      }
      const words = reply.split(/(?<=\s)/);
      for (let i = 0; i < words.length; i += 3) {
        await wait(60);
        // The app has gone (stopped, or its connection dropped): the assistant finishes all the same.
        if (stream.closed) break;
        stream.send('delta', { text: words.slice(i, i + 3).join('') });
        if (w.faults.chatStream === 'error' && i === 0) {
          stream.send('error', { error: 'simulated: the assistant failed halfway' });
          stream.close();
          return;
        }
      }
      w.chatOf(user).messages.push({ role: 'user', content: b.message }, { role: 'assistant', content: reply });
      stream.send('done', { text: reply });
      stream.close();
    }),
  ];

  const workspace = [
    route('GET', '/api/workspace/runner-updates', () => ({ autoUpdate: W().workspace.autoUpdate })),
    route('PUT', '/api/workspace/runner-updates', async ({ req: r, user }) => {
      const b = checkFields('PUT /api/workspace/runner-updates body', await jsonBody(r), { autoUpdate: req(bool) });
      if (!user.admin) throw new HttpError(403, `${user.name} is not a workspace admin`);
      W().workspace.autoUpdate = b.autoUpdate;
      W().record('runnerUpdates', { autoUpdate: b.autoUpdate, by: user.id });
      return { autoUpdate: b.autoUpdate };
    }),
  ];

  // ---- browser sign-in hand-off ---------------------------------------------------------

  const signin = [
    route('GET', '/auth/native/login', ({ res, query }) => {
      let p;
      try {
        p = checkLoginQuery(query);
      } catch (err) {
        if (!(err instanceof HttpError)) throw err;
        sendHtml(res, 400, page('Sign-in refused', `<h1>Sign-in refused</h1><p class="error" id="error">${esc(err.message)}</p>`));
        return;
      }
      const code = `code_${randomBytes(16).toString('hex')}`;
      W().authCodes.set(code, { challenge: p.code_challenge, purpose: p.purpose, userId: W().primary.id, used: false });
      const back = (q) => `${p.redirect_uri}?${new URLSearchParams(q)}`;
      const what = p.purpose === 'chat' ? 'sign the Tarvel desktop app in to chat as you' : 'enroll this machine as your personal Tarvel runner';
      sendHtml(
        res,
        200,
        page(
          'Sign in to Tarvel (simulator)',
          `<h1>Tarvel — simulated sign-in</h1><p>Signed in as <strong>${esc(W().primary.name)}</strong> (${esc(W().primary.email)}).</p>` +
            `<p>The desktop app asks to ${what}.</p>` +
            `<p><a class="button" id="approve" href="${esc(back({ code, state: p.state }))}">Approve</a>` +
            `<a class="button secondary" id="deny" href="${esc(back({ error: 'access_denied', state: p.state }))}">Deny</a></p>`,
        ),
      );
    }, { auth: 'none' }),

    route('POST', '/api/native/exchange', async ({ req: r }) => {
      const body = await jsonBody(r);
      const w = W();
      if (typeof body.code !== 'string' || !body.code) throw bad('POST /api/native/exchange body: `code` is required');
      const grant = w.authCodes.get(body.code);
      if (!grant) throw bad('unknown sign-in code');
      const rules = { code: req(text), code_verifier: req(text) };
      if (grant.purpose === 'enroll') Object.assign(rules, { name: req(oneOf(['my-machine'])), platform: req(text), capabilities: req((v) => (isObject(v) && !Object.keys(v).length ? null : `must be an empty object (got ${describe(v)})`)) });
      checkFields(`POST /api/native/exchange body (${grant.purpose === 'chat' ? 'chat sign-in' : 'enrollment'} code)`, body, rules);
      if (!B64URL.test(body.code_verifier) || body.code_verifier.length !== 43) throw bad('`code_verifier` must be 43 base64url characters');
      if (grant.used) throw bad('this sign-in code was already exchanged');
      const challenge = createHash('sha256').update(body.code_verifier).digest('base64url');
      w.record('exchange', { purpose: grant.purpose, verified: challenge === grant.challenge });
      if (challenge !== grant.challenge) throw bad('code_verifier does not match the code_challenge (PKCE S256)');
      grant.used = true;
      const chatToken = w.issueChatToken(grant.userId);
      if (grant.purpose === 'chat') return { chatToken };
      const runner = w.enrollFromExchange(grant.userId, body.name, body.platform, body.capabilities);
      return { server: w.serverUrl, apiKey: runner.apiKey, runnerId: runner.id, name: runner.name, capabilities: {}, chatToken };
    }, { auth: 'none' }),

    route('GET', '/sim/agent-login', ({ res, query }) => {
      const q = checkQuery('GET /sim/agent-login', query, { harness: { required: true, nonEmpty: true }, nonce: { required: true, nonEmpty: true } });
      sendHtml(res, 200, page(`Sign ${q.harness} in (simulator)`, `<h1>Simulated ${esc(q.harness)} sign-in</h1><p>Paste this code into Tarvel:</p><p><code id="code">sim-${esc(q.nonce)}</code></p>`));
    }, { auth: 'none' }),
  ];

  // ---- update manifest ------------------------------------------------------------------

  const pretend = (version) => Buffer.from(`#!/bin/sh\necho "pretend installer for Tarvel ${version} (simulator)"\n`);
  // Test-only (--windows-installer FILE): the Windows entry offers that real installer, read
  // afresh for each request; an update with `tamper: true` serves it with one byte flipped and
  // the signature of the true bytes.
  const windowsFile = (version) => (sim.windowsInstaller ? `Tarvel-${version}-x86_64-setup.exe` : `tarvel-desktop-${version}-windows-x86_64.sh`);
  const installer = (version, file) => (sim.windowsInstaller && file === windowsFile(version) ? readFileSync(sim.windowsInstaller) : pretend(version));
  const updates = [
    route('GET', '/updates/latest.json', ({ req: r, res }) => {
      requireAccept(r, 'application/json');
      const u = W().update;
      if (!u) {
        res.writeHead(204);
        res.end();
        return;
      }
      const entry = (file) => ({ url: `${W().serverUrl}/updates/download/${file}`, signature: Buffer.from(signatureText(sim.key, installer(u.version, file), `timestamp:0\tversion:${u.version}\tfile:${file}`)).toString('base64') });
      const body = { version: u.version, platforms: { 'linux-x86_64': entry(`tarvel-desktop-${u.version}-linux-x86_64.sh`), 'windows-x86_64': entry(windowsFile(u.version)) } };
      if (u.notes !== undefined) body.notes = u.notes;
      if (u.pub_date !== undefined) body.pub_date = u.pub_date;
      return body;
    }, { auth: 'none' }),
    route('GET', '/updates/download/{file}', ({ req: r, res, params }) => {
      requireAccept(r, 'application/octet-stream');
      const u = W().update;
      if (!u || !(params.file.startsWith(`tarvel-desktop-${u.version}-`) || params.file === windowsFile(u.version))) throw new HttpError(404, `no download ${params.file}`);
      const data = Buffer.from(installer(u.version, params.file));
      if (u.tamper) data[data.length >> 1] ^= 0x01;
      res.writeHead(200, { 'content-type': 'application/octet-stream', 'content-length': data.length });
      res.end(data);
    }, { auth: 'none' }),
    route('GET', '/updates/public-key', ({ res }) => {
      res.writeHead(200, { 'content-type': 'text/plain' });
      res.end(publicKeyText(sim.key));
    }, { auth: 'none' }),
  ];

  // ---- the runner API (spoken by the stand-in runner only) ------------------------------

  const runnerApi = [
    route('POST', '/api/runner/enroll', async ({ req: r }) => {
      const b = checkFields('POST /api/runner/enroll body', await jsonBody(r), { token: req(text), name: req(text), platform: req(text) });
      const runner = W().enroll(b);
      return withStatus(201, { runnerId: runner.id, apiKey: runner.apiKey, name: runner.name, server: W().serverUrl });
    }, { auth: 'none' }),
    route('POST', '/api/runner/chat-token', async ({ req: r, runner }) => {
      checkFields('POST /api/runner/chat-token body', await jsonBody(r), {});
      return { chatToken: W().issueChatToken(runner.owner) };
    }, { auth: 'runner' }),
    route('POST', '/api/runner/online', async ({ req: r, runner }) => {
      const b = checkFields('POST /api/runner/online body', await jsonBody(r), { capabilities: req(object), workDir: req(text) });
      W().runnerStarted(runner, b);
      return { ok: true };
    }, { auth: 'runner' }),
    route('POST', '/api/runner/heartbeat', async ({ req: r, runner }) => {
      checkFields('POST /api/runner/heartbeat body', await jsonBody(r), {});
      const f = W().faults.heartbeat;
      if (f === '401') throw new HttpError(401, 'simulated: heartbeat refused');
      if (f === '500') throw new HttpError(500, 'simulated: heartbeat failed');
      W().seen(runner);
      return { ok: true };
    }, { auth: 'runner' }),
    route('POST', '/api/runner/claim', async ({ req: r, runner, query }) => {
      const q = checkQuery('POST /api/runner/claim', query, { waitMs: { parse: 'int', min: 0, max: 30000, required: true } });
      const items = await W().claim(runner, q.waitMs, (fn) => r.socket.once('close', fn));
      return { items };
    }, { auth: 'runner' }),
    route('POST', '/api/runner/events', async ({ req: r, runner }) => {
      const b = checkFields('POST /api/runner/events body', await jsonBody(r), { lines: req(listOf(object)) });
      for (const line of b.lines) {
        const job = W().jobs.get(line.id);
        if (!job || job.runnerId !== runner.id) throw bad(`line ${describe(line.type)} names job ${describe(line.id)}, which is not one of this runner's jobs`);
        W().ingest(job, line);
      }
      return { ok: true };
    }, { auth: 'runner' }),
    route('POST', '/api/runner/commands/{id}', async ({ req: r, runner, params }) => {
      const b = checkFields('POST /api/runner/commands/{id} body', await jsonBody(r), { status: req(oneOf(['succeeded', 'failed'])), result: any, error: string });
      W().completeCommand(runner, params.id, b);
      return { ok: true };
    }, { auth: 'runner' }),
  ];

  // ---- test-only control ----------------------------------------------------------------

  const control = [
    route('GET', '/__sim/health', () => ({ ok: true, scenario: W().scenario.name, serverUrl: W().serverUrl }), { auth: 'none' }),
    route('POST', '/__sim/reset', async ({ req: r }) => {
      const b = checkFields('POST /__sim/reset body', await jsonBody(r), { scenario: text, timeScale: (v) => (Number.isFinite(v) && v >= 0 ? null : 'must be a number ≥ 0'), keepAliveMs: positiveInt, commandTtlMs: positiveInt, update: any });
      sim.reset(b);
      return sim.summary();
    }, { auth: 'none' }),
    route('POST', '/__sim/faults', async ({ req: r, res }) => {
      const b = checkFields('POST /__sim/faults body', await jsonBody(r), {
        heartbeat: oneOf(['ok', '500', '401']),
        sessions: oneOf(['ok', '401']),
        stream: oneOf(['ok', '500', 'cut', 'slow']),
        network: oneOf(['ok', 'down', 'hang']),
        chatStream: oneOf(['ok', 'error', '404']),
        actions: oneOf(['ok', '500']),
      });
      Object.assign(W().faults, b);
      // Going down drops what is open too (streams, long polls), once this answer is out.
      if (b.network === 'down') res.once('finish', () => sim.dropConnections());
      return W().faults;
    }, { auth: 'none' }),
    route('POST', '/__sim/forget', async ({ req: r }) => {
      const b = checkFields('POST /__sim/forget body', await jsonBody(r), { sessionId: req(text) });
      const w = W();
      const job = w.jobs.get(b.sessionId);
      if (!job) throw new HttpError(404, `no session ${b.sessionId}`);
      for (const stream of job.subscribers) stream.close();
      w.jobs.delete(b.sessionId);
      return { ok: true };
    }, { auth: 'none' }),
    route('POST', '/__sim/tokens', async ({ req: r }) => {
      const b = checkFields('POST /__sim/tokens body', await jsonBody(r), { userId: req(text) });
      return { chatToken: W().issueChatToken(b.userId) };
    }, { auth: 'none' }),
    route('POST', '/__sim/inject', async ({ req: r }) => {
      const b = checkFields('POST /__sim/inject body', await jsonBody(r), { sessionId: req(text), events: listOf(object), partial: nullable(object) });
      const job = W().jobs.get(b.sessionId);
      if (!job || job.kind !== 'session') throw new HttpError(404, `no session ${b.sessionId}`);
      const added = (b.events ?? []).map((e) => W().ingest(job, { type: 'session:event', id: job.id, event: e }) ?? job.events.at(-1));
      if ('partial' in b) W().ingest(job, { type: 'session:partial', id: job.id, partial: b.partial });
      return { events: added };
    }, { auth: 'none' }),
    route('POST', '/__sim/jobs', async ({ req: r }) => {
      const b = checkFields('POST /__sim/jobs body', await jsonBody(r), { runnerId: req(text), kind: req(text), payload: req(object), script: listOf(object), replies: listOf(object), refuseModes: listOf(string), started: bool, createdBy: text });
      const w = W();
      const play = checkScenario('inline', {
        users: [{ id: 'u', primary: true }],
        local: { jobs: [{ kind: b.kind, payload: b.payload, play: { script: b.script ?? [], replies: b.replies, refuseModes: b.refuseModes, started: b.started } }] },
      }).local.jobs[0].play;
      const runner = w.runnerOrThrow(b.runnerId);
      const job = w.createJob({ runnerId: runner.id, kind: b.kind, payload: b.payload, createdBy: b.createdBy ?? runner.owner, play });
      return withStatus(201, { job: w.jobRecord(job) });
    }, { auth: 'none' }),
    // A redirect to wherever the test says, for the clients' checks of which ones they follow.
    route('GET', '/__sim/redirect', ({ res, query }) => {
      const q = checkQuery('GET /__sim/redirect', query, { to: { required: true, nonEmpty: true }, status: { parse: 'int', min: 300, max: 399 } });
      res.writeHead(q.status ?? 302, { location: q.to, 'content-length': 0 });
      res.end();
    }, { auth: 'none' }),
    route('GET', '/__sim/faulted', () => ({ requests: W().faulted }), { auth: 'none' }),
    route('GET', '/__sim/received', ({ query }) => {
      const q = checkQuery('GET /__sim/received', query, { kind: {} });
      return { received: W().received.filter((x) => !q.kind || x.kind === q.kind) };
    }, { auth: 'none' }),
    route('GET', '/__sim/jobs/{id}', ({ params }) => {
      const job = W().jobs.get(params.id);
      if (!job) throw new HttpError(404, `no job ${params.id}`);
      return { job: W().jobRecord(job), events: job.events, lines: job.lines, partial: job.partial, pending: { permissions: [...job.pendingPermissions], questions: [...job.pendingQuestions] } };
    }, { auth: 'none' }),
  ];

  return [...sessions, ...actions, ...runners, ...gql, ...chat, ...workspace, ...signin, ...updates, ...runnerApi, ...control];
}

/** The sign-in page's query: exactly these parameters, in this order, with these values. */
function checkLoginQuery(query) {
  const keys = [...query.keys()];
  if (query.has('purpose') && query.get('purpose') !== 'chat') throw bad(`purpose must be "chat" when given (got ${describe(query.get('purpose'))})`);
  const chat = query.get('purpose') === 'chat';
  const expected = chat ? ['state', 'code_challenge', 'code_challenge_method', 'purpose', 'redirect_uri'] : ['state', 'code_challenge', 'code_challenge_method', 'redirect_uri'];
  if (keys.join(',') !== expected.join(',')) throw bad(`query parameters must be ${expected.join(', ')} in this order (got ${keys.join(', ') || 'none'})`);
  const p = Object.fromEntries(query);
  if (!B64URL.test(p.state) || p.state.length !== 22) throw bad(`state must be 22 base64url characters (16 random bytes) (got ${describe(p.state)})`);
  if (!B64URL.test(p.code_challenge) || p.code_challenge.length !== 43) throw bad(`code_challenge must be 43 base64url characters (a SHA-256 digest) (got ${describe(p.code_challenge)})`);
  if (p.code_challenge_method !== 'S256') throw bad(`code_challenge_method must be S256 (got ${describe(p.code_challenge_method)})`);
  const redirect = chat ? 'tarvel://chat' : 'tarvel://enroll';
  if (p.redirect_uri !== redirect) throw bad(`redirect_uri must be ${redirect}${chat ? ' for purpose=chat' : ''} (got ${describe(p.redirect_uri)})`);
  return { ...p, purpose: chat ? 'chat' : 'enroll' };
}
