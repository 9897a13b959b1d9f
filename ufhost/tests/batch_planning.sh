#!/usr/bin/env bash
# What a batch settles before any part runs: each file is one part however often it is named,
# no backup takes the place of a part, and a failing part leaves no earlier run's result.
# Usage: batch_planning.sh UFHOST SCRATCH
set -uo pipefail
ufhost=$1
scratch=$2
rm -rf "$scratch" && mkdir -p "$scratch" && cd "$scratch" || exit 1

failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }
# A fresh folder for one check, its name the check's.
folder() { rm -rf "$scratch/$1" && mkdir -p "$scratch/$1" && cd "$scratch/$1" || exit 1; }
# Runs ufhost with standard error in `err`, its status in `status`.
run() {
  "$ufhost" "$@" >printed 2>err
  status=$?
}
expect_status() { [ "$status" = "$1" ] || fail "$2: exit status $status, expected $1: $(cat err)"; }
expect_line() { grep -qxF -- "$1" err || fail "$2: no line '$1' in: $(cat err)"; }

# A part named again through a link, another spelling or an overlapping pattern runs once,
# whatever the number of jobs: before, the part raced itself with -j 2.
for jobs in 1 2; do
  check="part named twice, -j $jobs"
  folder "twice_$jobs"
  printf 'p5=1\n' >b.exp && printf 'p3=1\n' >c.exp && ln -s b.exp link.exp
  run --each --in-place --backup=numbered -j "$jobs" b.exp ./b.exp link.exp [bc].exp
  expect_status 0 "$check"
  expect_line "ufhost: each: ./b.exp: the same file as b.exp, taken once" "$check"
  expect_line "ufhost: each: link.exp: the same file as b.exp, taken once" "$check"
  expect_line "ufhost: each: b.exp: given again, taken once" "$check"
  expect_line "ufhost: each: 2 parts, 2 renumbered, 0 failed" "$check"
  [ "$(cat b.exp)" = "p0=1" ] && [ "$(cat b.exp.~1~)" = "p5=1" ] && [ ! -e b.exp.~2~ ] ||
    fail "$check: b.exp and its backups: $(ls)"
  [ -L link.exp ] || fail "$check: link.exp is no longer a link"
done

check="batch of a part named twice"
folder batch_twice
printf 'p5=1\n' >b.exp && ln -s b.exp link.exp
run --batch out -j 2 b.exp link.exp
expect_status 0 "$check"
expect_line "ufhost: batch: link.exp: the same file as b.exp, taken once" "$check"
[ "$(ls out)" = "$(printf 'b.exp\nb.log\nb.out\nsummary.csv')" ] || fail "$check: out holds $(ls out)"

# A backup replaces the entry at its name: one that is a part given as a link (here through
# a link to its folder) is refused, one that is a link to a part replaces the link and leaves
# the part alone.
check="backup at a link that is a part"
folder link_part
printf 'p5=1\n' >a.exp && printf 'p7=1\n' >c.exp && ln -s c.exp 'a.exp~' && ln -s . here
run --each --in-place --backup=simple a.exp 'here/a.exp~'
expect_status 2 "$check"
expect_line "ufhost: --each: the backup of a.exp would be a.exp~, which is the part here/a.exp~ of this run; leave that part out, or name the backups otherwise with --suffix or --backup=numbered" "$check"
[ -L 'a.exp~' ] && [ "$(cat a.exp)" = "p5=1" ] && [ "$(cat c.exp)" = "p7=1" ] ||
  fail "$check: something was written: $(ls -l)"

check="backup at a link to a part"
folder link_to_part
printf 'p5=1\n' >a.exp && printf 'p7=1\n' >c.exp && ln -s c.exp 'a.exp~'
run --each --in-place --backup=simple a.exp c.exp
expect_status 0 "$check"
[ ! -L 'a.exp~' ] && [ "$(cat 'a.exp~')" = "p5=1" ] && [ "$(cat c.exp)" = "p0=1" ] ||
  fail "$check: $(ls -l)"

