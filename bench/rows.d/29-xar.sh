# xar reading: the small tree as a xar with every file gzip-compressed
# (made by the test generator), against GNU tar on a gzip tar of the same
# tree, since no xar tool exists here.
if [ ! -f "$CORPUS/small.xar" ] || [ "$CORPUS/.small-$SMALL_FILES" -nt "$CORPUS/small.xar" ]; then
  python3 - "$top/tests/lib" "$CORPUS/small" "$CORPUS/small.xar" <<'PY'
import os, sys
sys.path.insert(0, sys.argv[1])
import xargen
def walk(d):
    out = []
    for n in sorted(os.listdir(d)):
        p = os.path.join(d, n)
        if os.path.isdir(p):
            out.append({"name": n, "type": "directory", "mode": 0o755, "children": walk(p)})
        else:
            with open(p, "rb") as f:
                out.append({"name": n, "mode": 0o644, "data": f.read()})
    return out
with open(sys.argv[3], "wb") as f:
    f.write(xargen.build({"files": [{"name": "small", "type": "directory", "mode": 0o755,
                                     "children": walk(sys.argv[2])}]}))
PY
  (cd "$CORPUS" && tar -czf small.g.tgz small)
fi
row "xar -tf small tree" '$KTAPE -tf small.xar' 'tar -tzf small.g.tgz' "GNU tar -z"
row "xar -xf small tree" 'rm -rf xxk && mkdir xxk && $KTAPE -xf small.xar -C xxk' 'rm -rf xxg && mkdir xxg && tar -xzf small.g.tgz -C xxg' "GNU tar -z"
