#!/usr/bin/env bash
# Runs every test: native (CTest), page (type check + Vitest), end to end (the test build in
# the real web view) and the simulator's protocol tests. Prints one closing line
# "N passed, N failed" and fails if anything failed.
set -uo pipefail
cd "$(dirname "$0")/.."
out=build/test-results
rm -rf "$out"
mkdir -p "$out"
passed=0
failed=0
status=0

echo "== native tests"
# Under a private X display and session bus: some tests open real GTK windows.
xvfb-run -a -s "-screen 0 1920x1080x24" dbus-run-session -- \
  ctest --test-dir build/test -j"$(nproc)" --output-on-failure --output-junit "$PWD/$out/native.xml" || status=1
if [ -f "$out/native.xml" ]; then
  read -r n f < <(node -e '
    const x = require("fs").readFileSync(process.argv[1], "utf8");
    const t = +(/tests="(\d+)"/.exec(x) || [0, 0])[1];
    const f = +(/failures="(\d+)"/.exec(x) || [0, 0])[1];
    const s = +(/skipped="(\d+)"/.exec(x) || [0, 0])[1];
    console.log(t - f - s, f);' "$out/native.xml")
  passed=$((passed + n)); failed=$((failed + f))
else
  status=1; failed=$((failed + 1))  # the results themselves are missing
fi

echo "== Windows tests (cross-built, under Wine)"
bash scripts/windows-tests.sh "$out/windows" || status=1
reports=("$out"/windows/*.xml)
if [ -f "${reports[0]}" ]; then
  read -r n f < <(node -e '
    let t = 0, f = 0;
    for (const file of process.argv.slice(1)) {
      const x = require("fs").readFileSync(file, "utf8");
      const top = (/<testsuites[^>]*>/.exec(x) || [""])[0];
      const count = (name) => +(new RegExp(" " + name + "=\"(\\d+)\"").exec(top) || [0, 0])[1];
      const skipped = (x.match(/result="skipped"/g) || []).length;
      t += count("tests") - count("disabled") - skipped;
      f += count("failures") + count("errors");
    }
    console.log(t - f, f);' "${reports[@]}")
  passed=$((passed + n)); failed=$((failed + f))
elif [ "$(uname -m)" = "x86_64" ]; then
  status=1; failed=$((failed + 1))  # the results themselves are missing
fi

echo "== page type check"
npx --no-install tsc --noEmit -p . || { status=1; failed=$((failed + 1)); }

echo "== page lint"
npx --no-install eslint --max-warnings 0 ui || { status=1; failed=$((failed + 1)); }

echo "== page tests"
npx --no-install vitest run --reporter=default --reporter=json --outputFile.json="$PWD/$out/page.json" || status=1
if [ -f "$out/page.json" ]; then
  read -r n f < <(node -e '
    const r = JSON.parse(require("fs").readFileSync(process.argv[1], "utf8"));
    console.log(r.numPassedTests, r.numFailedTests);' "$out/page.json")
  passed=$((passed + n)); failed=$((failed + f))
else
  status=1; failed=$((failed + 1))  # the results themselves are missing
fi

# Runs a Node test runner whose output closes with "<label>: N passed, N failed" and adds its
# counts; a run without that line counts as one failure.
node_suite() {
  local label=$1 log="$out/$1.log" line n f
  shift
  "$@" 2>&1 | tee "$log"
  [ "${PIPESTATUS[0]}" -eq 0 ] || status=1
  line=$(grep -E "^$label: [0-9]+ passed, [0-9]+ failed" "$log" | tail -n 1)
  if [ -n "$line" ]; then
    n=$(sed -E "s/^$label: ([0-9]+) passed.*/\1/" <<<"$line")
    f=$(sed -E 's/.* ([0-9]+) failed.*/\1/' <<<"$line")
    passed=$((passed + n)); failed=$((failed + f))
  else
    status=1; failed=$((failed + 1))  # the results themselves are missing
  fi
}

echo "== end-to-end tests"
node_suite e2e node tests/e2e/run.mjs

echo "== simulator tests"
node_suite sim node tools/sim/test/run.mjs

echo "== package tests"
# Builds the Debian package and the tarball (make package, test settings), then installs,
# starts, updates and removes them.
node_suite package node tests/package/run.mjs

echo "== Windows installer tests"
# Builds the installer (make package-windows, test settings), then installs, updates and removes
# it under Wine in a fresh prefix of its own; then the journey with installers of the test build.
node_suite package-windows node tests/package/windows/run.mjs

[ "$failed" -eq 0 ] || status=1
echo "$passed passed, $failed failed"
exit $status
