#!/bin/bash
# Writing a large tar.gz: `ktape -czf` compresses in-process through zlib,
# GNU tar's `tar -czf` pipes through a gzip child. Both use the default
# level (6). The tree is a mix of text-like files (which compress well and
# cost the compressor most) and random data, a few hundred MB in all,
# built in a temporary directory. Also times `ktape -cf` with
# --use-compress-program gzip, which runs the same child as GNU tar, and
# the uncompressed `-cf` of both as the cost of reading the tree.
#
# Usage: bench/write_targz.sh [path/to/ktape] [MiB of text] [MiB of random]
# Needs GNU tar and gzip; uses hyperfine when installed, else `time` over
# a few runs.
set -eu
KTAPE=${1:-${KTAPE:-build/ktape}}
TEXT_MIB=${2:-192}
RAND_MIB=${3:-64}
RUNS=${RUNS:-5}
[ -x "$KTAPE" ] || { echo "ktape not found at $KTAPE" >&2; exit 1; }
tar --version 2>/dev/null | grep -q 'GNU tar' || { echo "GNU tar is needed" >&2; exit 1; }
command -v gzip >/dev/null || { echo "gzip is needed" >&2; exit 1; }
KTAPE=$(cd "$(dirname "$KTAPE")" && pwd)/$(basename "$KTAPE")

work=$(mktemp -d "${TMPDIR:-/tmp}/write_targz.XXXXXX")
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/src/text" "$work/src/rand"
echo "building the tree (${TEXT_MIB} MiB text, ${RAND_MIB} MiB random)..."
# Text: numbered log-like lines, in files of 4 MiB, plus many small files.
python3 - "$work/src/text" "$TEXT_MIB" <<'EOF'
import os, random, sys
root, mib = sys.argv[1], int(sys.argv[2])
rng = random.Random(1)
words = [b"alpha", b"beta", b"gamma", b"delta", b"request", b"served", b"from", b"cache",
         b"user", b"error", b"warning", b"GET", b"POST", b"/index.html", b"200", b"404"]
for i in range(mib // 4):
    with open(os.path.join(root, f"log{i:03d}.txt"), "wb") as f:
        size = 0
        while size < 4 << 20:
            line = b"%08d " % size + b" ".join(rng.choice(words) for _ in range(10)) + b"\n"
            f.write(line)
            size += len(line)
os.makedirs(os.path.join(root, "small"), exist_ok=True)
for i in range(2000):
    with open(os.path.join(root, "small", f"f{i:04d}"), "wb") as f:
        f.write(b"small file %d\n" % i * (i % 50 + 1))
EOF
for i in $(seq 1 $((RAND_MIB / 16))); do
  head -c $((16 << 20)) /dev/urandom > "$work/src/rand/r$i.bin"
done
du -sh "$work/src"

# Both archives must hold the same members before they are timed.
"$KTAPE" -czf "$work/k.tgz" -C "$work" src
tar -czf "$work/g.tgz" -C "$work" src
diff <(tar -tzf "$work/k.tgz" | sort) <(tar -tzf "$work/g.tgz" | sort) >/dev/null ||
  { echo "ktape and tar archived different names" >&2; exit 1; }
ls -l "$work/k.tgz" "$work/g.tgz"

cmds=("$KTAPE -czf $work/k.tgz -C $work src"
      "tar -czf $work/g.tgz -C $work src"
      "$KTAPE -cf $work/kp.tgz --use-compress-program gzip -C $work src"
      "$KTAPE -cf $work/k.tar -C $work src"
      "tar -cf $work/g.tar -C $work src")
if command -v hyperfine >/dev/null 2>&1; then
  hyperfine -N --warmup 1 --runs "$RUNS" "${cmds[@]}"
else
  for cmd in "${cmds[@]}"; do
    echo "== $cmd ($RUNS runs)"
    start=$(date +%s.%N)
    for _ in $(seq "$RUNS"); do $cmd; done
    end=$(date +%s.%N)
    echo "mean $(echo "($end - $start) / $RUNS" | bc -l | cut -c1-6) s"
  done
fi
