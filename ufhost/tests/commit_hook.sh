#!/usr/bin/env bash
# tools/hooks/pre-commit installed in a real git repository of parts, committed to as a
# shop's engineer does: a commit of an unnumbered part is refused, naming it and the command
# that fixes it, which then works; a numbered part passes. Each part is judged as staged: a
# part renumbered in the working tree but not staged is refused, a numbered part staged and
# then spoiled in the working tree passes; `git commit -- PART`, which commits the working
# copy, judges that. Names with blanks, quotes, a leading dash and a line end; a commit
# without parts needs no ufhost at all.
#
# The README's example of a refusal is what the hook says.
#
#   commit_hook.sh HOOK UFHOST SCRATCH README
set -euo pipefail

hook=$(realpath "$1")
ufhost=$(realpath "$2")
scratch=$3
readme=$(realpath "$4")
rm -rf "$scratch"
mkdir -p "$scratch/home" "$scratch/repository"
# Nothing of the user's or the system's git configuration, nor of a git run this test is in.
export HOME=$scratch/home GIT_CONFIG_NOSYSTEM=1 GIT_CONFIG_GLOBAL=/dev/null
unset GIT_DIR GIT_WORK_TREE GIT_INDEX_FILE GIT_LITERAL_PATHSPECS UFHOST
PATH="$(dirname "$ufhost"):$PATH"
export PATH

failures=0
fail() {
  echo "commit_hook: $*" >&2
  failures=$((failures + 1))
}

cd "$scratch/repository"
git init -q .
git config user.name "Hook Test"
git config user.email hook-test@example.com
cp "$hook" .git/hooks/pre-commit
chmod +x .git/hooks/pre-commit

unnumbered=$'p3=1\np5=p3*2\n'
numbered=$'p0=1\np1=p0*2\n'
put() { printf '%s' "$2" >"$1"; } # PART TEXT

# commit MESSAGE [GIT COMMIT ARGUMENTS...]: the commit's status; its standard error in
# $scratch/err. Bounded, so that a hang fails the test.
commit() {
  local message=$1
  shift
  local status=0
  timeout 60 git commit -q -m "$message" "$@" 2>"$scratch/err" || status=$?
  return "$status"
}
head_now() { git rev-parse --verify --quiet HEAD || echo none; }
# expect_refused WHAT [GIT COMMIT ARGUMENTS...]: the commit fails and HEAD stays.
expect_refused() {
  local what=$1
  shift
  local before
  before=$(head_now)
  if commit "$what" "$@"; then
    fail "$what: the commit was not refused"
  elif [ "$(head_now)" != "$before" ]; then
    fail "$what: refused, yet HEAD moved"
  fi
}
expect_committed() {
  local what=$1
  shift
  commit "$what" "$@" || fail "$what: refused: $(cat "$scratch/err")"
}

# The first commit, before any HEAD: a numbered part with a blank in its name passes.
put 'numbered part.exp' "$numbered"
git add 'numbered part.exp'
expect_committed "a numbered part as the first commit"
[ "$(git log --format=%s)" = "a numbered part as the first commit" ] ||
  fail "the first commit is not there: $(git log --oneline)"

