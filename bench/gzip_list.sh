#!/bin/bash
# Listing a large .tar.gz must cost little more than inflating it: ktape
# reads every byte through the in-process gzip filter (zlib inflate straight
# out of the read-ahead window, CRC-32 checked per member), and the tar
# reader skips member data inside the decompressed stream. The reference is
# `gzip -dc >/dev/null`, which does the same inflate and CRC work; the goal
# is ktape within 10% of it. GNU tar -tzf (which pipes through gzip) and,
# when installed, `pigz -dc` (zlib's inflate, like ktape) are shown too.
#
# Usage: bench/gzip_list.sh [path/to/ktape] [MiB of archive content]
# Needs GNU tar and gzip; uses hyperfine when installed, else `time` loops.
set -eu
KTAPE=${1:-${KTAPE:-build/ktape}}
MIB=${2:-512}
[ -x "$KTAPE" ] || { echo "ktape not found at $KTAPE" >&2; exit 1; }
command -v gzip >/dev/null || { echo "gzip is needed" >&2; exit 1; }
tar --version 2>/dev/null | grep -q 'GNU tar' || { echo "GNU tar is needed" >&2; exit 1; }
KTAPE=$(cd "$(dirname "$KTAPE")" && pwd)/$(basename "$KTAPE")

work=$(mktemp -d "${TMPDIR:-/tmp}/gzip_list.XXXXXX")
trap 'rm -rf "$work"' EXIT
mkdir "$work/src"
# Members of 1 to 8 MiB: text that compresses well, and some random data
# that does not, so inflate sees both stored and Huffman blocks.
i=0
made=0
while [ "$made" -lt "$MIB" ]; do
  i=$((i + 1))
  size=$(( (i % 8) + 1 ))
  if [ $((i % 4)) -eq 0 ]; then
    head -c "${size}M" /dev/urandom > "$work/src/f$i"
  else
    seq -f "line %.0f of some member text" 1 1000000000 | head -c "${size}M" > "$work/src/f$i"
  fi
  made=$((made + size))
done
echo "building a .tar.gz of $made MiB in $i members..."
tar -cf - -C "$work" src | gzip -6 > "$work/big.tgz"
ls -l "$work/big.tgz"

# Both listings must agree before they are timed.
diff <("$KTAPE" -tzf "$work/big.tgz") <(tar -tzf "$work/big.tgz") >/dev/null ||
  { echo "ktape and tar list different names" >&2; exit 1; }

cmds=("gzip -dc" "$KTAPE -tzf" "tar -tzf")
command -v pigz >/dev/null 2>&1 && cmds+=("pigz -dc")
if command -v hyperfine >/dev/null 2>&1; then
  args=()
  for cmd in "${cmds[@]}"; do args+=("$cmd $work/big.tgz"); done
  hyperfine -N --warmup 1 --runs 10 "${args[@]}"
else
  for cmd in "${cmds[@]}"; do
    echo "== $cmd (10 runs)"
    time (for _ in $(seq 10); do $cmd "$work/big.tgz" >/dev/null; done)
  done
fi
