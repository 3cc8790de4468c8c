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

/** The key of a web element reference in W3C WebDriver answers. */
const ELEMENT_KEY = 'element-6066-11e4-a52e-4f735466cecf';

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

  /** Switch To Frame: `id` is a frame's index in the current browsing context, null the top one. */
  switchToFrame(id) {
    return this.request('POST', this.s('/frame'), { id });
  }

  /** The reference of the first element matching the CSS `selector`. */
  async findElement(selector) {
    const value = await this.request('POST', this.s('/element'), { using: 'css selector', value: selector });
    const ref = value && value[ELEMENT_KEY];
    if (typeof ref !== 'string') throw new WebDriverError(`POST /element ${selector}`, 200, value);
    return ref;
  }

  /** Element Click: scrolls the element into view and clicks its centre with synthesised input. */
  click(ref) {
    return this.request('POST', this.s(`/element/${encodeURIComponent(ref)}/click`), {});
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
