# mtree specifications against NetBSD's mtree: writing one of a tree with
# a digest (hashing dominates on the large files, walking and formatting
# on the small tree), with all six digests, and reading one back (ours
# lists it as an archive, NetBSD's mtree -C re-prints it as full paths;
# both parse every line and look at no data).
if [ ! -s "$CORPUS/small.n.mtree" ]; then
  mtree -c -K sha256digest -p "$CORPUS/small" >"$CORPUS/small.n.mtree"
fi
row "mtree -c small sha256" '$KTAPE -cf small.k.mtree --format mtree --options mtree:sha256 small' 'mtree -c -K sha256digest -p small >small.p.mtree' "NetBSD mtree"
row "mtree -c large sha256" '$KTAPE -cf large.k.mtree --format mtree --options mtree:sha256 large' 'mtree -c -K sha256digest -p large >large.p.mtree' "NetBSD mtree"
row "mtree -c large all digests" '$KTAPE -cf large.k.mtree --format mtree --options mtree:all large' 'mtree -c -K cksum,md5digest,rmd160digest,sha1digest,sha256digest,sha384digest,sha512digest -p large >large.p.mtree' "NetBSD mtree"
row "mtree read small spec" 'cd small && $KTAPE -tf ../small.n.mtree' 'mtree -C -f small.n.mtree' "NetBSD mtree"
