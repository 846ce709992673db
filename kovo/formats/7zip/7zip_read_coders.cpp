// 7z coders as pull streams: copy, LZMA, LZMA2 and the branch filters and
// Delta through liblzma's raw decoders, bzip2, deflate (raw zlib), zstd,
// AES-256 (SHA-256 key derivation and CBC through OpenSSL), PPMd (the model
// is in 7zip_read_ppmd.cpp) and BCJ2, whose four inputs meet in a small
// range decoder. Each coder stops at the size
// the header gives its output and reports an early end as truncation.
//
// liblzma's branch filters and Delta cannot end a raw chain on their own,
// so their input is framed as uncompressed LZMA2 chunks and decoded by the
// chain filter + LZMA2, whatever coder feeds them.

#include "formats/7zip/7zip_layout.h"
#include "formats/7zip/7zip_read_private.h"

#include "core/core_endian.h"

#include <bzlib.h>
#include <lzma.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <zlib.h>
#include <zstd.h>
#include <zstd_errors.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <new>
#include <unistd.h>

namespace {

namespace lay = detail::sevenzip_layout;
using namespace detail::sevenzip;

// Blocks this small also let take() cast a length to the 32-bit avail_in that zlib and bzip2 use
// without losing bits.
constexpr size_t kBufferSize = 65536;

struct kovo *base(struct kovo_read *a) {
  return &a->archive;
}

// Sets the message before handing back -1, so a read or produce can report bad input and return in
// one statement.
int data_error(struct kovo_read *a, const char *method, const char *what) {
  kovo_set_error(base(a), KOVO_ERRNO_FILE_FORMAT, "7z %s data is %s", method, what);
  return -1;
}

// Input taken from an upstream stream in blocks.
struct in_buffer {
  // Not owned. It points at an input of the coder that holds this buffer, or at xz_coder's frame,
  // and is used on later reads, so it must live as long as the coder does.
  stream *src = nullptr;
  std::unique_ptr<unsigned char[]> buf;
  // The unused bytes are buf[pos] up to buf[len - 1]; pos == len means the block is used up.
  size_t pos = 0, len = 0;
  bool eof = false;

  bool init(stream *s) {
    src = s;
    buf.reset(new (std::nothrow) unsigned char[kBufferSize]);
    return buf != nullptr;
  }
  // More bytes when all are used: 1, 0 at the end, -1 on error.
  int fill() {
    // A block is replaced only once it is used up. A failed read leaves pos, len and eof alone, so
    // a later call asks the source again; an end of input is remembered and the source is not
    // asked any more.
    if (pos < len) return 1;
    if (eof) return 0;
    const ssize_t n = src->read(buf.get(), kBufferSize);
    if (n < 0) return -1;
    pos = 0;
    len = static_cast<size_t>(n);
    if (n == 0) eof = true;
    return n > 0 ? 1 : 0;
  }
  // The unused bytes, all taken at once: 1, 0 at the end, -1 on error.
  template <class Byte, class Size>
  int take(Byte **p, Size *n) {
    const int r = fill();
    if (r <= 0) return r;
    *p = reinterpret_cast<Byte *>(buf.get() + pos);
    *n = static_cast<Size>(len - pos);
    // The block counts as used although the library has yet to read it. A coder must therefore let
    // its avail_in drop to 0 before it calls take() again, or fill() overwrites input still in
    // use.
    pos = len;
    return 1;
  }
  // One byte, -1 at the end, -2 on error.
  int get() {
    const int r = fill();
    if (r <= 0) return r == 0 ? -1 : -2;
    return buf[pos++];
  }
};

// A coder's output: `produce` fills, the base bounds it by the size the
// header gives and reports an early end.
class coder_stream : public stream {
 public:
  coder_stream(struct kovo_read *a, const char *name, uint64_t size) : a_(a), name_(name), left_(size) {}
  ssize_t read(unsigned char *buf, size_t n) final {
    // Once the size from the header is reached, the coder is not run again, so whatever follows in
    // its input, such as the fill bytes of a last AES block, is left alone.
    if (left_ == 0) return 0;
    if (n > left_) n = static_cast<size_t>(left_);
    // Callers must ask for at least one byte while some are left: a 0 from produce counts as an
    // early end. A negative result is passed up as it is, with the message of the layer that
    // failed.
    const ssize_t r = produce(buf, n);
    if (r < 0) return r;
    if (r == 0) return data_error(a_, name_, "truncated");
    left_ -= static_cast<uint64_t>(r);
    return r;
  }
  // Set by builder::build after construction and before init, which hooks its buffers to them.
  // BCJ2 uses four, the other coders just the first.
  std::unique_ptr<stream> inputs[4];

 protected:
  virtual ssize_t produce(unsigned char *buf, size_t n) = 0;
  struct kovo_read *a_;
  const char *name_;
  // Lowered only after produce returns, so inside produce it still counts the bytes of the current
  // call. bcj2_coder relies on this to recognise the last byte.
  uint64_t left_;
};

// Bytes of one pack stream.
class pack_stream : public stream {
 public:
  pack_stream(struct kovo_read *a, input *in, uint64_t offset, uint64_t size)
      : a_(a), in_(in), offset_(offset), left_(size) {}
  ssize_t read(unsigned char *buf, size_t n) override {
    if (left_ == 0) return 0;
    if (n > left_) n = static_cast<size_t>(left_);
    // Offsets here count from the end of the signature header, so offset 0 is byte 32 of the
    // archive. The read may return fewer bytes than asked for.
    const ssize_t r = in_->read_at(static_cast<int64_t>(offset_ + lay::kSignatureHeaderSize), buf, n);
    if (r < 0) return r;
    // The header promised more bytes for this stream than the archive holds, so the end of the
    // source is an error here and not a normal end.
    if (r == 0) {
      kovo_set_error(base(a_), KOVO_ERRNO_FILE_FORMAT, "Truncated 7z pack stream");
      return -1;
    }
    offset_ += static_cast<uint64_t>(r);
    left_ -= static_cast<uint64_t>(r);
    return r;
  }

