// libFuzzer target for -s substitution rules. The input is up to four rules
// separated by newlines, a NUL, and then names separated by NULs that the
// rules are applied to (as paths and as link targets). A rule the parser
// would refuse ends the process in ktape, so such input is dropped here
// first; so are back-references inside a pattern (the C library's matcher
// is exponential on them, which is not ours to fuzz) and the "p" flag
// (it prints).

#include "ktape.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <regex.h>
#include <string>
#include <string_view>
#include <vector>

static bool acceptable_rule(std::string_view rule) {
  if (rule.empty() || rule.size() > 128) return false;
  const char delim = rule[0];
  const size_t p_end = rule.find(delim, 1);
  if (p_end == std::string_view::npos) return false;
  const size_t r_end = rule.find(delim, p_end + 1);
  if (r_end == std::string_view::npos) return false;
  for (const char f : rule.substr(r_end + 1))
    if (std::strchr("gGsS", f) == nullptr || f == '\0') return false;
  const std::string pattern(rule.substr(1, p_end - 1));
  for (size_t i = 0; i + 1 < pattern.size(); ++i)
    if (pattern[i] == '\\' && pattern[i + 1] >= '1' && pattern[i + 1] <= '9') return false;
  regex_t re;
  if (regcomp(&re, pattern.c_str(), 0) != 0) return false;
  regfree(&re);
  return true;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  const std::string_view in(reinterpret_cast<const char *>(data), size);
  const size_t rules_end = std::min(in.find('\0'), in.size());
  std::vector<std::string> rules;
  for (std::string_view r = in.substr(0, rules_end); !r.empty() || rules.empty();) {
    const size_t nl = std::min(r.find('\n'), r.size());
    rules.emplace_back(r.substr(0, nl));
    if (!acceptable_rule(rules.back()) || rules.size() > 4) return 0;
    if (nl == r.size()) break;
    r.remove_prefix(nl + 1);
  }
  struct ktape ktape {};
  for (const std::string &r : rules) add_substitution(&ktape, r.c_str());
  std::string_view names = rules_end < in.size() ? in.substr(rules_end + 1) : std::string_view{};
  for (int n = 0; n < 16; ++n) {
    const size_t end = std::min(names.find('\0'), names.size());
    const std::string name(names.substr(0, end));
    if (name.size() > 4096) break;
    for (const int symlink_only : {0, 1}) {
      char *result = nullptr;
      const int r = apply_substitution(&ktape, name.c_str(), &result, symlink_only);
      if (r != 1 && result != nullptr) __builtin_trap();  // only a match hands out text
      std::free(result);
    }
    if (end == names.size()) break;
    names.remove_prefix(end + 1);
  }
  cleanup_substitution(&ktape);
  return 0;
}
