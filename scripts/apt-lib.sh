# Package helpers shared by install-deps.sh and windows-deps.sh (sourced, not run).
# Another package operation running at the same time (an unattended upgrade, a second build) is waited
# for, up to KEYSPARK_APT_LOCK_TIMEOUT seconds (default 900), instead of failing at once.

apt_lock_timeout="${KEYSPARK_APT_LOCK_TIMEOUT:-900}"
apt_sudo=""
[ "$(id -u)" -eq 0 ] || apt_sudo="sudo"
export DEBIAN_FRONTEND=noninteractive

# Prints those of the named packages that are not installed, one a line. Installed means unpacked and
# configured: "installed", or installed with triggers still to run (another package's install is not
# finished with them yet), which leaves the package's own files complete and usable. A held package
# ("hold ok installed") is installed too.
apt_missing() {
  local installed p
  installed=$(dpkg-query -W -f='${Package} ${db:Status-Status}\n' "$@" 2>/dev/null |
    awk '$2 == "installed" || $2 == "triggers-pending" || $2 == "triggers-awaited" { print $1 }' || true)
  for p in "$@"; do
    grep -qxF "$p" <<<"$installed" || echo "$p"
  done
}

# apt-get update. It takes the lists lock without waiting, whatever DPkg::Lock::Timeout says, so it is
# tried again while someone else holds that lock; the script stops when it stays locked. Any other
# failure (a mirror out of reach) is shown and returned.
apt_update() {
  local deadline=$((SECONDS + apt_lock_timeout)) rc err said=""
  while :; do
    rc=0
    err=$($apt_sudo apt-get update -qq 2>&1 >/dev/null) || rc=$?
    grep -q 'Could not get lock' <<<"$err" || break
    if [ "$SECONDS" -ge "$deadline" ]; then
      echo "$err" >&2
      echo "the package lists stayed locked for $apt_lock_timeout s" >&2
      exit 1
    fi
    [ -n "$said" ] || echo "waiting for another package operation to finish" >&2
    said=1
    sleep 3
  done
  [ -z "$err" ] || echo "$err" >&2
  return "$rc"
}

# apt-get install of the named packages, waiting for dpkg's locks while another operation holds them.
apt_install() {
  $apt_sudo apt-get install -y -qq --no-install-recommends -o "DPkg::Lock::Timeout=$apt_lock_timeout" "$@"
}
