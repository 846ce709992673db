#!/bin/bash
# Runs one fuzzing campaign: fuzz/run.sh BUILD TARGET SECONDS [WORKERS] [WORK]
# The corpus grows in WORK/corpus/TARGET (seeded from WORK/seeds/TARGET,
# which fuzz/make_seeds.sh makes, and from fuzz/seeds/TARGET); crashes,
# hangs and leaks land in WORK/artifacts/TARGET/ and logs in WORK/logs/.
# KOVO_FUZZ_MALLOC_MB lowers the largest single allocation allowed (default
# 2048 MiB, like the RSS limit).
# WORK defaults to /tmp/kovo-fuzz, outside the repository. fuzz/TARGET.dict,
# when present, is the target's dictionary of magic strings and keywords.
set -eu
build=$1 target=$2 seconds=$3 workers=${4:-1} work=${5:-/tmp/kovo-fuzz}
src=$(cd "$(dirname "$0")" && pwd)
bin=$build/fuzz/${target}_fuzzer
corpus=$work/corpus/$target
logs=$work/logs/$target/$(date +%Y%m%d-%H%M%S)
mkdir -p "$corpus" "$work/artifacts/$target" "$logs"
[ -d "$work/seeds" ] || "$src/make_seeds.sh" "$work/seeds" >/dev/null
seed_dirs=()
for d in "$work/seeds/$target" "$src/seeds/$target"; do
  [ -d "$d" ] && seed_dirs+=("$d")
done
dict=()
[ -f "$src/$target.dict" ] && dict=(-dict="$src/$target.dict")
cd "$logs"
exec "$bin" "$corpus" "${seed_dirs[@]}" \
  -max_len=65536 -rss_limit_mb=2048 -malloc_limit_mb="${KOVO_FUZZ_MALLOC_MB:-2048}" -timeout=10 \
  -max_total_time="$seconds" -jobs="$workers" -workers="$workers" \
  "${dict[@]}" -artifact_prefix="$work/artifacts/$target/" -print_final_stats=1
