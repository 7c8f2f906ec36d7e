#!/usr/bin/env bash
# The Windows single file as an operator meets it, under wine on a private X server: Keyspark.exe, copied
# into a folder of its own, unpacks itself, shows its main window, takes typed text and Page Up, closes on
# WM_CLOSE (what Windows sends when asked to end a program) and leaves its settings beside the .exe.
# Usage: windows_smoke_test.sh KEYSPARK_EXE WINE_PREFIX [SCREENSHOT.png]
set -euo pipefail
exe="$1" prefix="$2" shot="${3:-}"
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
wine_run="$here/../scripts/wine-run.sh"

if [ -z "${DISPLAY:-}" ] || [ "${KEYSPARK_SMOKE_XVFB:-}" != 1 ]; then
  export KEYSPARK_SMOKE_XVFB=1
  exec xvfb-run -a -s "-screen 0 1280x800x24 -nolisten tcp" "$0" "$@"
fi

work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/download folder"
cp "$exe" "$work/download folder/Keyspark.exe"

fail() { echo "FAIL: $*" >&2; exit 1; }

start=$(date +%s.%N)
"$wine_run" "$prefix" "" "$work/download folder/Keyspark.exe" > "$work/out.log" 2>&1 &
pid=$!

# The main window's title names the version.
win=""
for _ in $(seq 1 1200); do
  win="$(xdotool search --name '^Keyspark [0-9.]+  -  by ' 2>/dev/null | head -n 1 || true)"
  [ -n "$win" ] && break
  kill -0 "$pid" 2>/dev/null || { cat "$work/out.log" >&2; fail "Keyspark.exe ended before its window showed"; }
  sleep 0.1
done
[ -n "$win" ] || fail "no main window within 120 s (a new prefix takes about 10 s)"
shown=$(date +%s.%N)
echo "main window after $(awk -v a="$start" -v b="$shown" 'BEGIN { printf "%.2f", b - a }') s: $(xdotool getwindowname "$win")"

sleep 2  # the window settles: focus goes to the send text
xdotool windowactivate --sync "$win" 2>/dev/null || xdotool windowfocus --sync "$win"
xdotool type --delay 40 "cq test de n0call"
for _ in 1 2 3; do xdotool key Prior; sleep 0.2; done
sleep 1
# A picture of the screen for whoever looks at the run, where ImageMagick is there.
if [ -n "$shot" ] && command -v import > /dev/null; then import -window root "$shot"; fi

# WM_CLOSE to the program's windows, as "taskkill" without /F sends it.
"$wine_run" "$prefix" "" taskkill /IM Keyspark.exe > /dev/null 2>&1 || true
for _ in $(seq 1 300); do
  kill -0 "$pid" 2>/dev/null || break
  sleep 0.1
done
if kill -0 "$pid" 2>/dev/null; then
  kill "$pid" || true
  fail "Keyspark.exe did not end within 30 s of WM_CLOSE"
fi
rc=0
wait "$pid" || rc=$?
[ "$rc" -eq 0 ] || { cat "$work/out.log" >&2; fail "exit code $rc"; }

settings="$work/download folder/Keyspark.json"
[ -f "$settings" ] || fail "no Keyspark.json beside Keyspark.exe"
lpm="$(python3 -c 'import json,sys; print(json.load(open(sys.argv[1]))["lpm"])' "$settings")"
default_lpm=60  # LPM_DEFAULT: no settings file existed
[ "$lpm" -eq $(( default_lpm + 15 )) ] || fail "lpm $lpm saved, not the default + 3 x Page Up"
echo "PASS: settings saved beside the .exe with lpm $lpm"
