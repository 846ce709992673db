# ar and shar: an archive of the small corpus's files (base names are
# unique there) against binutils ar and llvm-ar; shell archives of one
# directory of it against sharutils' shar.
if [ ! -f "$CORPUS/.ar-$SMALL_FILES" ]; then
  rm -rf "$CORPUS/arsrc"; mkdir -p "$CORPUS/arsrc"
  find "$CORPUS/small" -type f -exec cp -t "$CORPUS/arsrc" {} +
  (cd "$CORPUS/arsrc" && find . -type f -printf '%P\n' | sort > ../ar.list &&
   xargs ar rcS ../small.g.a < ../ar.list)
  touch "$CORPUS/.ar-$SMALL_FILES"
fi
row "ar: -tf small members" '$KTAPE -tf small.g.a' 'ar t small.g.a' "binutils ar"
row "ar: -xf small members" 'rm -rf xka && mkdir xka && cd xka && $KTAPE -xf ../small.g.a' 'rm -rf xga && mkdir xga && cd xga && ar x ../small.g.a' "binutils ar"
row "ar: -cf small members (BSD)" 'cd arsrc && $KTAPE -cf ../small.k.a --format ar -T ../ar.list' 'cd arsrc && rm -f ../small.l.a && xargs llvm-ar --format=bsd rcS ../small.l.a < ../ar.list' "llvm-ar"
row "shar: -cf one directory" '$KTAPE -cf d00.k.shar --format shar small/d00' 'shar -q small/d00 > d00.g.shar' "sharutils shar"
