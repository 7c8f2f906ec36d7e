#!/usr/bin/env bash
# Installs the Debian packages Keyspark needs to build, run and test; only those that are missing.
set -euo pipefail
. "$(dirname "${BASH_SOURCE[0]}")/apt-lib.sh"

packages=(
  build-essential cmake pkg-config
  libserialport-dev libzstd-dev zstd zlib1g-dev nlohmann-json3-dev uuid-dev
  tcl8.6-dev tk8.6-dev
  libhamlib-dev libhamlib-utils
  libgtest-dev libgmock-dev
  xvfb xauth fonts-dejavu-core libxtst-dev
  tlf fldigi tmux iproute2
  python3 dpkg-dev file desktop-file-utils appstream man-db lintian
  wine wine64 xdotool
)

mapfile -t missing < <(apt_missing "${packages[@]}")
[ ${#missing[@]} -eq 0 ] && exit 0

echo "Installing: ${missing[*]}"
# Fresh lists when they can be had; a mirror out of reach leaves the install to the lists as they are.
apt_update || echo "install-deps: apt-get update failed; installing from the lists as they are" >&2
apt_install "${missing[@]}"