# A part not there yet whose name is another part's backup: the backup, once made, would be
# renumbered as that part.
check="backup named like a missing part"
folder missing_part
printf 'p5=1\n' >a.exp
run --each --in-place --backup=simple a.exp 'a.exp~'
expect_status 2 "$check"
expect_line "ufhost: --each: the backup of a.exp would be a.exp~, which is the part a.exp~ of this run; leave that part out, or name the backups otherwise with --suffix or --backup=numbered" "$check"
[ ! -e 'a.exp~' ] || fail "$check: a.exp~ was written"

# `a` has numbered backups, so its next is a.~6~; `a.~6` has none, so its simple one is too.
check="two backups of one name"
folder two_backups
printf 'p5=1\n' >a && printf 'p2=1\n' >a.~5~ && printf 'p7=1\n' >a.~6
run --each --in-place --backup=existing a a.~6
expect_status 2 "$check"
expect_line "ufhost: --each: the backups of a and a.~6 would both be a.~6~; name the backups otherwise with --suffix or --backup=numbered" "$check"
[ ! -e a.~6~ ] && [ "$(cat a)" = "p5=1" ] || fail "$check: something was written: $(ls)"

# One session: a loaded part given as a link at the work part's backup name.
check="backup at a link loaded as a part"
folder session_link
printf 'p5=1\n' >a.exp && printf 'q7=1\n' >c.exp && ln -s c.exp a.exp.bak
run a.exp a.exp.bak --in-place --backup=simple --suffix=.bak
expect_status 2 "$check"
expect_line "ufhost: --backup a.exp.bak: the backup of a.exp would replace the loaded part a.exp.bak; name the backup otherwise with --suffix or --backup=numbered" "$check"
[ -L a.exp.bak ] && [ "$(cat a.exp)" = "p5=1" ] || fail "$check: something was written: $(ls -l)"

check="backup at a link to a loaded part"
run a.exp c.exp --in-place --backup=simple --suffix=.bak
expect_status 0 "$check"
[ ! -L a.exp.bak ] && [ "$(cat a.exp.bak)" = "p5=1" ] && [ "$(cat c.exp)" = "q7=1" ] ||
  fail "$check: $(ls -l)"

# A failing re-run asking for fewer kinds leaves none of an earlier run's results, and none
# of the batch's reviews, which would still show the part as renumbered.
check="failing re-run with fewer kinds"
folder stale
printf 'p5=1\n' >a.exp && printf 'p3=1\n' >b.exp
run --batch out --also listing,report,changes.csv,changes.html,changes.diff a.exp b.exp
expect_status 0 "$check (first run)"
printf '# no longer a part\n' >a.exp
run --batch out --also changes.csv a.exp b.exp
expect_status 3 "$check"
for gone in a.exp a.listing a.report.json a.changes.csv a.changes.html a.changes.diff changes.html \
  changes.diff; do
  [ ! -e "out/$gone" ] || fail "$check: out/$gone of the earlier run is left"
done
grep -q '^b.exp,' out/changes.csv && ! grep -q 'a.exp' out/changes.csv ||
  fail "$check: changes.csv: $(cat out/changes.csv)"
# A part's success keeps its results, those of the kinds this run did not ask for too.
[ -e out/b.listing ] && [ -e out/b.changes.html ] || fail "$check: b's results are gone: $(ls out)"

# The kind a failing part does not write may be another part's output: that one stays.
check="failing part beside an output of its other kind's name"
folder other_kind
printf 'p5=1\n' >a.report.json && printf '# not a part\n' >a.exp
run --batch out -j 1 a.report.json a.exp
expect_status 3 "$check"
[ "$(cat out/a.report.json)" = "p0=1" ] || fail "$check: a.report.json's renumbered part is gone: $(ls out)"

if [ "$failures" -ne 0 ]; then
  echo "$failures batch planning check(s) failed"
  exit 1
fi
echo "batch planning: all checks passed"
