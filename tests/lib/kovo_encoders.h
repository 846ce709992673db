// Compressed bytes made with the codec libraries themselves, for archive
// tests that build entries by hand: raw deflate, bzip2, zstd, xz, and raw
// LZMA or LZMA2 with the coder's properties.
#ifndef KOVO_ENCODERS_H_INCLUDED
#define KOVO_ENCODERS_H_INCLUDED

#include <bzlib.h>
#include <lzma.h>
#include <zlib.h>
#include <zstd.h>

#include <cstdint>
#include <string>
#include <utility>

namespace kovo_encoders {

inline std::string deflate_raw(const std::string &s) {
  z_stream z{};
  deflateInit2(&z, Z_DEFAULT_COMPRESSION, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY);
  std::string out(deflateBound(&z, s.size()) + 16, '\0');
  z.next_in = reinterpret_cast<Bytef *>(const_cast<char *>(s.data()));
  z.avail_in = static_cast<uInt>(s.size());
  z.next_out = reinterpret_cast<Bytef *>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  deflate(&z, Z_FINISH);
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

inline std::string bzip2_of(const std::string &s) {
  std::string out(s.size() + s.size() / 100 + 600, '\0');
  unsigned n = static_cast<unsigned>(out.size());
  BZ2_bzBuffToBuffCompress(out.data(), &n, const_cast<char *>(s.data()), static_cast<unsigned>(s.size()), 9,
                           0, 0);
  out.resize(n);
  return out;
}

inline std::string zstd_of(const std::string &s) {
  std::string out(ZSTD_compressBound(s.size()), '\0');
  out.resize(ZSTD_compress(out.data(), out.size(), s.data(), s.size(), 3));
  return out;
}

inline std::string xz_of(const std::string &s) {
  std::string out(lzma_stream_buffer_bound(s.size()), '\0');
  size_t pos = 0;
  lzma_easy_buffer_encode(6, LZMA_CHECK_CRC64, nullptr, reinterpret_cast<const uint8_t *>(s.data()), s.size(),
                          reinterpret_cast<uint8_t *>(out.data()), &pos, out.size());
  out.resize(pos);
  return out;
}

// Raw LZMA (LZMA_FILTER_LZMA1) or LZMA2 at `preset`, and the properties a
// container stores for the coder; both empty when the encoder fails.
inline std::pair<std::string, std::string> lzma_raw(const std::string &s, lzma_vli filter, uint32_t preset) {
  lzma_options_lzma opt;
  if (lzma_lzma_preset(&opt, preset)) return {};
  const lzma_filter filters[2] = {{filter, &opt}, {LZMA_VLI_UNKNOWN, nullptr}};
  lzma_stream strm = LZMA_STREAM_INIT;
  if (lzma_raw_encoder(&strm, filters) != LZMA_OK) return {};
  std::string out(s.size() + 1024, '\0');
  strm.next_in = reinterpret_cast<const uint8_t *>(s.data());
  strm.avail_in = s.size();
  strm.next_out = reinterpret_cast<uint8_t *>(out.data());
  strm.avail_out = out.size();
  while (lzma_code(&strm, LZMA_FINISH) == LZMA_OK) {}
  out.resize(out.size() - strm.avail_out);
  lzma_end(&strm);
  uint32_t size = 0;
  if (lzma_properties_size(&size, &filters[0]) != LZMA_OK) return {};
  std::string props(size, '\0');
  if (lzma_properties_encode(&filters[0], reinterpret_cast<uint8_t *>(props.data())) != LZMA_OK) return {};
  return {out, props};
}

} // namespace kovo_encoders

#endif // KOVO_ENCODERS_H_INCLUDED
