// lzip and lzop read filters: the data goes through the programs, which
// are chosen by the magic bytes at the start of the stream ("LZIP" and
// lzop's "\x89LZO\0\r\n\x1a\n").
#include "core/core.h"
#include "kovo.h"

#include <cstddef>

static constexpr char kLzipMagic[] = {'L', 'Z', 'I', 'P'};
static constexpr char kLzopMagic[] = {'\x89', 'L', 'Z', 'O', '\0', '\r', '\n', '\x1a', '\n'};

extern "C" int kovo_read_support_compression_lzip(struct kovo *a) {
  detail::check_magic(a, KOVO_READ_MAGIC, KOVO_STATE_NEW, "kovo_read_support_compression_lzip");
  return kovo_read_support_compression_program_signature(a, "lzip -d", kLzipMagic, sizeof(kLzipMagic));
}

extern "C" int kovo_read_support_compression_lzop(struct kovo *a) {
  detail::check_magic(a, KOVO_READ_MAGIC, KOVO_STATE_NEW, "kovo_read_support_compression_lzop");
  return kovo_read_support_compression_program_signature(a, "lzop -d", kLzopMagic, sizeof(kLzopMagic));
}
