#!/usr/bin/env bash
# A batch's summary.csv and changes.html stay current while the batch runs, though they are
# rewritten at most a few times a second: a change made too soon after the last write is
# written once the interval is over, also when no part ends for a long time after it.
#
#   batch_account_current.sh SCRATCH ENDING_USER_FUNCTION UFHOST
set -euo pipefail

scratch=$1
user_function=$(realpath "$2")
ufhost=$(realpath "$3")
rm -rf "$scratch"
mkdir -p "$scratch"
cd "$scratch"

failures=0
fail() {
  echo "batch_account_current: $*" >&2
  failures=$((failures + 1))
}

# The first part fails at once (it cannot be read as a part); the second waits in its user
# function until the file release is there. Its start comes right after the first part's end,
# so that the batch writes it only once the interval is over, while no part ends.
printf '# no part\n' >a.exp
printf 'p3=1\n' >b.exp
ENDING=wait RELEASE="$scratch/release" "$ufhost" --batch out -j 1 --also changes.html \
  --user-function "$user_function" a.exp b.exp >stdout 2>stderr &
batch=$!

# current: whether the summary shows a.exp failed and b.exp running, and the index with it.
current() {
  [ -f out/summary.csv ] && [ -f out/changes.html ] || return 1
  local summary index
  summary=$(cat out/summary.csv)
  index=$(cat out/changes.html)
  grep -q '^a.exp,failed,3,' <<<"$summary" && grep -q '^b.exp,running,' <<<"$summary" &&
    grep -q '1 failed, 1 running' <<<"$index"
}
shown=0
for _ in $(seq 200); do
  if current; then
    shown=1
    break
  fi
  kill -0 "$batch" 2>/dev/null || break
  sleep 0.1
done
[ "$shown" -eq 1 ] ||
  fail "while b.exp ran, the summary did not show it running: $(cat out/summary.csv 2>/dev/null)"

touch release
for _ in $(seq 200); do
  kill -0 "$batch" 2>/dev/null || break
  sleep 0.1
done
if kill -0 "$batch" 2>/dev/null; then
  kill -KILL "$batch"
  fail "the batch did not end after its last part was released"
fi
status=0
wait "$batch" || status=$?
[ "$status" -eq 3 ] || fail "the batch ended with status $status, not 3: $(cat stderr)"
# Complete once over.
summary=$(cat out/summary.csv)
grep -q '^a.exp,failed,3,' <<<"$summary" && grep -Eq '^b.exp,(renumbered|no pass ran),0,' <<<"$summary" ||
  fail "the summary once over is not complete: $summary"

if [ "$failures" -ne 0 ]; then
  echo "batch_account_current: $failures failures" >&2
  exit 1
fi
