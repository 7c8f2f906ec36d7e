#!/usr/bin/env bash
# Runs every benchmark of a build once, for a second or two, so that none of them rots.
# Their figures are printed, never judged here.
set -euo pipefail
build=${1:-build}
# In a sanitizer tree: Tk, Xlib and fontconfig keep some memory for the life of the process.
export LSAN_OPTIONS="suppressions=$(cd "$(dirname "$0")/.." && pwd)/app/ui/lsan.supp"
run() {
  echo "== $*"
  "$@"
}
run "$build/bench/keying_timing" --lpm 400 --seconds 1 --load --ui
run "$build/bench/keying_timing" --lpm 60 --seconds 1
run "$build/bench/launcher_start" --smoke
run "$build/bench/settings_load" --smoke
run "$build/bench/start_time" --smoke
run "$build/bench/ui_latency" --smoke
run "$build/bench/signal_stop" --smoke
run "$build/bench/netkeyer" --smoke
run "$build/bench/outputs" --smoke
run "$build/bench/winkeyer_emulation" --smoke
echo "benchmarks: all ran"
