// The HTTP plumbing of the simulated server: a route table, JSON bodies, bearer tokens, one log
// line per request, cross-origin headers (the page calls some endpoints with its own fetch), and
// server-sent event streams with keep-alive comments.
import { HttpError, bad, isObject } from './validate.mjs';

const MAX_BODY = 1 << 20;
const STATUS = Symbol('status');

/** A handler result with a status other than 200. */
export const withStatus = (status, body) => ({ [STATUS]: status, body });

/** A route: method, path pattern with {name} parts, handler, and who may call it. */
export function route(method, pattern, handler, { auth = 'user' } = {}) {
  const names = [];
  const rx = new RegExp(
    `^${pattern.replace(/[.*+?^$()|[\]\\]/g, '\\$&').replace(/\{(\w+)\}/g, (_, n) => (names.push(n), '([^/]+)'))}$`,
  );
  return { method, pattern, rx, names, handler, auth };
}

export function bearer(req) {
  const h = req.headers.authorization;
  if (h === undefined) return null;
  const m = /^Bearer (\S+)$/.exec(h);
  return m ? m[1] : '';
}

export async function readBody(req) {
  const chunks = [];
  let size = 0;
  for await (const c of req) {
    size += c.length;
    if (size > MAX_BODY) throw new HttpError(413, 'body larger than 1 MiB');
    chunks.push(c);
  }
  return Buffer.concat(chunks).toString('utf8');
}

/** The JSON object body of a request whose content type must say JSON. */
export async function jsonBody(req) {
  const type = req.headers['content-type'] ?? '';
  if (!/^application\/json\s*(;|$)/i.test(type)) {
    throw bad(`content-type must be application/json (got ${type ? JSON.stringify(type) : 'none'})`);
  }
  const text = await readBody(req);
  let value;
  try {
    value = JSON.parse(text);
  } catch (err) {
    throw bad(`body is not valid JSON: ${err.message}`);
  }
  if (!isObject(value)) throw bad('body must be a JSON object');
  return value;
}

export function sendJson(res, status, value, headers = {}) {
  const body = JSON.stringify(value);
  res.writeHead(status, { 'content-type': 'application/json; charset=utf-8', 'content-length': Buffer.byteLength(body), ...headers });
  res.end(body);
}

export function sendHtml(res, status, html) {
  res.writeHead(status, { 'content-type': 'text/html; charset=utf-8', 'content-length': Buffer.byteLength(html) });
  res.end(html);
}

export function requireAccept(req, type) {
  const accept = req.headers.accept ?? '';
  if (!accept.toLowerCase().includes(type)) throw bad(`accept header must include ${type} (got ${accept ? JSON.stringify(accept) : 'none'})`);
}

/**
 * Opens a server-sent event stream. `send(name, data)` writes one event, `comment(text)` a comment
 * block; a keep-alive comment goes out every keepAliveMs. `onClose` runs once, whoever closes.
 */
export function openStream(res, { keepAliveMs, onClose = () => {}, slow = false }) {
  res.writeHead(200, { 'content-type': 'text/event-stream; charset=utf-8', 'cache-control': 'no-cache', connection: 'keep-alive' });
  res.flushHeaders();
  let closed = false;
  const keepAlive = setInterval(() => stream.comment('keep-alive'), keepAliveMs);
  // A slow stream hands out what it writes a few bytes at a time, in order.
  let trickle = Promise.resolve();
  const write = (text) => {
    if (!slow) return res.write(text);
    const bytes = Buffer.from(text);
    trickle = trickle.then(async () => {
      for (let i = 0; i < bytes.length && !closed; i += 16) {
        res.write(bytes.subarray(i, i + 16));
        await new Promise((ok) => setTimeout(ok, 5));
      }
    });
  };
  const stream = {
    send(name, data) {
      if (!closed) write(`event: ${name}\ndata: ${JSON.stringify(data)}\n\n`);
    },
    comment(text) {
      if (!closed) write(`:${text}\n\n`);
    },
    /** Writes the first part of an event, then drops the connection, as a network cut would. */
    cut(name, data) {
      if (closed) return;
      const text = `event: ${name}\ndata: ${JSON.stringify(data)}\n\n`;
      res.write(text.slice(0, Math.floor(text.length / 2)), () => res.socket?.destroy());
    },
    close() {
      if (closed) return;
      closed = true;
      clearInterval(keepAlive);
      res.end();
      onClose();
    },
    get closed() {
      return closed;
    },
  };
  res.on('close', () => {
    if (!closed) {
      closed = true;
      clearInterval(keepAlive);
      onClose();
    }
  });
  return stream;
}

