#!/usr/bin/env bash
# The lock rules the compiler checks: every Linux source of the plug-in
# compiled by clang++ (syntax only, so in seconds) with -Wthread-safety
# -Werror, against the annotations of plugin/core/thread_annotations.h. Any
# warning fails. Needs Debian's clang (scripts/setup.sh linux) and the Linux
# headers the plug-in includes; nothing of the Windows build.
#
#   bash scripts/check_locks.sh
#   CAP_CLANGXX=clang++-14 CAP_TEST_JOBS=8 bash scripts/check_locks.sh
set -uo pipefail

repo=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$repo"

cxx=${CAP_CLANGXX:-clang++}
jobs=${CAP_TEST_JOBS:-$(nproc)}
if ! command -v "$cxx" >/dev/null 2>&1; then
  echo "check_locks: $cxx is not installed (run: bash scripts/setup.sh linux)" >&2
  exit 1
fi

mapfile -t sources < <(find plugin -name '*.cpp' ! -name '*_win.cpp' | sort)
if [ ${#sources[@]} -eq 0 ]; then
  echo "check_locks: no plug-in sources found under $repo/plugin" >&2
  exit 1
fi

flags=(-std=c++20 -fsyntax-only -DCAP_PROCESS_BUILD -Iplugin -Iagent/include -Wthread-safety -Werror)
if ! printf '%s\0' "${sources[@]}" | xargs -0 -P "$jobs" -n 4 "$cxx" "${flags[@]}"; then
  echo "check_locks: the thread-safety analysis failed (see above)" >&2
  exit 1
fi
echo "check_locks: ${#sources[@]} sources clean under -Wthread-safety"
