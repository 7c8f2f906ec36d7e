#!/usr/bin/env bash
# Runs a WinKeyer test of the Windows tree under wine against the tests' WinKeyer on a pty: the Linux
# tree's emulator program serves the pty, COM9 of PREFIX links to it for this run only (wine-run.sh
# --com9), and the test reads what the emulator did from its report file through Z:.
# Usage: scripts/wine-winkeyer-test.sh EMULATOR PREFIX DLL_FOLDER PROGRAM [ARGUMENTS...]
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
emulator="$1" prefix="$2" dlls="$3"
shift 3
tmp="$(mktemp -d /tmp/keyspark-wk-wine.XXXXXX)"
emu_pid="" run_pid=""
finish() {
  [ -z "$run_pid" ] || kill "$run_pid" 2>/dev/null || true
  if [ -n "$emu_pid" ]; then
    kill "$emu_pid" 2>/dev/null || true
    wait "$emu_pid" 2>/dev/null || true
  fi
  rm -rf "$tmp"
}
trap finish EXIT
trap 'exit 143' TERM INT HUP

# Keyed at a quarter of real time: fast enough, and slow enough that a hold reaches the chip mid-text
# through wine's serial layer.
"$emulator" --report "$tmp/report" --time-scale 0.25 > "$tmp/device" &
emu_pid=$!
for _ in $(seq 100); do
  [ -s "$tmp/device" ] && break
  kill -0 "$emu_pid" 2>/dev/null || { echo "wine-winkeyer-test: the emulator did not start" >&2; exit 1; }
  sleep 0.1
done
device="$(head -n 1 "$tmp/device")"
[ -n "$device" ] || { echo "wine-winkeyer-test: the emulator named no device" >&2; exit 1; }
echo "wine-winkeyer-test: COM9 is the emulator's $device"

export KEYSPARK_TEST_WINKEYER_COM=COM9
export KEYSPARK_TEST_WINKEYER_REPORT="Z:${tmp//\//\\}\\report"
rc=0
"$here/wine-run.sh" --test --com9 "$device" "$prefix" "$dlls" "$@" &
run_pid=$!
wait "$run_pid" || rc=$?
run_pid=""
exit "$rc"
