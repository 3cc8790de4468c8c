// The simulated server's state: users and their tokens, runners, jobs and sessions with their
// events and live streams, runner commands, the Inbox, the chat, the workspace setting, sign-in
// codes, the faults a test switched on and the log of what the app sent.
//
// Runners come in two sorts. A *played* runner is one of the scenario's other machines: the server
// plays its sessions and answers its commands itself. A *real* runner is a process that enrolled
// (the stand-in runner on this machine): it claims work over the runner API and reports lines back.
import { createHash, randomBytes } from 'node:crypto';
import { Actor } from './actor.mjs';
import { AgentAuth, ConversationStore, listFakeDir, runCommand } from './agent.mjs';
import { timeOf } from './scenario.mjs';
import { HttpError, bad } from './validate.mjs';
import { TERMINAL_COMMAND_STATUSES, TERMINAL_JOB_STATUSES } from './vocab.mjs';

const iso = () => new Date().toISOString();
const token = (prefix, bytes = 12) => `${prefix}${randomBytes(bytes).toString('hex')}`;
const RESULT_STATUSES = new Set(['succeeded', 'cancelled', 'no_changes']);
const ONLINE_WINDOW_MS = 30_000;

export class World {
  /**
   * @param {object} o
   * @param {object} o.scenario      a loaded scenario
   * @param {string} o.serverUrl     the server's own base URL
   * @param {number} [o.scale]       time scale for everything played
   * @param {number} [o.keepAliveMs] event-stream keep-alive interval
   * @param {number} [o.commandTtlMs] how long a runner command waits for a runner before "expired"
   * @param {() => void} [o.onIdentityChange] called when enrollments or tokens change (to persist them)
   */
  constructor({ scenario, serverUrl, scale = 1, keepAliveMs = 15000, commandTtlMs = 30000, onIdentityChange = () => {} }) {
    this.scenario = scenario;
    this.serverUrl = serverUrl;
    this.scale = scale;
    this.keepAliveMs = keepAliveMs;
    this.commandTtlMs = commandTtlMs;
    this.onIdentityChange = onIdentityChange;
    this.timers = new Set();
    this.disposed = false;

    this.users = new Map(scenario.users.map((u) => [u.id, { ...u }]));
    this.primary = scenario.users.find((u) => u.primary);
    this.tokens = new Map(); // chat token → user id
    this.enrollTokens = new Set([scenario.enrollToken]);
    this.runners = new Map();
    this.apiKeys = new Map(); // api key → runner id
    this.jobs = new Map();
    this.queues = new Map(); // runner id → { items, waiters }
    this.commands = new Map();
    this.authCodes = new Map();
    this.received = [];
    this.faulted = []; // the requests a network fault took, oldest first
    this.faults = { heartbeat: 'ok', sessions: 'ok', stream: 'ok', chatStream: 'ok', actions: 'ok', network: 'ok' };
    this.workspace = { ...scenario.workspace };
    this.localQueued = new Set(); // runner ids that got the scenario's local jobs

    for (const r of scenario.runners) this.addPlayedRunner(r);
    for (const s of scenario.sessions) this.addScenarioJob({ ...s, kind: 'session', payload: { task: s.task, ...(s.repo ? { repo: s.repo } : {}), ...(s.payload ?? {}) } });
    for (const j of scenario.jobs) this.addScenarioJob(j);
    this.loadInbox(scenario.inbox);
    this.chats = new Map(); // user id → { messages, model }
    this.chats.set(this.primary.id, { messages: scenario.chat.history.map((m) => ({ ...m })), model: null });
  }

  /** A request that a network fault ("down" or "hang") dropped or left hanging. */
  noteFaulted(method, path, network) {
    this.faulted.push({ method, path, network, at: iso() });
    if (this.faulted.length > 10000) this.faulted.splice(0, this.faulted.length - 10000);
  }

  dispose() {
    this.disposed = true;
    for (const t of this.timers) clearTimeout(t);
    this.timers.clear();
    for (const job of this.jobs.values()) {
      job.actor?.abort.abort();
      for (const sub of job.subscribers) sub.close();
    }
    for (const q of this.queues.values()) for (const w of q.waiters) w([]);
  }

