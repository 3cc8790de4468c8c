#!/usr/bin/env node
// Runs the packaging tests (tests/package/*.test.mjs) one file at a time and closes with the line
// "package: N passed, N failed". The packages are built first, once for all files; then the
// tests run in a network namespace of their own when one can be made, so the update server's
// fixed port (lib/packages.mjs) is free whatever else runs on this machine. Arguments, if any,
// keep only the files whose names contain one of them.
import { spawnSync } from 'node:child_process';
import { dirname } from 'node:path';
import { fileURLToPath } from 'node:url';
import { TestCount, testFiles } from '../../tools/run-test-files.mjs';
import { packages } from './lib/packages.mjs';

const here = dirname(fileURLToPath(import.meta.url));
const count = new TestCount('package');
const files = testFiles(here, process.argv.slice(2));

/** Runs this script again in a network namespace of its own; false when none can be made. */
function inOwnNetwork() {
  for (const flags of [['-n'], ['-r', '-n']]) {
    if (spawnSync('unshare', [...flags, 'true'], { stdio: 'ignore' }).status !== 0) continue;
    const again = spawnSync(
      'unshare',
      [...flags, '--', 'sh', '-c', 'ip link set lo up && exec "$@"', 'sh', process.execPath, ...process.argv.slice(1)],
      { stdio: 'inherit', env: { ...process.env, TARVEL_PACKAGE_NETNS: '1' } },
    );
    process.exitCode = again.status ?? 1;
    return true;
  }
  process.stderr.write('package: no network namespace here; the tests use the shared loopback\n');
  return false;
}

if (files.length === 0) {
  process.stderr.write(`package: no test files matched in ${here}\n`);
  process.exitCode = count.finish();
} else if (process.env.TARVEL_PACKAGE_NETNS) {
  await count.run(files, { concurrency: 1 });
  process.exitCode = count.finish();
} else {
  let built = false;
  try {
    const started = Date.now();
    packages();
    process.stdout.write(`package: packages built in ${Math.round((Date.now() - started) / 1000)} s\n`);
    built = true;
  } catch (err) {
    process.stderr.write(`package: ${err.message}\n`);
  }
  if (!built) {
    process.exitCode = count.finish(1);
  } else if (!inOwnNetwork()) {
    await count.run(files, { concurrency: 1 });
    process.exitCode = count.finish();
  }
}
