// gzip read filter: streams from gzip and pigz decode to what gzip -dc
// gives (several members, zero padding, one byte per read), every header
// field is passed over, the bid refuses what is not gzip, and cut, corrupt
// or lying streams fail with a message instead of passing wrong data.

#include "kovo.h"
#include "core/core_endian.h"
#include "read/read_private.h"
#include "lib/kovo_rfilter_test.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <sys/resource.h>

#include <string>
#include <vector>

using namespace kovo_rfilter_test;

namespace {

const std::vector<Register> kGzip = {kovo_read_support_compression_gzip};

std::string raw_deflate(const std::string &data, int level = 6) {
  z_stream s{};
  EXPECT_EQ(Z_OK, deflateInit2(&s, level, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY));
  std::string out(deflateBound(&s, data.size()) + 16, '\0');
  s.next_in = reinterpret_cast<Bytef *>(const_cast<char *>(data.data()));
  s.avail_in = static_cast<uInt>(data.size());
  s.next_out = reinterpret_cast<Bytef *>(out.data());
  s.avail_out = static_cast<uInt>(out.size());
  EXPECT_EQ(Z_STREAM_END, deflate(&s, Z_FINISH));
  out.resize(s.total_out);
  deflateEnd(&s);
  return out;
}

std::string trailer(const std::string &data) {
  char t[8];
  detail::le32enc(t, static_cast<uint32_t>(crc32(0, reinterpret_cast<const Bytef *>(data.data()),
                                                 static_cast<uInt>(data.size()))));
  detail::le32enc(t + 4, static_cast<uint32_t>(data.size()));
  return std::string(t, 8);
}

// One member with the given flags byte and optional fields.
std::string member(const std::string &data, unsigned flags = 0, const std::string &extra = "",
                   const std::string &name = "", const std::string &comment = "") {
  std::string h = {'\x1f', '\x8b', '\x08', static_cast<char>(flags), 0, 0, 0, 0, 0, '\x03'};
  if (flags & 0x04) {
    char len[2];
    detail::le16enc(len, static_cast<uint16_t>(extra.size()));
    h += std::string(len, 2) + extra;
  }
  if (flags & 0x08) h += name + '\0';
  if (flags & 0x10) h += comment + '\0';
  if (flags & 0x02) h += "\xAA\xBB";
  return h + raw_deflate(data) + trailer(data);
}

// A member of `n` zero bytes, deflated in pieces so that the test itself
// never holds them.
std::string zeros_member(size_t n) {
  z_stream s{};
  EXPECT_EQ(Z_OK, deflateInit2(&s, 1, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY));
  const std::string chunk(size_t{1} << 20, '\0');
  std::string out = member("", 0).substr(0, 10);
  char buf[65536];
  uLong crc = crc32(0, Z_NULL, 0);
  for (size_t left = n;;) {
    const size_t take = left < chunk.size() ? left : chunk.size();
    left -= take;
    crc = crc32(crc, reinterpret_cast<const Bytef *>(chunk.data()), static_cast<uInt>(take));
    s.next_in = reinterpret_cast<Bytef *>(const_cast<char *>(chunk.data()));
    s.avail_in = static_cast<uInt>(take);
    const int flush = left == 0 ? Z_FINISH : Z_NO_FLUSH;
    int r;
    do {
      s.next_out = reinterpret_cast<Bytef *>(buf);
      s.avail_out = sizeof buf;
      r = deflate(&s, flush);
      out.append(buf, sizeof buf - s.avail_out);
    } while (s.avail_out == 0);
    if (left == 0) {
      EXPECT_EQ(Z_STREAM_END, r);
      break;
    }
  }
  deflateEnd(&s);
  char t[8];
  detail::le32enc(t, static_cast<uint32_t>(crc));
  detail::le32enc(t + 4, static_cast<uint32_t>(n));
  return out + std::string(t, 8);
}

// The peer's own view of a gzip file: gzip -dc, which warns (status 2)
// about trailing zeros but still decodes.
std::string gunzip(const kovo_test::TempDir &dir, const std::string &gz) {
  int st = 0;
  const std::string out = pipe_through(dir, "gzip -dc", gz, &st);
  EXPECT_TRUE(st == 0 || st == 2) << "gzip -dc status " << st;
  return out;
}

long max_rss_kib() {
  struct rusage ru {};
  getrusage(RUSAGE_SELF, &ru);
  return ru.ru_maxrss;
}

} // namespace