  later(ms, fn) {
    if (this.disposed) return;
    const t = setTimeout(() => {
      this.timers.delete(t);
      if (!this.disposed) fn();
    }, Math.max(0, Math.round(ms * this.scale)));
    this.timers.add(t);
  }

  record(kind, data) {
    this.received.push({ kind, at: iso(), ...data });
  }

  // ---- identities -----------------------------------------------------------------------

  issueChatToken(userId) {
    if (!this.users.has(userId)) throw bad(`no user ${userId}`);
    const t = token('ct_');
    this.tokens.set(t, userId);
    this.onIdentityChange();
    return t;
  }

  userForToken(t) {
    const id = this.tokens.get(t);
    return id ? this.users.get(id) : null;
  }

  identities() {
    return {
      chatTokens: Object.fromEntries(this.tokens),
      runners: [...this.runners.values()].filter((r) => !r.played).map((r) => ({ id: r.id, name: r.name, owner: r.owner, platform: r.platform, apiKey: r.apiKey })),
    };
  }

  /** Takes over enrolled runners (owned by the primary user when their owner is unknown here) and tokens. */
  restoreIdentities(ids) {
    for (const [t, userId] of Object.entries(ids.chatTokens ?? {})) this.tokens.set(t, this.users.has(userId) ? userId : this.primary.id);
    for (const r of ids.runners ?? []) this.addRealRunner({ ...r, owner: this.users.has(r.owner) ? r.owner : this.primary.id });
  }

  // ---- runners --------------------------------------------------------------------------

  addPlayedRunner(r) {
    const runner = {
      id: r.id,
      name: r.name,
      owner: r.owner,
      platform: r.platform ?? 'linux-x86_64',
      version: r.version ?? '1.42.0',
      played: true,
      status: r.status,
      tools: r.tools ?? ['claude-code', 'git'],
      sessionDefaults: { model: null, effort: null, permissionMode: null, ...(r.sessionDefaults ?? {}) },
      newSession: r.newSession,
      machine: {
        auth: new AgentAuth({ serverUrl: this.serverUrl, agents: r.agents ?? ['claude'], email: this.users.get(r.owner).email, state: Object.fromEntries(Object.entries(r.signedIn ?? {}).map(([h, email]) => [h, { loggedIn: true, email }])) }),
        store: new ConversationStore(),
        listDir: (path) => listFakeDir(r.fs ?? { [r.home ?? '/home/user']: [] }, path, r.home ?? '/home/user'),
        version: r.version ?? '1.42.0',
        knows: (kind) => !(r.unknownKinds ?? []).includes(kind),
        update: r.updateTo ? () => ({ status: 'updated', version: r.updateTo }) : null,
      },
    };
    this.runners.set(runner.id, runner);
  }

  addRealRunner({ id, name, owner, platform, apiKey }) {
    const runner = {
      id,
      name,
      owner,
      platform: platform ?? 'unknown',
      version: 'sim',
      played: false,
      apiKey,
      lastSeen: 0,
      claiming: 0,
      capabilities: null,
      sessionDefaults: { model: null, effort: null, permissionMode: null },
    };
    this.runners.set(id, runner);
    this.apiKeys.set(apiKey, id);
    return runner;
  }

  enroll({ token: t, name, platform }) {
    if (!this.enrollTokens.has(t)) throw new HttpError(401, 'enrollment token not recognised — copy it from the simulator console');
    const runner = this.addRealRunner({ id: token('r_', 6), name, owner: this.primary.id, platform, apiKey: token('rk_', 16) });
    this.record('enroll', { runnerId: runner.id, name });
    this.onIdentityChange();
    return runner;
  }

  /** A runner created by the browser enrollment hand-off. */
  enrollFromExchange(userId, name, platform, capabilities) {
    const runner = this.addRealRunner({ id: token('r_', 6), name, owner: userId, platform, apiKey: token('rk_', 16) });
    runner.capabilities = capabilities;
    this.onIdentityChange();
    return runner;
  }

