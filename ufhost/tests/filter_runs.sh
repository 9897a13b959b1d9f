#!/usr/bin/env bash
# ufhost as a filter, from a pipe, as a shell pipeline runs it: `- --save -` gives on standard
# output the bytes --save FILE writes, LF and CRLF parts alike and a part larger than a pipe
# holds; what the user function prints and the listing go to standard error only; `--diff -`
# applies with patch; `--check -` names <stdin>; a failed run leaves standard output empty;
# combinations that make no sense are refused. Natively; under Wine (a wrapper given) too.
# Usage: filter_runs.sh SCRATCH BRACKET PIN BAD UFHOST [WRAPPER...]
set -uo pipefail
scratch=$1
bracket=$(realpath "$2")
pin=$(realpath "$3")
bad=$(realpath "$4")
shift 4
ufhost=("${@:2}" "$(realpath "$1")") # the wrapper, if any, runs the program
native=true
[ $# -gt 1 ] && native=false
rm -rf "$scratch" && mkdir -p "$scratch/tmp" && cd "$scratch" || exit 1
# The scratch folder a --save - run stages the part in is ufhost's own, and removed. (Under
# Wine it is in Windows' folder for temporary files, and TMPDIR holds Wine's own.)
export TMPDIR=$scratch/tmp
scratch_left() { $native && [ -n "$(ls -A tmp)" ]; }

failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }
# Every run is bounded, so that a hang fails the test rather than stalling it.
run() { timeout 30 "${ufhost[@]}" "$@"; }
# Runs ufhost with the part piped in (a pipe, which cannot be sought), stdout to out, stderr
# to err; answers ufhost's status.
piped() { # PART ARGS...
  local part=$1
  shift
  cat "$part" | run "$@" >out 2>err
  local statuses=("${PIPESTATUS[@]}")
  return "${statuses[1]}"
}
no_cr() { tr -d '\r' <"$1"; }

cp "$bracket" bracket.exp
sed 's/$/\r/' "$bracket" >crlf.exp
# More than a pipe holds at once, and than the first block the reading takes; few candidates,
# so that the pass stays quick under the sanitizers too.
{
  for ((i = 40000; i > 0; --i)); do echo "width$i=$i"; done
  echo 'p9=width1*2'
  echo 'p4=p9+1'
} >large.exp
[ "$(wc -c <large.exp)" -gt 300000 ] || fail "large.exp is too small to test a pipe's refill"

# --- - --save - is --save FILE, byte for byte; the user function's printing on stderr. -------
for part in bracket.exp crlf.exp large.exp; do
  run "$part" --save "saved.$part" >/dev/null 2>&1 || fail "$part: --save FILE failed"
  piped "$part" - --save -
  status=$?
  [ "$status" = 0 ] || fail "$part: - --save - exit status $status: $(cat err)"
  cmp -s out "saved.$part" || fail "$part: - --save - wrote other bytes than --save FILE"
  scratch_left && fail "$part: the scratch folder was left: $(ls -A tmp)"
done
cmp -s saved.bracket.exp bracket.exp && fail "bracket.exp was not renumbered: the test shows nothing"
piped crlf.exp - --save -
[ "$(grep -c $'\r$' out)" = "$(wc -l <crlf.exp)" ] || fail "crlf.exp: line ends not kept as CRLF"

piped bracket.exp - --save -
err=$(no_cr err)
grep -qx 'Renaming p3==p0' <<<"$err" || fail "the listing window is not on standard error: $err"
grep -qx 'p41' <<<"$err" || fail "what the user function printed is not on standard error: $err"
grep -qx 'ufhost: stdin: renamed 16, unchanged 12, refused 0, model updates 1' <<<"$err" ||
  fail "the summary does not name the part stdin: $err"
grep -q 'Renaming\|listing window\|==========' out && fail "the listing reached standard output"

# A part file's renumbered part goes to standard output too.
run bracket.exp --save - >out 2>err
cmp -s out saved.bracket.exp || fail "PART --save - wrote other bytes than --save FILE: $(cat err)"

# Without --save -, standard output still carries what the user function printed.
piped bracket.exp - --save out.exp
grep -qx 'p41' <<<"$(no_cr out)" || fail "- --save FILE: the user function's printing left stdout"
cmp -s out.exp saved.bracket.exp || fail "- --save FILE wrote other bytes than the part's file"

# --- --diff - applies with patch; --check - names <stdin> and exits as --check does. ---------
piped bracket.exp --diff -
status=$?
[ "$status" = 0 ] || fail "--diff -: exit status $status: $(cat err)"
head -n 2 out | no_cr /dev/stdin >labels
[ "$(cat labels)" = $'--- a/<stdin>\n+++ b/<stdin>' ] || fail "--diff -: labels $(cat labels)"
grep -qx 'Renaming p3==p0' <<<"$(no_cr err)" && fail "--diff -: the listing was shown"
grep -qx 'p41' <<<"$(no_cr out)" && fail "--diff -: the user function's printing is on stdout"
cp bracket.exp patched.exp
if patch -s patched.exp <out >patch.log 2>&1; then
  cmp -s patched.exp saved.bracket.exp || fail "--diff - applied leaves other bytes than --save"
