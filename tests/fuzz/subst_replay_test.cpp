// Replays fuzz/seeds/subst/ through the subst fuzz driver.
#define LLVMFuzzerTestOneInput subst_fuzz_one_input
#include "../../fuzz/subst_fuzzer.cpp"
#undef LLVMFuzzerTestOneInput

#include "lib/fuzz_replay.h"

KOVO_FUZZ_REPLAY(subst, subst_fuzz_one_input)
