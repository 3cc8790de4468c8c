#!/usr/bin/env node
// Runs the end-to-end journeys (tests/e2e/*.test.mjs) one file at a time under one Xvfb and
// closes with the line "e2e: N passed, N failed". Exit status 0 only when something ran and
// nothing failed. Arguments, if any, keep only the files whose names contain one of them.
import { run } from 'node:test';
import { spec } from 'node:test/reporters';
import { readdirSync } from 'node:fs';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';
import { startDisplay } from './lib/display.mjs';

const here = dirname(fileURLToPath(import.meta.url));
const filters = process.argv.slice(2);
const files = readdirSync(here)
  .filter((f) => f.endsWith('.test.mjs'))
  .filter((f) => filters.length === 0 || filters.some((x) => f.includes(x)))
  .sort()
  .map((f) => join(here, f));

const totalTimeoutMs = Number(process.env.TARVEL_E2E_TIMEOUT_MS || 20 * 60 * 1000);
const counts = { passed: 0, failed: 0, skipped: 0 };

function finish(extraFailures = 0) {
  const failed = counts.failed + extraFailures;
  if (counts.skipped) process.stdout.write(`e2e: ${counts.skipped} skipped\n`);
  process.stdout.write(`e2e: ${counts.passed} passed, ${failed} failed\n`);
  return failed > 0 || counts.passed === 0 ? 1 : 0;
}

if (files.length === 0) {
  process.stderr.write(`e2e: no test files matched in ${here}\n`);
  process.exitCode = finish();
} else {
  let display;
  try {
    display = await startDisplay();
  } catch (err) {
    process.stderr.write(`e2e: cannot start Xvfb: ${err.message}\n`);
    process.exit(finish(1));
  }
  process.env.TARVEL_E2E_DISPLAY = display.display;
  const watchdog = setTimeout(() => {
    process.stderr.write(`e2e: the whole run took longer than ${totalTimeoutMs} ms; stopping\n`);
    process.exit(finish(1));
  }, totalTimeoutMs);
  watchdog.unref();

  const stream = run({ files, concurrency: 1 });
  stream.on('test:pass', (data) => {
    if (data.details?.type === 'suite') return;
    if (data.skip !== undefined && data.skip !== false) counts.skipped++;
    else counts.passed++;
  });
  stream.on('test:fail', (data) => {
    if (data.details?.type === 'suite' && data.details?.error?.failureType !== 'hookFailed') return;
    counts.failed++;
  });
  const out = stream.compose(spec);
  out.on('data', (chunk) => process.stdout.write(chunk));
  await new Promise((resolve, reject) => {
    out.once('end', resolve);
    out.once('error', reject);
  });
  clearTimeout(watchdog);
  await display.stop();
  process.exitCode = finish();
}
