#!/bin/bash
# Creating and extracting archives, ktape against GNU tar, on two trees made
# in a temporary directory: many small files (the cost per file: walking,
# status, name lookups, one header each) and a few large ones (the cost
# per byte: reading, blocking, writing). Prints the best wall time of each
# command over a few runs, its largest resident set size, and the ratio
# ktape / tar; below 1 means ktape was faster.
#
# Usage: bench/create_extract.sh [path/to/ktape] [small files] [large files] [MiB each] [runs]
# Needs GNU tar and /usr/bin/time (Debian package "time", installed by
# scripts/install-deps).
set -eu
KTAPE=${1:-${KTAPE:-build/ktape}}
SMALL=${2:-20000}
LARGE=${3:-3}
MIB=${4:-400}
RUNS=${5:-3}
[ -x "$KTAPE" ] || { echo "ktape not found at $KTAPE" >&2; exit 1; }
tar --version 2>/dev/null | grep -q 'GNU tar' || { echo "GNU tar is needed" >&2; exit 1; }
[ -x /usr/bin/time ] || { echo "/usr/bin/time is needed (Debian package time)" >&2; exit 1; }
KTAPE=$(cd "$(dirname "$KTAPE")" && pwd)/$(basename "$KTAPE")

work=$(mktemp -d "${TMPDIR:-/tmp}/create_extract.XXXXXX")
trap 'rm -rf "$work"' EXIT

echo "making $SMALL small files and $LARGE files of $MIB MiB in $work ..."
mkdir -p "$work/small" "$work/large"
python3 - "$work/small" "$SMALL" <<'EOF'
import os, random, sys
root, n = sys.argv[1], int(sys.argv[2])
rnd = random.Random(1)
for i in range(n):
    d = os.path.join(root, f"d{i // 100:03}")
    if i % 100 == 0:
        os.makedirs(d)
    with open(os.path.join(d, f"file{i:05}.txt"), "wb") as f:
        f.write(rnd.randbytes(rnd.randint(0, 4096)))
EOF
for i in $(seq 1 "$LARGE"); do
  head -c "$((MIB * 1024 * 1024))" /dev/urandom > "$work/large/big$i"
done

# best_of CMD...: runs CMD $RUNS times, prints "seconds max_rss_kib" of the
# fastest run. Output directories are emptied before each run.
best_of() {
  local best_t="" best_m=""
  for _ in $(seq "$RUNS"); do
    rm -rf "$work/x" && mkdir "$work/x"
    sync
    /usr/bin/time -f "%e %M" -o "$work/time.out" "$@" >/dev/null
    read -r t m < "$work/time.out"
    if [ -z "$best_t" ] || awk "BEGIN{exit !($t < $best_t)}"; then best_t=$t; best_m=$m; fi
  done
  echo "$best_t $best_m"
}

report() {  # name ktape_result tar_result
  local kt km tt tm
  read -r kt km <<<"$2"
  read -r tt tm <<<"$3"
  printf '%-22s ktape %7.2fs %8d KiB   tar %7.2fs %8d KiB   time ratio %5.2f   rss ratio %5.2f\n' \
    "$1" "$kt" "$km" "$tt" "$tm" "$(awk "BEGIN{print ($tt > 0 ? $kt / $tt : 0)}")" \
    "$(awk "BEGIN{print ($tm > 0 ? $km / $tm : 0)}")"
}

for tree in small large; do
  # Both archivers must see the same names before they are timed.
  "$KTAPE" -cf "$work/k.tar" -C "$work" "$tree"
  tar -cf "$work/g.tar" -C "$work" "$tree"
  diff <(tar -tf "$work/k.tar" | sort) <(tar -tf "$work/g.tar" | sort) >/dev/null ||
    { echo "ktape and tar archived different names" >&2; exit 1; }

  kc=$(best_of "$KTAPE" -cf "$work/k.tar" -C "$work" "$tree")
  tc=$(best_of tar -cf "$work/g.tar" -C "$work" "$tree")
  report "create $tree" "$kc" "$tc"

  kx=$(best_of "$KTAPE" -xf "$work/k.tar" -C "$work/x")
  tx=$(best_of tar -xf "$work/g.tar" -C "$work/x")
  report "extract $tree" "$kx" "$tx"
done
