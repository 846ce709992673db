# Compression and decompression on threads, large files and listings:
# ktape against GNU tar (which runs its compressor as a second process),
# against pigz/pbzip2 behind a plain tar on the same cores, and the large
# file rows against cat and cp. taskset rows limit both sides to the same
# 4 or 2 processors.
if [ ! -f "$CORPUS/.parallel-inputs" ] || [ "$CORPUS/.parallel-inputs" -ot "$CORPUS/.small-$SMALL_FILES" ]; then
  (cd "$CORPUS" &&
    tar -cf small.g.tar small &&
    gzip -6 -c small.g.tar > small.g.tgz &&
    bzip2 -9 -c small.g.tar > small.g.tbz &&
    compress -c small.g.tar > small.g.tZ &&
    tar -cf large.g.tar large) || exit 1
  touch "$CORPUS/.parallel-inputs"
fi

for cores in all 4 2; do
  if [ "$cores" = all ]; then ts='' tag=''; else ts="taskset -c 0-$((cores - 1)) " tag=" ($cores cores)"; fi
  row "tar -czf small tree$tag" "$ts\$KTAPE -czf small.k.tgz small" "${ts}tar -czf small.g2.tgz small" "GNU tar"
  row "tar -czf small tree$tag vs pigz" "$ts\$KTAPE -czf small.k.tgz small" \
    "${ts}bash -c 'tar -cf - small | pigz > small.p.tgz'" "tar | pigz"
  row "tar -cjf small tree$tag" "$ts\$KTAPE -cjf small.k.tbz small" "${ts}tar -cjf small.g2.tbz small" "GNU tar"
  row "tar -cjf small tree$tag vs pbzip2" "$ts\$KTAPE -cjf small.k.tbz small" \
    "${ts}bash -c 'tar -cf - small | pbzip2 > small.p.tbz'" "tar | pbzip2"
  # zip entries on workers against single-threaded Info-ZIP on the same
  # cores (the all-cores rows are in 30-zip.sh).
  if [ "$cores" != all ]; then
    row "zip -cf small tree$tag" "rm -f small.k.zip && $ts\$KTAPE -cf small.k.zip --format zip small" \
      "rm -f small.t.zip && ${ts}zip -r -q small.t.zip small" "Info-ZIP zip"
  fi
done

# Extraction rows start from empty target folders with the last run's
# data written out, so neither side pays for the other's deletions.
fresh='rm -rf xk xg xkl xcl; mkdir xk xg xkl xcl; sync'
row "tar -xzf small tree" '$KTAPE -xzf small.g.tgz -C xk' 'tar -xzf small.g.tgz -C xg' "GNU tar" "$fresh"
row "tar -xjf small tree" '$KTAPE -xjf small.g.tbz -C xk' 'tar -xjf small.g.tbz -C xg' "GNU tar" "$fresh"
row "tar -xZf small tree" '$KTAPE -xZf small.g.tZ -C xk' 'tar -xZf small.g.tZ -C xg' "GNU tar" "$fresh"
row "tar -tvf small tree" '$KTAPE -tvf small.g.tar' 'tar -tvf small.g.tar' "GNU tar"
row "tar -tzf small tree" '$KTAPE -tzf small.g.tgz' 'tar -tzf small.g.tgz' "GNU tar"
row "tar -xf large files vs cp" '$KTAPE -xf large.g.tar -C xkl' 'cp -r large xcl/' "cp -r" "$fresh"
row "tar -cf large files vs cat" '$KTAPE -cf large.k.tar large' 'cat large/* > large.cat' "cat" 'sync'
