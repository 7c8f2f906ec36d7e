#!/bin/bash
# Soak: Keyspark in simulation at 400 LPM under Xvfb, a line typed every few seconds so that text
# is always being sent, for MINUTES minutes. Prints, once a minute, the processor time the
# program used in that minute (percent of one core), its resident memory and its open files.
# Usage: bench/soak.sh PROGRAM [MINUTES]   (PROGRAM: the built app/keyspark)
set -euo pipefail
prog=$(readlink -f "$1")
minutes=${2:-20}
work=$(mktemp -d)
trap 'kill $app $xvfb 2>/dev/null || true; rm -rf "$work"' EXIT
display=:$((90 + RANDOM % 100))
Xvfb "$display" -screen 0 1280x900x24 -nolisten tcp >/dev/null 2>&1 &
xvfb=$!
sleep 1
export DISPLAY=$display
cp "$prog" "$work/keyspark"
cat > "$work/Keyspark.json" <<'JSON'
{"port": "(none - simulation, no output)", "lpm": 400}
JSON
"$work/keyspark" >/dev/null 2>&1 &
app=$!
win=""
for _ in $(seq 50); do
  win=$(xdotool search --name '^Keyspark' 2>/dev/null | head -1 || true)
  [ -n "$win" ] && break
  sleep 0.2
done
[ -n "$win" ] || { echo "no window" >&2; exit 1; }
xdotool windowfocus --sync "$win" 2>/dev/null || true
ticks=$(getconf CLK_TCK)
cpu() { awk '{print $14 + $15}' "/proc/$app/stat"; }
line="CQ CQ DE DL1ABC DL1ABC K 5NN TU 73 "
start=$(date +%s)
last_cpu=$(cpu)
last_t=$start
printf '%6s %8s %10s %6s\n' minute cpu% rss_kB fds
for m in $(seq 1 "$minutes"); do
  until [ $(( $(date +%s) - start )) -ge $((m * 60)) ]; do
    xdotool type --delay 20 "$line" 2>/dev/null || true
    sleep 5
  done
  now=$(date +%s)
  c=$(cpu)
  pct=$(awk -v c="$c" -v l="$last_cpu" -v t="$ticks" -v d="$((now - last_t))" 'BEGIN{printf "%.2f", 100*(c-l)/t/d}')
  rss=$(awk '/VmRSS/{print $2}' "/proc/$app/status")
  fds=$(ls "/proc/$app/fd" | wc -l)
  printf '%6d %8s %10s %6s\n' "$m" "$pct" "$rss" "$fds"
  last_cpu=$c
  last_t=$now
done
