// rpm read filter: packages that rpmbuild makes (gzip, bzip2 and lzma
// payloads) yield the same cpio stream as rpm2cpio, a package laid out by
// hand with a tar.gz payload is listed through the chain, and the lead,
// header and truncation cases behave as the format asks.

#include "kovo.h"
#include "core/core_endian.h"
#include "read/read_private.h"
#include "lib/kovo_rfilter_test.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace kovo_rfilter_test;

namespace {

const std::vector<Register> kRpm = {kovo_read_support_compression_rpm};
const std::vector<Register> kChain = {kovo_read_support_compression_bzip2, kovo_read_support_compression_gzip,
                                      kovo_read_support_compression_lzma, kovo_read_support_compression_rpm};

// 96-byte lead: magic, version, type, then name and other fields unread.
std::string lead(unsigned char major = 3, uint16_t type = 0) {
  std::string l(96, '\0');
  l[0] = '\xed';
  l[1] = '\xab';
  l[2] = '\xee';
  l[3] = '\xdb';
  l[4] = static_cast<char>(major);
  detail::be16enc(l.data() + 6, type);
  l.replace(10, 12, "kovo-1.0-1\0\0", 12);
  return l;
}

// A header with `entries` index entries and a data store of `size` bytes.
std::string rpm_header(uint32_t entries, uint32_t size, char fill = 'h') {
  std::string h(16, '\0');
  h[0] = '\x8e';
  h[1] = '\xad';
  h[2] = '\xe8';
  h[3] = '\x01';
  detail::be32enc(h.data() + 8, entries);
  detail::be32enc(h.data() + 12, size);
  return h + std::string(16 * entries + size, fill);
}

// Lead, signature header padded to 8 bytes, main header: 96 + 36 + 4 + 60.
std::string package_head() { return lead() + rpm_header(1, 4) + std::string(4, '\0') + rpm_header(2, 12); }

std::string build_rpm(const kovo_test::TempDir &dir, const std::string &payload_io) {
  const std::string spec = dir.write("t.spec",
                                     "Name: kovotest\nVersion: 1.0\nRelease: 1\nSummary: t\nLicense: MIT\n"
                                     "BuildArch: noarch\n%description\nt\n%install\n"
                                     "mkdir -p %{buildroot}/usr/share/kovotest\n"
                                     "echo hello > %{buildroot}/usr/share/kovotest/hello.txt\n"
                                     "seq 1 20000 > %{buildroot}/usr/share/kovotest/numbers\n"
                                     "%files\n/usr/share/kovotest\n");
  run("cd '" + dir.path() + "' && rpmbuild -bb --quiet --define '_topdir " + dir.file("top") +
      "' --define '_binary_payload " + payload_io + "' --define '__os_install_post %{nil}'" +
      " --define '_build_id_links none' t.spec >/dev/null 2>&1");
  return run("find '" + dir.file("top") + "' -name '*.rpm' | head -1 | tr -d '\\n'");
}

} // namespace

TEST(RpmRead, RpmbuildPackagesYieldWhatRpm2cpioGives) {
  KOVO_REQUIRE_PEER("rpmbuild");
  KOVO_REQUIRE_PEER("rpm2cpio");
  struct Case {
    const char *payload_io;
    const char *compression;
  } cases[] = {
      {"w9.gzdio", "gzip"},
      {"w9.bzdio", "bzip2"},
      {"w6.lzdio", "lzma"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.payload_io);
    kovo_test::TempDir dir;
    const std::string path = build_rpm(dir, c.payload_io);
    ASSERT_FALSE(path.empty()) << "rpmbuild made no package";
    const std::string pkg = kovo_test::read_file(path);
    const std::string want = run("rpm2cpio '" + path + "'");
    ASSERT_EQ("070701", want.substr(0, 6));
    for (size_t block : {size_t{0}, size_t{1}, size_t{10240}}) {
      SCOPED_TRACE("block " + std::to_string(block));
      const Decoded d = decode(kChain, pkg, block);
      ASSERT_EQ(KOVO_OK, d.status) << d.error;
      EXPECT_EQ(c.compression, d.name) << "the payload's compression is the one reported";
      EXPECT_EQ(want.size(), d.out.size());
      EXPECT_TRUE(want == d.out);
    }
    // The rpm stage alone hands on the payload as stored.
    const Decoded raw = decode(kRpm, pkg);
    ASSERT_EQ(KOVO_OK, raw.status) << raw.error;
    EXPECT_EQ(KOVO_COMPRESSION_RPM, raw.code);
    EXPECT_EQ("rpm", raw.name);
    EXPECT_TRUE(pkg.compare(pkg.size() - raw.out.size(), raw.out.size(), raw.out) == 0);
  }
}

