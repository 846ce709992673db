// Replays fuzz/seeds/iso9660/ through the ISO9660 fuzz driver.
#define LLVMFuzzerTestOneInput iso9660_fuzz_one_input
#include "../../fuzz/iso9660_fuzzer.cpp"
#undef LLVMFuzzerTestOneInput

#include "lib/fuzz_replay.h"

KOVO_FUZZ_REPLAY(iso9660, iso9660_fuzz_one_input)
