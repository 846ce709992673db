# ISO9660 images made by xorriso from the shared trees (Rock Ridge and
# Joliet; the large tree also zisofs-compressed), listed and extracted by
# ktape and by xorriso itself.
if [ ! -f "$CORPUS/small.iso" ] || [ "$CORPUS/small.iso" -ot "$CORPUS/.small-$SMALL_FILES" ]; then
  xorriso -as mkisofs -quiet -R -J -o "$CORPUS/small.iso" "$CORPUS/small" >/dev/null 2>&1
fi
if [ ! -f "$CORPUS/large-z.iso" ] || [ "$CORPUS/large-z.iso" -ot "$CORPUS/.large-$LARGE_FILES-$LARGE_MIB" ]; then
  xorriso -outdev "$CORPUS/large-z.iso" -map "$CORPUS/large" / -set_filter_r --zisofs / -- -commit >/dev/null 2>&1
fi
row "iso9660 -tf small tree" '$KTAPE -tf small.iso' 'xorriso -indev small.iso -find / >/dev/null 2>&1' "xorriso"
row "iso9660 -xf small tree" 'rm -rf xki && mkdir xki && $KTAPE -xf small.iso -C xki' 'rm -rf xxi && xorriso -osirrox on -indev small.iso -extract / xxi >/dev/null 2>&1' "xorriso"
row "iso9660 -xf large zisofs" 'rm -rf xkz && mkdir xkz && $KTAPE -xf large-z.iso -C xkz' 'rm -rf xxz && xorriso -osirrox on -indev large-z.iso -extract / xxz >/dev/null 2>&1' "xorriso"
