// The 7z reader on archives built byte by byte here: numbers, coder graphs, counts
// that promise more than their bytes hold, the start header and unknown methods.
#include <gtest/gtest.h>
#include <lzma.h>
#include <zlib.h>

#include "core/cursor.h"
#include "core/errors.h"
#include "core/testutil.h"
#include "formats/helpers.h"
#include "formats/sevenz.h"
#include "formats/sevenzheader.h"

namespace morwend::formats {
namespace {

using core::Error;

// A literal's bytes, zero bytes included.
#define B(s) std::string(s, sizeof(s) - 1)

uint32_t crc(std::string_view s) {
  return static_cast<uint32_t>(crc32_z(0, reinterpret_cast<const uint8_t*>(s.data()), s.size()));
}

std::string le(uint64_t v, int n) {
  std::string s;
  for (int i = 0; i < n; i++) s += static_cast<char>(v >> (8 * i));
  return s;
}

// The 7z number form, written independently of the reader.
std::string num(uint64_t v) {
  for (int n = 0; n < 8; n++) {
    if (v < (uint64_t(1) << (7 * (n + 1)))) {
      uint8_t first = static_cast<uint8_t>((0xFF00 >> n) & 0xFF) | static_cast<uint8_t>(v >> (8 * n));
      return std::string(1, static_cast<char>(first)) + le(v, n);
    }
  }
  return "\xFF" + le(v, 8);
}

std::string utf16z(std::string_view ascii) {
  std::string s;
  for (char c : ascii) s += std::string{c, '\0'};
  return s + std::string(2, '\0');
}

// The start header and the header placed after the packed data.
std::string archive(const std::string& packed, const std::string& header) {
  std::string tail = le(packed.size(), 8) + le(header.size(), 8) + le(crc(header), 4);
  return std::string("7z\xBC\xAF\x27\x1C\x00\x04", 8) + le(crc(tail), 4) + tail + packed + header;
}

const std::string kCopyFolder = num(1) + "\x01" + std::string(1, '\0');  // one coder: Copy

// Two files "a" and "b" in one folder made by `folder`, whose unpack sizes are given.
std::string twoFiles(const std::string& packed, const std::string& folder, const std::string& unpackSizes,
                     const std::string& a, const std::string& b) {
  std::string names = std::string(1, '\0') + utf16z("a") + utf16z("b");
  return std::string("\x01\x04\x06", 3) + num(0) + num(1) + "\x09" + num(packed.size()) + std::string(1, '\0') +
         "\x07\x0B" + num(1) + std::string(1, '\0') + folder + "\x0C" + unpackSizes + std::string(1, '\0') +
         "\x08\x0D" + num(2) + "\x09" + num(a.size()) + "\x0A\x01" + le(crc(a), 4) + le(crc(b), 4) +
         std::string(2, '\0') + "\x05" + num(2) + "\x11" + num(names.size()) + names + std::string(2, '\0');
}

struct Read {
  Error err;
  std::vector<std::pair<std::string, std::string>> members;  // name, data or error text
};

Read readAll(const std::string& bytes, std::string password = {}) {
  core::Input in;
  auto src = std::make_shared<core::BytesReader>(std::string_view(bytes));
  in.ReaderAt = src;
  in.Size = src->size();
  in.Opts.Password = std::move(password);
  Read out;
  out.err = read7z(in, [&](const core::Entry& e) -> Error {
    std::string got;
    if (e.Open) {
      auto r = e.Open();
      if (!r) {
        got = "open: " + r.error().message();
      } else {
        auto d = core::readAll(**r);
        got = d ? std::string(d->begin(), d->end()) : "read: " + d.error().message();
        (void)(*r)->close();
      }
    }
    out.members.emplace_back(e.Name, got);
    return {};
  });
  return out;
}

TEST(SevenZip, NumbersReadAsWritten) {
  struct {
    std::string bytes;
    uint64_t value;
  } cases[] = {
      {B("\x00"), 0},
      {B("\x7F"), 0x7F},
      {B("\x80\x80"), 0x80},
      {B("\xBF\xFF"), 0x3FFF},
      {B("\xC0\x00\x40"), 0x4000},
      {B("\xE1\x02\x03\x04"), 0x01040302},
      {B("\xFF\x01\x02\x03\x04\x05\x06\x07\x08"), 0x0807060504030201},
  };
  for (const auto& c : cases) {
    core::Cursor cur(core::bytesOf(c.bytes));
    EXPECT_EQ(sevenz::readNumber(cur), c.value) << c.value;
    EXPECT_TRUE(cur.empty());
    EXPECT_EQ(num(c.value), c.bytes);
  }
}

TEST(SevenZip, SolidCopyFolderReadsBothMembers) {
  std::string a = "first member\n", b = "second";
  std::string bytes = archive(a + b, twoFiles(a + b, kCopyFolder, num(a.size() + b.size()), a, b));
  Read r = readAll(bytes);
  ASSERT_FALSE(r.err) << r.err.message();
  ASSERT_EQ(r.members.size(), 2u);
  EXPECT_EQ(r.members[0], std::make_pair(std::string("a"), a));
  EXPECT_EQ(r.members[1], std::make_pair(std::string("b"), b));
  // A changed byte of data fails its member's CRC, and only at its end.
  std::string bad = bytes;
  bad[32 + a.size() + 1] ^= 1;
  r = readAll(bad);
  ASSERT_FALSE(r.err);
  EXPECT_EQ(r.members[0].second, a);
  EXPECT_EQ(r.members[1].second, "read: CRC mismatch");
}

TEST(SevenZip, MalformedCoderGraphsAreCorruptHeaders) {
  std::string data = "abcdef";
  struct {
    const char* what;
    std::string folder;
    int outs;
  } cases[] = {
      {"no coders", num(0), 0},
      {"33 coders",
       num(33) +
           [] {
             std::string s;
             for (int i = 0; i < 33; i++) s += std::string("\x01\x00", 2);
             return s;
           }(),
       33},
      {"alternative methods", num(1) + "\x81" + std::string(1, '\0'), 1},
      // Copy, then a two-in two-out coder that feeds its second output back into
      // its own first input.
      {"a cycle",
       num(2) + std::string("\x01\x00", 2) + "\x11" + std::string(1, '\0') + num(2) + num(2) + num(0) + num(1) +
           num(1) + num(2),
       3},
      {"an input bound twice",
       num(2) + std::string("\x01\x00", 2) + "\x11" + std::string(1, '\0') + num(2) + num(2) + num(0) + num(1) +
           num(0) + num(2),
       3},
      // One input, two outputs: the one bind pair takes the only input.
      {"no packed stream", num(1) + "\x11" + std::string(1, '\0') + num(1) + num(2) + num(0) + num(1), 2},
      {"a packed index out of range", num(1) + "\x11" + std::string(1, '\0') + num(2) + num(1) + num(0) + num(5), 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::string sizes;
    for (int i = 0; i < c.outs; i++) sizes += num(data.size());
    Read r = readAll(archive(data, twoFiles(data, c.folder, sizes, "abc", "def")));
    ASSERT_TRUE(r.err);
    EXPECT_EQ(r.err.message(), "7z: corrupt header");
  }
}

TEST(SevenZip, CountsBeyondTheirBytesAreRefusedBeforeAllocating) {
  std::string huge = num(uint64_t(1) << 40);
  std::string names = std::string(1, '\0') + utf16z("a");
  struct {
    const char* what;
    std::string header;
  } cases[] = {
      {"files", std::string("\x01\x05", 2) + huge + std::string(2, '\0')},
      {"empty-stream vector", std::string("\x01\x05", 2) + num(1) + "\x0E" + num(1) + "\x80" + "\x0F" + num(1) +
                                  std::string(1, '\0') + "\x14" + num(3) + "\x01" + std::string(1, '\0') +
                                  std::string(1, '\0') + std::string(2, '\0')},
      {"packed streams", std::string("\x01\x04\x06", 3) + num(0) + huge + "\x09" + std::string(3, '\0')},
      {"folders", std::string("\x01\x04\x07\x0B", 4) + huge + std::string(4, '\0')},
      {"names", std::string("\x01\x05", 2) + num(3) + "\x0E" + num(1) + "\xE0" + "\x11" + num(names.size()) + names +
                    std::string(2, '\0')},
      {"substreams", std::string("\x01\x04\x06", 3) + num(0) + num(1) + "\x09" + num(1) + std::string(1, '\0') +
                         "\x07\x0B" + num(1) + std::string(1, '\0') + kCopyFolder + "\x0C" + num(1) +
                         std::string(1, '\0') + "\x08\x0D" + huge + std::string(3, '\0')},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Read r = readAll(archive("x", c.header));
    ASSERT_TRUE(r.err);
    EXPECT_EQ(r.err.message(), "7z: corrupt header");
  }
}

// An archive whose header is LZMA-packed behind `junk` bytes that nothing uses, so the
// archive's size can be set apart from what the header decodes to.
std::string encodedArchive(const std::string& header, size_t junk) {
  lzma_options_lzma opt;
  lzma_lzma_preset(&opt, 0);
  opt.dict_size = 1 << 16;
  lzma_filter f[] = {{LZMA_FILTER_LZMA1, &opt}, {LZMA_VLI_UNKNOWN, nullptr}};
  std::string packed(header.size() / 64 + 4096, '\0');
  size_t pos = 0;
  EXPECT_EQ(lzma_raw_buffer_encode(f, nullptr, reinterpret_cast<const uint8_t*>(header.data()), header.size(),
                                   reinterpret_cast<uint8_t*>(packed.data()), &pos, packed.size()),
            LZMA_OK);
  packed.resize(pos);
  std::string props = std::string(1, static_cast<char>(opt.lc + 9 * opt.lp + 45 * opt.pb)) + le(opt.dict_size, 4);
  std::string encoded = std::string("\x17\x06", 2) + num(junk) + num(1) + "\x09" + num(packed.size()) +
                        std::string(1, '\0') + "\x07\x0B" + num(1) + std::string(1, '\0') + num(1) + "\x23" +
                        "\x03\x01\x01" + num(5) + props + "\x0C" + num(header.size()) + "\x0A\x01" +
                        le(crc(header), 4) + std::string(2, '\0');
  return archive(std::string(junk, 'j') + packed, encoded);
}

// `files` empty nameless members, then padding that leaves room for their count.
std::string emptyMembersHeader(uint64_t files) {
  std::string bits((files + 7) / 8, '\xFF');
  return std::string("\x01\x05", 2) + num(files) + "\x0E" + num(bits.size()) + bits + "\x19" + num(files) +
         std::string(files, '\0') + std::string(2, '\0');
}

TEST(SevenZip, HeadersOutOfProportionToTheArchiveAreRefused) {
  std::string padded =
      std::string("\x01\x02\x19", 3) + num(16 << 20) + std::string(16 << 20, '\0') + std::string(2, '\0');
  struct {
    const char* what;
    std::string bytes;
    size_t members;  // when listed
    const char* err;
  } cases[] = {
      // Sixteen MiB of padding packed into a few kilobytes.
      {"padded header", encodedArchive(padded, 0), 0, "7z: header too large"},
      // A million members in an archive of some 9 KB: over a hundred per byte.
      {"members", encodedArchive(emptyMembersHeader(1000000), 8192), 0, "7z: corrupt header"},
      // Seven per byte, as dense as real archives of empty files get, still list.
      {"dense members", encodedArchive(emptyMembersHeader(60000), 8192), 60000, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Read r = readAll(c.bytes);
    if (!c.err) {
      ASSERT_FALSE(r.err) << r.err.message();
      EXPECT_EQ(r.members.size(), c.members);
      continue;
    }
    ASSERT_TRUE(r.err);
    EXPECT_EQ(r.err.message(), c.err);
  }
}

TEST(SevenZip, SubstreamCountsOutOfProportionReserveNothing) {
  if (!core::testing::AllocationProbe::available()) GTEST_SKIP() << "needs AddressSanitizer's allocation hook";
  // Four million zero-sized substreams of an empty Copy folder, packed into some 16 KB.
  uint64_t n = 4 << 20;
  std::string header = std::string("\x01\x04\x06", 3) + num(0) + num(1) + "\x09" + num(0) + std::string(1, '\0') +
                       "\x07\x0B" + num(1) + std::string(1, '\0') + kCopyFolder + "\x0C" + num(0) +
                       std::string(1, '\0') + "\x08\x0D" + num(n) + "\x09" + std::string(n - 1, '\0') +
                       std::string(3, '\0');
  std::string bytes = encodedArchive(header, 16384);
  core::testing::AllocationProbe probe;
  Read r = readAll(bytes);
  ASSERT_TRUE(r.err);
  EXPECT_EQ(r.err.message(), "7z: corrupt header");
  // The decoded header itself is some 4 MiB; eight bytes per claimed substream would be 32.
  EXPECT_LT(probe.largest(), size_t(16) << 20);
}

TEST(SevenZip, UnknownMethodsListAndFailToOpen) {
  std::string data = "abcdef";
  std::string folder = num(1) + "\x02\x7F\x7E";  // method 7F7E, unknown
  Read r = readAll(archive(data, twoFiles(data, folder, num(data.size()), "abc", "def")));
  ASSERT_FALSE(r.err) << r.err.message();
  ASSERT_EQ(r.members.size(), 2u);
  EXPECT_EQ(r.members[0].second, "open: 7z: unsupported method 7F7E");
}

TEST(SevenZip, StartHeader) {
  // 7zz's empty archive: next-header size 0 under a matching CRC.
  std::string empty = archive("", "");
  Read r = readAll(empty);
  EXPECT_FALSE(r.err);
  EXPECT_TRUE(r.members.empty());
  // Zeroed after the signature (an interrupted write): damaged, not empty.
  std::string zeroed = empty;
  std::fill(zeroed.begin() + 8, zeroed.end(), '\0');
  r = readAll(zeroed);
  ASSERT_TRUE(r.err);
  EXPECT_EQ(r.err.message(), "7z: damaged start header");
  r = readAll(empty.substr(0, 31));
  ASSERT_TRUE(r.err);
  EXPECT_EQ(r.err.message(), "7z: damaged start header");
}

TEST(SevenZip, EncryptedHeaderProbe) {
  auto probe = [](const std::string& bytes) {
    core::BytesReader src{std::string_view(bytes)};
    return sevenZipHeaderEncrypted(src, src.size());
  };
  std::string aes = "\x06\xF1\x07\x01";
  EXPECT_TRUE(probe(archive("", "\x17" + std::string("\x06\x00", 2) + aes)));
  EXPECT_FALSE(probe(archive("", "\x01" + aes)));                // a plain header
  EXPECT_FALSE(probe(archive("", "\x17" + std::string(8, 1))));  // encoded, not encrypted
  std::string big = "\x17" + aes + std::string(65536, 0);
  EXPECT_FALSE(probe(archive("", big)));  // larger than an encoded header can be
  std::string cut = archive("", "\x17" + aes);
  EXPECT_FALSE(probe(cut.substr(0, cut.size() - 1)));
}

}  // namespace
}  // namespace morwend::formats
