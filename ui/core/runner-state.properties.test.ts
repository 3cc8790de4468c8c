import fc from "fast-check";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { createRunnerStore, MAX_FINISHED_JOBS, MAX_JOB_EVENTS, MAX_JOB_OUTPUT } from "./runner-state";

// One store for every run: the history fills up across runs, and each run's job ids are its own.
const { activeJobs, handleRunnerEvent, jobHistory } = createRunnerStore();
let run = 0;

const chunk = fc.oneof(
  fc.string({ unit: "grapheme", maxLength: 30 }),
  fc.integer({ min: 1, max: 70_000 }).map((n) => "x".repeat(n)),
  fc.integer({ min: 1, max: 40_000 }).map((n) => "😀".repeat(n)), // surrogate pairs across every cut
);
const job = fc.nat({ max: 3 });
const jobStep = fc.oneof(
  {
    weight: 2,
    arbitrary: fc.record({ type: fc.constant("job:claim"), job, kind: fc.constantFrom("code", "session", "shell") }),
  },
  {
    weight: 6,
    arbitrary: fc.record({ type: fc.constant("job:output"), job, chunk, stream: fc.constantFrom("stdout", "stderr") }),
  },
  fc.record({ type: fc.constant("job:progress"), job: job, tool: fc.string({ maxLength: 6 }) }),
  fc.record({ type: fc.constant("job:iteration"), job: job, n: fc.anything(), passed: fc.anything() }),
  fc.record({ type: fc.constant("job:result"), job: job, status: fc.constantFrom("succeeded", "failed", "odd") }),
);
// Besides the jobs' events: heartbeats and anything at all, which must be ignored or applied.
const other = fc.oneof(
  fc.record({ type: fc.constant("heartbeat"), ok: fc.anything(), httpStatus: fc.constantFrom(200, 401, 500) }),
  fc.anything({ maxDepth: 2 }),
);

beforeEach(() => {
  vi.spyOn(console, "warn").mockImplementation(() => {});
});
afterEach(() => {
  vi.restoreAllMocks();
});

describe("handleRunnerEvent over any sequence of events", () => {
  it("keeps each job's output the newest part of what it wrote, and every list within its cap", () => {
    const step = fc.oneof(jobStep, other.map((event) => ({ type: "other" as const, event })));
    fc.assert(
      fc.property(fc.array(step, { maxLength: 25 }), (steps) => {
        run += 1;
        const written = new Map<string, string>(); // each running job's whole output since its claim
        for (const s of steps) {
          if (s.type === "other") {
            handleRunnerEvent(s.event);
          } else {
            const id = `run${run}-job${s.job}`;
            handleRunnerEvent({ ...s, id });
            if (s.type === "job:claim") written.set(id, "");
            if (s.type === "job:output" && written.has(id)) written.set(id, written.get(id)! + s.chunk);
            if (s.type === "job:result") written.delete(id);
          }

          const history = jobHistory.get();
          expect(history.length).toBeLessThanOrEqual(MAX_FINISHED_JOBS);
          expect(new Set(history.map((job) => job.id)).size).toBe(history.length);
          for (const [jobId, whole] of written) {
            const job = activeJobs.get().get(jobId);
            expect(job, jobId).toBeDefined();
            expect(job!.output.length).toBeLessThanOrEqual(MAX_JOB_OUTPUT);
            expect(job!.events.length).toBeLessThanOrEqual(MAX_JOB_EVENTS);
            if (whole.length <= MAX_JOB_OUTPUT) {
              expect(job!.output).toBe(whole);
            } else {
              expect(whole.endsWith(job!.output)).toBe(true);
              // Only a lone half of a surrogate pair may be cut away at the front.
              expect(job!.output.length).toBeGreaterThanOrEqual(MAX_JOB_OUTPUT - 1);
            }
          }
        }
      }),
      { numRuns: 120 },
    );
  });
});
