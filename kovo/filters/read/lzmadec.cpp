// Single-stream lzma decoding on top of liblzma's lzma_alone decoder, with
// a memory limit so that no header can make it allocate without bound.

#include "filters/read/lzmadec.h"

#include "core/core_endian.h"

#include <lzma.h>

#include <cstdlib>
#include <new>

namespace {

constexpr size_t kHeaderSize = 13;
// The properties byte packs lc, lp and pb as (pb * 5 + lp) * 9 + lc.
constexpr unsigned kMaxProperties = (4 * 5 + 4) * 9 + 8;
// liblzma decodes LZMA1 only with lc + lp <= 4.
constexpr unsigned kMaxLcLp = 4;

struct decoder {
  lzma_stream strm;
};

// Checks a complete header as liblzma will take it.
int check_header(const unsigned char *h) {
  const unsigned props = h[0];
  if (props > kMaxProperties) return LZMADEC_HEADER_ERROR;
  const unsigned lc = props % 9;
  const unsigned lp = (props / 9) % 5;
  if (lc + lp > kMaxLcLp) return LZMADEC_HEADER_ERROR;
  const uint32_t dict = detail::le32dec(h + 1);
  lzma_options_lzma opt{};
  opt.dict_size = dict < LZMA_DICT_SIZE_MIN ? LZMA_DICT_SIZE_MIN : dict;
  opt.lc = lc;
  opt.lp = lp;
  opt.pb = props / 45;
  const lzma_filter filters[2] = {{LZMA_FILTER_LZMA1, &opt}, {LZMA_VLI_UNKNOWN, nullptr}};
  const uint64_t need = lzma_raw_decoder_memusage(filters);
  if (need == UINT64_MAX) return LZMADEC_HEADER_ERROR;
  if (need > lzmadec_memlimit) return LZMADEC_MEM_ERROR;
  return LZMADEC_OK;
}

int map_result(lzma_ret r) {
  switch (r) {
  case LZMA_OK:
    return LZMADEC_OK;
  case LZMA_STREAM_END:
    return LZMADEC_STREAM_END;
  case LZMA_FORMAT_ERROR:
  case LZMA_OPTIONS_ERROR:
    return LZMADEC_HEADER_ERROR;
  case LZMA_MEM_ERROR:
  case LZMA_MEMLIMIT_ERROR:
    return LZMADEC_MEM_ERROR;
  case LZMA_DATA_ERROR:
    return LZMADEC_DATA_ERROR;
  case LZMA_BUF_ERROR:
    return LZMADEC_BUF_ERROR;
  default:
    return LZMADEC_PROGRAMMER_ERROR;
  }
}

} // namespace

int detail::lzmadec_init(lzmadec_stream *s) {
  if (s == nullptr) return LZMADEC_PROGRAMMER_ERROR;
  s->state = nullptr;
  s->total_in = 0;
  s->total_out = 0;
  if (s->avail_in >= kHeaderSize && s->next_in != nullptr) {
    const int r = check_header(s->next_in);
    if (r != LZMADEC_OK) return r;
  }
  auto *d = new (std::nothrow) decoder{LZMA_STREAM_INIT};
  if (d == nullptr) return LZMADEC_MEM_ERROR;
  const lzma_ret r = lzma_alone_decoder(&d->strm, lzmadec_memlimit);
  if (r != LZMA_OK) {
    lzma_end(&d->strm);
    delete d;
    return map_result(r);
  }
  s->state = d;
  return LZMADEC_OK;
}

int detail::lzmadec_decode(lzmadec_stream *s, int finish) {
  if (s == nullptr || s->state == nullptr) return LZMADEC_PROGRAMMER_ERROR;
  lzma_stream &z = static_cast<decoder *>(s->state)->strm;
  z.next_in = s->next_in;
  z.avail_in = s->avail_in;
  z.next_out = s->next_out;
  z.avail_out = s->avail_out;
  const lzma_ret r = lzma_code(&z, finish ? LZMA_FINISH : LZMA_RUN);
  const size_t used = s->avail_in - z.avail_in;
  const size_t made = s->avail_out - z.avail_out;
  s->next_in += used;
  s->avail_in -= used;
  s->total_in += used;
  s->next_out += made;
  s->avail_out -= made;
  s->total_out += made;
  // liblzma lets one call pass without progress before it complains; with
  // no more input coming that call already means the stream is cut short.
  if (r == LZMA_OK && finish && used == 0 && made == 0 && s->avail_out != 0) return LZMADEC_BUF_ERROR;
  return map_result(r);
}

int detail::lzmadec_end(lzmadec_stream *s) {
  if (s == nullptr) return LZMADEC_PROGRAMMER_ERROR;
  auto *d = static_cast<decoder *>(s->state);
  if (d != nullptr) {
    lzma_end(&d->strm);
    delete d;
  }
  s->state = nullptr;
  return LZMADEC_OK;
}
