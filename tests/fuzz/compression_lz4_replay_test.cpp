// Replays fuzz/seeds/compression_lz4/ through the lz4 read-filter fuzz driver.
#define LLVMFuzzerTestOneInput compression_lz4_fuzz_one_input
#include "../../fuzz/compression_lz4_fuzzer.cpp"
#undef LLVMFuzzerTestOneInput

#include "lib/fuzz_replay.h"

KOVO_FUZZ_REPLAY(compression_lz4, compression_lz4_fuzz_one_input)
