// Replays fuzz/seeds/acl/ through the acl fuzz driver.
#define LLVMFuzzerTestOneInput acl_fuzz_one_input
#include "../../fuzz/acl_fuzzer.cpp"
#undef LLVMFuzzerTestOneInput

#include "lib/fuzz_replay.h"

KOVO_FUZZ_REPLAY(acl, acl_fuzz_one_input)