  runnerForKey(key) {
    const id = this.apiKeys.get(key);
    return id ? this.runners.get(id) : null;
  }

  isOnline(r) {
    if (r.played) return r.status === 'online';
    return r.claiming > 0 || Date.now() - r.lastSeen < ONLINE_WINDOW_MS;
  }

  seen(r) {
    r.lastSeen = Date.now();
  }

  runnerRecord(r, user) {
    const tools = r.played ? r.tools : (r.capabilities?.tools ?? null);
    return {
      id: r.id,
      name: r.name,
      status: this.isOnline(r) ? 'online' : 'offline',
      platform: r.platform,
      ownerName: this.users.get(r.owner)?.name ?? null,
      version: r.version,
      mine: r.owner === user.id,
      tools,
      capabilities: r.played ? { tools: r.tools, platform: r.platform, labels: [] } : r.capabilities,
      lastSeenAt: r.played ? null : r.lastSeen ? new Date(r.lastSeen).toISOString() : null,
    };
  }

  runnerOrThrow(id) {
    const r = this.runners.get(id);
    if (!r) throw new HttpError(404, `no runner ${id}`);
    return r;
  }

  /** The runner process reported itself online after starting. */
  runnerStarted(r, info) {
    this.seen(r);
    if (info.capabilities !== undefined) r.capabilities = info.capabilities;
    for (const job of this.jobs.values()) {
      if (job.runnerId === r.id && job.status === 'running') {
        this.finishJob(job, { status: 'failed', error: 'runner restarted' });
      }
    }
    if (!this.localQueued.has(r.id)) {
      this.localQueued.add(r.id);
      for (const j of this.scenario.local.jobs) {
        this.later(j.after ?? 0, () =>
          this.createJob({ runnerId: r.id, kind: j.kind, payload: structuredClone(j.payload), createdBy: r.owner, play: j.play, title: j.title }),
        );
      }
    }
  }

  // ---- work queue of real runners -------------------------------------------------------

  queue(runnerId) {
    let q = this.queues.get(runnerId);
    if (!q) this.queues.set(runnerId, (q = { items: [], waiters: new Set() }));
    return q;
  }

  enqueue(runnerId, item) {
    const q = this.queue(runnerId);
    q.items.push(item);
    for (const w of q.waiters) {
      q.waiters.delete(w);
      w(this.takeItems(runnerId));
      break;
    }
  }

  takeItems(runnerId) {
    const q = this.queue(runnerId);
    const items = q.items.splice(0);
    for (const item of items) {
      if (item.type === 'job') {
        const job = this.jobs.get(item.job.id);
        if (job && job.status === 'queued') {
          job.status = 'running';
          job.claimedAt = iso();
        }
      } else if (item.type === 'command') {
        const c = this.commands.get(item.command.id);
        if (c && c.status === 'queued') this.setCommand(c, { status: 'running' });
      }
    }
    return items;
  }

  /** Long-poll: resolves with the items for the runner, or [] after waitMs. */
  claim(r, waitMs, onAbort) {
    this.seen(r);
    const q = this.queue(r.id);
    if (q.items.length || waitMs === 0) return Promise.resolve(this.takeItems(r.id));
    return new Promise((resolve) => {
      r.claiming++;
      const done = (items) => {
        clearTimeout(timer);
        q.waiters.delete(done);
        r.claiming--;
        this.seen(r);
        resolve(items);
      };
      const timer = setTimeout(() => done([]), waitMs);
      q.waiters.add(done);
      onAbort(() => {
        if (q.waiters.has(done)) done([]);
      });
    });
  }

  // ---- jobs and sessions ----------------------------------------------------------------