 private:
  struct kovo_read *a_;
  input *in_;
  uint64_t offset_, left_;
};

class copy_coder : public coder_stream {
 public:
  using coder_stream::coder_stream;
  ssize_t produce(unsigned char *buf, size_t n) override { return inputs[0]->read(buf, n); }
};

// Upstream bytes as uncompressed LZMA2 chunks, ended by a 0 control byte.
class lzma2_frame : public stream {
 public:
  explicit lzma2_frame(stream *src) : src_(src) {}
  bool init() {
    // Three bytes in front of the data hold the chunk header: a control byte and a two-byte size.
    chunk_.reset(new (std::nothrow) unsigned char[kChunk + 3]);
    return chunk_ != nullptr;
  }
  ssize_t read(unsigned char *buf, size_t n) override {
    if (pos_ == len_) {
      if (done_) return 0;
      size_t got = 0;
      // Upstream may return short reads, so they are gathered until the chunk is full or the input
      // ends. This keeps the number of chunk headers low.
      while (got < kChunk) {
        const ssize_t r = src_->read(chunk_.get() + 3 + got, kChunk - got);
        if (r < 0) return r;
        if (r == 0) break;
        got += static_cast<size_t>(r);
      }
      // Nothing was left upstream: the end marker goes out as a one-byte chunk, and done_ makes
      // the following read return 0.
      if (got == 0) {
        chunk_[0] = 0;
        pos_ = 0;
        len_ = 1;
        done_ = true;
      } else {
        // Control byte 1 is an uncompressed chunk that resets the dictionary, which LZMA2 demands
        // of the first chunk; 2 is one without a reset.
        chunk_[0] = first_ ? 1 : 2;
        // The size is stored less one, high byte first. Ten bytes of data give the header 01 00
        // 09, and a full chunk of 65536 stores FF FF, the largest size the field can hold, so
        // kChunk must not grow.
        chunk_[1] = static_cast<unsigned char>((got - 1) >> 8);
        chunk_[2] = static_cast<unsigned char>(got - 1);
        first_ = false;
        pos_ = 0;
        len_ = got + 3;
      }
    }
    if (n > len_ - pos_) n = len_ - pos_;
    std::memcpy(buf, chunk_.get() + pos_, n);
    pos_ += n;
    return static_cast<ssize_t>(n);
  }

 private:
  static constexpr size_t kChunk = 65536;
  stream *src_;
  std::unique_ptr<unsigned char[]> chunk_;
  size_t pos_ = 0, len_ = 0;
  bool first_ = true, done_ = false;
};

class xz_coder : public coder_stream {
 public:
  using coder_stream::coder_stream;
  ~xz_coder() override {
    lzma_end(&strm_);
    // liblzma allocates the decoded options with malloc when it is given no allocator, and init
    // uses calloc for the added LZMA2 options, so free suits both. Unused slots are null.
    for (auto &f : filters_) std::free(f.options);
  }
  // Decodes `props` for `id`; a branch filter or Delta gets LZMA2 after it
  // and framed input. Sets *mem to what the chain needs.
  int init(lzma_vli id, const unsigned char *props, size_t props_size, uint64_t *mem) {
    filters_[0].id = id;
    const lzma_ret pr = lzma_properties_decode(&filters_[0], nullptr, props, props_size);
    if (pr == LZMA_MEM_ERROR) return detail::out_of_memory(base(a_));
    if (pr != LZMA_OK) {
      // This id ends a filter array, so the chain is left empty after the failure.
      filters_[0].id = LZMA_VLI_UNKNOWN;
      kovo_set_error(base(a_), KOVO_ERRNO_FILE_FORMAT, "Invalid 7z %s coder properties", name_);
      return KOVO_FATAL;
    }
    stream *src = inputs[0].get();
    if (id != LZMA_FILTER_LZMA1 && id != LZMA_FILTER_LZMA2) {
      auto *o = static_cast<lzma_options_lzma *>(std::calloc(1, sizeof(lzma_options_lzma)));
      if (o == nullptr) return detail::out_of_memory(base(a_));
      // The framed chunks are stored uncompressed and hold no matches that look back, so the
      // smallest dictionary will do and keeps the memory count low.
      o->dict_size = LZMA_DICT_SIZE_MIN;
      filters_[1].id = LZMA_FILTER_LZMA2;
      filters_[1].options = o;
      frame_ = detail::make_unique_nothrow<lzma2_frame>(src);
      if (frame_ == nullptr || !frame_->init()) return detail::out_of_memory(base(a_));
      src = frame_.get();
    }
    // Only computes the need; the decoder itself is set up in start(), after open_folder has
    // checked the sum for the folder. UINT64_MAX means liblzma rejects the chain: it counts as 0
    // here, and start() then reports the error.
    const uint64_t need = lzma_raw_decoder_memusage(filters_);
    *mem = need == UINT64_MAX ? 0 : need;
    if (!in_.init(src)) return detail::out_of_memory(base(a_));
    return KOVO_OK;
  }
  int start() {
    const lzma_ret r = lzma_raw_decoder(&strm_, filters_);
    if (r == LZMA_MEM_ERROR) return detail::out_of_memory(base(a_));
    if (r != LZMA_OK) {
      kovo_set_error(base(a_), KOVO_ERRNO_FILE_FORMAT, "Invalid 7z %s coder properties", name_);
      return KOVO_FATAL;
    }
    return KOVO_OK;
  }
  ssize_t produce(unsigned char *buf, size_t n) override {
    if (ended_) return 0;
    strm_.next_out = buf;
    strm_.avail_out = n;
    for (;;) {
      if (strm_.avail_in == 0 && in_.take(&strm_.next_in, &strm_.avail_in) < 0) return -1;
      // LZMA_FINISH is given only when the input has ended and the last block is used up. It lets
      // liblzma flush what it still holds.
      const lzma_ret r = lzma_code(&strm_, in_.eof && strm_.avail_in == 0 ? LZMA_FINISH : LZMA_RUN);
      const size_t got = n - strm_.avail_out;
      if (r == LZMA_STREAM_END) {
        ended_ = true;
        return static_cast<ssize_t>(got);
      }
      if (r == LZMA_MEM_ERROR) return detail::out_of_memory(base(a_));
      // LZMA_BUF_ERROR only says that no progress was possible, so it is not taken for corrupt
      // data.
      if (r != LZMA_OK && r != LZMA_BUF_ERROR) return data_error(a_, name_, "corrupt");
      if (got > 0) return static_cast<ssize_t>(got);
      // No output came and no more input will: the 0 makes coder_stream::read report truncation,
      // as it asks for data only while some is due.
      if (r == LZMA_BUF_ERROR || (in_.eof && strm_.avail_in == 0)) return 0;
    }
  }

