#!/usr/bin/env bash
# Runs every benchmark of a plain build once, for a second or two, so that none of them rots.
# Their figures are printed, never judged here.
set -euo pipefail
build=${1:-build}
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
echo "benchmarks: all ran"
