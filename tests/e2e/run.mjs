#!/usr/bin/env node
// Runs the end-to-end journeys (tests/e2e/*.test.mjs) one file at a time under one Xvfb and
// closes with the line "e2e: N passed, N failed". Exit status 0 only when something ran and
// nothing failed. Arguments, if any, keep only the files whose names contain one of them.
import { dirname } from 'node:path';
import { fileURLToPath } from 'node:url';
import { TestCount, testFiles } from '../../tools/run-test-files.mjs';
import { startDisplay } from './lib/display.mjs';

const here = dirname(fileURLToPath(import.meta.url));
const files = testFiles(here, process.argv.slice(2));
const totalTimeoutMs = Number(process.env.TARVEL_E2E_TIMEOUT_MS || 20 * 60 * 1000);
const count = new TestCount('e2e');

if (files.length === 0) {
  process.stderr.write(`e2e: no test files matched in ${here}\n`);
  process.exitCode = count.finish();
} else {
  let display;
  try {
    display = await startDisplay();
  } catch (err) {
    process.stderr.write(`e2e: cannot start Xvfb: ${err.message}\n`);
    process.exit(count.finish(1));
  }
  process.env.TARVEL_E2E_DISPLAY = display.display;
  const watchdog = setTimeout(() => {
    process.stderr.write(`e2e: the whole run took longer than ${totalTimeoutMs} ms; stopping\n`);
    process.exit(count.finish(1));
  }, totalTimeoutMs);
  watchdog.unref();

  await count.run(files, { concurrency: 1 });
  clearTimeout(watchdog);
  await display.stop();
  process.exitCode = count.finish();
}
