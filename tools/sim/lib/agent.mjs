// What a runner does on its machine for the agent, shared by the stand-in runner (this machine)
// and the simulated server (other machines):
// - the agent's sign-in state, with a sign-in page on the simulator that shows the code to paste;
// - the agent's own conversations, read from a fixture store, listed and read page by page;
// - the runner commands queued through the server (harness_*, list_dir, self_update, native_session_*).
import { readFileSync, readdirSync, statSync } from 'node:fs';
import { dirname, join, resolve, sep } from 'node:path';
import { fileURLToPath } from 'node:url';
import { randomBytes } from 'node:crypto';

export const DEFAULT_STORE = join(dirname(fileURLToPath(import.meta.url)), '..', 'fixtures', 'native-sessions.json');

/** The agent conversations of one machine, from a JSON fixture file. */
export class ConversationStore {
  constructor(file = DEFAULT_STORE) {
    const data = JSON.parse(readFileSync(file, 'utf8'));
    this.conversations = data.conversations ?? [];
  }

  row(c) {
    return {
      id: c.id,
      harness: c.harness ?? 'claude',
      title: c.title ?? '',
      cwd: c.cwd ?? null,
      createdAt: c.createdAt,
      updatedAt: c.updatedAt,
      live: c.live === true,
      store: c.store ?? 'user',
    };
  }

  /** A page of rows, newest first. The cursor is the offset of the next row, as text. */
  list({ harness = 'claude', limit = 20, cursor, query } = {}) {
    let rows = this.conversations.filter((c) => (c.harness ?? 'claude') === harness);
    if (query) rows = rows.filter((c) => `${c.title ?? ''} ${c.cwd ?? ''}`.toLowerCase().includes(String(query).toLowerCase()));
    rows.sort((a, b) => b.updatedAt - a.updatedAt);
    const start = cursor === undefined || cursor === null ? 0 : Number(cursor);
    if (!Number.isInteger(start) || start < 0) throw new Error(`bad cursor: ${cursor}`);
    const page = rows.slice(start, start + limit);
    const next = start + limit < rows.length ? String(start + limit) : null;
    return { sessions: page.map((c) => this.row(c)), cursor: next };
  }

  /**
   * A page of one conversation's events. Without `before` the newest page; the cursor names the
   * index where the next older page ends.
   */
  read({ harness = 'claude', id, before, limit = 20 } = {}) {
    const c = this.conversations.find((x) => x.id === id && (x.harness ?? 'claude') === harness);
    if (!c) throw new Error(`no ${harness} conversation ${id} on this machine`);
    const events = c.events ?? [];
    const end = before === undefined || before === null ? events.length : Number(before);
    if (!Number.isInteger(end) || end < 0 || end > events.length) throw new Error(`bad cursor: ${before}`);
    const start = Math.max(0, end - limit);
    return {
      events: events.slice(start, end),
      cursor: start > 0 ? String(start) : null,
      title: c.title ?? '',
      cwd: c.cwd ?? null,
      store: c.store ?? 'user',
      live: c.live === true,
    };
  }

  live({ harness = 'claude', id } = {}) {
    const c = this.conversations.find((x) => x.id === id && (x.harness ?? 'claude') === harness);
    if (!c) throw new Error(`no ${harness} conversation ${id} on this machine`);
    return { id: c.id, live: c.live === true };
  }
}

/**
 * Sign-in state of the agents on one machine. A sign-in hands out a page of the simulator that
 * shows a one-time code; submitting that code signs the agent in.
 */
export class AgentAuth {
  constructor({ serverUrl, agents = ['claude'], email = 'you@example.com', state = {} }) {
    this.serverUrl = serverUrl;
    this.agents = agents;
    this.email = email;
    this.state = { ...state }; // harness → { loggedIn, email }
    this.pendingLogin = null; // { harness, code }
  }

  status(harness) {
    const s = this.state[harness];
    return { loggedIn: s?.loggedIn === true, email: s?.loggedIn ? s.email : null };
  }

  start(harness) {
    if (!this.agents.includes(harness)) throw new Error(`${harness} is not installed on this machine`);
    const nonce = randomBytes(4).toString('hex');
    this.pendingLogin = { harness, code: `sim-${nonce}` };
    return `${this.serverUrl}/sim/agent-login?harness=${encodeURIComponent(harness)}&nonce=${nonce}`;
  }

  submit(code) {
    const p = this.pendingLogin;
    if (!p) throw new Error('no sign-in in progress — start one first');
    if (code.trim() !== p.code) return { harness: p.harness, ok: false };
    this.pendingLogin = null;
    this.state[p.harness] = { loggedIn: true, email: this.email };
    return { harness: p.harness, ok: true };
  }

  logout(harness) {
    this.state[harness] = { loggedIn: false, email: null };
  }
}

/** A folder listing from the real file system. */
export function listRealDir(path, home) {
  const target = resolve(path ?? home);
  let entries;
  try {
    if (!statSync(target).isDirectory()) throw new Error('not a folder');
    entries = readdirSync(target, { withFileTypes: true });
  } catch (err) {
    throw new Error(`cannot list ${target}: ${err.code ?? err.message}`);
  }
  const folders = entries
    .filter((e) => e.isDirectory())
    .map((e) => ({ name: e.name, hidden: e.name.startsWith('.') }))
    .sort((a, b) => a.name.localeCompare(b.name));
  const parent = target === sep ? null : dirname(target);
  return { path: target, parent, entries: folders };
}

/** A folder listing from a scenario's pretend file system: { "/home/dana": ["src", ".config"], ... }. */
export function listFakeDir(tree, path, home) {
  const target = (path ?? home).replace(/\/+$/, '') || '/';
  const names = tree[target];
  if (!names) throw new Error(`cannot list ${target}: ENOENT`);
  const parent = target === '/' ? null : target.slice(0, target.lastIndexOf('/')) || '/';
  return { path: target, parent, entries: names.map((name) => ({ name, hidden: name.startsWith('.') })) };
}

/**
 * Carries out one runner command. Returns the result, or throws an Error whose message becomes
 * the command's `error`.
 * @param {object} machine { auth: AgentAuth, store: ConversationStore, listDir(path), version,
 *                           knows(kind) optional: false makes a kind unknown (an old runner) }
 */
export function runCommand(machine, kind, payload = {}) {
  if (machine.knows && !machine.knows(kind)) throw new Error(`unknown command kind: ${kind}`);
  switch (kind) {
    case 'harness_status':
      return machine.auth.status(payload.harness);
    case 'harness_login_start':
      return { url: machine.auth.start(payload.harness) };
    case 'harness_login_submit': {
      const r = machine.auth.submit(payload.code);
      return machine.auth.status(r.harness);
    }
    case 'harness_logout':
      machine.auth.logout(payload.harness);
      return machine.auth.status(payload.harness);
    case 'self_update':
      return machine.update ? machine.update() : { status: 'current', reason: `runner ${machine.version} is the newest version` };
    case 'list_dir':
      return machine.listDir(payload.path);
    case 'native_session_list':
      return machine.store.list(payload);
    case 'native_session_read':
      return machine.store.read(payload);
    default:
      throw new Error(`unknown command kind: ${kind}`);
  }
}
