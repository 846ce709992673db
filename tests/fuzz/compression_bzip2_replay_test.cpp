// Replays fuzz/seeds/compression_bzip2/ through the bzip2 read-filter fuzz driver.
#define LLVMFuzzerTestOneInput compression_bzip2_fuzz_one_input
#include "../../fuzz/compression_bzip2_fuzzer.cpp"
#undef LLVMFuzzerTestOneInput

#include "lib/fuzz_replay.h"

KOVO_FUZZ_REPLAY(compression_bzip2, compression_bzip2_fuzz_one_input)
