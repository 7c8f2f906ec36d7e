#!/usr/bin/env bash
# Runs COMMAND (a test run) with one wine server kept up in PREFIX for the whole of it, and ends that
# server and every wine program in the prefix afterwards, whatever COMMAND did.
# Without it the server ends 3 s after its last program, and the next program boots a new wine
# session (services, devices, the desktop) while others start beside it; with it the session is
# booted once, here, before the first test.
# Usage: scripts/wine-session.sh PREFIX COMMAND [ARGUMENTS...]
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
prefix="$1"
shift
"$here/wine-run.sh" --prepare-only "$prefix"
export WINEPREFIX="$(cd "$prefix" && pwd)" WINEDEBUG="${WINEDEBUG:--all}"
export WINEDLLOVERRIDES="mscoree,mshtml=;mountmgr.sys=d"
# A server left from the build's test discovery, or from a run that was stopped, goes first, so that
# the one started here is the persistent one.
wineserver -k > /dev/null 2>&1 || true
wineserver -w
trap 'wineserver -k > /dev/null 2>&1 || true; wineserver -w > /dev/null 2>&1 || true' EXIT
wineserver -p < /dev/null > /dev/null 2>&1
# The session is booted here, with no test's output or process tree to hang on to.
wineboot -i < /dev/null > /dev/null 2>&1 || true
rc=0
"$@" || rc=$?
exit "$rc"
