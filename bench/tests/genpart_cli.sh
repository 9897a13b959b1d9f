#!/usr/bin/env bash
# genpart as a user runs it: a part with refused candidates that ufhost renumbers, and a
# request it refuses; and plain_pass, the floors of the benchmarks, which must make as many
# name reads as the pass does through the host, over copied strings and over packed names.
# Usage: genpart_cli.sh GENPART UFHOST PLAIN_PASS SCRATCH
set -uo pipefail
genpart=$1
ufhost=$2
plain_pass=$3
scratch=$4
rm -rf "$scratch" && mkdir -p "$scratch" && cd "$scratch" || exit 1
failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }

"$genpart" big.exp --expressions 2000 --candidates 200 --layout some-refused --refused-names big.refused
[ $? -eq 0 ] || fail "genpart did not succeed"
[ "$(wc -l <big.refused)" -eq 10 ] || fail "expected 10 refused names, got $(wc -l <big.refused)"
mapfile -t refused <big.refused
refuse_options=()
for name in "${refused[@]}"; do refuse_options+=(--refuse "$name"); done
"$ufhost" big.exp "${refuse_options[@]}" --save out.exp >/dev/null 2>err
[ $? -eq 0 ] || fail "ufhost failed on the generated part: $(cat err)"
grep -qx "ufhost: big: renamed 190, unchanged 1810, refused 10, model updates 1" err ||
  fail "unexpected account: $(tail -n 1 err)"

for layout in renamed half-in-place; do
  "$genpart" real.exp --expressions 3000 --candidates 300 --layout $layout --shape realistic ||
    fail "genpart --shape realistic --layout $layout did not succeed"
  "$ufhost" real.exp --report real.json --save real.out >/dev/null 2>err ||
    fail "ufhost failed on the realistic part: $(cat err)"
  host_reads=$(sed -n 's/.*"UgExpression::getLHS": *\([0-9]*\).*/\1/p' real.json)
  for store in "" --packed; do
    plain_reads=$("$plain_pass" $store real.exp) || fail "plain_pass $store failed"
    [ -n "$host_reads" ] && [ "$host_reads" = "$plain_reads" ] ||
      fail "$layout: plain_pass $store made $plain_reads reads, the pass through the host $host_reads"
  done
done

"$genpart" small.exp --expressions 10 --candidates 11 2>err
status=$?
[ $status -eq 2 ] || fail "more candidates than expressions: exit status $status, expected 2"
grep -qx "genpart: --candidates: more candidates (11) than expressions (10)" err ||
  fail "unexpected message: $(cat err)"
[ ! -e small.exp ] || fail "a refused request wrote small.exp"

"$genpart" small.exp 2>err
status=$?
[ $status -eq 2 ] || fail "no --expressions: exit status $status, expected 2"
grep -q -- "--expressions is required" err || fail "unexpected message: $(cat err)"

[ $failures -eq 0 ] && echo "genpart: all cases passed"
exit $((failures > 0))
