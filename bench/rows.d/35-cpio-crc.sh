# cpio crc archives against GNU cpio: writing (each file's data is summed
# before its header goes out: held in memory up to 256 KiB, in a temporary
# file beyond) and --only-verify-crc reading of GNU cpio's archives.
if [ ! -f "$CORPUS/.crc-$SMALL_FILES-$LARGE_FILES-$LARGE_MIB" ]; then
  (cd "$CORPUS" && find small | cpio -o -H crc --quiet > small.g.crc &&
   find large | cpio -o -H crc --quiet > large.g.crc)
  touch "$CORPUS/.crc-$SMALL_FILES-$LARGE_FILES-$LARGE_MIB"
fi
row "cpio -o -H crc small tree" 'find small | $KCOPY -o -H crc --quiet > small.k.crc' 'find small | cpio -o -H crc --quiet > small.p.crc' "GNU cpio"
row "cpio -o -H crc large files" 'find large | $KCOPY -o -H crc --quiet > large.k.crc' 'find large | cpio -o -H crc --quiet > large.p.crc' "GNU cpio" 'sync'
row "cpio --only-verify-crc large files" '$KCOPY -i --only-verify-crc --quiet < large.g.crc' 'cpio -i --only-verify-crc --quiet < large.g.crc' "GNU cpio"
