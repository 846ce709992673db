// The liblzma side of the xz and lzma write stages: one lzma_stream that
// encodes straight into the stage's block output. The two stages differ
// only in the encoder they start.
#ifndef KOVO_LIBLZMA_WRITE_H_INCLUDED
#define KOVO_LIBLZMA_WRITE_H_INCLUDED

#include "write/write_stage.h"

#include <lzma.h>

namespace kovo_stage {

// A derived codec starts an encoder on strm_ and passes the result through started(), which also
// stores the label that run() puts in its error messages. run() then lends liblzma the free part
// of the current block, commits what was made and repeats. Encoder state carries over between
// calls, so input must arrive in order, with the finishing call last.
class liblzma_codec {
 public:
  liblzma_codec() = default;
  // The stream holds a pointer to liblzma's internal state; a copy would have lzma_end() free it
  // twice.
  liblzma_codec(const liblzma_codec &) = delete;
  liblzma_codec &operator=(const liblzma_codec &) = delete;
  ~liblzma_codec() { lzma_end(&strm_); }

  int run(struct kovo_write *a, block_output &out, const unsigned char *in, size_t n, bool finishing) {
    strm_.next_in = in;
    strm_.avail_in = n;
    const lzma_action action = finishing ? LZMA_FINISH : LZMA_RUN;
    for (;;) {
      // Bytes liblzma still holds come out in later calls. When finishing, the loop goes on even
      // with no input, until LZMA_STREAM_END.
      if (!finishing && strm_.avail_in == 0) return KOVO_OK;
      strm_.next_out = out.room();
      strm_.avail_out = out.room_size();
      const lzma_ret ret = lzma_code(&strm_, action);
      // With 10240 bytes of room and 240 left over, made is 10000.
      const size_t made = out.room_size() - strm_.avail_out;
      if (ret != LZMA_OK && ret != LZMA_STREAM_END) {
        if (ret == LZMA_MEM_ERROR)
          kovo_set_error(&a->archive, ENOMEM, "%s compression failed: out of memory", label_);
        else
          kovo_set_error(&a->archive, KOVO_ERRNO_MISC, "%s compression failed: lzma_code() returned %d",
                         label_, static_cast<int>(ret));
        return KOVO_FATAL;
      }
      if (out.commit(a, made) != KOVO_OK) return KOVO_FATAL;
      if (ret == LZMA_STREAM_END) return KOVO_OK;
    }
  }

 protected:
  // Reports a failed encoder start as the other stages do.
  int started(struct kovo_write *a, lzma_ret ret, const char *label) {
    label_ = label;
    switch (ret) {
    case LZMA_OK:
      return KOVO_OK;
    case LZMA_MEM_ERROR:
      kovo_set_error(&a->archive, ENOMEM, "Internal error initializing compression library: out of memory");
      break;
    case LZMA_OPTIONS_ERROR:
    case LZMA_UNSUPPORTED_CHECK:
    case LZMA_PROG_ERROR:
      kovo_set_error(&a->archive, KOVO_ERRNO_MISC,
                     "Internal error initializing compression library: invalid setup parameter");
      break;
    default:
      kovo_set_error(&a->archive, KOVO_ERRNO_MISC, "Internal error initializing compression library");
      break;
    }
    return KOVO_FATAL;
  }

  // This initial value lets lzma_end() run even when no encoder was started.
  lzma_stream strm_ = LZMA_STREAM_INIT;

 private:
  // Only the pointer is kept, so the text must outlive the codec.
  const char *label_ = "";
};

} // namespace kovo_stage

#endif // KOVO_LIBLZMA_WRITE_H_INCLUDED
