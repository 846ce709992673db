# xz and zstd in-process against GNU tar running the xz and zstd programs,
# single-threaded and with one thread per processor on both sides. xz runs
# on the small tree (it is slow on the large one), zstd on both.
row "tar -cJf small tree" '$KTAPE -cJf small.k.txz small' 'tar -cJf small.g.txz small' "GNU tar + xz"
row "tar -xJf small tree" 'rm -rf xkj && mkdir xkj && $KTAPE -xJf small.g.txz -C xkj' 'rm -rf xgj && mkdir xgj && tar -xJf small.g.txz -C xgj' "GNU tar + xz"
row "tar -cJf small tree, T=nproc" '$KTAPE -cJf small.km.txz --options xz:threads=$NPROC small' 'tar -I "xz -T$NPROC" -cf small.gm.txz small' "GNU tar + xz -T"
row "tar -xJf small tree, made by xz -T0" 'rm -rf xk0 && mkdir xk0 && $KTAPE -xf small.g0.txz -C xk0' 'rm -rf xg0 && mkdir xg0 && tar -xJf small.g0.txz -C xg0' "GNU tar + xz" \
  '[ -s small.g0.txz ] || tar -I "xz -T0" -cf small.g0.txz small'
row "tar -xJf small tree, MT-made" 'rm -rf xkm && mkdir xkm && $KTAPE -xf small.gm.txz -C xkm' 'rm -rf xgm && mkdir xgm && tar -xJf small.gm.txz -C xgm' "GNU tar + xz"
row "tar --zstd -cf small tree" '$KTAPE --zstd -cf small.k.tzst small' 'tar --zstd -cf small.g.tzst small' "GNU tar + zstd"
row "tar --zstd -cf small tree, T=nproc" '$KTAPE --zstd -cf small.km.tzst --options zstd:threads=$NPROC small' 'tar -I "zstd -T0" -cf small.gm.tzst small' "GNU tar + zstd -T0"
row "tar --zstd -xf small tree" 'rm -rf xkz && mkdir xkz && $KTAPE --zstd -xf small.g.tzst -C xkz' 'rm -rf xgz && mkdir xgz && tar --zstd -xf small.g.tzst -C xgz' "GNU tar + zstd"
row "tar --zstd -cf large files" '$KTAPE --zstd -cf large.k.tzst large' 'tar --zstd -cf large.g.tzst large' "GNU tar + zstd"
row "tar --zstd -xf large files" 'rm -rf xkzl && mkdir xkzl && $KTAPE --zstd -xf large.g.tzst -C xkzl' 'rm -rf xgzl && mkdir xgzl && tar --zstd -xf large.g.tzst -C xgzl' "GNU tar + zstd"
row "tar --zstd -cf large, T=nproc" '$KTAPE --zstd -cf large.km.tzst --options zstd:threads=$NPROC large' 'tar -I "zstd -T$NPROC" -cf large.gm.tzst large' "GNU tar + zstd -T"
