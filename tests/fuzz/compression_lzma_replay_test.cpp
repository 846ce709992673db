// Replays fuzz/seeds/compression_lzma/ through the lzma read-filter fuzz driver.
#define LLVMFuzzerTestOneInput compression_lzma_fuzz_one_input
#include "../../fuzz/compression_lzma_fuzzer.cpp"
#undef LLVMFuzzerTestOneInput

#include "lib/fuzz_replay.h"

KOVO_FUZZ_REPLAY(compression_lzma, compression_lzma_fuzz_one_input)
