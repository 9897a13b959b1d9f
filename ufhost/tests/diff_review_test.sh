#!/usr/bin/env bash
# The diff review as its users apply it: the real patch and git apply, run on a copy of the
# part file as read, must give the part ufhost saved, byte for byte.
#
#   diff_review_test.sh UFHOST CASES SCRATCH
#
# CASES is ufhost/tests/cases, whose parts (CRLF lines, a byte order mark, no final newline)
# are reused.
set -euo pipefail

ufhost=$(realpath "$1")
cases=$(realpath "$2")
scratch=$3
rm -rf "$scratch"
mkdir -p "$scratch"
scratch=$(realpath "$scratch")
# git apply inside a repository patches paths from its top; these folders are no repository.
export GIT_CEILING_DIRECTORIES=$scratch

failures=0
applied=0
fail() {
  echo "diff_review_test: $*" >&2
  failures=$((failures + 1))
}

# apply WHAT DIFF PART SAVED: applies DIFF to a copy of PART named as it, with patch and with
# git apply, each in a fresh folder, and compares the result with SAVED.
apply() {
  local what=$1 diff=$2 part=$3 saved=$4 name
  name=$(basename "$part")
  for tool in patch git; do
    applied=$((applied + 1))
    local folder="$scratch/applied-$applied-$tool"
    mkdir "$folder"
    cp "$part" "$folder/$name"
    local status=0
    if [ "$tool" = patch ]; then
      (cd "$folder" && patch -p1 --quiet --batch <"$diff") >"$folder.out" 2>&1 || status=$?
    else
      (cd "$folder" && git apply --whitespace=nowarn "$diff") >"$folder.out" 2>&1 || status=$?
    fi
    if [ "$status" -ne 0 ]; then
      fail "$what: $tool failed ($status): $(cat "$folder.out")"
    elif ! cmp -s "$folder/$name" "$saved"; then
      fail "$what: $tool gave another part than ufhost saved"
    elif [ "$(ls -A "$folder")" != "$name" ]; then
      fail "$what: $tool left more than the part: $(ls -A "$folder")"
    fi
  done
}

# run WHAT PART [OPTION...]: renumbers PART with the options, saved and reviewed as a diff,
# then applies the diff.
run() {
  local what=$1 part=$2
  shift 2
  local folder="$scratch/$what"
  mkdir "$folder"
  cp "$part" "$folder/"
  local name
  name=$(basename "$part")
  if ! (cd "$folder" && "$ufhost" "$name" "$@" --save saved.exp --changes changes.patch \
          --quiet) >"$folder/account" 2>&1; then
    fail "$what: ufhost failed: $(cat "$folder/account")"
    return
  fi
  [ -s "$folder/changes.patch" ] || fail "$what: the diff is empty"
  apply "$what" "$folder/changes.patch" "$part" "$folder/saved.exp"
}

# CRLF lines, one LF line, a byte order mark and no final newline; two hunks.
run crlf-bom-no-final-newline "$cases/review_diff/flange.exp"
# Strings and comments that hold names, a refused rename.
run refused-rename "$cases/../fixtures/gear.exp" --refuse p9
# File names patch and git read only quoted or up to a tab.
printf 'p3=1\nw=p3*2\n' >"$scratch/my part.exp"
run space-in-name "$scratch/my part.exp"
printf 'p3=1\r\nw=p3*2\r\n' >"$scratch/Zahnrad-ä \"2\".exp"
run quoted-name "$scratch/Zahnrad-ä \"2\".exp"

# Changes at every distance: each tenth of 200 lines, then runs of changed lines, the first
# and the last line among them.
{
  for i in $(seq 1 200); do
    if [ $((i % 10)) -eq 0 ] || { [ "$i" -gt 150 ] && [ "$i" -lt 160 ]; } || [ "$i" -eq 1 ]; then
      echo "p$((i + 1000))=p$((i + 999))+1"
    else
      echo "// line $i"
    fi
  done
  printf 'p2000=p1001'
} >"$scratch/many.exp"
run many-hunks "$scratch/many.exp"

# A batch writes each part's diff beside its renumbered part.
mkdir "$scratch/batch"
cp "$cases/review_diff/flange.exp" "$cases/../fixtures/gear.exp" "$scratch/batch/"
if (cd "$scratch/batch" && "$ufhost" --batch out --also changes.diff -q flange.exp gear.exp) \
    >"$scratch/batch/account" 2>&1; then
  for part in flange gear; do
    apply "batch $part" "$scratch/batch/out/$part.changes.diff" "$scratch/batch/$part.exp" \
      "$scratch/batch/out/$part.exp"
  done
  # The batch's own changes.diff is one patch of every part, applied where the batch ran.
  for tool in patch git; do
    folder="$scratch/batch-whole-$tool"
    mkdir "$folder"
    cp "$scratch/batch/flange.exp" "$scratch/batch/gear.exp" "$folder/"
    if [ "$tool" = patch ]; then
      (cd "$folder" && patch -p1 --quiet --batch <"$scratch/batch/out/changes.diff") \
        >"$folder.out" 2>&1 || fail "batch's whole diff: patch failed: $(cat "$folder.out")"
    else
      (cd "$folder" && git apply --whitespace=nowarn "$scratch/batch/out/changes.diff") \
        >"$folder.out" 2>&1 || fail "batch's whole diff: git apply failed: $(cat "$folder.out")"
    fi
    for part in flange gear; do
      cmp -s "$folder/$part.exp" "$scratch/batch/out/$part.exp" ||
        fail "batch's whole diff: $tool gave another $part.exp than the batch saved"
    done
  done
