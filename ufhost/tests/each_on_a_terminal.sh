#!/usr/bin/env bash
# --each as a person at a terminal reads it: each part's printed output under a header as head
# shows several files, whatever -j; -q quiet on both streams but for failures; one review of the
# whole in-place run that git apply -R undoes, a CSV Python reads and a well-formed page; a
# review name that is a part or a backup refused before any work; and a dry run naming what
# --in-place would refuse, as --in-place itself refuses it.
#
#   each_on_a_terminal.sh UFHOST ENDING_USER_FUNCTION PART.exp PART.exp PART.exp BAD.exp (parts
#   to renumber, then one that cannot be read; ENDING_USER_FUNCTION prints and ends its process)
set -euo pipefail

ufhost=$(realpath "$1")
ending=$(realpath "$2")
shift 2
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
export SOURCE_DATE_EPOCH=1700000000
export GIT_CONFIG_GLOBAL=/dev/null GIT_CONFIG_NOSYSTEM=1
export UFHOST=$ufhost

failures=0
fail() {
  echo "each_on_a_terminal: $*" >&2
  failures=$((failures + 1))
}
# Every run is bounded, so that a hang fails the test rather than stalling it.
run() { timeout 30 "$ufhost" "$@"; }

# The parts to renumber, the second in a folder of its own, then the one that cannot be read.
mkdir -p "$scratch/original/parts/sub"
good=()
given=("$@")
for i in $(seq 0 $((${#given[@]} - 2))); do
  folder=parts
  [ "$i" != 1 ] || folder=parts/sub
  cp "${given[$i]}" "$scratch/original/$folder/"
  good+=("$folder/$(basename "${given[$i]}")")
done
bad=parts/$(basename "${given[-1]}")
cp "${given[-1]}" "$scratch/original/$bad"
parts=("${good[@]}" "$bad")
fresh() {  # a copy of the parts at $scratch/$1, as the current folder
  rm -rf "${scratch:?}/$1"
  cp -r "$scratch/original" "$scratch/$1"
  cd "$scratch/$1"
}

# --- headers: what each part prints alone, under "==> PART <==", a blank line between parts.
fresh headers
expected=$scratch/expected.out
: >"$expected"
first=1
for part in "${parts[@]}"; do
  run "$part" >"$scratch/alone.out" 2>/dev/null || true
  [ -s "$scratch/alone.out" ] || continue
  [ $first = 1 ] || echo >>"$expected"
  first=0
  printf '==> %s <==\n' "$part" >>"$expected"
  cat "$scratch/alone.out" >>"$expected"
  [ -z "$(tail -c 1 "$scratch/alone.out")" ] || echo >>"$expected"
done
[ $first = 0 ] || fail "no part printed anything: the test's parts are no test"
for jobs in 1 3; do
  run --each -j "$jobs" "${parts[@]}" >"$scratch/each.out" 2>/dev/null || true
  cmp -s "$expected" "$scratch/each.out" ||
    fail "-j $jobs: standard output is not each part's output under its header:
$(diff "$expected" "$scratch/each.out" | head -20)"
done
# One part: its output as it printed it, no header.
run --each "${parts[0]}" >"$scratch/one.out" 2>/dev/null
run "${parts[0]}" >"$scratch/alone.out" 2>/dev/null
cmp -s "$scratch/alone.out" "$scratch/one.out" || fail "one part: its output is not as printed"

# --- -q: nothing of the parts that succeeded, on either stream; a failure whole.
fresh quiet
run --each -q -j 3 "${good[@]}" >"$scratch/q.out" 2>"$scratch/q.err" || fail "-q: status $?"
[ ! -s "$scratch/q.out" ] || fail "-q: the parts that succeeded printed: $(head -3 "$scratch/q.out")"
[ "$(cat "$scratch/q.err")" = "ufhost: each: ${#good[@]} parts, ${#good[@]} renumbered, 0 failed; nothing was written (a dry run: --in-place rewrites each part)" ] ||
  fail "-q: not the summary alone: $(cat "$scratch/q.err")"
# Every part fails after printing (its user function ends the process): -q shows each one's
# output under its header, as without -q, and each failure's line with why and what to do.
set +e
ENDING=_exit:0 run --each -j 3 --user-function "$ending" "${good[@]}" >"$scratch/loud.out" 2>/dev/null
ENDING=_exit:0 run --each -q -j 3 --user-function "$ending" "${good[@]}" >"$scratch/q.out" \
  2>"$scratch/q.err"
status=$?
set -e
[ "$status" = 6 ] || fail "-q, failing parts: status $status"
grep -q "ending the process" "$scratch/q.out" || fail "-q: no failed part's output"
cmp -s "$scratch/loud.out" "$scratch/q.out" || fail "-q: a failed part's output is not shown whole:
$(diff "$scratch/loud.out" "$scratch/q.out" | head)"
for part in "${good[@]}"; do
  grep -q "^ufhost: each: $part: status 6: .*; " "$scratch/q.err" ||
    fail "-q: $part's failure is not named with why and what to do: $(cat "$scratch/q.err")"
done
# A part that cannot be read, among others that succeed: its line and the summary only.
set +e
run --each -q "${parts[@]}" >"$scratch/q.out" 2>"$scratch/q.err"
set -e
grep -q "^ufhost: each: $bad: status 3: " "$scratch/q.err" ||
  fail "-q: the part that cannot be read is not named: $(cat "$scratch/q.err")"
if grep -q "renamed [0-9]*, unchanged" "$scratch/q.err"; then
  fail "-q: a part that succeeded has a line: $(grep "renamed" "$scratch/q.err")"
fi
[ ! -s "$scratch/q.out" ] || fail "-q: standard output has the parts that succeeded"

# --- one review of the whole in-place run.
fresh reviewed
git init -q . && git add parts && git -c user.name=t -c user.email=t@t commit -qm parts
set +e
run --each --in-place --backup=numbered -j 3 --changes all.diff --changes all.csv \
  --changes all.html "${parts[@]}" >/dev/null 2>"$scratch/review.err"
set -e
grep -q "; reviewed in all.diff, all.csv, all.html$" "$scratch/review.err" ||
  fail "the summary does not name the reviews: $(tail -2 "$scratch/review.err")"
changed=$(git diff --name-only)
[ -n "$changed" ] || fail "no part changed: the test's parts are no test"
grep -q '^parts/sub/' <<<"$changed" || fail "the part in a folder did not change"
# Each part by its path, one patch of all: reversed it gives back every part byte for byte,
# and applied to the parts as they were it makes them as the run did.
mkdir "$scratch/renumbered"
for part in $changed; do cp --parents "$part" "$scratch/renumbered/"; done
git apply -R all.diff || fail "git apply -R all.diff failed"
git diff --quiet || fail "git apply -R all.diff left changes: $(git diff --stat)"
fresh patched
patch -s -p1 <"$scratch/reviewed/all.diff" || fail "patch -p1 failed"
for part in $changed; do
  cmp -s "$part" "$scratch/renumbered/$part" || fail "$part: patch -p1 does not make it as the run"
done
cd "$scratch/reviewed"
# The CSV: each part's records as its own run's review has them, each led by the part.
python3 - "$scratch" "${parts[@]}" <<'PY' || fail "the CSV review is not every part's records"
import csv, io, os, subprocess, sys
scratch, parts = sys.argv[1], sys.argv[2:]
raw = open("all.csv", "rb").read()
# A byte-order mark, if any, leads the file only: none of a part's own is carried into it.
assert raw.count(b"\xef\xbb\xbf") == raw.startswith(b"\xef\xbb\xbf"), "a byte-order mark inside"
rows = list(csv.reader(open("all.csv", newline="", encoding="utf-8-sig")))
assert rows[0][:3] == ["part", "run", "line"], rows[0]
by_part = {}
for row in rows[1:]:
    by_part.setdefault(row[0], []).append(row[1:])
assert by_part, "no records"
for part in parts:
    # The part as the run read it: the part itself where it was not rewritten.
    source = part + ".~1~" if os.path.exists(part + ".~1~") else part
    own = os.path.join(scratch, "own.csv")
    if os.path.exists(own):
        os.remove(own)
    subprocess.run(["timeout", "30", os.environ["UFHOST"], source, "--changes", own],
                   capture_output=True)
    expected = list(csv.reader(open(own, newline="", encoding="utf-8-sig")))[1:] \
        if os.path.exists(own) else []
    assert by_part.get(part, []) == expected, (part, by_part.get(part), expected)
PY
# The page: well-formed, each reviewed part in it.
python3 - "$changed" <<'PY' || fail "the page is not well-formed or misses a part"
import html.parser, sys
void = {"meta", "br", "link", "img", "input", "hr", "col"}
class Check(html.parser.HTMLParser):
    def __init__(self):
        super().__init__()
        self.open, self.frames = [], 0
    def handle_starttag(self, tag, attrs):
        if tag == "iframe":
            self.frames += 1
        if tag not in void:
            self.open.append(tag)
    def handle_endtag(self, tag):
        assert self.open and self.open.pop() == tag, (tag, self.open)
page = open("all.html", encoding="utf-8").read()
check = Check()
check.feed(page)
check.close()
assert check.open == [], check.open
parts = sys.argv[1].split()
assert check.frames == len(parts), (check.frames, parts)
for part in parts:
    assert "<code>" + part + "</code>" in page, part
PY

# A stop: the review is still written, of the parts whose runs ended (here none: every part's
# user function sleeps until stopped), and the summary says so; no part is rewritten.
fresh stopped
ENDING=sleep timeout -s KILL 30 "$ufhost" --each --in-place --user-function "$ending" \
  --changes all.diff "${good[@]}" >/dev/null 2>"$scratch/stop.err" &
runner=$!
each=
for _ in $(seq 100); do
  each=$(pgrep -P "$runner" || true)
  [ -n "$each" ] && pgrep -P "$each" >/dev/null && break
  sleep 0.1
done
[ -n "$each" ] && kill -TERM "$each"
status=0
wait "$runner" || status=$?
[ "$status" = 143 ] || fail "a stopped run: status $status, not 143 (SIGTERM)"
grep -q "; all.diff review only the parts whose runs ended before the stop$" "$scratch/stop.err" ||
  fail "a stopped run does not say what its review holds: $(tail -1 "$scratch/stop.err")"
[ -f all.diff ] && [ ! -s all.diff ] || fail "a stopped run's review is not there, empty"
diff -r "$scratch/original/parts" parts >/dev/null || fail "a stopped run rewrote a part"

# --- a review name that is a part, a part's backup or given twice: refused before any work.
fresh refused
ln -s "${parts[0]}" link.diff
cp -r parts "$scratch/before"
for refused in "--changes link.diff" "--suffix=.diff --changes ${parts[0]}.diff" \
  "--changes a.csv --changes ./a.csv"; do
  set +e
  # shellcheck disable=SC2086
  run --each --in-place $refused "${parts[@]}" >/dev/null 2>"$scratch/refused.err"
  status=$?
  set -e
  [ "$status" = 2 ] || fail "$refused: status $status, not 2"
  grep -q "give the review a name of its own$" "$scratch/refused.err" ||
    fail "$refused: $(cat "$scratch/refused.err")"
  diff -r "$scratch/before" parts >/dev/null || fail "$refused: a part was written"
  ls ./*.csv ./*.diff 2>/dev/null | grep -vx ./link.diff && fail "$refused: a review was written"
done

# --- a dry run names what --in-place would refuse, as --in-place refuses it.
fresh dry
cp "${parts[0]}" parts/plain.exp
parts+=(parts/plain.exp)
chmod a-w "${parts[0]}"
ln "${parts[1]}" parts/second.name
in_use=${parts[2]}
exec 9<"$in_use"
flock -x 9
set +e
run --each "${parts[@]}" >/dev/null 2>"$scratch/dry.err"
run --each --in-place "${parts[@]}" >/dev/null 2>"$scratch/real.err"
set -e
exec 9<&-
for part in "${parts[0]}" "${parts[1]}" "$in_use"; do
  dry=$(grep "^ufhost: each: $part: renamed" "$scratch/dry.err" | sed -n 's/.*; --in-place would refuse it: //p')
  [ -n "$dry" ] || fail "the dry run does not say --in-place would refuse $part"
  grep -qF "$dry" "$scratch/real.err" || fail "$part: the dry run says '$dry', --in-place: $(grep "$part" "$scratch/real.err")"
done
grep -q "${parts[0]}: no write permission" "$scratch/dry.err" || fail "read-only is not named"
grep -q "${parts[1]}: has 2 hard links" "$scratch/dry.err" || fail "the hard links are not named"
grep -q "$in_use: in use by another ufhost run" "$scratch/dry.err" || fail "in use is not named"
if grep -q "parts/plain.exp: .*would refuse" "$scratch/dry.err"; then
  fail "a part --in-place takes is said to be refused"
fi

[ "$failures" = 0 ] || exit 1
echo "each_on_a_terminal: ok"
