# 7-Zip creation and extraction of the small-file tree against 7-Zip itself,
# both with LZMA2 in one solid block at their default levels and on the
# same number of threads (7zip:threads and -mmt). Extraction reads the
# archive 7-Zip made, so both sides decode the same data.
if wants "7zip"; then
  [ -f "$CORPUS/small.p.7z" ] || (cd "$CORPUS" && 7z a -bd -mmt="$NPROC" small.p.7z small >/dev/null)
fi
row "7zip -cf small tree" 'rm -f small.k.7z && $KTAPE -cf small.k.7z --format 7zip --options 7zip:threads=$NPROC small' 'rm -f small.q.7z && 7z a -bd -mmt=$NPROC small.q.7z small >/dev/null' "7-Zip 7z a"
row "7zip -xf small tree" 'rm -rf xk7 && mkdir xk7 && $KTAPE -xf small.p.7z -C xk7' 'rm -rf xp7 && 7z x -bd -mmt=$NPROC -oxp7 small.p.7z >/dev/null' "7-Zip 7z x"
