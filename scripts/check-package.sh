#!/usr/bin/env bash
# Checks the Debian package that `make deb` built in BUILD: lintian finds no error, the desktop entry
# and the AppStream metainfo in it validate, it holds the files an installed Keyspark needs, and the
# program it installs runs from an unpacked copy.
set -euo pipefail
build=${1:-build}
deb=$(ls "$build"/keyspark_*_*.deb | head -1)
echo "== $deb"
root=$(mktemp -d)
trap 'rm -rf "$root"' EXIT

# lintian refuses nothing as root but says so; its errors (E:) fail the check.
lintian --fail-on error "$deb" 2>&1 | grep -v 'running with root privileges' || true
lintian --fail-on error "$deb" > /dev/null 2>&1

dpkg-deb -x "$deb" "$root"
listing=$(cd "$root" && find . -type f | sort)
want=(
  ./usr/bin/keyspark
  ./usr/share/applications/io.github.keyspark.Keyspark.desktop
  ./usr/share/metainfo/io.github.keyspark.Keyspark.metainfo.xml
  ./usr/share/man/man1/keyspark.1.gz
  ./usr/share/keyspark/Keyspark.png
  ./usr/share/doc/keyspark/copyright
  ./usr/share/doc/keyspark/changelog.gz
  ./usr/share/icons/hicolor/scalable/apps/keyspark.svg
)
for size in 16 22 24 32 48 64 128 256; do want+=("./usr/share/icons/hicolor/${size}x${size}/apps/keyspark.png"); done
missing=0
for f in "${want[@]}"; do
  if ! grep -qxF "$f" <<<"$listing"; then
    echo "missing from the package: $f"
    missing=1
  fi
done
[ "$missing" = 0 ]
desktop-file-validate "$root/usr/share/applications/io.github.keyspark.Keyspark.desktop"
appstreamcli validate --no-net "$root/usr/share/metainfo/io.github.keyspark.Keyspark.metainfo.xml"
MANWIDTH=80 man -l "$root/usr/share/man/man1/keyspark.1.gz" > /dev/null
version=$("$root/usr/bin/keyspark" --version)
echo "installed keyspark --version: $version"
case "$deb" in *"_${version}_"*) ;; *) echo "the package's name does not carry the version $version"; exit 1 ;; esac
echo "package: all checks passed"
