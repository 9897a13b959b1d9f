#!/usr/bin/env bash
# measure_run as the benchmarks use it: the command's status passed on, and a process the
# command starts that leaves its parent (as Wine starts a Windows program's processes) waited
# for and counted. Usage: measure_run_cli.sh MEASURE_RUN SCRATCH
set -uo pipefail
measure_run=$1
scratch=$2
rm -rf "$scratch" && mkdir -p "$scratch" && cd "$scratch" || exit 1
failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }

# Each wait for measure_run's line is bounded: a hang fails the check in a minute.
read -t 60 -r _ _ _ _ status < <("$measure_run" sh -c 'exit 3')
[ "$status" = 3 ] || fail "the command's status 3 came out as $status"

# The orphan works after its parent has ended, then writes down its own CPU time.
read -t 60 -r user system _ _ status < <("$measure_run" bash -c \
  '( sleep 1; i=0; while [ $i -lt 300000 ]; do i=$((i+1)); done; times >orphan.times ) & exit 0')
[ "$status" = 0 ] || fail "status $status"
[ -s orphan.times ] || fail "measure_run returned before the process the command left behind"
if [ -s orphan.times ]; then
  # The first line of `times` is the shell's own user and system time, as 0m0.512s 0m0.004s.
  orphan=$(awk 'NR == 1 { gsub(/[ms]/, " "); print $1 * 60 + $2 + $3 * 60 + $4 }' orphan.times)
  awk -v measured="$(awk -v u="$user" -v s="$system" 'BEGIN { print u + s }')" \
      -v orphan="$orphan" 'BEGIN { exit !(orphan > 0 && measured >= orphan) }' ||
    fail "CPU counted ${user}+${system} s, less than the orphan's own $orphan s"
fi

[ "$failures" -eq 0 ] && echo "measure_run_cli: all checks passed"
exit $((failures > 0))
