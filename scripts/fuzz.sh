#!/usr/bin/env bash
# Builds the libFuzzer targets (tests/fuzz, clang with address and undefined-behaviour
# sanitizers) and runs each for FUZZ_SECONDS (default 60), seeded from tests/fuzz/corpus/<target>
# and tests/fuzz/regressions/<target>. Prints per target the executions, speed and coverage.
# What the runs learn and any crash stay under build/fuzz/ (FUZZ_OUT), never in the repository;
# a crash makes the script fail. FUZZ_TARGETS="a b" runs only those.
set -uo pipefail
cd "$(dirname "$0")/.."

seconds=${FUZZ_SECONDS:-60}
out=${FUZZ_OUT:-$PWD/build/fuzz/out}
targets=${FUZZ_TARGETS:-runner_event line_reader control_lines js_string_literal runner_config settings_store update_manifest minisign links hand_over}

# clang 16 (with its libFuzzer runtime): the first clang of Debian 12 that compiles std::expected.
bash scripts/setup.sh clang-16 libclang-rt-16-dev || exit 1

# Runs of other targets may build at the same time (one run per core): one build at a time.
mkdir -p build
(
  flock 9
  cmake --preset fuzz >/dev/null && cmake --build --preset fuzz -j"${FUZZ_JOBS:-2}"
) 9>build/.fuzz-build.lock || exit 1
bin=build/fuzz/tests/fuzz

rm -rf "$out/tmp"
mkdir -p "$out/tmp"
table="| target | executions | exec/s | cov | ft | crashes |"$'\n'"|---|---:|---:|---:|---:|---:|"
status=0
for t in $targets; do
  work="$out/corpus/$t" crashes="$out/crashes/$t" log="$out/$t.log"
  mkdir -p "$work" "$crashes"
  before=$(find "$crashes" -type f | wc -l)
  max_len=4096
  [ "$t" = line_reader ] && max_len=20000  # lines across the reader's 8 KiB reads
  echo "== $t (${seconds} s)"
  # The first folder collects what this run finds; the kept inputs are only read.
  seeds=("tests/fuzz/corpus/$t")
  [ -d "tests/fuzz/regressions/$t" ] && seeds+=("tests/fuzz/regressions/$t")
  TMPDIR="$out/tmp" TARVEL_LOG=off "$bin/fuzz_$t" "$work" "${seeds[@]}" \
    -max_total_time="$seconds" -max_len="$max_len" -timeout=10 -rss_limit_mb=2048 -print_final_stats=1 \
    -artifact_prefix="$crashes/" >"$log" 2>&1
  found=$(( $(find "$crashes" -type f | wc -l) - before ))
  last=$(grep -E '(DONE|NEW|REDUCE|pulse|INITED).*cov: ' "$log" | tail -n 1)
  cov=$(sed -nE 's/.* cov: ([0-9]+).*/\1/p' <<<"$last")
  ft=$(sed -nE 's/.* ft: ([0-9]+).*/\1/p' <<<"$last")
  execs=$(sed -nE 's/^stat::number_of_executed_units: ([0-9]+)/\1/p' "$log")
  speed=$(sed -nE 's/^stat::average_exec_per_sec: +([0-9]+)/\1/p' "$log")
  table+=$'\n'"| $t | ${execs:-?} | ${speed:-?} | ${cov:-?} | ${ft:-?} | $found |"
  if [ "$found" -gt 0 ]; then
    status=1
    grep -E "invariant broken|ERROR|runtime error|SUMMARY" "$log" | head -n 5
    echo "   inputs kept in $crashes; log: $log"
  fi
done
echo
echo "$table"
exit $status
