#!/usr/bin/env bash
# Runs the tlf contest logger in a detached tmux session as a network-keying
# client, for end-to-end tests of the UDP keyer listener.
#
#   tlf_session.sh available                    exit 0 if tlf and tmux are installed, 1 if not
#   tlf_session.sh start WORKDIR PORT SESSION   write tlf's files into WORKDIR, start tlf keying
#                                               to 127.0.0.1:PORT, return once its main screen is up
#   tlf_session.sh key SESSION KEY...           press tmux keys (F1, Escape, PPage, NPage, Enter, M-t, C-k ...)
#   tlf_session.sh type SESSION TEXT            type TEXT literally
#   tlf_session.sh wait SESSION REGEX [SECONDS] wait until the screen matches REGEX (grep -E)
#   tlf_session.sh screen SESSION               print the screen
#   tlf_session.sh stop SESSION                 end tlf and its tmux server; fine if none runs
#
# Each SESSION gets a tmux server of its own (socket "keyspark-tlf-SESSION"), so tests
# never touch a user's tmux or each other. start replaces tlf's files in WORKDIR; tlf
# runs there with HOME=WORKDIR so nothing it writes lands elsewhere.
# Environment: TLF (default tlf), TLF_START_TIMEOUT seconds (default 30).
set -euo pipefail

here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
cols=80
rows=25

die() { echo "tlf_session.sh: $*" >&2; exit 2; }

check_session_name() {
  [[ "$1" =~ ^[A-Za-z0-9_-]+$ ]] || die "session name must be letters, digits, '_' or '-': '$1'"
}

# A tmux client inside another tmux would otherwise complain about nesting.
tm() { env -u TMUX tmux -L "keyspark-tlf-$session" "$@"; }

running() { tm has-session -t "=$session" 2>/dev/null; }

pane() { tm display-message -p -t "=$session:" "$1" 2>/dev/null; }

capture() { tm capture-pane -p -t "=$session:" "$@"; }

# kill-server leaves the socket file behind; remove it so runs do not pile them up.
shutdown_server() {
  local socket
  socket="$(tm display-message -p '#{socket_path}' 2>/dev/null || true)"
  tm kill-server 2>/dev/null || true
  if [ -n "$socket" ] && [ "$(basename "$socket")" = "keyspark-tlf-$session" ]; then
    rm -f "$socket"
  fi
}

# The main screen's first line shows the mode, speed and CQ delay, e.g. "Log  S=24 D=8".
main_screen_re='S=[ 0-9]+ +D=[0-9]+'

# Polls the screen until it matches $1; returns 1 on time-out or when tlf has ended.
wait_for() {
  local re="$1" seconds="$2" prompt_answered=0 deadline
  deadline=$(( $(date +%s%N) + seconds * 1000000000 ))
  while :; do
    local text
    text="$(capture 2>/dev/null || true)"
    if grep -Eq -- "$re" <<<"$text"; then return 0; fi
    # tlf's first start in a folder pauses on a splash screen; start avoids it, this is the fallback.
    if [ $prompt_answered -eq 0 ] && grep -q 'Press any key to continue' <<<"$text"; then
      tm send-keys -t "=$session:" Space
      prompt_answered=1
    fi
    if [ "$(pane '#{pane_dead}')" != 0 ]; then return 1; fi
    if [ "$(date +%s%N)" -ge $deadline ]; then return 1; fi
    sleep 0.1
  done
}

write_config() {
  local workdir="$1" port="$2"
  mkdir -p "$workdir/rules"
  sed "s/@PORT@/$port/g" "$here/logcfg.dat.in" >"$workdir/logcfg.dat"
  cp "$here/keyspark.rules" "$workdir/rules/keyspark"
  # An empty parameter file marks the folder as used before: tlf then skips its 5 s splash
  # screen and "Press any key" prompt, and still takes every setting from the files above.
  : >"$workdir/.paras"
  # A missing log costs 2 s at start; an old one would change the serial number.
  : >"$workdir/keyspark.log"
}

