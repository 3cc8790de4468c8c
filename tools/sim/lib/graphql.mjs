// POST /graphql. The simulator knows exactly the query and mutation texts the page sends; any
// other text is refused with a 400 that quotes it. Texts are compared after removing white space
// that carries no meaning (runs of blanks and line breaks, and blanks next to punctuation).
import { HttpError, bad, checkFields, describe, isObject, listOf, nullable, req, string, text } from './validate.mjs';
import { APPROVAL_DECISIONS, INBOX_TRANSITIONS, SESSION_DEFAULT_FIELDS } from './vocab.mjs';

export const ITEM = 'version id kind state title summary priority source { type id } deepLink createdAt seenAt resolvedAt archivedAt delivery { state attempts }';
export const QUESTION = 'id status prompt options answer answeredAt expiresAt';
export const APPROVAL = 'id status effectId effectDigest decidedBy { kind id } decidedAt expiresAt';
export const EFFECT = 'id status action adapter risk resourceType resourceId argumentsJson digest';

export const canonical = (q) => q.replace(/\s+/g, ' ').replace(/ ?([{}()[\]:,!=$]) ?/g, '$1').trim();

const defaultsMutation = (field) =>
  `mutation($r:ID!,$v:String){ setRunnerSessionDefaults(runnerId:$r, ${field}:$v){ id sessionDefaults { model effort permissionMode } } }`;

/** The texts the page sends, by operation. */
export const TEXTS = {
  runners: 'query { runners { id sessionDefaults { model effort permissionMode } } }',
  ...Object.fromEntries(Object.keys(SESSION_DEFAULT_FIELDS).map((f) => [`setRunnerSessionDefaults.${f}`, defaultsMutation(f)])),
  conversationMeta: 'query($ids: [ID!]!) { conversationMeta(ids: $ids) { id title archivedAt } }',
  inbox: `query($states: [String!]) { inbox(limit: 50, states: $states) { items { ${ITEM} } nextCursor } }`,
  question: `query($id: ID!) { question(id: $id) { ${QUESTION} } }`,
  approval: `query($id: ID!) { approval(id: $id) { approval { ${APPROVAL} } effect { ${EFFECT} } } }`,
  answerQuestion: `mutation($id: ID!, $answer: String!) { answerQuestion(id: $id, answer: $answer) { ok error question { ${QUESTION} } inboxItem { ${ITEM} } } }`,
  decideApproval: `mutation($id: ID!, $decision: String!, $digest: String!) { decideApproval(id: $id, decision: $decision, expectedEffectDigest: $digest) { ok error approval { ${APPROVAL} } inboxItem { ${ITEM} } } }`,
  transitionInboxItem: `mutation($id: ID!, $transition: String!, $expectedState: String!) { transitionInboxItem(id: $id, transition: $transition, expectedState: $expectedState) { ok conflict error item { ${ITEM} } } }`,
};

const BY_TEXT = new Map(Object.entries(TEXTS).map(([name, t]) => [canonical(t), name]));

/** The operation a query text is (a key of TEXTS), or undefined for a text the page never sends. */
export const operationOf = (query) => (typeof query === 'string' ? BY_TEXT.get(canonical(query)) : undefined);

// Records as the requested field lists give them.
const item = (i) => i && {
  version: i.version, id: i.id, kind: i.kind, state: i.state, title: i.title, summary: i.summary, priority: i.priority,
  source: { type: i.source.type, id: i.source.id }, deepLink: i.deepLink, createdAt: i.createdAt, seenAt: i.seenAt,
  resolvedAt: i.resolvedAt, archivedAt: i.archivedAt, delivery: { state: i.delivery.state, attempts: i.delivery.attempts },
};
const question = (q) => q && { id: q.id, status: q.status, prompt: q.prompt, options: q.options, answer: q.answer, answeredAt: q.answeredAt, expiresAt: q.expiresAt };
const approval = (a) => a && { id: a.id, status: a.status, effectId: a.effectId, effectDigest: a.effectDigest, decidedBy: a.decidedBy, decidedAt: a.decidedAt, expiresAt: a.expiresAt };
const effect = (e) => e && { id: e.id, status: e.status, action: e.action, adapter: e.adapter, risk: e.risk, resourceType: e.resourceType, resourceId: e.resourceId, argumentsJson: e.argumentsJson, digest: e.digest };

