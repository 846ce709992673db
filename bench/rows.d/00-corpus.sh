# The shared corpus: $CORPUS/small (many small files) and $CORPUS/large (a
# few large ones), made once and reused. SMALL_FILES and LARGE_MIB size them.
SMALL_FILES=${SMALL_FILES:-20000}
LARGE_FILES=${LARGE_FILES:-4}
LARGE_MIB=${LARGE_MIB:-256}
if [ ! -f "$CORPUS/.small-$SMALL_FILES" ]; then
  rm -rf "$CORPUS/small"; mkdir -p "$CORPUS/small"
  python3 - "$CORPUS/small" "$SMALL_FILES" <<'PY'
import os, random, sys
root, n = sys.argv[1], int(sys.argv[2])
rnd = random.Random(1)
words = [b"alpha", b"beta", b"gamma", b"delta", b"archive", b"stream", b"block\n"]
for i in range(n):
    d = os.path.join(root, "d%02d" % (i % 50), "s%03d" % (i % 997 % 40))
    os.makedirs(d, exist_ok=True)
    size = rnd.randint(0, 12000)
    body = b" ".join(rnd.choice(words) for _ in range(size // 6 + 1))[:size]
    with open(os.path.join(d, "f%05d.txt" % i), "wb") as f:
        f.write(body)
PY
  touch "$CORPUS/.small-$SMALL_FILES"
fi
if [ ! -f "$CORPUS/.large-$LARGE_FILES-$LARGE_MIB" ]; then
  rm -rf "$CORPUS/large"; mkdir -p "$CORPUS/large"
  for ((i = 0; i < LARGE_FILES; i++)); do
    # Half compressible text, half random: neither trivial nor incompressible.
    { yes "kovo large file $i line of text for the compressors" | head -c $((LARGE_MIB * 512 * 1024));
      head -c $((LARGE_MIB * 512 * 1024)) /dev/urandom; } > "$CORPUS/large/big$i"
  done
  touch "$CORPUS/.large-$LARGE_FILES-$LARGE_MIB"
fi
