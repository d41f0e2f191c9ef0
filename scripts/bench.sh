#!/usr/bin/env bash
# The side-by-side benchmark of cap_process on Linux: builds the `linux`
# preset when needed, runs every figure against its reference on this
# machine and prints one table (Markdown) on standard output: figure, ours,
# reference, ratio, goal, met; then the exec storm at rising rates and the
# bursts each event-ring size survives. Progress goes to standard error;
# the raw outputs stay in build/bench/.
#
#   bash scripts/bench.sh            # the full run: about 6 minutes with the build
#   bash scripts/bench.sh --quick    # shorter runs of everything: about 90 seconds
#   bash scripts/bench.sh --storm    # the storm alone (with --quick: its short plan)
#   CAP_BENCH_JOBS=8 bash scripts/bench.sh   # build jobs (default 4)
#
# In-process figures are Google Benchmark programs (bench/*.cpp, built by
# the preset as bench_<name>): the two runs of a pair alternate over several
# repetitions and the ratio is the median of the pairwise ratios. The
# lookups' scalings run with the agent monitor in the module registry and
# without, beside a bare stat() from as many threads, the machine's limit. The storm
# and the bursts need root (the process connector) and forkstat (installed
# by scripts/setup.sh linux): `bench_storm` starts `/bin/true <unique mark>`
# at a fixed rate while `caphost --follow` and `forkstat -e exec` both watch,
# once with the worker's throttle as configured by default (500 iterations)
# and once with it off ([system] throttle_iterations = 0), a fresh host each;
# CPU is utime+stime from /proc/<pid>/stat over the storm and its drain,
# captured is the processes of the storm a watcher reported over those
# started. The bursts: for each [system] proc_ring_size, a fresh host takes
# bursts of rising size, each started within about a second, until one drops
# events at the ring (ring_full_events); a size the plug-in does not read
# (caphost check-config says) is reported n/a. The host runs in program
# directories of its own, build/bench/storm and build/bench/burst, laid out
# as scripts/run.sh lays out build/run and made afresh for each host.
#
# Absolute times on a shared machine are noise; ratios taken side by side
# much less so. Other jobs' processes reach both watchers too: the storm
# table gives how many the host saw beside the storm's.
set -euo pipefail

repo=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$repo"
say() { printf 'bench: %s\n' "$*" >&2; }

quick=0
storm_only=0
for arg in "$@"; do
  case $arg in
    --quick) quick=1 ;;
    --storm) storm_only=1 ;;
    -h | --help) sed -n '2,/^set -euo/p' "$0" | sed -e '$d' -e 's/^# \{0,1\}//'; exit 0 ;;
    *) say "unknown option $arg (try --help)"; exit 2 ;;
  esac
done
[ "$(uname -s)" = Linux ] || { say "Linux only"; exit 2; }

began=$(date +%s)
out=$repo/build/bench
mkdir -p "$out"
figures=$out/figures
: >"$figures"

# ---- durations ------------------------------------------------------------------
if [ "$quick" = 1 ]; then
  gb_flags=(--benchmark_repetitions=3 --benchmark_min_time=0.05)
  memory_events=400000
  storm_plan=("400 15" "1600 5" "0 3")   # rate (0: the most the machine gives) and seconds
  ring_sizes=(1024 65536)
  burst_ladder=(1000 2000 5000 10000 20000 50000)
else
  gb_flags=(--benchmark_repetitions=7 --benchmark_min_time=0.2)
  memory_events=1000000
  storm_plan=("400 60" "800 60" "1600 60" "0 10")
  ring_sizes=(1024 2048 4096 8192 16384 32768 65536)
  burst_ladder=(1000 1500 2000 3000 5000 7500 10000 15000 20000 30000 50000 70000)
fi
gb_flags+=(--benchmark_enable_random_interleaving=true --benchmark_color=false)

