// Replays fuzz/seeds/tar/ through the tar fuzz driver.
#define LLVMFuzzerTestOneInput tar_fuzz_one_input
#include "../../fuzz/tar_fuzzer.cpp"
#undef LLVMFuzzerTestOneInput

#include "lib/fuzz_replay.h"

KOVO_FUZZ_REPLAY(tar, tar_fuzz_one_input)
