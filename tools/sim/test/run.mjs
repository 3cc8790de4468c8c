#!/usr/bin/env node
// Runs the simulator's protocol tests (tools/sim/test/*.test.mjs) and closes with the line
// "sim: N passed, N failed". Exit status 0 only when something ran and nothing failed.
// Arguments, if any, keep only the files whose names contain one of them.
import { readdirSync } from 'node:fs';
import { availableParallelism } from 'node:os';
import { dirname, join } from 'node:path';
import { run } from 'node:test';
import { spec as specReporter } from 'node:test/reporters';
import { fileURLToPath } from 'node:url';

const here = dirname(fileURLToPath(import.meta.url));
const filters = process.argv.slice(2);
const files = readdirSync(here)
  .filter((f) => f.endsWith('.test.mjs'))
  .filter((f) => filters.length === 0 || filters.some((x) => f.includes(x)))
  .sort()
  .map((f) => join(here, f));

const counts = { passed: 0, failed: 0 };
const finish = () => {
  process.stdout.write(`sim: ${counts.passed} passed, ${counts.failed} failed\n`);
  process.exitCode = counts.failed > 0 || counts.passed === 0 ? 1 : 0;
};

if (files.length === 0) {
  process.stderr.write(`sim: no test files matched in ${here}\n`);
  finish();
} else {
  const stream = run({ files, concurrency: Math.min(4, availableParallelism()), timeout: 120_000 });
  stream.on('test:pass', (data) => {
    if (data.details?.type !== 'suite' && !data.skip) counts.passed++;
  });
  stream.on('test:fail', (data) => {
    if (data.details?.type === 'suite' && data.details?.error?.failureType !== 'hookFailed') return;
    counts.failed++;
  });
  const out = stream.compose(specReporter);
  out.on('data', (chunk) => process.stdout.write(chunk));
  await new Promise((resolve, reject) => {
    out.once('end', resolve);
    out.once('error', reject);
  });
  finish();
}