# ---- build ------------------------------------------------------------------------
bash scripts/setup.sh linux
say "building the linux preset (bench/ included)"
{
  cmake --preset linux >/dev/null
  cmake --build --preset linux -j "${CAP_BENCH_JOBS:-4}"
} >&2
bin=$repo/build/linux/bin

cpu_model=$(sed -n 's/^model name[[:space:]]*: //p' /proc/cpuinfo | head -n 1)
machine="$(nproc) cores, ${cpu_model:-unknown CPU}, Linux $(uname -r), $(hostname)"
say "machine: $machine; load average $(cut -d' ' -f1-3 /proc/loadavg)"

# ---- in-process figures -----------------------------------------------------------
run_gbench_as() {  # run_gbench_as OUTPUT-NAME BENCH-NAME ARGS...: raw output in $out/OUTPUT-NAME.txt
  local as=$1 name=$2
  shift 2
  say "bench_$name $*"
  if "$bin/bench_$name" "$@" >"$out/$as.txt" 2>"$out/$as.err"; then
    grep -a -o 'bench-figure|.*' "$out/$as.txt" | cut -d'|' -f2- >>"$figures" || true
  else
    say "bench_$name failed (see $out/$as.err)"
  fi
}
run_gbench() { run_gbench_as "$1" "$@"; }
if [ "$storm_only" = 0 ]; then
  run_gbench md5_bench "${gb_flags[@]}"
  run_gbench pipeline_bench "${gb_flags[@]}"
  run_gbench reader_bench "${gb_flags[@]}"
  # The lookups' scaling without the agent monitor in the module registry
  # (every query reads the registry again) and with it (the agent's case).
  run_gbench query_bench "${gb_flags[@]}"
  run_gbench_as query_bench_monitor query_bench --with-monitor "${gb_flags[@]}"
  say "bench_memory_bench ($memory_events events)"
  if "$bin/bench_memory_bench" "$memory_events" >"$out/memory_bench.txt" 2>"$out/memory_bench.err"; then
    grep -a -o 'bench-figure|.*' "$out/memory_bench.txt" | cut -d'|' -f2- >>"$figures" || true
  else
    say "bench_memory_bench failed (see $out/memory_bench.txt)"
  fi
fi

# ---- the host, forkstat and the storm ---------------------------------------------
run=$out/storm-on   # the storm's program directories are $out/storm-on|off; the bursts' is $out/burst
host_pid=
fk_pid=
stop_host() {
  if [ -n "$host_pid" ]; then
    kill -TERM "$host_pid" 2>/dev/null || true
    wait "$host_pid" 2>/dev/null || true
    host_pid=
  fi
}
stop_forkstat() {
  if [ -n "$fk_pid" ]; then
    kill -INT "$fk_pid" 2>/dev/null || true
    wait "$fk_pid" 2>/dev/null || true
    fk_pid=
  fi
}
trap 'stop_host; stop_forkstat' EXIT

