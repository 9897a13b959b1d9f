#!/usr/bin/env bash
# ufhost.1 as man shows it: the build's page read by man -l; the installed page found by
# `man ufhost` through MANPATH, where it was installed and where the tree was moved, and shown
# as the build's is; the options the page lists are those ufhost --help lists.
# Usage: man_page.sh BUILD_DIR MAN_PAGE UFHOST SCRATCH
set -uo pipefail
build_dir=$1 man_page=$2 ufhost=$3 scratch=$4

failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }

if ! command -v man >/dev/null; then
  echo "FAIL: man is missing; install it with tools/install-deps native (the Debian package man-db)"
  exit 1
fi
rm -rf "$scratch" && mkdir -p "$scratch"
# Plain text of a fixed width, in any locale and terminal.
export LC_ALL=C MANWIDTH=80 MANPAGER=cat PAGER=cat
unset MANPATH MANOPT

# The option names in front of each option's line: -h,--help FILE -> -h --help.
help_options() { sed -nE 's/^  (-[^ ]*).*/\1/p' | tr ',' '\n' | sort -u; }
# The option names a page's option paragraphs start with: a paragraph's first line, after a
# blank line or a heading (text is indented by 7; a further line of text may start with an
# option too).
page_options() {
  awk 'previous !~ /^       / && /^       -/ { print $1 } { previous = $0 }' | tr ',' '\n' |
    sort -u
}

if ! man -l "$man_page" >"$scratch/built.txt" 2>"$scratch/built.err"; then
  fail "man -l $man_page failed: $(cat "$scratch/built.err")"
fi
[ -s "$scratch/built.err" ] && fail "man -l $man_page warned: $(cat "$scratch/built.err")"
rendered=$(cat "$scratch/built.txt")
for heading in NAME SYNOPSIS DESCRIPTION OPTIONS "EXIT STATUS" ENVIRONMENT FILES EXAMPLES; do
  grep -qx "$heading" <<<"$rendered" || fail "the page has no section $heading"
done
grep -qE "^ +ufhost +- +renumber +the +p-expressions" <<<"$rendered" || fail "the page's NAME line"
for text in "8      --check: a run would change a part" SOURCE_DATE_EPOCH "lib/tarnwick" \
            '$ ufhost --restore bracket.exp'; do
  grep -qF -- "$text" <<<"$rendered" || fail "the page does not show '$text'"
done

"$ufhost" --help >"$scratch/help.txt" || fail "ufhost --help failed"
help_options <"$scratch/help.txt" >"$scratch/help.options"
page_options <"$scratch/built.txt" >"$scratch/page.options"
[ "$(wc -l <"$scratch/help.options")" -gt 20 ] || fail "--help lists too few options: $(cat "$scratch/help.options")"
if ! diff -u "$scratch/help.options" "$scratch/page.options" >"$scratch/options.diff"; then
  fail "the page's options differ from --help's (- help, + page):"
  cat "$scratch/options.diff"
fi

# Installed, then moved: man finds the page under PREFIX/share/man and shows the build's page.
expect_man_finds_page() {
  local prefix=$1
  if ! MANPATH="$scratch/$prefix/share/man" man ufhost >"$scratch/$prefix.txt" 2>"$scratch/$prefix.err"; then
    fail "MANPATH=$prefix/share/man man ufhost failed: $(cat "$scratch/$prefix.err")"
  fi
  cmp -s "$scratch/built.txt" "$scratch/$prefix.txt" ||
    fail "man ufhost from $prefix/share/man shows another page than the build's (see $scratch)"
}
if ! cmake --install "$build_dir" --prefix "$scratch/installed" >"$scratch/install.log" 2>&1; then
  fail "cmake --install failed: $(cat "$scratch/install.log")"
fi
expect_man_finds_page installed
mv "$scratch/installed" "$scratch/moved"
expect_man_finds_page moved

[ "$failures" -eq 0 ] && echo "man_page: all checks passed"
[ "$failures" -eq 0 ]
