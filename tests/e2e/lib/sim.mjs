// The simulated Tarvel server for journeys: started on a free port of 127.0.0.1 with a scenario,
// with its control endpoints (/__sim/...) at hand.
import { spawnTracked, terminate, withTimeout } from './procs.mjs';
import { join } from 'node:path';
import { repoRoot } from './app.mjs';

/**
 * Starts the simulator with a named scenario, or with `scenarioFile` (a path) when given; resolves
 * with {url, control(path, body), stop(), log()}. With `quiet` false it logs every request, and
 * `requests(from)` lists them ("GET /api/sessions") from the index `mark()` gave, and
 * `operations(from)` the GraphQL operations among them ("inbox", "conversationMeta").
 */
export async function startSim({ scenario = 'basic', scenarioFile, timeScale = 0.05, quiet = true } = {}) {
  const world = scenarioFile === undefined ? ['--scenario', scenario] : ['--scenario-file', scenarioFile];
  const args = ['--port', '0', ...world, '--time-scale', String(timeScale), ...(quiet ? ['--quiet'] : [])];
  const child = spawnTracked(process.execPath, [join(repoRoot, 'tools', 'sim', 'server.mjs'), ...args], {});
  const line = await withTimeout(child.out.wait(/sim: listening on (http:\/\/127\.0\.0\.1:\d+)/, 15000), 16000, 'the simulator to listen');
  const url = /(http:\/\/127\.0\.0\.1:\d+)/.exec(line)[1];
  const sim = {
    url,
    async control(path, body) {
      const res = await fetch(`${url}/__sim/${path}`, body === undefined ? {} : { method: 'POST', headers: { 'content-type': 'application/json' }, body: JSON.stringify(body) });
      const text = await res.text();
      if (!res.ok) throw new Error(`simulator ${path}: ${res.status} ${text}`);
      return text ? JSON.parse(text) : null;
    },
    log: () => child.out.lines.concat(child.err.lines).join('\n'),
    mark: () => child.out.mark(),
    requests: (from = 0) =>
      child.out.lines.slice(from).flatMap((line) => {
        const m = /^\S+ ([A-Z]+) ([^?\s]+)\S* \d{3} /.exec(line);
        return m ? [`${m[1]} ${m[2]}`] : [];
      }),
    operations: (from = 0) =>
      child.out.lines.slice(from).flatMap((line) => {
        const m = /^\S+ POST \/graphql \d{3} .* op=(\S+)/.exec(line);
        return m ? [m[1]] : [];
      }),
    stop: () => terminate(child, 2000),
  };
  return sim;
}

export { writeSettings } from './app.mjs';
