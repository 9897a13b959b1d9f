#!/usr/bin/env bash
# Outputs whose names differ only in letter case are one file where the folder ignores case
# (always on Windows): they are refused before the work, also when neither exists yet.
# Elsewhere they are two files, and both are written.
# Usage: letter_case.sh SCRATCH windows|native UFHOST [WRAPPER...]
set -uo pipefail
scratch=$1
system=$2
shift 2
ufhost=("${@:2}" "$1") # the wrapper, if any, runs the program
rm -rf "$scratch" && mkdir -p "$scratch" && cd "$scratch" || exit 1

failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }
last_line() { tail -n 1 "$1" | tr -d '\r'; }

ignores_case=false
if [ "$system" = windows ]; then
  ignores_case=true
else
  touch probe && [ -e PROBE ] && ignores_case=true
  rm -f probe
fi

mkdir in1 in2 && printf 'p5=1\n' >in1/a.exp && printf 'p7=1\n' >in2/A.exp
"${ufhost[@]}" --batch out in1/a.exp in2/A.exp >/dev/null 2>err
status=$?
if $ignores_case; then
  [ "$status" = 2 ] || fail "batch of a.exp and A.exp: exit status $status, expected 2: $(cat err)"
  [ "$(last_line err)" = "ufhost: --batch: in1/a.exp and in2/A.exp would both write a.exp (A.exp is the same file in out, which ignores letter case); rename one of them" ] ||
    fail "batch of a.exp and A.exp: $(cat err)"
  [ -z "$(ls -A out 2>/dev/null)" ] || fail "batch of a.exp and A.exp: something was written: $(ls -A out)"
else
  [ "$status" = 0 ] || fail "batch of a.exp and A.exp: exit status $status: $(cat err)"
  grep -qx 'p0=1' out/a.exp && grep -qx 'p0=1' out/A.exp || fail "batch of a.exp and A.exp: not both written"
fi

printf 'p3=1\n' >part.exp
"${ufhost[@]}" part.exp --save OUT.exp --listing out.exp >/dev/null 2>err
status=$?
if $ignores_case; then
  [ "$status" = 2 ] || fail "--save OUT.exp --listing out.exp: exit status $status, expected 2: $(cat err)"
  [ "$(last_line err)" = "ufhost: --listing out.exp: names the same file as --save (letter case aside); give each output its own file" ] ||
    fail "--save OUT.exp --listing out.exp: $(cat err)"
  [ ! -e OUT.exp ] && [ ! -e out.exp ] || fail "--save OUT.exp --listing out.exp: something was written"
else
  [ "$status" = 0 ] || fail "--save OUT.exp --listing out.exp: exit status $status: $(cat err)"
  grep -qx 'p0=1' OUT.exp && grep -q 'Renaming p3==p0' out.exp || fail "--save OUT.exp --listing out.exp: not both written"
fi
[ -z "$(find . -name '*.tmp')" ] || fail "a temporary file was left"

if [ "$failures" -ne 0 ]; then
  echo "$failures letter-case check(s) failed"
  exit 1
fi
echo "letter case: all checks passed (folders ignore case: $ignores_case)"