cmd_start() {
  [ $# -eq 3 ] || die "usage: start WORKDIR PORT SESSION"
  local workdir="$1" port="$2"
  session="$3"
  check_session_name "$session"
  if ! [[ "$port" =~ ^[0-9]{1,5}$ ]] || [ "$port" -lt 1 ] || [ "$port" -gt 65535 ]; then
    die "bad port '$port'"
  fi
  local tlf
  tlf="$(command -v "${TLF:-tlf}")" || die "tlf is not installed"
  command -v tmux >/dev/null || die "tmux is not installed"
  mkdir -p "$workdir"
  workdir="$(cd "$workdir" && pwd)"
  write_config "$workdir" "$port"

  # A server left behind by an aborted run of the same session would refuse the new one.
  shutdown_server
  # remain-on-exit keeps a crashed tlf's last words readable; stop removes the pane.
  # tlf runs directly (no shell) so Ctrl-C reaches it. With TERM=screen tlf finds no
  # Alt/Ctrl-PgUp keys and holds a warning on screen for 2 s; tmux sends xterm's sequences.
  tm -f /dev/null set-option -g remain-on-exit on \; \
    new-session -d -s "$session" -x $cols -y $rows -c "$workdir" -- \
    env HOME="$workdir" TERM=xterm LANG=C.UTF-8 "$tlf" </dev/null >/dev/null

  if ! wait_for "$main_screen_re" "${TLF_START_TIMEOUT:-30}"; then
    echo "tlf_session.sh: tlf did not reach its main screen; its screen was:" >&2
    { capture -S -100 2>/dev/null || true; } | sed '/^ *$/d' >&2
    shutdown_server
    exit 1
  fi
}

cmd_key() {
  [ $# -ge 2 ] || die "usage: key SESSION KEY..."
  session="$1"; shift
  check_session_name "$session"
  running || die "no tlf session '$session'"
  local k
  for k in "$@"; do
    tm send-keys -t "=$session:" "$k"
    # tlf reads a lone ESC followed at once by more bytes as one Alt sequence and drops
    # the Escape, so let it see the ESC by itself first.
    [ "$k" = Escape ] && sleep 0.1
  done
  return 0
}

cmd_type() {
  [ $# -eq 2 ] || die "usage: type SESSION TEXT"
  session="$1"
  check_session_name "$session"
  running || die "no tlf session '$session'"
  tm send-keys -t "=$session:" -l -- "$2"
}

cmd_wait() {
  [ $# -eq 2 ] || [ $# -eq 3 ] || die "usage: wait SESSION REGEX [SECONDS]"
  session="$1"
  check_session_name "$session"
  running || die "no tlf session '$session'"
  wait_for "$2" "${3:-10}"
}

cmd_screen() {
  [ $# -eq 1 ] || die "usage: screen SESSION"
  session="$1"
  check_session_name "$session"
  running || die "no tlf session '$session'"
  capture
}

cmd_stop() {
  [ $# -eq 1 ] || die "usage: stop SESSION"
  session="$1"
  check_session_name "$session"
  running || { shutdown_server; return 0; }
  local pid _
  pid="$(pane '#{pane_pid}')"
  if [ "$(pane '#{pane_dead}')" = 0 ]; then
    # Ctrl-C is tlf's own quit key: it restores the terminal and sends the keyer nothing.
    tm send-keys -t "=$session:" C-c
    for _ in $(seq 50); do
      [ "$(pane '#{pane_dead}')" = 0 ] || break
      sleep 0.1
    done
  fi
  [ "$(pane '#{pane_dead}')" = 0 ] || pid=""
  shutdown_server
  [ -n "$pid" ] || return 0
  # Killing the server hangs up on a tlf that ignored Ctrl-C; make sure it is gone.
  for _ in $(seq 30); do
    [ "$(cat "/proc/$pid/comm" 2>/dev/null)" = tlf ] || return 0
    sleep 0.1
  done
  kill -KILL "$pid" 2>/dev/null || true
}

cmd_available() {
  command -v "${TLF:-tlf}" >/dev/null && command -v tmux >/dev/null
}

[ $# -ge 1 ] || die "usage: tlf_session.sh available|start|key|type|wait|screen|stop ..."
sub="$1"; shift
session=""
case "$sub" in
  available) cmd_available ;;
  start)     cmd_start "$@" ;;
  key)       cmd_key "$@" ;;
  type)      cmd_type "$@" ;;
  wait)      cmd_wait "$@" ;;
  screen)    cmd_screen "$@" ;;
  stop)      cmd_stop "$@" ;;
  *)         die "unknown command '$sub'" ;;
esac
