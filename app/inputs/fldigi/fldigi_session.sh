#!/usr/bin/env bash
# Runs fldigi with its WinKeyer driver on a given serial line, for end-to-end tests of
# Keyspark standing in for a WinKeyer. fldigi is driven through its XML-RPC server.
#
#   fldigi_session.sh available                 exit 0 if fldigi, python3 and unshare are installed
#   fldigi_session.sh start WORKDIR DEVICE XMLRPC_PORT DISPLAY
#                                               write fldigi's files into WORKDIR/home (CW, WinKeyer
#                                               on DEVICE connected at start, XML-RPC on 127.0.0.1:
#                                               XMLRPC_PORT), start fldigi on DISPLAY, return once
#                                               XML-RPC answers and fldigi reports the WinKeyer
#   fldigi_session.sh send WORKDIR TEXT         queue TEXT for sending and transmit (CW)
#   fldigi_session.sh rx WORKDIR                back to receive: fldigi stops after the character
#                                               under way and the rest of the text is dropped
#   fldigi_session.sh tune WORKDIR              key down until rx (fldigi sends 0B 01, then 0B 00)
#   fldigi_session.sh text WORKDIR              print fldigi's receive pane (its WinKeyer messages
#                                               and the characters it sent)
#   fldigi_session.sh stop WORKDIR              end fldigi (it resets and closes the WinKeyer);
#                                               fine if none runs
#
# fldigi lists serial ports and opens /dev/ttyS0 as its default for several drivers, and on
# some machines that is the console. So it only ever runs in a mount namespace of its own in
# which every /dev/ttyS* is /dev/null; start refuses to run it when those mounts cannot be
# made (as root: unshare -m; otherwise: unshare -rm, a user namespace). It runs with
# HOME=WORKDIR/home, so nothing it writes lands elsewhere; its output goes to WORKDIR/fldigi.log.
# Environment: FLDIGI (default fldigi), FLDIGI_START_TIMEOUT seconds (default 30),
# FLDIGI_WINKEYER_TIMEOUT seconds for the WinKeyer to answer after XML-RPC does (default 15).
set -euo pipefail

die() { echo "fldigi_session.sh: $*" >&2; exit 2; }

# Exit status of the namespace's shell when a tty could not be covered.
mounts_failed=97

# Covers every /dev/ttyS* with /dev/null, then checks each really is /dev/null now (1:3 in hex).
# Run inside the new mount namespace; "$@" runs after, only when all is well.
cover_ttys='
for t in /dev/ttyS*; do
  [ -e "$t" ] || continue
  mount --bind /dev/null "$t" 2>/dev/null || exit '"$mounts_failed"'
  [ "$(stat -L -c %t:%T "$t")" = 1:3 ] || exit '"$mounts_failed"'
