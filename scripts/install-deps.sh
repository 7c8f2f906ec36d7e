#!/usr/bin/env bash
# Installs the Debian packages Keyspark needs to build, run and test; only those that are missing.
set -euo pipefail

packages=(
  build-essential cmake pkg-config
  libserialport-dev libzstd-dev zstd zlib1g-dev nlohmann-json3-dev uuid-dev
  tcl8.6-dev tk8.6-dev
  libgtest-dev libgmock-dev
  xvfb xauth fonts-dejavu-core libxtst-dev
  tlf tmux
  python3 dpkg-dev file desktop-file-utils appstream man-db lintian
  wine wine64 xdotool
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done
[ ${#missing[@]} -eq 0 ] && exit 0

echo "Installing: ${missing[*]}"
sudo=""
[ "$(id -u)" -eq 0 ] || sudo="sudo"
export DEBIAN_FRONTEND=noninteractive
$sudo apt-get update -qq
$sudo apt-get install -y -qq --no-install-recommends "${missing[@]}"
