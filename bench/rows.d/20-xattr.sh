# ACLs and extended attributes: creation and extraction of a tree where
# every file carries two user attributes and every fourth a named-user
# ACL, against GNU tar with --xattrs --acls; and what reading them costs
# ktape on the plain small tree (its default against --no-acls
# --no-xattrs --no-fflags).
XATTR_FILES=${XATTR_FILES:-5000}
if [ ! -f "$CORPUS/.xattrs-$XATTR_FILES" ]; then
  rm -rf "$CORPUS/xattrs"; mkdir -p "$CORPUS/xattrs"
  python3 - "$CORPUS/xattrs" "$XATTR_FILES" <<'PY'
import os, subprocess, sys
root, n = sys.argv[1], int(sys.argv[2])
acl = []
for i in range(n):
    d = os.path.join(root, "d%02d" % (i % 20))
    os.makedirs(d, exist_ok=True)
    p = os.path.join(d, "f%05d" % i)
    with open(p, "wb") as f:
        f.write(b"x" * (i % 3000))
    os.setxattr(p, "user.comment", b"file %d" % i)
    os.setxattr(p, "user.checksum", os.urandom(32))
    if i % 4 == 0:
        acl.append(p)
for i in range(0, len(acl), 500):
    subprocess.run(["setfacl", "-m", "u:65534:rw"] + acl[i:i + 500], check=True)
PY
  touch "$CORPUS/.xattrs-$XATTR_FILES"
fi
row "tar -cf xattr tree" '$KTAPE -cf xa.k.tar xattrs' 'tar --xattrs --acls -cf xa.g.tar xattrs' "GNU tar"
row "tar -xpf xattr tree" 'rm -rf xak && mkdir xak && $KTAPE -xpf xa.k.tar -C xak' 'rm -rf xag && mkdir xag && tar --xattrs --acls -xpf xa.g.tar -C xag' "GNU tar"
row "tar -cf small, metadata read" '$KTAPE -cf small.m.tar small' '$KTAPE -cf small.n.tar --no-acls --no-xattrs --no-fflags small' "ktape --no-*"
