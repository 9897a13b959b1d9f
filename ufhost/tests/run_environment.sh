#!/usr/bin/env bash
# A run's process starts with glibc's allocator asked for huge pages, and the user function
# sees the environment as the user set it: GLIBC_TUNABLES unset, empty or with settings of the
# user's own, alone or in a batch.
# Usage: run_environment.sh SCRATCH ENDING_USER_FUNCTION UFHOST
set -uo pipefail
scratch=$1
user_function=$2
ufhost=$3
rm -rf "$scratch" && mkdir -p "$scratch" && cd "$scratch" || exit 1
printf 'p5=1\n' >part.exp

failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }

# what the user sets (unset: "-") | what the user function sees
cases=(
  "-|GLIBC_TUNABLES unset"
  "|GLIBC_TUNABLES=[]"
  "glibc.malloc.tcache_count=3|GLIBC_TUNABLES=[glibc.malloc.tcache_count=3]"
  "glibc.malloc.hugetlb=0|GLIBC_TUNABLES=[glibc.malloc.hugetlb=0]"
)
for case in "${cases[@]}"; do
  IFS='|' read -r set seen <<<"$case"
  expected=$(printf '%s\n%s\n%s' "$seen" "UFHOST_USER_GLIBC_TUNABLES unset" "started with huge pages")
  for mode in single batch; do
    if [ "$mode" = single ]; then
      command=("$ufhost" part.exp --user-function "$user_function")
    else
      rm -rf batch
      command=("$ufhost" --batch batch -j 2 --user-function "$user_function" part.exp)
    fi
    if [ "$set" = - ]; then
      env -u GLIBC_TUNABLES ENDING=environment "${command[@]}" >out 2>err
    else
      env GLIBC_TUNABLES="$set" ENDING=environment "${command[@]}" >out 2>err
    fi
    status=$?
    [ "$status" = 0 ] || fail "$mode, GLIBC_TUNABLES '$set': exit status $status: $(cat err)"
    printed=out
    [ "$mode" = batch ] && printed=batch/part.out
    got=$(grep -v '^$' "$printed" | head -n 3)
    [ "$got" = "$expected" ] || fail "$mode, GLIBC_TUNABLES '$set': the user function saw
$got
expected
$expected"
  done
done

if [ "$failures" -ne 0 ]; then
  echo "$failures check(s) of the run's environment failed"
  exit 1
fi
echo "the run's environment: all checks passed"