  addScenarioJob(s) {
    const job = this.newJob({
      id: s.id,
      runnerId: s.runnerId,
      kind: s.kind,
      payload: s.payload ?? {},
      createdBy: s.createdBy ?? this.runners.get(s.runnerId).owner,
      createdAt: timeOf(s.createdAt ?? '-1m'),
      title: s.title,
      access: s.access,
    });
    job.status = s.status ?? 'succeeded';
    job.claimedAt = job.status === 'queued' ? null : timeOf(s.claimedAt ?? s.createdAt ?? '-1m');
    job.error = s.error ?? null;
    job.result = s.result ?? null;
    job.killRequestedAt = s.killRequestedAt ? timeOf(s.killRequestedAt) : null;
    const base = Date.parse(job.createdAt);
    (s.history ?? []).forEach((e, i) => this.appendEvent(job, { type: e.type, at: e.at ? timeOf(e.at) : new Date(base + (i + 1) * 15000).toISOString(), payload: e.payload ?? {} }));
    if (s.play && job.status === 'running') {
      const started = s.play.started ?? !(s.history ?? []).some((e) => e.type === 'session:started');
      this.later(s.play.after ?? 0, () => this.startActor(job, { ...s.play, started }));
    }
  }

  newJob({ id, runnerId, kind, payload, createdBy, createdAt, title, access }) {
    const job = {
      id: id ?? token(kind === 'session' ? 's_' : 'j_', 6),
      runnerId,
      kind,
      payload,
      createdBy,
      createdAt: createdAt ?? iso(),
      claimedAt: null,
      finishedAt: null,
      status: 'queued',
      error: null,
      result: null,
      killRequestedAt: null,
      title: title ?? null,
      archivedAt: null,
      access: access ?? null,
      events: [],
      partial: null,
      pendingPermissions: new Set(),
      pendingQuestions: new Set(),
      lines: [],
      subscribers: new Set(),
      actor: null,
    };
    this.jobs.set(job.id, job);
    return job;
  }

  /** Creates a job on a runner and gets it going: played at once, or queued for a real runner. */
  createJob({ runnerId, kind, payload, createdBy, play, title }) {
    const r = this.runnerOrThrow(runnerId);
    const job = this.newJob({ runnerId, kind, payload, createdBy, title });
    if (r.played) {
      if (r.status === 'online') this.later(150, () => this.startActor(job, play ?? r.newSession));
    } else {
      this.enqueue(r.id, { type: 'job', job: { id: job.id, kind, payload }, play: play ?? this.scenario.local.newSession, scale: this.scale });
    }
    return job;
  }

  startActor(job, play) {
    if (job.status === 'queued') {
      job.status = 'running';
      job.claimedAt = iso();
    }
    job.actor = new Actor({ id: job.id, kind: job.kind, payload: job.payload, play, scale: this.scale, emit: (line) => this.ingest(job, line) });
    job.actor.start();
  }

  /** Applies one runner line to its job (from a real runner's report or a played actor). */
  ingest(job, line) {
    if (this.disposed) return;
    switch (line.type) {
      case 'job:claim':
        return;
      case 'session:event':
        if (job.kind !== 'session') throw bad(`job ${job.id} is not a session, so it has no session events`);
        if (!line.event || typeof line.event.type !== 'string') throw bad(`session:event for ${job.id} needs an event with a type`);
        this.appendEvent(job, line.event);
        return;
      case 'session:partial':
        job.partial = line.partial ?? null;
        for (const sub of job.subscribers) sub.send('partial', { partial: job.partial });
        return;
      case 'job:output':
      case 'job:progress':
      case 'job:iteration':
        job.lines.push(line);
        if (job.lines.length > 2000) job.lines.shift();
        return;
      case 'job:result':
        this.finishJob(job, line);
        return;
      default:
        throw bad(`unknown job line type ${JSON.stringify(line.type)} for ${job.id}`);
    }
  }

  appendEvent(job, event) {
    const e = { seq: job.events.length + 1, type: event.type, at: event.at ?? iso(), payload: event.payload ?? {} };
    job.events.push(e);
    job.partial = null;
    const p = e.payload;
    switch (e.type) {
      case 'session:started':
        if (typeof p.sessionId === 'string') job.payload.nativeSessionId = p.sessionId;
        break;
      case 'permission:request':
        job.pendingPermissions.add(p.requestId);
        break;
      case 'permission:decision':
      case 'permission:resolved':
        job.pendingPermissions.delete(p.requestId);
        break;
      case 'question:request':
        job.pendingQuestions.add(p.requestId);
        break;
      case 'question:answered':
      case 'question:decision':
        job.pendingQuestions.delete(p.requestId);
        break;
      case 'session:closed':
        job.pendingPermissions.clear();
        job.pendingQuestions.clear();
        break;
    }
    for (const sub of job.subscribers) sub.send('events', { events: [e] });
    return e;
  }

