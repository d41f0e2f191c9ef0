#!/usr/bin/env bash
# Installs everything the three presets need, idempotently; quick when all is
# present. Needs root (apt-get) only when something is missing.
#
#  - Debian packages for the Linux build, the MinGW-w64 cross compilers, Wine.
#  - A Wine prefix (~/.wine), made quietly on first run.
#  - The Windows dependencies Debian ships no MinGW build of (SQLite, cJSON)
#    built from Debian's source packages, and GoogleTest built from
#    /usr/src/googletest, into a cache outside the repository:
#    ${CAP_DEPS_PREFIX:-~/.cache/cap_process/mingw}. Each is built once.
set -euo pipefail

repo=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cache_root=${CAP_CACHE_ROOT:-$HOME/.cache/cap_process}
prefix=${CAP_DEPS_PREFIX:-$cache_root/mingw}
work=$cache_root/work
wine_loader=/usr/lib/wine/wine64
cross_cc=x86_64-w64-mingw32-gcc-posix
cross_ar=x86_64-w64-mingw32-ar

log() { printf 'setup: %s\n' "$*" >&2; }

packages=(
  cmake ninja-build g++ make pkg-config python3 jq openssl tcl dpkg-dev xz-utils
  libsqlite3-dev libcjson-dev zlib1g-dev libssl-dev
  libgtest-dev libgmock-dev googletest libbenchmark-dev
  mingw-w64 libz-mingw-w64-dev wine64
)

apt_updated=0
apt_update_once() {
  if [ "$apt_updated" = 0 ]; then
    log "apt-get update"
    apt-get update -qq
    apt_updated=1
  fi
}

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done
if [ ${#missing[@]} -gt 0 ]; then
  apt_update_once
  log "installing ${missing[*]}"
  DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi

# ---- Wine prefix ------------------------------------------------------------
if [ ! -f "${WINEPREFIX:-$HOME/.wine}/system.reg" ]; then
  log "creating the Wine prefix"
  WINEDEBUG=-all "$wine_loader" wineboot -i >/dev/null 2>&1 || true
  WINEDEBUG=-all wineserver -w 2>/dev/null || true
fi

# ---- MinGW dependencies from Debian's source packages ---------------------------
mkdir -p "$prefix/include" "$prefix/lib" "$work"

have_deb_src() {
  grep -rqs -E '^(Types:.*deb-src|deb-src )' /etc/apt/sources.list /etc/apt/sources.list.d/ 2>/dev/null
}

ensure_deb_src() {
  if have_deb_src; then return; fi
  log "adding deb-src entries for the configured Debian suites"
  if [ -f /etc/apt/sources.list.d/debian.sources ]; then
    sed -e 's/^Types: deb$/Types: deb-src/' /etc/apt/sources.list.d/debian.sources \
      > /etc/apt/sources.list.d/cap-process-src.sources
  elif [ -f /etc/apt/sources.list ]; then
    sed -n -e 's/^deb /deb-src /p' /etc/apt/sources.list > /etc/apt/sources.list.d/cap-process-src.list
  fi
  apt_updated=0
}

# Unpacks the Debian source package $1 under $work/src-$1 and prints its directory.
fetch_source() {
  local pkg=$1 dir=$work/src-$1
  if [ ! -f "$dir/.unpacked" ]; then
    ensure_deb_src
    apt_update_once
    rm -rf "$dir"
    mkdir -p "$dir"
    (cd "$dir" && apt-get source -qq "$pkg" >/dev/null 2>&1) || {
      apt_updated=0; apt_update_once
      (cd "$dir" && apt-get source -qq "$pkg" >/dev/null)
    }
    touch "$dir/.unpacked"
  fi
  find "$dir" -mindepth 1 -maxdepth 1 -type d | head -n 1
}

stamp() { echo "$prefix/.built-$1"; }

if [ ! -f "$(stamp cjson)" ]; then
  log "building cJSON for Windows"
  src=$(fetch_source cjson)
  mkdir -p "$prefix/include/cjson"
  b=$work/build-cjson; rm -rf "$b"; mkdir -p "$b"
  "$cross_cc" -O2 -DCJSON_HIDE_SYMBOLS -c "$src/cJSON.c" -o "$b/cJSON.o"
  "$cross_ar" rcs "$prefix/lib/libcjson.a" "$b/cJSON.o"
  cp "$src/cJSON.h" "$prefix/include/cjson/cJSON.h"
  touch "$(stamp cjson)"
fi

if [ ! -f "$(stamp sqlite3)" ]; then
  log "building SQLite for Windows"
  src=$(fetch_source sqlite3)
  b=$work/build-sqlite3; rm -rf "$b"; mkdir -p "$b"
  (cd "$b" && "$src/configure" --disable-tcl >/dev/null && make -s sqlite3.c >/dev/null)
  "$cross_cc" -O2 -DSQLITE_THREADSAFE=1 -DSQLITE_OMIT_LOAD_EXTENSION -c "$b/sqlite3.c" -o "$b/sqlite3.o"
  "$cross_ar" rcs "$prefix/lib/libsqlite3.a" "$b/sqlite3.o"
  cp "$b/sqlite3.h" "$prefix/include/sqlite3.h"
  touch "$(stamp sqlite3)"
fi

if [ ! -f "$(stamp googletest)" ]; then
  log "building GoogleTest for Windows"
  b=$work/build-googletest; rm -rf "$b"
  cmake -S /usr/src/googletest -B "$b" -G Ninja \
    -DCMAKE_TOOLCHAIN_FILE="$repo/cmake/mingw-w64-posix.cmake" -DCAP_DEPS_PREFIX="$prefix" \
    -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX="$prefix" -DBUILD_GMOCK=ON \
    -DCMAKE_CROSSCOMPILING_EMULATOR="" >/dev/null
  cmake --build "$b" >/dev/null
  cmake --install "$b" >/dev/null
  touch "$(stamp googletest)"
fi

touch "$prefix/.ready"
log "ready"
