// A private session bus per app: the app is single-instance on its bus, so sharing one would make
// a second app hand over to the first.
import { spawnTracked, terminate, withTimeout } from './procs.mjs';

export async function startSessionBus(env = process.env) {
  const child = spawnTracked('dbus-daemon', ['--session', '--nofork', '--nopidfile', '--print-address=1'], { env });
  const address = await withTimeout(
    Promise.race([
      child.out.wait(/^unix:/, 15000),
      child.exited.then((info) => {
        throw new Error(`dbus-daemon ended: ${JSON.stringify(info)}\n${child.err.lines.join('\n')}`);
      }),
    ]),
    15000,
    'dbus-daemon address',
  );
  return { address: address.trim(), child, stop: () => terminate(child) };
}
