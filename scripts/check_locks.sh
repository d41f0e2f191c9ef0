#!/usr/bin/env bash
# The lock rules the compiler checks: every source of the plug-in and of the
# agent's side (base library, stand-ins, host) compiled by clang++ (syntax
# only, so in seconds) with -Wthread-safety -Werror, once for each target:
# Linux, and Windows through clang's x86_64-w64-windows-gnu target over the
# MinGW-w64 headers, so that the *_win.cpp files and the core as Windows
# sees it are checked too. The annotations are those of
# plugin/core/thread_annotations.h and plugin/core/lock.h, and for the agent
# agent/base/shared/stand_in_lock.h. Any warning fails.
#
# Needs Debian's clang (scripts/setup.sh linux) and the Linux headers the
# sources include; the Windows pass needs MinGW-w64's C++ compiler for its
# headers (scripts/setup.sh windows) and, for sqlite3.h and cJSON.h, the
# Windows dependencies it builds (else the Linux copies of those two). Where
# MinGW-w64 is missing the Windows pass is skipped, and says so.
#
#   bash scripts/check_locks.sh
#   CAP_CLANGXX=clang++-14 CAP_TEST_JOBS=8 bash scripts/check_locks.sh
set -uo pipefail

repo=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$repo"

cxx=${CAP_CLANGXX:-clang++}
jobs=${CAP_TEST_JOBS:-$(nproc)}
mingw_cxx=${CAP_MINGW_CXX:-x86_64-w64-mingw32-g++-posix}
deps=${CAP_DEPS_PREFIX:-$HOME/.cache/cap_process/mingw}
if ! command -v "$cxx" >/dev/null 2>&1; then
  echo "check_locks: $cxx is not installed (run: bash scripts/setup.sh linux)" >&2
  exit 1
fi

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
# The agent sees the plug-in's top-level headers alone, as in the build.
mkdir -p "$work/public"
cp plugin/*.h "$work/public/"

# The sources of `root` for a target: *_linux.cpp only on Linux, *_win.cpp
# only on Windows.
sources_of() {
  local root=$1 skip=$2
  find "$root" -name '*.cpp' ! -name "*_$skip.cpp" | sort
}

# Runs the analysis over the files on stdin, each with the flags given and
# its own directory as an include path (the agent's components include
# their own headers so); false on any warning.
analyse() {
  xargs -P "$jobs" -n 1 bash -c 'exec "$0" "$@" -I"$(dirname "${@: -1}")"' "$cxx" -std=c++20 -fsyntax-only \
    -Wthread-safety -Werror "$@"
}

agent_includes=(-Iagent/include -Iagent/base -Iagent/base/shared -Iagent/base/testing -Iagent/runtime
                "-I$work/public")
plugin_includes=(-Iplugin -Iagent/include)

failed=0
summary=()

run_pass() {
  local name=$1 list=$2
  shift 2
  local count
  count=$(wc -l <"$list")
  if [ "$count" -eq 0 ]; then
    echo "check_locks: no sources for the $name pass" >&2
    failed=1
    return
  fi
  if ! analyse "$@" <"$list"; then
    echo "check_locks: the thread-safety analysis failed in the $name pass (see above)" >&2
    failed=1
    return
  fi
  summary+=("$count $name")
}

sources_of plugin win >"$work/plugin_linux"
sources_of agent win >"$work/agent_linux"
run_pass "plug-in sources on Linux" "$work/plugin_linux" -DCAP_PROCESS_BUILD -D_GNU_SOURCE "${plugin_includes[@]}"
run_pass "agent sources on Linux" "$work/agent_linux" -D_GNU_SOURCE "${agent_includes[@]}"

# ---- Windows: clang's MinGW target over MinGW-w64's own C++ headers ----------
windows_flags=()
if command -v "$mingw_cxx" >/dev/null 2>&1; then
  # The C++ library headers MinGW-w64's g++ searches, in its order; clang
  # finds the C headers of the MinGW-w64 sysroot itself.
  while read -r dir; do
    windows_flags+=(-isystem "$dir")
  done < <("$mingw_cxx" -x c++ -E -v /dev/null 2>&1 >/dev/null |
           sed -n '/^#include <...> search starts here:/,/^End of search list./p' | sed -n 's/^ \(.*\/c++.*\)$/\1/p')
fi
if [ ${#windows_flags[@]} -eq 0 ]; then
  echo "check_locks: the Windows pass is skipped: no MinGW-w64 C++ headers ($mingw_cxx; run: bash scripts/setup.sh windows)" >&2
else
  if [ -f "$deps/include/sqlite3.h" ] && [ -f "$deps/include/cjson/cJSON.h" ]; then
    windows_flags+=("-I$deps/include")
  else
    # The two libraries' headers are the same on both systems.
    mkdir -p "$work/windows_deps/cjson"
    ln -s /usr/include/sqlite3.h "$work/windows_deps/sqlite3.h"
    ln -s /usr/include/cjson/cJSON.h "$work/windows_deps/cjson/cJSON.h"
    windows_flags+=("-I$work/windows_deps")
  fi
  windows_flags=(--target=x86_64-w64-windows-gnu -nostdinc++ "${windows_flags[@]}"
                 -DWIN32_LEAN_AND_MEAN -DNOMINMAX -D_WIN32_WINNT=0x0601 -DUNICODE -D_UNICODE)
  sources_of plugin linux >"$work/plugin_windows"
  sources_of agent linux >"$work/agent_windows"
  run_pass "plug-in sources on Windows" "$work/plugin_windows" "${windows_flags[@]}" -DCAP_PROCESS_BUILD \
    "${plugin_includes[@]}"
  run_pass "agent sources on Windows" "$work/agent_windows" "${windows_flags[@]}" "${agent_includes[@]}"
fi

if [ "$failed" -ne 0 ]; then
  exit 1
fi
text=$(printf '%s, ' "${summary[@]}")
echo "check_locks: clean under -Wthread-safety: ${text%, }"