  finishJob(job, { status, error, result }) {
    if (TERMINAL_JOB_STATUSES.includes(job.status)) return;
    job.status = RESULT_STATUSES.has(status) ? status : 'failed';
    job.error = error ?? null;
    job.result = result ?? null;
    job.finishedAt = iso();
    job.partial = null;
    job.pendingPermissions.clear();
    job.pendingQuestions.clear();
    for (const sub of job.subscribers) {
      sub.send('end', { status: job.status });
      sub.close();
    }
  }

  isEnded(job) {
    return TERMINAL_JOB_STATUSES.includes(job.status);
  }

  /** What a user may do with a session: all of it for the one who started it or owns the machine. */
  access(job, user) {
    const runner = this.runners.get(job.runnerId);
    if (job.createdBy === user.id || runner?.owner === user.id) return { read: true, guide: true, approve: true, stop: true };
    return { read: true, guide: false, approve: false, stop: false, ...(job.access ?? {}) };
  }

  sessionRecord(job, user) {
    return {
      id: job.id,
      kind: job.kind,
      status: job.status,
      runnerId: job.runnerId,
      payload: job.payload,
      error: job.error,
      result: job.result,
      createdAt: job.createdAt,
      claimedAt: job.claimedAt,
      finishedAt: job.finishedAt,
      access: this.access(job, user),
      createdBy: { id: job.createdBy, name: this.users.get(job.createdBy)?.name ?? null },
      lastSeq: job.events.length,
    };
  }

  jobRecord(job) {
    return {
      id: job.id,
      kind: job.kind,
      status: job.status,
      payload: job.payload,
      createdAt: job.createdAt,
      claimedAt: job.claimedAt,
      finishedAt: job.finishedAt,
      error: job.error,
      killRequestedAt: job.killRequestedAt,
    };
  }

  sessionOrThrow(id, user) {
    const job = this.jobs.get(id);
    if (!job || job.kind !== 'session') throw new HttpError(404, `no session ${id}`);
    if (!this.access(job, user).read) throw new HttpError(403, `you may not read session ${id}`);
    return job;
  }

  /** The session already running a given agent conversation, if any. */
  liveSessionFor(nativeId) {
    for (const job of this.jobs.values()) {
      if (job.kind === 'session' && !this.isEnded(job) && (job.payload.nativeSessionId === nativeId || job.payload.resumeSessionId === nativeId)) return job;
    }
    return null;
  }

  /**
   * Hands one of the user's actions on to whoever runs the session. Checks the session is active
   * and the request is pending first (409 otherwise).
   */
  relay(job, action) {
    if (this.isEnded(job)) throw new HttpError(409, `session ${job.id} has ended (${job.status})`);
    if (job.status === 'queued' && action.op !== 'close') throw new HttpError(409, `session ${job.id} has not been picked up by its runner yet`);
    if (action.op === 'permission' && !job.pendingPermissions.has(action.requestId)) {
      throw new HttpError(409, `no pending permission request ${action.requestId} in session ${job.id} (already decided?)`);
    }
    if (action.op === 'answer' && !job.pendingQuestions.has(action.requestId)) {
      throw new HttpError(409, `no pending question ${action.requestId} in session ${job.id} (already answered?)`);
    }
    if (action.op === 'close' && job.status === 'queued') {
      this.dequeueJob(job);
      this.finishJob(job, { status: 'cancelled', error: 'ended before a runner picked it up' });
      return;
    }
    const runner = this.runners.get(job.runnerId);
    if (runner.played) {
      this.later(120, () => this.applyAction(job.actor, action));
    } else {
      this.enqueue(runner.id, { type: 'action', jobId: job.id, ...action });
    }
  }