 private:
  lzma_stream strm_ = LZMA_STREAM_INIT;
  lzma_filter filters_[3] = {
      {LZMA_VLI_UNKNOWN, nullptr}, {LZMA_VLI_UNKNOWN, nullptr}, {LZMA_VLI_UNKNOWN, nullptr}};
  std::unique_ptr<lzma2_frame> frame_;
  in_buffer in_;
  bool ended_ = false;
};

class bzip2_coder : public coder_stream {
 public:
  using coder_stream::coder_stream;
  ~bzip2_coder() override {
    if (valid_) BZ2_bzDecompressEnd(&strm_);
  }
  int init() {
    if (!in_.init(inputs[0].get())) return detail::out_of_memory(base(a_));
    return restart();
  }
  ssize_t produce(unsigned char *buf, size_t n) override {
    strm_.next_out = reinterpret_cast<char *>(buf);
    strm_.avail_out = static_cast<unsigned>(n > UINT32_MAX ? UINT32_MAX : n);
    const unsigned want = strm_.avail_out;
    for (;;) {
      if (strm_.avail_in == 0) {
        const int f = in_.take(&strm_.next_in, &strm_.avail_in);
        if (f <= 0) return f < 0 ? -1 : want - strm_.avail_out;
      }
      const int r = BZ2_bzDecompress(&strm_);
      const size_t got = want - strm_.avail_out;
      if (r == BZ_STREAM_END) {
        // Multi-threaded writers concatenate streams: go on with the next.
        const unsigned avail = strm_.avail_in;
        // restart() clears the whole bz_stream, so the unread input is saved first and put back
        // for the next stream. If 100 bytes remain in the block after one stream ends, the next
        // one starts at the first of them.
        char *next = strm_.next_in;
        BZ2_bzDecompressEnd(&strm_);
        valid_ = false;
        if (restart() != KOVO_OK) return -1;
        strm_.next_in = next;
        strm_.avail_in = avail;
        if (got > 0) return static_cast<ssize_t>(got);
        // The finished stream gave nothing in this call. Returning 0 would be read as the end of
        // the data, so the loop goes on with the next stream.
        continue;
      }
      if (r == BZ_MEM_ERROR) return detail::out_of_memory(base(a_));
      if (r != BZ_OK) return data_error(a_, name_, "corrupt");
      if (got > 0) return static_cast<ssize_t>(got);
    }
  }

 private:
  int restart() {
    std::memset(&strm_, 0, sizeof strm_);
    const int r = BZ2_bzDecompressInit(&strm_, 0, 0);
    if (r != BZ_OK) return detail::out_of_memory(base(a_));
    // Set only after a successful init, so the destructor does not end a stream that was never set
    // up or was already ended.
    valid_ = true;
    return KOVO_OK;
  }
  bz_stream strm_ = {};
  bool valid_ = false;
  in_buffer in_;
};

class deflate_coder : public coder_stream {
 public:
  using coder_stream::coder_stream;
  ~deflate_coder() override {
    if (valid_) inflateEnd(&strm_);
  }
  int init() {
    if (!in_.init(inputs[0].get())) return detail::out_of_memory(base(a_));
    // Negative window bits select raw deflate, without a zlib header or checksum; 15 allows the
    // full 32 KiB window.
    if (inflateInit2(&strm_, -15) != Z_OK) return detail::out_of_memory(base(a_));
    valid_ = true;
    return KOVO_OK;
  }
  ssize_t produce(unsigned char *buf, size_t n) override {
    if (ended_) return 0;
    strm_.next_out = buf;
    strm_.avail_out = static_cast<uInt>(n > UINT32_MAX ? UINT32_MAX : n);
    const uInt want = strm_.avail_out;
    for (;;) {
      if (strm_.avail_in == 0) {
        const int f = in_.take(&strm_.next_in, &strm_.avail_in);
        if (f <= 0) return f < 0 ? -1 : want - strm_.avail_out;
      }
      const int r = inflate(&strm_, Z_NO_FLUSH);
      const size_t got = want - strm_.avail_out;
      if (r == Z_STREAM_END) {
        ended_ = true;
        return static_cast<ssize_t>(got);
      }
      if (r == Z_MEM_ERROR) return detail::out_of_memory(base(a_));
      // Z_BUF_ERROR means no progress in this call, not damage; the loop goes round for more
      // input.
      if (r != Z_OK && r != Z_BUF_ERROR) return data_error(a_, name_, "corrupt");
      if (got > 0) return static_cast<ssize_t>(got);
    }
  }

 private:
  z_stream strm_ = {};
  bool valid_ = false, ended_ = false;
  in_buffer in_;
};

class zstd_coder : public coder_stream {
 public:
  using coder_stream::coder_stream;
  ~zstd_coder() override { ZSTD_freeDStream(ds_); }
  int init(uint64_t memlimit) {
    if (!in_.init(inputs[0].get())) return detail::out_of_memory(base(a_));
    ds_ = ZSTD_createDStream();
    if (ds_ == nullptr) return detail::out_of_memory(base(a_));
    // Finds the largest window log whose size fits the limit, between 10 and 31. A limit of 100
    // MiB gives 26, as 2^26 is 64 MiB and 2^27 would be too much. A frame that needs a larger
    // window fails in produce.
    int log = 10;
    while (log < 31 && (uint64_t{1} << (log + 1)) <= memlimit) ++log;
    ZSTD_DCtx_setParameter(ds_, ZSTD_d_windowLogMax, log);
    return KOVO_OK;
  }
  ssize_t produce(unsigned char *buf, size_t n) override {
    ZSTD_outBuffer out = {buf, n, 0};
    for (;;) {
      if (in_.pos == in_.len) {
        const int f = in_.fill();
        if (f < 0) return -1;
        if (f == 0) return static_cast<ssize_t>(out.pos);
      }
      ZSTD_inBuffer inb = {in_.buf.get(), in_.len, in_.pos};
      const size_t r = ZSTD_decompressStream(ds_, &out, &inb);
      // zstd may take just part of the block; the rest stays in the buffer for the next round.
      in_.pos = inb.pos;
      if (ZSTD_isError(r)) {
        if (ZSTD_getErrorCode(r) == ZSTD_error_memory_allocation) return detail::out_of_memory(base(a_));
        return data_error(a_, name_, "corrupt or needs more memory than 7zip:memlimit allows");
      }
      // Headers and partial blocks can use up input without giving output, so the loop runs until
      // there is at least one byte.
      if (out.pos > 0) return static_cast<ssize_t>(out.pos);
    }
  }

