// The zip reader's state and the pieces its units share. zip_read.cpp reads
// in one forward pass over the local headers (pipes, tapes, and whenever
// one pass is asked for); zip_read_directory.cpp finds the end record and
// the central directory of a seekable archive and delivers the entries in
// the directory's order; zip_read_data.cpp reads such an entry's data by
// seeking to its local header, through decryption and any of the methods.
#ifndef KOVO_ZIP_READ_PRIVATE_H_INCLUDED
#define KOVO_ZIP_READ_PRIVATE_H_INCLUDED

#include "core/core_detail.h"

#include "kovo.h"
#include "core/core.h"
#include "core/core_raii.h"
#include "core/core_string.h"
#include "formats/zip/zip_crypto.h"
#include "formats/zip/zip_layout.h"
#include "read/read_private.h"

#include <bzlib.h>
#include <iconv.h>
#include <lzma.h>
#include <zlib.h>
#include <zstd.h>
#include <zstd_errors.h>

#include <cstdint>
#include <ctime>
#include <memory>
#include <sys/types.h>

namespace kovo_lib::detail::zip_read {

// Sizes from the archive at or above this cannot be an offset in a file.
inline constexpr uint64_t kMaxSize = uint64_t{1} << 63;
inline constexpr size_t kOutputBufferSize = 65536;

// What the directory says of one entry, checked against the file.
struct cd_entry {
  size_t record = 0;         // offset of its central record in the directory
  uint64_t local_offset = 0; // of its local header, corrected for prepended data
  uint64_t csize = 0;
  uint64_t usize = 0;
  const char *problem = nullptr; // why its data cannot be read, or null
};

// One entry's decompressor: the method's library stream, made on first use
// and reset for later entries of the same method.
struct decoder {
  decoder() = default;
  decoder(const decoder &) = delete;
  decoder &operator=(const decoder &) = delete;
  ~decoder() { end(); }
  void end();

  unsigned method = 0; // of the live stream
  bool live = false;
  z_stream zs = {};
  bz_stream bz = {};
  lzma_stream lz = LZMA_STREAM_INIT;
  ZSTD_DStream *zd = nullptr;
  // The LZMA method's own 9-byte header (version, properties size and the
  // properties), gathered before the raw decoder can be set up.
  unsigned char lzma_header[9] = {};
  size_t lzma_header_have = 0;
};

// The current seekable entry's data state.
struct seek_state {
  bool positioned = false; // the local header has been read
  bool finished = false;   // the data has been delivered or refused
  int final_status = KOVO_EOF;
  char final_message[160] = {};
  bool local_disagrees = false; // the local header's sizes or method differ

  unsigned method = 0; // the real method (AES entries name theirs in 0x9901)
  bool encrypted = false;
  bool decrypting = false; // a passphrase passed the first check
  bool aes = false;
  int aes_version = 0;
  int aes_strength = 0;
  bool check_crc = true;
  uint32_t crc = 0;
  uint32_t dostime = 0;
  unsigned flags = 0;

  int64_t local_data_start = 0; // file offset of the data after the local header
  uint64_t local_in_total = 0;  // the bytes there, any encryption header and MAC included
  int64_t data_start = 0;       // file offset of the entry's data (after any crypto header)
  uint64_t in_remaining = 0;    // compressed (plain or cipher) bytes left to take
  uint64_t in_total = 0;        // compressed bytes the entry's data holds
  uint64_t usize = 0;           // declared uncompressed size
  uint64_t produced = 0;
  unsigned long computed_crc = 0;
  bool decoder_ended = false;

  // Decrypted input not yet decoded.
  std::unique_ptr<unsigned char[]> in_buffer;
  size_t in_have = 0;
  size_t in_next = 0;

  std::unique_ptr<zip_crypto::traditional> traditional;
  std::unique_ptr<zip_crypto::aes> aes_state;
  size_t passphrase_index = 0; // the one in use
};

} // namespace kovo_lib::detail::zip_read

struct zip {
  zip() = default;
  zip(const zip &) = delete;
  zip &operator=(const zip &) = delete;
  ~zip() {
    if (stream_valid) inflateEnd(&stream);
    if (iconv_valid) iconv_close(cd_iconv);
  }