const id = req(text);
const VARS = {
  runners: {},
  conversationMeta: { ids: req(listOf(text)) },
  inbox: { states: req(nullable(listOf(string))) },
  question: { id },
  approval: { id },
  answerQuestion: { id, answer: req(text) },
  decideApproval: { id, decision: req(text), digest: req(string) },
  transitionInboxItem: { id, transition: req(text), expectedState: req(text) },
};
for (const f of Object.keys(SESSION_DEFAULT_FIELDS)) VARS[`setRunnerSessionDefaults.${f}`] = { r: req(text), v: req(nullable(string)) };

/** A GraphQL answer with errors and no data, status 200 (a refusal, not a malformed request). */
const refused = (message) => ({ errors: [{ message }], data: null });

export function graphql(world, user, body) {
  checkFields('body', body, { query: req(string), variables: req((v) => (isObject(v) ? null : `must be a JSON object (got ${describe(v)})`)) });
  const name = operationOf(body.query);
  if (!name) {
    throw bad(`unknown query text — the simulator answers only the texts the app sends; got: ${canonical(body.query).slice(0, 160)}`);
  }
  const v = checkFields(`variables of ${name}`, body.variables, VARS[name]);
  const now = new Date().toISOString();
  const inbox = world.inbox;
  const own = (x) => x && x.owner === user.id;

  if (name === 'runners') {
    return { data: { runners: [...world.runners.values()].map((r) => ({ id: r.id, sessionDefaults: { ...r.sessionDefaults } })) } };
  }

  if (name.startsWith('setRunnerSessionDefaults.')) {
    const field = name.split('.')[1];
    const r = world.runners.get(v.r);
    if (!r) return refused(`no runner ${v.r}`);
    if (r.owner !== user.id) return refused(`only the owner of ${r.name} can change its session defaults`);
    const allowed = SESSION_DEFAULT_FIELDS[field];
    if (v.v !== null && allowed && !allowed.includes(v.v)) return refused(`${field} must be one of ${allowed.join(', ')} or null (got ${JSON.stringify(v.v)})`);
    r.sessionDefaults[field] = v.v;
    world.record('sessionDefaults', { runnerId: r.id, field, value: v.v });
    return { data: { setRunnerSessionDefaults: { id: r.id, sessionDefaults: { ...r.sessionDefaults } } } };
  }

  if (name === 'conversationMeta') {
    if (v.ids.length > 500) throw bad('variables of conversationMeta: at most 500 ids');
    const out = [];
    for (const sid of v.ids) {
      const job = world.jobs.get(sid);
      if (job && job.kind === 'session' && world.access(job, user).read) out.push({ id: job.id, title: job.title ?? titleOf(job.payload.task), archivedAt: job.archivedAt });
    }
    return { data: { conversationMeta: out } };
  }

  if (name === 'inbox') {
    const items = [...inbox.items.values()]
      .filter((i) => own(i) && (v.states === null || v.states.includes(i.state)))
      .sort((a, b) => (a.createdAt < b.createdAt ? 1 : -1));
    return { data: { inbox: { items: items.slice(0, 50).map(item), nextCursor: items.length > 50 ? items[50].id : null } } };
  }

  if (name === 'question') {
    const q = inbox.questions.get(v.id);
    return { data: { question: own(q) ? question(q) : null } };
  }

  if (name === 'approval') {
    const a = inbox.approvals.get(v.id);
    if (!own(a)) return { data: { approval: null } };
    return { data: { approval: { approval: approval(a), effect: effect(inbox.effects.get(a.effectId)) } } };
  }

  if (name === 'answerQuestion') {
    const q = inbox.questions.get(v.id);
    world.record('inboxAnswer', { questionId: v.id, answer: v.answer });
    if (!own(q)) return { data: { answerQuestion: { ok: false, error: `no question ${v.id} for you`, question: null, inboxItem: null } } };
    if (q.status !== 'open') return { data: { answerQuestion: { ok: false, error: `this question is already ${q.status}`, question: question(q), inboxItem: item(inbox.items.get(q.itemId)) } } };
    Object.assign(q, { status: 'answered', answer: v.answer, answeredAt: now });
    const it = inbox.items.get(q.itemId);
    world.touchItem(it, { state: it.state === 'unread' ? 'read' : it.state, seenAt: it.seenAt ?? now, resolvedAt: now });
    return { data: { answerQuestion: { ok: true, error: null, question: question(q), inboxItem: item(it) } } };
  }

  if (name === 'decideApproval') {
    const decision = APPROVAL_DECISIONS[v.decision];
    if (!decision) throw bad(`variables of decideApproval: \`decision\` must be "approved" or "denied" (got ${describe(v.decision)})`);
    const a = inbox.approvals.get(v.id);
    world.record('approvalDecision', { approvalId: v.id, decision: v.decision, digest: v.digest });
    const fail = (error) => ({ data: { decideApproval: { ok: false, error, approval: approval(a), inboxItem: a ? item(inbox.items.get(a.itemId)) : null } } });
    if (!own(a)) return { data: { decideApproval: { ok: false, error: `no approval ${v.id} for you`, approval: null, inboxItem: null } } };
    if (a.status !== 'pending') return fail(`this approval is already ${a.status}`);
    if (v.digest !== a.effectDigest) return fail('the effect changed since you looked at it — reload it and decide again');
    Object.assign(a, { status: decision, decidedBy: { kind: 'user', id: user.id }, decidedAt: now });
    inbox.effects.get(a.effectId).status = decision === 'approved' ? 'approved' : 'rejected';
    const it = inbox.items.get(a.itemId);
    world.touchItem(it, { state: it.state === 'unread' ? 'read' : it.state, seenAt: it.seenAt ?? now, resolvedAt: now });
    return { data: { decideApproval: { ok: true, error: null, approval: approval(a), inboxItem: item(it) } } };
  }

  if (name === 'transitionInboxItem') {
    const target = INBOX_TRANSITIONS[v.transition];
    if (!target) throw bad(`variables of transitionInboxItem: \`transition\` must be "seen" or "archived" (got ${describe(v.transition)})`);
    const it = inbox.items.get(v.id);
    world.record('inboxTransition', { itemId: v.id, transition: v.transition, expectedState: v.expectedState });
    if (!own(it)) return { data: { transitionInboxItem: { ok: false, conflict: false, error: `no Inbox item ${v.id} for you`, item: null } } };
    if (it.state !== v.expectedState) return { data: { transitionInboxItem: { ok: false, conflict: true, error: `the item is ${it.state} now, not ${v.expectedState}`, item: item(it) } } };
    if (target === 'read') world.touchItem(it, { state: it.state === 'unread' ? 'read' : it.state, seenAt: it.seenAt ?? now });
    else world.touchItem(it, { state: 'archived', archivedAt: now, seenAt: it.seenAt ?? now });
    return { data: { transitionInboxItem: { ok: true, conflict: false, error: null, item: item(it) } } };
  }

  throw new HttpError(500, `no handler for ${name}`);
}

/** The server's title for a conversation: the task's first line, shortened. */
export function titleOf(task) {
  const first = String(task ?? '').split('\n')[0].trim();
  return first.length > 60 ? `${first.slice(0, 57)}…` : first;
}
