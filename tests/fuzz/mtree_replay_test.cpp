// Replays fuzz/seeds/mtree/ through the mtree fuzz driver, which works in
// a scratch directory of its own.
#define LLVMFuzzerTestOneInput mtree_fuzz_one_input
#include "../../fuzz/mtree_fuzzer.cpp"
#undef LLVMFuzzerTestOneInput

#include "lib/fuzz_replay.h"

KOVO_FUZZ_REPLAY(mtree, mtree_fuzz_one_input)
