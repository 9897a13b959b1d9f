#!/usr/bin/env bash
# A part's account where each mode of a batch keeps it, for a run that could not tell its
# outcome (its user function says why on standard error, then aborts): --each, which keeps no
# account, shows it under the part's line; --batch points its line to the account in its
# folder. A run that tells its outcome shows no account. Natively, or under Wine with a wrapper.
# Usage: batch_untold_account.sh SCRATCH HOSTILE_USER_FUNCTION USER_FUNCTION UFHOST [WRAPPER...]
set -uo pipefail
scratch=$1
hostile=$2
export DELEGATE=$3
shift 3
ufhost=("${@:2}" "$1") # the wrapper, if any, runs the program
rm -rf "$scratch" && mkdir -p "$scratch" && cd "$scratch" || exit 1

failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }
said='hostile user function: unknown HOSTILE'
# The line of stderr after the one beginning with $1.
line_after() { awk -v start="$1" 'found { print; exit } index($0, start) == 1 { found = 1 }' err; }

printf 'p5=1\nw=p5*2\n' >c.exp && cp c.exp c_original.exp
printf 'p7=1\n' >d.exp
HOSTILE=bogus timeout 30 "${ufhost[@]}" --each --in-place --user-function "$hostile" c.exp \
  >out 2>err_raw
status=$?
tr -d '\r' <err_raw >err
[ "$status" -eq 6 ] || fail "--each, an untold outcome: status $status, expected 6: $(cat err)"
[[ $(line_after "ufhost: each: c.exp: status 6: ") == "$said" ]] ||
  fail "--each, an untold outcome: the account is not under the part's line: $(cat err)"
[ "$(grep -c "$said" err)" -eq 1 ] || fail "--each: the account is shown other than once: $(cat err)"
cmp -s c.exp c_original.exp || fail "--each, an untold outcome: the part changed"

HOSTILE=print timeout 30 "${ufhost[@]}" --each --in-place --user-function "$hostile" d.exp \
  >out 2>err_raw
status=$?
tr -d '\r' <err_raw >err
[ "$status" -eq 0 ] || fail "--each, a told outcome: status $status: $(cat err)"
[[ $(line_after "ufhost: each: d.exp: ") == "ufhost: each: 1 part, 1 renumbered"* ]] ||
  fail "--each, a told outcome: something stands under the part's line: $(cat err)"

HOSTILE=bogus timeout 30 "${ufhost[@]}" --batch results --user-function "$hostile" c.exp \
  >out 2>err_raw
status=$?
tr -d '\r' <err_raw >err
[ "$status" -eq 6 ] || fail "--batch, an untold outcome: status $status, expected 6: $(cat err)"
grep -q "^ufhost: batch: c.exp: status 6: .*; see results.c.log$" err ||
  fail "--batch, an untold outcome: the line does not point to the account: $(cat err)"
! grep -q "$said" err || fail "--batch: the account is shown, not kept: $(cat err)"
[[ $(tr -d '\r' <results/c.log) == *"$said"* ]] ||
  fail "--batch: the account in its folder lacks what the run said: $(cat results/c.log)"

if [ "$failures" -ne 0 ]; then
  echo "$failures check(s) failed"
  exit 1
fi
echo "a part's untold account shown by --each, kept by --batch"
