#!/usr/bin/env bash
# Signs one Windows file in place with Authenticode (osslsigncode, SHA-256), from the settings
# scripts/package-windows.sh documents:
#   TARVEL_AUTHENTICODE_CERT           the certificate chain (PEM), or a .p12/.pfx holding key and chain
#   TARVEL_AUTHENTICODE_KEY            the private key (PEM), with a PEM certificate
#   TARVEL_AUTHENTICODE_PASSWORD_FILE  the key's password, if it has one
#   TARVEL_AUTHENTICODE_TIMESTAMP      an RFC 3161 time-stamp server, so the signature outlives
#                                      the certificate
# makensis runs it for the uninstaller and the installer (!uninstfinalize, !finalize).
set -euo pipefail
file=${1:?usage: authenticode-sign.sh <file>}
cert=${TARVEL_AUTHENTICODE_CERT:?TARVEL_AUTHENTICODE_CERT names no certificate}

args=(sign -h sha256 -n Tarvel)
case "$cert" in
  *.p12 | *.pfx) args+=(-pkcs12 "$cert") ;;
  *) args+=(-certs "$cert" -key "${TARVEL_AUTHENTICODE_KEY:?a PEM certificate needs TARVEL_AUTHENTICODE_KEY}") ;;
esac
[ -z "${TARVEL_AUTHENTICODE_PASSWORD_FILE:-}" ] || args+=(-readpass "$TARVEL_AUTHENTICODE_PASSWORD_FILE")
[ -z "${TARVEL_AUTHENTICODE_TIMESTAMP:-}" ] || args+=(-ts "$TARVEL_AUTHENTICODE_TIMESTAMP")

# osslsigncode writes a new file (never over an existing one); the signed file replaces the
# original only once it is whole.
work=$(mktemp -d "$(dirname "$file")/.signing-XXXXXX")
trap 'rm -rf "$work"' EXIT
# A file signed by its maker (Microsoft's WebView2Loader.dll) keeps that signature first; ours is
# nested beside it.
if osslsigncode extract-signature -in "$file" -out "$work/existing" >/dev/null 2>&1; then args+=(-nest); fi
osslsigncode "${args[@]}" -in "$file" -out "$work/signed" >/dev/null
mv -f "$work/signed" "$file"
