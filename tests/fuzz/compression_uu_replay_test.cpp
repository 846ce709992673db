// Replays fuzz/seeds/compression_uu/ through the uu read-filter fuzz driver.
#define LLVMFuzzerTestOneInput compression_uu_fuzz_one_input
#include "../../fuzz/compression_uu_fuzzer.cpp"
#undef LLVMFuzzerTestOneInput

#include "lib/fuzz_replay.h"

KOVO_FUZZ_REPLAY(compression_uu, compression_uu_fuzz_one_input)
