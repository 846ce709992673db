// Replays fuzz/seeds/compression_xz/ through the xz read-filter fuzz driver.
#define LLVMFuzzerTestOneInput compression_xz_fuzz_one_input
#include "../../fuzz/compression_xz_fuzzer.cpp"
#undef LLVMFuzzerTestOneInput

#include "lib/fuzz_replay.h"

KOVO_FUZZ_REPLAY(compression_xz, compression_xz_fuzz_one_input)
