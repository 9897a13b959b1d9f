#!/usr/bin/env bash
# Inputs a user can hand ufhost that the case folders cannot express: permissions, huge
# parts and lines, a save that fails midway, signals, and user functions that end the process.
# Usage: hostile_inputs.sh UFHOST SCRATCH ENDING_USER_FUNCTION
set -uo pipefail
ufhost=$1
scratch=$2
ending_user_function=$3
# A sanitizer build keeps its own memory reserve.
under_sanitizer=false
# (Read whole, not piped into an early-exiting grep: under pipefail that can fail by SIGPIPE.)
[[ $(ldd "$ufhost" 2>/dev/null) == *libasan* ]] && under_sanitizer=true
rm -rf "$scratch" && mkdir -p "$scratch" && cd "$scratch" || exit 1

failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }
expect_status() { # expected actual what
  [ "$1" = "$2" ] || fail "$3: exit status $2, expected $1"
}
expect_error_naming() { # file-with-stderr text what
  [ "$(tail -n 1 "$1")" = "$2" ] || fail "$3: standard error does not end with '$2': $(cat "$1")"
}
expect_no_temporary() { # what
  ! compgen -G '*.tmp' >/dev/null && ! compgen -G '.*.tmp' >/dev/null ||
    fail "$1: a temporary file was left"
}
source "$(dirname "${BASH_SOURCE[0]}")/bounded_waits.sh"
file_says() { [ "$(cat "$1")" = "$2" ]; } # file text
staged_here() { compgen -G '.*.tmp' >/dev/null; }

# Permission checks need a user the kernel holds to them; root is not.
as_user=()
if [ "$(id -u)" -eq 0 ]; then
  if command -v setpriv >/dev/null; then
    as_user=(setpriv --reuid=65534 --regid=65534 --clear-groups --)
  else
    echo "SKIP: permission cases need setpriv to drop root"
  fi
