#!/usr/bin/env bash
# The README's examples of --each and --batch, each run as the README shows it, in a folder
# holding copies of examples/ (also as parts/): what ufhost writes on standard error must be
# the block the README shows. Each checked block follows a comment naming this script; its
# commands are the indented block before it.
#
#   readme_examples.sh README SOURCE_EXAMPLES UFHOST SCRATCH
set -euo pipefail
readme=$1
examples=$2
ufhost=$3
scratch=$4
rm -rf "$scratch"
mkdir -p "$scratch"

# Writes example N's commands to $scratch/N.sh and the output shown to $scratch/N.expected;
# prints how many examples there are.
awk -v scratch="$scratch" '
  /^    / { if (!in_block && !in_commands) { commands = ""; in_commands = 1 }
            if (in_commands) commands = commands substr($0, 5) "\n"; next }
  /^$/ { next }
  /<!-- ufhost\/tests\/readme_examples.sh / { marked = 1; in_commands = 0; next }
  /^```/ {
    if (marked && !in_block) { n++; printf "%s", commands > (scratch "/" n ".sh"); in_block = 1
                               printf "" > (scratch "/" n ".expected"); next }
    if (in_block) { in_block = 0; marked = 0; next }
  }
  { if (in_block) print > (scratch "/" n ".expected"); else in_commands = 0 }
  END { print n + 0 }
' "$readme" >"$scratch/count"
count=$(cat "$scratch/count")
if [ "$count" -lt 2 ]; then
  echo "$readme shows $count checked examples, not the --each and the --batch one" >&2
  exit 1
fi

failures=0
for ((n = 1; n <= count; n++)); do
  commands=$(cat "$scratch/$n.sh")
  if ! grep -q '^ufhost ' <<<"$commands"; then
    echo "example $n of $readme runs no ufhost command before its output:" >&2
    echo "$commands" >&2
    exit 1
  fi
  folder="$scratch/run$n"
  mkdir -p "$folder"
  cp -r "$examples" "$folder/examples"
  cp -r "$examples" "$folder/parts"
  status=0
  (cd "$folder" && ufhost() { "$ufhost" "$@"; } && eval "$commands") \
    >"$scratch/$n.stdout" 2>"$scratch/$n.stderr" || status=$?
  if ! diff -u "$scratch/$n.expected" "$scratch/$n.stderr" >"$scratch/$n.diff"; then
    echo "the README's example $n (status $status) no longer gives what it shows:" >&2
    echo "$commands" >&2
    cat "$scratch/$n.diff" >&2
    failures=$((failures + 1))
  fi
done
[ "$failures" -eq 0 ]
