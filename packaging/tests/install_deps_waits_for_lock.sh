#!/usr/bin/env bash
# tools/install-deps, as root with a package missing, while another apt holds the dpkg lock:
# it waits for the lock and installs once it is free, instead of failing at once. apt-get,
# dpkg, dpkg-query and id are stand-ins on PATH; the apt-get one behaves as apt does, failing
# at once on a held lock unless DPkg::Lock::Timeout gives it time, then waiting, bounded.
#
#   install_deps_waits_for_lock.sh SOURCE_DIR SCRATCH
set -euo pipefail
source_dir=$1
scratch=$2
rm -rf "$scratch"
mkdir -p "$scratch/bin"
lock="$scratch/lock-held"
calls="$scratch/apt-get.calls"

cat >"$scratch/bin/id" <<'STUB'
#!/bin/sh
echo 0
STUB
cat >"$scratch/bin/dpkg-query" <<'STUB'
#!/bin/sh
echo not-installed
STUB
cat >"$scratch/bin/dpkg" <<'STUB'
#!/bin/sh
echo i386
STUB
cat >"$scratch/bin/apt-get" <<STUB
#!/usr/bin/env bash
echo "\$*" >>"$calls"
wait=0
while [ \$# -gt 0 ]; do
  if [ "\$1" = -o ]; then
    case "\$2" in DPkg::Lock::Timeout=*|Dpkg::Lock::Timeout=*) wait=\${2#*=} ;; esac
    shift
  fi
  shift
done
for ((waited = 0; waited < wait * 10; waited++)); do
  [ -e "$lock" ] || break
  sleep 0.1
done
if [ -e "$lock" ]; then
  echo "E: Could not get lock /var/lib/dpkg/lock-frontend. It is held by process 4242 (apt-get)" >&2
  exit 100
fi
STUB
chmod +x "$scratch"/bin/*

touch "$lock"
PATH="$scratch/bin:$PATH" TMPDIR="$scratch" "$source_dir/tools/install-deps" native \
  >"$scratch/stdout" 2>"$scratch/stderr" &
installer=$!
# The other apt ends a moment later.
sleep 1
rm -f "$lock"
status=0
wait "$installer" || status=$?
if [ "$status" -ne 0 ]; then
  echo "install-deps failed ($status) while another apt held the lock:" >&2
  cat "$scratch/stderr" >&2
  exit 1
fi
calls_made=$(cat "$calls")
for call in update install; do
  if ! grep -q -- "-o DPkg::Lock::Timeout=[1-9][0-9]* $call" <<<"$calls_made"; then
    echo "apt-get $call was not run with a lock timeout; the calls:" >&2
    echo "$calls_made" >&2
    exit 1
  fi
done
if ! grep -q "waits up to" "$scratch/stderr"; then
  echo "install-deps did not say that it waits for the lock:" >&2
  cat "$scratch/stderr" >&2
  exit 1
fi
