# Creation where only metadata costs: EMPTY_FILES empty files (200,000 by
# default) in EMPTY_DIRS directories, against GNU tar. The tree is made by
# the row's untimed setup the first time it runs and kept after.
EMPTY_FILES=${EMPTY_FILES:-200000}
EMPTY_DIRS=${EMPTY_DIRS:-200}
empty_tree="empty-$EMPTY_FILES"
empty_setup="[ -f .$empty_tree ] || { rm -rf $empty_tree && python3 -c '
import os, sys
root, files, dirs = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
for d in range(dirs):
    p = os.path.join(root, \"d%04d\" % d)
    os.makedirs(p)
    for i in range(d * files // dirs, (d + 1) * files // dirs):
        os.close(os.open(os.path.join(p, \"e%07d\" % i), os.O_CREAT | os.O_WRONLY, 0o644))
' $empty_tree $EMPTY_FILES $EMPTY_DIRS && touch .$empty_tree; }"
row "tar -cf $EMPTY_FILES empty files" "\$KTAPE -cf empty.k.tar $empty_tree" "tar -cf empty.g.tar $empty_tree" \
  "GNU tar" "$empty_setup"
