// Replays fuzz/seeds/xar/ through the xar fuzz driver.
#define LLVMFuzzerTestOneInput xar_fuzz_one_input
#include "../../fuzz/xar_fuzzer.cpp"
#undef LLVMFuzzerTestOneInput

#include "lib/fuzz_replay.h"

KOVO_FUZZ_REPLAY(xar, xar_fuzz_one_input)
