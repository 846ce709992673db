#!/bin/bash
# Listing a large uncompressed archive should cost seeks, not reads: ktape
# skips member data by seeking when the archive is a regular file. This
# builds an archive of a few GB of big members in a temporary directory
# (sparse source files, archived densely by GNU tar), then times
# `ktape -tf` against `tar -tf` on the same file, with `cat` as the cost
# of actually reading it.
#
# Usage: bench/list_large.sh [path/to/ktape] [members] [GiB per member]
# Needs GNU tar; uses hyperfine when installed, else a loop with `time`.
set -eu
KTAPE=${1:-${KTAPE:-build/ktape}}
MEMBERS=${2:-4}
GIB=${3:-1}
[ -x "$KTAPE" ] || { echo "ktape not found at $KTAPE" >&2; exit 1; }
tar --version 2>/dev/null | grep -q 'GNU tar' || { echo "GNU tar is needed" >&2; exit 1; }
KTAPE=$(cd "$(dirname "$KTAPE")" && pwd)/$(basename "$KTAPE")

work=$(mktemp -d "${TMPDIR:-/tmp}/list_large.XXXXXX")
trap 'rm -rf "$work"' EXIT
mkdir "$work/src"
for i in $(seq 1 "$MEMBERS"); do
  # Data at both ends so that the member is not all zeros.
  printf 'member %d start\n' "$i" > "$work/src/big$i"
  truncate -s "${GIB}G" "$work/src/big$i"
  printf 'end\n' >> "$work/src/big$i"
  echo small > "$work/src/small$i"
done
echo "building a $((MEMBERS * GIB)) GiB archive..."
tar -cf "$work/big.tar" -C "$work" src
ls -l "$work/big.tar"

# Both listings must agree before they are timed.
diff <("$KTAPE" -tf "$work/big.tar") <(tar -tf "$work/big.tar") >/dev/null ||
  { echo "ktape and tar list different names" >&2; exit 1; }

if command -v hyperfine >/dev/null 2>&1; then
  hyperfine -N --warmup 1 --runs 10 \
    "$KTAPE -tf $work/big.tar" \
    "tar -tf $work/big.tar" \
    "$KTAPE -tvf $work/big.tar" \
    "cat $work/big.tar"
else
  for cmd in "$KTAPE -tf" "tar -tf" "$KTAPE -tvf" "cat"; do
    echo "== $cmd (10 runs)"
    time (for _ in $(seq 10); do $cmd "$work/big.tar" >/dev/null; done)
  done
fi
