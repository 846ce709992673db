// Replays the inputs kept for one fuzz target (fuzz/seeds/<target>/: seeds
// made by peer tools and every input that once crashed or hung a target)
// through that target's driver, built with the normal compiler, so the
// suite runs them on every build without libFuzzer.
//
// A test file includes the driver's source with LLVMFuzzerTestOneInput
// renamed, then calls KOVO_FUZZ_REPLAY(target, function).
#ifndef KOVO_TESTS_FUZZ_REPLAY_H_INCLUDED
#define KOVO_TESTS_FUZZ_REPLAY_H_INCLUDED

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <unistd.h>

namespace kovo_fuzz_replay {

inline std::filesystem::path seeds_dir(const std::string &target) {
  // KOVO_TEST_DATA is <source>/tests/data; the kept inputs sit in
  // <source>/fuzz/seeds. The fixture directory need not exist.
  return std::filesystem::path(KOVO_TEST_DATA).parent_path().parent_path() / "fuzz" / "seeds" / target;
}

inline void replay(const std::string &target, int (*one_input)(const uint8_t *, size_t)) {
  const std::filesystem::path dir = seeds_dir(target);
  ASSERT_TRUE(std::filesystem::is_directory(dir)) << "no inputs kept for " << target << " in " << dir;
  std::vector<std::filesystem::path> files;
  for (const auto &e : std::filesystem::directory_iterator(dir))
    if (e.is_regular_file()) files.push_back(e.path());
  std::sort(files.begin(), files.end());
  ASSERT_FALSE(files.empty()) << dir << " is empty";
  const std::filesystem::path cwd = std::filesystem::current_path();
  for (const auto &f : files) {
    SCOPED_TRACE(f.string());
    std::ifstream in(f, std::ios::binary);
    ASSERT_TRUE(in) << "cannot read " << f;
    const std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // Drivers may copy the input; hand over an exact-size heap copy so that
    // reads past its end show under the sanitizers as they do in libFuzzer.
    std::vector<uint8_t> data(bytes.begin(), bytes.end());
    EXPECT_EQ(0, one_input(data.data(), data.size()));
  }
  // A driver may work in a scratch directory of its own.
  std::filesystem::current_path(cwd);
}

}  // namespace kovo_fuzz_replay

#define KOVO_FUZZ_REPLAY(target, fn) \
  TEST(FuzzReplay, target) { kovo_fuzz_replay::replay(#target, fn); }

#endif