 private:
  ZSTD_DStream *ds_ = nullptr;
  in_buffer in_;
};

// 7-Zip's AES key: 2^cycles rounds of SHA-256 over salt, passphrase as
// UTF-16LE and a little-endian round counter; 63 cycles means salt and
// passphrase padded to the key size.
bool derive_key(const unsigned char *salt, size_t salt_size, const char *pass, unsigned cycles,
                unsigned char key[32]) {
  detail::array<unsigned char> buf;
  // UTF-8 to UTF-16LE; bytes that do not form UTF-8 are taken as Latin-1.
  if (!buf.reserve(salt_size + std::strlen(pass) * 4 + 8)) return false;
  // The results of push_back can be ignored in this function because the reserve above covers the
  // salt, the text and the counter: one byte of passphrase gives at most two bytes of UTF-16.
  for (size_t i = 0; i < salt_size; ++i) (void)buf.push_back(salt[i]);
  const auto *p = reinterpret_cast<const unsigned char *>(pass);
  while (*p != 0) {
    uint32_t u = *p++;
    // The lead byte tells how many continuation bytes should follow: F0 to F7 three, E0 to EF two,
    // C0 to DF one.
    int more = u >= 0xf0 && u < 0xf8 ? 3 : u >= 0xe0 ? 2 : u >= 0xc0 ? 1 : 0;
    if (u >= 0xf8) more = 0;
    if (more > 0) {
      uint32_t v = u & (0x3f >> more);
      const unsigned char *q = p;
      int k = 0;
      // The terminating zero is no continuation byte, so a sequence cut short stops the loop
      // inside the string. A lone E9 at the end expects two more bytes, finds none and stays
      // U+00E9.
      for (; k < more && (*q & 0xc0) == 0x80; ++k) v = (v << 6) | (*q++ & 0x3f);
      if (k == more) {
        u = v;
        p = q;
      }
    }
    if (u >= 0x10000) {
      // Characters past U+FFFF become a surrogate pair. U+1F600 leaves F600 after the subtraction,
      // which gives D83D and DE00; the low half goes out through the common code below.
      u -= 0x10000;
      const uint32_t hi = 0xd800 + (u >> 10), lo = 0xdc00 + (u & 0x3ff);
      (void)buf.push_back(static_cast<unsigned char>(hi));
      (void)buf.push_back(static_cast<unsigned char>(hi >> 8));
      u = lo;
    }
    (void)buf.push_back(static_cast<unsigned char>(u));
    (void)buf.push_back(static_cast<unsigned char>(u >> 8));
  }
  const size_t text = buf.size();
  // No hashing in this case: salt and text are the key itself, cut at 32 bytes or filled up with
  // zeros.
  if (cycles == 0x3f) {
    std::memset(key, 0, 32);
    std::memcpy(key, buf.data(), text < 32 ? text : 32);
    OPENSSL_cleanse(buf.data(), buf.size());
    return true;
  }
  // Room for the round counter, which the loop rewrites in place so that one update call per round
  // hashes salt, text and counter together.
  for (int i = 0; i < 8; ++i) (void)buf.push_back(0);
  EVP_MD_CTX *ctx = EVP_MD_CTX_new();
  bool ok = ctx != nullptr && EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr) == 1;
  // 19 cycles make 524288 rounds. The shift is in range because the caller rejects counts above 24
  // other than 63.
  const uint64_t rounds = uint64_t{1} << cycles;
  for (uint64_t r = 0; ok && r < rounds; ++r) {
    for (int i = 0; i < 8; ++i) buf[text + i] = static_cast<unsigned char>(r >> (8 * i));
    ok = EVP_DigestUpdate(ctx, buf.data(), buf.size()) == 1;
  }
  unsigned int len = 0;
  ok = ok && EVP_DigestFinal_ex(ctx, key, &len) == 1;
  EVP_MD_CTX_free(ctx);
  OPENSSL_cleanse(buf.data(), buf.size());
  return ok;
}

