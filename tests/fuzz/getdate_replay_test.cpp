// Replays fuzz/seeds/getdate/ through the getdate fuzz driver.
#define LLVMFuzzerTestOneInput getdate_fuzz_one_input
#include "../../fuzz/getdate_fuzzer.cpp"
#undef LLVMFuzzerTestOneInput

#include "lib/fuzz_replay.h"

KOVO_FUZZ_REPLAY(getdate, getdate_fuzz_one_input)
