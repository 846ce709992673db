# Load: an archive of LOAD_FILES empty files (default 1,000,000) and one of
# LOAD_LINKS hard links to one file (default 60,000): created, listed and
# extracted by ktape and GNU tar; the memory column shows whether it stays
# flat (compare a run with LOAD_FILES=10000). More than 65,000 links to one
# file need a file system that allows them (ext4 does not): put CORPUS on
# tmpfs for LOAD_LINKS=100000. The inputs are made only when a load row is
# selected.
LOAD_FILES=${LOAD_FILES:-1000000}
LOAD_LINKS=${LOAD_LINKS:-60000}
if wants "load -"; then
if [ ! -f "$CORPUS/.empty-$LOAD_FILES" ]; then
  rm -rf "$CORPUS/empty"
  python3 - "$CORPUS/empty" "$LOAD_FILES" <<'PY'
import os, sys
root, n = sys.argv[1], int(sys.argv[2])
for d in range(0, n, 1000):
    p = os.path.join(root, "d%04d" % (d // 1000))
    os.makedirs(p)
    for i in range(d, min(n, d + 1000)):
        os.close(os.open(os.path.join(p, "e%07d" % i), os.O_CREAT | os.O_WRONLY, 0o644))
PY
  touch "$CORPUS/.empty-$LOAD_FILES"
fi
if [ ! -f "$CORPUS/.links-$LOAD_LINKS" ]; then
  rm -rf "$CORPUS/links"
  python3 - "$CORPUS/links" "$LOAD_LINKS" <<'PY'
import os, sys
root, n = sys.argv[1], int(sys.argv[2])
os.makedirs(root)
first = os.path.join(root, "l0000000")
with open(first, "wb") as f:
    f.write(b"linked data\n" * 100)
for i in range(1, n):
    os.link(first, os.path.join(root, "l%07d" % i))
PY
  touch "$CORPUS/.links-$LOAD_LINKS"
fi
row "load -cf $LOAD_FILES empty" '$KTAPE -cf empty.k.tar empty' 'tar -cf empty.g.tar empty' "GNU tar"
row "load -tf $LOAD_FILES empty" '$KTAPE -tf empty.g.tar >/dev/null' 'tar -tf empty.g.tar >/dev/null' "GNU tar"
row "load -xf $LOAD_FILES empty" 'rm -rf xe && mkdir xe && $KTAPE -xf empty.g.tar -C xe' 'rm -rf xe && mkdir xe && tar -xf empty.g.tar -C xe' "GNU tar"
row "load -cf $LOAD_LINKS links" '$KTAPE -cf links.k.tar links' 'tar -cf links.g.tar links' "GNU tar"
row "load -tf $LOAD_LINKS links" '$KTAPE -tf links.g.tar >/dev/null' 'tar -tf links.g.tar >/dev/null' "GNU tar"
row "load -xf $LOAD_LINKS links" 'rm -rf xl && mkdir xl && $KTAPE -xf links.g.tar -C xl' 'rm -rf xl && mkdir xl && tar -xf links.g.tar -C xl' "GNU tar"
# A tree LOAD_DEPTH directories deep (default 10,000), each one a member of
# a pax archive made by Python's tarfile: extracted by ktape and GNU tar.
# GNU tar refuses the members whose names pass PATH_MAX ("File name too
# long") and so makes only the top 2,000 or so levels.
LOAD_DEPTH=${LOAD_DEPTH:-10000}
if [ ! -f "$CORPUS/deep-$LOAD_DEPTH.tar" ]; then
  python3 - "$CORPUS/deep-$LOAD_DEPTH.tar" "$LOAD_DEPTH" <<'PY'
import sys, tarfile
out, n = sys.argv[1], int(sys.argv[2])
with tarfile.open(out + ".tmp", "w", format=tarfile.PAX_FORMAT) as t:
    p = ""
    for i in range(n):
        p = p + "/d" if p else "d"
        ti = tarfile.TarInfo(p)
        ti.type, ti.mode, ti.mtime = tarfile.DIRTYPE, 0o755, 1700000000
        t.addfile(ti)
PY
  mv "$CORPUS/deep-$LOAD_DEPTH.tar.tmp" "$CORPUS/deep-$LOAD_DEPTH.tar"
fi
row "load -xf $LOAD_DEPTH deep" "rm -rf xd && mkdir xd && \$KTAPE -xf deep-$LOAD_DEPTH.tar -C xd" "rm -rf xd && mkdir xd && tar -xf deep-$LOAD_DEPTH.tar -C xd" "GNU tar"
fi
