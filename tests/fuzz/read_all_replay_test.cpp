// Replays fuzz/seeds/read_all/ through the read_all fuzz driver.
#define LLVMFuzzerTestOneInput read_all_fuzz_one_input
#include "../../fuzz/read_all_fuzzer.cpp"
#undef LLVMFuzzerTestOneInput

#include "lib/fuzz_replay.h"

KOVO_FUZZ_REPLAY(read_all, read_all_fuzz_one_input)
