#!/usr/bin/env bash
# Regenerates the pictures of docs/guide.md and the README's docs/screenshot.png: the new user's
# journey (tests/e2e/journey.test.mjs) saves every screen it passes through, and each picture is
# then made small (scaled down, 64-colour PNG) for the repository.
set -euo pipefail
cd "$(dirname "$0")/.."
raw=build/guide-pictures
out=docs/guide
bash scripts/setup.sh imagemagick
# Debian's ImageMagick by its own name first, so that another `convert` earlier on PATH is not
# taken for it; CONVERT names one.
convert="${CONVERT:-$(command -v convert-im6.q16 || command -v convert)}"
rm -rf "$raw"
mkdir -p "$raw" "$out"

xvfb-run -a -s "-screen 0 1920x1080x24" dbus-run-session -- \
  env TARVEL_GUIDE_PICTURES="$PWD/$raw" node tests/e2e/run.mjs journey

shopt -s nullglob
pictures=("$raw"/*.png)
if [ ${#pictures[@]} -eq 0 ]; then
  echo "screenshots: the journey saved no pictures" >&2
  exit 1
fi
rm -f "$out"/*.png
for picture in "${pictures[@]}"; do
  # The wide window (1280×800) is shown at 960 pixels, the small one (700×700) at 525.
  "$convert" "$picture" -resize 75% -dither None -colors 64 -define png:compression-level=9 "PNG8:$out/$(basename "$picture")"
done
# The README shows the workspace at its busiest: a session waiting, jobs running, the fleet.
"$convert" "$raw/session-approval-wide-dark.png" -dither None -colors 64 -define png:compression-level=9 PNG8:docs/screenshot.png
du -ch "$out"/*.png docs/screenshot.png | tail -1 | sed 's/\ttotal$/ in total/' | sed 's/^/screenshots: /'
