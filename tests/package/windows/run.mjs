#!/usr/bin/env node
// Runs the Windows installer tests (tests/package/windows/*.test.mjs) and closes with the line
// "package-windows: N passed, N failed". The installer is built first, once for all files; the
// tests that run it need Wine, which runs x86-64 Windows programs only on an x86-64 machine.
// Arguments, if any, keep only the files whose names contain one of them.
import { dirname } from 'node:path';
import { fileURLToPath } from 'node:url';
import { TestCount, testFiles } from '../../../tools/run-test-files.mjs';
import { installer } from './lib/installer.mjs';

const here = dirname(fileURLToPath(import.meta.url));
const count = new TestCount('package-windows');
const files = testFiles(here, process.argv.slice(2));

if (files.length === 0) {
  process.stderr.write(`package-windows: no test files matched in ${here}\n`);
  process.exitCode = count.finish();
} else {
  let built = false;
  try {
    const started = Date.now();
    installer();
    process.stdout.write(`package-windows: installer built in ${Math.round((Date.now() - started) / 1000)} s\n`);
    built = true;
  } catch (err) {
    process.stderr.write(`package-windows: ${err.message}\n`);
  }
  if (built) await count.run(files, { concurrency: 1 });
  process.exitCode = count.finish(built ? 0 : 1);
}
