// --limit=NAME=VALUE of the front ends.
#include "limit.h"

#include "err.h"
#include "kovo.h"

#include <cstring>

void kofe_limit_add(std::string *options, const char *arg) {
  // A lower-case name and a short value of letters and digits: nothing
  // the option text would split or take for another module.
  const char *eq = std::strchr(arg, '=');
  bool ok = eq != nullptr && eq != arg && eq[1] != '\0' && std::strlen(eq + 1) < 32;
  for (const char *p = arg; ok && *p != '\0'; ++p) {
    const bool name_char = (*p >= 'a' && *p <= 'z') || *p == '-';
    const bool value_char = (*p >= '0' && *p <= '9') || (*p >= 'a' && *p <= 'z') || (*p >= 'A' && *p <= 'Z');
    ok = p < eq ? name_char : p == eq || value_char;
  }
  if (!ok) kofe_errc(1, 0, "Invalid --limit '%s': NAME=VALUE expected", arg);
  std::string option = "read:limit-";
  option += arg;
  // The reader's own parser judges the name and the value.
  struct kovo *const probe = kovo_read_new();
  if (probe == nullptr) kofe_out_of_memory();
  const int r = kovo_read_set_options(probe, option.c_str());
  if (r != KOVO_OK) {
    const std::string why = kofe_error_text(probe);
    kovo_read_finish(probe);
    kofe_errc(1, 0, "Invalid --limit '%s': %s", arg, why.c_str());
  }
  kovo_read_finish(probe);
  if (!options->empty()) *options += ',';
  *options += option;
}

void kofe_limit_apply(struct kovo *a, const std::string &options) {
  if (options.empty()) return;
  if (kovo_read_set_options(a, options.c_str()) != KOVO_OK) kofe_errc(1, 0, "%s", kofe_error_text(a));
}
