#!/usr/bin/env bash
# Every test on both targets: set-up, then configure, build and run CTest for
# each preset (the Windows suite under Wine). Exits non-zero on any failure
# and ends with a summary line per preset.
set -uo pipefail

repo=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$repo"

bash scripts/setup.sh || { echo "setup failed"; exit 1; }

# linux-tsan runs the concurrency suites only (the filter of its test preset):
# elsewhere tests misuse locks on purpose, which ThreadSanitizer reports.
presets=(${CAP_TEST_PRESETS:-linux linux-asan linux-tsan windows})
jobs=$(nproc)
export WINEDEBUG=-all

declare -A result
total_pass=0
total_fail=0
status=0

# One Wine session for the whole Windows suite, so each Wine start is cheap.
# Its service processes start with the first Wine program and live as long as
# the session: start them here, detached from our output, or they would hold
# CTest's output pipes open and CTest would wait for them for ever.
wineserver -p >/dev/null 2>&1 || true
/usr/lib/wine/wine64 cmd.exe /c exit </dev/null >/dev/null 2>&1 || true

for p in "${presets[@]}"; do
  echo "=== $p: configure and build"
  if ! cmake --preset "$p" >"build-$p.configure.log" 2>&1; then
    cat "build-$p.configure.log"; result[$p]="configure failed"; status=1; continue
  fi
  if ! cmake --build --preset "$p" -j "$jobs"; then
    result[$p]="build failed"; status=1; continue
  fi
  echo "=== $p: test"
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
  [ "$rc" -ne 0 ] && status=1
done
rm -f build-*.configure.log

wineserver -k >/dev/null 2>&1 || true

echo
echo "=== summary"
for p in "${presets[@]}"; do
  echo "$p: ${result[$p]:-not run}"
done
echo "total: $total_pass passed, $total_fail failed"
exit $status
