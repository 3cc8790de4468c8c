// POST /graphql for exactly the texts the app sends: session defaults, conversation titles and the
// Inbox with its digest check and state conflicts. The texts below are written the way the app
// writes them, with line breaks and indentation, to show those carry no meaning.
import assert from 'node:assert/strict';
import { describe, test } from 'node:test';
import { startSim } from './lib/harness.mjs';

const ITEM = `version id kind state title summary priority
      source { type id } deepLink createdAt seenAt resolvedAt archivedAt
      delivery { state attempts }`;
const QUESTION = 'id status prompt options answer answeredAt expiresAt';
const APPROVAL = 'id status effectId effectDigest decidedBy { kind id } decidedAt expiresAt';
const EFFECT = 'id status action adapter risk resourceType resourceId argumentsJson digest';

const Q = {
  runners: 'query { runners { id sessionDefaults { model effort permissionMode } } }',
  defaults: (field) => `mutation($r:ID!,$v:String){ setRunnerSessionDefaults(runnerId:$r, ${field}:$v){ id sessionDefaults { model effort permissionMode } } }`,
  meta: 'query($ids: [ID!]!) { conversationMeta(ids: $ids) { id title archivedAt } }',
  inbox: `query($states: [String!]) {\n  inbox(limit: 50, states: $states) {\n    items { ${ITEM} }\n    nextCursor\n  }\n}`,
  question: `query($id: ID!) { question(id: $id) { ${QUESTION} } }`,
  approval: `query($id: ID!) { approval(id: $id) { approval { ${APPROVAL} } effect { ${EFFECT} } } }`,
  answer: `mutation($id: ID!, $answer: String!) {\n  answerQuestion(id: $id, answer: $answer) {\n    ok error question { ${QUESTION} } inboxItem { ${ITEM} }\n  }\n}`,
  decide: `mutation($id: ID!, $decision: String!, $digest: String!) {\n  decideApproval(id: $id, decision: $decision, expectedEffectDigest: $digest) {\n    ok error approval { ${APPROVAL} } inboxItem { ${ITEM} }\n  }\n}`,
  transition: `mutation($id: ID!, $transition: String!, $expectedState: String!) {\n  transitionInboxItem(id: $id, transition: $transition, expectedState: $expectedState) {\n    ok conflict error item { ${ITEM} }\n  }\n}`,
};
const ITEM_KEYS = ['version', 'id', 'kind', 'state', 'title', 'summary', 'priority', 'source', 'deepLink', 'createdAt', 'seenAt', 'resolvedAt', 'archivedAt', 'delivery'];

async function client(t, user = 'u_me') {
  const sim = await startSim(t);
  const token = await sim.token(user);
  const gql = async (query, variables = {}, tok = token) => sim.req('/graphql', { method: 'POST', token: tok, body: { query, variables } });
  const data = async (query, variables) => {
    const r = await gql(query, variables);
    assert.equal(r.status, 200, r.text);
    assert.equal(r.json.errors, undefined, r.text);
    return r.json.data;
  };
  return { sim, token, gql, data };
}