TEST(RpmRead, HandLaidPackageWithTarPayloadIsListed) {
  KOVO_REQUIRE_PEER("tar");
  kovo_test::TempDir dir;
  run("cd '" + dir.path() + "' && mkdir t && echo one >t/a && seq 1 9999 >t/b && tar czf x.tgz t");
  const std::string names = run("tar tzf '" + dir.file("x.tgz") + "'");
  const std::string pkg = package_head() + kovo_test::read_file(dir.file("x.tgz"));
  for (size_t block : {size_t{0}, size_t{1}, size_t{100}}) {
    SCOPED_TRACE("block " + std::to_string(block));
    std::string compression;
    int open_status = 0;
    const kovo_test::Listing l = list_tar(kChain, pkg, block, &open_status, &compression);
    ASSERT_EQ(KOVO_OK, open_status);
    EXPECT_EQ("gzip", compression);
    EXPECT_EQ(KOVO_EOF, l.last_status) << l.last_error;
    std::string got;
    for (const auto &m : l.members) got += m.pathname + "\n";
    EXPECT_EQ(names, got);
  }
}

TEST(RpmRead, BidChecksLeadMagicVersionAndType) {
  struct Case {
    const char *name;
    std::string input;
    bool rpm;
  } cases[] = {
      {"version 3 binary", lead(3, 0), true},
      {"version 4 source", lead(4, 1), true},
      {"version 2", lead(2, 0), false},
      {"version 5", lead(5, 0), false},
      {"type 2", lead(3, 2), false},
      {"type 256", lead(3, 256), false},
      {"bad magic", "\xed\xab\xee\xdc" + lead().substr(4), false},
      {"seven bytes", lead().substr(0, 7), false},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    const Decoded d = decode(kRpm, c.input + rpm_header(0, 0) + "payload");
    ASSERT_EQ(KOVO_OK, d.status) << d.error;
    EXPECT_EQ(c.rpm ? "rpm" : "none", d.name);
  }
}

TEST(RpmRead, HeadersPaddingAndPayloadBoundaries) {
  const std::string payload = "0123456789abcdefPAYLOAD-REST";
  struct Case {
    const char *name;
    std::string input;
    std::string want;
  } cases[] = {
      {"signature, 4 bytes of padding, main header", package_head() + payload, payload},
      {"three headers, no padding", lead() + rpm_header(1, 8) + rpm_header(0, 0) + rpm_header(3, 1) + payload,
       payload},
      {"only lead and headers", package_head(), ""},
      {"cut inside the lead", lead().substr(0, 50), ""},
      {"cut inside a header", package_head().substr(0, 150), ""},
      {"payload shorter than 16 bytes", package_head() + "short", ""},
      // Zero bytes after a header are padding, even at the payload's start.
      {"payload after zero bytes", package_head() + std::string(8, '\0') + payload, payload},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    for (size_t block : {size_t{0}, size_t{1}, size_t{7}}) {
      const Decoded d = decode(kRpm, c.input, block);
      ASSERT_EQ(KOVO_OK, d.status) << d.error;
      EXPECT_EQ(c.want, d.out);
    }
  }
}

TEST(RpmRead, FirstReadYieldsTheSixteenPayloadBytesThenTheRestInPlace) {
  kovo_test::TestClient c;
  const std::string payload(1000, 'p');
  c.data = package_head() + "0123456789abcdef" + payload;
  auto a = kovo_test::make_reader();
  kovo_read_support_compression_rpm(a.get());
  ASSERT_EQ(KOVO_OK, c.open(a.get()));
  struct kovo_read_filter *f = reinterpret_cast<struct kovo_read *>(a.get())->filter;
  // Opening looked ahead, which made the first read.
  EXPECT_EQ(16u, f->client_total);
  EXPECT_EQ("0123456789abcdef", std::string(f->client_next, f->client_avail));
  const void *b = nullptr;
  const ssize_t n = f->ops->read(f, &b);
  ASSERT_EQ(static_cast<ssize_t>(payload.size()), n);
  EXPECT_EQ(payload, std::string(static_cast<const char *>(b), static_cast<size_t>(n)));
  EXPECT_EQ(c.last_block + (c.data.size() - payload.size()), static_cast<const char *>(b))
      << "copied, not in place";
}

TEST(RpmRead, FirstHeaderWithoutMagicIsRefused) {
  std::string bad = lead() + rpm_header(1, 4);
  bad[96] = 'X';
  const Decoded d = decode(kRpm, bad + "payload-payload-payload");
  EXPECT_EQ(KOVO_FATAL, d.status);
  EXPECT_EQ("Unrecoginized rpm header", d.error);
}

TEST(RpmRead, HugeHeaderLengthsOnlyPassInput) {
  // Sizes near 2^32 wrap as rpm computes them; either way the filter only
  // passes over what the input holds.
  for (uint32_t size : {0xffffffffu, 0xfffffff0u, 0x7fffffffu}) {
    SCOPED_TRACE(size);
    std::string h = rpm_header(0, 0);
    detail::be32enc(h.data() + 8, 0x10000000u);
    detail::be32enc(h.data() + 12, size);
    const Decoded d = decode(kRpm, lead() + h + std::string(100000, 'x'), 4096);
    EXPECT_EQ(KOVO_OK, d.status) << d.error;
    EXPECT_LE(d.out.size(), size_t{100000});
  }
}
