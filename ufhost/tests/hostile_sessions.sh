#!/usr/bin/env bash
# User functions that work against their host (hostile_user_function.cpp): a session never
# outlives its stop nor its ufhost, a forked process never writes the part, the channel is
# never written into a file, and a forged outcome is never a success; --each stops once its
# standard output is gone. Natively; under Wine (a wrapper given) only what Windows has.
# Usage: hostile_sessions.sh SCRATCH HOSTILE_USER_FUNCTION USER_FUNCTION UFHOST [WRAPPER...]
set -uo pipefail
scratch=$1
hostile=$2
delegate=$3
shift 3
ufhost=("${@:2}" "$1") # the wrapper, if any, runs the program
native=true
[ $# -gt 1 ] && native=false
rm -rf "$scratch" && mkdir -p "$scratch" && cd "$scratch" || exit 1
export DELEGATE=$delegate

failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }
tr_cr() { tr -d '\r' <"$1"; }
temporaries() { find "$1" -name '.ufh*.tmp'; }
# Waits, a bounded time, until the command succeeds.
await() { # what command...
  local what=$1 tries
  shift
  for ((tries = 0; tries < 400; ++tries)); do
    "$@" && return 0
    sleep 0.05
  done
  fail "$what never happened"
  return 1
}
alive() { kill -0 "$1" 2>/dev/null; }
gone() { ! alive "$1"; }
# The state of process $1 as ps gives it ("T" stopped), or nothing once it is gone.
state_of() { ps -o stat= -p "$1" 2>/dev/null | cut -c1; }
stopped() { [ "$(state_of "$1")" = T ]; }

part='p5=1
w=p5*2'
renumbered='p0=1
w=p0*2'
fresh_part() { printf '%s\n' "$part" >"$1"; }

# --- A forged outcome is never a success; forged staged names remove nothing. ------------
fresh_part forged.exp
echo precious >victim.txt
VICTIM=$PWD/victim.txt HOSTILE=forge timeout 20 "${ufhost[@]}" forged.exp --user-function "$hostile" \
  --save forged_out.exp >out 2>err
status=$?
[ "$status" = 6 ] || fail "forge: exit status $status, expected 6: $(cat err)"
[[ $(tr_cr err) == *"ufhost: the process ended before the user function returned, with exit status 0; the run did not complete and nothing was written"* ]] ||
  fail "forge: the run is not said to have ended before the user function returned: $(cat err)"
[ -e victim.txt ] || fail "forge: the file a forged record named was removed"
[ ! -e forged_out.exp ] || fail "forge: --save was written"
[ -z "$(temporaries .)" ] || fail "forge: temporary files left: $(temporaries .)"

# In a batch the forged part fails too.
VICTIM=$PWD/victim.txt HOSTILE=forge timeout 20 "${ufhost[@]}" --batch forged_batch --user-function "$hostile" \
  forged.exp >out 2>err
status=$?
[ "$status" = 6 ] || fail "forge, batch: exit status $status, expected 6: $(cat err)"
[[ $(tr_cr err) == *"1 part, 0 renumbered, 1 failed"* ]] || fail "forge, batch: not counted as failed: $(cat err)"
[ -e victim.txt ] || fail "forge, batch: the file a forged record named was removed"

# --- A session whose ufhost is gone ends too. -------------------------------------------
# Natively by the process ids the session writes; under Wine, whose process ids are not the
# system's, by the programs' command lines: the session's names its channel.
if ! $native; then
  # Named after this script's process, so that no other run of the tests on the machine
  # matches; the patterns bracket a letter, so that they do not match their own pgrep or bash.
  orphan_part=orphan_job_$$.exp
  orphan_pattern="[o]${orphan_part#o}"
  fresh_part "$orphan_part"
  rm -f pid release
  HOSTILE=wait PID_FILE=$PWD/pid RELEASE=$PWD/release \
    timeout 60 "${ufhost[@]}" "$orphan_part" --user-function "$hostile" >out 2>err &
  job=$!
  await "Windows: the session starting" test -s pid
  session_running() { pgrep -f -- "--channel=[0-9]* -- $orphan_pattern" >/dev/null; }
  session_running || fail "Windows: the session's process is not found"
  supervisor=$(pgrep -f "ufhost.exe $orphan_pattern")
  [ -n "$supervisor" ] || fail "Windows: ufhost's process is not found"
  kill -KILL $supervisor
  wait "$job" 2>/dev/null
  await "Windows: the session ending with its ufhost" bash -c "! pgrep -f -- '--channel=[0-9]* -- $orphan_pattern' >/dev/null"
  [ "$(tr_cr "$orphan_part")" = "$part" ] || fail "Windows, ufhost killed: the part was written"
  touch release
