// A minimal W3C WebDriver client over Node's fetch, for WebKitWebDriver in attach mode.

export class WebDriverError extends Error {
  constructor(what, status, value) {
    const error = value && typeof value === 'object' ? value.error : undefined;
    const message = value && typeof value === 'object' ? value.message : JSON.stringify(value);
    super(`${what}: ${error ?? `HTTP ${status}`}: ${message}`);
    this.status = status;
    this.error = error;
    this.remoteMessage = message;
  }
}

/** Turns a function or a function body into the body that W3C execute expects. */
export function scriptBody(script) {
  if (typeof script === 'function') return `return (${script.toString()}).apply(null, arguments);`;
  if (typeof script !== 'string') throw new TypeError('script must be a function or a function body string');
  return script;
}

export class WebDriver {
  constructor(port, { host = '127.0.0.1', requestTimeoutMs = 30000 } = {}) {
    this.base = `http://${host}:${port}`;
    this.requestTimeoutMs = requestTimeoutMs;
    this.sessionId = null;
  }

  async request(method, path, body, timeoutMs = this.requestTimeoutMs) {
    const what = `${method} ${path}`;
    const res = await fetch(this.base + path, {
      method,
      headers: body === undefined ? {} : { 'content-type': 'application/json; charset=utf-8' },
      body: body === undefined ? undefined : JSON.stringify(body),
      signal: AbortSignal.timeout(timeoutMs),
    });
    const text = await res.text();
    let parsed;
    try {
      parsed = text ? JSON.parse(text) : {};
    } catch (err) {
      throw new WebDriverError(what, res.status, `unparsable reply (${err.message}): ${text.slice(0, 200)}`);
    }
    const value = parsed.value;
    if (!res.ok || (value && typeof value === 'object' && typeof value.error === 'string')) {
      throw new WebDriverError(what, res.status, value);
    }
    return value;
  }

  async ready() {
    const value = await this.request('GET', '/status', undefined, 2000);
    return Boolean(value && value.ready);
  }

  async createSession(capabilities, timeoutMs) {
    const value = await this.request('POST', '/session', { capabilities }, timeoutMs);
    if (!value || typeof value.sessionId !== 'string') throw new WebDriverError('POST /session', 200, value);
    this.sessionId = value.sessionId;
    return value;
  }

  s(path) {
    if (!this.sessionId) throw new Error('no WebDriver session');
    return `/session/${this.sessionId}${path}`;
  }

  setTimeouts(timeouts) {
    return this.request('POST', this.s('/timeouts'), timeouts);
  }

  execute(script, args = [], timeoutMs) {
    return this.request('POST', this.s('/execute/sync'), { script: scriptBody(script), args }, timeoutMs);
  }

  executeAsync(script, args = [], timeoutMs) {
    return this.request('POST', this.s('/execute/async'), { script: scriptBody(script), args }, timeoutMs);
  }

  screenshot() {
    return this.request('GET', this.s('/screenshot'));
  }

  async deleteSession(timeoutMs = 3000) {
    if (!this.sessionId) return;
    const path = this.s('');
    this.sessionId = null;
    await this.request('DELETE', path, undefined, timeoutMs);
  }
}
