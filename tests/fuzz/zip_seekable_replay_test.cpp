// Replays fuzz/seeds/zip_seekable/ through the seekable zip fuzz driver.
#define LLVMFuzzerTestOneInput zip_seekable_fuzz_one_input
#include "../../fuzz/zip_seekable_fuzzer.cpp"
#undef LLVMFuzzerTestOneInput

#include "lib/fuzz_replay.h"

KOVO_FUZZ_REPLAY(zip_seekable, zip_seekable_fuzz_one_input)
