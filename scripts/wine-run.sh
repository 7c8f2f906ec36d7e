#!/usr/bin/env bash
# Runs a Windows program under wine in a private prefix in which no COM or LPT name reaches a device.
# Wine's mount manager maps COM1 to /dev/ttyS0, which on the build machines is the console: a program that
# opened it would switch the console's lines. Here the mount manager never runs (so it links no port and
# writes no SERIALCOMM entry), and any com*/lpt* link in the prefix is removed before each run.
# Usage: scripts/wine-run.sh PREFIX DLL_FOLDER PROGRAM [ARGUMENTS...]
#   DLL_FOLDER (a Unix path, may be empty) is searched for DLLs after the program's own folder.
set -euo pipefail
prefix="$1" dlls="$2"
shift 2
mkdir -p "$prefix"
prefix="$(cd "$prefix" && pwd)"
export WINEPREFIX="$prefix" WINEDEBUG="${WINEDEBUG:--all}" WINEDLLOVERRIDES="mscoree,mshtml=;mountmgr.sys=d"
[ -n "$dlls" ] && export WINEPATH="Z:${dlls//\//\\}"

{
  flock 9
  if [ ! -f "$prefix/system.reg" ]; then
    # Closed for wineboot: the wine server it leaves running would otherwise hold the lock.
    wineboot -i >/dev/null 2>&1 9>&- || true
  fi
  find "$prefix/dosdevices" -maxdepth 1 \( -iname 'com*' -o -iname 'lpt*' \) -exec rm -f {} +
  if find "$prefix/dosdevices" -maxdepth 1 \( -iname 'com*' -o -iname 'lpt*' \) | grep -q .; then
    echo "wine-run: a port link remains in $prefix/dosdevices; not running" >&2
    exit 70
  fi
} 9>"$prefix.lock"
exec wine "$@"
