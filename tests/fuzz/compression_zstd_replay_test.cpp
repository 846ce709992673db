// Replays fuzz/seeds/compression_zstd/ through the zstd read-filter fuzz driver.
#define LLVMFuzzerTestOneInput compression_zstd_fuzz_one_input
#include "../../fuzz/compression_zstd_fuzzer.cpp"
#undef LLVMFuzzerTestOneInput

#include "lib/fuzz_replay.h"

KOVO_FUZZ_REPLAY(compression_zstd, compression_zstd_fuzz_one_input)
