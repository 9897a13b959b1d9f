#!/usr/bin/env bash
# A part is never left one file with its backup, and --restore over a folder restores what has
# a backup. `left`: the state a run killed between keeping the backup and replacing the part
# leaves, made by hand, and the folder's restore; `injected`: failures and signals put into the
# real system calls with strace (status 77, a skip, where strace cannot trace).
# Usage: backup_links.sh UFHOST SCRATCH left|injected
set -uo pipefail
ufhost=$1
scratch=$2
mode=$3
rm -rf "$scratch" && mkdir -p "$scratch" && cd "$scratch" || exit 1

failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }
expect_status() { # expected actual what
  [ "$1" = "$2" ] || fail "$3: exit status $2, expected $1: $(cat err 2>/dev/null)"
}
expect_error() { # text what: the last line of standard error
  [ "$(tail -n 1 err)" = "$1" ] || fail "$2: standard error does not end with '$1': $(cat err)"
}
expect_own_file() { # file content what: the file's only name, holding the content
  [ -f "$1" ] && [ "$(stat -c %h "$1")" = 1 ] && [ "$(cat "$1")" = "$2" ] ||
    fail "$3: $1 is not a file of one name holding '$2': $(stat -c %h "$1" 2>&1) $(cat "$1" 2>&1)"
}
expect_missing() { # file what
  [ ! -e "$1" ] || fail "$2: $1 is there"
}
expect_no_temporary() { # what
  ! compgen -G '.*.tmp' >/dev/null || fail "$1: a temporary file was left"
}
source "$(dirname "${BASH_SOURCE[0]}")/bounded_waits.sh"

n=0
previous=$'p3=1\nw=p3*2'
renumbered=$'p0=1\nw=p0*2'
new_part() { # file...
  for file in "$@"; do printf '%s\n' "$previous" >"$file"; done
}

