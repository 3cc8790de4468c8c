#!/usr/bin/env bash
# Restores the NuGet packages of the Windows build (cmake/nuget/windows-sdk.csproj: the WebView2
# SDK, and the Windows SDK headers the toast declarations are checked against) into
# build/nuget/packages with the machine's own NuGet client. The lock file beside the project pins
# every version and content hash: a package that differs fails the restore.
set -euo pipefail
cd "$(dirname "$0")/.."
work=build/nuget
mkdir -p "$work"
# The project is restored from a copy under build/, so its obj/ folder stays out of the tree.
cp cmake/nuget/windows-sdk.csproj cmake/nuget/packages.lock.json "$work/"
stamp="$work/restored.stamp"
if [ -f "$stamp" ] && [ "$stamp" -nt cmake/nuget/packages.lock.json ] && [ "$stamp" -nt cmake/nuget/windows-sdk.csproj ]; then
  exit 0
fi
if ! command -v dotnet >/dev/null 2>&1; then
  echo "restore-nuget: dotnet is not installed; the Windows build needs it to restore the WebView2 SDK and the Windows SDK headers" >&2
  exit 1
fi
echo "restore-nuget: dotnet restore (locked)"
DOTNET_CLI_TELEMETRY_OPTOUT=1 DOTNET_NOLOGO=1 DOTNET_SKIP_FIRST_TIME_EXPERIENCE=1 \
  dotnet restore "$work/windows-sdk.csproj" --locked-mode --packages "$PWD/$work/packages" --verbosity quiet
touch "$stamp"
