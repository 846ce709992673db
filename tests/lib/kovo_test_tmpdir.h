// A scratch directory for one test, removed with everything in it when the
// test ends.
#ifndef KOVO_TEST_TMPDIR_H_INCLUDED
#define KOVO_TEST_TMPDIR_H_INCLUDED

#include "lib/kovo_test_tmppath.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

namespace kovo_test {

class TempDir {
 public:
  TempDir() {
    std::string tmpl = temp_path("kovo-test-XXXXXX");
    // mkdtemp replaces the X characters in place, so it needs the writable buffer of tmpl; on
    // failure path_ stays empty.
    if (mkdtemp(tmpl.data()) != nullptr) path_ = tmpl;
  }
  ~TempDir() {
    std::error_code ec;
    // An empty path_ means no directory was made. The error_code overload returns filesystem
    // errors instead of throwing them out of a destructor.
    if (!path_.empty()) std::filesystem::remove_all(path_, ec);
  }
  // A copy would remove the same directory while the original still uses it.
  TempDir(const TempDir &) = delete;
  TempDir &operator=(const TempDir &) = delete;

  const std::string &path() const { return path_; }
  std::string file(const std::string &name) const { return path_ + "/" + name; }
  std::string write(const std::string &name, const std::string &bytes) const {
    const std::string p = file(name);
    // The temporary stream is closed at the end of this statement, before the path is returned.
    std::ofstream(p, std::ios::binary) << bytes;
    return p;
  }

 private:
  std::string path_;
};

inline std::string read_file(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

} // namespace kovo_test

#endif // KOVO_TEST_TMPDIR_H_INCLUDED
