#!/usr/bin/env bash
# Runs cap_process on this machine: installs what the Linux build needs,
# builds it, lays out a program directory under build/run and starts caphost
# there, printing every uploaded "Process Creation" message, one JSON line
# each, on standard output; everything else goes to standard error, so
# `bash scripts/run.sh | jq .` works. Ctrl-C stops it.
#
#   bash scripts/run.sh [caphost options]     e.g. --pretty
#
# Program directory (kept between runs; delete it for fresh defaults):
#   build/run/bin/      copies of the built binaries
#   build/run/config/   cap_process_conf.ini, module_switch.ini
#   build/run/var/log/agent/   cap_process.log, caphost.log
#   build/run/var/spool/upload2mgr.jsonl   the uploaded messages
#   build/run/var/run/caphost.lock   held by the running caphost
set -euo pipefail

repo=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$repo"
run=$repo/build/run
say() { printf 'run: %s\n' "$*" >&2; }

# One host per program directory: a running caphost holds this lock, and its
# libraries must not be replaced under it.
lock=$run/var/run/caphost.lock
if [ -e "$lock" ] && ! flock -n "$lock" true 2>/dev/null; then
  holder=$(tr -dc '0-9' <"$lock" 2>/dev/null || true)
  say "a caphost already runs in $run${holder:+ (pid $holder)}; stop it first (Ctrl-C in its terminal)"
  exit 3
fi
# And one run.sh at a time, from here until its host ends: a second one
# started meanwhile would build and install beside it before the host's own
# lock could stop it. The host inherits the descriptor and so holds it.
mkdir -p "$repo/build"
exec 8>"$repo/build/run.sh.lock"
if ! flock -n 8; then
  say "another scripts/run.sh is setting up or running here; stop it first"
  exit 3
fi

if [ "$(id -u)" != 0 ]; then
  say "not root: the process connector needs root, so the ETW stand-in scans /proc every 100 ms instead;"
  say "processes that end sooner may be missed, and other users' processes are reported with a bare image"
  say "name (at most 15 characters), no MD5 and no current directory. Full capture: sudo bash scripts/run.sh"
fi

bash scripts/setup.sh linux
{
  cmake --preset linux >/dev/null
  cmake --build --preset linux --target caphost
} >&2

build=$repo/build/linux/bin
mkdir -p "$run/bin" "$run/config" "$run/var/log/agent" "$run/var/run" "$run/var/spool" "$run/var/data"

# Each file is written under a new name and renamed over the old one, so a
# program that has the old one mapped keeps its copy intact.
install_file() {
  local from=$1 to=$2/$(basename "$1")
  cmp -s "$from" "$to" && return 0
  cp "$from" "$to.new.$$"
  mv -f "$to.new.$$" "$to"
}
# The host and every library it loads; not the libraries that only the
# tests load (built beside them by the test command).
install_file "$build/caphost" "$run/bin"
for lib in "$build"/*.so; do
  case $(basename "$lib") in
    etw_stub*.so | kiv_testlib.so) continue ;;
  esac
  install_file "$lib" "$run/bin"
done

conf=$run/config/cap_process_conf.ini
if [ ! -f "$conf" ]; then
  cat >"$conf" <<'INI'
; cap_process configuration, read once when the plug-in starts.
[system]
; Entries of the live-process table, 1..4999 (512 when missing or out of range).
process_hash_size=512
; Entries of the MD5 memory cache, 1..4999 (1024 when missing or out of range).
md5_hash_size=1024
; Entries of the one-hour duplicate window, 0..4999; 0 turns the window off.
redo_hash_size=2048
; Events held while the worker is behind: a power of two, 1024..65536, 128 bytes
; each (1024 when missing or another value).
proc_ring_size=1024
; After this many worker iterations within a second the worker rests to the
; next second (500 when missing or out of range); 0: never, so that every
; process is reported at the CPU it takes. Left at the product's 500 here:
; the host run here is what the benchmark and selftest measure as shipped.
throttle_iterations=500

; Each list: cnt entries (at most 100), keys <section>_0, <section>_1, ...
; Names are image base names, matched exactly (case matters).
; No event is reported whose process or recorded ancestor runs one of these
; images (at most 31 characters each).
[black_process]
cnt=0
; black_process_0=example

; When not empty, only events whose process or a recorded ancestor runs one of
; these images are reported (at most 31 characters each).
[white_process]
cnt=0

; Processes of these images started without arguments are exempt from the
; duplicate window (at most 32 characters each).
[nofilter_process]
cnt=0

; No event is reported whose command line contains one of these texts
; (at most 32 characters each).
[cmdline_process]
cnt=0
INI
fi

switch=$run/config/module_switch.ini
if [ ! -f "$switch" ]; then
  cat >"$switch" <<'INI'
; Module switch, re-read while running. valid=0 (or no file): every switch on.
; set=0 uses etw_a, any other value etw_b; 0 turns capture off.
[switch]
valid=1
set=0
etw_a=1
etw_b=1
INI
fi

say "program directory $run (logs in var/log/agent, messages in var/spool/upload2mgr.jsonl)"
say "in another terminal: $run/bin/caphost ctl status"
export KIV_PROGRAM_DIR=$run/bin
exec "$run/bin/caphost" --follow "$@"
