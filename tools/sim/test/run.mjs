#!/usr/bin/env node
// Runs the simulator's protocol tests (tools/sim/test/*.test.mjs) and closes with the line
// "sim: N passed, N failed". Exit status 0 only when something ran and nothing failed.
// Arguments, if any, keep only the files whose names contain one of them.
import { availableParallelism } from 'node:os';
import { dirname } from 'node:path';
import { fileURLToPath } from 'node:url';
import { TestCount, testFiles } from '../../run-test-files.mjs';

const here = dirname(fileURLToPath(import.meta.url));
const files = testFiles(here, process.argv.slice(2));
const count = new TestCount('sim');

if (files.length === 0) process.stderr.write(`sim: no test files matched in ${here}\n`);
else await count.run(files, { concurrency: Math.min(4, availableParallelism()), timeout: 120_000 });
process.exitCode = count.finish();
