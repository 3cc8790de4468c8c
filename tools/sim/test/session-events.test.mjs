// Reading a session's events: pages after a sequence number, and the live event stream with its
// "open", "events", "partial" and "end" events and keep-alive comments.
import assert from 'node:assert/strict';
import { describe, test } from 'node:test';
import { eventually, readStream, startSim } from './lib/harness.mjs';

const many = (n, from = 0) => Array.from({ length: n }, (_, i) => ({ type: 'agent:text', payload: { text: `line ${from + i + 1}` } }));

describe('session events', () => {
  test('pages hold the events after afterSeq, in order, at most `limit` of them', async (t) => {
    const sim = await startSim(t);
    const token = await sim.token();
    await sim.control('inject', { sessionId: 's_done', events: many(600) });
    const total = 3 + 600;
    const page = async (afterSeq, limit) => (await sim.req(`/api/sessions/s_done/events?afterSeq=${afterSeq}&limit=${limit}`, { token })).json.events;
    const cases = [
      { afterSeq: 0, limit: 500, seqs: [1, 500] },
      { afterSeq: 500, limit: 500, seqs: [501, total] },
      { afterSeq: 1, limit: 2, seqs: [2, 3] },
      { afterSeq: total, limit: 500, seqs: null },
    ];
    for (const c of cases) {
      const events = await page(c.afterSeq, c.limit);
      if (c.seqs === null) {
        assert.deepEqual(events, []);
        continue;
      }
      assert.equal(events[0].seq, c.seqs[0], `first after ${c.afterSeq}`);
      assert.equal(events.at(-1).seq, c.seqs[1], `last after ${c.afterSeq}`);
      assert.ok(events.every((e, i) => i === 0 || e.seq === events[i - 1].seq + 1), 'ascending without gaps');
    }
    const one = (await page(1, 1))[0];
    assert.deepEqual(Object.keys(one), ['seq', 'type', 'at', 'payload']);
    assert.deepEqual([one.type, one.payload], ['agent:text', { text: 'Three failures, all in the upload suite.' }]);
  });

  test('the query is checked: afterSeq and limit (1 to 500) are required whole numbers', async (t) => {
    const sim = await startSim(t);
    const token = await sim.token();
    const cases = [
      ['limit=500', /`afterSeq` is required/],
      ['afterSeq=0', /`limit` is required/],
      ['afterSeq=-1&limit=500', /`afterSeq` must be a whole number/],
      ['afterSeq=abc&limit=500', /`afterSeq` must be a whole number/],
      ['afterSeq=0&limit=501', /`limit` must be at most 500/],
      ['afterSeq=0&limit=0', /`limit` must be at least 1/],
      ['afterSeq=0&limit=500&since=3', /unknown query parameter `since`/],
    ];
    for (const [q, message] of cases) {
      const r = await sim.req(`/api/sessions/s_done/events?${q}`, { token });
      assert.equal(r.status, 400, q);
      assert.match(r.json.error, message);
    }
    assert.equal((await sim.req('/api/sessions/s_nope/events?afterSeq=0&limit=500', { token })).status, 404);
    assert.equal((await sim.req('/api/sessions/s_done/events?afterSeq=0&limit=500')).status, 401);
  });

  test('the stream opens, sends what came after afterSeq, then live events and partials, with keep-alives', async (t) => {
    const sim = await startSim(t, { keepAliveMs: 100 });
    const token = await sim.token();
    await sim.control('inject', { sessionId: 's_dana', events: many(3) });
    const s = await readStream(t, `${sim.url}/api/sessions/s_dana/stream?afterSeq=3`, { token });
    assert.equal(s.status, 200);
    assert.match(s.headers.get('content-type'), /^text\/event-stream/);
    await s.waitFor((e) => e.name === 'events');
    assert.equal(s.events[0].name, 'open');
    const backlog = s.events.filter((e) => e.name === 'events').flatMap((e) => e.data.events);
    assert.deepEqual(backlog.map((e) => e.seq), [4, 5], 'only the events after seq 3');

    await sim.control('inject', { sessionId: 's_dana', partial: { kind: 'text', text: 'Working on i' } });
    const partial = await s.waitFor((e) => e.name === 'partial');
    assert.deepEqual(partial.data, { partial: { kind: 'text', text: 'Working on i' } });
    await sim.control('inject', { sessionId: 's_dana', events: [{ type: 'agent:text', payload: { text: 'Working on it.' } }] });
    const live = await s.waitFor((e) => e.name === 'events' && e.data.events[0].seq === 6);
    assert.equal(live.data.events[0].payload.text, 'Working on it.');
    await eventually(() => s.comments.length >= 2 || undefined, { what: 'two keep-alive comments' });
    assert.ok(s.comments.every((c) => c === 'keep-alive'));
  });

  test('the stream says "end" and closes when the session ends, and at once for an ended session', async (t) => {
    const sim = await startSim(t);
    const token = await sim.token();
    const done = await readStream(t, `${sim.url}/api/sessions/s_done/stream?afterSeq=0`, { token });
    await eventually(() => done.ended || undefined, { what: 'the stream of an ended session to close' });
    assert.deepEqual(done.events.map((e) => e.name), ['open', 'events', 'end']);
    assert.deepEqual(done.events[2].data, { status: 'succeeded' });

    const live = await readStream(t, `${sim.url}/api/sessions/s_live/stream?afterSeq=0`, { token });
    await live.waitFor((e) => e.name === 'open');
    const closed = await sim.req('/api/sessions/s_live/close', { method: 'POST', token, body: {} });
    assert.equal(closed.status, 200);
    const end = await live.waitFor((e) => e.name === 'end');
    assert.deepEqual(end.data, { status: 'succeeded' });
    await eventually(() => live.ended || undefined, { what: 'the stream to close after "end"' });
    const types = live.events.filter((e) => e.name === 'events').flatMap((e) => e.data.events.map((x) => x.type));
    assert.deepEqual(types.slice(-2), ['session:closing', 'session:closed']);
  });

  test('the stream needs the accept header and a token; faults make it answer 500 and the list 401', async (t) => {
    const sim = await startSim(t);
    const token = await sim.token();
    const noAccept = await readStream(t, `${sim.url}/api/sessions/s_live/stream?afterSeq=0`, { token, headers: {} });
    assert.equal(noAccept.status, 400);
    assert.match(JSON.parse(noAccept.text).error, /accept header must include text\/event-stream/);
    assert.equal((await readStream(t, `${sim.url}/api/sessions/s_live/stream?afterSeq=0`)).status, 401);
    assert.equal((await readStream(t, `${sim.url}/api/sessions/s_live/stream`, { token })).status, 400, 'afterSeq is required');

    await sim.control('faults', { stream: '500', sessions: '401' });
    assert.equal((await readStream(t, `${sim.url}/api/sessions/s_live/stream?afterSeq=0`, { token })).status, 500);
    assert.equal((await sim.req('/api/sessions', { token })).status, 401);
    await sim.control('faults', { stream: 'ok', sessions: 'ok' });
    assert.equal((await sim.req('/api/sessions', { token })).status, 200);
  });

  test('a cut stream ends inside an event; a slow one brings every event whole, a few bytes at a time', async (t) => {
    const sim = await startSim(t);
    const token = await sim.token();
    await sim.control('faults', { stream: 'cut' });
    const cut = await readStream(t, `${sim.url}/api/sessions/s_live/stream?afterSeq=0`, { token });
    await eventually(() => cut.ended, { what: 'the cut stream to end' });
    assert.deepEqual(cut.events.map((e) => e.name), ['open'], 'the half event is never whole');

    await sim.control('faults', { stream: 'slow' });
    const slow = await readStream(t, `${sim.url}/api/sessions/s_live/stream?afterSeq=0`, { token });
    const events = await slow.waitFor((e) => e.name === 'events', { what: 'the backlog' });
    assert.ok(events.data.events.length > 0);
    slow.close();
  });

  test('the network faults: "down" drops the app\'s connections at once, "hang" never answers, the control endpoints still work', async (t) => {
    const sim = await startSim(t);
    const token = await sim.token();
    const live = await readStream(t, `${sim.url}/api/sessions/s_live/stream?afterSeq=0`, { token });
    await live.waitFor((e) => e.name === 'open', { what: 'the stream to open' });
    await sim.control('faults', { network: 'down' });
    await eventually(() => live.ended, { what: 'the open stream to be dropped' });
    await assert.rejects(sim.req('/api/sessions', { token }), /fetch failed/);

    await sim.control('faults', { network: 'hang' });
    const hung = await Promise.race([
      sim.req('/api/sessions', { token, signal: AbortSignal.timeout(500) }).then(() => 'answered', (e) => e.name),
      new Promise((ok) => setTimeout(() => ok('still waiting'), 1000)),
    ]);
    assert.equal(hung, 'TimeoutError');
    assert.equal((await sim.control('health')).ok, true);
    await sim.control('faults', { network: 'ok' });
    assert.equal((await sim.req('/api/sessions', { token })).status, 200);
    // Each request a fault took is noted, and nothing else: not the control ones, not the
    // stream that was already open, not the request answered once the network was back.
    const { requests } = await sim.control('faulted');
    assert.deepEqual(requests.map(({ method, path, network }) => ({ method, path, network })), [
      { method: 'GET', path: '/api/sessions', network: 'down' },
      { method: 'GET', path: '/api/sessions', network: 'hang' },
    ]);
    assert.ok(requests.every((r) => !Number.isNaN(Date.parse(r.at))), JSON.stringify(requests));
  });

  test('the test-only redirect answers the status and Location asked for, and checks its query', async (t) => {
    const sim = await startSim(t);
    const to = 'http://127.0.0.2:9/x?y=1';
    const moved = await sim.req(`/__sim/redirect?${new URLSearchParams({ to, status: '307' })}`);
    assert.equal(moved.status, 307);
    assert.equal(moved.headers.get('location'), to);
    assert.equal(moved.text, '');
    assert.equal((await sim.req('/__sim/redirect?to=%2Fapi%2Fsessions')).status, 302, 'found, by default');
    for (const query of ['', 'to=', 'to=%2F&status=200', 'to=%2F&code=302']) {
      assert.equal((await sim.req(`/__sim/redirect?${query}`)).status, 400, query);
    }
  });
});