fi
if [ "$(id -u)" -ne 0 ] || [ ${#as_user[@]} -gt 0 ]; then
  # The checkout may sit where that user cannot go: run a copy of the programs and their
  # libraries (bin/ and lib/, as the build lays them out) from a folder everyone can reach.
  open_dir=$(mktemp -d /tmp/ufhost-permissions.XXXXXX)
  trap 'rm -rf "$open_dir"' EXIT
  build_tree=$(dirname "$(dirname "$ufhost")")
  cp -r "$build_tree/bin" "$build_tree/lib" "$open_dir/"
  chmod -R a+rX "$open_dir"
  chmod 755 "$open_dir"
  (
    cd "$open_dir" || exit 1
    failures=0
    copied_ufhost="$open_dir/bin/$(basename "$ufhost")"
    printf 'p3=1\n' >locked.exp && chmod 000 locked.exp
    "${as_user[@]}" "$copied_ufhost" locked.exp 2>err >/dev/null
    expect_status 3 $? "unreadable part"
    expect_error_naming err "locked.exp: cannot open the part file: Permission denied" "unreadable part"
    [ "$(wc -l <err)" -eq 1 ] || fail "unreadable part: more than one line on standard error"

    mkdir readonly && printf 'p3=1\n' >part.exp && chmod 644 part.exp && chmod 555 readonly
    "${as_user[@]}" "$copied_ufhost" part.exp --save readonly/out.exp 2>err >/dev/null
    expect_status 5 $? "folder without write permission"
    expect_error_naming err \
      "ufhost: readonly/out.exp: cannot create a file in its folder: Permission denied; nothing was written" \
      "folder without write permission"
    [ -z "$(ls -A readonly)" ] || fail "folder without write permission: something was written"

    "${as_user[@]}" "$copied_ufhost" --batch readonly part.exp 2>err >/dev/null
    expect_status 5 $? "batch folder without write permission"
    expect_error_naming err \
      "ufhost: --batch: readonly/part.log: cannot create a file in its folder: Permission denied; no part was run" \
      "batch folder without write permission"
    [ -z "$(ls -A readonly)" ] || fail "batch folder without write permission: something was written"

    # A part its user may not write is refused, though its folder would let a replace through.
    mkdir open_folder && chmod 777 open_folder
    printf 'p3=1\n' >open_folder/theirs.exp && chmod 444 open_folder/theirs.exp
    "${as_user[@]}" "$copied_ufhost" open_folder/theirs.exp --in-place 2>err >/dev/null
    expect_status 5 $? "in place without write permission"
    expect_error_naming err \
      "ufhost: open_folder/theirs.exp: no write permission for this file; make it writable or save the renumbered part to another file with --save FILE; nothing was written" \
      "in place without write permission"
    [ "$(cat open_folder/theirs.exp)" = p3=1 ] || fail "in place without write permission: the part changed"
    exit "$failures"
  )
  failures=$((failures + $?))
fi

# A backup is the part's own file under a second name: its mode and time are the part's.
printf 'p9=1\nw=p9*3\n' >kept.exp && chmod 640 kept.exp && touch -d 2020-01-02 kept.exp
"$ufhost" kept.exp --in-place --backup 2>err >/dev/null
expect_status 0 $? "backup of a private part"
[ "$(stat -c '%a %Y' kept.exp~)" = "640 $(date -d 2020-01-02 +%s)" ] ||
  fail "backup of a private part: mode and time $(stat -c '%a %Y' kept.exp~), not the part's"
[ "$(cat kept.exp~)" = "$(printf 'p9=1\nw=p9*3')" ] || fail "backup of a private part: not the previous part"

# A link at the backup's name is replaced itself; the file it names is left alone.
printf 'p2=1\n' >guarded.exp && printf 'keep\n' >victim.txt && ln -s victim.txt guarded.exp~
"$ufhost" guarded.exp --in-place --backup=simple >/dev/null 2>err || fail "backup name a link: $(cat err)"
[ "$(cat victim.txt)" = keep ] || fail "backup name a link: the file it names was replaced"
[ ! -L guarded.exp~ ] && [ "$(cat guarded.exp~)" = p2=1 ] ||
  fail "backup name a link: the backup is not the previous part"

# A backup's name is one line beside the part.
printf 'p2=1\n' >suffixed.exp
"$ufhost" suffixed.exp --in-place --suffix=$'.b\nak' 2>err >/dev/null
expect_status 2 $? "backup suffix with a newline"
[ "$(head -n 1 err)" = "ufhost: --suffix: the backup suffix holds a control character; give one of printable characters, such as .bak" ] ||
  fail "backup suffix with a newline: $(cat err)"
[ "$(ls suffixed.exp*)" = suffixed.exp ] && [ "$(cat suffixed.exp)" = p2=1 ] ||
  fail "backup suffix with a newline: something was written"

# Without CONTROL, the environment chooses as it does for cp and mv.
printf 'p2=1\n' >versioned.exp && cp versioned.exp suffix_from_environment.exp
VERSION_CONTROL=numbered "$ufhost" versioned.exp --in-place --backup >/dev/null 2>err ||
  fail "VERSION_CONTROL: $(cat err)"
[ "$(ls versioned.exp*)" = "$(printf 'versioned.exp\nversioned.exp.~1~')" ] ||
  fail "VERSION_CONTROL=numbered: backups $(ls versioned.exp*)"
SIMPLE_BACKUP_SUFFIX=.orig VERSION_CONTROL=never "$ufhost" suffix_from_environment.exp \
  --in-place -b >/dev/null 2>err || fail "SIMPLE_BACKUP_SUFFIX: $(cat err)"
[ "$(cat suffix_from_environment.exp.orig 2>&1)" = p2=1 ] || fail "SIMPLE_BACKUP_SUFFIX: no backup .orig"

# --restore makes the newest backup the part again, the same file with its mode and time,
# and no more a backup.
printf 'p7=1\n' >undone.exp && chmod 640 undone.exp && touch -d 2020-01-02 undone.exp
"$ufhost" undone.exp --in-place --backup=numbered >/dev/null 2>&1
backup_file=$(stat -c %i undone.exp.~1~)
"$ufhost" --restore undone.exp 2>err >/dev/null
expect_status 0 $? "restore"
expect_error_naming err "ufhost: undone.exp: restored from undone.exp.~1~" "restore"
[ "$(stat -c '%i %a %Y' undone.exp)" = "$backup_file 640 $(date -d 2020-01-02 +%s)" ] ||
  fail "restore: the part is not its backup again: $(stat -c '%i %a %Y' undone.exp)"
[ ! -e undone.exp.~1~ ] || fail "restore: the backup is still there"
expect_no_temporary "restore"

# Stopping a batch stops its running parts, says which were not done and ends by the signal.
printf 'p3=1\n' >slow1.exp && cp slow1.exp slow2.exp && cp slow1.exp slow3.exp
ENDING=sleep "$ufhost" --batch slow -j 2 --user-function "$ending_user_function" \
  slow1.exp slow2.exp slow3.exp 2>err >/dev/null &
batch=$!
# Waits for a state, not for a time: a loaded machine may take long to get there. What a part
# prints goes to its staged account until it ends, and the user function prints "sleeping" once
# called: two accounts saying so means two parts are working. (Not any temporary file that is
# not empty: the batch's summary is staged too, and stands as one while it is flushed to disk.)
working_parts() { # folder
  grep -lsx sleeping "$1"/.*.tmp | wc -l
}
# The summary is written once both parts started, again only when one ends.
parts_working() { [ "$(working_parts "$1")" -ge "$2" ] && [ -e "$1/summary.csv" ]; } # folder count
wait_for_state "running batch" "$batch" parts_working slow 2
parts=$(pgrep -P "$batch")
# The batch's summary is current while it runs: the parts started, and the one still to come.
summary_rows() { tail -n +2 slow/summary.csv | cut -d, -f1,2 | tr -d '\r' | paste -sd' '; }
[ "$(summary_rows)" = "slow1.exp,running slow2.exp,running slow3.exp,waiting" ] ||
  fail "running batch: its summary says $(summary_rows)"
kill -TERM "$batch"
wait_bounded "stopped batch" "$batch"
expect_status 143 $? "stopped batch"
for part in $parts; do
  ! kill -0 "$part" 2>/dev/null || fail "stopped batch: part run $part still running"
done
expect_error_naming err "ufhost: batch: stopped by SIGTERM: 3 parts, 0 renumbered, 0 failed, \
2 interrupted (slow1.exp, slow2.exp), 1 not run (slow3.exp); outputs and each part's account in \
slow" "stopped batch"
[ "$(summary_rows)" = "slow1.exp,interrupted slow2.exp,interrupted slow3.exp,not run" ] ||
  fail "stopped batch: its summary says $(summary_rows)"
[ -z "$(find slow -name '*.tmp')" ] || fail "stopped batch: a temporary file was left"

# A part's account is staged as every output is: until the new one is whole the earlier one
# stands, and a part run that is killed counts as failed, leaves no temporary file and takes
# the earlier run's results with it.
printf 'p3=1\n' >again.exp
"$ufhost" --batch again --also listing again.exp 2>err >/dev/null || fail "first batch: $(cat err)"
cp again/again.log earlier.log
ENDING=sleep "$ufhost" --batch again --also listing --user-function "$ending_user_function" \
  again.exp 2>err >/dev/null &
batch=$!
wait_for_state "batch re-run" "$batch" parts_working again 1
cmp -s again/again.log earlier.log || fail "batch re-run: the earlier account changed while the part ran"
kill -KILL "$(pgrep -P "$batch")"
wait_bounded "killed part" "$batch"
expect_status 6 $? "killed part"
[ "$(tail -n 2 err | head -n 1)" = "ufhost: batch: 1 part, 0 renumbered, 1 failed; outputs and each part's account in again" ] ||
  fail "killed part: not counted as failed: $(cat err)"
[[ $(cat err) == *"again.exp: status 6: the process ended before the user function returned, by SIGKILL (Killed);"* ]] ||
  fail "killed part: its line does not say how it ended: $(cat err)"
[ -z "$(find again -name '*.tmp')" ] || fail "killed part: a temporary file was left"
[ ! -e again/again.exp ] && [ ! -e again/again.listing ] || fail "killed part: the earlier run's results stand beside the failure"
[ "$(cat again/again.out)" = sleeping ] || fail "killed part: its account of what it printed is not this run's"

# A batch's accounts are refused as any output is: a pipe never blocks it, a hard link never
# carries the account to the file at its other end, a link is followed.
printf 'p3=1\n' >acct.exp
mkdir -p pipes links hard && mkfifo pipes/acct.log
printf 'elsewhere\n' >other_end.txt && ln other_end.txt hard/acct.out
printf 'old\n' >linked_account.log && ln -s ../linked_account.log links/acct.log
for folder in pipes hard; do
  timeout -k 5 60 "$ufhost" --batch "$folder" acct.exp 2>err >/dev/null
  expect_status 5 $? "account at a $folder target"
  [ -z "$(find "$folder" -name '*.tmp')" ] || fail "account at a $folder target: a temporary file was left"
done
[[ $(cat err) == *"acct.exp: status 5: hard/acct.out: has 2 hard links, which replacing it would split; write to another file"* ]] ||
  fail "account at a hard link: $(cat err)"
[ "$(cat other_end.txt)" = elsewhere ] || fail "account at a hard link: the file at its other end changed"
[ -p pipes/acct.log ] || fail "account at a pipe: the pipe was replaced"
"$ufhost" --batch links acct.exp 2>err >/dev/null || fail "account through a link: $(cat err)"
[ -L links/acct.log ] && [[ $(cat linked_account.log) == *"renamed 1"* ]] ||
  fail "account through a link: the linked file was not written"

# The channel a part run tells its batch through is a pipe the batch made: a number given by
# hand that names standard output writes nothing there.
"$ufhost" acct.exp 2>/dev/null | cat >printed_out
"$ufhost" --channel 1 acct.exp 2>/dev/null | cat >channel_out
cmp -s printed_out channel_out || fail "outcome channel on standard output: it wrote $(cat channel_out)"

# A save that fails midway leaves the old file whole and no temporary file behind.
awk 'BEGIN { print "p5=1"; for (i = 1; i <= 20000; ++i) printf "x%d=%d // padding padding padding\n", i, i }' >big.exp
cp big.exp original.exp
(
  trap '' XFSZ
  ulimit -f 64 # 64 blocks of 512 bytes: far less than the part
  "$ufhost" big.exp --in-place 2>err >/dev/null
)
expect_status 5 $? "save failing midway"
expect_error_naming err "ufhost: big.exp: cannot write: File too large; nothing was written" \
  "save failing midway"
cmp -s big.exp original.exp || fail "save failing midway: the part file changed"
expect_no_temporary "save failing midway"

# A part rewritten in place keeps its permissions.
printf 'p4=1\n' >private.exp && chmod 600 private.exp
"$ufhost" private.exp --in-place >/dev/null 2>err || fail "in place: $(cat err)"
[ "$(stat -c %a private.exp)" = 600 ] || fail "in place: permissions became $(stat -c %a private.exp)"
grep -qx 'p0=1' private.exp || fail "in place: not renumbered"

# Outputs go to regular files: through a link to the file it names, never in place of a pipe
# or a folder.
printf 'p6=1\n' >linked.exp && printf 'old\n' >real.listing && ln -s real.listing link.listing
"$ufhost" linked.exp --listing link.listing >/dev/null 2>err || fail "listing through a link: $(cat err)"
[ -L link.listing ] || fail "listing through a link: the link was replaced"
grep -q 'Renaming p6==p0' real.listing || fail "listing through a link: the linked file was not written"
ln -s linked.exp link.exp
"$ufhost" link.exp --in-place --backup >/dev/null 2>err || fail "in place through a link: $(cat err)"
[ -L link.exp ] || fail "in place through a link: the link was replaced"
grep -qx 'p0=1' linked.exp || fail "in place through a link: the part was not rewritten"
[ ! -L link.exp~ ] && [ "$(cat link.exp~)" = p6=1 ] ||
  fail "in place through a link: the backup is not the previous part: $(ls -l link.exp~; cat link.exp~)"
mkfifo pipe.listing && mkdir folder.listing
for target in pipe.listing folder.listing; do
  "$ufhost" linked.exp --save saved.exp --listing "$target" >/dev/null 2>err
  expect_status 5 $? "listing to $target"
  expect_error_naming err \
    "ufhost: $target: not a regular file; only regular files are written; nothing was written" \
    "listing to $target"
  [ ! -e saved.exp ] || fail "listing to $target: the part was saved all the same"
done
[ -p pipe.listing ] || fail "listing to a pipe: the pipe was replaced"
[ -d folder.listing ] || fail "listing to a folder: the folder was replaced"

# Inputs that must simply work.
awk 'BEGIN { printf "p9=1\nw="; for (i = 0; i < 1000000; ++i) printf "p9+1.0*"; printf "1\n" }' >wide.exp
if "$ufhost" wide.exp --save wide_out.exp >/dev/null 2>err; then
  [ "$(wc -c <wide_out.exp)" -eq "$(wc -c <wide.exp)" ] || fail "10 MB line: saved size differs"
  [ "$(grep -o 'p0+' wide_out.exp | wc -l)" -eq 1000000 ] || fail "10 MB line: references not all rewritten"
else
  fail "10 MB line: $(cat err)"
fi

awk 'BEGIN { for (i = 0; i < 1000000; ++i) { if (i % 1000 == 0) printf "p%d=x%d\n", 5000 - i / 1000, i; else printf "x%d=%d\n", i, i } }' >million.exp
if "$ufhost" million.exp --save million_out.exp >out 2>err; then
  [ "$(wc -l <million_out.exp)" -eq 1000000 ] || fail "1,000,000 expressions: saved line count"
  [ "$(grep -c '^p' million_out.exp)" -eq 1000 ] || fail "1,000,000 expressions: candidates"
  grep -q '^p0=x0$' million_out.exp || fail "1,000,000 expressions: first candidate not p0"
  grep -q '^p999=x999000$' million_out.exp || fail "1,000,000 expressions: last candidate not p999"
else
  fail "1,000,000 expressions: $(cat err)"
fi

# Two runs on one part in place: the second fails at once while the first holds the lock. The
# first is kept waiting by a pipe nobody reads; a signal then ends it, and its staged
# temporary files go with it.
awk 'BEGIN { for (i = 1; i <= 30000; ++i) printf "p%d=%d\n", i, i }' >shared.exp
cp shared.exp shared_original.exp
# A background job starts with SIGINT ignored, and ufhost leaves an ignored signal ignored: the
# run is started with the signals' default handling, as from a terminal.
with_default_signals() {
  exec python3 -c 'import os, signal, sys
for s in (signal.SIGINT, signal.SIGTERM, signal.SIGHUP): signal.signal(s, signal.SIG_DFL)
os.execvp(sys.argv[1], sys.argv[1:])' "$@"
}
for signal in TERM HUP INT; do
  rm -f stalled.fifo && mkfifo stalled.fifo
  exec 3<>stalled.fifo
  with_default_signals "$ufhost" shared.exp --in-place --listing shared.listing >stalled.fifo 2>first_err &
  first=$!
  # The lock is taken before the outputs are staged: a temporary file means it is held.
  wait_for_state "SIG$signal" "$first" staged_here
  "$ufhost" shared.exp --in-place 2>second_err >/dev/null
  expect_status 7 $? "second run in place"
  expect_error_naming second_err \
    "ufhost: shared.exp: in use by another ufhost run rewriting it in place; wait for it to end" \
    "second run in place"
  kill -"$signal" "$first"
  wait_bounded "run ended by SIG$signal" "$first"
  status=$?
  expect_status $((128 + $(kill -l "$signal"))) "$status" "run ended by SIG$signal"
  exec 3>&-
  expect_no_temporary "SIG$signal"
  [ ! -e shared.listing ] || fail "SIG$signal: the listing was written"
  cmp -s shared.exp shared_original.exp || fail "SIG$signal: the part changed"
done

# A run paused after reading its part: its standard output is a pipe the script reads only
# when told, so the run stops in the user function's printing (more than a pipe holds) until
# resume_run. Its process id is in $paused, its standard error in paused_err.
pause_run() {
  rm -f paused.fifo && mkfifo paused.fifo
  "$ufhost" "$@" >paused.fifo 2>paused_err &
  paused=$!
  exec 4<paused.fifo
  # The first byte it prints: it has read the part and runs the user function.
  read -t "$wait_bound" -r -N 1 -u 4 _ || fail "$*: printed nothing in $wait_bound s"
}
resume_run() { # ends with the paused run's status
  timeout "$wait_bound" cat <&4 >/dev/null || fail "paused run: printed on for $wait_bound s"
  exec 4<&-
  wait_bounded "paused run" "$paused"
}
# A part whose user function's output is more than a pipe holds, of which one expression is
# renamed: the last, p99999 to p29999.
write_long_part() { # FILE
  awk 'BEGIN { for (i = 0; i < 29999; ++i) printf "p%d=%d\n", i, i; print "p99999=1" }' >"$1"
}
# Runs a command on FILE again until the file's change time has moved on: the clock it reads
# may tick more slowly than a command runs.
until_change_time_moves() { # FILE COMMAND...
  local file=$1 before tries=$((wait_bound * 100))
  before=$(stat -c %z "$file")
  shift
  "$@"
  until [ "$(stat -c %z "$file")" != "$before" ]; do
    ((--tries > 0)) || { fail "$file: its change time did not move"; return 1; }
    "$@"
  done
}

# An edit made during a run is kept, even one of the same size whose modification time is set
# back: the run refuses to replace the part. Meanwhile --restore, too, finds the part in use.
write_long_part edited.exp
printf 'p0=1\n' >edited.exp~
pause_run edited.exp --in-place --backup=numbered
"$ufhost" --restore edited.exp 2>err >/dev/null
expect_status 7 $? "restore during a run in place"
expect_error_naming err \
  "ufhost: edited.exp: in use by another ufhost run rewriting it in place; wait for it to end" \
  "restore during a run in place"
touch -r edited.exp edited.time
edit_keeping_size_and_time() {
  printf 'p0=7' | dd of=edited.exp conv=notrunc status=none
  touch -r edited.time edited.exp
}
until_change_time_moves edited.exp edit_keeping_size_and_time
cp edited.exp edited_by_hand.exp
resume_run
expect_status 7 $? "edit during the run"
expect_error_naming paused_err \
  "ufhost: edited.exp: changed since this run read it; nothing was written, run again on the new file" \
  "edit during the run"
cmp -s edited.exp edited_by_hand.exp || fail "edit during the run: the edit was lost"
[ ! -e edited.exp.~1~ ] || fail "edit during the run: a backup was written"
expect_no_temporary "edit during the run"

# A numbered backup never replaces one, also one that appeared while the run worked.
write_long_part numbered.exp
cp numbered.exp numbered_before.exp
pause_run numbered.exp --in-place --backup=numbered
printf 'made meanwhile\n' >numbered.exp.~1~
resume_run
expect_status 0 $? "numbered backup taken meanwhile: $(tail -n 1 paused_err)"
[ "$(cat numbered.exp.~1~)" = "made meanwhile" ] || fail "numbered backup taken meanwhile: it was replaced"
cmp -s numbered.exp.~2~ numbered_before.exp || fail "numbered backup taken meanwhile: no backup ~2~"
expect_error_naming paused_err "ufhost: numbered.exp: the previous file is kept as numbered.exp.~2~" \
  "numbered backup taken meanwhile"

# A change of permissions during the run is no change of the part, and is kept.
write_long_part moded.exp && chmod 600 moded.exp
pause_run moded.exp --in-place
until_change_time_moves moded.exp chmod 640 moded.exp
resume_run
expect_status 0 $? "permissions changed during the run: $(tail -n 1 paused_err)"
[ "$(stat -c %a moded.exp)" = 640 ] || fail "permissions changed during the run: mode $(stat -c %a moded.exp)"
[ "$(tail -n 1 moded.exp)" = p29999=1 ] || fail "permissions changed during the run: not renumbered"

# What the user function prints must arrive; when it cannot, no file is committed.
printf 'p5=1\n' >printed.exp
"$ufhost" printed.exp --save printed_out.exp >/dev/full 2>err
expect_status 5 $? "standard output on a full disk"
expect_error_naming err \
  "ufhost: cannot write the user function's standard output: No space left on device; nothing was written" \
  "standard output on a full disk"
"$ufhost" printed.exp --save printed_out.exp >&- 2>err
expect_status 5 $? "standard output closed"
[ ! -e printed_out.exp ] || fail "standard output failing: the part was saved all the same"
# A pipe whose reader is gone, as in `ufhost ... | head -0`: a failed write, not a silent end.
python3 - "$ufhost" printed.exp --save printed_out.exp 2>err <<'EOF_PY'
import os, subprocess, sys
reader, writer = os.pipe()
os.close(reader)
sys.exit(subprocess.run(sys.argv[1:], stdout=writer).returncode % 256)
EOF_PY
expect_status 5 $? "standard output a pipe nobody reads"
expect_error_naming err \
  "ufhost: cannot write the user function's standard output: Broken pipe; nothing was written" \
  "standard output a pipe nobody reads"
[ ! -e printed_out.exp ] || fail "standard output a closed pipe: the part was saved all the same"
expect_no_temporary "standard output a closed pipe"

# A run whose session process is killed (ending_runs.sh has the user function end it) did
# not complete: the process that supervises it says so, with status 6, and removes what it
# staged.
ENDING=sleep "$ufhost" printed.exp --user-function "$ending_user_function" --save killed_out.exp \
  --listing killed.listing >out 2>err &
single=$!
wait_for_state "killed session" "$single" file_says out sleeping
kill -KILL "$(pgrep -P "$single")"
wait_bounded "killed session" "$single"
expect_status 6 $? "killed session"
expect_error_naming err \
  "ufhost: the process ended before the user function returned, by SIGKILL (Killed); the run did not complete and nothing was written" \
  "killed session"
expect_no_temporary "killed session"
[ ! -e killed_out.exp ] && [ ! -e killed.listing ] || fail "killed session: an output was written"

# Inputs and targets that are no plain file are refused before any work.
mkfifo pipe.exp
timeout 10 "$ufhost" pipe.exp 2>err >/dev/null
expect_status 3 $? "part file that is a pipe"
expect_error_naming err "pipe.exp: not a regular file (a pipe or a device); a part file is one" \
  "part file that is a pipe"
printf 'p8=1\n' >linked_twice.exp && ln linked_twice.exp second_name.exp
"$ufhost" linked_twice.exp --in-place 2>err >/dev/null
expect_status 5 $? "in place on a file of two hard links"
expect_error_naming err \
  "ufhost: linked_twice.exp: has 2 hard links, which replacing it would split; save the renumbered part to another file with --save FILE; nothing was written" \
  "in place on a file of two hard links"
grep -qx 'p8=1' second_name.exp || fail "two hard links: the part changed"
ln -s made_by_link.exp dangling.exp
"$ufhost" printed.exp --save dangling.exp >/dev/null 2>err || fail "save through a dangling link: $(cat err)"
[ -L dangling.exp ] && grep -qx 'p0=1' made_by_link.exp || fail "save through a dangling link: the named file was not made"
ln -s made_by_link.exp other_link.exp
"$ufhost" printed.exp --save dangling.exp --listing other_link.exp >/dev/null 2>err
expect_status 2 $? "two outputs naming one file through links"

# Any name the file system takes can be saved: the temporary name does not grow with it.
long=$(printf 'x%.0s' $(seq 250)).exp
"$ufhost" printed.exp --save "$long" >/dev/null 2>err || fail "255-byte file name: $(cat err)"

# Root may write any file, but a read-only part is refused all the same, with the same hint.
printf 'p3=1\n' >read_only.exp && chmod 444 read_only.exp
"$ufhost" read_only.exp --in-place 2>err >/dev/null
expect_status 5 $? "read-only part in place"
expect_error_naming err \
  "ufhost: read_only.exp: no write permission for this file; make it writable or save the renumbered part to another file with --save FILE; nothing was written" \
  "read-only part in place"
[ "$(cat read_only.exp)" = p3=1 ] || fail "read-only part in place: the part changed"

# A part rewritten in place as root keeps its owner and group.
if [ "$(id -u)" -eq 0 ]; then
  printf 'p4=1\n' >owned.exp && chown 65534:65534 owned.exp
  "$ufhost" owned.exp --in-place >/dev/null 2>err || fail "owned in place: $(cat err)"
  [ "$(stat -c %u:%g owned.exp)" = 65534:65534 ] || fail "in place: owner became $(stat -c %u:%g owned.exp)"
fi

# Blank lines cost little: 50 MB of them load within a limit far below what expressions need.
if ! $under_sanitizer; then
  head -c 50000000 /dev/zero | tr '\0' '\n' >blank.exp
  (ulimit -v 400000 && "$ufhost" blank.exp >/dev/null 2>err) || fail "50 MB of blank lines: $(tail -n 1 err)"
fi

# --each --in-place runs each part as a run in place of its own: a part whose lock another
# process holds is refused with status 7 and left as it was, while the others are rewritten,
# each keeping its mode (and as root its owner); a part whose run crashes is left whole.
printf 'p3=1\n' >each_held.exp && cp each_held.exp each_held_original.exp
printf 'p4=1\n' >each_private.exp && chmod 600 each_private.exp
[ "$(id -u)" -eq 0 ] && chown 65534:65534 each_private.exp
flock each_held.exp sh -c "touch each_held.flag; i=0
  until [ -e each_release.flag ] || [ \$i -ge $((wait_bound * 20)) ]; do sleep 0.05; i=\$((i + 1)); done" &
holder=$!
wait_for_state "--each with a part in use" "$holder" test -e each_held.flag
"$ufhost" --each --in-place -j 2 each_held.exp each_private.exp >/dev/null 2>err
expect_status 7 $? "--each with a part in use"
touch each_release.flag
wait_bounded "lock holder" "$holder"
[[ $(cat err) == *"ufhost: each: each_held.exp: status 7: each_held.exp: in use by another ufhost run"* ]] ||
  fail "--each with a part in use: its line does not say so: $(cat err)"
cmp -s each_held.exp each_held_original.exp || fail "--each with a part in use: the part changed"
[ "$(cat each_private.exp)" = p0=1 ] || fail "--each: the free part was not rewritten"
[ "$(stat -c %a each_private.exp)" = 600 ] ||
  fail "--each: permissions became $(stat -c %a each_private.exp)"
if [ "$(id -u)" -eq 0 ]; then
  [ "$(stat -c %u:%g each_private.exp)" = 65534:65534 ] ||
    fail "--each: owner became $(stat -c %u:%g each_private.exp)"
fi
# A part edited while its run works is noticed before the replace and keeps the edit.
printf 'p6=1\n' >each_edited.exp
EDITED=each_edited.exp ENDING=edit "$ufhost" --each --in-place --user-function \
  "$ending_user_function" each_edited.exp >/dev/null 2>err
expect_status 7 $? "--each with a part edited meanwhile"
[[ $(cat err) == *"ufhost: each: each_edited.exp: status 7: each_edited.exp: changed since this run read it"* ]] ||
  fail "--each with a part edited meanwhile: its line does not say so: $(cat err)"
[ "$(cat each_edited.exp)" = "$(printf 'p6=1\n// edited meanwhile')" ] ||
  fail "--each with a part edited meanwhile: the edit was lost: $(cat each_edited.exp)"
printf 'p5=1\n' >each_crash.exp && cp each_crash.exp each_crash_original.exp
(
  ulimit -c 0
  ENDING=segfault "$ufhost" --each --in-place --backup --user-function "$ending_user_function" \
    each_crash.exp >out 2>err
)
expect_status 6 $? "--each with a crashing part"
[[ $(cat err) == *"ufhost: each: each_crash.exp: status 6: the process ended before the user function returned, by SIG"* ]] ||
  fail "--each with a crashing part: its line does not say so: $(cat err)"
cmp -s each_crash.exp each_crash_original.exp || fail "--each with a crashing part: the part changed"
[ ! -e each_crash.exp~ ] || fail "--each with a crashing part: a backup was made"
expect_no_temporary "--each with a crashing part"

if [ "$failures" -ne 0 ]; then
  echo "$failures hostile-input check(s) failed"
  exit 1
fi
echo "hostile inputs: all checks passed"
