#!/usr/bin/env bash
# Installs what a target needs, idempotently; quick when all is present.
#
#   bash scripts/setup.sh [linux|windows|all]     (default: all)
#
#  linux    Debian packages for the Linux presets (linux, linux-asan, linux-tsan,
#           linux-fuzz)
#           and the thread-safety check (clang).
#  windows  Debian packages for the MinGW-w64 cross build and Wine, and the
#           Windows dependencies Debian ships no MinGW build of (SQLite, cJSON,
#           from Debian's source packages; GoogleTest from /usr/src/googletest),
#           built once into a cache outside the repository:
#           ${CAP_DEPS_PREFIX:-~/.cache/cap_process/mingw}.
#
# Installing packages needs root and the package registry; when nothing is
# missing, neither is needed. Every message goes to standard error; a
# failure stops set-up with one line naming the step and its log.
set -euo pipefail

repo=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cache_root=${CAP_CACHE_ROOT:-$HOME/.cache/cap_process}
prefix=${CAP_DEPS_PREFIX:-$cache_root/mingw}
work=$cache_root/work
cross_cc=x86_64-w64-mingw32-gcc-posix
cross_ar=x86_64-w64-mingw32-ar

log() { printf 'setup: %s\n' "$*" >&2; }
die() { log "$*"; exit 1; }

want_linux=0
want_windows=0
case "${1:-all}" in
  linux) want_linux=1 ;;
  windows) want_windows=1 ;;
  all) want_linux=1; want_windows=1 ;;
  *) die "usage: setup.sh [linux|windows|all]" ;;
esac

# jq for the README's recipes on run.sh's output; clang for the
# thread-safety analysis of scripts/check_locks.sh and, with its runtime
# (libFuzzer and the sanitizers), for the fuzz targets of scripts/fuzz.sh;
# forkstat, the reference exec watcher of scripts/bench.sh.
linux_packages=(
  cmake ninja-build g++ libsqlite3-dev libcjson-dev zlib1g-dev libssl-dev openssl
  libgtest-dev libgmock-dev googletest libbenchmark-dev jq clang libclang-rt-14-dev forkstat
)
# The cross compilers and Wine; a host compiler, make and tclsh to make
# SQLite's amalgamation; dpkg-dev and xz-utils to unpack source packages.
windows_packages=(
  cmake ninja-build g++ make tcl dpkg-dev xz-utils googletest
  mingw-w64 libz-mingw-w64-dev wine64
)

packages=()
[ "$want_linux" = 1 ] && packages+=("${linux_packages[@]}")
[ "$want_windows" = 1 ] && packages+=("${windows_packages[@]}")

installed() { dpkg-query -W -f='${Status}' "$1" 2>/dev/null | grep -q 'install ok installed'; }

find_missing() {
  missing=()
  for p in $(printf '%s\n' "${packages[@]}" | sort -u); do
    installed "$p" || missing+=("$p")
  done
}
find_missing

stamp() { echo "$prefix/.built-$1"; }
deps=()
if [ "$want_windows" = 1 ]; then
  for d in cjson sqlite3 googletest; do
    [ -f "$(stamp "$d")" ] || deps+=("$d")
  done
fi

