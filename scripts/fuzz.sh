#!/usr/bin/env bash
# Builds the libFuzzer targets (preset linux-fuzz) and runs them.
#
#   bash scripts/fuzz.sh <target|all> <seconds>
#   bash scripts/fuzz.sh md5_db 600
#   CAP_FUZZ_JOBS=2 bash scripts/fuzz.sh all 25
#
# Targets: the fuzz_<target> programs of fuzz/CMakeLists.txt. Each runs for
# the given seconds over a corpus in a temporary directory that starts as a
# copy of its committed seeds (fuzz/corpus/<target>), so what a run adds
# never reaches the repository; set CAP_FUZZ_KEEP=<dir> to keep each run's
# corpus in <dir>/<target> instead. Targets run side by side, at most
# CAP_FUZZ_JOBS at once (default: the cores, at most 6).
#
# For each target one line: executions, corpus size (and the seeds it began
# with), findings. A finding is an input that crashed a target, broke its
# oracle, hung (more than 10 s) or leaked; it is kept in
# build/fuzz-findings/<target>/ and the end of the target's output is
# printed. The last line is "fuzz: ..."; exit 1 when anything was found or a
# target did not run, 2 on bad arguments.
set -uo pipefail

repo=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$repo"

usage() { echo "usage: fuzz.sh <target|all> <seconds>" >&2; exit 2; }
[ $# -eq 2 ] || usage
which=$1
seconds=$2
[[ $seconds =~ ^[1-9][0-9]*$ ]] || usage

all_targets=(config etw_record message filters ipc_request proc_reader md5_db)
if [ "$which" = all ]; then
  targets=("${all_targets[@]}")
else
  found=0
  for t in "${all_targets[@]}"; do [ "$t" = "$which" ] && found=1; done
  [ "$found" = 1 ] || { echo "fuzz: no target $which (one of: ${all_targets[*]}, all)" >&2; exit 2; }
  targets=("$which")
fi

cores=$(nproc)
jobs=${CAP_FUZZ_JOBS:-$(( cores < 6 ? cores : 6 ))}
build_jobs=${CAP_TEST_JOBS:-4}

bash scripts/setup.sh linux || exit 1
mkdir -p build
if ! cmake --preset linux-fuzz >build/linux-fuzz.configure.log 2>&1; then
  cat build/linux-fuzz.configure.log; echo "fuzz: configure failed"; exit 1
fi
if ! cmake --build --preset linux-fuzz -j "$build_jobs" >build/linux-fuzz.build.log 2>&1; then
  tail -n 40 build/linux-fuzz.build.log; echo "fuzz: build failed (build/linux-fuzz.build.log)"; exit 1
fi

work=$(mktemp -d "${TMPDIR:-/tmp}/cap_fuzz.XXXXXX")
trap 'rm -rf "$work"' EXIT
findings_root=$repo/build/fuzz-findings

# One target: its corpus, its artifacts, its output in $work/<target>.
run_one() {
  local t=$1 dir=$work/$1
  mkdir -p "$dir/corpus" "$dir/artifacts" "$dir/tmp"
  [ -d "fuzz/corpus/$t" ] && cp fuzz/corpus/"$t"/* "$dir/corpus/" 2>/dev/null
  # The targets' own temporary files go into the run's directory. A target
  # that does not end a minute after its time is stopped (and counts as a
  # finding).
  TMPDIR=$dir/tmp ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1 \
    timeout --kill-after=10 $((seconds + 60)) \
    "build/linux-fuzz/bin/fuzz_$t" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 \
    -print_final_stats=1 -artifact_prefix="$dir/artifacts/" "$dir/corpus" >"$dir/output" 2>&1
  echo $? >"$dir/rc"
}

start=$(date +%s)
running=0
for t in "${targets[@]}"; do
  if [ "$running" -ge "$jobs" ]; then
    wait -n
    running=$((running - 1))
  fi
  run_one "$t" &
  running=$((running + 1))
done
wait
elapsed=$(( $(date +%s) - start ))

total_execs=0
total_findings=0
status=0
for t in "${targets[@]}"; do
  dir=$work/$t
  rc=$(cat "$dir/rc" 2>/dev/null || echo 1)
  execs=$(grep -o 'stat::number_of_executed_units: [0-9]*' "$dir/output" | tail -n 1 | grep -o '[0-9]*$')
  seeds=$(find "fuzz/corpus/$t" -type f 2>/dev/null | wc -l)
  corpus=$(find "$dir/corpus" -type f | wc -l)
  mapfile -t found < <(find "$dir/artifacts" -type f)
  n=${#found[@]}
  if [ "$n" -eq 0 ] && [ "$rc" -ne 0 ]; then n=1; fi  # died without leaving an input
  printf 'fuzz_%s: %s executions in %s s, corpus %s (%s seeds), findings %s\n' \
    "$t" "${execs:-0}" "$seconds" "$corpus" "$seeds" "$n"
  if [ "$n" -gt 0 ]; then
    mkdir -p "$findings_root/$t"
    for f in "${found[@]}"; do cp "$f" "$findings_root/$t/"; echo "  kept: build/fuzz-findings/$t/$(basename "$f")"; done
    echo "  --- end of the output of fuzz_$t:"
    tail -n 30 "$dir/output" | sed 's/^/  /'
    status=1
  fi
  if [ -n "${CAP_FUZZ_KEEP:-}" ]; then
    mkdir -p "$CAP_FUZZ_KEEP/$t" && cp "$dir/corpus"/* "$CAP_FUZZ_KEEP/$t/" 2>/dev/null
  fi
  total_execs=$((total_execs + ${execs:-0}))
  total_findings=$((total_findings + n))
done
echo "fuzz: ${#targets[@]} targets, $total_execs executions, $total_findings findings ($seconds s each, $jobs at once, ${elapsed} s)"
exit $status
