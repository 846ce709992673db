// Replays fuzz/seeds/cpio/ through the cpio fuzz driver.
#define LLVMFuzzerTestOneInput cpio_fuzz_one_input
#include "../../fuzz/cpio_fuzzer.cpp"
#undef LLVMFuzzerTestOneInput

#include "lib/fuzz_replay.h"

KOVO_FUZZ_REPLAY(cpio, cpio_fuzz_one_input)