TEST(GzipRead, PeerStreamsDecodeToWhatGzipGives) {
  KOVO_REQUIRE_PEER("gzip");
  KOVO_REQUIRE_PEER("pigz");
  kovo_test::TempDir dir;
  const std::string data = sample(300000, 7);
  const std::string small = sample(5000, 8);
  dir.write("data", data);
  dir.write("small", small);
  struct Case {
    const char *name;
    std::string cmd;
  } cases[] = {
      {"gzip -1", "gzip -1 -c data"},
      {"gzip -9 with name", "gzip -9 -c data"},
      {"gzip -n", "gzip -n -c data"},
      {"pigz", "pigz -c data"},
      {"pigz -11 (zopfli)", "pigz -11 -c small"},
      {"pigz independent blocks", "pigz -i -b 32 -c data"},
      {"two members", "gzip -c small; gzip -c data"},
      {"three members, empty in the middle", "gzip -c data; gzip -c </dev/null; gzip -c small"},
      {"zero padding after a member", "gzip -c data; head -c 512 /dev/zero"},
      {"tar-style padding to 10240", "gzip -c small | dd bs=10240 conv=sync 2>/dev/null"},
      {"empty input compressed", "gzip -c </dev/null"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    const std::string gz = run("cd '" + dir.path() + "' && (" + c.cmd + ")");
    const std::string want = gunzip(dir, gz);
    for (size_t block : {size_t{0}, size_t{1}, size_t{10240}}) {
      SCOPED_TRACE("block " + std::to_string(block));
      if (block == 1 && gz.size() > 200000) continue; // the 1-byte runs use the smaller cases
      const Decoded d = decode(kGzip, gz, block);
      ASSERT_EQ(KOVO_OK, d.status) << d.error;
      EXPECT_EQ(KOVO_COMPRESSION_GZIP, d.code);
      EXPECT_EQ("gzip", d.name);
      EXPECT_EQ(want.size(), d.out.size());
      EXPECT_TRUE(want == d.out);
    }
  }
}

TEST(GzipRead, OneBytePerReadAcrossMembers) {
  const std::string a = sample(70000, 3), b = sample(1000, 4);
  const Decoded d = decode(kGzip, member(a, 0x08, "", "name") + member(b) + std::string(100, '\0'), 1);
  ASSERT_EQ(KOVO_OK, d.status) << d.error;
  EXPECT_TRUE(a + b == d.out);
}

// The inflater keeps a few bytes past what it decoded in a bit buffer: a
// member whose output ends exactly on a 64 KiB output block, or whose end
// arrives split over reads, must still find its trailer and the member
// after it, and the last member its trailer at the very end of the input.
TEST(GzipRead, TrailersAreFoundWhateverTheReadAndBlockBoundaries) {
  const std::string x = sample(65536, 5), y = std::string(131072, 'z'), z = sample(3, 6);
  const std::string input = member(x) + member(y) + member(z) + member(x);
  for (size_t block : {size_t{1}, size_t{5}, size_t{9}, size_t{17}, size_t{4096}, input.size()}) {
    const Decoded d = decode(kGzip, input, block);
    ASSERT_EQ(KOVO_OK, d.status) << "block " << block << ": " << d.error;
    EXPECT_TRUE(x + y + z + x == d.out) << "block " << block;
  }
  // Cut inside the last trailer: the end of the data is not passed off as
  // complete.
  for (size_t cut = 1; cut <= 8; ++cut) {
    const Decoded d = decode(kGzip, input.substr(0, input.size() - cut), 7);
    EXPECT_EQ(KOVO_FATAL, d.status) << "cut " << cut;
  }
}

TEST(GzipRead, EveryOptionalHeaderFieldIsPassedOver) {
  const std::string data = "hello, header fields\n";
  struct Case {
    const char *name;
    std::string stream;
  } cases[] = {
      {"extra, name, comment and header CRC", member(data, 0x1e, "AB\x04\x00xyzw", "file.txt", "a comment")},
      {"text flag only", member(data, 0x01)},
      {"empty extra field", member(data, 0x04, "")},
      {"name just under the limit", member(data, 0x08, "", std::string(65535, 'n'))},
      {"extra field of 65535 bytes", member(data, 0x04, std::string(65535, 'x'))},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    for (size_t block : {size_t{0}, size_t{7}}) {
      const Decoded d = decode(kGzip, c.stream, block);
      ASSERT_EQ(KOVO_OK, d.status) << d.error;
      EXPECT_EQ("gzip", d.name);
      EXPECT_EQ(data, d.out);
    }
  }
}

TEST(GzipRead, BidRefusesWhatIsNotAGzipHeader) {
  const std::string good = member("x");
  auto with_byte = [&](size_t at, char v) {
    std::string s = good;
    s[at] = v;
    return s;
  };
  struct Case {
    const char *name;
    std::string input;
  } cases[] = {
      {"empty input", ""},
      {"first magic byte", with_byte(0, 0x1e)},
      {"second magic byte", with_byte(1, '\x8c')},
      {"method 7", with_byte(2, 7)},
      {"reserved flag 0x20", with_byte(3, 0x20)},
      {"reserved flag 0x40", with_byte(3, 0x40)},
      {"reserved flag 0x80", with_byte(3, '\x80')},
      {"nine bytes", good.substr(0, 9)},
      {"name cut before its NUL", std::string("\x1f\x8b\x08\x08\0\0\0\0\0\x03name", 14)},
      {"extra field longer than the input", std::string("\x1f\x8b\x08\x04\0\0\0\0\0\x03\x10\x00"
                                                        "ab",
                                                        14)},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    const Decoded d = decode(kGzip, c.input);
    ASSERT_EQ(KOVO_OK, d.status) << d.error;
    EXPECT_EQ("none", d.name);
    EXPECT_EQ(c.input, d.out);
  }
}

TEST(GzipRead, OverlongNameIsRefusedWithAMessage) {
  const Decoded d = decode(kGzip, member("data", 0x08, "", std::string(70000, 'n')));
  EXPECT_EQ(KOVO_FATAL, d.status);
  EXPECT_NE(std::string::npos, d.error.find("longer than 65536 bytes")) << d.error;
  // The same in a later member.
  const Decoded d2 = decode(kGzip, member("one") + member("two", 0x10, "", "", std::string(70000, 'c')));
  EXPECT_EQ(KOVO_FATAL, d2.status);
  EXPECT_NE(std::string::npos, d2.error.find("longer than 65536 bytes")) << d2.error;
}

TEST(GzipRead, EveryReadButTheLastFillsTheBlock) {
  const std::string data = sample(300000, 9);
  kovo_test::TestClient c;
  c.data = member(data);
  c.block_size = 999;
  auto a = kovo_test::make_reader();
  kovo_read_support_compression_gzip(a.get());
  ASSERT_EQ(KOVO_OK, c.open(a.get()));
  struct kovo_read_filter *f = reinterpret_cast<struct kovo_read *>(a.get())->filter;
  // Opening looked ahead, which took the first block.
  std::vector<ssize_t> sizes = {static_cast<ssize_t>(f->client_total)};
  std::string out(f->client_next, f->client_avail);
  for (;;) {
    const void *b = nullptr;
    const ssize_t n = f->ops->read(f, &b);
    ASSERT_GE(n, 0);
    if (n == 0) break;
    sizes.push_back(n);
    out.append(static_cast<const char *>(b), static_cast<size_t>(n));
  }
  ASSERT_EQ(5u, sizes.size());
  for (size_t i = 0; i + 1 < sizes.size(); ++i) EXPECT_EQ(65536, sizes[i]);
  EXPECT_EQ(static_cast<ssize_t>(300000 - 4 * 65536), sizes.back());
  EXPECT_TRUE(out == data);
}

TEST(GzipRead, TrailerMustAgreeWithTheData) {
  const std::string data = sample(100000, 11);
  const std::string good = member(data);
  // The good member with one bit of its trailer flipped, `from_end` bytes
  // before its end.
  const auto flipped = [&](size_t from_end, char bit) {
    std::string s = good;
    s[s.size() - from_end] ^= bit;
    return s;
  };
  struct Case {
    const char *name;
    std::string stream;
    const char *message;
  } cases[] = {
      {"CRC-32", flipped(8, 1), "gzip CRC-32 mismatch"},
      {"length", flipped(4, 1), "gzip length mismatch"},
      {"CRC of the second member", member("first") + flipped(5, 0x40), "gzip CRC-32 mismatch"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    for (size_t block : {size_t{0}, size_t{1}}) {
      const Decoded d = decode(kGzip, c.stream, block);
      EXPECT_EQ(KOVO_FATAL, d.status);
      EXPECT_NE(std::string::npos, d.error.find(c.message)) << d.error;
    }
  }
}

TEST(GzipRead, TruncationAnywhereIsFatalWithAMessage) {
  const std::string data = sample(20000, 12);
  const std::string gz = member(data, 0x08, "", "name.txt");
  const size_t header = 10 + 9;
  for (size_t cut = 1; cut < gz.size(); cut += (cut < header + 64 || cut > gz.size() - 16) ? 1 : 37) {
    SCOPED_TRACE("cut at " + std::to_string(cut));
    const Decoded d = decode(kGzip, gz.substr(0, cut), cut % 3 == 0 ? 1 : 0);
    if (cut < header) {
      // Not even a whole header: not gzip at all.
      EXPECT_EQ(KOVO_OK, d.status);
      EXPECT_EQ("none", d.name);
      continue;
    }
    EXPECT_EQ(KOVO_FATAL, d.status);
    EXPECT_TRUE(d.error == "Truncated gzip input" || d.error == "gzip decompression failed") << d.error;
    EXPECT_TRUE(data.compare(0, d.out.size(), d.out) == 0) << "delivered bytes that are not the data";
  }
}

TEST(GzipRead, UpstreamFailureBetweenMembersIsNotTheEnd) {
  // A read error where the next member's header would start used to pass
  // for the end of the input: the stream ended quietly after the first
  // member (found with a uuencoded gzip whose uu lines went bad there).
  const std::string a = sample(3000, 5);
  const std::string m1 = member(a, 0x08, "", "first");
  for (size_t block : {size_t{0}, size_t{1}, size_t{100}}) {
    SCOPED_TRACE(block);
    const Decoded d = decode(kGzip, m1 + member(sample(500, 6)), block, int64_t{1} << 30, true,
                             static_cast<int64_t>(m1.size()));
    // The error shows at open when the first read already reaches it.
    EXPECT_EQ(KOVO_FATAL, d.status);
    EXPECT_EQ("Test client read failure at offset " + std::to_string(m1.size()), d.error);
    EXPECT_TRUE(a.compare(0, d.out.size(), d.out) == 0) << "delivered bytes that are not the data";
  }
}

TEST(GzipRead, CorruptBytesNeverPassAsGoodData) {
  const std::string data = sample(8000, 13);
  const std::string gz = member(data);
  for (size_t at = 10; at < gz.size(); ++at) {
    SCOPED_TRACE("byte " + std::to_string(at));
    std::string bad = gz;
    bad[at] = static_cast<char>(bad[at] ^ 0xff);
    const Decoded d = decode(kGzip, bad);
    if (d.status == KOVO_OK) {
      EXPECT_TRUE(d.out == data);
      continue;
    }
    EXPECT_EQ(KOVO_FATAL, d.status);
    EXPECT_FALSE(d.error.empty());
    EXPECT_NE("(Empty error message)", d.error);
  }
}

TEST(GzipRead, HugeExpansionIsStreamed) {
  // 64 members of 1 MiB of zeros, then one member of 192 MiB: the filter
  // hands out blocks, it never holds the output.
  std::string gz;
  const std::string one = member(std::string(size_t{1} << 20, '\0'));
  for (int i = 0; i < 64; ++i) gz += one;
  gz += zeros_member(size_t{192} << 20);
  const long before = max_rss_kib();
  const Decoded d = decode(kGzip, gz, 10240, int64_t{1} << 40, false);
  ASSERT_EQ(KOVO_OK, d.status) << d.error;
  EXPECT_EQ(int64_t{256} << 20, d.out_size);
  EXPECT_LE(d.largest_buffer, size_t{1} << 16);
  EXPECT_LT(max_rss_kib() - before, 32 * 1024) << "output was held in memory";
}

TEST(GzipRead, TarInsideIsListed) {
  KOVO_REQUIRE_PEER("tar");
  kovo_test::TempDir dir;
  run("cd '" + dir.path() +
      "' && mkdir t && echo one >t/a && head -c 100000 /dev/urandom >t/b && tar czf x.tgz t");
  const std::string tgz = kovo_test::read_file(dir.file("x.tgz"));
  const std::string names = run("tar tzf '" + dir.file("x.tgz") + "'");
  std::string compression;
  int open_status = 0;
  const kovo_test::Listing l = list_tar(kGzip, tgz, 1024, &open_status, &compression);
  ASSERT_EQ(KOVO_OK, open_status);
  EXPECT_EQ("gzip", compression);
  EXPECT_EQ(KOVO_EOF, l.last_status) << l.last_error;
  std::string got;
  for (const auto &m : l.members) got += m.pathname + "\n";
  EXPECT_EQ(names, got);
  ASSERT_EQ(3u, l.members.size());
  for (const auto &m : l.members) {
    if (m.pathname == "t/b") {
      EXPECT_TRUE(kovo_test::read_file(dir.file("t/b")) == m.data);
    }
  }
}
