#!/usr/bin/env bash
# Brings Debian's own source of Brotli into build/brotli-source for the Windows build, which
# compiles its decoder and encoder with mingw-w64 (Debian ships no mingw Brotli). Nothing is done
# when the unpacked source is already there.
#
# The machine's apt configuration has no deb-src entry and is left alone: a private one under
# build/apt names bookworm's sources with the keyring the system's own entry trusts. apt checks
# the Sources index against that keyring, and every downloaded file against the index, before
# anything is unpacked; dpkg-source checks the files against the .dsc once more.
set -euo pipefail
cd "$(dirname "$0")/.."

dest=build/brotli-source
[ -f "$dest/CMakeLists.txt" ] && exit 0

apt_dir=$PWD/build/apt
keyring=/usr/share/keyrings/debian-archive-keyring.gpg
[ -f "$keyring" ] || { echo "brotli-source: $keyring is missing (package debian-archive-keyring)" >&2; exit 1; }
command -v dpkg-source >/dev/null || { echo "brotli-source: dpkg-source is missing (package dpkg-dev)" >&2; exit 1; }
mkdir -p "$apt_dir/lists/partial" "$apt_dir/cache/archives/partial" "$apt_dir/download"
cat >"$apt_dir/sources.list" <<SOURCES
deb-src [signed-by=$keyring] http://deb.debian.org/debian bookworm main
SOURCES

apt_options=(
  -o "Dir::Etc::SourceList=$apt_dir/sources.list" -o "Dir::Etc::SourceParts=-"
  -o "Dir::State::Lists=$apt_dir/lists" -o "Dir::Cache=$apt_dir/cache"
  -o "Debug::NoLocking=1" -o "APT::Sandbox::User=root"
)
echo "brotli-source: fetching Debian's brotli source package"
apt-get "${apt_options[@]}" -q update
(cd "$apt_dir/download" && apt-get "${apt_options[@]}" -q source --download-only brotli)

dsc=$(ls "$apt_dir"/download/brotli_*.dsc | sort -V | tail -n 1)
unpacked=$(mktemp -d build/brotli-unpack-XXXXXX)
trap 'rm -rf "$unpacked"' EXIT
# Its own signature check of the .dsc needs debian-keyring, which is not required here: the
# index apt verified already vouches for every file.
dpkg-source -q -x "$dsc" "$unpacked/brotli" 2>"$unpacked/log" || { cat "$unpacked/log" >&2; exit 1; }
rm -rf "$dest"
mv "$unpacked/brotli" "$dest"
echo "brotli-source: $(basename "$dsc" .dsc) unpacked into $dest"