class aes_coder : public coder_stream {
 public:
  using coder_stream::coder_stream;
  ~aes_coder() override { EVP_CIPHER_CTX_free(ctx_); }
  int init(const unsigned char *props, size_t size, const char *pass, key_cache *keys) {
    if (pass == nullptr) {
      kovo_set_error(base(a_), KOVO_ERRNO_MISC, "Passphrase required for this encrypted 7z data");
      return KOVO_FATAL;
    }
    unsigned char iv[16] = {}, salt[16] = {};
    size_t salt_size = 0, iv_size = 0;
    unsigned cycles = 0;
    // Empty properties mean no salt, a zero IV and a single round.
    if (size >= 1) {
      cycles = props[0] & 0x3f;
      if ((props[0] & 0xc0) != 0) {
        if (size < 2) return bad_props();
        // Each size is a flag bit plus a nibble, so it is at most 16 and fits its array.
        // Properties starting 53 07 mean 19 cycles, no salt and an IV of 1 + 7 = 8 bytes, and must
        // be 10 bytes long. A shorter IV is padded with zeros.
        salt_size = ((props[0] >> 7) & 1) + (props[1] >> 4);
        iv_size = ((props[0] >> 6) & 1) + (props[1] & 0x0f);
        if (size != 2 + salt_size + iv_size) return bad_props();
        std::memcpy(salt, props + 2, salt_size);
        std::memcpy(iv, props + 2 + salt_size, iv_size);
      }
    }
    // Bounds the work a header can ask for to 2^24 rounds, about 16.8 million. 63 is let through
    // as it stands for the unhashed key.
    if (cycles > 24 && cycles != 0x3f) return bad_props();
    unsigned char key[32];
    // Deriving a key is slow by design, and a folder may be opened several times, for instance
    // after a probe. The cached key is used only if cycles, salt and passphrase all match; the IV
    // is not part of the key.
    if (keys != nullptr && keys->valid && keys->cycles == cycles && keys->salt_size == salt_size &&
        std::memcmp(keys->salt, salt, salt_size) == 0 && keys->passphrase.view() == pass) {
      std::memcpy(key, keys->key, sizeof key);
    } else {
      if (!derive_key(salt, salt_size, pass, cycles, key)) return detail::out_of_memory(base(a_));
      if (keys != nullptr) {
        // Invalid while it is being changed, so a failed copy of the passphrase cannot leave a new
        // passphrase paired with an old key.
        keys->valid = false;
        detail::strcpy(&keys->passphrase, pass);
        if (keys->passphrase.ok()) {
          std::memcpy(keys->salt, salt, sizeof salt);
          keys->salt_size = salt_size;
          keys->cycles = cycles;
          std::memcpy(keys->key, key, sizeof key);
          keys->valid = true;
        }
      }
    }
    ctx_ = EVP_CIPHER_CTX_new();
    // Padding is turned off because 7z fills the last block without PKCS padding. OpenSSL would
    // otherwise hold back the last block and check it.
    const bool ok = ctx_ != nullptr && EVP_DecryptInit_ex(ctx_, EVP_aes_256_cbc(), nullptr, key, iv) == 1 &&
                    EVP_CIPHER_CTX_set_padding(ctx_, 0) == 1;
    OPENSSL_cleanse(key, sizeof key);
    if (!ok) return detail::out_of_memory(base(a_));
    if (!in_.init(inputs[0].get())) return detail::out_of_memory(base(a_));
    // OpenSSL asks for room for one block more than the input of an update call.
    out_.reset(new (std::nothrow) unsigned char[kBufferSize + 16]);
    if (out_ == nullptr) return detail::out_of_memory(base(a_));
    return KOVO_OK;
  }
  ssize_t produce(unsigned char *buf, size_t n) override {
    while (pos_ == len_) {
      // Whole blocks of what is at hand; a partial block waits for more.
      size_t have = in_.len - in_.pos;
      // A block may straddle two reads of the input. Its bytes are copied aside first because
      // fill() reuses the buffer: with 5 bytes left over, 11 are taken from the next read.
      if (have < 16) {
        unsigned char part[16];
        std::memcpy(part, in_.buf.get() + in_.pos, have);
        in_.pos = in_.len;
        while (have < 16) {
          const int f = in_.fill();
          if (f < 0) return -1;
          // The input may end only on a block boundary; 1 to 15 bytes left over are an error.
          if (f == 0) return have == 0 ? 0 : data_error(a_, name_, "not a whole number of blocks");
          const size_t take = in_.len - in_.pos < 16 - have ? in_.len - in_.pos : 16 - have;
          std::memcpy(part + have, in_.buf.get() + in_.pos, take);
          in_.pos += take;
          have += take;
        }
        if (!decrypt(part, 16)) return -1;
        continue;
      }
      // Rounds down to whole blocks: 100 bytes at hand decrypt 96 and leave 4 for the path above.
      have &= ~size_t{15};
      if (have > kBufferSize) have = kBufferSize;
      if (!decrypt(in_.buf.get() + in_.pos, have)) return -1;
      in_.pos += have;
    }
    if (n > len_ - pos_) n = len_ - pos_;
    std::memcpy(buf, out_.get() + pos_, n);
    pos_ += n;
    return static_cast<ssize_t>(n);
  }

 private:
  int bad_props() {
    kovo_set_error(base(a_), KOVO_ERRNO_FILE_FORMAT, "Invalid 7z AES coder properties");
    return KOVO_FATAL;
  }
  // Replaces the output in out_, so it may run only when pos_ has reached len_. CBC chaining lives
  // in ctx_, which means the blocks must arrive in order, without gaps.
  bool decrypt(const unsigned char *p, size_t n) {
    int got = 0;
    if (EVP_DecryptUpdate(ctx_, out_.get(), &got, p, static_cast<int>(n)) != 1) {
      data_error(a_, name_, "not decryptable");
      return false;
    }
    pos_ = 0;
    len_ = static_cast<size_t>(got);
    return true;
  }
  EVP_CIPHER_CTX *ctx_ = nullptr;
  in_buffer in_;
  std::unique_ptr<unsigned char[]> out_;
  size_t pos_ = 0, len_ = 0;
};

// PPMd: the order and the arena size in the properties.
class ppmd_coder : public coder_stream {
 public:
  using coder_stream::coder_stream;
  // *mem gets the arena size before anything is allocated.
  int check(const unsigned char *props, size_t size, uint64_t *mem) {
    // Five bytes: the order, from 2 to 64, then the arena size as a little-endian number of at
    // least 2048.
    if (size != 5 || props[0] < 2 || props[0] > 64 || detail::le32dec(props + 1) < (1u << 11) ||
        detail::le32dec(props + 1) > 0xffffffffu - 12 * 3) {
      kovo_set_error(base(a_), KOVO_ERRNO_FILE_FORMAT, "Invalid 7z PPMd coder properties");
      return KOVO_FATAL;
    }
    order_ = props[0];
    memory_ = detail::le32dec(props + 1);
    *mem = memory_;
    return KOVO_OK;
  }
  // Runs after open_folder has checked the memory that check() reported, so the model is not
  // created for a folder over the limit.
  int start() {
    if (!in_.init(inputs[0].get())) return detail::out_of_memory(base(a_));
    model_ = ppmd7_create(order_, memory_);
    if (model_ == nullptr) return detail::out_of_memory(base(a_));
    return KOVO_OK;
  }
  ssize_t produce(unsigned char *buf, size_t n) override {
    if (!started_) {
      if (!ppmd7_start(model_.get(), next_byte, &in_)) {
        // Asking the input again tells a failed read, which has set its own message, from data the
        // model cannot start on.
        if (in_.fill() < 0) return -1;
        return data_error(a_, name_, "corrupt");
      }
      started_ = true;
    }
    size_t o = 0;
    for (; o < n; ++o) {
      const int c = ppmd7_decode(model_.get());
      if (c == -3) return -1;
      if (c < 0) {
        // Bytes decoded before the stop are delivered first.
        if (o > 0) break;
        return c == -1 ? 0 : data_error(a_, name_, "corrupt");
      }
      buf[o] = static_cast<unsigned char>(c);
    }
    return static_cast<ssize_t>(o);
  }

 private:
  static int next_byte(void *arg) { return static_cast<in_buffer *>(arg)->get(); }
  unsigned order_ = 0;
  uint32_t memory_ = 0;
  bool started_ = false;
  in_buffer in_;
  std::unique_ptr<ppmd7, ppmd7_deleter> model_;
};

