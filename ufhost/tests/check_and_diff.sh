#!/usr/bin/env bash
# --check and --diff as CI and a shop's git use them: in a git repository of parts,
# `ufhost --diff sub/*.exp | git apply` (and `| patch -p1` in a plain folder) leaves each part
# as an --each --in-place run would, after which --check finds nothing to change; before it,
# --check names the parts a run would change and writes nothing.
#
#   check_and_diff.sh UFHOST PARTS... (parts of different kinds: some to renumber, at least
#   one already numbered)
set -euo pipefail

ufhost=$(realpath "$1")
shift
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
export SOURCE_DATE_EPOCH=1700000000

failures=0
fail() {
  echo "check_and_diff: $*" >&2
  failures=$((failures + 1))
}
# Every run is bounded, so that a hang fails the test rather than stalling it.
run() { timeout 30 "$ufhost" "$@"; }

for folder in original renumbered repository plain; do
  mkdir -p "$scratch/$folder/sub"
  cp "$@" "$scratch/$folder/sub/"
done
printf 'p0=1\nw=p0*3\n' >"$scratch/original/sub/numbered.exp"
for folder in renumbered repository plain; do
  cp "$scratch/original/sub/numbered.exp" "$scratch/$folder/sub/"
done
# What a run leaves: the reference both appliers must reach.
(cd "$scratch/renumbered" && run --each --in-place sub/*.exp >/dev/null 2>&1)
changing=$(cd "$scratch/original" && for part in sub/*.exp; do
  cmp -s "$part" "../renumbered/$part" || echo "$part"
done)
[ -n "$changing" ] || fail "no part changes: the test's parts are no test"
grep -qx sub/numbered.exp <<<"$changing" && fail "the numbered part changed"

cd "$scratch/repository"
git init -q .
git add sub
git -c user.name=t -c user.email=t@example.com commit -qm parts

# --check names exactly the parts a run would change, in order, with its own status, in
# parallel too, and writes nothing.
status=0
run --check -j 3 sub/*.exp >"$scratch/names" 2>"$scratch/check.err" || status=$?
[ "$status" = 8 ] || fail "--check before the diff: status $status, not 8"
[ "$(cat "$scratch/names")" = "$changing" ] ||
  fail "--check named: $(cat "$scratch/names"); would change: $changing"
[ -z "$(git status --porcelain)" ] || fail "--check wrote: $(git status --porcelain)"

# The diff on standard output holds nothing but the diff: what the user function printed
# went to standard error.
status=0
run --diff -j 3 sub/*.exp >"$scratch/diff" 2>"$scratch/diff.err" || status=$?
[ "$status" = 0 ] || fail "--diff: status $status"
[ -z "$(git status --porcelain)" ] || fail "--diff wrote: $(git status --porcelain)"
[ "$(head -c 6 "$scratch/diff")" = "--- a/" ] || fail "--diff's output does not start as a diff"
grep -q '^==================$' "$scratch/diff" && fail "the user function's output is in the diff"
grep -q '^==================$' "$scratch/diff.err" ||
  fail "the user function's output is not on standard error"

# Names or a diff that cannot be written end the run with 5, not as a clean check.
if [ -w /dev/full ]; then
  for mode in --check --diff; do
    status=0
    run "$mode" sub/*.exp >/dev/full 2>/dev/null || status=$?
    [ "$status" = 5 ] || fail "$mode onto a full disk: status $status, not 5"
  done
fi

# The pipelines as users type them.
set -o pipefail
run --diff sub/*.exp 2>/dev/null | git apply || fail "--diff | git apply failed"
(cd "$scratch/plain" && run --diff sub/*.exp 2>/dev/null | patch -p1 --quiet --batch) ||
  fail "--diff | patch -p1 failed"
for folder in repository plain; do
  diff -r "$scratch/renumbered/sub" "$scratch/$folder/sub" >/dev/null ||
    fail "$folder: the applied diff differs from what a run leaves"
  status=0
  (cd "$scratch/$folder" && run --check -j 2 sub/*.exp >"$scratch/names" 2>/dev/null) || status=$?
  [ "$status" = 0 ] || fail "$folder: --check after the diff: status $status, not 0"
  [ -s "$scratch/names" ] && fail "$folder: --check after the diff named $(cat "$scratch/names")"
done

if [ "$failures" -gt 0 ]; then
  echo "check_and_diff: $failures failures" >&2
  exit 1
fi
echo "check_and_diff: --check and --diff | git apply, | patch -p1 as a run leaves the parts"
