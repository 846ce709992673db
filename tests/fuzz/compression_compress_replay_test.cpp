// Replays fuzz/seeds/compression_compress/ through the compress read-filter fuzz driver.
#define LLVMFuzzerTestOneInput compression_compress_fuzz_one_input
#include "../../fuzz/compression_compress_fuzzer.cpp"
#undef LLVMFuzzerTestOneInput

#include "lib/fuzz_replay.h"

KOVO_FUZZ_REPLAY(compression_compress, compression_compress_fuzz_one_input)