const corsHeaders = (req) => ({
  'access-control-allow-origin': req.headers.origin ?? '*',
  'access-control-allow-methods': 'GET, POST, PUT, OPTIONS',
  'access-control-allow-headers': 'authorization, content-type, accept',
  'access-control-max-age': '600',
  vary: 'origin',
});

/**
 * Builds the request listener. `resolveAuth(kind, token)` returns the caller for "user" and
 * "runner" routes, or null for a token it does not know. `faulted(method, path, network)` hears
 * of every request a network fault drops or leaves hanging.
 */
export function makeHandler({ routes, resolveAuth, log, network = () => 'ok', faulted = () => {} }) {
  return async (req, res) => {
    const started = Date.now();
    const url = new URL(req.url, 'http://sim.invalid');
    // A simulated outage touches the app's endpoints only: the control ones stay reachable.
    if (!url.pathname.startsWith('/__sim/')) {
      const state = network();
      if (state !== 'ok') faulted(req.method, url.pathname, state);
      if (state === 'down') {
        req.socket.destroy();
        return;
      }
      if (state === 'hang') return; // never answered; the socket stays open until the client gives up
    }
    const note = { who: '-', extra: '' };
    for (const [k, v] of Object.entries(corsHeaders(req))) res.setHeader(k, v);
    let logged = url.pathname === '/__sim/health'; // polled by scripts waiting for start-up: not worth a line
    const logLine = (tail = '') => {
      if (logged) return;
      logged = true;
      log(`${req.method} ${url.pathname}${url.search} ${res.statusCode} ${Date.now() - started}ms ${note.who}${note.extra}${tail}`);
    };
    res.on('finish', () => logLine());
    res.on('close', () => logLine(' (closed early)'));

    if (req.method === 'OPTIONS') {
      res.writeHead(204);
      res.end();
      return;
    }
    try {
      const matching = routes.filter((r) => r.rx.test(url.pathname));
      if (!matching.length) throw new HttpError(404, `no such endpoint: ${req.method} ${url.pathname}`);
      const r = matching.find((x) => x.method === req.method);
      if (!r) {
        res.setHeader('allow', [...new Set(matching.map((x) => x.method))].join(', '));
        throw new HttpError(405, `${req.method} is not allowed on ${url.pathname} (allowed: ${matching.map((x) => x.method).join(', ')})`);
      }
      const m = r.rx.exec(url.pathname);
      const params = Object.fromEntries(r.names.map((n, i) => [n, decodeURIComponent(m[i + 1])]));
      const ctx = { req, res, url, params, query: url.searchParams, note };
      if (r.auth !== 'none') {
        const t = bearer(req);
        if (t === null) throw new HttpError(401, 'missing authorization header (expected "Bearer <token>")');
        if (t === '') throw new HttpError(401, 'authorization header must be "Bearer <token>"');
        const who = resolveAuth(r.auth, t);
        if (!who) throw new HttpError(401, r.auth === 'runner' ? 'runner key not recognised' : 'token not recognised — sign in again');
        ctx[r.auth] = who;
        note.who = who.id;
      }
      const out = await r.handler(ctx);
      if (out !== undefined && !res.headersSent) {
        if (out && STATUS in out) sendJson(res, out[STATUS], out.body);
        else sendJson(res, 200, out);
      } else if (res.headersSent && !res.writableEnded) {
        logLine(' (stream open)');
      }
    } catch (err) {
      if (res.headersSent) {
        res.destroy(err);
        return;
      }
      if (err instanceof HttpError) {
        note.extra = ` — ${err.message}`;
        sendJson(res, err.status, { error: err.message, ...err.extra });
      } else {
        note.extra = ` — internal error: ${err.stack}`;
        sendJson(res, 500, { error: `simulator bug: ${err.message}` });
      }
    }
  };
}
