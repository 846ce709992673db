// Replays fuzz/seeds/pathmatch/ through the pathmatch fuzz driver.
#define LLVMFuzzerTestOneInput pathmatch_fuzz_one_input
#include "../../fuzz/pathmatch_fuzzer.cpp"
#undef LLVMFuzzerTestOneInput

#include "lib/fuzz_replay.h"

KOVO_FUZZ_REPLAY(pathmatch, pathmatch_fuzz_one_input)
