# A zip listed and extracted against Info-ZIP unzip: a source tree of a few
# thousand files (this repository's tracked files, copied BIGZIP_COPIES
# times) and one large file of BIGZIP_MIB MiB, zipped by Info-ZIP zip.
# Listing needs only the central directory; extraction reads everything.
# BIGZIP_COPIES=1 BIGZIP_MIB=1 RUNS=1 bench/run "big zip" is a quick check.
BIGZIP_COPIES=${BIGZIP_COPIES:-4}
BIGZIP_MIB=${BIGZIP_MIB:-512}
if wants "big zip"; then
  stamp="$CORPUS/.bigzip-$BIGZIP_COPIES-$BIGZIP_MIB"
  if [ ! -f "$stamp" ]; then
    rm -rf "$CORPUS/bigzip" "$CORPUS/big.zip"
    mkdir -p "$CORPUS/bigzip"
    for ((i = 0; i < BIGZIP_COPIES; i++)); do
      mkdir -p "$CORPUS/bigzip/src$i"
      (cd "$top" && git ls-files -z | xargs -0 cp --parents -t "$CORPUS/bigzip/src$i" 2>/dev/null)
    done
    # Half text, half random, as the large files of the shared corpus.
    { yes "kovo big zip line of text for the deflater" | head -c $((BIGZIP_MIB * 512 * 1024));
      head -c $((BIGZIP_MIB * 512 * 1024)) /dev/urandom; } > "$CORPUS/bigzip/large.bin"
    (cd "$CORPUS" && zip -r -q big.zip bigzip)
    touch "$stamp"
  fi
fi
row "big zip -tf (directory only)" '$KTAPE -tf big.zip >/dev/null' 'unzip -l big.zip >/dev/null' "Info-ZIP unzip -l"
row "big zip -tvf" '$KTAPE -tvf big.zip >/dev/null' 'unzip -Z -l big.zip >/dev/null' "Info-ZIP zipinfo -l"
row "big zip -xf" '$KTAPE -xf big.zip -C xbk' 'unzip -q big.zip -d xbu' "Info-ZIP unzip -q" 'rm -rf xbk xbu && mkdir xbk xbu'
