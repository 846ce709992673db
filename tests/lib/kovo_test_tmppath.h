// Where tests make their scratch files: the temporary directory ($TMPDIR,
// else /tmp), so that a run given a fresh one can see what was left behind.
#ifndef KOVO_TEST_TMPPATH_H_INCLUDED
#define KOVO_TEST_TMPPATH_H_INCLUDED

#include <cstdlib>
#include <string>

namespace kovo_test {

// `name` in the temporary directory: a template for mkdtemp or mkstemp.
inline std::string temp_path(const char *name) {
  const char *t = std::getenv("TMPDIR");
  return std::string(t != nullptr && *t != '\0' ? t : "/tmp") + "/" + name;
}

} // namespace kovo_test

#endif // KOVO_TEST_TMPPATH_H_INCLUDED
