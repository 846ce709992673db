# Start-up: 200 runs of --version, the programs linked with libkovo.so
# (the default build) against GNU tar and GNU cpio doing the same.
row "ktape --version x200 (start-up)" 'for i in $(seq 200); do $KTAPE --version; done' 'for i in $(seq 200); do tar --version; done' "GNU tar"
row "kcopy --version x200 (start-up)" 'for i in $(seq 200); do $KCOPY --version; done' 'for i in $(seq 200); do cpio --version; done' "GNU cpio"
