// Replays fuzz/seeds/ar/ through the ar fuzz driver.
#define LLVMFuzzerTestOneInput ar_fuzz_one_input
#include "../../fuzz/ar_fuzzer.cpp"
#undef LLVMFuzzerTestOneInput

#include "lib/fuzz_replay.h"

KOVO_FUZZ_REPLAY(ar, ar_fuzz_one_input)
