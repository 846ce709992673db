// The words of mtree's "type" keyword, shared by the reader and the writer
// so that every type written reads back as the same type.
#ifndef KOVO_MTREE_KEYWORDS_H_INCLUDED
#define KOVO_MTREE_KEYWORDS_H_INCLUDED

#include <string_view>

#include "kovo.h"

namespace kovo_lib::detail::mtree_keywords {

struct type_word {
  std::string_view word;
  unsigned type; // KOVO_FILETYPE_*
};

inline constexpr type_word kTypeWords[] = {
    {"block", KOVO_FILETYPE_BLK},   {"char", KOVO_FILETYPE_CHR}, {"dir", KOVO_FILETYPE_DIR},
    {"fifo", KOVO_FILETYPE_FIFO},   {"file", KOVO_FILETYPE_REG}, {"link", KOVO_FILETYPE_LNK},
    {"socket", KOVO_FILETYPE_SOCK},
};

// The word for `type`; a type without a word of its own is a file.
constexpr const char *word_of(unsigned type) {
  for (const type_word &t : kTypeWords)
    if (t.type == type) return t.word.data();
  return "file";
}

} // namespace kovo_lib::detail::mtree_keywords

#endif // KOVO_MTREE_KEYWORDS_H_INCLUDED