# The program directory of scripts/run.sh: the host and the libraries it
# loads (not the test-only ones), the configuration, var/.
lay_out_run() {
  local ring=${1:-} throttle=${2:-}
  rm -rf "$run"
  mkdir -p "$run/bin" "$run/config" "$run/var/log/agent" "$run/var/run" "$run/var/spool" "$run/var/data"
  cp "$bin/caphost" "$run/bin/"
  for lib in "$bin"/*.so; do
    case $(basename "$lib") in
      etw_stub*.so | kiv_testlib.so) continue ;;
    esac
    cp "$lib" "$run/bin/"
  done
  {
    printf '[system]\nprocess_hash_size=512\nmd5_hash_size=1024\nredo_hash_size=2048\n'
    [ -n "$ring" ] && printf 'proc_ring_size=%s\n' "$ring"
    [ -n "$throttle" ] && printf 'throttle_iterations=%s\n' "$throttle"
    for list in black_process white_process nofilter_process cmdline_process; do printf '[%s]\ncnt=0\n' "$list"; done
  } >"$run/config/cap_process_conf.ini"
  printf '[switch]\nvalid=1\nset=0\netw_a=1\netw_b=1\n' >"$run/config/module_switch.ini"
}

# Starts the host with --follow; the storm's marks in its messages go to
# $run/host.marks. Returns when it captures (1 when it does not in 30 s).
start_host() {
  : >"$run/host.marks"
  KIV_PROGRAM_DIR=$run/bin KIV_LOG_LEVEL=1 "$run/bin/caphost" --follow \
    > >(grep --line-buffered -a -o -E 'capstorm[A-Za-z0-9]+-[0-9]+' >>"$run/host.marks") 2>"$run/host.err" &
  host_pid=$!
  local i
  for i in $(seq 1 150); do
    grep -q 'caphost: capturing' "$run/host.err" 2>/dev/null && return 0
    kill -0 "$host_pid" 2>/dev/null || break
    sleep 0.2
  done
  say "caphost did not start capturing (see $run/host.err)"
  stop_host
  return 1
}

counter() {  # counter NAME: its value in `caphost ctl status`, empty when none answered
  KIV_PROGRAM_DIR=$run/bin "$run/bin/caphost" ctl status 2>/dev/null | sed -n "s/^$1: //p"
}
cpu_ticks() {  # utime+stime of a process in clock ticks (0 once it has gone)
  { sed -e 's/^.*) //' "/proc/$1/stat" 2>/dev/null || echo; } | awk '{print $12 + $13}'
}
marks() {  # marks FILE TAG: distinct processes of the storm TAG in FILE
  { grep -a -E "^capstorm$2-[0-9]+\$" "$1" 2>/dev/null || true; } | sort -u | wc -l
}
# Waits until the host's count of TAG stops rising for 2 s (at most $2 s).
drain() {
  local tag=$1 limit=$2 last=-1 same=0 i now
  for i in $(seq 1 $((limit * 2))); do
    now=$(marks "$run/host.marks" "$tag")
    if [ "$now" = "$last" ]; then same=$((same + 1)); else same=0; fi
    [ "$same" -ge 4 ] && return 0
    last=$now
    sleep 0.5
  done
}

# One pass of the storm plan on a fresh host with [system]
# throttle_iterations = THROTTLE (empty: the default), forkstat beside it.
storm_pass() {
  local tname=$1 tlabel=$2 throttle=$3 step rate secs tag line h0 f0 full0 drop0 ev0 up0 full1 drop1 ev1 up1
  local started h_caught f_caught f_seen row name
  run=$out/storm-$tname
    lay_out_run "" "$throttle"
    if start_host; then
      : >"$run/status.txt"
      if [ "$have_forkstat" = 1 ]; then
        # The storm's marks and the time of every exec line forkstat prints.
        forkstat -e exec > >(grep -a -o -E 'capstorm[A-Za-z0-9]+-[0-9]+|^[0-9]{2}:[0-9]{2}:[0-9]{2} exec' \
          >"$run/forkstat.marks") 2>"$run/forkstat.err" &
        fk_pid=$!
        sleep 1
      else
        say "forkstat missing (bash scripts/setup.sh linux installs it): no reference for the storm"
      fi
      local -A s_started s_rate s_h_cpu s_f_cpu s_full s_drop s_seen s_up s_from s_to
      for step in "${storm_plan[@]}"; do
        read -r rate secs <<<"$step"
        tag="s${rate}t${tname}p$$"
        say "storm, throttle $tname: $( [ "$rate" = 0 ] && echo "as fast as the machine gives" || echo "$rate execs/s") for $secs s"
        s_from[$tag]=$(date +%T)
        h0=$(cpu_ticks "$host_pid")
        f0=$([ -n "$fk_pid" ] && cpu_ticks "$fk_pid" || echo 0)
        full0=$(counter ring_full_events)
        drop0=$(counter intake_drop_events)
        ev0=$(counter exec_event)
        up0=$(counter exec_upload)
        line=$("$bin/bench_storm" --tag "$tag" --rate "$rate" --seconds "$secs" || true)
        drain "$tag" 30
        sleep 1
        s_h_cpu[$tag]=$(($(cpu_ticks "$host_pid") - h0))
        s_f_cpu[$tag]=$([ -n "$fk_pid" ] && echo $(($(cpu_ticks "$fk_pid") - f0)) || echo 0)
        full1=$(counter ring_full_events)
        drop1=$(counter intake_drop_events)
        ev1=$(counter exec_event)
        up1=$(counter exec_upload)
        { echo "== after the storm $tag"; KIV_PROGRAM_DIR=$run/bin "$run/bin/caphost" ctl status 2>&1; } >>"$run/status.txt" || true
        s_up[$tag]=$((${up1:-0} - ${up0:-0}))
        s_full[$tag]=$((${full1:-0} - ${full0:-0}))
        s_drop[$tag]=$((${drop1:-0} - ${drop0:-0}))
        s_seen[$tag]=$((${ev1:-0} - ${ev0:-0}))
        s_to[$tag]=$(date +%T)
        s_started[$tag]=$(sed -n 's/.*started=\([0-9]*\).*/\1/p' <<<"$line")
        s_rate[$tag]=$(sed -n 's/.* rate=\([0-9]*\).*/\1/p' <<<"$line")
      done
      stop_forkstat
      stop_host
      sleep 1  # the filters behind both watchers write their last marks
      for step in "${storm_plan[@]}"; do
        read -r rate secs <<<"$step"
        tag="s${rate}t${tname}p$$"
        started=${s_started[$tag]:-0}
        [ "$started" -gt 0 ] || continue
        h_caught=$(marks "$run/host.marks" "$tag")
        f_caught=$(marks "$run/forkstat.marks" "$tag")
        f_seen=$(awk -v from="${s_from[$tag]}" -v to="${s_to[$tag]}" '$2 == "exec" && $1 >= from && $1 <= to' \
          "$run/forkstat.marks" 2>/dev/null | wc -l)
        row=$(awk -v rate="$rate" -v secs="$secs" -v started="$started" -v got="${s_rate[$tag]}" \
          -v hc="$h_caught" -v fc="$f_caught" -v hcpu="${s_h_cpu[$tag]}" -v fcpu="${s_f_cpu[$tag]}" \
          -v full="${s_full[$tag]}" -v drop="${s_drop[$tag]}" -v hseen="${s_seen[$tag]}" -v fseen="$f_seen" -v tck="$tck" -v up="${s_up[$tag]}" \
          -v fk="$have_forkstat" 'BEGIN {
            hu = hc > 0 ? hcpu * 1e6 / tck / hc : -1
            fu = fc > 0 ? fcpu * 1e6 / tck / fc : -1
            name = (rate == 0) ? ("most (" got "/s)") : (rate "/s")
            printf "%s|%d s|%d|%.2f %% (%d)|%s|%s|%s|%s|", name, secs, started, 100 * hc / started, hc,
              (fk ? sprintf("%.2f %% (%d)", 100 * fc / started, fc) : "n/a"),
              (hu >= 0 ? sprintf("%.0f us", hu) : "-"), ((fk && fu >= 0) ? sprintf("%.0f us", fu) : "-"),
              ((hu >= 0 && fk && fu > 0) ? sprintf("%.2f", hu / fu) : "-")
            printf "%s|%s|%d|%d|%d\n", (hseen > 0 ? sprintf("%.0f us (%d)", hcpu * 1e6 / tck / hseen, hseen) : "-"),
              ((fk && fseen > 0) ? sprintf("%.0f us (%d)", fcpu * 1e6 / tck / fseen, fseen) : "-"), up, full, drop
          }')
        storm_rows+=("$tlabel|$row")
        if [ "$rate" = 400 ]; then
          storm400[$tname]=$(awk -F'|' -v hc="$h_caught" -v started="$started" '{
            split($4, c, " ")
            printf "%s|%s|%s|%s|%s %%\n", $6, $7, $8, (hc == started ? "all" : "lost"), c[1]
          }' <<<"$row")
        fi
        name=${row%%|*}
        [ -z "${host_loses[$tname]:-}" ] && [ "$h_caught" -lt "$started" ] && host_loses[$tname]="$name (ring_full_events +${s_full[$tag]})"
        [ -z "${fk_loses[$tname]:-}" ] && [ "$have_forkstat" = 1 ] && [ "$f_caught" -lt "$started" ] && fk_loses[$tname]=$name
      done
    fi
  return 0
}

