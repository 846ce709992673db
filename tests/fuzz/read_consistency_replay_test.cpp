// Replays fuzz/seeds/read_consistency/ through the read_consistency fuzz driver.
#define LLVMFuzzerTestOneInput read_consistency_fuzz_one_input
#include "../../fuzz/read_consistency_fuzzer.cpp"
#undef LLVMFuzzerTestOneInput

#include "lib/fuzz_replay.h"

KOVO_FUZZ_REPLAY(read_consistency, read_consistency_fuzz_one_input)
