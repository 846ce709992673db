#!/bin/bash
# kcopy against GNU cpio on the same tree: copy-out (odc and newc),
# copy-in and pass, each timed for both programs. The tree has many small
# files (header and name cost) and a few large ones (data copying through
# the 16 KiB buffer and 512-byte blocks).
#
# Usage: bench/kcopy_modes.sh [path/to/kcopy] [small files] [MiB of large files]
# Needs GNU cpio.
set -eu
KCOPY=${1:-${KCOPY:-build/kcopy}}
SMALL=${2:-20000}
LARGE_MIB=${3:-256}
[ -x "$KCOPY" ] || { echo "kcopy not found at $KCOPY" >&2; exit 1; }
cpio --version 2>/dev/null | grep -q 'GNU cpio' || { echo "GNU cpio is needed" >&2; exit 1; }
KCOPY=$(cd "$(dirname "$KCOPY")" && pwd)/$(basename "$KCOPY")

work=$(mktemp -d "${TMPDIR:-/tmp}/kcopy_modes.XXXXXX")
trap 'rm -rf "$work"' EXIT
cd "$work"
mkdir -p src/small src/large
echo "building $SMALL small files and $LARGE_MIB MiB of large ones..."
python3 - "$SMALL" <<'PY'
import os, sys
n = int(sys.argv[1])
for i in range(n):
    d = "src/small/d%03d" % (i % 200)
    os.makedirs(d, exist_ok=True)
    with open("%s/f%06d" % (d, i), "wb") as f:
        f.write(b"x" * (i % 700))
PY
for i in 1 2 3 4; do
  head -c $((LARGE_MIB * 1048576 / 4)) /dev/urandom > src/large/big$i
done
find src > names

t() { # label, command...
  local label=$1; shift
  local start end
  start=$(date +%s.%N)
  "$@" > /dev/null 2>&1
  end=$(date +%s.%N)
  printf '%-28s %8.3f s\n' "$label" "$(echo "$end - $start" | bc)"
}

for fmt in odc newc; do
  t "kcopy -o -H $fmt" sh -c "'$KCOPY' -o -H $fmt < names > k.$fmt"
  t "cpio  -o -H $fmt" sh -c "cpio -o -H $fmt < names > g.$fmt"
done
rm -rf ki gi && mkdir ki gi
t "kcopy -id (newc)" sh -c "cd ki && '$KCOPY' -id < ../g.newc"
t "cpio  -id (newc)" sh -c "cd gi && cpio -id < ../g.newc"
t "kcopy -it (newc)" sh -c "'$KCOPY' -it < g.newc"
t "cpio  -it (newc)" sh -c "cpio -it < g.newc"
rm -rf kp gp && mkdir kp gp
t "kcopy -pd" sh -c "'$KCOPY' -pd kp < names"
t "cpio  -pd" sh -c "cpio -pd gp < names"
