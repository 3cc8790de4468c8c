// Small validators for request bodies and query strings. Every failure names the field and what
// was expected, so that a bug in the app shows up as a readable 400 rather than a silent default.

export class HttpError extends Error {
  /** @param {number} status @param {string} message @param {object} [extra] fields added to the JSON body */
  constructor(status, message, extra = {}) {
    super(message);
    this.status = status;
    this.extra = extra;
  }
}

export const bad = (message, extra) => new HttpError(400, message, extra);

export function describe(value) {
  if (value === undefined) return 'nothing';
  if (value === null) return 'null';
  if (Array.isArray(value)) return 'a list';
  if (typeof value === 'string') return JSON.stringify(value.length > 60 ? `${value.slice(0, 57)}...` : value);
  if (typeof value === 'object') return 'an object';
  return `${typeof value} ${JSON.stringify(value)}`;
}

export const isObject = (v) => v !== null && typeof v === 'object' && !Array.isArray(v);

/**
 * Checks an object against field rules and refuses unknown fields.
 * A rule is a function (value, name) → error text or null, or an object
 * { rule, required }. Missing optional fields are fine; present ones must pass.
 * @returns {object} the same object
 */
export function checkFields(where, obj, rules) {
  if (!isObject(obj)) throw bad(`${where} must be a JSON object (got ${describe(obj)})`);
  for (const key of Object.keys(obj)) {
    if (!(key in rules)) {
      throw bad(`${where}: unknown field \`${key}\` (expected only ${Object.keys(rules).map((k) => `\`${k}\``).join(', ') || 'no fields'})`);
    }
  }
  for (const [key, given] of Object.entries(rules)) {
    const { rule, required } = typeof given === 'function' ? { rule: given, required: false } : given;
    if (!(key in obj)) {
      if (required) throw bad(`${where}: \`${key}\` is required`);
      continue;
    }
    const problem = rule(obj[key], key);
    if (problem) throw bad(`${where}: \`${key}\` ${problem}`);
  }
  return obj;
}

export const req = (rule) => ({ rule, required: true });

// Rules: each returns an error text (without the field name) or null.
export const string = (v) => (typeof v === 'string' ? null : `must be a string (got ${describe(v)})`);
export const text = (v) => (typeof v === 'string' && v.trim() !== '' ? null : `must be a non-empty string (got ${describe(v)})`);
export const trimmedText = (v) => text(v) ?? (v === v.trim() ? null : `must be trimmed (got ${describe(v)})`);
export const bool = (v) => (typeof v === 'boolean' ? null : `must be true or false (got ${describe(v)})`);
export const exactlyTrue = (v) => (v === true ? null : `must be true when given — leave it out otherwise (got ${describe(v)})`);
export const object = (v) => (isObject(v) ? null : `must be a JSON object (got ${describe(v)})`);
export const any = () => null;
export const oneOf = (values) => (v) =>
  values.includes(v) ? null : `must be one of ${values.map((x) => JSON.stringify(x)).join(', ')} (got ${describe(v)})`;
export const nullable = (rule) => (v) => (v === null ? null : rule(v));
export const positiveInt = (v) => (Number.isInteger(v) && v > 0 ? null : `must be a positive whole number (got ${describe(v)})`);
export const listOf = (rule) => (v) => {
  if (!Array.isArray(v)) return `must be a list (got ${describe(v)})`;
  for (let i = 0; i < v.length; i++) {
    const p = rule(v[i]);
    if (p) return `[${i}] ${p}`;
  }
  return null;
};
export const stringMap = (v) => {
  if (!isObject(v)) return `must be a JSON object of texts (got ${describe(v)})`;
  for (const [k, x] of Object.entries(v)) if (typeof x !== 'string') return `["${k}"] must be a string (got ${describe(x)})`;
  return null;
};

/**
 * Reads query parameters by rule. `rules` maps name → { parse: 'int', min, max, required }.
 * Unknown parameters are refused too.
 */
export function checkQuery(where, params, rules) {
  const out = {};
  for (const key of params.keys()) {
    if (!(key in rules)) throw bad(`${where}: unknown query parameter \`${key}\``);
    if (params.getAll(key).length > 1) throw bad(`${where}: query parameter \`${key}\` given more than once`);
  }
  for (const [key, r] of Object.entries(rules)) {
    const raw = params.get(key);
    if (raw === null) {
      if (r.required) throw bad(`${where}: query parameter \`${key}\` is required`);
      continue;
    }
    if (r.parse === 'int') {
      if (!/^\d+$/.test(raw)) throw bad(`${where}: query parameter \`${key}\` must be a whole number (got ${describe(raw)})`);
      const n = Number(raw);
      if (r.min !== undefined && n < r.min) throw bad(`${where}: \`${key}\` must be at least ${r.min} (got ${n})`);
      if (r.max !== undefined && n > r.max) throw bad(`${where}: \`${key}\` must be at most ${r.max} (got ${n})`);
      out[key] = n;
    } else {
      if (r.nonEmpty && raw === '') throw bad(`${where}: query parameter \`${key}\` must not be empty`);
      out[key] = raw;
    }
  }
  return out;
}
