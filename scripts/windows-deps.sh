#!/usr/bin/env bash
# Cross-builds the Windows (MinGW-w64, x86_64) dependencies of Keyspark from Debian's own source packages:
# Tcl and Tk 8.6 as DLLs (tcl86.dll, tk86.dll, shipped in the payload), libzstd as a static library (linked
# into the launcher, which must unpack the payload before any DLL of ours can be found), and Hamlib with all
# its rig backends as libhamlib-4.dll (shipped in the payload; LGPL-2.1, so a DLL that can be replaced) with
# rigctld.exe for the tests.
# The prefix is keyed by the source package versions, so a second run only prints it.
# Usage: scripts/windows-deps.sh            -> last line of stdout is the prefix
# Env:   XDG_CACHE_HOME (default ~/.cache), JOBS (default nproc)
set -euo pipefail

# Bump when the build recipe changes, so an old prefix is not taken for a new one.
recipe=2
triplet=x86_64-w64-mingw32
script_dir="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
toolchain="$script_dir/../cmake/mingw-w64-x86_64.cmake"
cache_root="${XDG_CACHE_HOME:-$HOME/.cache}/keyspark/windows-deps"
jobs="${JOBS:-$(nproc)}"

log() { echo "windows-deps: $*" >&2; }

. "$script_dir/apt-lib.sh"
sudo="$apt_sudo"

apt_updated=0
apt_update_once() {
  if [ "$apt_updated" -eq 0 ]; then
    apt_update >&2
    apt_updated=1
  fi
}