have_root=0
[ "$(id -u)" = 0 ] && have_root=1
have_forkstat=0
command -v forkstat >/dev/null && have_forkstat=1
tck=$(getconf CLK_TCK)
storm_rows=()
burst_rows=()
declare -A storm400=() host_loses=() fk_loses=()

if [ "$have_root" = 0 ]; then
  say "not root: the storm and the bursts need the process connector (run as root); skipped"
else
  storm_pass on 'on (500)' ''
  storm_pass off off 0

  # ---- bursts: the largest burst of one second each ring size takes with
  # nothing dropped at the ring (ring_full_events stays), a fresh host each.
  [ "$storm_only" = 1 ] && ring_sizes=()
  run=$out/burst
  honoured() {  # does the plug-in read [system] proc_ring_size = $1?
    lay_out_run "$1"
    KIV_PROGRAM_DIR=$run/bin "$run/bin/caphost" check-config >"$run/check-config.txt" 2>&1 || true
    grep -q "proc_ring_size = $1\$" "$run/check-config.txt"
  }
  ring_key=0
  honoured 2048 && ring_key=1
  [ "$ring_key" = 1 ] || say "the plug-in does not read [system] proc_ring_size: bursts for its built-in ring only"
  burst_secs=
  burst_others=
  burst_ok() {  # burst_ok RING SIZE: 0 when the burst lost nothing at the ring
    local ring=$1 size=$2 full0 full1 line
    if [ "$ring_key" = 1 ]; then lay_out_run "$ring"; else lay_out_run; fi
    start_host || return 2
    full0=$(counter ring_full_events)
    ev0=$(counter exec_event)
    line=$("$bin/bench_storm" --tag "b${ring}n${size}p$$" --rate "$size" --count "$size" || true)
    sleep 1.5
    full1=$(counter ring_full_events)
    ev1=$(counter exec_event)
    stop_host
    burst_secs=$(sed -n 's/.*elapsed=\([0-9.]*\).*/\1/p' <<<"$line")
    burst_others=$(awk -v n="$((${ev1:-0} - ${ev0:-0} - size))" -v s="${burst_secs:-1}" 'BEGIN { printf "%.0f", n / (s + 1.5) }')
    local dropped=$((${full1:-0} - ${full0:-0}))
    say "burst of $size in ${burst_secs:-?} s, ring $ring: $dropped dropped at the ring; other execs $burst_others/s"
    [ -n "$full1" ] && [ "$dropped" = 0 ]
  }
  # A larger ring takes at least what a smaller one took: its ladder goes
  # on from there.
  floor=0
  floor_text=
  machine_cap=
  for ring in "${ring_sizes[@]}"; do
    if [ "$ring" != 1024 ] && [ "$ring_key" = 0 ]; then
      burst_rows+=("$ring|n/a: the plug-in does not read [system] proc_ring_size|")
      continue
    fi
    survived=$floor
    survived_text=$floor_text
    lost=
    for size in "${burst_ladder[@]}"; do
      [ "$size" -le "$floor" ] && continue
      if [ -n "$machine_cap" ] && [ "$size" -gt "$machine_cap" ]; then
        lost="not tried: this machine starts no more than $machine_cap in about a second"
        break
      fi
      if burst_ok "$ring" "$size"; then
        survived=$size
        survived_text="$size (started in $burst_secs s; other execs $burst_others/s)"
      else
        lost="$size (started in $burst_secs s; other execs $burst_others/s)"
        break
      fi
      # A burst the machine cannot start within about a second ends the ladder.
      if awk -v s="${burst_secs:-0}" 'BEGIN { exit !(s > 1.5) }'; then
        machine_cap=$size
        lost="not tried: this machine starts no more than $size in about a second"
        break
      fi
    done
    floor=$survived
    floor_text=$survived_text
    burst_rows+=("$ring|${survived_text:-none of ${burst_ladder[0]}}|${lost:-}")
  done
