#!/usr/bin/env bash
# least_run, the least program the benchmarks time ufhost against, must write the bytes
# `ufhost PART --save OUT` writes on every part ufhost renumbers alone, and refuse, writing
# nothing, every part ufhost refuses: generated parts of every shape and layout, the parts of
# the end-to-end cases and the examples, and random parts of the bytes whose rules differ.
# Usage: least_run_cli.sh LEAST_RUN UFHOST GENPART SOURCE_DIR SCRATCH
set -uo pipefail
least_run=$1
ufhost=$2
genpart=$3
source_dir=$4
scratch=$5
rm -rf "$scratch" && mkdir -p "$scratch" && cd "$scratch" || exit 1
failures=0
compared=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }

# Both programs on PART: the same bytes when ufhost succeeds, a refusal and no file when not.
compare() {
  local part=$1
  rm -f ufhost.out least.out
  "$ufhost" "$part" --save ufhost.out >/dev/null 2>ufhost.err
  local ufhost_status=$?
  "$least_run" "$part" least.out 2>least.err
  local least_status=$?
  if [ $ufhost_status -eq 0 ]; then
    if [ $least_status -ne 0 ]; then
      fail "$part: ufhost renumbered it, least_run refused: $(cat least.err)"
    elif ! cmp -s ufhost.out least.out; then
      fail "$part: least_run wrote other bytes than ufhost: $(diff ufhost.out least.out | head -4)"
    fi
  else
    [ $least_status -ne 0 ] || fail "$part: ufhost refused it ($(tail -n 1 ufhost.err)), least_run did not"
    [ ! -e least.out ] || fail "$part: least_run refused it but wrote least.out"
  fi
  compared=$((compared + 1))
}

for shape in chain realistic; do
  for layout in renamed half-in-place; do
    "$genpart" "$shape-$layout.exp" --expressions 3000 --candidates 300 --shape $shape \
      --layout $layout || fail "genpart $shape $layout"
    compare "$shape-$layout.exp"
  done
done

# Parts that other cases give ufhost with more than a part, or with options that change the
# outcome (--refuse, --fail, --expression-type, --work), are compared as ufhost runs them alone.
while IFS= read -r -d '' part; do
  compare "$part"
done < <(find "$source_dir/ufhost/tests/cases" "$source_dir/examples" -name '*.exp' -type f \
           -not -path '*/expected/*' -print0)

python3 "$source_dir/bench/tests/random_parts.py" random 300 7 || fail "random_parts.py"
for part in random/*.exp; do compare "$part"; done

# The rules a random part seldom meets, each in a line of its own: an exponent only where
# digits follow its e, names after numbers and dots, strings with escaped quotes, a comment,
# letter case, a target that formulas name while no expression defines it (p1: p9 is refused
# and keeps its name), a target a later candidate holds (p3 keeps it), a refused name given up.
printf '%s\n' 'p4 = 1' 'p9 = 1e-5p4 + 1.e5p4 + 2e-5.e3p4 + 7ep4' 'p8 = x.p4 + 2p4 + "p4\"p4" + p4' \
  'p6 = p4 // p4' 'P2 = p1 + P4' 'p3 = p4' >rules.exp
compare rules.exp
printf '%s\n' 'p0 = 1' 'p9 = 1e-5p0 + 1.e5p0 + 2e-5.e3p4 + 7ep4' 'p2 = x.p0 + 2p0 + "p4\"p4" + p0' \
  'p4 = p0 // p4' 'P2 = p1 + P4' 'p3 = p0' >rules.expected
cmp -s least.out rules.expected || fail "rules.exp: $(diff rules.expected least.out)"

# A refused part leaves an existing OUT as it was.
printf 'p1 = 1\np1 = 2\n' >twice.exp
echo kept >kept.out
"$least_run" twice.exp kept.out 2>err
status=$?
[ $status -eq 3 ] || fail "a name defined twice: status $status, expected 3"
grep -q 'twice.exp:2: the name p1 is defined twice' err || fail "unexpected message: $(cat err)"
[ "$(cat kept.out)" = kept ] || fail "a refused part changed the OUT it was given"
[ -z "$(ls kept.out.least-* 2>/dev/null)" ] || fail "a refused part left a staged file"

[ $compared -gt 400 ] || fail "only $compared parts compared"
[ $failures -eq 0 ] && echo "least_run_cli: all $compared parts alike"
exit $((failures > 0))
