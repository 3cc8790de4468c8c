// Plays one job or agent session from a scenario script and answers the user's actions on it.
// The same actor runs inside the stand-in runner (this machine's jobs) and inside the simulated
// server (other machines' jobs), so both speak exactly the same runner lines:
//   {type:"session:event", id, event:{type, at, payload}}   {type:"session:partial", id, partial}
//   {type:"job:output"|"job:progress"|"job:iteration", id, at, ...}   {type:"job:result", id, status, at, ...}
//
// A script is a list of steps. Each step may wait first (`after`, milliseconds, scaled by the time
// scale) and may be conditional (`when`: "allowed" or "denied", the last permission decision).
// Then it does one thing:
//   {event: {type, payload}}            a session event; a "permission:request" or "question:request"
//                                       pauses the script until the user decides or answers
//   {stream: {kind, text, every}}       a reply written word by word as partials, then the event
//   {partial: {kind, text} | null}      one partial
//   {line: {type, ...}}                 a job line (output, progress, iteration)
//   {result: {status, error, result}}   the job's result (ends it)
//   {close: reason}                     ends a session: "session:closing", "session:closed", result
// Texts may use {task}, {repo} and {cwd}; they are filled from the job's payload.
import { randomUUID } from 'node:crypto';

const now = () => new Date().toISOString();

class Cancelled extends Error {}

export class Actor {
  /**
   * @param {object} o
   * @param {string} o.id          job id
   * @param {string} o.kind        "session" or another job kind
   * @param {object} o.payload     the job payload (task, repo, harness, permissionMode, cwd, resume fields)
   * @param {object} [o.play]      { script, started, env, replies, refuseModes }
   * @param {number} [o.scale]     time scale for every wait (1 = as written, 0 = no waiting)
   * @param {(line: object) => void} o.emit   receives every runner line
   */
  constructor({ id, kind, payload = {}, play = {}, scale = 1, emit }) {
    this.id = id;
    this.kind = kind;
    this.payload = payload;
    this.play = play;
    this.scale = scale;
    this.emit = emit;
    this.isSession = kind === 'session';
    this.ended = false;
    this.waiting = new Map(); // requestId → { kind, resolve }
    this.lastDecision = null;
    this.inputs = [];
    this.abort = new AbortController();
    this.busy = false;
    this.timers = new Set();
  }

  // ---- output -------------------------------------------------------------------------------

  fill(value) {
    if (typeof value === 'string') {
      return value.replace(/\{(task|repo|cwd)\}/g, (m, k) => (typeof this.payload[k] === 'string' ? this.payload[k] : m));
    }
    if (Array.isArray(value)) return value.map((v) => this.fill(v));
    if (value && typeof value === 'object') return Object.fromEntries(Object.entries(value).map(([k, v]) => [k, this.fill(v)]));
    return value;
  }

  sessionEvent(type, payload = {}) {
    const p = this.fill(payload);
    // A usage-limit reset written as "+15m" in a script becomes a time in seconds since 1970.
    const rel = typeof p.resetsAt === 'string' && /^\+(\d+)([smh])$/.exec(p.resetsAt);
    if (rel) p.resetsAt = Math.round(Date.now() / 1000) + Number(rel[1]) * { s: 1, m: 60, h: 3600 }[rel[2]];
    this.emit({ type: 'session:event', id: this.id, event: { type, at: now(), payload: p } });
  }

  partial(p) {
    this.emit({ type: 'session:partial', id: this.id, partial: p ? this.fill(p) : null });
  }

  finish(status, extra = {}) {
    if (this.ended) return;
    this.ended = true;
    for (const t of this.timers) clearTimeout(t);
    this.abort.abort();
    const line = { type: 'job:result', id: this.id, status, at: now() };
    if (extra.error) line.error = extra.error;
    if (extra.result) line.result = extra.result;
    this.emit(line);
  }

  // ---- timing -------------------------------------------------------------------------------

  sleep(ms) {
    const wait = Math.max(0, Math.round((ms || 0) * this.scale));
    const signal = this.abort.signal;
    if (signal.aborted) return Promise.reject(new Cancelled());
    return new Promise((resolve, reject) => {
      const t = setTimeout(() => {
        this.timers.delete(t);
        signal.removeEventListener('abort', onAbort);
        resolve();
      }, wait);
      this.timers.add(t);
      const onAbort = () => {
        clearTimeout(t);
        this.timers.delete(t);
        reject(new Cancelled());
      };
      signal.addEventListener('abort', onAbort, { once: true });
    });
  }

  // ---- life ---------------------------------------------------------------------------------

  /** Starts playing. Returns at once; the script runs in the background. */
  start() {
    if (this.isSession && this.play.started !== false) this.sessionEvent('session:started', this.startedEnv());
    this.running = this.runScript(this.play.script ?? [], { finishJob: !this.isSession });
    return this;
  }

  startedEnv() {
    const p = this.payload;
    const resuming = typeof p.resumeSessionId === 'string' && p.resumeSessionId !== '';
    this.nativeId = resuming && p.forkSession !== true ? p.resumeSessionId : randomUUID();
    return {
      harness: typeof p.harness === 'string' ? p.harness : 'claude',
      sessionId: this.nativeId,
      model: 'claude-sonnet-4',
      permissionMode: typeof p.permissionMode === 'string' ? p.permissionMode : 'default',
      cwd: p.cwd ?? p.resumeCwd ?? this.play.cwd ?? null,
      store: 'tarvel',
      gateEnforced: true,
      tools: ['Read', 'Edit', 'Write', 'Bash', 'Grep', 'Glob', 'WebFetch', 'TodoWrite'],
      mcpServers: [{ name: 'tarvel', status: 'connected' }],
      ...(this.play.env ?? {}),
    };
  }