describe('GraphQL', () => {
  test('session defaults: read all runners, write one field at a time, null means inherit', async (t) => {
    const { gql, data } = await client(t);
    const before = (await data(Q.runners)).runners.find((r) => r.id === 'r_build');
    assert.deepEqual(before.sessionDefaults, { model: null, effort: 'high', permissionMode: null });
    const cases = [
      ['effort', 'low', { model: null, effort: 'low', permissionMode: null }],
      ['permissionMode', 'plan', { model: null, effort: 'low', permissionMode: 'plan' }],
      ['effort', null, { model: null, effort: null, permissionMode: 'plan' }],
      ['model', 'claude-opus-4', { model: 'claude-opus-4', effort: null, permissionMode: 'plan' }],
    ];
    for (const [field, v, expected] of cases) {
      const out = (await data(Q.defaults(field), { r: 'r_build', v })).setRunnerSessionDefaults;
      assert.deepEqual(out, { id: 'r_build', sessionDefaults: expected }, `${field} = ${v}`);
    }
    const refusals = [
      [Q.defaults('effort'), { r: 'r_build', v: 'extreme' }, /effort must be one of low, medium, high or null/],
      [Q.defaults('permissionMode'), { r: 'r_build', v: 'yolo' }, /permissionMode must be one of plan/],
      [Q.defaults('effort'), { r: 'r_dana', v: 'low' }, /only the owner of dana-laptop/],
      [Q.defaults('effort'), { r: 'r_nope', v: 'low' }, /no runner r_nope/],
    ];
    for (const [query, variables, message] of refusals) {
      const r = await gql(query, variables);
      assert.equal(r.status, 200, 'a refusal is an answer with errors, not a bad request');
      assert.equal(r.json.data, null);
      assert.match(r.json.errors[0].message, message);
    }
  });

  test('conversationMeta gives titles for the sessions it knows and leaves out the others, 500 ids at most', async (t) => {
    const { data, gql } = await client(t);
    const meta = (await data(Q.meta, { ids: ['s_live', 's_done', 's_unknown'] })).conversationMeta;
    assert.deepEqual(meta, [
      { id: 's_live', title: 'Flaky upload test', archivedAt: null },
      { id: 's_done', title: "Summarise yesterday's failures", archivedAt: null },
    ]);
    const ids = (n) => ['s_live', ...Array.from({ length: n - 1 }, (_, i) => `s_x${i}`)];
    assert.equal((await data(Q.meta, { ids: ids(500) })).conversationMeta.length, 1);
    const tooMany = await gql(Q.meta, { ids: ids(501) });
    assert.equal(tooMany.status, 400);
    assert.match(tooMany.json.errors[0].message, /conversationMeta: at most 500 ids/);
  });

  test('the Inbox lists unread and read items with exactly the requested fields, newest first', async (t) => {
    const { data, sim } = await client(t);
    const { items, nextCursor } = (await data(Q.inbox, { states: ['unread', 'read'] })).inbox;
    assert.deepEqual(items.map((i) => i.id), ['in_approval', 'in_question', 'in_outcome', 'in_read', 'in_expired']);
    assert.equal(nextCursor, null);
    for (const i of items) assert.deepEqual(Object.keys(i), ITEM_KEYS);
    assert.deepEqual(items[0].source, { type: 'approval', id: 'ap_1' });
    assert.deepEqual(items[0].delivery, { state: 'delivered', attempts: 1 });
    const dana = await sim.token('u_dana');
    const theirs = await sim.req('/graphql', { method: 'POST', token: dana, body: { query: Q.inbox, variables: { states: ['unread', 'read'] } } });
    assert.deepEqual(theirs.json.data.inbox.items, [], 'each user sees only their own items');
  });

  test('a question is answered once; an approval is decided only with the effect’s digest, once', async (t) => {
    const { data } = await client(t);
    const q = (await data(Q.question, { id: 'q_region' })).question;
    assert.deepEqual(q.options, ['eu-west-1', 'us-east-1']);
    assert.equal(q.status, 'open');
    assert.equal((await data(Q.question, { id: 'q_nope' })).question, null);

    const answered = (await data(Q.answer, { id: 'q_region', answer: 'eu-west-1' })).answerQuestion;
    assert.equal(answered.ok, true);
    assert.equal(answered.question.status, 'answered');
    assert.equal(answered.question.answer, 'eu-west-1');
    assert.equal(answered.inboxItem.id, 'in_question');
    assert.ok(answered.inboxItem.resolvedAt);
    assert.equal(answered.inboxItem.version, 2);
    const twice = (await data(Q.answer, { id: 'q_region', answer: 'us-east-1' })).answerQuestion;
    assert.equal(twice.ok, false);
    assert.match(twice.error, /already answered/);

    const { approval, effect } = (await data(Q.approval, { id: 'ap_1' })).approval;
    assert.equal(approval.status, 'pending');
    assert.equal(approval.effectDigest, effect.digest);
    assert.deepEqual(JSON.parse(effect.argumentsJson), { branch: 'fix/upload', force: false });
    const stale = (await data(Q.decide, { id: 'ap_1', decision: 'approved', digest: 'sha256:0000' })).decideApproval;
    assert.equal(stale.ok, false);
    assert.match(stale.error, /effect changed/);
    assert.equal(stale.approval.status, 'pending');
    const ok = (await data(Q.decide, { id: 'ap_1', decision: 'denied', digest: effect.digest })).decideApproval;
    assert.equal(ok.ok, true);
    assert.equal(ok.approval.status, 'denied');
    assert.deepEqual(ok.approval.decidedBy, { kind: 'user', id: 'u_me' });
    const again = (await data(Q.decide, { id: 'ap_1', decision: 'approved', digest: effect.digest })).decideApproval;
    assert.equal(again.ok, false);
    assert.match(again.error, /already denied/);
  });

  test('transitions carry the state the user saw; a different state is a conflict that returns the item', async (t) => {
    const { data } = await client(t);
    const seen = (await data(Q.transition, { id: 'in_outcome', transition: 'seen', expectedState: 'unread' })).transitionInboxItem;
    assert.equal(seen.ok, true);
    assert.equal(seen.item.state, 'read');
    assert.ok(seen.item.seenAt);
    const conflict = (await data(Q.transition, { id: 'in_outcome', transition: 'archived', expectedState: 'unread' })).transitionInboxItem;
    assert.deepEqual([conflict.ok, conflict.conflict], [false, true]);
    assert.equal(conflict.item.state, 'read');
    const archived = (await data(Q.transition, { id: 'in_outcome', transition: 'archived', expectedState: 'read' })).transitionInboxItem;
    assert.equal(archived.item.state, 'archived');
    const listed = (await data(Q.inbox, { states: ['unread', 'read'] })).inbox.items.map((i) => i.id);
    assert.equal(listed.includes('in_outcome'), false, 'archived items leave the list');
  });

  test('requests that are not what the app sends get a 400 with an error naming the problem; no token a 401', async (t) => {
    const { gql, sim } = await client(t);
    const cases = [
      [{ query: 'query { runners { id name } }', variables: {} }, /unknown query text/],
      [{ query: Q.inbox.replace('limit: 50', 'limit: 10'), variables: { states: ['unread'] } }, /unknown query text/],
      [{ query: Q.inbox }, /`variables` is required/],
      [{ query: Q.inbox, variables: {} }, /variables of inbox: `states` is required/],
      [{ query: Q.inbox, variables: { states: 'unread' } }, /`states` must be a list/],
      [{ query: Q.question, variables: { id: 'q_region', extra: 1 } }, /unknown field `extra`/],
      [{ query: Q.runners, variables: {}, operationName: 'x' }, /unknown field `operationName`/],
      [{ query: Q.transition, variables: { id: 'in_outcome', transition: 'deleted', expectedState: 'unread' } }, /`transition` must be "seen" or "archived"/],
      [{ query: Q.decide, variables: { id: 'ap_1', decision: 'allow', digest: 'x' } }, /`decision` must be "approved" or "denied"/],
    ];
    for (const [body, message] of cases) {
      const r = await sim.req('/graphql', { method: 'POST', token: (await sim.token()), body });
      assert.equal(r.status, 400, JSON.stringify(body).slice(0, 120));
      assert.match(r.json.errors[0].message, message);
    }
    const anonymous = await sim.req('/graphql', { method: 'POST', body: { query: Q.runners, variables: {} } });
    assert.equal(anonymous.status, 401);
    assert.equal((await gql(Q.runners, {}, 'ct_wrong')).status, 401);
  });
});
