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
#   --comK /dev/pts/N (with --test; K from 2 to 99, given once each, e.g. --com9 /dev/pts/4 --com10
#   /dev/pts/5): for this run only, COMK of the prefix is that pseudo-terminal (a device double of the
#   tests' own); never a real port, and no two names on one pty. The links go when the run ends. Only a
#   test that runs alone in the prefix may use them: every other run removes them.
set -euo pipefail
mode=run
com_names=() com_ptys=()
while [ $# -gt 0 ]; do
  case "$1" in
    --test) mode=test; shift ;;
    --prepare-only) mode=prepare; shift ;;
    --com*)
      # COM1, the name the mount manager gives the console's port, is not among them.
      if ! [[ "$1" =~ ^--com([2-9]|[1-9][0-9])$ ]]; then
        echo "wine-run: no such option '$1' (COM names from COM2 to COM99)" >&2
        exit 64
      fi
      com_names+=("com${1#--com}") com_ptys+=("${2:-}")
      shift 2 || shift $#
      ;;
    *) break ;;
  esac
done
for i in "${!com_names[@]}"; do
  name="${com_names[$i]}" pty="${com_ptys[$i]}"
  # A pseudo-terminal's own name, nothing that leads elsewhere (a link, ../, /dev/ttyS0).
  if [ "$mode" != test ] || ! [[ "$pty" =~ ^/dev/pts/[0-9]+$ ]] || [ -L "$pty" ] || [ ! -c "$pty" ] ||
     [ "$(readlink -f "$pty")" != "$pty" ]; then
    echo "wine-run: --$name takes a pseudo-terminal, /dev/pts/N, with --test; not '$pty'" >&2
    exit 64
  fi
  for j in "${!com_names[@]}"; do
    if [ "$j" -lt "$i" ] && { [ "${com_names[$j]}" = "$name" ] || [ "${com_ptys[$j]}" = "$pty" ]; }; then
      echo "wine-run: --$name: each COM name once, each pseudo-terminal behind one name" >&2
      exit 64
    fi
  done
done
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
  for i in "${!com_names[@]}"; do ln -s "${com_ptys[$i]}" "$prefix/dosdevices/${com_names[$i]}"; done
} 9>"$prefix.lock"

case "$mode" in
  prepare) exit 0 ;;
  run) exec wine "$@" ;;
esac

# A test program: its output passes through as it comes, and a copy tells whether it printed anything.
tmp="$(mktemp -d)"
wine_pid=""
remove_links() {
  local name
  for name in "${com_names[@]}"; do rm -f "$prefix/dosdevices/$name"; done
}
trap 'rm -rf "$tmp"; remove_links' EXIT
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