  async runScript(steps, { finishJob }) {
    this.busy = true;
    try {
      for (const step of steps) {
        if (this.ended) return;
        if (step.after) await this.sleep(step.after);
        if (step.when && step.when !== this.lastDecision) continue;
        await this.step(step);
      }
      if (finishJob && !this.ended) this.finish('succeeded');
    } catch (err) {
      if (!(err instanceof Cancelled)) throw err;
    } finally {
      this.busy = false;
    }
    if (!this.ended) await this.drainInputs();
  }

  async step(step) {
    if (step.event) {
      const { type, payload = {} } = step.event;
      this.sessionEvent(type, payload);
      if (type === 'permission:request') await this.waitFor('permission', payload.requestId);
      if (type === 'question:request') await this.waitFor('question', payload.requestId);
    } else if (step.stream) {
      const { kind = 'text', text = '', every = 60 } = step.stream;
      const filled = this.fill(text);
      const words = filled.split(/(?<=\s)/);
      let sofar = '';
      for (const w of words) {
        sofar += w;
        this.partial({ kind, text: sofar });
        await this.sleep(every);
      }
      this.sessionEvent(kind === 'thinking' ? 'agent:thinking' : 'agent:text', { text: filled });
    } else if ('partial' in step) {
      this.partial(step.partial);
    } else if (step.line) {
      this.emit({ ...this.fill(step.line), id: this.id, at: now() });
    } else if (step.result) {
      const { status = 'succeeded', error, result } = step.result;
      this.finish(status, { error, result });
    } else if ('close' in step) {
      this.close(step.close || 'closed');
    }
  }

  waitFor(kind, requestId) {
    return new Promise((resolve, reject) => {
      this.waiting.set(requestId, { kind, resolve });
      this.abort.signal.addEventListener('abort', () => reject(new Cancelled()), { once: true });
    });
  }

  /** Request ids the actor is waiting on, by kind. */
  pending(kind) {
    return [...this.waiting].filter(([, w]) => w.kind === kind).map(([id]) => id);
  }

  // ---- the user's actions (relayed by the server) ------------------------------------------

  permission(requestId, decision) {
    const w = this.waiting.get(requestId);
    this.sessionEvent('permission:decision', { requestId, behavior: decision });
    this.lastDecision = decision === 'allow' ? 'allowed' : 'denied';
    if (w) {
      this.waiting.delete(requestId);
      w.resolve();
    }
  }

  answer(requestId, answers) {
    const w = this.waiting.get(requestId);
    this.sessionEvent('question:answered', { requestId, answers });
    if (w) {
      this.waiting.delete(requestId);
      w.resolve();
    }
  }

  input(text, from) {
    this.sessionEvent('user:message', from ? { text, from } : { text });
    this.inputs.push(text);
    if (!this.busy) this.drainInputs();
  }

  async drainInputs() {
    while (this.inputs.length && !this.ended && !this.busy) {
      const text = this.inputs.shift();
      await this.runScript(this.replyFor(text), { finishJob: false });
    }
  }

  replyFor(text) {
    const replies = this.play.replies ?? [];
    const hit = replies.find((r) => r.match && text.toLowerCase().includes(String(r.match).toLowerCase()));
    if (hit) return hit.script;
    return [
      { after: 300, event: { type: 'agent:thinking', payload: { text: 'The user wrote to me; answer briefly.' } } },
      { after: 200, stream: { text: `(simulated agent) You wrote: “${text}”. I would act on that here.`, every: 40 } },
      { after: 100, event: { type: 'turn:result', payload: { isError: false, costUsd: 0.0042, durationMs: 1800 } } },
    ];
  }

  control(op, args = {}) {
    if (op === 'interrupt') {
      const open = [...this.waiting.keys()];
      this.abort.abort();
      this.abort = new AbortController();
      this.waiting.clear();
      this.inputs = [];
      for (const requestId of open) this.sessionEvent('permission:resolved', { requestId, decision: 'cancelled' });
      this.sessionEvent('turn:result', { isError: true, error: 'Interrupted by the user', costUsd: null, durationMs: null });
    } else if (op === 'compact') {
      this.sessionEvent('context:compacted', { before: 48210, after: 9120 });
    } else if (op === 'set_permission_mode') {
      const refused = this.play.refuseModes ?? [];
      if (refused.includes(args.mode)) {
        this.sessionEvent('control:failed', { op, mode: args.mode, error: 'the agent cannot loosen its gate while running' });
      } else {
        this.sessionEvent('session:env', { permissionMode: args.mode });
      }
    }
  }

  close(reason = 'closed') {
    if (this.ended) return;
    this.abort.abort();
    if (this.isSession) {
      this.sessionEvent('session:closing', { reason });
      this.sessionEvent('session:closed', { reason });
    }
    this.finish('succeeded');
  }

  /** A kill: the job ends as cancelled. */
  cancel() {
    if (this.ended) return;
    this.abort.abort();
    if (this.isSession) this.sessionEvent('session:closed', { reason: 'cancelled' });
    this.finish('cancelled', { error: 'killed on request' });
  }
}
