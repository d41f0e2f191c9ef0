#!/usr/bin/env bash
# Runs cap_process on this machine: installs what is missing, builds the
# Linux preset, lays out a program directory under build/run and starts
# caphost there, printing every uploaded "Process Creation" message.
# Ctrl-C stops it. Needs root for the netlink process connector.
#
#   bash scripts/run.sh
#
# Program directory (kept between runs; delete it for fresh defaults):
#   build/run/bin/      copies of the built binaries
#   build/run/config/   cap_process_conf.ini, module_switch.ini
#   build/run/var/log/agent/   cap_process.log, caphost.log
#   build/run/var/spool/upload2mgr.jsonl   the uploaded messages
set -euo pipefail

repo=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$repo"

if [ "$(id -u)" != 0 ]; then
  echo "run: not running as root: the process connector (netlink) needs root, so no events will be" >&2
  echo "run: captured; try: sudo bash scripts/run.sh" >&2
fi

bash scripts/setup.sh
cmake --preset linux >/dev/null
cmake --build --preset linux --target caphost

build=$repo/build/linux/bin
run=$repo/build/run
mkdir -p "$run/bin" "$run/config" "$run/var/log/agent" "$run/var/run" "$run/var/spool" "$run/var/data"

# The host and every library it loads; no test or benchmark binaries.
cp -f "$build/caphost" "$run/bin/"
cp -f "$build"/*.so "$run/bin/"

conf=$run/config/cap_process_conf.ini
if [ ! -f "$conf" ]; then
  cat > "$conf" <<'INI'
; cap_process configuration, read once when the plug-in starts.
[system]
; Entries of the live-process table, 1..4999 (512 when missing or out of range).
process_hash_size=512
; Entries of the MD5 memory cache, 1..4999 (1024 when missing or out of range).
md5_hash_size=1024
; Entries of the one-hour duplicate window, 0..4999; 0 turns the window off.
redo_hash_size=2048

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
  cat > "$switch" <<'INI'
; Module switch, re-read while running. valid=0 (or no file): every switch on.
; set=0 uses etw_a, any other value etw_b; 0 turns capture off.
[switch]
valid=1
set=0
etw_a=1
etw_b=1
INI
fi

echo "run: program directory $run (logs in var/log/agent, messages in var/spool/upload2mgr.jsonl)" >&2
echo "run: in another terminal: $run/bin/caphost ctl status" >&2
export KIV_PROGRAM_DIR=$run/bin
exec "$run/bin/caphost" --follow