if [ ${#missing[@]} -eq 0 ] && [ ${#deps[@]} -eq 0 ]; then
  exit 0
fi

# One set-up at a time: a second one waits, then finds what the first did
# (installed packages, the cache's stamps), and never empties its log.
mkdir -p "$work" || die "cannot create $work"
exec 9>"$cache_root/setup.lock"
if ! flock -n 9; then
  log "waiting for another set-up"
  flock 9
  find_missing
fi

# Every step's output goes to one log; only a failure points at it.
setup_log=$work/setup.log
: >"$setup_log"
step() {
  local what=$1
  shift
  log "$what"
  if ! "$@" >>"$setup_log" 2>&1; then
    die "$what failed (see $setup_log)"
  fi
}

# The source packages are unpacked only when their stamp is missing and
# their tree has not been unpacked before.
sources_needed=()
for d in "${deps[@]}"; do
  [ "$d" = googletest ] && continue
  [ -f "$work/src-$d/.unpacked" ] || sources_needed+=("$d")
done

have_deb_src() {
  grep -rqs -E '^(Types:.*deb-src|deb-src )' /etc/apt/sources.list /etc/apt/sources.list.d/ 2>/dev/null
}

# Root is needed to install packages and to add deb-src entries; fetching a
# source package needs only the package registry.
needs_root=0
[ ${#missing[@]} -gt 0 ] && needs_root=1
[ ${#sources_needed[@]} -gt 0 ] && ! have_deb_src && needs_root=1
if [ "$needs_root" = 1 ] && [ "$(id -u)" != 0 ]; then
  what=${missing[*]:-}
  [ ${#sources_needed[@]} -gt 0 ] && what="${what:+$what, }the source packages ${sources_needed[*]}"
  die "set-up needs root and the package registry to install $what: run it as root (sudo bash scripts/setup.sh ${1:-all})"
fi

apt_opts=(-qq -o DPkg::Lock::Timeout=300)

add_deb_src() {
  if [ -f /etc/apt/sources.list.d/debian.sources ]; then
    sed -e 's/^Types: deb$/Types: deb-src/' /etc/apt/sources.list.d/debian.sources \
      >/etc/apt/sources.list.d/cap-process-src.sources
  elif [ -f /etc/apt/sources.list ]; then
    sed -n -e 's/^deb /deb-src /p' /etc/apt/sources.list >/etc/apt/sources.list.d/cap-process-src.list
  else
    return 1
  fi
}

if [ "$(id -u)" = 0 ] && { [ ${#missing[@]} -gt 0 ] || [ ${#sources_needed[@]} -gt 0 ]; }; then
  if [ ${#sources_needed[@]} -gt 0 ] && ! have_deb_src; then
    step "adding deb-src entries for the configured Debian suites" add_deb_src
  fi
  # One update per run, before anything is installed or fetched.
  step "apt-get update (needs the package registry)" apt-get "${apt_opts[@]}" update
  if [ ${#missing[@]} -gt 0 ]; then
    step "installing ${missing[*]}" env DEBIAN_FRONTEND=noninteractive \
      apt-get "${apt_opts[@]}" install -y --no-install-recommends "${missing[@]}"
  fi
fi

[ ${#deps[@]} -eq 0 ] && exit 0

# ---- Windows dependencies, built once into the cache -------------------------
mkdir -p "$prefix/include" "$prefix/lib" || die "cannot create $prefix"

fetch_source() {
  local pkg=$1 dir=$work/src-$1
  if [ ! -f "$dir/.unpacked" ]; then
    rm -rf "$dir" && mkdir -p "$dir" || return 1
    (cd "$dir" && apt-get source -qq "$pkg") || return 1
    touch "$dir/.unpacked"
  fi
}

source_dir() { find "$work/src-$1" -mindepth 1 -maxdepth 1 -type d | head -n 1; }

build_cjson() {
  local src b
  src=$(source_dir cjson)
  b=$work/build-cjson
  rm -rf "$b" && mkdir -p "$b" "$prefix/include/cjson" &&
    "$cross_cc" -O2 -DCJSON_HIDE_SYMBOLS -c "$src/cJSON.c" -o "$b/cJSON.o" &&
    "$cross_ar" rcs "$prefix/lib/libcjson.a" "$b/cJSON.o" &&
    cp "$src/cJSON.h" "$prefix/include/cjson/cJSON.h"
}

build_sqlite3() {
  local src b
  src=$(source_dir sqlite3)
  b=$work/build-sqlite3
  rm -rf "$b" && mkdir -p "$b" &&
    (cd "$b" && "$src/configure" --disable-tcl && make -s sqlite3.c) &&
    "$cross_cc" -O2 -DSQLITE_THREADSAFE=1 -DSQLITE_OMIT_LOAD_EXTENSION -c "$b/sqlite3.c" -o "$b/sqlite3.o" &&
    "$cross_ar" rcs "$prefix/lib/libsqlite3.a" "$b/sqlite3.o" &&
    cp "$b/sqlite3.h" "$prefix/include/sqlite3.h"
}

build_googletest() {
  local b=$work/build-googletest
  rm -rf "$b" &&
    cmake -S /usr/src/googletest -B "$b" -G Ninja \
      -DCMAKE_TOOLCHAIN_FILE="$repo/cmake/mingw-w64-posix.cmake" -DCAP_DEPS_PREFIX="$prefix" \
      -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX="$prefix" -DBUILD_GMOCK=ON \
      -DCMAKE_CROSSCOMPILING_EMULATOR="" &&
    cmake --build "$b" &&
    cmake --install "$b"
}

declare -A dep_title=([cjson]="cJSON" [sqlite3]="SQLite" [googletest]="GoogleTest")
for d in cjson sqlite3 googletest; do
  [ -f "$(stamp "$d")" ] && continue  # built by the set-up we waited for
  if [ "$d" != googletest ]; then
    step "fetching the source package $d" fetch_source "$d"
  fi
  step "building ${dep_title[$d]} for Windows" "build_$d"
  touch "$(stamp "$d")"
done
touch "$prefix/.ready"
log "ready"
