// zip reader, an entry's data in a seekable archive: the local header is
// checked against the directory (a name that differs refuses the entry;
// sizes that differ are a warning and the directory's are used), then the
// data is decrypted (traditional PKWARE or WinZip AES, each passphrase
// tried in turn) and decoded: stored, deflate, bzip2, LZMA, zstd or xz.
// The compressed bytes taken are the directory's count, and decoding stops
// with an error where the output would pass the declared size.
//
// The zip LZMA method starts with its own header: a 2-byte version, a
// 2-byte properties size (5) and the properties (lc/lp/pb byte and the
// dictionary size), then raw LZMA1 data, with or without an end marker.

#include "formats/zip/zip_read_private.h"

#include "core/core_endian.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace zl = detail::zip_layout;
namespace zr = detail::zip_read;
namespace zc = detail::zip_crypto;
using zr::base;

namespace {

constexpr unsigned kMethodBzip2 = 12;
constexpr unsigned kMethodLzma = 14;
constexpr unsigned kMethodZstd = 93;
constexpr unsigned kMethodXz = 95;
constexpr size_t kLzmaHeaderSize = 9;
// The most memory an xz or LZMA stream may make its decoder take.
constexpr uint64_t kLzmaMemlimit = (uint64_t{1} << 28) + (uint64_t{1} << 22);

// Ends the entry's data with `status` and a message for the caller.
int fail(struct kovo_read *a, zip *z, int status, const char *fmt, const char *name) {
  z->data.finished = true;
  z->data.final_status = KOVO_EOF;
  if (z->data.decrypting && status == KOVO_FAILED) {
    // Data that does not decode after a passphrase passed the one- or
    // two-byte check was most likely decrypted with the wrong one.
    kovo_set_error(base(a), KOVO_ERRNO_FILE_FORMAT, "%s: Incorrect passphrase or damaged data", name);
    return status;
  }
  kovo_set_error(base(a), KOVO_ERRNO_FILE_FORMAT, fmt, name);
  return status;
}

using zr::read_at;

const char *name_of(zip *z) { return z->converted.c_str(); }

// Whether passphrase `p` passes the entry's first check, leaving the
// cipher state at the ciphertext when it does: the traditional header's
// last byte, or AES's verifier.
bool passes(zip *z, const char *p, const unsigned char *header, unsigned char check, bool *oom) {
  zr::seek_state &s = z->data;
  if (!s.aes) {
    unsigned char copy[zc::kTraditionalHeaderSize];
    std::memcpy(copy, header, sizeof copy);
    s.traditional->init(p);
    return s.traditional->check_header(copy, check);
  }
  const size_t salt = zc::aes_salt_size(s.aes_strength);
  s.aes_state = detail::make_unique_nothrow<zc::aes>();
  unsigned char verifier[zc::kAesVerifierSize];
  if (s.aes_state == nullptr || !s.aes_state->init(s.aes_strength, p, header, verifier)) {
    *oom = true;
    return false;
  }
  return std::memcmp(verifier, header + salt, sizeof verifier) == 0;
}

// Sets up decryption from the first passphrase, from the `first`th on,
// that passes the entry's first check; *more tells whether a later one of
// those known already passes it too (the check is one byte, or two: only
// the end of the data can then tell them apart). The stream is left at
// the ciphertext.
int setup_crypto(struct kovo_read *a, zip *z, uint32_t local_time, size_t first, bool *more) {
  zr::seek_state &s = z->data;
  *more = false;
  s.data_start = s.local_data_start;
  s.in_total = s.local_in_total;
  const size_t header_size =
      s.aes ? zc::aes_salt_size(s.aes_strength) + zc::kAesVerifierSize : zc::kTraditionalHeaderSize;
  if (s.aes && zc::aes_salt_size(s.aes_strength) == 0)
    return fail(a, z, KOVO_FAILED, "ZIP AES entry \"%s\" has an unknown key strength", name_of(z));
  if (s.in_total < (s.aes ? zc::aes_overhead(s.aes_strength) : header_size))
    return fail(a, z, KOVO_FAILED, "ZIP encrypted entry \"%s\" is too short", name_of(z));
  unsigned char header[16 + zc::kAesVerifierSize];
  if (const int r = read_at(a, s.data_start, header, header_size); r != KOVO_OK)
    return r == KOVO_FATAL ? r : fail(a, z, KOVO_FAILED, "Truncated ZIP file data of \"%s\"", name_of(z));
  // With the sizes after the data the check byte comes from the time.
  const unsigned char check = (s.flags & zl::kFlagLengthAtEnd) != 0
                                  ? static_cast<unsigned char>(local_time >> 8)
                                  : static_cast<unsigned char>(s.crc >> 24);
  if (!s.aes) {
    s.traditional = detail::make_unique_nothrow<zc::traditional>();
    if (s.traditional == nullptr) return detail::out_of_memory(base(a));
  }
  bool oom = false;
  size_t chosen = first;
  for (;; ++chosen) {
    errno = 0;
    const char *p = detail::read_passphrase(a, chosen);
    if (p == nullptr) {
      if (errno == ENOMEM) return detail::out_of_memory(base(a));
      if (chosen == 0) return fail(a, z, KOVO_WARN, "%s: Encrypted file is unsupported", name_of(z));
      return fail(a, z, KOVO_FAILED, "%s: Incorrect passphrase", name_of(z));
    }
    if (passes(z, p, header, check, &oom)) break;
    if (oom) return detail::out_of_memory(base(a));
  }
  s.passphrase_index = chosen;
  // Only the passphrases at hand are looked at: a callback is asked for
  // more only when these are used up.
  for (size_t i = chosen + 1; i < a->passphrases.size() && !*more; ++i) {
    const char *p = a->passphrases[i].c_str();
    if (!s.aes) {
      zc::traditional t;
      unsigned char copy[zc::kTraditionalHeaderSize];
      std::memcpy(copy, header, sizeof copy);
      t.init(p);
      *more = t.check_header(copy, check);
    } else {
      zc::aes t;
      unsigned char verifier[zc::kAesVerifierSize];
      if (!t.init(s.aes_strength, p, header, verifier)) return detail::out_of_memory(base(a));
      *more = std::memcmp(verifier, header + zc::aes_salt_size(s.aes_strength), sizeof verifier) == 0;
    }
  }
  if (s.aes) {
    s.in_total -= zc::aes_overhead(s.aes_strength);
  } else {
    s.in_total -= zc::kTraditionalHeaderSize;
  }
  s.data_start += static_cast<int64_t>(header_size);
  if (s.in_buffer == nullptr) {
    s.in_buffer.reset(new (std::nothrow) unsigned char[zr::kOutputBufferSize]);
    if (s.in_buffer == nullptr) return detail::out_of_memory(base(a));
  }
  return KOVO_OK;
}

int decoder_init(struct kovo_read *a, zip *z, unsigned method) {
  zr::decoder &d = z->dec;
  if (d.live && d.method == method && method == zl::kMethodDeflate) {
    if (inflateReset(&d.zs) == Z_OK) return KOVO_OK;
  }
  d.end();
  d.method = method;
  d.lzma_header_have = 0;
  // Ending a stream whose set-up failed is harmless in each library, and
  // frees what a failed set-up may have left.
  d.live = true;
  switch (method) {
  case zl::kMethodDeflate: {
    const int r = inflateInit2(&d.zs, -15);
    if (r == Z_MEM_ERROR) return detail::out_of_memory(base(a));
    if (r != Z_OK)
      return fail(a, z, KOVO_FAILED, "Can't initialize ZIP decompression for \"%s\"", name_of(z));
    break;
  }
  case kMethodBzip2: {
    const int r = BZ2_bzDecompressInit(&d.bz, 0, 0);
    if (r == BZ_MEM_ERROR) return detail::out_of_memory(base(a));
    if (r != BZ_OK)
      return fail(a, z, KOVO_FAILED, "Can't initialize ZIP decompression for \"%s\"", name_of(z));
    break;
  }
  case kMethodXz: {
    const lzma_ret r = lzma_stream_decoder(&d.lz, detail::read_memory_bound(a, kLzmaMemlimit), 0);
    if (r == LZMA_MEM_ERROR) return detail::out_of_memory(base(a));
    if (r != LZMA_OK)
      return fail(a, z, KOVO_FAILED, "Can't initialize ZIP decompression for \"%s\"", name_of(z));
    break;
  }
  case kMethodLzma:
    break; // set up once its header is in
  case kMethodZstd:
    d.zd = ZSTD_createDStream();
    if (d.zd == nullptr) return detail::out_of_memory(base(a));
    if (ZSTD_isError(ZSTD_initDStream(d.zd))) return detail::out_of_memory(base(a));
    // Under a memory limit the window may be no larger than the limit.
    if (const int64_t limit = detail::read_limit(a, KOVO_LIMIT_MEMORY); limit >= 0) {
      int log = 10; // the smallest window zstd has
      while (log < 31 && (int64_t{1} << (log + 1)) <= limit) ++log;
      ZSTD_DCtx_setParameter(d.zd, ZSTD_d_windowLogMax, log);
    }
    break;
  default:
    d.live = false;
    return KOVO_FAILED;
  }
  return KOVO_OK;
}

// The LZMA method's raw decoder, from its 9-byte header.
int lzma_setup(struct kovo_read *a, zip *z) {
  zr::decoder &d = z->dec;
  const unsigned char *h = d.lzma_header;
  const unsigned props = h[4];
  if (detail::le16dec(h + 2) != 5 || props > (4 * 5 + 4) * 9 + 8 || props % 9 + (props / 9) % 5 > 4)
    return fail(a, z, KOVO_FAILED, "ZIP LZMA header of \"%s\" is not valid", name_of(z));
  lzma_options_lzma opt{};
  const uint32_t dict = detail::le32dec(h + 5);
  opt.dict_size = dict < LZMA_DICT_SIZE_MIN ? LZMA_DICT_SIZE_MIN : dict;
  opt.lc = props % 9;
  opt.lp = (props / 9) % 5;
  opt.pb = props / 45;
  const lzma_filter filters[2] = {{LZMA_FILTER_LZMA1, &opt}, {LZMA_VLI_UNKNOWN, nullptr}};
  if (detail::read_check_memory(a, "zip LZMA decoder", lzma_raw_decoder_memusage(filters)) != KOVO_OK)
    return KOVO_FATAL;
  if (lzma_raw_decoder_memusage(filters) > kLzmaMemlimit)
    return fail(a, z, KOVO_FAILED, "ZIP LZMA dictionary of \"%s\" is too large", name_of(z));
  const lzma_ret r = lzma_raw_decoder(&d.lz, filters);
  if (r == LZMA_MEM_ERROR) return detail::out_of_memory(base(a));
  if (r != LZMA_OK) return fail(a, z, KOVO_FAILED, "ZIP LZMA header of \"%s\" is not valid", name_of(z));
  return KOVO_OK;
}

// One decoding step: takes from `in`, fills `out`. KOVO_OK (with *ended
// at the end of the stream) or a failure.
int decoder_step(struct kovo_read *a, zip *z, const unsigned char *in, size_t n, size_t *used,
                 unsigned char *out, size_t cap, size_t *produced, bool *ended) {
  zr::decoder &d = z->dec;
  *used = *produced = 0;
  *ended = false;
  switch (d.method) {
  case zl::kMethodDeflate: {
    d.zs.next_in = const_cast<Bytef *>(in);
    d.zs.avail_in = n > (UINT32_MAX >> 1) ? (UINT32_MAX >> 1) : static_cast<uInt>(n);
    const uInt given = d.zs.avail_in;
    d.zs.next_out = out;
    d.zs.avail_out = static_cast<uInt>(cap);
    const int r = inflate(&d.zs, Z_NO_FLUSH);
    *used = given - d.zs.avail_in;
    *produced = cap - d.zs.avail_out;
    if (r == Z_STREAM_END)
      *ended = true;
    else if (r == Z_MEM_ERROR)
      return detail::out_of_memory(base(a));
    else if (r != Z_OK && r != Z_BUF_ERROR)
      return fail(a, z, KOVO_FAILED, "ZIP decompression of \"%s\" failed", name_of(z));
    return KOVO_OK;
  }
  case kMethodBzip2: {
    // The level digit of the stream's head sizes the decoder.
    if (d.bz.total_in_lo32 == 0 && d.bz.total_in_hi32 == 0 && n >= 4 && std::memcmp(in, "BZh", 3) == 0 &&
        in[3] >= '1' && in[3] <= '9' &&
        detail::read_check_memory(a, "zip bzip2 decoder", detail::bzip2_decoder_memory(in[3] - '0')) !=
            KOVO_OK)
      return KOVO_FATAL;
    d.bz.next_in = const_cast<char *>(reinterpret_cast<const char *>(in));
    d.bz.avail_in = n > (UINT32_MAX >> 1) ? (UINT32_MAX >> 1) : static_cast<unsigned>(n);
    const unsigned given = d.bz.avail_in;
    d.bz.next_out = reinterpret_cast<char *>(out);
    d.bz.avail_out = static_cast<unsigned>(cap);
    const int r = BZ2_bzDecompress(&d.bz);
    *used = given - d.bz.avail_in;
    *produced = cap - d.bz.avail_out;
    if (r == BZ_STREAM_END)
      *ended = true;
    else if (r == BZ_MEM_ERROR)
      return detail::out_of_memory(base(a));
    else if (r != BZ_OK)
      return fail(a, z, KOVO_FAILED, "ZIP decompression of \"%s\" failed", name_of(z));
    return KOVO_OK;
  }
  case kMethodLzma:
    if (d.lzma_header_have < kLzmaHeaderSize) {
      const size_t k = n < kLzmaHeaderSize - d.lzma_header_have ? n : kLzmaHeaderSize - d.lzma_header_have;
      std::memcpy(d.lzma_header + d.lzma_header_have, in, k);
      d.lzma_header_have += k;
      *used = k;
      if (d.lzma_header_have == kLzmaHeaderSize) return lzma_setup(a, z);
      return KOVO_OK;
    }
    [[fallthrough]];
  case kMethodXz: {
    d.lz.next_in = in;
    d.lz.avail_in = n;
    d.lz.next_out = out;
    d.lz.avail_out = cap;
    const lzma_ret r = lzma_code(&d.lz, LZMA_RUN);
    *used = n - d.lz.avail_in;
    *produced = cap - d.lz.avail_out;
    if (r == LZMA_STREAM_END)
      *ended = true;
    else if (r == LZMA_MEM_ERROR)
      return detail::out_of_memory(base(a));
    else if (r == LZMA_MEMLIMIT_ERROR &&
             detail::read_check_memory(a, "zip xz decoder", lzma_memusage(&d.lz)) != KOVO_OK)
      return KOVO_FATAL;
    else if (r != LZMA_OK && r != LZMA_BUF_ERROR)
      return fail(a, z, KOVO_FAILED, "ZIP decompression of \"%s\" failed", name_of(z));
    return KOVO_OK;
  }
  case kMethodZstd: {
    ZSTD_inBuffer ib{in, n, 0};
    ZSTD_outBuffer ob{out, cap, 0};
    const size_t r = ZSTD_decompressStream(d.zd, &ob, &ib);
    *used = ib.pos;
    *produced = ob.pos;
    if (ZSTD_isError(r)) {
      if (ZSTD_getErrorCode(r) == ZSTD_error_memory_allocation) return detail::out_of_memory(base(a));
      if (ZSTD_getErrorCode(r) == ZSTD_error_frameParameter_windowTooLarge &&
          detail::read_check_limit(a, KOVO_LIMIT_MEMORY, INT64_MAX) != KOVO_OK)
        return KOVO_FATAL;
      return fail(a, z, KOVO_FAILED, "ZIP decompression of \"%s\" failed", name_of(z));
    }
    if (r == 0) *ended = true;
    return KOVO_OK;
  }
  default:
    return KOVO_FAILED;
  }
}

int deliver(struct kovo_read *a, zip *z, const unsigned char *p, size_t n, const void **buff, size_t *size,
            int64_t *offset);

// The decoder and the stream at the start of the (cipher) data.
int begin_data(struct kovo_read *a, zip *z) {
  zr::seek_state &s = z->data;
  s.in_remaining = s.in_total;
  s.decrypting = s.encrypted;
  s.in_have = s.in_next = 0;
  s.produced = 0;
  s.computed_crc = crc32(0, nullptr, 0);
  if (s.method != zl::kMethodStore) {
    if (const int r = decoder_init(a, z, s.method); r != KOVO_OK) return r;
  }
  if (z->output == nullptr) {
    z->output.reset(new (std::nothrow) unsigned char[zr::kOutputBufferSize]);
    if (z->output == nullptr) return detail::out_of_memory(base(a));
  }
  if (detail::read_seek(a, s.data_start, SEEK_SET) < 0) return KOVO_FATAL;
  return KOVO_OK;
}

// Reads the whole entry with the passphrase chosen, delivering nothing:
// KOVO_OK when its end checks hold.
int verify(struct kovo_read *a, zip *z) {
  for (;;) {
    const void *b;
    size_t n;
    int64_t off;
    const int r = zr::seek_read_data(a, z, &b, &n, &off);
    if (r == KOVO_OK) continue;
    if (r == KOVO_EOF) return KOVO_OK;
    return r == KOVO_FATAL ? r : KOVO_FAILED;
  }
}

// Reads and checks the local header, then sets up decryption and decoding.
int position(struct kovo_read *a, zip *z) {
  zr::seek_state &s = z->data;
  const zr::cd_entry &e = *z->current;
  s.positioned = true;
  if (e.problem != nullptr) {
    s.finished = true;
    kovo_set_error(base(a), KOVO_ERRNO_FILE_FORMAT, "%s: %s", name_of(z), e.problem);
    return KOVO_FAILED;
  }
  const unsigned char *const c = z->directory.get() + e.record;
  s.flags = detail::le16dec(c + zl::central::kFlags);
  s.method = detail::le16dec(c + zl::central::kMethod);
  s.crc = detail::le32dec(c + zl::central::kCrc);
  s.usize = e.usize;
  s.in_total = e.csize;
  s.encrypted = (s.flags & zl::kFlagEncrypted) != 0;

  unsigned char h[zl::local::kSize];
  if (const int r = read_at(a, static_cast<int64_t>(e.local_offset), h, sizeof h); r != KOVO_OK)
    return r == KOVO_FATAL ? r : fail(a, z, KOVO_FAILED, "Truncated ZIP file header of \"%s\"", name_of(z));
  if (detail::le32dec(h) != zl::kLocalSignature)
    return fail(a, z, KOVO_FAILED, "ZIP local header of \"%s\" is missing", name_of(z));
  const size_t n = detail::le16dec(h + zl::local::kNameLength);
  const size_t x = detail::le16dec(h + zl::local::kExtraLength);
  bool same = n == z->raw_name.length;
  if (same && n > 0) {
    const auto *p = static_cast<const char *>(detail::read_ahead(a, n, nullptr));
    if (p == nullptr) return fail(a, z, KOVO_FAILED, "Truncated ZIP file header of \"%s\"", name_of(z));
    same = std::memcmp(p, z->raw_name.c_str(), n) == 0;
  }
  if (!same)
    return fail(a, z, KOVO_FAILED,
                "ZIP local header of \"%s\" names another file than the central directory: entry refused",
                name_of(z));
  const uint64_t data_at = e.local_offset + zl::local::kSize + n + x;
  const size_t cname = detail::le16dec(c + zl::central::kNameLength);
  if (data_at + e.csize > z->directory_start)
    return fail(a, z, KOVO_FAILED, "ZIP entry data of \"%s\" lies outside the archive", name_of(z));
  const unsigned lflags = detail::le16dec(h + zl::local::kFlags);
  const uint32_t lc = detail::le32dec(h + zl::local::kCompressedSize);
  const uint32_t lu = detail::le32dec(h + zl::local::kUncompressedSize);
  const bool sizes_differ = (lflags & zl::kFlagLengthAtEnd) == 0 &&
                            (detail::le32dec(h + zl::local::kCrc) != s.crc ||
                             (lc != zl::kMax32 && lc != e.csize) || (lu != zl::kMax32 && lu != e.usize));
  if (sizes_differ || detail::le16dec(h + zl::local::kMethod) != s.method) {
    s.local_disagrees = true;
    std::snprintf(s.final_message, sizeof s.final_message,
                  "ZIP local header of \"%.60s\" disagrees with the central directory; the directory is used",
                  name_of(z));
  }
  s.data_start = static_cast<int64_t>(data_at);

  // AES entries name their real method in their 0x9901 block.
  if (s.method == zc::kAesMethod) {
    const size_t cx = detail::le16dec(c + zl::central::kExtraLength);
    const unsigned char *ex = c + zl::central::kSize + cname;
    const unsigned char *blk = nullptr;
    for (size_t at = 0; at + zl::kExtraHeaderSize <= cx;) {
      const unsigned id = detail::le16dec(ex + at);
      const size_t d = detail::le16dec(ex + at + 2);
      at += zl::kExtraHeaderSize;
      if (d > cx - at) break;
      if (id == zc::kAesExtraId && d >= 7) blk = ex + at;
      at += d;
    }
    if (blk == nullptr || !s.encrypted)
      return fail(a, z, KOVO_FAILED, "ZIP AES entry \"%s\" has no valid AES extra block", name_of(z));
    s.aes = true;
    s.aes_version = detail::le16dec(blk);
    s.aes_strength = blk[4];
    s.method = detail::le16dec(blk + 5);
    // AE-2 stores no CRC: the authentication code stands for it.
    s.check_crc = s.aes_version != 2;
  }
  switch (s.method) {
  case zl::kMethodStore:
  case zl::kMethodDeflate:
  case kMethodBzip2:
  case kMethodLzma:
  case kMethodZstd:
  case kMethodXz:
    break;
  default: {
    char text[48];
    std::snprintf(text, sizeof text, "%u, %s", s.method, zr::method_name(s.method));
    z->data.finished = true;
    kovo_set_error(base(a), KOVO_ERRNO_FILE_FORMAT, "%s: Unsupported ZIP compression method (%s)", name_of(z),
                   text);
    return KOVO_FAILED;
  }
  }
  s.local_data_start = s.data_start;
  s.local_in_total = s.in_total;
  const uint32_t local_time = detail::le32dec(h + zl::local::kDosTime);
  size_t first = 0;
  for (;;) {
    bool more = false;
    if (s.encrypted) {
      if (const int r = setup_crypto(a, z, local_time, first, &more); r != KOVO_OK) return r;
    }
    if (const int r = begin_data(a, z); r != KOVO_OK) return r;
    // The traditional check is one byte: one wrong passphrase in 256
    // passes it. The data's CRC decides before anything is delivered, so
    // a wrong passphrase never gives a file of garbage.
    if (s.encrypted && !s.aes) more = true;
    if (!more) break;
    // Two passphrases pass the first check: the data itself decides.
    const int v = verify(a, z);
    if (v == KOVO_OK) {
      s.finished = false;
      s.final_status = KOVO_EOF;
      if (const int r = setup_crypto(a, z, local_time, s.passphrase_index, &more); r != KOVO_OK) return r;
      if (const int r = begin_data(a, z); r != KOVO_OK) return r;
      break;
    }
    if (v == KOVO_FATAL) return v;
    first = s.passphrase_index + 1;
    s.finished = false;
    s.final_status = KOVO_EOF;
  }
  return KOVO_OK;
}

// The checks at the end of the data; the status the call after the last
// block gives.
int finish(struct kovo_read *a, zip *z) {
  zr::seek_state &s = z->data;
  s.finished = true;
  char *const m = s.final_message;
  const size_t ms = sizeof s.final_message;
  const bool leftover = s.in_remaining > 0 || s.in_next < s.in_have;
  if (s.aes) {
    unsigned char want[zc::kAesMacSize], got[zc::kAesMacSize];
    if (s.in_remaining > 0 && detail::read_skip(a, static_cast<int64_t>(s.in_remaining)) < 0)
      return KOVO_FATAL;
    s.in_remaining = 0;
    const auto *p = static_cast<const unsigned char *>(detail::read_ahead(a, sizeof want, nullptr));
    if (p == nullptr) {
      s.final_status = KOVO_FAILED;
      std::snprintf(m, ms, "Truncated ZIP file data of \"%.100s\"", name_of(z));
      return KOVO_OK;
    }
    std::memcpy(want, p, sizeof want);
    if (!s.aes_state->mac(got)) return detail::out_of_memory(base(a));
    if (std::memcmp(want, got, sizeof want) != 0) {
      s.final_status = KOVO_FAILED;
      std::snprintf(m, ms,
                    "%.100s: Incorrect passphrase or damaged data (authentication code does not match)",
                    name_of(z));
      return KOVO_OK;
    }
  }
  if (leftover) {
    s.final_status = KOVO_WARN;
    std::snprintf(m, ms, "ZIP compressed data is wrong size");
  } else if (s.produced != s.usize) {
    s.final_status = KOVO_WARN;
    std::snprintf(m, ms, "ZIP uncompressed data is wrong size");
  } else if (s.check_crc && s.computed_crc != s.crc) {
    if (s.encrypted && !s.aes) {
      s.final_status = KOVO_FAILED;
      std::snprintf(m, ms, "%.100s: Incorrect passphrase", name_of(z));
    } else {
      s.final_status = KOVO_WARN;
      std::snprintf(m, ms, "ZIP bad CRC: 0x%lx should be 0x%lx", s.computed_crc,
                    static_cast<unsigned long>(s.crc));
    }
  } else if (s.local_disagrees) {
    s.final_status = KOVO_WARN; // with the message position() left
  }
  return KOVO_OK;
}

int deliver(struct kovo_read *a, zip *z, const unsigned char *p, size_t n, const void **buff, size_t *size,
            int64_t *offset) {
  zr::seek_state &s = z->data;
  if (n > s.usize - s.produced || s.produced > s.usize) {
    // More data than the directory declares: a bomb, or a lie.
    return fail(a, z, KOVO_FAILED, "ZIP entry \"%s\" decompresses past its declared size", name_of(z));
  }
  s.computed_crc = crc32(s.computed_crc, p, static_cast<uInt>(n));
  *buff = p;
  *size = n;
  *offset = static_cast<int64_t>(s.produced);
  s.produced += n;
  return KOVO_OK;
}

} // namespace

