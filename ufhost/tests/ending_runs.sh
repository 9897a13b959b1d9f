#!/usr/bin/env bash
# A user function that ends the process itself, natively and under Wine: however it ends
# (exit, _exit with any status, abort, a crash), the run did not complete. ufhost says so with
# status 6, writes no output and leaves no temporary file; in a batch the part counts as
# failed and an earlier run's results of it are gone, its new account in their place.
# Usage: ending_runs.sh SCRATCH ENDING_USER_FUNCTION UFHOST [WRAPPER...]
set -uo pipefail
scratch=$1
ending_user_function=$2
shift 2
ufhost=("${@:2}" "$1") # the wrapper, if any, runs the program
rm -rf "$scratch" && mkdir -p "$scratch" && cd "$scratch" || exit 1

failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }
expect_no_temporary() { # folder what
  [ -z "$(find "$1" -name '*.tmp')" ] || fail "$2: a temporary file was left: $(find "$1" -name '*.tmp')"
}
tr_cr() { tr -d '\r' <"$1"; }

printf 'p5=1\nw=p5*2\n' >ended.exp
endings=(exit _exit:0 _exit:1 _exit:6 _exit:42 abort segfault)
for ending in "${endings[@]}"; do
  (
    ulimit -c 0
    ENDING=$ending "${ufhost[@]}" ended.exp --user-function "$ending_user_function" \
      --save ended_out.exp --listing ended.listing --report ended.json >out 2>err
  )
  status=$?
  [ "$status" = 6 ] || fail "$ending: exit status $status, expected 6: $(cat err)"
  last=$(tail -n 1 err | tr -d '\r')
  [[ $last == "ufhost: the process ended before the user function returned, "*"; the run did not complete and nothing was written" ]] ||
    fail "$ending: standard error does not end by saying the run did not complete: $(cat err)"
  case $ending in
  _exit:*) [[ $last == *", with exit status ${ending#_exit:};"* ]] || fail "$ending: the status is not named: $last" ;;
  esac
  case $ending in
  exit | _exit:*) [ "$(tr_cr out)" = "ending the process" ] || fail "$ending: what it printed was lost: $(cat out)" ;;
  esac
  expect_no_temporary . "$ending"
  for output in ended_out.exp ended.listing ended.json; do
    [ ! -e "$output" ] || fail "$ending: $output was written"
  done
done

# An earlier good run of the part, then runs whose user function ends the process.
"${ufhost[@]}" --batch batch --also listing ended.exp >/dev/null 2>err || fail "first batch: $(cat err)"
for ending in "${endings[@]}"; do
  [ -e batch/ended.exp ] || "${ufhost[@]}" --batch batch --also listing ended.exp >/dev/null 2>err
  (
    ulimit -c 0
    ENDING=$ending "${ufhost[@]}" --batch batch --also listing -j 2 \
      --user-function "$ending_user_function" ended.exp >/dev/null 2>err
  )
  status=$?
  [ "$status" = 6 ] || fail "batch, $ending: exit status $status, expected 6: $(cat err)"
  [[ $(tr_cr err) == *"ufhost: batch: ended.exp: status 6: the process ended before the user function returned, "* ]] ||
    fail "batch, $ending: the part's line does not say it did not complete: $(cat err)"
  # The summary, then the failure again.
  [ "$(tail -n 2 err | head -n 1 | tr -d '\r')" = "ufhost: batch: 1 part, 0 renumbered, 1 failed; outputs and each part's account in batch" ] ||
    fail "batch, $ending: not counted as failed: $(cat err)"
  expect_no_temporary batch "batch, $ending"
  for earlier in batch/ended.exp batch/ended.listing; do
    [ ! -e "$earlier" ] || fail "batch, $ending: the earlier run's $earlier stands beside the failure"
  done
  [[ $(tr_cr batch/ended.log) != *"renamed 1"* ]] || fail "batch, $ending: the earlier account was kept"
  case $ending in
  exit | _exit:*) [ "$(tr_cr batch/ended.out)" = "ending the process" ] || fail "batch, $ending: what it printed was lost" ;;
  esac
done

if [ "$failures" -ne 0 ]; then
  echo "$failures check(s) of user functions ending the process failed"
  exit 1
fi
echo "user functions ending the process: all checks passed"
