// Replays fuzz/seeds/zip/ through the zip fuzz driver.
#define LLVMFuzzerTestOneInput zip_fuzz_one_input
#include "../../fuzz/zip_fuzzer.cpp"
#undef LLVMFuzzerTestOneInput

#include "lib/fuzz_replay.h"

KOVO_FUZZ_REPLAY(zip, zip_fuzz_one_input)