void zr::decoder::end() {
  if (!live) return;
  switch (method) {
  case zl::kMethodDeflate:
    inflateEnd(&zs);
    break;
  case kMethodBzip2:
    BZ2_bzDecompressEnd(&bz);
    break;
  case kMethodLzma:
  case kMethodXz:
    lzma_end(&lz);
    lz = LZMA_STREAM_INIT;
    break;
  case kMethodZstd:
    ZSTD_freeDStream(zd);
    zd = nullptr;
    break;
  default:
    break;
  }
  zs = {};
  bz = {};
  live = false;
}

void zr::seek_reset(zip *z) {
  zr::seek_state &s = z->data;
  s.positioned = false;
  s.finished = false;
  s.final_status = KOVO_EOF;
  s.final_message[0] = '\0';
  s.local_disagrees = false;
  s.method = 0;
  s.encrypted = s.aes = s.decrypting = false;
  s.aes_version = s.aes_strength = 0;
  s.check_crc = true;
  s.in_remaining = s.in_total = s.usize = s.produced = 0;
  s.in_have = s.in_next = 0;
  s.decoder_ended = false;
  s.traditional.reset();
  s.aes_state.reset();
}

int zr::seek_prepare(struct kovo_read *a, zip *z) {
  zr::seek_state &s = z->data;
  kovo_set_error(base(a), 0, nullptr);
  const int r = position(a, z);
  if (r != KOVO_OK) {
    s.finished = true;
    s.final_status = KOVO_EOF;
  }
  return r;
}