else
  fail "patch refused the --diff - output: $(cat patch.log)"
fi

piped bracket.exp --check -
status=$?
[ "$status" = 8 ] || fail "--check - of an unnumbered part: exit status $status, expected 8"
[ "$(no_cr out)" = '<stdin>' ] || fail "--check - names the part as '$(cat out)', not <stdin>"
piped saved.bracket.exp --check -
status=$?
[ "$status" = 0 ] || fail "--check - of a numbered part: exit status $status, expected 0"
[ -s out ] && fail "--check - of a numbered part named something: $(cat out)"

# Among part files, - is one part of the run, named in the command line's order.
cp "$pin" pin.exp
printf 'p0=1\n' >numbered.exp
piped bracket.exp --check -j 2 pin.exp - numbered.exp
status=$?
[ "$status" = 8 ] || fail "--check with - among parts: exit status $status, expected 8"
[ "$(no_cr out)" = $'pin.exp\n<stdin>' ] || fail "--check with - among parts named: $(cat out)"

# --- A run that fails leaves standard output empty, with a status and a message. ----------
piped "$bad" - --save -
status=$?
[ "$status" = 3 ] || fail "a bad part: exit status $status, expected 3"
[[ $(no_cr err) == '<stdin>:2:1: expected an expression name'* ]] ||
  fail "a bad part's error does not name <stdin> and its line: $(cat err)"
[ -s out ] && fail "a bad part: standard output got $(wc -c <out) bytes"

# In the session the part is named stdin, and a part file of that name cannot go beside it.
cp "$pin" stdin.exp
piped "$pin" stdin.exp -
status=$?
[ "$status" = 3 ] || fail "stdin.exp beside -: exit status $status, expected 3"
grep -qx '<stdin>: a part named stdin is already loaded; part names must differ' <<<"$(no_cr err)" ||
  fail "stdin.exp beside - is not said: $(cat err)"

piped "$pin" - --save - --fail any:3:nomem
status=$?
[ "$status" = 6 ] || fail "an incomplete run: exit status $status, expected 6"
[ -s out ] && fail "an incomplete run: standard output got $(wc -c <out) bytes"
scratch_left && fail "an incomplete run left the scratch folder: $(ls -A tmp)"

if $native; then
  # A standard output that cannot take the part: status 5 and a message, never a success.
  cat bracket.exp | run - --save - >/dev/full 2>err
  status=${PIPESTATUS[1]}
  [ "$status" = 5 ] || fail "a full standard output: exit status $status, expected 5"
  grep -q 'ufhost: --save -: cannot write the renumbered part to standard output: No space left on device; what standard output got of it is incomplete' err ||
    fail "a full standard output is not said: $(cat err)"
  # Standard input that cannot be read.
  run - --save - <"$scratch/tmp" >out 2>err
  status=$?
  [ "$status" = 3 ] || fail "a folder on standard input: exit status $status, expected 3"
  grep -q '^<stdin>: cannot read the part from standard input: Is a directory$' err ||
    fail "a folder on standard input is not said: $(cat err)"
fi

# --- Combinations that make no sense: status 2, one message, nothing run. ------------------
while IFS='|' read -r args message; do
  read -ra words <<<"$args"
  piped bracket.exp "${words[@]}"
  status=$?
  [ "$status" = 2 ] || fail "$args: exit status $status, expected 2: $(cat err)"
  grep -qF "ufhost: $message" <<<"$(no_cr err)" || fail "$args: not refused as '$message': $(cat err)"
  [ -s out ] && fail "$args: standard output got $(cat out)"
done <<'EOF'
- -|- is given twice: standard input holds one part
- bracket.exp - --save x.exp|- is given twice: standard input holds one part
- --in-place|--in-place cannot rewrite the part read from standard input, which has no file; write it to standard output with --save -
--restore -|--restore -: a part read from standard input has no backups to put back; name the part's file
--each -|--each cannot take the part from standard input
--batch folder -|--batch cannot take the part from standard input
- bracket.exp --save -|--save - writes one part to standard output, and 2 parts are given
- --save - --report -|--report -: only the part goes to standard output (--save -)
- --listing -|--listing -: only the part goes to standard output (--save -)
--check - --save -|--save cannot be used with --check
EOF
[ ! -e x.exp ] && [ ! -e folder ] || fail "a refused run wrote a file"

if [ "$failures" -gt 0 ]; then
  echo "$failures failure(s)"
  exit 1
fi
echo "all filter runs behaved"