  // ---- one forward pass
  int64_t entry_bytes_remaining = 0;
  int64_t entry_offset = 0;
  int64_t entry_compressed_bytes_read = 0;
  int64_t entry_uncompressed_bytes_read = 0;
  unsigned long entry_crc32 = 0;

  unsigned version = 0;
  unsigned flags = 0;
  unsigned compression = 0;
  const char *compression_name = nullptr;
  time_t mtime = 0;
  time_t ctime = 0;
  time_t atime = 0;
  mode_t mode = 0;
  uid_t uid = 0;
  gid_t gid = 0;
  bool zip64 = false; // the local header had a Zip64 block

  bool decompress_init = false;
  bool end_of_entry = false;
  // A size or CRC mismatch found with the entry's last block, reported by
  // the call after it so that the block itself is still delivered.
  int pending_status = KOVO_OK;
  char pending_message[96] = {};
  // The entry's last stored block lies in the look-ahead: its descriptor is
  // read by the next call, as reading on now would move the block.
  bool descriptor_pending = false;

  unsigned long crc32 = 0;
  int64_t uncompressed_size = 0;
  int64_t compressed_size = 0;

  unsigned filename_length = 0;
  unsigned extra_length = 0;

  std::unique_ptr<unsigned char[]> uncompressed_buffer; // made with the first deflated entry
  z_stream stream = {};
  bool stream_valid = false; // inflateInit2 succeeded: inflateEnd is owed

  kovo_string pathname;
  char format_name[64] = {};

  // ---- options
  bool force_streaming = false;
  char hdrcharset[64] = {}; // empty: code page 437 (or UTF-8 by the flag)
  iconv_t cd_iconv = nullptr;
  bool iconv_valid = false;

  // ---- the central directory of a seekable archive
  bool started = false;  // the first header call chose the way of reading
  bool seekable = false; // entries come from the central directory
  detail::malloc_ptr<unsigned char> directory;
  size_t directory_size = 0;
  detail::array<detail::zip_read::cd_entry> entries;
  size_t next_entry = 0;
  detail::zip_read::cd_entry *current = nullptr;
  kovo_string raw_name; // the current entry's name as the directory stores it
  kovo_string converted;
  std::unique_ptr<unsigned char[]> output; // decoded blocks
  detail::zip_read::decoder dec;
  detail::zip_read::seek_state data;
  char directory_warning[128] = {}; // reported with the first entry
};

namespace kovo_lib::detail::zip_read {

inline struct kovo *base(struct kovo_read *a) { return &a->archive; }
inline zip *zip_of(struct kovo_read *a) { return static_cast<zip *>(a->format->data); }

// A DOS date and time (date in the high half) as the local zone reads it.
time_t dos_time(uint32_t v);

// Copies `n` bytes at file offset `offset` into `out`, leaving the stream
// after them. KOVO_OK; KOVO_EOF when the file ends first; KOVO_FATAL on a
// read error.
int read_at(struct kovo_read *a, int64_t offset, unsigned char *out, size_t n);

// The name a method goes by in messages and the format name.
const char *method_name(unsigned method);

// Whether a seekable source ends in a zip end record (for the bid of an
// archive with data before its first header).
bool has_end_record(struct kovo_read *a);

// Reads the end record and the directory of a seekable archive. KOVO_OK,
// KOVO_EOF when the archive has no end record (one pass is used instead),
// or KOVO_FATAL with a message.
int load_directory(struct kovo_read *a, zip *z);
// The next entry of the directory; KOVO_EOF after the last.
int directory_header(struct kovo_read *a, zip *z, struct kovo_entry *entry);

// The current directory entry's data, read by seeking to its local header.
int seek_read_data(struct kovo_read *a, zip *z, const void **buff, size_t *size, int64_t *offset);
// Sets up the entry's data for reading (local header checks, decryption),
// then reads all of it into `out` (at most `cap` bytes); for symbolic links.
int seek_read_small(struct kovo_read *a, zip *z, kovo_string *out, size_t cap);
// Forgets the current entry's data state.
void seek_reset(zip *z);

} // namespace kovo_lib::detail::zip_read

#endif // KOVO_ZIP_READ_PRIVATE_H_INCLUDED
