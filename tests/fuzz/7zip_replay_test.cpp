// Replays fuzz/seeds/7zip/ through the 7z fuzz driver.
#define LLVMFuzzerTestOneInput sevenzip_fuzz_one_input
#include "../../fuzz/7zip_fuzzer.cpp"
#undef LLVMFuzzerTestOneInput

#include "lib/fuzz_replay.h"

KOVO_FUZZ_REPLAY(7zip, sevenzip_fuzz_one_input)
