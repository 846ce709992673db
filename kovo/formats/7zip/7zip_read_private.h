// The 7z reader's shared state: the archive's parsed header (pack streams,
// folders and their coders, files) and the decoding chain of one folder.
//
// A folder is a small graph: each coder takes one or more input streams and
// gives one output; bind pairs tie an input of one coder to the output of
// another, the remaining inputs are pack streams stored in the archive, and
// the one output no pair binds is the folder's data. The chain is built as a
// tree of pull streams from that output down to the pack streams, so a
// folder is decoded in order without ever being held whole.
#ifndef KOVO_7ZIP_READ_PRIVATE_H_INCLUDED
#define KOVO_7ZIP_READ_PRIVATE_H_INCLUDED

#include "kovo.h"
#include "core/core.h"
#include "core/core_raii.h"
#include "core/core_string.h"
#include "read/read_private.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <sys/types.h>

namespace kovo_lib::detail::sevenzip {

// Limits on what one folder may hold; 7-Zip itself writes at most four
// coders and four pack streams.
inline constexpr uint32_t kMaxCoders = 32;
inline constexpr uint32_t kMaxCoderStreams = 32;
inline constexpr size_t kMaxPropsSize = 1024;
// The largest symbolic link target taken from entry data.
inline constexpr uint64_t kMaxLinkTarget = 65536;
inline constexpr uint64_t kDefaultLimit = uint64_t{1} << 30;

struct coder {
  uint64_t method = 0;
  uint32_t num_in = 1;
  uint32_t num_out = 1;
  uint32_t first_in = 0;   // global index of the coder's first input in the folder
  uint32_t first_out = 0;  // and of its first output
  size_t props_offset = 0; // into archive::props
  size_t props_size = 0;
};

struct bind_pair {
  uint32_t in_index = 0;
  uint32_t out_index = 0;
};

struct folder {
  uint32_t first_coder = 0, num_coders = 0;
  uint32_t first_bind = 0, num_binds = 0;
  uint32_t first_packed = 0, num_packed = 0; // into archive::packed (input indices)
  uint32_t num_in = 0, num_out = 0;
  uint64_t first_pack_stream = 0; // into archive::pack_sizes
  uint64_t first_unpack = 0;      // into archive::unpack_sizes, num_out of them
  uint32_t main_out = 0;          // the output no bind pair takes
  uint32_t crc = 0;
  bool crc_defined = false;
  uint64_t num_substreams = 1;
  uint64_t first_file = 0; // into archive::files, the first one with data here
  bool encrypted = false;
  const char *unsupported = nullptr; // name of a method this build cannot decode
};

struct file {
  size_t name_offset = 0; // into archive::names, UTF-8, NUL-terminated
  uint64_t size = 0;
  uint64_t folder_offset = 0; // where the data starts in the folder's output
  uint64_t folder = UINT64_MAX;
  uint32_t crc = 0;
  uint32_t attrib = 0;
  int64_t times[3] = {0, 0, 0}; // creation, access, modification: Windows ticks
  bool time_defined[3] = {false, false, false};
  bool crc_defined = false;
  bool has_stream = true;
  bool empty_file = false;
  bool anti = false;
  bool attrib_defined = false;
};

// A parsed streams info (the main one, or the encoded header's).
struct streams {
  uint64_t pack_pos = 0;
  array<uint64_t> pack_sizes;
  array<uint64_t> pack_offsets; // from the end of the signature header
  array<folder> folders;
  array<coder> coders;
  array<bind_pair> binds;
  array<uint32_t> packed;
  array<uint64_t> unpack_sizes;
  // Substreams: sizes, CRCs, in folder order.
  array<uint64_t> sub_sizes;
  array<uint32_t> sub_crcs;
  array<unsigned char> sub_crc_defined;
  array<unsigned char> props;
};

// What the reader knows of the source: seekable through the reader, or a
// spool file the pipe was copied to.
struct input {
  struct kovo_read *a = nullptr;
  unique_fd spool;
  int64_t position = -1; // where the reader's stream stands; -1: unknown
  int64_t size = -1;     // bytes in the source
  // Reads up to `n` bytes at `offset`; 0 at the end, negative on error with
  // the message set.
  ssize_t read_at(int64_t offset, void *buf, size_t n);
};

// A pull stream: each read gives some bytes, 0 at the end, negative on
// error with the message set on the reader.
class stream {
 public:
  stream() = default;
  stream(const stream &) = delete;
  stream &operator=(const stream &) = delete;
  virtual ~stream() = default;
  virtual ssize_t read(unsigned char *buf, size_t n) = 0;
};

// The last AES key derived, so that the folders of an archive that share a
// salt and a passphrase cost one derivation. Wiped when it goes.
struct key_cache {
  bool valid = false;
  unsigned char salt[16] = {};
  size_t salt_size = 0;
  unsigned cycles = 0;
  kovo_string passphrase;
  unsigned char key[32] = {};
  key_cache() = default;
  key_cache(const key_cache &) = delete;
  key_cache &operator=(const key_cache &) = delete;
  ~key_cache();
};

// Options and the passphrase to use while decoding.
struct decode_options {
  uint64_t memlimit = kDefaultLimit;
  const char *passphrase = nullptr; // null: none given
  key_cache *keys = nullptr;        // null: derive every time
};

// PPMd variant H with 7z's range coder. `next` gives the coded bytes, -1 at
// the end and -2 on error.
struct ppmd7;
struct ppmd7_deleter {
  void operator()(ppmd7 *p) const;
};
// Null when memory runs out. `order` is 2-64; `memory` the arena's bytes.
std::unique_ptr<ppmd7, ppmd7_deleter> ppmd7_create(unsigned order, uint32_t memory);
// False when the stream does not start as 7z's PPMd does.
bool ppmd7_start(ppmd7 *p, int (*next)(void *), void *arg);
// The next byte, -1 at an end mark, -2 for corrupt data, -3 when `next`
// failed.
int ppmd7_decode(ppmd7 *p);

// Builds the decoding chain of folder `fi` of `s`. Null with the message
// set on failure (a method this build lacks, memory past the limit, a
// broken graph, no passphrase for encrypted data).
std::unique_ptr<stream> open_folder(struct kovo_read *a, input *in, const streams &s, uint64_t fi,
                                    const decode_options &opt);

// The method's name, for messages and listings.
const char *method_name(uint64_t method);
// True when this build decodes the method.
bool method_supported(uint64_t method);

// Decodes a whole folder into `out`, for encoded headers; its size is at
// most `limit`. KOVO_OK, or KOVO_FATAL with the message set.
int decode_folder_to_memory(struct kovo_read *a, input *in, const streams &s, uint64_t fi,
                            const decode_options &opt, uint64_t limit, array<unsigned char> *out);

// Parsing. `p`..`end` hold a whole header (after decoding). The streams
// info of an encoded header, or the main one and the files.
// What they allocate is bounded by `memlimit` bytes.
int parse_streams_info(struct kovo_read *a, const unsigned char **p, const unsigned char *end, streams *s,
                       uint64_t memlimit);
struct header {
  streams main;
  array<file> files;
  array<char> names;
};
int parse_header(struct kovo_read *a, const unsigned char *p, const unsigned char *end, header *h,
                 uint64_t memlimit);

// Lays out pack stream offsets and checks them against the `data_end` of
// the source (the offset of the next header, from byte 32).
int place_pack_streams(struct kovo_read *a, streams *s, uint64_t data_end);

} // namespace kovo_lib::detail::sevenzip

#endif // KOVO_7ZIP_READ_PRIVATE_H_INCLUDED