int zr::seek_read_data(struct kovo_read *a, zip *z, const void **buff, size_t *size, int64_t *offset) {
  zr::seek_state &s = z->data;
  *buff = nullptr;
  *size = 0;
  *offset = static_cast<int64_t>(s.produced);
  kovo_set_error(base(a), 0, nullptr);
  if (!s.positioned && !s.finished) {
    if (const int r = seek_prepare(a, z); r != KOVO_OK) return r;
  }
  if (s.finished) {
    const int r = s.final_status;
    s.final_status = KOVO_EOF;
    if (r != KOVO_EOF) kovo_set_error(base(a), KOVO_ERRNO_MISC, "%s", s.final_message);
    return r;
  }
  for (;;) {
    // Input: decrypted into our buffer, or the source's bytes in place.
    const unsigned char *in = nullptr;
    size_t in_n = 0;
    if (s.in_next < s.in_have) {
      in = s.in_buffer.get() + s.in_next;
      in_n = s.in_have - s.in_next;
    } else if (s.in_remaining > 0) {
      ssize_t avail = 0;
      const auto *p = static_cast<const unsigned char *>(detail::read_ahead(a, 1, &avail));
      if (p == nullptr) {
        if (avail < 0) return KOVO_FATAL;
        return fail(a, z, KOVO_FAILED, "Truncated ZIP file data of \"%s\"", name_of(z));
      }
      size_t k = static_cast<uint64_t>(avail) < s.in_remaining ? static_cast<size_t>(avail)
                                                               : static_cast<size_t>(s.in_remaining);
      if (s.encrypted) {
        if (k > zr::kOutputBufferSize) k = zr::kOutputBufferSize;
        unsigned char *b = s.in_buffer.get();
        std::memcpy(b, p, k);
        if (s.aes) {
          if (!s.aes_state->decrypt(b, k)) return detail::out_of_memory(base(a));
        } else {
          s.traditional->decrypt(b, k);
        }
        detail::read_consume(a, static_cast<int64_t>(k));
        s.in_remaining -= k;
        s.in_have = k;
        s.in_next = 0;
        in = b;
      } else if (s.method == zl::kMethodStore) {
        // Stored data goes out as it lies in the source.
        detail::read_consume(a, static_cast<int64_t>(k));
        s.in_remaining -= k;
        const int r = deliver(a, z, p, k, buff, size, offset);
        if (r != KOVO_OK) return r;
        if (s.in_remaining == 0 && finish(a, z) != KOVO_OK) return KOVO_FATAL;
        return KOVO_OK;
      } else {
        in = p;
      }
      in_n = k;
    }

    if (s.method == zl::kMethodStore) {
      if (in_n == 0) {
        if (finish(a, z) != KOVO_OK) return KOVO_FATAL;
        return zr::seek_read_data(a, z, buff, size, offset);
      }
      s.in_next = s.in_have;
      const int r = deliver(a, z, in, in_n, buff, size, offset);
      if (r != KOVO_OK) return r;
      if (s.in_remaining == 0 && finish(a, z) != KOVO_OK) return KOVO_FATAL;
      return KOVO_OK;
    }

    size_t used = 0, produced = 0;
    bool ended = false;
    unsigned char *const out = z->output.get();
    if (in_n > 0 || z->dec.method != kMethodLzma || z->dec.lzma_header_have == kLzmaHeaderSize) {
      const int r = decoder_step(a, z, in, in_n, &used, out, zr::kOutputBufferSize, &produced, &ended);
      if (r != KOVO_OK) return r;
    }
    if (s.in_next < s.in_have) {
      s.in_next += used;
    } else if (used > 0) {
      detail::read_consume(a, static_cast<int64_t>(used));
      s.in_remaining -= used;
    }
    // LZMA without an end marker ends with its input at the declared size.
    if (!ended && s.method == kMethodLzma && in_n == used && s.in_remaining == 0 && s.in_next >= s.in_have &&
        s.produced + produced == s.usize && produced == 0)
      ended = true;
    if (produced > 0) {
      const int r = deliver(a, z, out, produced, buff, size, offset);
      if (r != KOVO_OK) return r;
      if (ended && finish(a, z) != KOVO_OK) return KOVO_FATAL;
      return KOVO_OK;
    }
    if (ended) {
      if (finish(a, z) != KOVO_OK) return KOVO_FATAL;
      return zr::seek_read_data(a, z, buff, size, offset);
    }
    if (used == 0 && in_n == 0 && s.in_remaining == 0)
      return fail(a, z, KOVO_FAILED, "Truncated ZIP file data of \"%s\"", name_of(z));
    if (used == 0 && in_n > 0 && produced == 0)
      return fail(a, z, KOVO_FAILED, "ZIP decompression of \"%s\" failed", name_of(z));
  }
}

int zr::seek_read_small(struct kovo_read *a, zip *z, kovo_string *out, size_t cap) {
  detail::string_empty(out);
  for (;;) {
    const void *b;
    size_t n;
    int64_t off;
    const int r = seek_read_data(a, z, &b, &n, &off);
    if (r == KOVO_EOF) break;
    if (r != KOVO_OK) return r;
    if (out->length + n > cap) {
      z->data.finished = true;
      z->data.final_status = KOVO_EOF;
      kovo_set_error(base(a), KOVO_ERRNO_FILE_FORMAT, "%s: ZIP symbolic link target is too long", name_of(z));
      return KOVO_FAILED;
    }
    detail::string_append(out, static_cast<const char *>(b), n);
  }
  if (!out->ok()) return detail::out_of_memory(base(a));
  z->data.finished = true;
  z->data.final_status = KOVO_EOF;
  return KOVO_OK;
}