# An unnumbered part in a folder is refused, named, with the command that fixes it, which
# works: run as shown, the commit then passes.
mkdir sub
put sub/loose.exp "$unnumbered"
git add sub/loose.exp
expect_refused "an unnumbered part"
err=$(cat "$scratch/err")
grep -qx 'pre-commit: the commit is refused' <<<"$err" || fail "the refusal does not say so: $err"
shown=$(awk '/^```/ { inside = !inside; if (!inside && found) exit; next }
             inside && /^pre-commit: a Tarnwick run/ { found = 1 } inside && found' "$readme")
[ "${shown//sub\/bracket.exp/sub\/loose.exp}" = "$err" ] ||
  fail "the README shows a refusal unlike the hook's: $shown"
grep -qx '    sub/loose.exp' <<<"$err" || fail "the refusal does not name sub/loose.exp: $err"
fix=$(grep -x "    ufhost --in-place -- 'sub/loose.exp' && git add -- 'sub/loose.exp'" <<<"$err") ||
  fail "the refusal does not show the fix: $err"
eval "$fix" >/dev/null 2>&1 || fail "the fix it shows failed: $fix"
expect_committed "the part as the fix left it"
[ "$(git show HEAD:sub/loose.exp)" = "$(printf '%s' "$numbered")" ] ||
  fail "the committed part is not renumbered: $(git show HEAD:sub/loose.exp)"

# Judged as staged: renumbered in the working tree but staged unnumbered, it is refused.
put sub/staged.exp "$unnumbered"
git add sub/staged.exp
timeout 30 ufhost --in-place sub/staged.exp >/dev/null 2>&1
expect_refused "a part staged unnumbered, renumbered only in the working tree"
grep -qx '    sub/staged.exp' "$scratch/err" || fail "the staged part is not named: $(cat "$scratch/err")"
# ... and staged numbered, then spoiled in the working tree, it passes as staged.
git add sub/staged.exp
put sub/staged.exp "$unnumbered"
# From a folder below the top, as git runs its hooks at the top whatever the folder.
cd sub
expect_committed "a part staged numbered, spoiled only in the working tree"
cd ..
[ "$(git show HEAD:sub/staged.exp)" = "$(printf '%s' "$numbered")" ] ||
  fail "the commit did not record the staged part: $(git show HEAD:sub/staged.exp)"
# `git commit -- PART` commits the working copy, the unnumbered one: refused.
expect_refused "a commit of the working copy of an unnumbered part" -- sub/staged.exp
git checkout -q -- sub/staged.exp

# Names with a blank, quotes, a dollar and a leading dash: named, and the fix shown works.
odd="-it's \$HOME \"odd\".exp"
put "$odd" "$unnumbered"
put 'a b.exp' "$numbered"
git add -- "$odd" 'a b.exp'
expect_refused "an unnumbered part with an odd name"
err=$(cat "$scratch/err")
grep -qxF -- "    $odd" <<<"$err" || fail "the odd name is not named: $err"
grep -qF -- "a b.exp" <<<"$err" && fail "the numbered part beside it is named: $err"
fix=$(grep -x '    ufhost --in-place -- .* && git add -- .*' <<<"$err") ||
  fail "the refusal does not show the fix: $err"
eval "$fix" >/dev/null 2>&1 || fail "the fix it shows for the odd name failed: $fix"
expect_committed "the odd name as the fix left it"

# A name with a line end, which ufhost's one-a-line list cannot give back whole: refused,
# and told the fix in words.
newline=$'two\nlines.exp'
put "$newline" "$unnumbered"
git add -- "$newline"
expect_refused "an unnumbered part whose name holds a line end"
grep -q 'Renumber each with ufhost --in-place and stage it again with git add' "$scratch/err" ||
  fail "the refusal of a name with a line end does not say what to do: $(cat "$scratch/err")"
git rm -q --cached -- "$newline"
rm -- "$newline"

# A file that is no part is refused with ufhost's account and its status; an unnumbered part
# beside it is still named.
put broken.exp $'# not a part\n'
put beside.exp "$unnumbered"
git add broken.exp beside.exp
expect_refused "a file that is no part"
err=$(cat "$scratch/err")
if ! grep -q 'broken.exp:1:1: expected an expression name' <<<"$err" ||
  ! grep -q 'status 3' <<<"$err"; then
  fail "the refusal of a broken part does not name it and its status: $err"
fi
grep -qx '    beside.exp' <<<"$err" || fail "the unnumbered part beside a broken one is not named: $err"
git rm -q --cached broken.exp beside.exp

# Without a staged part the hook passes at once, with no ufhost to run; with one, a missing
# ufhost refuses the commit and says so. A removed part needs no check either.
echo notes >notes.txt
git add notes.txt
UFHOST=no-such-ufhost expect_committed "no part staged, no ufhost"
git rm -q 'a b.exp'
UFHOST=no-such-ufhost expect_committed "a part removed, no ufhost"
put sub/loose.exp "$unnumbered"
git add sub/loose.exp
UFHOST=no-such-ufhost expect_refused "a part staged, no ufhost"
grep -q 'no-such-ufhost is not found' "$scratch/err" ||
  fail "a missing ufhost is not named: $(cat "$scratch/err")"
# UFHOST may name it relative to the top folder.
printf '#!/bin/sh\nexec "%s" "$@"\n' "$ufhost" >.git/ufhost
chmod +x .git/ufhost
UFHOST=.git/ufhost expect_refused "a part staged, ufhost by a relative path"
grep -qx '    sub/loose.exp' "$scratch/err" ||
  fail "with ufhost by a relative path, the part is not named: $(cat "$scratch/err")"

if [ "$failures" -ne 0 ]; then
  echo "commit_hook: $failures failures" >&2
  exit 1
fi
