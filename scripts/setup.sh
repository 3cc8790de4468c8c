#!/usr/bin/env bash
# Installs what building and testing need on Debian 12, skipping what is already present:
# Debian packages (and those named as arguments), then the page's npm packages from the
# committed lock file. With --windows first, also what only the Windows build needs and no
# package holds: Debian's Brotli and libsodium sources, unpacked under build/
# (scripts/debian-source.sh).
set -euo pipefail
cd "$(dirname "$0")/.."

windows=0
if [ "${1:-}" = "--windows" ]; then
  windows=1
  shift
fi

packages=(
  build-essential cmake pkg-config git
  libgtk-3-dev libx11-dev libwebkit2gtk-4.1-dev nlohmann-json3-dev libfmt-dev libbrotli-dev
  libcurl4-openssl-dev libsodium-dev
  googletest libgtest-dev
  webkit2gtk-driver xvfb xauth dbus dbus-user-session libglib2.0-bin
  desktop-file-utils xdg-utils
  adwaita-icon-theme hicolor-icon-theme shared-mime-info librsvg2-common
  dunst minisign xdotool x11-utils
  at-spi2-core gir1.2-atspi-2.0 python3-gi
  librsvg2-bin dpkg-dev file lintian appstream iproute2
  mingw-w64 g++-mingw-w64-x86-64-posix icoutils python3 autoconf automake libtool
)
# Wine runs x86-64 Windows programs only on an x86-64 machine; elsewhere the Windows build still
# runs and its tests are skipped.
[ "$(uname -m)" = "x86_64" ] && packages+=(wine wine64)
# The Windows installer (make package-windows): NSIS, and osslsigncode for its optional signing.
[ "$windows" -eq 0 ] || packages+=(nsis osslsigncode)
command -v node >/dev/null 2>&1 || packages+=(nodejs npm)
# Packages only some targets need, named by them (make fuzz: its compiler).
packages+=("$@")

missing=()
for p in "${packages[@]}"; do
  status=$(dpkg-query -W -f='${db:Status-Status}' "$p" 2>/dev/null || true)
  [ "$status" = "installed" ] || missing+=("$p")
done

if [ ${#missing[@]} -gt 0 ]; then
  echo "setup: installing ${missing[*]}"
  sudo=""
  [ "$(id -u)" -eq 0 ] || sudo="sudo"
  $sudo apt-get update -q
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -q --no-install-recommends "${missing[@]}"
fi

# npm ci only when the lock file changed since the last install.
stamp=node_modules/.package-lock.json
if [ ! -f "$stamp" ] || [ package-lock.json -nt "$stamp" ]; then
  echo "setup: npm ci"
  npm ci --no-audit --no-fund --loglevel=error
fi

if [ "$windows" -eq 1 ]; then
  bash scripts/debian-source.sh brotli
  bash scripts/debian-source.sh libsodium
fi
