// Replays fuzz/seeds/compression_gzip/ through the gzip read-filter fuzz driver.
#define LLVMFuzzerTestOneInput compression_gzip_fuzz_one_input
#include "../../fuzz/compression_gzip_fuzzer.cpp"
#undef LLVMFuzzerTestOneInput

#include "lib/fuzz_replay.h"

KOVO_FUZZ_REPLAY(compression_gzip, compression_gzip_fuzz_one_input)
