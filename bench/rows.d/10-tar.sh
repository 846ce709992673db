# Plain tar creation and extraction against GNU tar.
row "tar -cf small tree" '$KTAPE -cf small.k.tar small' 'tar -cf small.g.tar small' "GNU tar"
# Extractions start from empty folders with the last run's data written out
# (untimed), so neither side pays for removing the other's tree.
row "tar -xf small tree" '$KTAPE -xf small.g.tar -C xk' 'tar -xf small.g.tar -C xg' "GNU tar" \
  'rm -rf xk xg; mkdir xk xg; sync'
# The same extraction with the files written one at a time, as GNU tar does.
row "tar -xf small tree, one thread" '$KTAPE -xf small.g.tar -C xk --options disk:threads=1' \
  'tar -xf small.g.tar -C xg' "GNU tar" 'rm -rf xk xg; mkdir xk xg; sync'
row "tar -tf small tree" '$KTAPE -tf small.g.tar' 'tar -tf small.g.tar' "GNU tar"
row "tar -xf large files" '$KTAPE -xf large.g.tar -C xkl' 'tar -xf large.g.tar -C xgl' "GNU tar" \
  'rm -rf xkl xgl; mkdir xkl xgl; sync'
row "tar -cf large files" '$KTAPE -cf large.k.tar large' 'tar -cf large.g.tar large' "GNU tar" 'sync'
# The same under every budget an upload service would set: what the checks
# cost (extraction still copies inside the kernel, up to the data budgets).
LIMITS='--limit=entries=1M --limit=data=64G --limit=entry-size=16G --limit=expansion=1000 --limit=path=4K --limit=link=4K --limit=metadata=1M --limit=memory=1G'
row "tar -tf small tree, --limit" "\$KTAPE -tf small.g.tar $LIMITS" 'tar -tf small.g.tar' "GNU tar"
row "tar -xf large files, --limit" "\$KTAPE -xf large.g.tar -C xkl $LIMITS" 'tar -xf large.g.tar -C xgl' "GNU tar" \
  'rm -rf xkl xgl; mkdir xkl xgl; sync'