  applyAction(actor, a) {
    if (!actor || actor.ended) return;
    if (a.op === 'permission') actor.permission(a.requestId, a.decision);
    else if (a.op === 'answer') actor.answer(a.requestId, a.answers);
    else if (a.op === 'input') actor.input(a.text, a.from);
    else if (a.op === 'control') actor.control(a.control, a.args);
    else if (a.op === 'close') actor.close('closed');
    else if (a.op === 'cancel') actor.cancel();
  }

  dequeueJob(job) {
    const q = this.queue(job.runnerId);
    q.items = q.items.filter((i) => !(i.type === 'job' && i.job.id === job.id));
  }

  kill(job, user) {
    const runner = this.runners.get(job.runnerId);
    if (runner.owner !== user.id && job.createdBy !== user.id) throw new HttpError(403, `you may not kill job ${job.id}`);
    if (this.isEnded(job)) throw new HttpError(409, `job ${job.id} has already ended (${job.status})`);
    job.killRequestedAt ??= iso();
    this.record('kill', { jobId: job.id, by: user.id });
    if (job.status === 'queued') {
      this.dequeueJob(job);
      this.finishJob(job, { status: 'cancelled', error: 'killed before a runner picked it up' });
    } else if (runner.played) {
      if (job.actor) this.later(300, () => this.applyAction(job.actor, { op: 'cancel' }));
      else this.later(800, () => this.finishJob(job, { status: 'cancelled', error: 'killed on request' }));
    } else {
      this.enqueue(runner.id, { type: 'action', jobId: job.id, op: 'cancel' });
    }
  }

  // ---- runner commands ------------------------------------------------------------------

  queueCommand(runner, kind, payload, user) {
    const c = {
      id: token('c_', 6),
      runnerId: runner.id,
      kind,
      payload,
      status: 'queued',
      result: null,
      error: null,
      createdAt: iso(),
      updatedAt: iso(),
      resultHandedOut: false,
      by: user.id,
    };
    this.commands.set(c.id, c);
    this.record('command', { commandId: c.id, runnerId: runner.id, kind, payload });
    if (runner.played) {
      if (runner.status === 'online') {
        this.later(400, () => {
          this.setCommand(c, { status: 'running' });
          this.later(300, () => this.completeFromMachine(c, runner));
        });
      }
    } else {
      this.enqueue(runner.id, { type: 'command', command: { id: c.id, kind, payload } });
    }
    const expire = setTimeout(() => {
      this.timers.delete(expire);
      if (c.status === 'queued') {
        this.setCommand(c, { status: 'expired', error: 'no runner picked the command up in time' });
        const q = this.queue(runner.id);
        q.items = q.items.filter((i) => !(i.type === 'command' && i.command.id === c.id));
      }
    }, this.commandTtlMs);
    this.timers.add(expire);
    return c;
  }

  completeFromMachine(c, runner) {
    try {
      this.setCommand(c, { status: 'succeeded', result: runCommand(runner.machine, c.kind, c.payload) });
    } catch (err) {
      this.setCommand(c, { status: 'failed', error: err.message });
    }
  }

  setCommand(c, changes) {
    Object.assign(c, changes, { updatedAt: iso() });
  }

  /** A runner reports the end of a command it claimed. */
  completeCommand(runner, id, { status, result, error }) {
    const c = this.commands.get(id);
    if (!c || c.runnerId !== runner.id) throw new HttpError(404, `no command ${id} for runner ${runner.id}`);
    if (TERMINAL_COMMAND_STATUSES.includes(c.status)) throw new HttpError(409, `command ${id} has already ended (${c.status})`);
    this.setCommand(c, status === 'succeeded' ? { status, result: result ?? null } : { status, error: error ?? 'failed' });
  }

