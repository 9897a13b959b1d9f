#!/usr/bin/env bash
# What every part's session would refuse, a batch refuses once, before any part runs: one
# message, status 2, no folder made and no part touched.
# Usage: batch_refused_once.sh UFHOST SCRATCH
set -uo pipefail
ufhost=$1
scratch=$2
rm -rf "$scratch" && mkdir -p "$scratch" && cd "$scratch" || exit 1

failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }

# Each row: the option, and the one line it is refused with.
refusals=(
  "--expression-type=x" "ufhost: --expression-type x: expected a number such as 0x10000"
  "--fail=nonsense" "ufhost: --fail nonsense: missing the call number N (expected OPERATION:N[:KIND] or any:N[:KIND])"
)
for ((row = 0; row < ${#refusals[@]}; row += 2)); do
  option=${refusals[row]}
  expected=${refusals[row + 1]}
  for mode in "--batch out" "--each --in-place"; do
    check="$mode $option"
    rm -rf ./* && printf 'p5=1\n' >a.exp && printf 'p7=1\n' >b.exp
    # shellcheck disable=SC2086  # the mode is two words
    "$ufhost" $mode "$option" a.exp b.exp >printed 2>err
    status=$?
    [ "$status" = 2 ] || fail "$check: exit status $status, expected 2: $(cat err)"
    [ "$(cat err)" = "$expected" ] || fail "$check: standard error is: $(cat err)"
    [ ! -s printed ] || fail "$check: standard output is: $(cat printed)"
    [ "$(ls)" = "$(printf 'a.exp\nb.exp\nerr\nprinted')" ] || fail "$check: the folder holds $(ls)"
    [ "$(cat a.exp)" = "p5=1" ] && [ "$(cat b.exp)" = "p7=1" ] || fail "$check: a part changed"
  done
done

[ "$failures" = 0 ] && echo "all refused once" || exit 1
