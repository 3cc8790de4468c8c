#!/usr/bin/env bash
# Brings Debian's own source of a package (bookworm) into build/<package>-source for the Windows
# build, which compiles it with mingw-w64 where Debian ships no mingw build of it (brotli,
# libsodium). Nothing is done when the unpacked source is already there.
#
# The machine's apt configuration has no deb-src entry and is left alone: a private one under
# build/apt names bookworm's sources with the keyring the system's own entry trusts. apt checks
# the Sources index against that keyring, and every downloaded file against the index, before
# anything is unpacked; dpkg-source checks the files against the .dsc once more.
set -euo pipefail
cd "$(dirname "$0")/.."

package=${1:?usage: debian-source.sh <source package>}
dest=build/$package-source
[ -f "$dest/debian/control" ] && exit 0

apt_dir=$PWD/build/apt
keyring=/usr/share/keyrings/debian-archive-keyring.gpg
[ -f "$keyring" ] || { echo "$package-source: $keyring is missing (package debian-archive-keyring)" >&2; exit 1; }
command -v dpkg-source >/dev/null || { echo "$package-source: dpkg-source is missing (package dpkg-dev)" >&2; exit 1; }
mkdir -p "$apt_dir/lists/partial" "$apt_dir/cache/archives/partial" "$apt_dir/download/$package"
cat >"$apt_dir/sources.list" <<SOURCES
deb-src [signed-by=$keyring] http://deb.debian.org/debian bookworm main
SOURCES

apt_options=(
  -o "Dir::Etc::SourceList=$apt_dir/sources.list" -o "Dir::Etc::SourceParts=-"
  -o "Dir::State::Lists=$apt_dir/lists" -o "Dir::Cache=$apt_dir/cache"
  -o "Debug::NoLocking=1" -o "APT::Sandbox::User=root"
)
echo "$package-source: fetching Debian's $package source package"
apt-get "${apt_options[@]}" -q update
(cd "$apt_dir/download/$package" && apt-get "${apt_options[@]}" -q source --download-only "$package")

dsc=$(ls "$apt_dir/download/$package/${package}_"*.dsc | sort -V | tail -n 1)
unpacked=$(mktemp -d "build/$package-unpack-XXXXXX")
trap 'rm -rf "$unpacked"' EXIT
# Its own signature check of the .dsc needs debian-keyring, which is not required here: the
# index apt verified already vouches for every file.
dpkg-source -q -x "$dsc" "$unpacked/$package" 2>"$unpacked/log" || { cat "$unpacked/log" >&2; exit 1; }
rm -rf "$dest"
mv "$unpacked/$package" "$dest"
echo "$package-source: $(basename "$dsc" .dsc) unpacked into $dest"