// BCJ2: x86 calls (E8) and jumps (E9, 0F 8x) had their absolute targets
// moved to two streams of big-endian words; a range-coded bit for each
// candidate says whether it was converted.
class bcj2_coder : public coder_stream {
 public:
  using coder_stream::coder_stream;
  int init() {
    for (int i = 0; i < 4; ++i)
      if (!in_[i].init(inputs[i].get())) return detail::out_of_memory(base(a_));
    // Probabilities are out of 2048, so this is one half: both answers start equally likely.
    for (auto &p : probs_) p = 1024;
    return KOVO_OK;
  }
  ssize_t produce(unsigned char *buf, size_t n) override {
    if (!rc_started_) {
      // Five bytes are shifted into a 32-bit code, so the first one falls out and the other four
      // remain.
      for (int i = 0; i < 5; ++i) {
        const int b = in_[3].get();
        if (b < 0) return b == -2 ? -1 : data_error(a_, name_, "truncated");
        code_ = (code_ << 8) | static_cast<uint32_t>(b);
      }
      rc_started_ = true;
    }
    size_t o = 0;
    while (o < n) {
      // The rest of a converted address, lowest byte first. It is kept in members because the
      // caller's buffer may end in the middle of the four bytes.
      if (pending_ > 0) {
        buf[o++] = static_cast<unsigned char>(word_);
        word_ >>= 8;
        --pending_;
        continue;
      }
      const int b = in_[0].get();
      if (b == -2) return -1;
      if (b < 0) break;
      buf[o++] = static_cast<unsigned char>(b);
      ++out_pos_;
      const bool candidate = (b & 0xfe) == 0xe8 || (prev_ == 0x0f && (b & 0xf0) == 0x80);
      // No decision follows the stream's last byte.
      if (!candidate || left_ - o == 0) {
        prev_ = static_cast<unsigned char>(b);
        continue;
      }
      // E8 has a probability for each possible byte before it, E9 shares one and the conditional
      // jumps share another, which makes 258.
      uint16_t &prob = b == 0xe8 ? probs_[prev_] : b == 0xe9 ? probs_[256] : probs_[257];
      const int bit = decode_bit(&prob);
      if (bit < 0) return -1;
      if (bit == 0) {
        prev_ = static_cast<unsigned char>(b);
        continue;
      }
      in_buffer &src = b == 0xe8 ? in_[1] : in_[2];
      uint32_t v = 0;
      for (int i = 0; i < 4; ++i) {
        const int c = src.get();
        if (c < 0) return c == -2 ? -1 : data_error(a_, name_, "truncated");
        v = (v << 8) | static_cast<uint32_t>(c);
      }
      // Turns the absolute target back into a distance from the end of the instruction. For an E8
      // at output offset 0x10, out_pos_ is 0x11 and the instruction ends at 0x15, so a stored
      // 0x1015 becomes 0x1000 and goes out as 00 10 00 00.
      word_ = v - static_cast<uint32_t>(out_pos_ + 4);
      // The last address byte is the context for what follows, so prev_ is set now although the
      // four bytes are still pending. For the same reason out_pos_ already counts them.
      prev_ = static_cast<unsigned char>(word_ >> 24);
      pending_ = 4;
      out_pos_ += 4;
    }
    return static_cast<ssize_t>(o);
  }

 private:
  int normalize() {
    // One byte is enough. Probabilities stay between 31 and 2017, so a range of at least 2^24
    // shrinks to no less than 8192 * 31 = 253952, and times 256 that is above 2^24 again.
    if (range_ < (1u << 24)) {
      const int b = in_[3].get();
      if (b < 0) return b == -2 ? -1 : data_error(a_, name_, "truncated");
      range_ <<= 8;
      code_ = (code_ << 8) | static_cast<uint32_t>(b);
    }
    return 0;
  }
  int decode_bit(uint16_t *p) {
    const uint32_t bound = (range_ >> 11) * *p;
    int bit;
    // A code below the bound means 0, and the probability of 0 grows by 1/32 of its distance to
    // 2048; otherwise it shrinks by 1/32. From 1024 it goes to 1056 or to 992.
    if (code_ < bound) {
      range_ = bound;
      *p = static_cast<uint16_t>(*p + ((2048 - *p) >> 5));
      bit = 0;
    } else {
      range_ -= bound;
      code_ -= bound;
      *p = static_cast<uint16_t>(*p - (*p >> 5));
      bit = 1;
    }
    return normalize() < 0 ? -1 : bit;
  }
  in_buffer in_[4];
  uint16_t probs_[258];
  uint32_t range_ = 0xffffffff, code_ = 0;
  bool rc_started_ = false;
  unsigned char prev_ = 0;
  uint64_t out_pos_ = 0;
  uint32_t word_ = 0;
  int pending_ = 0;
};

struct method_info {
  uint64_t id;
  const char *name;
  lzma_vli lzma_id; // LZMA_VLI_UNKNOWN: not through liblzma
  uint32_t num_in;
  bool supported;
};

// A method listed as unsupported still lends its name to the error message. An id in the liblzma
// column sends a method through xz_coder; a supported one without it needs its own branch in
// builder::build, or it falls through to BCJ2.
constexpr method_info kMethods[] = {
    {lay::kMethodCopy, "Copy", LZMA_VLI_UNKNOWN, 1, true},
    {lay::kMethodLzma, "LZMA", LZMA_FILTER_LZMA1, 1, true},
    {lay::kMethodLzma2, "LZMA2", LZMA_FILTER_LZMA2, 1, true},
    {lay::kMethodX86, "BCJ", LZMA_FILTER_X86, 1, true},
    {lay::kMethodPpc, "PPC", LZMA_FILTER_POWERPC, 1, true},
    {lay::kMethodIa64, "IA64", LZMA_FILTER_IA64, 1, true},
    {lay::kMethodArm, "ARM", LZMA_FILTER_ARM, 1, true},
    {lay::kMethodArmThumb, "ARMT", LZMA_FILTER_ARMTHUMB, 1, true},
    {lay::kMethodSparc, "SPARC", LZMA_FILTER_SPARC, 1, true},
#ifdef LZMA_FILTER_ARM64
    {lay::kMethodArm64, "ARM64", LZMA_FILTER_ARM64, 1, true},
#else
    {lay::kMethodArm64, "ARM64", LZMA_VLI_UNKNOWN, 1, false},
#endif
    {lay::kMethodDelta, "Delta", LZMA_FILTER_DELTA, 1, true},
    {lay::kMethodBcj2, "BCJ2", LZMA_VLI_UNKNOWN, 4, true},
    {lay::kMethodBzip2, "BZip2", LZMA_VLI_UNKNOWN, 1, true},
    {lay::kMethodDeflate, "Deflate", LZMA_VLI_UNKNOWN, 1, true},
    {lay::kMethodDeflate64, "Deflate64", LZMA_VLI_UNKNOWN, 1, false},
    {lay::kMethodZstd, "ZSTD", LZMA_VLI_UNKNOWN, 1, true},
    {lay::kMethodAes, "7zAES", LZMA_VLI_UNKNOWN, 1, true},
    {lay::kMethodPpmd, "PPMd", LZMA_VLI_UNKNOWN, 1, true},
};

