#!/usr/bin/env bash
# Every test on both targets: set-up of what the presets need, the
# thread-safety analysis of the plug-in (scripts/check_locks.sh, with any
# Linux preset), then configure, build and run CTest for each preset (the
# Windows suite under Wine, in a Wine prefix of its own in build/wineprefix,
# made when missing), then, with any Linux preset, a bounded run of each
# fuzz target (scripts/fuzz.sh, CAP_TEST_FUZZ_SECONDS each, default 25).
# Exits non-zero on any failure and ends with a summary line per step, with
# the time it took.
#
#   bash scripts/test.sh
#   CAP_TEST_PRESETS="linux windows" CAP_TEST_JOBS=8 bash scripts/test.sh
set -uo pipefail

repo=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$repo"

# linux-tsan runs every suite but Locks.MisuseGivesAnErrorNotAHang (the filter
# of its test preset): that test misuses a lock on purpose, which
# ThreadSanitizer reports.
read -r -a presets <<<"${CAP_TEST_PRESETS:-linux linux-asan linux-tsan windows}"
jobs=${CAP_TEST_JOBS:-$(nproc)}

need_linux=0
need_windows=0
for p in "${presets[@]}"; do
  case "$p" in
    windows) need_windows=1 ;;
    *) need_linux=1 ;;
  esac
done
target=linux
[ "$need_windows" = 1 ] && target=windows
[ "$need_windows" = 1 ] && [ "$need_linux" = 1 ] && target=all
bash scripts/setup.sh "$target" || exit 1

mkdir -p build

# ---- Wine ---------------------------------------------------------------------
# The Windows suite runs in a prefix of its own inside the build tree, so a
# clean checkout starts from a fresh prefix as a new machine does. The same
# prefix is named by the windows presets (CMakePresets.json).
wineserver=
if [ "$need_windows" = 1 ]; then
  export WINEPREFIX=$repo/build/wineprefix
  export WINEDEBUG=-all
  # Debian's wine64 package keeps its loader and server off PATH.
  # The first listed regular file of that name (the package also lists
  # directories called wine64, under /usr/share).
  wine_file() {
    local f
    while read -r f; do
      [ -f "$f" ] && [ -x "$f" ] && { echo "$f"; return; }
    done < <(dpkg -L wine64 2>/dev/null | grep -E "/$1\$")
  }
  wine_loader=$(wine_file wine64)
  wine_loader=${wine_loader:-/usr/lib/wine/wine64}
  wineserver=$(wine_file 'wineserver(64)?')
  [ -x "$wineserver" ] || wineserver=$(command -v wineserver || true)
  [ -x "$wineserver" ] || wineserver=/usr/lib/wine/wineserver64
  if [ ! -x "$wineserver" ] || [ ! -x "$wine_loader" ]; then
    echo "test: Wine is not installed where Debian's wine64 puts it (run: bash scripts/setup.sh windows)" >&2
    exit 1
  fi
  if [ ! -f "$WINEPREFIX/system.reg" ]; then
    echo "=== creating the Wine prefix $WINEPREFIX"
    rm -rf "$WINEPREFIX"
    # No Mono or Gecko: the tests need neither, and their installer would
    # ask on a machine with a display.
    WINEDLLOVERRIDES="mscoree,mshtml=" "$wine_loader" wineboot -i </dev/null >build/wineprefix.log 2>&1
    "$wineserver" -w
    if [ ! -f "$WINEPREFIX/system.reg" ]; then
      echo "test: cannot create the Wine prefix (see build/wineprefix.log)" >&2
      exit 1
    fi
  fi
  # One Wine session for the whole Windows suite, so each Wine start is
  # cheap. Its service processes start with the first Wine program and live
  # as long as the session: start them here, detached from our output, or
  # they would hold CTest's output pipes open and CTest would wait for them
  # for ever.
  "$wineserver" -p </dev/null >/dev/null 2>&1
  "$wine_loader" cmd.exe /c exit </dev/null >/dev/null 2>&1
  trap '"$wineserver" -k >/dev/null 2>&1' EXIT
fi

# What the suites that run for minutes wait for, said before a preset's
# tests start (CTest shows a test's own lines only when it fails).
long_tests() {
  case "$1" in
    windows) echo "test_integration under Wine, a few minutes: each caphost and ctl start costs a second or more, and its selftests wait for their canaries' messages" ;;
    linux-tsan) echo "test_soak, about 80 s: 200,000 events through the pipeline while threads call every export; test_integration, a few minutes: the crash test's 20 kills of caphost, each restart waiting for its answer" ;;
    *) echo "test_integration, a minute or more: the crash test's 20 kills of caphost, each restart waiting for its answer, and selftests waiting for canaries' messages; test_soak: 200,000 events" ;;
  esac
}