fi

if $native; then
  # --- The channel is never written into the user function's own file. -----------------
  fresh_part logged.exp
  rm -f logged.log
  HOSTILE=descriptors LOG=$PWD/logged.log timeout 20 "${ufhost[@]}" logged.exp --in-place -b \
    --user-function "$hostile" >out 2>err
  status=$?
  [ "$status" = 6 ] || fail "descriptors: exit status $status, expected 6: $(cat err)"
  [ "$(cat logged.log)" = "the hostile user function's log" ] ||
    fail "descriptors: the log holds more than the user function wrote: $(od -c logged.log | head -5)"
  [[ $(tr_cr err) == *"ufhost: the user function closed or replaced the run's channel to ufhost"*"nothing was written"* ]] ||
    fail "descriptors: the lost channel is not named: $(cat err)"
  [[ $(tr_cr err) != *"ended before the user function returned"* ]] ||
    fail "descriptors: said to have ended before the user function returned: $(cat err)"
  [ "$(cat logged.exp)" = "$part" ] || fail "descriptors: the part was written: $(cat logged.exp)"
  [ ! -e logged.exp~ ] || fail "descriptors: a backup was written"
  [ -z "$(temporaries .)" ] || fail "descriptors: temporary files left: $(temporaries .)"

  # --- A process the user function forked never writes the part. -----------------------
  for round in 1 2 3; do
    rm -rf forked && mkdir forked && fresh_part forked/f.exp
    HOSTILE=fork timeout 20 "${ufhost[@]}" forked/f.exp --in-place --backup=numbered \
      --user-function "$hostile" >out 2>err
    status=$?
    [ "$status" = 0 ] || fail "fork $round: exit status $status, expected 0: $(cat err)"
    [ "$(cat forked/f.exp)" = "$renumbered" ] || fail "fork $round: the part is $(cat forked/f.exp)"
    backups=$(cd forked && echo f.exp.~*~)
    [ "$backups" = "f.exp.~1~" ] || fail "fork $round: backups $backups, expected f.exp.~1~"
    [ "$(cat forked/f.exp.~1~ 2>/dev/null)" = "$part" ] || fail "fork $round: the backup is not the part as it was"
    [ "$(grep -c 'renamed 1, unchanged 1' err)" = 1 ] || fail "fork $round: the account was given other than once: $(cat err)"
    # A forked process still finishing would write after ufhost ended: give it its chance.
    await "fork $round: the forked process ending" bash -c '! pgrep -f "[f]orked/f.exp" >/dev/null'
    [ "$(cat forked/f.exp)" = "$renumbered" ] || fail "fork $round: the part changed after the run: $(cat forked/f.exp)"
    [ -z "$(temporaries forked)" ] || fail "fork $round: temporary files left: $(temporaries forked)"
  done

  # --- A session that ignores stop signals, or stops itself, ends with its stop. --------
  # Starts a run in the background whose user function does $1: the job is its bound, the
  # run's ufhost the session's parent. Sets job, run_pid and session_pid.
  start_run() { # hostile part
    rm -f pid stops_seen release
    fresh_part "$2"
    HOSTILE=$1 PID_FILE=$PWD/pid STOPS_SEEN=$PWD/stops_seen RELEASE=$PWD/release \
      timeout 30 "${ufhost[@]}" "$2" --in-place -b --user-function "$hostile" >out 2>err &
    job=$!
    await "$1: the session starting" test -s pid
    read -r session_pid run_pid <pid
  }
  # Waits for the run started; sets status.
  wait_run() {
    wait "$job"
    status=$?
  }
  expect_run_ended() { # what signal_status
    [ "$status" = "$2" ] || fail "$1: exit status $status, expected $2: $(cat err)"
    await "$1: the session ending" gone "$session_pid"
    [ "$(cat "$part_file")" = "$part" ] || fail "$1: the part was written"
    [ ! -e "$part_file~" ] || fail "$1: a backup was written"
    [ -z "$(temporaries .)" ] || fail "$1: temporary files left: $(temporaries .)"
    touch release
  }

  # The grace after one stop signal.
  part_file=ignoring.exp
  start_run ignore-stops "$part_file"
  kill -TERM "$run_pid"
  wait_run
  expect_run_ended "ignoring SIGTERM" 143
  [ "$(cat stops_seen 2>/dev/null)" = stop ] || fail "ignoring SIGTERM: the session did not get the signal once: $(cat stops_seen 2>/dev/null)"
  [[ $(tr_cr err) == *"ufhost: the session did not end by SIGTERM (Terminated) within 5 seconds and was ended by SIGKILL; its temporary files are removed"* ]] ||
    fail "ignoring SIGTERM: the end by SIGKILL is not said: $(cat err)"

  # A second stop signal, once the first has reached the session.
  # (SIGINT stays ignored by a background job of a script, and so by ufhost.)
  for signal in TERM HUP; do
    start_run ignore-stops "$part_file"
    kill -"$signal" "$run_pid"
    await "SIG$signal: the session getting it" test -s stops_seen
    kill -"$signal" "$run_pid"
    wait_run
    number=$(kill -l "$signal")
    expect_run_ended "a second SIG$signal" $((128 + number))
    [[ $(tr_cr err) == *"ufhost: the session did not end by SIG$signal ("*"), nor at the second, and was ended by SIGKILL; its temporary files are removed"* ]] ||
      fail "a second SIG$signal: the end by SIGKILL at the second signal is not said: $(cat err)"
  done

  # The same in a batch: the part counts as interrupted, its line says how it ended.
  rm -f pid stops_seen release
  rm -rf ignoring_each && mkdir ignoring_each && fresh_part ignoring_each/i.exp
  HOSTILE=ignore-stops PID_FILE=$PWD/pid STOPS_SEEN=$PWD/stops_seen RELEASE=$PWD/release \
    timeout 30 "${ufhost[@]}" --each --in-place -b ignoring_each/i.exp --user-function "$hostile" >out 2>err &
  job=$!
  await "--each ignoring SIGTERM: the session starting" test -s pid
  read -r session_pid run_pid <pid
  kill -TERM "$run_pid"
  wait_run
  part_file=ignoring_each/i.exp
  expect_run_ended "--each ignoring SIGTERM" 143
  [[ $(tr_cr err) == *"ufhost: each: ignoring_each/i.exp: interrupted by SIGTERM; it did not end by SIGTERM (Terminated) within 5 seconds and was ended by SIGKILL"* ]] ||
    fail "--each ignoring SIGTERM: the part's line does not say how it ended: $(cat err)"
  [[ $(tr_cr err) == *"1 part, 0 renumbered, 0 failed, 1 interrupted (ignoring_each/i.exp)"* ]] ||
    fail "--each ignoring SIGTERM: not counted as interrupted: $(cat err)"

  # A session stopped by itself gets the signal passed on, and SIGCONT with it.
  part_file=stopping.exp
  start_run stop "$part_file"
  await "stop: the session stopping" stopped "$session_pid"
  kill -TERM "$run_pid"
  wait_run
  expect_run_ended "a stopped session" 143
  [[ $(tr_cr err) != *"SIGKILL"* ]] || fail "a stopped session: not ended by the signal passed on: $(cat err)"

  # --- A session whose ufhost is gone ends too, stopped or not. -------------------------
  for hostile_mode in ignore-stops stop; do
    part_file=orphaned_$hostile_mode.exp
    start_run "$hostile_mode" "$part_file"
    [ "$hostile_mode" = stop ] && await "orphaned: the session stopping" stopped "$session_pid"
    kill -KILL "$run_pid"
    wait "$job" 2>/dev/null
    await "$hostile_mode: the session ending with its ufhost" gone "$session_pid"
    [ "$(cat "$part_file")" = "$part" ] || fail "$hostile_mode, ufhost killed: the part was written"
    touch release
  done

  # --- --each: the scratch folders of runs whose owner is gone are removed, no others. --
  mkdir -p tmp each
  export TMPDIR=$PWD/tmp
  for p in a b; do fresh_part each/$p.exp; done
  mkdir tmp/ufhost-foreign # no lock: not a folder of a run of ours
  rm -f pid release
  HOSTILE=wait PID_FILE=$PWD/pid RELEASE=$PWD/release \
    timeout 30 "${ufhost[@]}" --each each/a.exp --user-function "$hostile" >out 2>err &
  job=$!
  await "--each: the part's session starting" test -s pid
  read -r session_pid run_pid <pid
  abandoned=$(find tmp -maxdepth 1 -name 'ufhost-??????')
  [ -n "$abandoned" ] || fail "--each: no scratch folder made in TMPDIR"
  kill -KILL "$run_pid"
  wait "$job" 2>/dev/null
  await "--each: the session ending with its ufhost" gone "$session_pid"
  [ -d "$abandoned" ] || fail "--each: the folder went with its owner (the check below proves nothing)"
  # A live run, waiting, while another starts and ends.
  rm -f pid
  HOSTILE=wait PID_FILE=$PWD/pid RELEASE=$PWD/release \
    timeout 30 "${ufhost[@]}" --each each/b.exp --user-function "$hostile" >live_out 2>live_err &
  live_job=$!
  await "--each: the live run's session starting" test -s pid
  live=$(find tmp -maxdepth 1 -name 'ufhost-??????' ! -path "$abandoned")
  timeout 20 "${ufhost[@]}" --each each/a.exp >out 2>err || fail "--each, sweeping: $(cat err)"
  [ ! -e "$abandoned" ] || fail "--each: the folder of a run killed by SIGKILL was left: $abandoned"
  [ -n "$live" ] && [ -d "$live" ] || fail "--each: the live run's folder was removed"
  [ -d tmp/ufhost-foreign ] || fail "--each: a folder without a run's lock was removed"
  touch release
  wait "$live_job" || fail "--each: the live run failed: $(cat live_err)"
  [ -z "$(find tmp -maxdepth 1 -name 'ufhost-??????')" ] || fail "--each: a run left its folder"
  unset TMPDIR

  # --- --each writes no part once its standard output is gone. -------------------------
  # What each part printed is passed on before the part is written; with a standard output
  # that takes it, every part is.
  rm -rf lost && mkdir lost
  for p in a b c d; do fresh_part lost/$p.exp; done
  HOSTILE=print timeout 20 "${ufhost[@]}" --each --in-place -j 3 lost/a.exp lost/b.exp lost/c.exp lost/d.exp \
    --user-function "$hostile" >out 2>err
  status=$?
  [ "$status" = 0 ] || fail "--each -j 3: exit status $status: $(cat err)"
  [ "$(grep -o 'the hostile user function prints this' out | wc -l)" = 4 ] || fail "--each -j 3: not every part's output passed on: $(cat out)"
  for p in a b c d; do
    [ "$(cat lost/$p.exp)" = "$renumbered" ] || fail "--each -j 3: $p.exp not renumbered"
  done
  # A pipe whose reader is gone before the run: every write to it fails.
  rm -f gone_reader && mkfifo gone_reader
  exec 7<>gone_reader 8>gone_reader
  exec 7<&-
  for jobs in 1 2; do
    for p in a b c d; do fresh_part lost/$p.exp; done
    HOSTILE=print timeout 20 "${ufhost[@]}" --each --in-place -j $jobs lost/a.exp lost/b.exp lost/c.exp lost/d.exp \
      --user-function "$hostile" >&8 2>err
    status=$?
    [ "$status" = 5 ] || fail "stdout gone, -j $jobs: exit status $status, expected 5: $(cat err)"
    for p in a b c d; do
      [ "$(cat lost/$p.exp)" = "$part" ] || fail "stdout gone, -j $jobs: $p.exp was rewritten though what it printed was lost"
    done
    [[ $(tr_cr err) == *"ufhost: each: lost/a.exp: status 5: what the user function printed could not be passed on to standard output; nothing was written"* ]] ||
      fail "stdout gone, -j $jobs: the first part's line does not say it was not written: $(cat err)"
    [[ $(tr_cr err) == *"ufhost: each: cannot write the user function's standard output of lost/a.exp; from that part on nothing was written, and no part was started"* ]] ||
      fail "stdout gone, -j $jobs: the loss is not said: $(cat err)"
    # One run at a time, the first part's run found the loss; with two, the second waited too.
    tally=("" "1 failed, 3 not run (lost/b.exp, lost/c.exp, lost/d.exp)" "2 failed, 2 not run (lost/c.exp, lost/d.exp)")
    [[ $(tr_cr err) == *"ufhost: each: 4 parts, 0 renumbered, ${tally[jobs]}"* ]] ||
      fail "stdout gone, -j $jobs: the account does not say which parts ran: $(cat err)"
  done
  exec 8>&-
fi

if [ "$failures" -ne 0 ]; then
  echo "$failures check(s) of hostile sessions failed"
  exit 1
fi
echo "hostile sessions: all checks passed"
