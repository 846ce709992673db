// Replays fuzz/seeds/write_disk/ through the write_disk fuzz driver.
#define LLVMFuzzerTestOneInput write_disk_fuzz_one_input
#include "../../fuzz/write_disk_fuzzer.cpp"
#undef LLVMFuzzerTestOneInput

#include "lib/fuzz_replay.h"

KOVO_FUZZ_REPLAY(write_disk, write_disk_fuzz_one_input)
