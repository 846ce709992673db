# compress (.Z) in-process against GNU tar running compress, and against
# compress alone on the same bytes (the tar made by GNU tar; listing our
# side, which decodes all of it, against uncompress to /dev/null).
if [ ! -s "$CORPUS/small.z.tar" ] || [ "$CORPUS/.small-$SMALL_FILES" -nt "$CORPUS/small.z.tar" ]; then
  (cd "$CORPUS" && tar -cf small.z.tar small && compress -c <small.z.tar >small.z.tar.Z)
fi
row "tar -cZf small tree" '$KTAPE -cZf small.k.taz small' 'tar -cZf small.g.taz small' "GNU tar + compress"
row "tar -xZf small tree" '$KTAPE -xZf small.z.tar.Z -C xkZ' 'tar -xZf small.z.tar.Z -C xgZ' "GNU tar + compress" \
  'rm -rf xkZ xgZ; mkdir xkZ xgZ; sync'
row "tar -cZf small tree, compress alone" '$KTAPE -cZf small.k.taz small' 'compress -c <small.z.tar >small.c.Z' "compress"
row "tar -tZf small tree, uncompress alone" '$KTAPE -tZf small.z.tar.Z >/dev/null' 'compress -dc <small.z.tar.Z >/dev/null' "uncompress"
