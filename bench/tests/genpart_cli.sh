#!/usr/bin/env bash
# genpart as a user runs it: a part with refused candidates that ufhost renumbers, and a
# request it refuses. Usage: genpart_cli.sh GENPART UFHOST SCRATCH
set -uo pipefail
genpart=$1
ufhost=$2
scratch=$3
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
