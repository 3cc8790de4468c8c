#!/usr/bin/env bash
# `make package`: the release build and its packages, the Debian package and the self-updating
# tarball. Optional settings, from the environment:
#   TARVEL_SHIPPED_DIR     folder holding runner/ and resources-git/ to ship (default resources/)
#   TARVEL_SIGNING_KEY     a minisign secret key: the tarball is signed with it, the trusted
#                          comment naming its version, as the updater requires
#   TARVEL_PACKAGE_PRESET  the configure preset (default release)
#   TARVEL_PACKAGE_OUT     where the packages go (default dist/)
#   TARVEL_JOBS            parallel build jobs (default 2)
#   TARVEL_VERSION, TARVEL_DEFAULT_SERVER, TARVEL_UPDATE_PUBKEY
#                          override what CMakeLists.txt builds in (test packages only)
set -euo pipefail
cd "$(dirname "$0")/.."

preset=${TARVEL_PACKAGE_PRESET:-release}
out=${TARVEL_PACKAGE_OUT:-$PWD/dist}
build=build/$preset

# Every setting is given or unset on each run, so none lingers in the cache from an earlier one.
settings=()
for name in TARVEL_VERSION TARVEL_DEFAULT_SERVER TARVEL_UPDATE_PUBKEY TARVEL_SHIPPED_DIR; do
  if [ -n "${!name:-}" ]; then settings+=("-D$name=${!name}"); else settings+=("-U$name"); fi
done

cmake --preset "$preset" "${settings[@]}" >/dev/null
cmake --build --preset "$preset" -j"${TARVEL_JOBS:-2}"
mkdir -p "$out"
(cd "$build" && cpack -B "$PWD/cpack" >/dev/null)

version=$(sed -n 's/^set(CPACK_PACKAGE_VERSION "\(.*\)")$/\1/p' "$build/CPackConfig.cmake")
tarball=$(find "$build/cpack" -maxdepth 1 -name "tarvel-$version-linux-*.tar.gz")
deb=$(find "$build/cpack" -maxdepth 1 -name "tarvel-desktop_${version}_*.deb")
if [ -z "$tarball" ] || [ -z "$deb" ]; then
  echo "package: cpack made no tarball or no .deb" >&2
  exit 1
fi
cp "$deb" "$tarball" "$out/"
tarball=$out/$(basename "$tarball")
if [ -n "${TARVEL_SIGNING_KEY:-}" ]; then
  minisign -S -s "$TARVEL_SIGNING_KEY" -m "$tarball" -t "version:$version" >/dev/null
fi
echo "package: $out/$(basename "$deb")"
echo "package: $tarball${TARVEL_SIGNING_KEY:+ (signed: $tarball.minisig)}"