const method_info *find_method(uint64_t id) {
  for (const auto &m : kMethods)
    if (m.id == id) return &m;
  return nullptr;
}

// Builds the decoder chain of one folder from its main output back to the pack streams, and adds
// up the memory. The raw pointers in xz and ppmd refer to coders owned by the chain, so they are
// good only while the result of build() is alive.
struct builder {
  struct kovo_read *a;
  input *in;
  const streams &s;
  const folder &f;
  const decode_options &opt;
  uint64_t mem = 0;
  // Each unit started only once the whole chain is built and its memory
  // counted.
  xz_coder *xz[kMaxCoders] = {};
  int num_xz = 0;
  ppmd_coder *ppmd[kMaxCoders] = {};
  int num_ppmd = 0;

  std::unique_ptr<stream> build(uint32_t out, unsigned depth) {
    // Each level down follows one bind pair, so pairs that lead back to an earlier coder would
    // recurse without end.
    if (depth > kMaxCoders) return fail("7z coders are bound in a loop");
    const coder *cd = nullptr;
    for (uint32_t i = 0; i < f.num_coders; ++i) {
      const coder &c = s.coders[f.first_coder + i];
      // Outputs are numbered across the folder, and each coder owns the range that starts at
      // first_out.
      if (out >= c.first_out && out < c.first_out + c.num_out) cd = &c;
    }
    if (cd == nullptr) return fail("7z folder output is not produced by any coder");
    const method_info *m = find_method(cd->method);
    if (m == nullptr || !m->supported) {
      kovo_set_error(base(a), KOVO_ERRNO_FILE_FORMAT, "7z method %s is not supported",
                     m != nullptr ? m->name : "(unknown)");
      return nullptr;
    }
    // Must come before the loop below, which fills inputs[4]: with this check num_in is 1 or 4.
    if (cd->num_out != 1 || cd->num_in != m->num_in) return fail("7z coder has the wrong number of streams");
    const uint64_t size = s.unpack_sizes[f.first_unpack + out];
    std::unique_ptr<stream> inputs[4];
    for (uint32_t j = 0; j < cd->num_in; ++j) {
      const uint32_t in_index = cd->first_in + j;
      bool bound = false;
      for (uint32_t b = 0; b < f.num_binds; ++b) {
        const bind_pair &bp = s.binds[f.first_bind + b];
        if (bp.in_index != in_index) continue;
        // The input is fed by another coder's output, so that coder and its own inputs are built
        // first.
        inputs[j] = build(bp.out_index, depth + 1);
        if (inputs[j] == nullptr) return nullptr;
        bound = true;
      }
      if (bound) continue;
      for (uint32_t k = 0; k < f.num_packed; ++k) {
        if (s.packed[f.first_packed + k] != in_index) continue;
        // The folder's packed list and its pack streams run in parallel: entry 2 of a folder whose
        // first pack stream is 5 reads pack stream 7.
        const uint64_t ps = f.first_pack_stream + k;
        if (ps >= s.pack_sizes.size()) return fail("7z folder uses a missing pack stream");
        inputs[j] = detail::make_unique_nothrow<pack_stream>(a, in, s.pack_offsets[ps], s.pack_sizes[ps]);
        if (inputs[j] == nullptr) return oom();
      }
      if (inputs[j] == nullptr) return fail("7z coder input is not bound");
    }
    const unsigned char *props = s.props.data() + cd->props_offset;
    std::unique_ptr<coder_stream> out_stream;
    int r = KOVO_OK;
    if (m->lzma_id != LZMA_VLI_UNKNOWN) {
      auto x = detail::make_unique_nothrow<xz_coder>(a, m->name, size);
      if (x == nullptr) return oom();
      x->inputs[0] = std::move(inputs[0]);
      uint64_t need = 0;
      r = x->init(m->lzma_id, props, cd->props_size, &need);
      mem += need;
      // Remembered for start(). Moving the unique_ptr on the next line does not move the coder, so
      // the pointer stays good.
      xz[num_xz++] = x.get();
      out_stream = std::move(x);
    } else if (cd->method == lay::kMethodCopy) {
      out_stream = detail::make_unique_nothrow<copy_coder>(a, m->name, size);
      if (out_stream == nullptr) return oom();
      out_stream->inputs[0] = std::move(inputs[0]);
    } else if (cd->method == lay::kMethodBzip2) {
      auto c = detail::make_unique_nothrow<bzip2_coder>(a, m->name, size);
      if (c == nullptr) return oom();
      c->inputs[0] = std::move(inputs[0]);
      r = c->init();
      // A flat allowance for the bzip2 decoder, which has no size to ask for beforehand.
      mem += 4u << 20;
      out_stream = std::move(c);
    } else if (cd->method == lay::kMethodDeflate) {
      auto c = detail::make_unique_nothrow<deflate_coder>(a, m->name, size);
      if (c == nullptr) return oom();
      c->inputs[0] = std::move(inputs[0]);
      r = c->init();
      out_stream = std::move(c);
    } else if (cd->method == lay::kMethodZstd) {
      auto c = detail::make_unique_nothrow<zstd_coder>(a, m->name, size);
      if (c == nullptr) return oom();
      c->inputs[0] = std::move(inputs[0]);
      // zstd adds nothing to mem; its window is capped by the limit inside init instead.
      r = c->init(opt.memlimit);
      out_stream = std::move(c);
    } else if (cd->method == lay::kMethodAes) {
      auto c = detail::make_unique_nothrow<aes_coder>(a, m->name, size);
      if (c == nullptr) return oom();
      c->inputs[0] = std::move(inputs[0]);
      r = c->init(props, cd->props_size, opt.passphrase, opt.keys);
      out_stream = std::move(c);
    } else if (cd->method == lay::kMethodPpmd) {
      auto c = detail::make_unique_nothrow<ppmd_coder>(a, m->name, size);
      if (c == nullptr) return oom();
      c->inputs[0] = std::move(inputs[0]);
      uint64_t need = 0;
      r = c->check(props, cd->props_size, &need);
      mem += need;
      ppmd[num_ppmd++] = c.get();
      out_stream = std::move(c);
    } else {
      auto c = detail::make_unique_nothrow<bcj2_coder>(a, m->name, size);
      if (c == nullptr) return oom();
      for (int i = 0; i < 4; ++i) c->inputs[i] = std::move(inputs[i]);
      r = c->init();
      out_stream = std::move(c);
    }
    // The failing init or check has already set the message. Dropping out_stream frees the part of
    // the chain built so far.
    if (r != KOVO_OK) return nullptr;
    return out_stream;
  }
  std::unique_ptr<stream> fail(const char *message) {
    kovo_set_error(base(a), KOVO_ERRNO_FILE_FORMAT, "%s", message);
    return nullptr;
  }
  std::unique_ptr<stream> oom() {
    detail::out_of_memory(base(a));
    return nullptr;
  }
};

} // namespace