declare -A result
declare -A took
# "N min S s" (or "S s") since the step began at `$1` (a value of SECONDS).
elapsed() {
  local s=$((SECONDS - $1))
  if [ "$s" -ge 60 ]; then echo "$((s / 60)) min $((s % 60)) s"; else echo "$s s"; fi
}
total_pass=0
total_fail=0
status=0

# ---- the lock rules ------------------------------------------------------------
# A clang compile of the plug-in's and the agent's sources, for Linux and for
# Windows: any thread-safety warning fails it. Seconds; it needs the Linux
# set-up (clang, the Linux headers), and MinGW-w64 for its Windows pass.
checks=()
if [ "$need_linux" = 1 ]; then
  checks+=(thread-safety)
  echo "=== thread-safety: clang -Wthread-safety -Werror"
  started=$SECONDS
  if CAP_TEST_JOBS=$jobs bash scripts/check_locks.sh; then
    result[thread-safety]="clean"; total_pass=$((total_pass + 1))
  else
    result[thread-safety]="failed"; total_fail=$((total_fail + 1)); status=1
  fi
  took[thread-safety]=$(elapsed "$started")
fi

for p in "${presets[@]}"; do
  echo "=== $p: configure and build"
  started=$SECONDS
  configure_log=build/$p.configure.log
  if ! cmake --preset "$p" >"$configure_log" 2>&1; then
    cat "$configure_log"; result[$p]="configure failed"; took[$p]=$(elapsed "$started"); status=1; continue
  fi
  if ! cmake --build --preset "$p" -j "$jobs"; then
    result[$p]="build failed"; took[$p]=$(elapsed "$started"); status=1; continue
  fi
  built=$(elapsed "$started")
  tested=$SECONDS
  echo "=== $p: test (longest: $(long_tests "$p"))"
  out=$(mktemp)
  ctest --preset "$p" -j "$jobs" 2>&1 | tee "$out"
  rc=${PIPESTATUS[0]}
  line=$(grep -E '[0-9]+% tests passed, [0-9]+ tests? failed out of [0-9]+' "$out" | tail -n 1)
  rm -f "$out"
  if [[ $line =~ ([0-9]+)\ tests?\ failed\ out\ of\ ([0-9]+) ]]; then
    failed=${BASH_REMATCH[1]}; all=${BASH_REMATCH[2]}
    passed=$((all - failed))
  else
    failed=1; passed=0
  fi
  [ "$rc" -ne 0 ] && [ "$failed" -eq 0 ] && failed=1
  total_pass=$((total_pass + passed)); total_fail=$((total_fail + failed))
  result[$p]="$passed passed, $failed failed"
  took[$p]="$(elapsed "$started"): build $built, tests $(elapsed "$tested")"
  [ "$rc" -ne 0 ] && status=1
done

# ---- fuzzing --------------------------------------------------------------------
# Each fuzz target for a bounded time over its committed seeds
# (scripts/fuzz.sh; what a run adds stays in a temporary directory), side
# by side on the cores there are (at most 6 at once): about 2 minutes on 2
# cores with the build. A finding fails the step.
fuzz_steps=()
if [ "$need_linux" = 1 ]; then
  fuzz_steps+=(fuzz)
  fuzz_seconds=${CAP_TEST_FUZZ_SECONDS:-25}
  echo "=== fuzz: each target $fuzz_seconds s"
  started=$SECONDS
  out=$(mktemp)
  CAP_TEST_JOBS=$jobs bash scripts/fuzz.sh all "$fuzz_seconds" 2>&1 | tee "$out"
  rc=${PIPESTATUS[0]}
  line=$(grep -E '^fuzz: ' "$out" | tail -n 1)
  rm -f "$out"
  if [ "$rc" -eq 0 ] && [ -n "$line" ]; then
    result[fuzz]=${line#fuzz: }; total_pass=$((total_pass + 1))
  else
    result[fuzz]=${line:+${line#fuzz: }, }failed; total_fail=$((total_fail + 1)); status=1
  fi
  took[fuzz]=$(elapsed "$started")
fi

echo
echo "=== summary"
for p in "${checks[@]}" "${presets[@]}" "${fuzz_steps[@]}"; do
  echo "$p: ${result[$p]:-not run}${took[$p]:+ (${took[$p]})}"
done
echo "total: $total_pass passed, $total_fail failed ($(elapsed 0))"
exit $status
