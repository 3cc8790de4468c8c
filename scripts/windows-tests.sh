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
cleanup() {
  wineserver -k >/dev/null 2>&1  # the server of this prefix only
  rm -rf "$prefix"
}
trap cleanup EXIT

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
