// Replays fuzz/seeds/copy/ through the copy fuzz driver.
#define LLVMFuzzerTestOneInput copy_fuzz_one_input
#include "../../fuzz/copy_fuzzer.cpp"
#undef LLVMFuzzerTestOneInput

#include "lib/fuzz_replay.h"

KOVO_FUZZ_REPLAY(copy, copy_fuzz_one_input)
