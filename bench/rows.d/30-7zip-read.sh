# 7z reading against 7-Zip beyond the small-tree extraction row of
# 31-7zip.sh: listing the small tree and extracting the large files, from
# archives 7-Zip makes with its defaults (LZMA2, one solid block), so both
# sides decode the same data.
if wants "7zip"; then
  [ -f "$CORPUS/small.p.7z" ] || (cd "$CORPUS" && 7z a -bd -mmt="$NPROC" small.p.7z small >/dev/null)
  [ -f "$CORPUS/large.p.7z" ] || (cd "$CORPUS" && 7z a -bd -mmt="$NPROC" large.p.7z large >/dev/null)
fi
row "7zip -tf small tree" '$KTAPE -tf small.p.7z >/dev/null' '7z l -mmt=$NPROC small.p.7z >/dev/null' "7-Zip 7z l"
row "7zip -xf large files" 'rm -rf xk7l && mkdir xk7l && $KTAPE -xf large.p.7z -C xk7l' 'rm -rf xp7l && 7z x -bd -mmt=$NPROC -oxp7l large.p.7z >/dev/null' "7-Zip 7z x"
