// Replays fuzz/seeds/compression_rpm/ through the rpm read-filter fuzz driver.
#define LLVMFuzzerTestOneInput compression_rpm_fuzz_one_input
#include "../../fuzz/compression_rpm_fuzzer.cpp"
#undef LLVMFuzzerTestOneInput

#include "lib/fuzz_replay.h"

KOVO_FUZZ_REPLAY(compression_rpm, compression_rpm_fuzz_one_input)
