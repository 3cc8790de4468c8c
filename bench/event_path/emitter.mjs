// The runner of the event-path benchmark: reports online, claims a code job and an agent session,
// then carries out the commands the benchmark drops into $BENCH_CONTROL as files named
// cmd-<n>.json, one at a time, in order:
//   {"op":"burst","events":N}            N events as fast as the pipe takes them: job output
//                                        (7 in 10) and session events and partials (3 in 10)
//   {"op":"rate","perSecond":R,"seconds":S}  job output lines carrying the time they were written
//                                        ("t=<ms since the epoch>"), R a second in 10 ms batches
//   {"op":"soak","events":N,"perSecond":R}  N mixed events at R a second, while other code jobs
//                                        come and go (one claimed, streamed and finished every
//                                        50 000 events), so every cap of the page fills
// Each command's last event is job output reading "cmd <n> done". Before its first event it
// writes started-<n> (the time, ms since the epoch) into the same folder. Ends when its standard
// input closes, as a runner does.
import { existsSync, readFileSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';

const control = process.env.BENCH_CONTROL;
const JOB = 'bench-code';
const SESSION = 'bench-session';
const line = (event) => `${JSON.stringify(event)}\n`;

/** Writes `text`, waiting while the pipe is full. */
function write(text) {
  return process.stdout.write(text) ? Promise.resolve() : new Promise((ok) => process.stdout.once('drain', ok));
}

function mixed(i) {
  const r = i % 10;
  if (r < 7) return line({ type: 'job:output', id: JOB, chunk: `line ${i} of the build: compiling module ${i % 97}\n`, stream: r === 6 ? 'stderr' : 'stdout' });
  if (r < 9) return line({ type: 'session:partial', id: SESSION, partial: { kind: 'text', text: `Thinking about step ${i}` } });
  return line({ type: 'session:event', id: SESSION, event: { type: 'agent:text', payload: { text: `Step ${i} looked at.` } } });
}

async function burst(n, events) {
  const batch = 2000;
  for (let i = 0; i < events; i += batch) {
    let text = '';
    for (let k = i; k < Math.min(events, i + batch); k++) text += mixed(k);
    await write(text);
  }
  await write(line({ type: 'job:output', id: JOB, chunk: `cmd ${n} done\n`, stream: 'stdout' }));
}

async function rate(n, perSecond, seconds) {
  const start = Date.now();
  let sent = 0;
  const total = perSecond * seconds;
  while (sent < total) {
    const due = Math.min(total, Math.floor(((Date.now() - start) * perSecond) / 1000));
    let text = '';
    for (; sent < due; sent++) text += line({ type: 'job:output', id: JOB, chunk: `t=${Date.now()} #${sent}\n`, stream: 'stdout' });
    if (text) await write(text);
    await new Promise((ok) => setTimeout(ok, 10));
  }
  await write(line({ type: 'job:output', id: JOB, chunk: `cmd ${n} done\n`, stream: 'stdout' }));
}

async function soak(n, events, perSecond) {
  const start = Date.now();
  let sent = 0;
  let job = 0;
  while (sent < events) {
    const due = Math.min(events, Math.floor(((Date.now() - start) * perSecond) / 1000));
    let text = '';
    for (; sent < due; sent++) {
      const k = sent % 50000;
      const id = `soak-${job}`;
      if (k === 0) text += line({ type: 'job:claim', id, kind: 'code', payload: { task: `Soak job ${job}`, repo: 'acme/soak' } });
      if (k % 2 === 1) text += line({ type: 'job:output', id, chunk: `soak ${sent}: ${'x'.repeat(sent % 120)}\n`, stream: 'stdout' });
      else text += mixed(sent);
      if (k === 49999) text += line({ type: 'job:result', id, status: job % 3 === 0 ? 'failed' : 'succeeded' }), (job += 1);
    }
    if (text) await write(text);
    await new Promise((ok) => setTimeout(ok, 10));
  }
  await write(line({ type: 'job:output', id: JOB, chunk: `cmd ${n} done\n`, stream: 'stdout' }));
}

await write(
  line({ type: 'online', workDir: '/tmp', capabilities: {}, at: new Date().toISOString() }) +
    line({ type: 'heartbeat', ok: true, httpStatus: 200, at: new Date().toISOString() }) +
    line({ type: 'job:claim', id: JOB, kind: 'code', payload: { task: 'Build everything', repo: 'acme/app' } }) +
    line({ type: 'job:claim', id: SESSION, kind: 'session', payload: { task: 'Refactor billing' } }) +
    line({ type: 'session:event', id: SESSION, event: { type: 'session:started', payload: { sessionId: 'conv-bench', model: 'opus' } } }),
);

process.stdin.resume();
process.stdin.on('end', () => process.exit(0));

for (let n = 1; ; n++) {
  const file = join(control, `cmd-${n}.json`);
  while (!existsSync(file)) await new Promise((ok) => setTimeout(ok, 20));
  const cmd = JSON.parse(readFileSync(file, 'utf8'));
  writeFileSync(join(control, `started-${n}`), String(Date.now()));
  if (cmd.op === 'burst') await burst(n, cmd.events);
  else if (cmd.op === 'rate') await rate(n, cmd.perSecond, cmd.seconds);
  else if (cmd.op === 'soak') await soak(n, cmd.events, cmd.perSecond);
}