fi

# ---- the table ----------------------------------------------------------------------
fig() { { grep "^$1|" "$figures" || true; } | head -n 1 | cut -d'|' -f2-; }
met() {  # met VALUE OP GOAL
  awk -v v="$1" -v op="$2" -v g="$3" 'BEGIN {
    if (v == "" || v == "-") { print "-"; exit }
    v += 0
    ok = (op == "<=" && v <= g) || (op == ">=" && v >= g) || (op == "<" && v < g)
    print ok ? "yes" : "no"
  }'
}
row() {  # row TITLE KEY OP GOAL GOALTEXT [REF-TEXT]
  local title=$1 key=$2 op=$3 goal=$4 goaltext=$5 reftext=${6:-} f ours ref ratio
  f=$(fig "$key")
  IFS='|' read -r ours ref ratio <<<"${f:-"-|-|-"}"
  [ -n "$reftext" ] && ref="$reftext ($ref)"
  printf '| %s | %s | %s | %s | %s | %s |\n' "$title" "$ours" "$ref" "$ratio" "$goaltext" "$(met "$ratio" "$op" "$goal")"
}
scaling_row() {  # scaling_row TITLE KEY
  local f ours ref ratio
  f=$(fig "$2")
  IFS='|' read -r ours ref ratio <<<"${f:-"-|-|-"}"
  printf '| %s | %s | %s | | >= 4x | %s |\n' "$1" "$ours" "$ref" "$(met "$ratio" ">=" 4)"
}
limit_row() {  # limit_row TITLE KEY: a scaling of the machine's own, no goal
  local f ours ref ratio
  f=$(fig "$2")
  IFS='|' read -r ours ref ratio <<<"${f:-"-|-|-"}"
  printf '| %s | %s | %s | | the machine'"'"'s limit | - |\n' "$1" "$ours" "$ref"
}

