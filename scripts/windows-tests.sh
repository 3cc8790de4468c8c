#!/usr/bin/env bash
# Runs the cross-built Windows test programs (build/windows/*_tests.exe, made by `make windows`)
# under Wine, headless, in one temporary Wine prefix created once for all of them. Writes one
# GoogleTest XML report per program into the folder given as the first argument.
set -uo pipefail
cd "$(dirname "$0")/.."
out=${1:?usage: windows-tests.sh <report folder>}
mkdir -p "$out"
out=$(realpath "$out")

if [ "$(uname -m)" != "x86_64" ]; then
  echo "windows-tests: skipped: Wine runs x86-64 Windows programs only on an x86-64 machine (this one is $(uname -m))"
  exit 0
fi

prefix=$(mktemp -d /tmp/tarvel-wine-XXXXXX)
export WINEPREFIX=$prefix WINEDEBUG=-all WINEARCH=win64
# No Mono or Gecko installers (they would ask, or fetch from the network): the tests need neither.
export WINEDLLOVERRIDES="mscoree=;mshtml="
xvfb_pid=""
sim_pid=""
cleanup() {
  wineserver -k >/dev/null 2>&1  # the server of this prefix only
  [ -z "$xvfb_pid" ] || kill "$xvfb_pid" 2>/dev/null
  [ -z "$sim_pid" ] || kill "$sim_pid" 2>/dev/null
  rm -rf "$prefix"
}
trap cleanup EXIT

# The simulated server (tools/sim) on a free port, for the HTTP client's tests against it
# (TARVEL_SIM_URL; without it they skip). Its first line names the address; frequent keep-alive
# comments keep event streams moving under Wine, which hands on a chunk once the next begins.
if command -v node >/dev/null 2>&1; then
  exec {sim_out}< <(exec node tools/sim/server.mjs --port 0 --scenario basic --keepalive-ms 250 --quiet 2>&1)
  sim_pid=$!
  if read -r -t 15 -u "$sim_out" line && [[ $line =~ ^sim:\ listening\ on\ (http://127\.0\.0\.1:[0-9]+)$ ]]; then
    export TARVEL_SIM_URL=${BASH_REMATCH[1]}
  else
    echo "windows-tests: the simulator did not start: ${line:-no answer}" >&2
  fi
else
  echo "windows-tests: no node: the HTTP tests against the simulator skip"
fi

# One X display of our own for every program (the tests open windows and message boxes; without
# a display Wine's windows exist but nothing is shown, and a message box returns at once).
display_file=$(mktemp)
Xvfb -displayfd 3 -screen 0 1280x1024x24 -nolisten tcp 3>"$display_file" >/dev/null 2>&1 &
xvfb_pid=$!
for _ in $(seq 100); do [ -s "$display_file" ] && break; sleep 0.1; done
[ -s "$display_file" ] || { echo "windows-tests: Xvfb did not start" >&2; exit 1; }
export DISPLAY=":$(head -1 "$display_file")"
rm -f "$display_file"

# The first start of a prefix sets it up (tens of seconds); every test program then reuses it.
timeout 180 wineboot -i >/dev/null 2>&1 || { echo "windows-tests: wineboot failed" >&2; exit 1; }

status=0
found=0
for program in build/windows/*_tests.exe; do
  [ -f "$program" ] || continue
  found=1
  name=$(basename "$program" .exe)
  echo "-- $name (Wine)"
  # Z: is Wine's drive for the host's root folder.
  timeout 300 wine "$program" --gtest_output="xml:Z:$out/$name.xml" || status=1
done
[ "$found" -eq 1 ] || { echo "windows-tests: no test programs in build/windows (make windows)" >&2; exit 1; }
exit $status