namespace kovo_lib::detail::sevenzip {

key_cache::~key_cache() {
  OPENSSL_cleanse(key, sizeof key);
  // Clears the whole allocation, not just the current length, since an earlier and longer
  // passphrase may have left bytes behind.
  if (passphrase.s != nullptr) OPENSSL_cleanse(passphrase.s, passphrase.buffer_length);
}

ssize_t input::read_at(int64_t offset, void *buf, size_t n) {
  // pread takes its offset with each call, so the spooled case does not use position.
  if (spool) {
    for (;;) {
      const ssize_t r = ::pread(spool.get(), buf, n, offset);
      if (r >= 0) return r;
      if (errno != EINTR) {
        detail::set_system_error(&a->archive, errno, "Can't read the spooled 7z archive");
        return -1;
      }
    }
  }
  // Several pack streams can be read in turn through one input, as with BCJ2, so each call names
  // its offset. The seek is left out when the reads simply follow one another.
  if (offset != position) {
    if (read_seek(a, offset, SEEK_SET) < 0) return -1;
    position = offset;
  }
  ssize_t avail = 0;
  const void *p = read_ahead(a, 1, &avail);
  if (p == nullptr) {
    if (avail < 0) return -1;
    return 0;
  }
  // Hands out no more than is at hand, so callers must expect short reads; 0 means the end of the
  // source.
  if (static_cast<size_t>(avail) < n) n = static_cast<size_t>(avail);
  std::memcpy(buf, p, n);
  read_consume(a, static_cast<int64_t>(n));
  position += static_cast<int64_t>(n);
  return static_cast<ssize_t>(n);
}

const char *method_name(uint64_t method) {
  const method_info *m = find_method(method);
  return m != nullptr ? m->name : "(unknown)";
}

bool method_supported(uint64_t method) {
  const method_info *m = find_method(method);
  return m != nullptr && m->supported;
}

// The stream returned owns its whole chain. It keeps pointers to a and in, which must outlive it,
// but none to s or opt.
std::unique_ptr<stream> open_folder(struct kovo_read *a, input *in, const streams &s, uint64_t fi,
                                    const decode_options &opt) {
  const folder &f = s.folders[fi];
  builder b{a, in, s, f, opt};
  std::unique_ptr<stream> top = b.build(f.main_out, 0);
  if (top == nullptr) return nullptr;
  if (detail::read_check_memory(a, "7z decoder", b.mem) != KOVO_OK) return nullptr;
  // Between building and starting: the large liblzma and PPMd decoders are set up only when the
  // sum for the folder fits. KOVO_ERRNO_MISC makes entry_failure give up the entry and not the
  // archive. The size shown is rounded up, so 1048577 bytes read as 2 MiB.
  if (b.mem > opt.memlimit) {
    kovo_set_error(base(a), KOVO_ERRNO_MISC,
                   "7z data needs %llu MiB to decode, more than 7zip:memlimit allows",
                   static_cast<unsigned long long>((b.mem + (1 << 20) - 1) >> 20));
    return nullptr;
  }
  for (int i = 0; i < b.num_xz; ++i)
    if (b.xz[i]->start() != KOVO_OK) return nullptr;
  for (int i = 0; i < b.num_ppmd; ++i)
    if (b.ppmd[i]->start() != KOVO_OK) return nullptr;
  return top;
}

int decode_folder_to_memory(struct kovo_read *a, input *in, const streams &s, uint64_t fi,
                            const decode_options &opt, uint64_t limit, array<unsigned char> *out) {
  const folder &f = s.folders[fi];
  const uint64_t size = s.unpack_sizes[f.first_unpack + f.main_out];
  if (size > limit) {
    // ENOMEM makes decode_header stop at once; another passphrase would not change the size.
    kovo_set_error(base(a), ENOMEM, "7z header of %llu bytes is larger than 7zip:memlimit allows",
                   static_cast<unsigned long long>(size));
    return KOVO_FATAL;
  }
  std::unique_ptr<stream> st = open_folder(a, in, s, fi, opt);
  if (st == nullptr) return KOVO_FATAL;
  // Grown as the data comes, so a size that lies costs only what decodes.
  out->clear();
  size_t got = 0;
  while (got < size) {
    const size_t chunk = size - got < 65536 ? static_cast<size_t>(size - got) : 65536;
    if (got + chunk > out->size()) {
      // Reserves at least double, so that a long header is not copied again for every 64 KiB
      // block: at 128 KiB decoded, room for 256 KiB is reserved. The size still grows only to got
      // + chunk, so it ends at exactly the size promised.
      if (!out->reserve(got + chunk > 2 * got ? got + chunk : 2 * got)) return out_of_memory(base(a));
      if (!out->resize(got + chunk)) return out_of_memory(base(a));
    }
    const ssize_t r = st->read(out->data() + got, chunk);
    // A negative result has left its own message; a 0 has none yet.
    if (r <= 0) {
      if (r == 0) kovo_set_error(base(a), KOVO_ERRNO_FILE_FORMAT, "Truncated 7z header");
      return KOVO_FATAL;
    }
    got += static_cast<size_t>(r);
  }
  // For an encrypted header this can be the first sign of a wrong passphrase, since some coders
  // pass garbage through without complaint. decode_header then goes on to the next one.
  if (f.crc_defined && crc32_z(0, out->data(), static_cast<size_t>(size)) != f.crc) {
    kovo_set_error(base(a), KOVO_ERRNO_FILE_FORMAT, "7z header CRC mismatch");
    return KOVO_FATAL;
  }
  return KOVO_OK;
}

} // namespace kovo_lib::detail::sevenzip
