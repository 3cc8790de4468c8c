// Runs node:test files for the project's test scripts and counts them one way for all of them:
// a passing test counts as passed unless it was skipped, a failing test counts as failed, and so
// does a suite whose before/after hook failed (its tests never ran). Streams node:test's readable
// report and closes with the line "<label>: N passed, N failed".
import { readdirSync } from 'node:fs';
import { join } from 'node:path';
import { run } from 'node:test';
import { spec as readableReport } from 'node:test/reporters';

/** The *.test.mjs files of `dir`, sorted, kept only when their names contain one of `filters`. */
export function testFiles(dir, filters = []) {
  return readdirSync(dir)
    .filter((f) => f.endsWith('.test.mjs'))
    .filter((f) => filters.length === 0 || filters.some((x) => f.includes(x)))
    .sort()
    .map((f) => join(dir, f));
}

export class TestCount {
  constructor(label) {
    this.label = label;
    this.passed = 0;
    this.failed = 0;
    this.skipped = 0;
  }

  /** Prints the closing line; the exit status: 0 only when something ran and nothing failed. */
  finish(extraFailures = 0) {
    const failed = this.failed + extraFailures;
    if (this.skipped) process.stdout.write(`${this.label}: ${this.skipped} skipped\n`);
    process.stdout.write(`${this.label}: ${this.passed} passed, ${failed} failed\n`);
    return failed > 0 || this.passed === 0 ? 1 : 0;
  }

  /** Runs `files` with node:test's `options`, counting into this and printing the report. */
  async run(files, options) {
    const stream = run({ files, ...options });
    stream.on('test:pass', (data) => {
      if (data.details?.type === 'suite') return;
      if (data.skip !== undefined && data.skip !== false) this.skipped++;
      else this.passed++;
    });
    stream.on('test:fail', (data) => {
      if (data.details?.type === 'suite' && data.details?.error?.failureType !== 'hookFailed') return;
      this.failed++;
    });
    const out = stream.compose(readableReport);
    out.on('data', (chunk) => process.stdout.write(chunk));
    await new Promise((resolve, reject) => {
      out.once('end', resolve);
      out.once('error', reject);
    });
  }
}
