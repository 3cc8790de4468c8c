#!/usr/bin/env bash
# The program's size on disk as shipped (stripped), Linux and Windows side by side, from the
# release builds already made: Linux's (`cmake --preset release && cmake --build --preset
# release`, as `make package` does) and Windows' (`make package-windows`, which `make test` runs
# too); the Windows test build (`make windows`, with the test-only operations) for comparison.
# Strips copies; the builds are left as they are.
set -euo pipefail
cd "$(dirname "$0")/../.."
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

report() {  # name, program, strip command
  local name=$1 program=$2 strip=$3
  if [ ! -f "$program" ]; then
    printf '%-8s %s not built\n' "$name" "$program"
    return
  fi
  "$strip" -o "$tmp/$name" "$program"
  local bytes
  bytes=$(stat -c %s "$tmp/$name")
  printf '%-8s %6.2f MB stripped (%s bytes; %s as built: %s bytes)\n' "$name" \
    "$(echo "$bytes / 1000000" | bc -l)" "$bytes" "$program" "$(stat -c %s "$program")"
}

report linux build/release/tarvel-desktop strip
report windows build/windows-release/tarvel-desktop.exe x86_64-w64-mingw32-strip
report win-test build/windows/tarvel-desktop.exe x86_64-w64-mingw32-strip
if [ -f build/windows/WebView2Loader.dll ]; then
  echo "         + WebView2Loader.dll beside it: $(stat -c %s build/windows/WebView2Loader.dll) bytes"
fi
