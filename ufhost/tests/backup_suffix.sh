#!/usr/bin/env bash
# A backup's suffix makes a name of one line beside the part: a suffix holding a control
# character, DEL among them, is refused (status 2) before anything is written, whether it
# comes from --suffix or SIMPLE_BACKUP_SUFFIX and for --restore too; the printable bytes
# around them, and those of UTF-8 letters, make backups.
# Usage: backup_suffix.sh SCRATCH UFHOST
set -uo pipefail
scratch=$1
ufhost=$2
rm -rf "$scratch" && mkdir -p "$scratch" && cd "$scratch" || exit 1

failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }
refusal="the backup suffix holds a control character; give one of printable characters, such as .bak"

# Refused: what names the suffix, the suffix, and the command's options beside the part.
refused=(
  "--suffix|.b"$'\x7f'"ak|--in-place"
  "--suffix|"$'\x7f'"|--in-place"
  "--suffix|.bak"$'\x7f'"|--in-place -b"
  "--suffix|.b"$'\x1f'"|--in-place"
  "--suffix|"$'\x1b'"[31m|--in-place"
  "--suffix|"$'\x7f'"|--restore"
  "SIMPLE_BACKUP_SUFFIX|"$'\x7f'"|--in-place -b"
  "SIMPLE_BACKUP_SUFFIX|"$'\x7f'"|--restore"
)
for row in "${refused[@]}"; do
  IFS='|' read -r from suffix options <<<"$row"
  what="$from $(printf '%q' "$suffix") with $options"
  rm -rf run && mkdir run && printf 'p2=1\n' >run/pin.exp && printf 'p2=7\n' >"run/pin.exp$suffix"
  read -ra words <<<"$options"
  if [ "$from" = --suffix ]; then
    (cd run && "$ufhost" "${words[@]}" pin.exp --suffix="$suffix" >../out 2>../err)
  else
    (cd run && SIMPLE_BACKUP_SUFFIX=$suffix "$ufhost" "${words[@]}" pin.exp >../out 2>../err)
  fi
  status=$?
  [ "$status" = 2 ] || fail "$what: exit status $status, expected 2: $(cat err)"
  [ "$(head -n 1 err)" = "ufhost: $from: $refusal" ] || fail "$what: $(cat err)"
  [ "$(ls -A run | wc -l)" = 2 ] && [ "$(cat run/pin.exp)" = p2=1 ] &&
    [ "$(cat "run/pin.exp$suffix")" = p2=7 ] || fail "$what: something was written: $(ls -A run)"
done

# Made: the printable neighbours of the refused bytes, and a letter of more than one byte.
for suffix in ".b ak" ".b~ak" "~" ".bäk"; do
  what="--suffix $(printf '%q' "$suffix")"
  rm -rf run && mkdir run && printf 'p2=1\n' >run/pin.exp
  (cd run && "$ufhost" --quiet pin.exp --in-place --suffix="$suffix" >../out 2>../err)
  status=$?
  [ "$status" = 0 ] || fail "$what: exit status $status: $(cat err)"
  [ "$(cat "run/pin.exp$suffix" 2>&1)" = p2=1 ] && [ "$(cat run/pin.exp)" = p0=1 ] ||
    fail "$what: no backup pin.exp$(printf '%q' "$suffix") of the part: $(ls -A run)"
done

if [ "$failures" -ne 0 ]; then
  echo "$failures backup suffix check(s) failed"
  exit 1
fi
echo "backup suffix: all checks passed"