else
  fail "batch: ufhost failed: $(cat "$scratch/batch/account")"
fi

# apply_in_tree WHAT DIFF ORIGINALS PART=SAVED...: copies the folder ORIGINALS (the parts as
# read, in their sub-folders) once for each tool, applies DIFF there with patch -p1 and with
# git apply, and compares each PART, a path in that folder, with the file SAVED.
apply_in_tree() {
  local what=$1 diff=$2 originals=$3
  shift 3
  for tool in patch git; do
    applied=$((applied + 1))
    local folder="$scratch/applied-$applied-$tool"
    cp -R "$originals" "$folder"
    local status=0
    if [ "$tool" = patch ]; then
      (cd "$folder" && patch -p1 --quiet --batch <"$diff") >"$folder.out" 2>&1 || status=$?
    else
      (cd "$folder" && git apply --whitespace=nowarn "$diff") >"$folder.out" 2>&1 || status=$?
    fi
    [ "$status" -eq 0 ] || fail "$what: $tool failed ($status): $(cat "$folder.out")"
    local pair
    for pair in "$@"; do
      cmp -s "$folder/${pair%%=*}" "${pair#*=}" ||
        fail "$what: $tool gave another ${pair%%=*} than ufhost saved"
    done
  done
}

# Parts in sub-folders, named as given: the diffs apply in the folder the run ran in.
tree="$scratch/tree"
mkdir -p "$tree/sub/deeper" "$tree/x" "$scratch/outside"
cp "$cases/review_diff/flange.exp" "$tree/sub/a.exp"
cp "$cases/../fixtures/gear.exp" "$tree/x/c.exp"
printf 'p3=1\nw=p3*2\n' >"$tree/sub/deeper/d.exp"
printf 'p3=1\nw=p3*2\n' >"$scratch/outside/e.exp"
cp -R "$tree" "$scratch/tree-as-read"
(cd "$tree" && "$ufhost" sub/a.exp --changes ../single.diff --save ../single-saved.exp -q) \
  >"$scratch/tree.account" 2>&1 || fail "single run in a sub-folder: $(cat "$scratch/tree.account")"
grep -qx -- '--- a/sub/a.exp' "$scratch/single.diff" ||
  fail "single run in a sub-folder: the diff does not name sub/a.exp: $(head -2 "$scratch/single.diff")"
apply_in_tree "single run in a sub-folder" "$scratch/single.diff" "$scratch/tree-as-read" \
  "sub/a.exp=$scratch/single-saved.exp"
# ./, doubled slashes and an absolute path within the folder (through a link to it, as the
# shell's PWD names it) name the part as plainly as git names it.
ln -s "$tree" "$scratch/tree-link"
(cd "$scratch/tree-link" && PWD="$scratch/tree-link" "$ufhost" --batch ../batch-tree \
    --also changes.diff -q ./sub/a.exp x//c.exp "$scratch/tree-link/sub/deeper/d.exp") \
  >"$scratch/batch-tree.account" 2>&1 || fail "batch of sub-folders: $(cat "$scratch/batch-tree.account")"
names=$(grep -- '^--- ' "$scratch/batch-tree/changes.diff" || true)
[ "$names" = $'--- a/sub/a.exp\n--- a/x/c.exp\n--- a/sub/deeper/d.exp' ] ||
  fail "batch of sub-folders: the parts are named $names"
apply_in_tree "batch of sub-folders" "$scratch/batch-tree/changes.diff" "$scratch/tree-as-read" \
  "sub/a.exp=$scratch/batch-tree/a.exp" "x/c.exp=$scratch/batch-tree/c.exp" \
  "sub/deeper/d.exp=$scratch/batch-tree/d.exp"
# A part outside the folder keeps its .. in the diff: both tools refuse it rather than patch
# another file of its name, and patch given the file applies it.
cp "$scratch/outside/e.exp" "$tree/e.exp"
(cd "$tree" && "$ufhost" ../outside/e.exp --changes ../outside.diff -q) >/dev/null 2>&1 ||
  fail "part outside the folder: ufhost failed"
grep -qx -- '--- a/../outside/e.exp' "$scratch/outside.diff" ||
  fail "part outside the folder: named $(head -1 "$scratch/outside.diff")"
(cd "$tree" && patch -p1 --batch --quiet <"$scratch/outside.diff") >/dev/null 2>&1 &&
  fail "part outside the folder: patch -p1 applied it"
(cd "$tree" && git apply "$scratch/outside.diff") >/dev/null 2>&1 &&
  fail "part outside the folder: git apply applied it"
cmp -s "$tree/e.exp" "$scratch/outside/e.exp" && cmp -s "$scratch/outside/e.exp" "$tree/sub/deeper/d.exp" ||
  fail "part outside the folder: a tool changed a file"
(cd "$tree" && patch --quiet ../outside/e.exp "$scratch/outside.diff") >/dev/null 2>&1 ||
  fail "part outside the folder: patch given the file failed"
grep -qx 'p0=1' "$scratch/outside/e.exp" || fail "part outside the folder: patch gave $(cat "$scratch/outside/e.exp")"

# A part the run left as it was: an empty diff, as diff gives.
printf 'width=1\n' >"$scratch/plain.exp"
(cd "$scratch" && "$ufhost" plain.exp --changes plain.diff -q) >/dev/null 2>&1 ||
  fail "plain: ufhost failed"
[ -f "$scratch/plain.diff" ] && [ ! -s "$scratch/plain.diff" ] || fail "plain: the diff is not empty"

if [ "$failures" -ne 0 ]; then
  echo "diff_review_test: $failures failures" >&2
  exit 1
fi
