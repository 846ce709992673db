# zip creation and extraction against Info-ZIP zip and unzip, on the same
# trees (both deflate at zlib's default level). Extraction reads the
# archive Info-ZIP made, so both sides inflate the same data.
for t in small large; do
  [ -f "$CORPUS/$t.i.zip" ] || (cd "$CORPUS" && zip -r -q "$t.i.zip" "$t")
done
row "zip -cf small tree" 'rm -f small.k.zip && $KTAPE -cf small.k.zip --format zip small' 'rm -f small.i.zip && zip -r -q small.i.zip small' "Info-ZIP zip"
row "zip -xf small tree" 'rm -rf xkz && mkdir xkz && $KTAPE -xf small.i.zip -C xkz' 'rm -rf xiz && mkdir xiz && unzip -q small.i.zip -d xiz' "Info-ZIP unzip"
row "zip -cf large files" 'rm -f large.k.zip && $KTAPE -cf large.k.zip --format zip large' 'rm -f large.i.zip && zip -r -q large.i.zip large' "Info-ZIP zip"
row "zip -xf large files" 'rm -rf xkzl && mkdir xkzl && $KTAPE -xf large.i.zip -C xkzl' 'rm -rf xizl && mkdir xizl && unzip -q large.i.zip -d xizl' "Info-ZIP unzip"