elapsed=$(($(date +%s) - began))
{
  echo "Machine: $machine"
  echo
  echo "Run: $(date -u '+%Y-%m-%d %H:%M UTC'), $( [ "$quick" = 1 ] && echo "--quick, " )$((elapsed / 60)) min $((elapsed % 60)) s"
  echo
  echo "| Figure | Ours | Reference | Ratio | Goal | Met |"
  echo "|---|---|---|---|---|---|"
  row '`get_file_md5`, 50 MiB in page cache' md5_file '<=' 1.05 '<= 1.05' 'OpenSSL reading and hashing it in-process'
  row 'cached `get_md5_info`' md5_cached '<=' 2 '<= 2' 'a bare `stat()`'
  row 'pipeline per event, `set_data` to the upload call, fake reader, level 2' pipeline '<=' 1.5 '<= 1.5' \
    'the same message built and printed with cJSON alone'
  row 'reader, one process' reader '<=' 1 '<= 1' '`ps -e -o pid,ppid,user,args,cwd` per process'
  for tname in on off; do
    tdesc=$([ "$tname" = on ] && echo "throttle on" || echo "throttle off")
    if [ -n "${storm400[$tname]:-}" ]; then
      IFS='|' read -r h_cpu f_cpu ratio caught percent <<<"${storm400[$tname]}"
      ok=$(met "$ratio" '<=' 2)
      [ "$caught" = all ] || ok=no
      printf '| CPU of `caphost` per captured exec at 400 execs/s, %s (%s captured) | %s | `forkstat -e exec` on the same load: %s | %s | <= 2, with 100 %% captured | %s |\n' \
        "$tdesc" "$percent" "$h_cpu" "$f_cpu" "$ratio" "$ok"
    else
      printf '| CPU of `caphost` per captured exec at 400 execs/s, %s | n/a (needs root) | `forkstat -e exec` | | <= 2, with 100 %% captured | - |\n' "$tdesc"
    fi
  done
  scaling_row '`_query_process_info`, 1 to 16 threads, monitor registered' query_threads_monitor
  scaling_row 'tree queries (depth 0), 1 to 16 threads, monitor registered' tree_threads_monitor
  scaling_row 'tree queries (depth 15), 1 to 16 threads, monitor registered' tree15_threads_monitor
  scaling_row '`_query_process_info`, 1 to 16 threads, no monitor registered' query_threads
  scaling_row 'tree queries (depth 0), 1 to 16 threads, no monitor registered' tree_threads
  scaling_row 'tree queries (depth 15), 1 to 16 threads, no monitor registered' tree15_threads
  scaling_row 'cached `get_md5_info`, 1 to 16 threads, a file each' md5_threads
  scaling_row 'cached `get_md5_info`, 1 to 16 threads, one file for all' md5_shared_threads
  limit_row '`stat()` of one file for all, 1 to 16 threads' stat_threads
  limit_row '`stat()` of a file each, 1 to 16 threads' stat_own_threads
  f=$(fig memory)
  IFS='|' read -r ours ref ratio <<<"${f:-"-|-|-"}"
  kib=$(sed -n 's/^\([+-][0-9]*\) KiB$/\1/p' <<<"$ours")
  printf '| resident memory from %s to %s events | %s | %s | | < 1 MiB | %s |\n' \
    "$((memory_events / 2))" "$memory_events" "$ours" "$ref" "$(met "${kib:--}" '<' 1024)"
  if [ ${#storm_rows[@]} -gt 0 ]; then
    echo
    echo "Storm: \`bench_storm\` starts \`/bin/true <mark>\` at the rate; both watchers see it at once; a fresh"
    echo "host and forkstat for each throttle (on: the default of 500 iterations; off: [system] throttle_iterations = 0)."
    echo "CPU/exec: CPU over the storm and its drain per captured process of the storm. Per exec seen: the"
    echo "same CPU per exec the watcher was given meanwhile, other jobs' included (caphost: exec_event;"
    echo "forkstat: its exec lines). exec_upload, ring_full_events, intake_drop_events: their rise over the storm and its drain
(every counter after each storm: build/bench/storm-on/status.txt, build/bench/storm-off/status.txt)."
    echo
    echo "| Throttle | Rate | For | Started | caphost captured | forkstat captured | caphost CPU/exec | forkstat CPU/exec | Ratio | caphost per exec seen | forkstat per exec seen | exec_upload | ring_full_events | intake_drop_events |"
    echo "|---|---|---|---|---|---|---|---|---|---|---|---|---|---|"
    for r in "${storm_rows[@]}"; do echo "| ${r//|/ | } |"; done
    echo
    echo "First rate with a loss, throttle on: caphost ${host_loses[on]:-none of these}; forkstat ${fk_loses[on]:-none of these}."
    echo "Throttle off: caphost ${host_loses[off]:-none of these}; forkstat ${fk_loses[off]:-none of these}."
  fi
  if [ ${#burst_rows[@]} -gt 0 ]; then
    echo
    echo "Bursts: the largest burst (execs started within about a second, on a fresh host) each ring size takes"
    echo "with nothing dropped at the ring (ring_full_events unchanged); tried: ${burst_ladder[*]}. Other"
    echo "jobs' execs reach the same ring: their rate meanwhile is given (exec_event, less the burst's)."
    echo
    echo "| proc_ring_size | Survives | First loss |"
    echo "|---|---|---|"
    for r in "${burst_rows[@]}"; do echo "| ${r//|/ | } |"; done
  fi
} | tee "$out/table.md"
say "done in $((elapsed / 60)) min $((elapsed % 60)) s; raw outputs in $out"
