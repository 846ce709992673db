# A 2 GiB file holding 4 MiB of data in four pieces, archived to a pipe:
# read whole (GNU tar reads it a record at a time) and with -S, which
# reads the data regions alone.
if [ ! -f "$CORPUS/sparse/sparse" ]; then
  mkdir -p "$CORPUS/sparse"
  truncate -s 2G "$CORPUS/sparse/sparse"
  for at in 0 512 1024 2047; do
    head -c $((1 << 20)) /dev/urandom | dd of="$CORPUS/sparse/sparse" bs=1M seek=$at conv=notrunc status=none
  done
fi
row "tar -cf - sparse | cat" 'cd sparse && $KTAPE -cf - sparse | cat >/dev/null' 'cd sparse && tar -cf - sparse | cat >/dev/null' "GNU tar"
row "tar -cSf - sparse | cat" 'cd sparse && $KTAPE -cSf - sparse | cat >/dev/null' 'cd sparse && tar -cSf - sparse | cat >/dev/null' "GNU tar"
