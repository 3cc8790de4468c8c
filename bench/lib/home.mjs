// A benchmark's HOME for the app: enrolled with a server that is not there, so the app shows its
// workspace and everything measured is local.
import { writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { writeSettings } from '../../tests/e2e/lib/sim.mjs';

export const NO_SERVER = 'http://127.0.0.1:9';

export function enrollOffline(sandbox) {
  writeFileSync(join(sandbox.HOME, '.tarvel-runner.json'), JSON.stringify({ apiKey: 'bench', server: NO_SERVER, runnerId: 'r_bench', name: 'bench' }), { mode: 0o600 });
  writeSettings(sandbox, { serverUrl: NO_SERVER });
}
