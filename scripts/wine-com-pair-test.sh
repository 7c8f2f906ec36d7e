#!/usr/bin/env bash
# Runs a test of the Windows tree under wine on a pair of COM names joined as one line, as a virtual
# COM port pair (com0com) joins them: the Linux tree's pty_pair program makes two ptys and copies
# bytes between them, and COM9 and COM10 of PREFIX link to the two ends for this run only (wine-run.sh
# --com9 --com10). The test learns the names from KEYSPARK_TEST_COM_PAIR ("COM9 COM10").
# Usage: scripts/wine-com-pair-test.sh PTY_PAIR PREFIX DLL_FOLDER PROGRAM [ARGUMENTS...]
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
pair="$1" prefix="$2" dlls="$3"
shift 3
tmp="$(mktemp -d /tmp/keyspark-pair-wine.XXXXXX)"
pair_pid="" run_pid=""
finish() {
  [ -z "$run_pid" ] || kill "$run_pid" 2>/dev/null || true
  if [ -n "$pair_pid" ]; then
    kill "$pair_pid" 2>/dev/null || true
    wait "$pair_pid" 2>/dev/null || true
  fi
  rm -rf "$tmp"
}
trap finish EXIT
trap 'exit 143' TERM INT HUP

"$pair" > "$tmp/ends" &
pair_pid=$!
for _ in $(seq 100); do
  [ "$(wc -l < "$tmp/ends")" -ge 2 ] && break
  kill -0 "$pair_pid" 2>/dev/null || { echo "wine-com-pair-test: pty_pair did not start" >&2; exit 1; }
  sleep 0.1
done
mapfile -t ends < "$tmp/ends"
[ "${#ends[@]}" -ge 2 ] || { echo "wine-com-pair-test: pty_pair named no ends" >&2; exit 1; }
echo "wine-com-pair-test: COM9 is ${ends[0]}, COM10 is ${ends[1]}, one line between them"

export KEYSPARK_TEST_COM_PAIR="COM9 COM10"
rc=0
"$here/wine-run.sh" --test --com9 "${ends[0]}" --com10 "${ends[1]}" "$prefix" "$dlls" "$@" &
run_pid=$!
wait "$run_pid" || rc=$?
run_pid=""
exit "$rc"