packages=(
  g++-mingw-w64-x86-64-posix gcc-mingw-w64-x86-64-posix binutils-mingw-w64-x86-64
  libz-mingw-w64 libz-mingw-w64-dev
  dpkg-dev cmake make tcl8.6 xz-utils
)
mapfile -t missing < <(apt_missing "${packages[@]}")
if [ ${#missing[@]} -gt 0 ]; then
  log "installing: ${missing[*]}"
  apt_update_once
  apt_install "${missing[@]}" >&2
fi

# apt-get source needs deb-src entries; mirror the machine's own deb entries (deb822 and one-line forms).
# Not the security suite: its source files are not served by every mirror this runs behind, and a version
# that apt lists but cannot fetch would stop the build.
src_list=/etc/apt/sources.list.d/keyspark-src.sources
src_list_legacy=/etc/apt/sources.list.d/keyspark-src.list
if [ ! -e "$src_list" ] && [ ! -e "$src_list_legacy" ]; then
  tmp="$(mktemp)"
  for f in /etc/apt/sources.list.d/*.sources; do
    [ -e "$f" ] || continue
    awk -v RS= -v ORS='\n\n' '/URIs:[^\n]*\/debian/ && !/debian-security/ && /Types:[ \t]*deb[ \t]*(\n|$)/' "$f" \
      | sed -e 's/^Types:[[:space:]]*deb[[:space:]]*$/Types: deb-src/' >>"$tmp"
  done
  if [ -s "$tmp" ]; then
    $sudo install -m 0644 "$tmp" "$src_list"
  else
    legacy="$(grep -h '^deb ' /etc/apt/sources.list /etc/apt/sources.list.d/*.list 2>/dev/null \
      | grep '/debian' | grep -v 'debian-security' | sed 's/^deb /deb-src /' || true)"
    if [ -z "$legacy" ]; then
      rm -f "$tmp"
      log "no Debian apt entries found to derive deb-src lines from"
      exit 1
    fi
    printf '%s\n' "$legacy" >"$tmp"
    $sudo install -m 0644 "$tmp" "$src_list_legacy"
  fi
  rm -f "$tmp"
  apt_updated=0
  apt_update_once
fi

# Hamlib's source comes from Debian 13 (trixie, Hamlib 4.6): the mirrors this builds behind do not serve the
# files of Debian 12's hamlib source package (4.5.4; its .dsc comes, its tarballs answer 404). A source list
# of its own, with its own package lists, keeps that suite away from the machine's apt: nothing installs
# from it, and the other sources keep the machine's versions.
hamlib_apt="$cache_root/apt-hamlib"
hamlib_apt_opts=(-o "Dir::Etc::SourceList=$hamlib_apt/sources.list" -o "Dir::Etc::SourceParts=$hamlib_apt/none"
  -o "Dir::State::Lists=$hamlib_apt/lists" -o "Dir::Cache::pkgcache=" -o "Dir::Cache::srcpkgcache=")
hamlib_apt_updated=0
hamlib_apt_update() {
  local uri
  # The machine's own Debian mirror, as the deb-src entries above have it.
  uri="$(awk '/^URIs:/ { print $2; exit }' "$src_list" 2>/dev/null ||
    awk '$1 == "deb-src" && $2 !~ /^\[/ { print $2; exit } $1 == "deb-src" { print $3; exit }' "$src_list_legacy")"
  if [ -z "$uri" ]; then
    log "no Debian mirror found in $src_list or $src_list_legacy"
    exit 1
  fi
  mkdir -p "$hamlib_apt/lists/partial" "$hamlib_apt/none"
  echo "deb-src [signed-by=/usr/share/keyrings/debian-archive-keyring.gpg] $uri trixie main" >"$hamlib_apt/sources.list"
  apt-get "${hamlib_apt_opts[@]}" -o APT::Sandbox::User=root update -qq >&2
  hamlib_apt_updated=1
}
apt_options() {
  if [ "$1" = hamlib ]; then printf '%s\n' "${hamlib_apt_opts[@]}"; fi
}
update_for() {
  if [ "$1" = hamlib ]; then
    [ "$hamlib_apt_updated" -eq 1 ] || hamlib_apt_update
  else
    apt_update_once
  fi
}

# The .dsc file name of the candidate source version, e.g. tcl8.6_8.6.13+dfsg-2.dsc.
dsc_name() {
  local opts
  mapfile -t opts < <(apt_options "$1")
  [ "$1" != hamlib ] || [ -e "$hamlib_apt/sources.list" ] || return 0
  apt-get "${opts[@]}" source --print-uris -qq "$1" 2>/dev/null | awk '$2 ~ /\.dsc$/ { print $2; exit }'
}
declare -A dsc
for src in tcl8.6 tk8.6 libzstd hamlib; do
  name="$(dsc_name "$src")"
  if [ -z "$name" ]; then
    update_for "$src"
    name="$(dsc_name "$src")"
  fi
  if [ -z "$name" ]; then
    log "apt-get source cannot find $src (deb-src entries missing?)"
    exit 1
  fi
  dsc[$src]="$name"
done
key="${dsc[tcl8.6]%.dsc}_${dsc[tk8.6]%.dsc}_${dsc[libzstd]%.dsc}_${dsc[hamlib]%.dsc}_r${recipe}"
prefix="$cache_root/$key"
work="$cache_root/work/$key"

if [ -e "$prefix/.complete" ]; then
  log "already built"
  echo "$prefix"
  exit 0
fi

log "building into $prefix (logs in $work/logs)"
rm -rf "$prefix" "$work"
mkdir -p "$work/logs" "$prefix"

# Runs a build step with its output in logs/<name>.log; on failure shows the log's tail and stops.
step() {
  local name="$1"
  shift
  local logfile="$work/logs/$name.log"
  log "$name"
  local start=$SECONDS
  local rc
  # A subshell outside any condition, so that errexit still stops the step at its first failing command.
  set +e
  (
    set -e
    "$@"
  ) >"$logfile" 2>&1
  rc=$?
  set -e
  if [ "$rc" -ne 0 ]; then
    log "step '$name' failed (exit $rc); tail of $logfile:"
    tail -n 60 "$logfile" >&2
    exit 1
  fi
  log "$name done in $((SECONDS - start)) s"
}

fetch() {
  cd "$work/src"
  # _apt cannot write into root's home; fetching unsandboxed keeps the warning out of the way.
  apt-get source -qq -o APT::Sandbox::User=root tcl8.6 tk8.6 libzstd
  apt-get "${hamlib_apt_opts[@]}" source -qq -o APT::Sandbox::User=root hamlib
}
mkdir -p "$work/src"
step fetch fetch

tcl_src="$(find "$work/src" -maxdepth 1 -type d -name 'tcl8.6-*' | head -n 1)"
tk_src="$(find "$work/src" -maxdepth 1 -type d -name 'tk8.6-*' | head -n 1)"
zstd_src="$(find "$work/src" -maxdepth 1 -type d -name 'libzstd-*' | head -n 1)"
hamlib_src="$(find "$work/src" -maxdepth 1 -type d -name 'hamlib-*' | head -n 1)"

mingw_lib="/usr/$triplet/lib"
# Tcl's Windows makefile links against and installs a prebuilt zlib1.dll from compat/zlib/win64; put Debian's
# MinGW zlib there instead of the binaries that come in the tarball.
use_debian_zlib() {
  local z="$tcl_src/compat/zlib"
  rm -f "$z"/win32/*.dll "$z"/win32/*.lib "$z"/win64/*.dll "$z"/win64/*.lib "$z"/win64/*.a \
    "$z"/win64-arm/*.dll "$z"/win64-arm/*.lib "$z"/win64-arm/*.a
  mkdir -p "$z/win64"
  cp "$mingw_lib/zlib1.dll" "$mingw_lib/libz.dll.a" "$z/win64/"
  # Compile against the headers of the zlib that is linked.
  cp "/usr/$triplet/include/zlib.h" "/usr/$triplet/include/zconf.h" "$z/"
}
step tcl-zlib use_debian_zlib

# Cross builds run the build machine's tclsh for the generated files and for installing tzdata and msgs.
host_tclsh="$(command -v tclsh8.6)"
cross_env=(CC="$triplet-gcc-posix" AR="$triplet-ar" RANLIB="$triplet-ranlib" RC="$triplet-windres"
  WINDRES="$triplet-windres" STRIP="$triplet-strip")

tcl_build="$work/build/tcl"
tk_build="$work/build/tk"
mkdir -p "$tcl_build" "$tk_build"

tcl_configure() {
  cd "$tcl_build"
  env "${cross_env[@]}" "$tcl_src/win/configure" --host="$triplet" --build="$(dpkg-architecture -qDEB_BUILD_GNU_TYPE)" \
    --prefix="$prefix" --enable-64bit --enable-threads --enable-shared
}
step tcl-configure tcl_configure
step tcl-make make -C "$tcl_build" -j"$jobs" TCL_EXE="$host_tclsh"
step tcl-install make -C "$tcl_build" install-binaries install-libraries TCL_EXE="$host_tclsh"

tk_configure() {
  cd "$tk_build"
  env "${cross_env[@]}" "$tk_src/win/configure" --host="$triplet" --build="$(dpkg-architecture -qDEB_BUILD_GNU_TYPE)" \
    --prefix="$prefix" --enable-64bit --enable-threads --enable-shared --with-tcl="$tcl_build"
}
step tk-configure tk_configure
step tk-make make -C "$tk_build" -j"$jobs" TCL_EXE="$host_tclsh"
step tk-install make -C "$tk_build" install-binaries install-libraries TCL_EXE="$host_tclsh"

zstd_build="$work/build/zstd"
# Static: the launcher runs before the payload (and any DLL in it) is unpacked, so it cannot load libzstd.dll.
# No worker threads: Keyspark never sets ZSTD_c_nbWorkers, and this keeps winpthread out of the launcher.
step zstd-configure cmake -S "$zstd_src/build/cmake" -B "$zstd_build" \
  -DCMAKE_TOOLCHAIN_FILE="$toolchain" -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX="$prefix" \
  -DZSTD_BUILD_STATIC=ON -DZSTD_BUILD_SHARED=OFF -DZSTD_BUILD_PROGRAMS=OFF -DZSTD_BUILD_TESTS=OFF \
  -DZSTD_BUILD_CONTRIB=OFF -DZSTD_MULTITHREAD_SUPPORT=OFF -DZSTD_LEGACY_SUPPORT=OFF
step zstd-make cmake --build "$zstd_build" -j"$jobs"
step zstd-install cmake --install "$zstd_build"

# Hamlib: its library with every rig backend, built as a static archive and linked into a DLL here. Built by
# libtool as a DLL it would load libwinpthread-1.dll (libtool's -DDLL_EXPORT turns winpthread's declarations
# into imports); linked here, winpthread and libgcc are inside it and it loads only Windows' own DLLs, like
# the other programs of the tree. No optional dependencies: no libusb (its few USB backends are left out), no
# readline, no INDI, no XML, no bindings.
hamlib_build="$work/build/hamlib"
mkdir -p "$hamlib_build"
# Debian's patches touch tests/Makefile.am and bindings/Makefile.am (for its own test run and the Perl
# binding); dated newer than their Makefile.in, they would have make run automake, which is not installed.
hamlib_timestamps() {
  local am
  while IFS= read -r -d '' am; do
    if [ -e "${am%.am}.in" ] && [ "$am" -nt "${am%.am}.in" ]; then touch -r "${am%.am}.in" "$am"; fi
  done < <(find "$hamlib_src" -path "$hamlib_src/.pc" -prune -o -name Makefile.am -print0)
}
step hamlib-timestamps hamlib_timestamps
hamlib_configure() {
  cd "$hamlib_build"
  "$hamlib_src/configure" --host="$triplet" --build="$(dpkg-architecture -qDEB_BUILD_GNU_TYPE)" --prefix="$prefix" \
    CC="$triplet-gcc-posix" AR="$triplet-ar" RANLIB="$triplet-ranlib" STRIP="$triplet-strip" CFLAGS=-O2 \
    --disable-shared --enable-static --disable-dependency-tracking --without-libusb --without-readline \
    --without-indi --without-xml-support --without-cxx-binding --disable-html-matrix
}
step hamlib-configure hamlib_configure
# The library and its backends only (not the documentation, nor the dozen utilities), then rigctld.exe, on
# its own, statically: the tests run it under wine as the rig's server.
# shellcheck disable=SC2016 # the make variables expand in Hamlib's own Makefile
step hamlib-make make -C "$hamlib_build" -j"$jobs" \
  SUBDIRS='macros include lib security $(BACKEND_LIST) $(RIG_BACKEND_LIST) $(ROT_BACKEND_LIST) $(AMP_BACKEND_LIST) src'
step hamlib-rigctld make -C "$hamlib_build/tests" -j"$jobs" rigctld.exe LDFLAGS=-all-static
hamlib_install() {
  make -C "$hamlib_build/include" install
  mkdir -p "$prefix/bin" "$prefix/lib" "$prefix/share/doc/hamlib"
  # Every symbol of the archive, not those of the runtime libraries linked in with it.
  "$triplet-gcc-posix" -shared -s -o "$prefix/bin/libhamlib-4.dll" \
    -Wl,--whole-archive "$hamlib_build/src/.libs/libhamlib.a" -Wl,--no-whole-archive \
    -Wl,--export-all-symbols -Wl,--exclude-libs,libpthread.a:libwinpthread.a \
    -Wl,--out-implib,"$prefix/lib/libhamlib.dll.a" \
    -static -static-libgcc -pthread -lws2_32 -liphlpapi -ladvapi32
  "$triplet-strip" -o "$prefix/bin/rigctld.exe" "$hamlib_build/tests/rigctld.exe"
  # The library is LGPL-2.1 (COPYING.LIB); LICENSE says which parts are under which licence.
  cp "$hamlib_src/COPYING.LIB" "$hamlib_src/LICENSE" "$prefix/share/doc/hamlib/"
}
step hamlib-install hamlib_install

check_prefix() {
  local f
  for f in include/tcl.h include/tk.h include/zstd.h lib/libzstd.a lib/tcl8.6/init.tcl lib/tk8.6/tk.tcl \
    include/hamlib/rig.h lib/libhamlib.dll.a bin/libhamlib-4.dll bin/rigctld.exe share/doc/hamlib/COPYING.LIB; do
    [ -e "$prefix/$f" ] || { echo "missing $prefix/$f"; return 1; }
  done
  ls "$prefix"/bin/tcl86*.dll "$prefix"/bin/tk86*.dll
  # Nothing but Windows' own DLLs: no MinGW runtime DLL that the payload does not carry.
  local dlls
  dlls="$("$triplet-objdump" -p "$prefix/bin/libhamlib-4.dll" "$prefix/bin/rigctld.exe" |
    awk '/DLL Name:/ { print $3 }' | sort -u | tr '\n' ' ')"
  echo "Hamlib loads: $dlls"
  if grep -qiE 'libwinpthread|libgcc|libstdc' <<<"$dlls"; then
    echo "Hamlib loads a MinGW runtime DLL"
    return 1
  fi
}
step check check_prefix

{
  echo "tcl8.6=${dsc[tcl8.6]%.dsc}"
  echo "tk8.6=${dsc[tk8.6]%.dsc}"
  echo "libzstd=${dsc[libzstd]%.dsc}"
  echo "hamlib=${dsc[hamlib]%.dsc}"
  echo "recipe=$recipe"
  echo "compiler=$("$triplet-gcc-posix" -dumpversion)"
} >"$prefix/.complete"
log "done in $SECONDS s"
echo "$prefix"
