#!/usr/bin/env bash
# Runs a Windows program under wine in a private prefix in which no COM or LPT name reaches a device.
# Wine's mount manager maps COM1 to /dev/ttyS0, which on the build machines is the console: a program that
# opened it would switch the console's lines. Here the mount manager never runs (so it links no port and
# writes no SERIALCOMM entry), and any com*/lpt* link in the prefix is removed before each run.
# Usage: scripts/wine-run.sh [--test] PREFIX DLL_FOLDER PROGRAM [ARGUMENTS...]
#   DLL_FOLDER (a Unix path, may be empty) is searched for DLLs after the program's own folder.
#   --test: PROGRAM is a test program, which prints before it does anything. When it fails without
#   having printed a thing, wine never started it: that is said, and it runs once more.
#   --prepare-only: prepares PREFIX (PROGRAM and what follows are left out) and runs nothing.
#   --com9 /dev/pts/N (with --test): for this run only, COM9 of the prefix is that pseudo-terminal (a
#   device double of the tests' own); never a real port. The link goes when the run ends. Only a test
#   that runs alone in the prefix may use it: every other run removes it.
set -euo pipefail
mode=run
com9="" com9_given=0
while [ $# -gt 0 ]; do
  case "$1" in
    --test) mode=test; shift ;;
    --prepare-only) mode=prepare; shift ;;
    --com9) com9="${2:-}" com9_given=1; shift 2 || shift $# ;;
    *) break ;;
  esac
done
if [ "$com9_given" = 1 ]; then
  # A pseudo-terminal's own name, nothing that leads elsewhere (a link, ../, /dev/ttyS0).
  if [ "$mode" != test ] || ! [[ "$com9" =~ ^/dev/pts/[0-9]+$ ]] || [ -L "$com9" ] || [ ! -c "$com9" ] ||
     [ "$(readlink -f "$com9")" != "$com9" ]; then
    echo "wine-run: --com9 takes a pseudo-terminal, /dev/pts/N, with --test; not '$com9'" >&2
    exit 64
  fi
fi
prefix="$1" dlls="${2:-}"
shift 2 || shift $#
mkdir -p "$prefix"
prefix="$(cd "$prefix" && pwd)"
export WINEPREFIX="$prefix" WINEDEBUG="${WINEDEBUG:--all}" WINEDLLOVERRIDES="mscoree,mshtml=;mountmgr.sys=d"
[ -n "$dlls" ] && export WINEPATH="Z:${dlls//\//\\}"

{
  flock 9
  # The registry reaches system.reg only when the wine server saves it, at the latest when it ends:
  # a mark of our own says the prefix is made, so that a run meanwhile does not boot it again (some
  # seconds each time, under the lock every other run waits for) beside the programs running.
  if [ ! -f "$prefix/.keyspark-booted" ] && [ ! -f "$prefix/system.reg" ]; then
    # Closed for wineboot: the wine server it leaves running would otherwise hold the lock.
    if wineboot -i >/dev/null 2>&1 9>&-; then touch "$prefix/.keyspark-booted"; fi
  fi
  find "$prefix/dosdevices" -maxdepth 1 \( -iname 'com*' -o -iname 'lpt*' \) -exec rm -f {} +
  if find "$prefix/dosdevices" -maxdepth 1 \( -iname 'com*' -o -iname 'lpt*' \) | grep -q .; then
    echo "wine-run: a port link remains in $prefix/dosdevices; not running" >&2
    exit 70
  fi
  [ -z "$com9" ] || ln -s "$com9" "$prefix/dosdevices/com9"
} 9>"$prefix.lock"

case "$mode" in
  prepare) exit 0 ;;
  run) exec wine "$@" ;;
esac

# A test program: its output passes through as it comes, and a copy tells whether it printed anything.
tmp="$(mktemp -d)"
wine_pid=""
trap 'rm -rf "$tmp"; [ -z "$com9" ] || rm -f "$prefix/dosdevices/com9"' EXIT
# Ended from outside (a time-out): the program goes too, not only this script.
trap '[ -z "$wine_pid" ] || kill "$wine_pid" 2>/dev/null; exit 143' TERM INT HUP
mkfifo "$tmp/out" "$tmp/err"
for attempt in 1 2; do
  tee "$tmp/out.$attempt" < "$tmp/out" &
  out_pid=$!
  tee "$tmp/err.$attempt" < "$tmp/err" >&2 &
  err_pid=$!
  wine "$@" <&0 > "$tmp/out" 2> "$tmp/err" &
  wine_pid=$!
  rc=0
  wait "$wine_pid" || rc=$?
  wine_pid=""
  wait "$out_pid" "$err_pid" || true
  if [ "$rc" -eq 0 ] || [ -s "$tmp/out.$attempt" ] || [ "$attempt" -eq 2 ]; then exit "$rc"; fi
  echo "wine-run: $1 ended with exit code $rc before it printed anything: wine did not start it; once more" >&2
done