  /**
   * The command as the app sees it. Reading it by id hands an ended command's result out once;
   * later reads show `result` null. Lists show the result without handing it out.
   */
  commandRecord(c, { handOut = false } = {}) {
    const ended = TERMINAL_COMMAND_STATUSES.includes(c.status);
    const rec = {
      id: c.id,
      runnerId: c.runnerId,
      kind: c.kind,
      payload: c.payload,
      status: c.status,
      result: c.resultHandedOut ? null : c.result,
      error: c.error,
      createdAt: c.createdAt,
      updatedAt: c.updatedAt,
    };
    if (handOut && ended && c.status === 'succeeded') c.resultHandedOut = true;
    return rec;
  }

  // ---- Inbox ----------------------------------------------------------------------------

  loadInbox(entries) {
    this.inbox = { items: new Map(), questions: new Map(), approvals: new Map(), effects: new Map() };
    for (const e of entries) {
      const owner = e.owner ?? this.primary.id;
      let source = e.source ?? { type: e.kind, id: e.id };
      if (e.question) {
        const q = { id: e.question.id, status: e.question.status ?? 'open', prompt: e.question.prompt, options: e.question.options ?? [], answer: e.question.answer ?? null, answeredAt: timeOf(e.question.answeredAt), expiresAt: timeOf(e.question.expiresAt), owner, itemId: e.id };
        this.inbox.questions.set(q.id, q);
        source = { type: 'question', id: q.id };
      }
      if (e.approval) {
        const f = e.approval.effect;
        const argumentsJson = typeof f.arguments === 'string' ? f.arguments : JSON.stringify(f.arguments ?? {});
        const effect = { id: f.id, status: f.status ?? 'proposed', action: f.action, adapter: f.adapter, risk: f.risk ?? null, resourceType: f.resourceType ?? null, resourceId: f.resourceId ?? null, argumentsJson };
        effect.digest = effectDigest(effect);
        this.inbox.effects.set(effect.id, effect);
        const a = { id: e.approval.id, status: e.approval.status ?? 'pending', effectId: effect.id, effectDigest: effect.digest, decidedBy: null, decidedAt: null, expiresAt: timeOf(e.approval.expiresAt), owner, itemId: e.id };
        this.inbox.approvals.set(a.id, a);
        source = { type: 'approval', id: a.id };
      }
      this.inbox.items.set(e.id, {
        version: 1,
        id: e.id,
        kind: e.kind,
        state: e.state ?? 'unread',
        title: e.title,
        summary: e.summary ?? null,
        priority: e.priority ?? 'normal',
        source,
        deepLink: e.deepLink ?? null,
        createdAt: timeOf(e.createdAt ?? '-5m'),
        seenAt: e.state && e.state !== 'unread' ? timeOf(e.seenAt ?? e.createdAt ?? '-5m') : null,
        resolvedAt: null,
        archivedAt: e.state === 'archived' ? timeOf(e.createdAt ?? '-5m') : null,
        delivery: { state: 'delivered', attempts: 1 },
        owner,
      });
    }
  }

  touchItem(item, changes) {
    Object.assign(item, changes);
    item.version += 1;
    return item;
  }

  // ---- chat -----------------------------------------------------------------------------

  chatOf(user) {
    let c = this.chats.get(user.id);
    if (!c) this.chats.set(user.id, (c = { messages: [], model: null }));
    return c;
  }

  chatReply(message) {
    const lower = message.toLowerCase();
    const hit = this.scenario.chat.replies.find((r) => r.match && lower.includes(String(r.match).toLowerCase()));
    const text = (hit?.text ?? this.scenario.chat.fallback).replaceAll('{message}', message);
    // A reply that takes its time (the assistant busy with tools) answers after its delay, scaled.
    return { steps: hit?.steps ?? [], text, delayMs: Math.round((hit?.delayMs ?? 0) * this.scale) };
  }

  modelInfo(user) {
    return { current: this.chatOf(user).model, workspaceDefault: this.scenario.chat.workspaceDefault, choices: this.scenario.chat.choices };
  }
}

/** The digest that pins an effect: SHA-256 over its action, target and arguments. */
export function effectDigest(e) {
  const canon = JSON.stringify([e.action, e.adapter, e.resourceType, e.resourceId, e.argumentsJson]);
  return `sha256:${createHash('sha256').update(canon).digest('hex')}`;
}
