#!/usr/bin/env bash
# A run of a large part starts with glibc's allocator asked for huge pages, a run of a small one
# without, and the user function sees the environment as the user set it: GLIBC_TUNABLES unset,
# empty or with settings of the user's own, alone or in a batch.
# Usage: run_environment.sh SCRATCH ENDING_USER_FUNCTION UFHOST
set -uo pipefail
scratch=$1
user_function=$2
ufhost=$3
rm -rf "$scratch" && mkdir -p "$scratch" && cd "$scratch" || exit 1
printf 'p5=1\n' >small.exp
# Past 8 MiB: a part of comments.
{
  printf 'p5=1\n'
  yes '// a comment that makes the part large enough for huge pages' | head -n 150000
} >large.exp

failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }

# what the user sets (unset: "-") | what the user function sees
cases=(
  "-|GLIBC_TUNABLES unset"
  "|GLIBC_TUNABLES=[]"
  "glibc.malloc.tcache_count=3|GLIBC_TUNABLES=[glibc.malloc.tcache_count=3]"
  "glibc.malloc.hugetlb=0|GLIBC_TUNABLES=[glibc.malloc.hugetlb=0]"
)
run() { # mode part set
  local mode=$1 part=$2 set=$3 command
  if [ "$mode" = single ]; then
    command=("$ufhost" "$part.exp" --user-function "$user_function")
  else
    rm -rf batch
    command=("$ufhost" --batch batch -j 2 --user-function "$user_function" "$part.exp")
  fi
  if [ "$set" = - ]; then
    env -u GLIBC_TUNABLES ENDING=environment "${command[@]}" >out 2>err
  else
    env GLIBC_TUNABLES="$set" ENDING=environment "${command[@]}" >out 2>err
  fi
}

for case in "${cases[@]}"; do
  IFS='|' read -r set seen <<<"$case"
  for mode in single batch; do
    for part in small large; do
      pages=with
      [ $part = small ] && pages=without
      expected=$(printf '%s\n%s\n%s' "$seen" "UFHOST_USER_GLIBC_TUNABLES unset" "started $pages huge pages")
      run $mode $part "$set"
      status=$?
      what="$mode, $part part, GLIBC_TUNABLES '$set'"
      [ "$status" = 0 ] || fail "$what: exit status $status: $(cat err)"
      printed=out
      [ "$mode" = batch ] && printed=batch/$part.out
      got=$(grep -v '^$' "$printed" | head -n 3)
      [ "$got" = "$expected" ] || fail "$what: the user function saw
$got
expected
$expected"
    done
  done
done

if [ "$failures" -ne 0 ]; then
  echo "$failures check(s) of the run's environment failed"
  exit 1
fi
echo "the run's environment: all checks passed"