done
[ $# -eq 0 ] || exec "$@"
'

# The command that enters such a namespace and runs the cover script there.
namespace_cmd() {
  if [ "$(id -u)" -eq 0 ]; then
    ns=(unshare -m --propagation private -- bash -c "$cover_ttys" cover)
  else
    ns=(unshare -r -m --propagation private -- bash -c "$cover_ttys" cover)
  fi
}

# XML-RPC call: rpc PORT METHOD [ARG...]; an argument "i:N" goes as the int N, any other as a
# string. Prints the result (bytes as text); exit 1 when fldigi does not answer.
rpc() {
  python3 - "$@" <<'EOF'
import sys, xmlrpc.client, socket
port, method, *args = sys.argv[1:]
args = [int(a[2:]) if a.startswith("i:") else a for a in args]
socket.setdefaulttimeout(5)
try:
    r = getattr(xmlrpc.client.ServerProxy(f"http://127.0.0.1:{port}/"), method)(*args)
except (OSError, xmlrpc.client.Error) as e:
    print(e, file=sys.stderr)
    sys.exit(1)
if isinstance(r, xmlrpc.client.Binary):
    r = r.data.decode("latin-1")
if r is not None:
    print(r)
EOF
}

check_workdir() {
  [ -n "$1" ] || die "WORKDIR must not be empty"
  workdir="$(cd "$1" 2>/dev/null && pwd)" || die "no folder '$1'"
}

# Running and not a zombie waiting for its parent to reap it.
alive() { local st; st="$(awk '{print $3}' "/proc/$1/stat" 2>/dev/null)" && [ -n "$st" ] && [ "$st" != Z ]; }

is_fldigi() { alive "$1" && [ "$(cat "/proc/$1/comm" 2>/dev/null)" = fldigi ]; }

# The pid and port start recorded; empty pid when this folder's fldigi is not running.
load_session() {
  pid=""; port=""
  [ -f "$workdir/session" ] || return 0
  read -r pid port <"$workdir/session" || true
  if [ -z "$pid" ] || ! is_fldigi "$pid"; then pid=""; fi
}

need_session() {
  load_session
  [ -n "$pid" ] || die "no fldigi runs for '$workdir'"
}

# fldigi's own version, as it writes it into its state file.
fldigi_version() {
  local v
  v="$(dpkg-query -W -f='${Version}' fldigi 2>/dev/null || true)"
  v="${v%%-*}"
  echo "${v:-4.1.23}"
}

write_config() {
  local home="$1" device="$2" port="$3" dir="$1/.fldigi"
  rm -rf "$dir"
  mkdir -p "$dir"
  # Any readable fldigi_def.xml keeps the first-start wizard away; these are the options
  # that matter here, the rest take fldigi's defaults (no audio device among them).
  cat >"$dir/fldigi_def.xml" <<EOF
<FLDIGI_DEFS>
<CONFIRMEXIT>0</CONFIRMEXIT>
<SAVECONFIG>0</SAVECONFIG>
<CHECK_FOR_UPDATES>0</CHECK_FOR_UPDATES>
<XMLRPC_ADDRESS>127.0.0.1</XMLRPC_ADDRESS>
<XMLRPC_PORT>$port</XMLRPC_PORT>
<CWSPEED>20</CWSPEED>
</FLDIGI_DEFS>
EOF
  # The WinKeyer driver's settings live in fldigi's state file, not in the options: the port,
  # and WK_online=1, which makes fldigi connect at start as after a session that ended
  # connected. fldigi reads none of the file unless it names a version and dual_channels.
  # 196 (C4) is fldigi's own mode register; its serial echo bit makes fldigi test the line
  # with 00 04 'U' before host open. mode_name makes fldigi start in CW.
  cat >"$dir/fldigi.prefs" <<EOF
; FLTK preferences file format 1.0
; vendor: w1hkj.com
; application: fldigi

[.]

version:$(fldigi_version)
dual_channels:YES
mode_name:CW
WK_serial_port_name:$device
WK_mode_register:196
WK_use_pot:0
WK_online:1
WKFSK_mode:0
EOF
}

cmd_start() {
  [ $# -eq 4 ] || die "usage: start WORKDIR DEVICE XMLRPC_PORT DISPLAY"
  mkdir -p "$1"
  check_workdir "$1"
  load_session
  [ -z "$pid" ] || die "fldigi already runs for '$workdir' (pid $pid)"
  local device="$2" display="$4"
  port="$3"
  if ! [[ "$port" =~ ^[0-9]{1,5}$ ]] || [ "$port" -lt 1 ] || [ "$port" -gt 65535 ]; then
    die "bad port '$port'"
  fi
  [[ "$device" = /* ]] || die "DEVICE must be an absolute path: '$device'"
  [ -e "$device" ] || die "no device at '$device'"
  [ -n "$display" ] || die "DISPLAY must not be empty"
  local fldigi
  fldigi="$(command -v "${FLDIGI:-fldigi}")" || die "fldigi is not installed"
  command -v python3 >/dev/null || die "python3 is not installed"
  command -v unshare >/dev/null || die "unshare is not installed"

  # Try the mounts first: fldigi never starts where they cannot be made.
  local rc=0 ns
  namespace_cmd
  "${ns[@]}" || rc=$?
  [ $rc -eq 0 ] || die "cannot cover /dev/ttyS* in a mount namespace (unshare/mount status $rc); not starting fldigi"

  local home="$workdir/home"
  write_config "$home" "$device" "$port"
  # unshare and the shell exec into fldigi: the pid seen here is fldigi's.
  "${ns[@]}" env HOME="$home" DISPLAY="$display" "$fldigi" </dev/null >"$workdir/fldigi.log" 2>&1 &
  pid=$!
  echo "$pid $port" >"$workdir/session"

  local deadline=$(( $(date +%s) + ${FLDIGI_START_TIMEOUT:-30} ))
  until rpc "$port" fldigi.version >/dev/null 2>&1; do
    if ! alive "$pid"; then
      wait "$pid" && rc=0 || rc=$?
      rm -f "$workdir/session"
      [ $rc -ne $mounts_failed ] || die "cannot cover /dev/ttyS* in a mount namespace; fldigi not started"
      echo "fldigi_session.sh: fldigi ended (status $rc) before its XML-RPC server answered:" >&2
      tail -n 20 "$workdir/fldigi.log" >&2 || true
      exit 1
    fi
    if [ "$(date +%s)" -ge $deadline ]; then
      echo "fldigi_session.sh: fldigi's XML-RPC server did not answer on port $port" >&2
      tail -n 20 "$workdir/fldigi.log" >&2 || true
      cmd_stop "$workdir" || true
      exit 1
    fi
    sleep 0.2
  done

  # fldigi connects to the WinKeyer after starting XML-RPC and says so in its receive pane
  # ("Connected to Winkeyer h/w version N") once host open was answered. Its GUI thread
  # waits up to 5 s for the echo test meanwhile, so calls may time out until then.
  deadline=$(( $(date +%s) + ${FLDIGI_WINKEYER_TIMEOUT:-15} ))
  until rx_text 2>/dev/null | grep -q 'Connected to Winkeyer'; do
    if [ "$(date +%s)" -ge $deadline ]; then
      echo "fldigi_session.sh: fldigi did not connect to the WinKeyer at $device; its receive pane:" >&2
      rx_text >&2 2>/dev/null || true
      cmd_stop "$workdir" || true
      exit 1
    fi
    sleep 0.2
  done
}

rx_text() { rpc "$port" text.get_rx i:0 i:-1; }

cmd_send() {
  [ $# -eq 2 ] || die "usage: send WORKDIR TEXT"
  check_workdir "$1"
  need_session
  # fldigi keys through the WinKeyer only in CW.
  if [ "$(rpc "$port" modem.get_name)" != CW ]; then rpc "$port" modem.set_by_name CW >/dev/null; fi
  rpc "$port" text.add_tx "$2" >/dev/null
  rpc "$port" main.tx >/dev/null
}

cmd_rx() {
  [ $# -eq 1 ] || die "usage: rx WORKDIR"
  check_workdir "$1"
  need_session
  rpc "$port" main.rx >/dev/null
  rpc "$port" main.abort >/dev/null
  # What fldigi had not sent yet would otherwise go out ahead of the next send.
  rpc "$port" text.clear_tx >/dev/null
}

cmd_tune() {
  [ $# -eq 1 ] || die "usage: tune WORKDIR"
  check_workdir "$1"
  need_session
  rpc "$port" main.tune >/dev/null
}

cmd_text() {
  [ $# -eq 1 ] || die "usage: text WORKDIR"
  check_workdir "$1"
  need_session
  rx_text
}

cmd_stop() {
  [ $# -eq 1 ] || die "usage: stop WORKDIR"
  check_workdir "$1"
  load_session
  rm -f "$workdir/session"
  [ -n "$pid" ] || return 0
  # terminate(0): quit without saving options and without asking; on the way out fldigi
  # sends the WinKeyer reset and host close.
  rpc "$port" fldigi.terminate i:0 >/dev/null 2>&1 || true
  local _
  for _ in $(seq 50); do
    is_fldigi "$pid" || return 0
    sleep 0.1
  done
  kill -TERM "$pid" 2>/dev/null || true
  for _ in $(seq 20); do
    is_fldigi "$pid" || return 0
    sleep 0.1
  done
  kill -KILL "$pid" 2>/dev/null || true
}

cmd_available() {
  command -v "${FLDIGI:-fldigi}" >/dev/null && command -v python3 >/dev/null && command -v unshare >/dev/null
}

[ $# -ge 1 ] || die "usage: fldigi_session.sh available|start|send|rx|tune|text|stop ..."
sub="$1"; shift
workdir=""; pid=""; port=""
case "$sub" in
  available) cmd_available ;;
  start)     cmd_start "$@" ;;
  send)      cmd_send "$@" ;;
  rx)        cmd_rx "$@" ;;
  tune)      cmd_tune "$@" ;;
  text)      cmd_text "$@" ;;
  stop)      cmd_stop "$@" ;;
  *)         die "unknown command '$sub'" ;;
esac
