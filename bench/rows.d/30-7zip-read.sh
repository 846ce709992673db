# 7z reading against 7-Zip on the same trees: extraction and listing of the
# archives 7-Zip makes with its defaults (LZMA2, one solid folder), so both
# sides decode the same data.
for t in small large; do
  [ -f "$CORPUS/$t.7z" ] || (cd "$CORPUS" && 7z a -bd -snl "$t.7z" "$t" >/dev/null)
done
row "7z -xf small tree" 'rm -rf xk7 && mkdir xk7 && $KTAPE -xf small.7z -C xk7' 'rm -rf xp7 && 7z x -bd -snl -oxp7 small.7z >/dev/null' "7-Zip"
row "7z -tf small tree" '$KTAPE -tf small.7z >/dev/null' '7z l small.7z >/dev/null' "7-Zip"
row "7z -xf large files" 'rm -rf xk7l && mkdir xk7l && $KTAPE -xf large.7z -C xk7l' 'rm -rf xp7l && 7z x -bd -snl -oxp7l large.7z >/dev/null' "7-Zip"
