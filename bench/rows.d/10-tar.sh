# Plain tar creation and extraction against GNU tar.
row "tar -cf small tree" '$KTAPE -cf small.k.tar small' 'tar -cf small.g.tar small' "GNU tar"
row "tar -xf small tree" 'rm -rf xk && mkdir xk && $KTAPE -xf small.g.tar -C xk' 'rm -rf xg && mkdir xg && tar -xf small.g.tar -C xg' "GNU tar"
row "tar -tf small tree" '$KTAPE -tf small.g.tar' 'tar -tf small.g.tar' "GNU tar"
row "tar -cf large files" '$KTAPE -cf large.k.tar large' 'tar -cf large.g.tar large' "GNU tar"
row "tar -xf large files" 'rm -rf xkl && mkdir xkl && $KTAPE -xf large.g.tar -C xkl' 'rm -rf xgl && mkdir xgl && tar -xf large.g.tar -C xgl' "GNU tar"
