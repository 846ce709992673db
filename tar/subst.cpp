// -s substitution rules in the style of pax: a delimiter, a POSIX basic
// regular expression, a replacement and flags, as in ,^old,new,gp.
//
// Rules apply in command-line order. Each rule matches once; "g" does not
// repeat it but lets the following rules go on with the rest of the text
// after its match. In the replacement "~" is the whole match and \1 to \9
// the parenthesised sub-expressions. Rules marked "s" also apply to link
// targets; the others never change them.
#include "ktape.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <regex.h>

#include "err.h"

struct subst_rule {
  struct subst_rule *next;
  regex_t re;
  char *result;
  unsigned int global : 1, print : 1, symlink : 1;
};

struct substitution {
  struct subst_rule *first_rule, *last_rule;
};

static constexpr size_t kRegexErrorMax = 80;
static constexpr size_t kMatchSlots = 10;

[[noreturn]] static void out_of_memory() {
  kofe_errc(1, errno, "Out of memory");
}

void add_substitution(struct ktape *ktape, const char *rule_text) {
  if (ktape->substitution == nullptr) {
    ktape->substitution =
        static_cast<struct substitution *>(std::calloc(1, sizeof(struct substitution)));
    if (ktape->substitution == nullptr)
      out_of_memory();
  }
  if (*rule_text == '\0')
    kofe_errc(1, 0, "Empty replacement string");

  // The first character delimits; there is no way to quote it.
  const char delim = *rule_text;
  const char *const pattern = rule_text + 1;
  const char *const pattern_end = std::strchr(pattern, delim);
  if (pattern_end == nullptr)
    kofe_errc(1, 0, "Invalid replacement string");
  const char *const replacement = pattern_end + 1;
  const char *const replacement_end = std::strchr(replacement, delim);

  auto *rule = static_cast<struct subst_rule *>(std::calloc(1, sizeof(struct subst_rule)));
  if (rule == nullptr)
    out_of_memory();

  char *const re_text = strndup(pattern, static_cast<size_t>(pattern_end - pattern));
  if (re_text == nullptr)
    out_of_memory();
  const int r = regcomp(&rule->re, re_text, 0);
  std::free(re_text);
  if (r != 0) {
    char msg[kRegexErrorMax + 1];
    regerror(r, &rule->re, msg, sizeof(msg));
    kofe_errc(1, 0, "Invalid regular expression: %s", msg);
  }

  if (replacement_end == nullptr)
    kofe_errc(1, 0, "Invalid replacement string");
  rule->result = strndup(replacement, static_cast<size_t>(replacement_end - replacement));
  if (rule->result == nullptr)
    out_of_memory();

  for (const char *f = replacement_end + 1; *f != '\0'; ++f) {
    switch (*f) {
    case 'g':
    case 'G':
      rule->global = 1;
      break;
    case 'p':
    case 'P':
      rule->print = 1;
      break;
    case 's':
    case 'S':
      rule->symlink = 1;
      break;
    default:
      kofe_errc(1, 0, "Invalid replacement flag %c", *f);
    }
  }

  struct substitution *const subst = ktape->substitution;
  if (subst->last_rule == nullptr)
    subst->first_rule = rule;
  else
    subst->last_rule->next = rule;
  subst->last_rule = rule;
}

// Appends the first `len` bytes of `append` to the heap text `*str`
// (which may be null), growing it to fit.
static void realloc_strncat(char **str, const char *append, size_t len) {
  const size_t old_len = *str == nullptr ? 0 : std::strlen(*str);
  auto *const grown = static_cast<char *>(std::realloc(*str, old_len + len + 1));
  if (grown == nullptr)
    out_of_memory();
  std::memcpy(grown + old_len, append, len);
  grown[old_len + len] = '\0';
  *str = grown;
}

static void realloc_strcat(char **str, const char *append) {
  realloc_strncat(str, append, std::strlen(append));
}

int apply_substitution(struct ktape *ktape, const char *name, char **result, int symlink_only) {
  *result = nullptr;
  if (ktape->substitution == nullptr)
    return 0;

  const char *const path = name;
  bool got_match = false;
  bool print_match = false;
  for (const struct subst_rule *rule = ktape->substitution->first_rule; rule != nullptr;
       rule = rule->next) {
    if (symlink_only && !rule->symlink)
      continue;
    regmatch_t matches[kMatchSlots];
    if (regexec(&rule->re, name, kMatchSlots, matches, 0) != 0)
      continue;

    got_match = true;
    print_match |= rule->print != 0;
    realloc_strncat(result, name, static_cast<size_t>(matches[0].rm_so));

    const char *p = rule->result;
    for (;;) {
      const size_t run = std::strcspn(p, "~\\");
      realloc_strncat(result, p, run);
      p += run;
      if (*p == '\0')
        break;
      if (*p == '~') {
        realloc_strncat(result, name + matches[0].rm_so,
                        static_cast<size_t>(matches[0].rm_eo - matches[0].rm_so));
        ++p;
        continue;
      }
      // A backslash.
      const char next = p[1];
      if (next >= '1' && next <= '9') {
        const size_t n = static_cast<size_t>(next - '0');
        if (n > rule->re.re_nsub) {
          std::free(*result);
          *result = nullptr;
          return -1;
        }
        // A sub-expression that took no part in the match adds nothing.
        if (matches[n].rm_so != -1)
          realloc_strncat(result, name + matches[n].rm_so,
                          static_cast<size_t>(matches[n].rm_eo - matches[n].rm_so));
        p += 2;
      } else if (next == '~' || next == '\\') {
        realloc_strncat(result, p + 1, 1);
        p += 2;
      } else if (next == '\0') {
        realloc_strncat(result, p, 1);
        p += 1;
      } else {
        realloc_strncat(result, p, 2);
        p += 2;
      }
    }

    name += matches[0].rm_eo;
    if (!rule->global)
      break;
  }

  if (got_match)
    realloc_strcat(result, name);
  if (print_match)
    std::fprintf(stderr, "%s >> %s\n", path, *result);
  return got_match ? 1 : 0;
}

void cleanup_substitution(struct ktape *ktape) {
  struct substitution *const subst = ktape->substitution;
  if (subst == nullptr)
    return;
  for (struct subst_rule *rule = subst->first_rule; rule != nullptr;) {
    struct subst_rule *const next = rule->next;
    regfree(&rule->re);
    std::free(rule->result);
    std::free(rule);
    rule = next;
  }
  std::free(subst);
  ktape->substitution = nullptr;
}
