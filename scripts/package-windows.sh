#!/usr/bin/env bash
# `make package-windows`: the Windows program from its release preset, packed into the per-user
# installer Tarvel-<version>-x86_64-setup.exe (packaging/windows/tarvel.nsi), with its update
# signature and manifest entries beside it. Optional settings, from the environment:
#   TARVEL_SHIPPED_DIR     folder holding runner/ and resources-git/ to ship (default resources/)
#   TARVEL_SIGNING_KEY     a minisign secret key: the installer is signed with it, the trusted
#                          comment naming its version, as the updater requires; then the manifest
#                          entries are written too
#   TARVEL_DOWNLOAD_URL    the address of the folder the installer is published in, for the
#                          manifest entries (default <server>/updates/files)
#   TARVEL_AUTHENTICODE_CERT, TARVEL_AUTHENTICODE_KEY, TARVEL_AUTHENTICODE_PASSWORD_FILE,
#   TARVEL_AUTHENTICODE_TIMESTAMP
#                          Authenticode signing of the program, the loader, the uninstaller and
#                          the installer (packaging/windows/authenticode-sign.sh); off when no
#                          certificate is given
#   TARVEL_PACKAGE_PRESET  the configure preset (default windows-release)
#   TARVEL_PACKAGE_OUT     where the files go (default dist/)
#   TARVEL_JOBS            parallel build jobs (default 2)
#   TARVEL_VERSION, TARVEL_DEFAULT_SERVER, TARVEL_UPDATE_PUBKEY
#                          override what CMakeLists.txt builds in (test packages only)
#   TARVEL_INSTALLER_VERSION
#                          the version the installer alone names (its file, the uninstall entry),
#                          the program keeping its own: an update to install without a second
#                          build (test packages only)
set -euo pipefail
cd "$(dirname "$0")/.."

preset=${TARVEL_PACKAGE_PRESET:-windows-release}
out=${TARVEL_PACKAGE_OUT:-$PWD/dist}
shipped=${TARVEL_SHIPPED_DIR:-$PWD/resources}
build=$PWD/build/$preset
sign=()
[ -z "${TARVEL_AUTHENTICODE_CERT:-}" ] || sign=(bash "$PWD/packaging/windows/authenticode-sign.sh")

# Every setting is given or unset on each run, so none lingers in the cache from an earlier one.
settings=()
for name in TARVEL_VERSION TARVEL_DEFAULT_SERVER TARVEL_UPDATE_PUBKEY; do
  if [ -n "${!name:-}" ]; then settings+=("-D$name=${!name}"); else settings+=("-U$name"); fi
done
cmake --preset "$preset" "${settings[@]}" >/dev/null
cmake --build --preset "$preset" -j"${TARVEL_JOBS:-2}"

version=${TARVEL_INSTALLER_VERSION:-$(cat "$build/version.txt")}
server=$(sed -n 's/^TARVEL_DEFAULT_SERVER:STRING=//p' "$build/CMakeCache.txt")
setup=Tarvel-$version-x86_64-setup.exe

# What the installer puts in the installation folder, besides its uninstaller.
stage=$build/installer
rm -rf "$stage"
mkdir -p "$stage" "$out"
x86_64-w64-mingw32-strip -o "$stage/tarvel-desktop.exe" "$build/tarvel-desktop.exe"
cp "$build/WebView2Loader.dll" "$stage/"
defines=()
for tree in runner resources-git; do
  if [ -d "$shipped/$tree" ]; then
    cp -a "$shipped/$tree" "$stage/"
    defines+=("-DSHIPS_$(tr 'a-z-' 'A-Z_' <<<"$tree")")
  else
    echo "package-windows: warning: no $tree/ in $shipped: the installed program cannot start the runner" >&2
  fi
done
if [ ${#sign[@]} -gt 0 ]; then
  for file in tarvel-desktop.exe WebView2Loader.dll; do "${sign[@]}" "$stage/$file"; done
  defines+=("-DSIGN=${sign[*]}")
fi

makensis -V2 -NOCD "-DVERSION=$version" "-DSTAGE=$stage" "-DOUTFILE=$out/$setup" \
  "-DICON=$build/resources/tarvel-desktop.ico" "${defines[@]}" packaging/windows/tarvel.nsi
echo "package-windows: $out/$setup ($(($(stat -c %s "$out/$setup") / 1024)) KiB)${sign:+, Authenticode-signed}"

if [ -n "${TARVEL_SIGNING_KEY:-}" ]; then
  minisign -S -s "$TARVEL_SIGNING_KEY" -m "$out/$setup" -t "version:$version" >/dev/null
  # The manifest's platform entries for this installer; the updater looks for either key.
  url=${TARVEL_DOWNLOAD_URL:-$server/updates/files}/$setup
  signature=$(base64 -w0 "$out/$setup.minisig")
  node -e '
    const [version, url, signature] = process.argv.slice(1);
    const entry = { signature, url };
    const fragment = { version, platforms: { "windows-x86_64": entry, "windows-x86_64-nsis": entry } };
    process.stdout.write(JSON.stringify(fragment, null, 2) + "\n");' "$version" "$url" "$signature" \
    >"$out/$setup.manifest.json"
  echo "package-windows: signed: $out/$setup.minisig, manifest entries: $out/$setup.manifest.json"
fi