if [ "$mode" = left ]; then
  # A run in place takes a part whose other name is its own backup: the backup then holds the
  # previous file, and no second backup is made.
  for args in "-b" "" "--backup=numbered"; do
    part=taken$(tr -d ' =-' <<<"$args").exp
    new_part "$part"
    backup=$part~
    if [ "$args" = --backup=numbered ]; then
      printf 'older\n' >"$part.~1~"
      backup=$part.~2~
    fi
    ln "$part" "$backup"
    "$ufhost" "$part" --in-place $args 2>err >/dev/null
    expect_status 0 $? "in place $args on a part linked to its backup"
    expect_error "ufhost: $part: the previous file is kept as $backup" "in place $args, linked"
    expect_own_file "$part" "$renumbered" "in place $args, linked"
    expect_own_file "$backup" "$previous" "in place $args, linked"
    expect_missing "$part.~3~" "in place $args, linked"
  done

  # A restore whose backup is the part's own file drops the backup's name; one whose newest
  # backup is another file restores that, and the linked name keeps the previous file.
  new_part linked.exp && ln linked.exp linked.exp~
  "$ufhost" --restore linked.exp 2>err
  expect_status 0 $? "restore of a backup that is the part"
  expect_error "ufhost: linked.exp: restored from linked.exp~" "restore of a backup that is the part"
  expect_own_file linked.exp "$previous" "restore of a backup that is the part"
  expect_missing linked.exp~ "restore of a backup that is the part"
  new_part newer.exp && ln newer.exp newer.exp~ && printf 'older\n' >newer.exp.~1~
  "$ufhost" --restore newer.exp 2>err
  expect_status 0 $? "restore past a linked simple backup"
  expect_own_file newer.exp older "restore past a linked simple backup"
  expect_own_file newer.exp~ "$previous" "restore past a linked simple backup"

  # Any other second name is still refused, by a run in place and by a restore alike: a file
  # of other names, a third name beside the backup, a link at the backup's name.
  new_part shared.exp && ln shared.exp shared.txt && printf 'older\n' >shared.exp.~1~
  new_part third.exp && ln third.exp third.exp~ && ln third.exp third.txt
  new_part pointed.exp && ln pointed.exp pointed.txt && ln -s pointed.exp pointed.exp~
  for case in "shared 2" "third 3" "pointed 2"; do
    read -r name names <<<"$case"
    for run in "--in-place -b" "--restore"; do
      # shellcheck disable=SC2086
      "$ufhost" $run "$name.exp" 2>err >/dev/null
      status=$?
      [ "$run" = --restore ] && [ "$name" = pointed ] && expected_status=3 || expected_status=5
      expect_status $expected_status $status "$run on $name.exp"
      [[ $(cat err) == *"$name.exp"*": has $names hard links"* ||
        ($expected_status == 3 && $(cat err) == *"pointed.exp~: a link, not a backup"*) ]] ||
        fail "$run on $name.exp: $(cat err)"
      [ "$(cat "$name.exp")" = "$previous" ] || fail "$run on $name.exp: the part changed"
    done
  done
  expect_no_temporary "refusals"

  # The undo the README gives after a folder's run: every part that was rewritten is restored,
  # and those without a backup (unchanged, failed) are named and left as they are.
  mkdir folder && cd folder || exit 1
  new_part renamed.exp
  printf 'w=1\n' >unchanged.exp
  printf 'p3=1\nw p3\n' >broken.exp
  "$ufhost" --each --in-place -b ./*.exp >/dev/null 2>err
  expect_status 3 $? "the folder's run"
  "$ufhost" --restore ./*.exp 2>err
  expect_status 3 $? "the folder's restore"
  for part in broken unchanged; do
    grep -qxF "ufhost: ./$part.exp: no backup to restore: no ./$part.exp.~N~ nor ./$part.exp~ beside it" err ||
      fail "the folder's restore does not name $part.exp: $(cat err)"
  done
  expect_error "ufhost: restored 1 part; 2 parts without a backup are left as they were" \
    "the folder's restore"
  expect_own_file renamed.exp "$previous" "the folder's restore"
  expect_missing renamed.exp~ "the folder's restore"
  [ "$(cat unchanged.exp broken.exp)" = $'w=1\np3=1\nw p3' ] ||
    fail "the folder's restore changed a part without a backup"
  # A refusal that protects a part refuses the folder: nothing is restored.
  new_part renamed.exp && printf 'older\n' >renamed.exp~ && ln -s renamed.exp unchanged.exp~
  "$ufhost" --restore ./*.exp 2>err
  expect_status 3 $? "the folder's restore with a link for a backup"
  expect_error "ufhost: ./unchanged.exp~: a link, not a backup ufhost made; put back by hand what it names" \
    "the folder's restore with a link for a backup"
  [ "$(cat renamed.exp)" = "$previous" ] && [ -e renamed.exp~ ] ||
    fail "the folder's restore with a link for a backup restored a part"
  expect_no_temporary "the folder's restore"
  cd .. || exit 1

  # A folder of more parts than the soft limit on open files lets a process open at once.
  mkdir many && cd many || exit 1
  for ((i = 0; i < 80; ++i)); do new_part "p$i.exp" && printf 'older\n' >"p$i.exp~"; done
  (ulimit -S -n 40 && "$ufhost" --restore ./*.exp 2>err)
  expect_status 0 $? "a restore of more parts than files may be open"
  [ "$(cat ./*.exp | sort -u)" = older ] && [ -z "$(compgen -G '*~')" ] ||
    fail "a restore of more parts than files may be open: not every part was restored"
  cd .. || exit 1
  exit "$failures"
fi

# --- Injected into the real system calls ------------------------------------------------

if ! command -v strace >/dev/null || ! strace -o /dev/null true 2>/dev/null; then
  echo "SKIP: strace cannot trace here"
  exit 77
fi
# The leak check of a sanitizer build cannot run under a tracer.
export ASAN_OPTIONS=${ASAN_OPTIONS:+$ASAN_OPTIONS:}detect_leaks=0
# The session's renames, in order: the backup (a rename, renameat2 when numbered), then the
# part; its fsyncs: the part's temporary file, then the folder once the backup is placed.
injected() { # inject-expression ufhost-argument...
  local expression=$1
  shift
  strace -f -o /dev/null -e inject="$expression" "$ufhost" "$@" 2>err >/dev/null
}

for case in "rename:error=EIO:when=2 -b" "rename:error=EIO:when=1 --backup=numbered" \
  "fsync:error=EIO:when=2 -b"; do
  read -r expression args <<<"$case"
  part=failed$((++n)).exp
  new_part "$part"
  injected "$expression" "$part" --in-place $args
  expect_status 5 $? "$expression"
  [[ $(tail -n 1 err) == "ufhost: $part"*"Input/output error; "*"no backup was kept" ]] ||
    fail "$expression: $(cat err)"
  expect_own_file "$part" "$previous" "$expression"
  [ -z "$(compgen -G "$part?*")" ] || fail "$expression: a backup is left: $(ls "$part"*)"
  expect_no_temporary "$expression"
  "$ufhost" "$part" --in-place $args 2>err >/dev/null
  expect_status 0 $? "$expression, then again"
  expect_own_file "$part" "$renumbered" "$expression, then again"
done

# A session killed before its backup is placed: the run that started it removes the backup's
# staged name, another name of the part.
new_part unplaced.exp
injected rename:error=EIO:signal=SIGKILL:when=1 unplaced.exp --in-place -b
expect_status 6 $? "killed before the backup is placed"
expect_own_file unplaced.exp "$previous" "killed before the backup is placed"
expect_missing unplaced.exp~ "killed before the backup is placed"
expect_no_temporary "killed before the backup is placed"

# A run killed just before its replace leaves the part and its backup one file; the same
# command again takes it.
new_part killed.exp
injected rename:error=EIO:signal=SIGKILL:when=2 killed.exp --in-place -b
expect_status 6 $? "killed before the replace"
[ "$(stat -c %i killed.exp)" = "$(stat -c %i killed.exp~)" ] ||
  fail "killed before the replace: the part and its backup are not one file; the case shows nothing"
"$ufhost" killed.exp --in-place -b 2>err >/dev/null
expect_status 0 $? "killed before the replace, then again"
expect_own_file killed.exp "$renumbered" "killed before the replace, then again"
expect_own_file killed.exp~ "$previous" "killed before the replace, then again"

# A restore of several parts that fails or is killed on the second leaves the first restored,
# the second as it was, each its own file.
for expression in rename:error=EIO:when=2 rename:error=EIO:signal=SIGKILL:when=2; do
  new_part first.exp second.exp
  printf 'older first\n' >first.exp~ && printf 'older second\n' >second.exp~
  injected "$expression" --restore first.exp second.exp
  status=$?
  [ "$status" = 5 ] || [ "$status" = 137 ] || fail "$expression: restore ended with $status"
  expect_own_file first.exp "older first" "$expression: restore"
  expect_missing first.exp~ "$expression: restore"
  expect_own_file second.exp "$previous" "$expression: restore"
  expect_own_file second.exp~ "older second" "$expression: restore"
  [ -z "$(find . -links +1 -type f)" ] || fail "$expression: restore left files of two names"
  rm -f .*.tmp
  "$ufhost" --restore second.exp 2>err
  expect_status 0 $? "$expression: restore, then again"
  expect_own_file second.exp "older second" "$expression: restore, then again"
done

# The check just before each part is put back: an edit of the second part made while the
# restore is stopped after putting back the first (all checked before) is kept.
new_part first.exp second.exp
printf 'older first\n' >first.exp~ && printf 'older second\n' >second.exp~
strace -f -o trace.log -e trace=rename -e inject=rename:signal=SIGSTOP:when=1 \
  "$ufhost" --restore first.exp second.exp 2>err &
tracer=$!
for ((tries = 0; tries < 600; ++tries)); do
  stopped=$(grep -m 1 'stopped by SIGSTOP' trace.log 2>/dev/null)
  [ -n "$stopped" ] || ! kill -0 "$tracer" 2>/dev/null && break
  sleep 0.05
done
read -r restoring _ <<<"$stopped"
if [ -z "$restoring" ]; then
  fail "the restore never stopped: $(cat trace.log err)"
  kill "$tracer" 2>/dev/null
else
  printf 'edited\n' >>second.exp
  kill -CONT "$restoring"
fi
wait_bounded "an edit made during the restore" "$tracer"
expect_status 7 $? "an edit made during the restore"
expect_error "ufhost: second.exp: changed since this run read it; nothing was written, run again on the new file; restored before: first.exp" \
  "an edit made during the restore"
[ "$(cat second.exp)" = "$previous"$'\nedited' ] || fail "an edit made during the restore was lost"
expect_own_file second.exp~ "older second" "an edit made during the restore"
expect_no_temporary "an edit made during the restore"
exit "$failures"
