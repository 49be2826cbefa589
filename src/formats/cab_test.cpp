#include "formats/cab.h"

#include <dirent.h>

#include <gtest/gtest.h>

#include <set>

#include "core/testutil.h"
#include "formats/helpers.h"
#include "formats/legacy.h"
#include "formats/legacy_testutil.h"
#include "formats/lzx.h"
#include "formats/lzx_testenc.h"
#include "testsupport/codecs.h"

namespace morwend::formats {
namespace {

using core::Error;
using Bytes = std::vector<uint8_t>;

void put16(Bytes& v, uint32_t x) {
  v.push_back(static_cast<uint8_t>(x));
  v.push_back(static_cast<uint8_t>(x >> 8));
}
void put32(Bytes& v, uint32_t x) {
  put16(v, x & 0xFFFF);
  put16(v, x >> 16);
}

struct File {
  std::string name;
  uint32_t size, offset;
  uint16_t folder = 0;
  uint16_t attr = 0x20;
};
struct Block {
  Bytes data;
  uint16_t uncomp;
  bool sum = true;
};
struct Folder {
  uint16_t comp;
  std::vector<Block> blocks;
};

// A cabinet built by hand: optional reserve fields and set names, then the folders,
// the files and each folder's data blocks.
Bytes cabinet(const std::vector<Folder>& folders, const std::vector<File>& files, uint16_t flags = 0,
              uint16_t hdrRes = 0, uint8_t folderRes = 0, uint8_t dataRes = 0) {
  if (!(flags & 4)) folderRes = dataRes = 0;
  Bytes head, table, data;
  size_t fixed = 36 + ((flags & 4) ? 4 + hdrRes : 0);
  Bytes names;
  if (flags & 1) names.insert(names.end(), {'p', '.', 'c', 'a', 'b', 0, 'd', 'i', 's', 'k', 0});
  if (flags & 2) names.insert(names.end(), {'n', '.', 'c', 'a', 'b', 0, 0});
  fixed += names.size();
  size_t folderTable = folders.size() * (8 + folderRes);
  for (const auto& f : files) {
    put32(table, f.size);
    put32(table, f.offset);
    put16(table, f.folder);
    put16(table, 0x5A21);
    put16(table, 0x6000);
    put16(table, f.attr);
    table.insert(table.end(), f.name.begin(), f.name.end());
    table.push_back(0);
  }
  size_t dataStart = fixed + folderTable + table.size();
  Bytes folderBytes;
  for (const auto& fo : folders) {
    put32(folderBytes, static_cast<uint32_t>(dataStart + data.size()));
    put16(folderBytes, static_cast<uint16_t>(fo.blocks.size()));
    put16(folderBytes, fo.comp);
    folderBytes.insert(folderBytes.end(), folderRes, 0xAA);
    for (const auto& b : fo.blocks) {
      Bytes sizes;
      put16(sizes, static_cast<uint16_t>(b.data.size()));
      put16(sizes, b.uncomp);
      put32(data, b.sum ? cabChecksum(sizes, cabChecksum(b.data, 0)) : 0);
      data.insert(data.end(), sizes.begin(), sizes.end());
      data.insert(data.end(), dataRes, 0xBB);
      data.insert(data.end(), b.data.begin(), b.data.end());
    }
  }
  head.insert(head.end(), {'M', 'S', 'C', 'F'});
  put32(head, 0);
  put32(head, static_cast<uint32_t>(dataStart + data.size()));
  put32(head, 0);
  put32(head, static_cast<uint32_t>(fixed + folderTable));
  put32(head, 0);
  head.push_back(3);
  head.push_back(1);
  put16(head, static_cast<uint16_t>(folders.size()));
  put16(head, static_cast<uint16_t>(files.size()));
  put16(head, flags);
  put16(head, 0);
  put16(head, 0);
  if (flags & 4) {
    put16(head, hdrRes);
    head.push_back(folderRes);
    head.push_back(dataRes);
    head.insert(head.end(), hdrRes, 0xCC);
  }
  head.insert(head.end(), names.begin(), names.end());
  head.insert(head.end(), folderBytes.begin(), folderBytes.end());
  head.insert(head.end(), table.begin(), table.end());
  head.insert(head.end(), data.begin(), data.end());
  return head;
}

Bytes bytes(std::string_view s) { return Bytes(s.begin(), s.end()); }

// Raw Deflate of data with dict as its preset dictionary, as "CK" + stream.
Bytes mszip(std::string_view data, std::string_view dict) {
  Bytes out = testsupport::rawDeflate(data, dict);
  EXPECT_FALSE(out.empty());
  out.insert(out.begin(), {'C', 'K'});
  return out;
}

core::Input inputOf(const Bytes& b) {
  core::Input in;
  in.ReaderAt = std::make_shared<core::BytesReader>(b);
  in.Size = static_cast<int64_t>(b.size());
  return in;
}

testing::Listing list(const Bytes& b) { return testing::listAll(b, readCab); }

TEST(CabChecksum, FoldsWordsAndTheTail) {
  struct Case {
    Bytes in;
    uint32_t seed, want;
  };
  for (const auto& c : std::vector<Case>{
           {{}, 0x12345678, 0x12345678},
           {{1, 2, 3, 4}, 0, 0x04030201},
           {{1, 2, 3, 4, 5}, 0, 0x04030201 ^ 5},
           {{1, 2, 3, 4, 5, 6}, 0, 0x04030201 ^ 0x0506},
           {{1, 2, 3, 4, 5, 6, 7}, 0xFF, 0x04030201 ^ 0x050607 ^ 0xFF},
       })
    EXPECT_EQ(cabChecksum(c.in, c.seed), c.want);
}

// Damaged cabinets end in an error or in bytes, never in a crash or a hang: every
// 23rd byte of an LZX and an MSZIP cabinet's data changed in turn, checksums off.
TEST(CabRead, DamagedDataEndsCleanly) {
  registerLzx();
  std::string text;
  for (int i = 0; text.size() < 40000; i++) text += "damage test " + std::to_string(i * 37 % 1009) + " ";
  Bytes plain(text.begin(), text.end());
  std::vector<Bytes> cabs = {testing::lzxCabinet("t", plain, 15)};
  core::VectorWriter w;
  ASSERT_FALSE(writeCab(w, std::vector{testing::fileItem("t", text)}, {}));
  cabs.push_back(w.data);
  for (auto& cab : cabs) {
    // The data blocks start after the file table; clear their checksums.
    size_t first = le32(&cab[36]);
    for (size_t p = first, n = 0; n < le16(&cab[40]); n++) {
      std::fill(cab.begin() + static_cast<ptrdiff_t>(p), cab.begin() + static_cast<ptrdiff_t>(p) + 4, 0);
      p += 8 + le16(&cab[p + 4]);
    }
    int failed = 0;
    for (size_t at = first + 8; at < cab.size(); at += 23) {
      Bytes bad = cab;
      bad[at] ^= 0x5A;
      auto l = list(bad);
      ASSERT_FALSE(l.err);
      if (!l.got[0].err.empty()) failed++;
    }
    EXPECT_GT(failed, 0);
  }
}

TEST(CabRead, ReserveFieldsAndSetNamesAreSkipped) {
  Folder stored{0, {{bytes("helloworld"), 10}}};
  std::vector<File> files = {{"a\\b.txt", 5, 0}, {"c.txt", 5, 5, 0, 0x21}};
  for (uint16_t flags : {0, 1, 2, 3, 4, 7}) {
    SCOPED_TRACE(flags);
    auto l = list(cabinet({stored}, files, flags, 20, 3, 5));
    ASSERT_FALSE(l.err) << l.err.message();
    ASSERT_EQ(l.got.size(), 2u);
    EXPECT_EQ(l.got[0].name, "a/b.txt");
    EXPECT_EQ(l.got[0].data, "hello");
    EXPECT_EQ(l.got[0].mode, 0644u);
    EXPECT_EQ(l.got[0].method, "Store");
    EXPECT_EQ(l.got[1].data, "world");
    EXPECT_EQ(l.got[1].mode, 0444u);
  }
}

TEST(CabRead, MembersComeInFolderOrder) {
  Folder f{0, {{bytes("0123456789"), 10}}};
  // Listed in table order "late" first; read in folder order.
  std::vector<File> files = {{"late", 4, 6}, {"early", 3, 1}};
  auto l = list(cabinet({f}, files));
  ASSERT_FALSE(l.err);
  ASSERT_EQ(l.got.size(), 2u);
  EXPECT_EQ(l.got[0].name, "early");
  EXPECT_EQ(l.got[0].data, "123");
  EXPECT_EQ(l.got[1].data, "6789");

  // Opening a later member first skips the earlier data; going back is refused, and so
  // is a second open of a member already read.
  std::vector<std::string> seen;
  Error err = readCab(inputOf(cabinet({f}, {{"a", 3, 0}, {"b", 3, 5}})), [&](const core::Entry& e) -> Error {
    if (e.Name == "a") return {};
    auto r = e.Open();
    EXPECT_TRUE(r);
    auto d = core::readAll(**r);
    seen.push_back(std::string(d->begin(), d->end()));
    auto again = e.Open();
    EXPECT_FALSE(again);
    seen.push_back(again ? "" : again.error().message());
    return {};
  });
  ASSERT_FALSE(err);
  EXPECT_EQ(seen, (std::vector<std::string>{"567", "cab: out-of-order access"}));
}

TEST(CabRead, ChecksumsAndMethods) {
  auto one = [](Folder f, uint32_t size = 5) { return list(cabinet({f}, {{"x", size, 0}})); };
  EXPECT_EQ(one({0, {{bytes("hello"), 5, false}}}).got[0].data, "hello");  // a zero sum is not checked
  {
    auto b = cabinet({{0, {{bytes("hello"), 5}}}}, {{"x", 5, 0}});
    b[b.size() - 1] ^= 1;
    EXPECT_EQ(list(b).got[0].err, "cab: data block checksum mismatch");
  }
  EXPECT_EQ(one({2, {{bytes("qq"), 5}}}).got[0].method, "Quantum");
  EXPECT_EQ(one({2, {{bytes("qq"), 5}}}).got[0].err, "cab: Quantum compression is not supported");
  EXPECT_EQ(one({1, {{bytes("XX\x03\x00"), 5}}}).got[0].err, "cab: bad MSZIP block signature");
  EXPECT_EQ(one({1, {{bytes("C"), 5}}}).got[0].err, "cab: bad MSZIP block signature");
  EXPECT_EQ(one({5, {{bytes("hello"), 5}}}).got[0].err, "cab: unknown compression type");
  EXPECT_EQ(one({5, {{bytes("hello"), 5}}}).got[0].method, "");
  EXPECT_EQ(one({3 | 14 << 8, {{bytes("hello"), 5}}}).got[0].err, "lzx: unsupported window size");
  EXPECT_EQ(one({3 | 22 << 8, {{bytes("hello"), 5}}}).got[0].err, "lzx: unsupported window size");
  // A member longer than its folder's data ends in an error, not short.
  EXPECT_EQ(one({0, {{bytes("hel"), 3}}}).got[0].err, "unexpected EOF");
}

TEST(CabRead, MszipBlocksUseThePreviousBlockAsDictionary) {
  std::string a, b;
  for (int i = 0; i < 3000; i++) a += "block one text " + std::to_string(i % 50) + "\n";
  a.resize(32768);
  b = a.substr(100, 20000);  // all of it matches inside the previous block
  Bytes zb = mszip(b, a);
  ASSERT_LT(zb.size(), 2000u);
  Folder f{1, {{mszip(a, ""), 32768}, {zb, static_cast<uint16_t>(b.size())}}};
  auto l = list(cabinet({f}, {{"a", 32768, 0}, {"b", static_cast<uint32_t>(b.size()), 32768}}));
  ASSERT_FALSE(l.err);
  EXPECT_EQ(l.got[0].method, "MSZIP");
  EXPECT_EQ(l.got[0].data, a);
  EXPECT_EQ(l.got[1].data, b);
  // Corrupt Deflate data carries zlib's reason.
  auto bad = list(cabinet({{1, {{bytes("CK\xff\xff\xff"), 5}}}}, {{"x", 5, 0}}));
  EXPECT_TRUE(bad.got[0].err.starts_with("cab: MSZIP: ")) << bad.got[0].err;
}

TEST(CabRead, FilesOfOtherCabinetsAndBadNames) {
  Folder f{0, {{bytes("abc"), 3}}};
  for (uint16_t idx : {0xFFFD, 0xFFFE, 0xFFFF, 1}) {
    auto l = list(cabinet({f}, {{"x", 3, 0, idx}}));
    ASSERT_FALSE(l.err);
    EXPECT_EQ(l.got[0].method, "continued in another cabinet");
    EXPECT_EQ(l.got[0].err, "cab: file spans multiple cabinets (not supported)");
  }
  EXPECT_EQ(list(cabinet({f}, {{"", 3, 0}})).err.message(), "cab: bad file name");
  EXPECT_EQ(list(cabinet({f}, {{std::string(256, 'n'), 3, 0}})).err.message(), "cab: bad file name");
  EXPECT_FALSE(list(cabinet({f}, {{std::string(255, 'n'), 3, 0}})).err);
  // A name without its zero byte at the end of the file.
  auto cut = cabinet({}, {{"abc", 3, 0, 0xFFFF}});
  cut.pop_back();
  EXPECT_EQ(list(cut).err.message(), "unexpected EOF");
  // UTF-8 names flagged as such stay; others are decoded from their code page.
  auto l = list(cabinet({f}, {{"\xc3\xa9t\xc3\xa9", 3, 0, 0, 0xA0}}));
  EXPECT_EQ(l.got[0].name, "\xc3\xa9t\xc3\xa9");
}

TEST(CabRead, LzxFolderDecodesFrameByFrame) {
  registerLzx();
  // Two frames, each an uncompressed LZX block as one data block: "abc" then "def".
  auto frame = [](bool first, std::string_view s) {
    Bytes d;
    // First frame: E8 bit 0, type 3, size; 1 + 3 + 24 bits, then alignment to 32 bits.
    // Later frames continue the same block of 6 bytes: just the bytes.
    if (first) {
      uint32_t bits = 0u << 31 | 3u << 28 | 6u << 4;  // 28 bits used, 4 bits padding
      put16(d, bits >> 16);
      put16(d, bits & 0xFFFF);
      for (int i = 0; i < 3; i++) put32(d, 1);
    }
    d.insert(d.end(), s.begin(), s.end());
    return d;
  };
  Folder f{3 | 15 << 8, {{frame(true, "abc"), 3}, {frame(false, "def"), 3}}};
  auto l = list(cabinet({f}, {{"x", 6, 0}}));
  ASSERT_FALSE(l.err);
  EXPECT_EQ(l.got[0].method, "LZX");
  EXPECT_EQ(l.got[0].data, "abcdef");
}

Bytes written(std::span<const core::SrcEntry> items, core::Options o, Error* err = nullptr) {
  core::VectorWriter w;
  Error e = writeCab(w, items, o);
  if (err)
    *err = e;
  else
    EXPECT_FALSE(e) << e.message();
  return w.data;
}

uint16_t at16(const Bytes& b, size_t o) { return static_cast<uint16_t>(b[o] | b[o + 1] << 8); }

std::set<std::string> scratchFiles() {
  std::set<std::string> s;
  const char* t = std::getenv("TMPDIR");
  std::string dir = t && *t ? t : "/tmp";
  if (DIR* d = opendir(dir.c_str())) {
    while (auto* e = readdir(d))
      if (std::string n = e->d_name; n.starts_with("morwend-") && n.ends_with(".tmp")) s.insert(n);
    closedir(d);
  }
  return s;
}

TEST(CabWrite, MethodBlocksAndRoundTrip) {
  std::string text;
  for (int i = 0; text.size() < 32769; i++) text += "row " + std::to_string(i) + "\n";
  text.resize(32769);
  struct Case {
    int64_t level;
    std::string method;
    uint16_t comp;
  };
  for (const auto& c : std::vector<Case>{{0, "", 0}, {5, "STORE", 0}, {-1, "", 1}, {9, "deflate", 1}}) {
    SCOPED_TRACE(c.level);
    core::Options o;
    o.Level = c.level;
    o.Method = c.method;
    std::vector<core::SrcEntry> items = {testing::fileItem("dir/t.txt", text), testing::fileItem("e", "")};
    items.push_back(testing::dirItem("dir"));
    auto b = written(items, o);
    EXPECT_EQ(at16(b, 34 + 2 + 4), 2);   // cCFData: 32768 + 1 bytes
    EXPECT_EQ(at16(b, 36 + 6), c.comp);  // typeCompress
    EXPECT_EQ(at16(b, 28), 2);           // cFiles: the folder is not written
    auto l = list(b);
    ASSERT_FALSE(l.err);
    ASSERT_EQ(l.got.size(), 2u);
    EXPECT_EQ(l.got[0].name, "dir/t.txt");
    EXPECT_EQ(l.got[0].data, text);
    EXPECT_EQ(l.got[1].data, "");
  }
  auto exact = written(std::vector{testing::fileItem("x", std::string(32768, 'x'))}, {});
  EXPECT_EQ(at16(exact, 40), 1);
  auto empty = written({}, {});
  EXPECT_EQ(empty.size(), 44u);
  EXPECT_EQ(at16(empty, 26), 1);
  EXPECT_EQ(at16(empty, 40), 0);
  auto l = list(empty);
  EXPECT_FALSE(l.err);
  EXPECT_TRUE(l.got.empty());
}

TEST(CabWrite, ChangedSizeFailsAndLeavesNoScratchFile) {
  // A temporary folder of its own: other tests' processes make scratch files in the shared one.
  core::testing::TempDir tmp;
  core::testing::EnvScope env("TMPDIR", tmp.path());
  auto before = scratchFiles();
  for (int64_t declared : {3, 70000}) {
    SCOPED_TRACE(declared);
    Error err;
    written(std::vector{testing::fileItem("ok", "fine"), testing::fileItem("grown", std::string(40000, 'g'), declared)},
            {}, &err);
    EXPECT_EQ(err.message(), "grown: file changed size while archiving");
    EXPECT_EQ(scratchFiles(), before);
  }
  std::vector<core::SrcEntry> many(65536, testing::fileItem("f", ""));
  Error err;
  written(many, {}, &err);
  EXPECT_EQ(err.message(), "cab: too many files (max 65535)");
  err = {};
  written(std::vector{testing::fileItem("a", "", 2147450880), testing::fileItem("b", "", 1)}, {}, &err);
  EXPECT_EQ(err.message(), "cab: total size exceeds the 2 GiB cabinet limit");
}

TEST(CabWrite, NamesAndAttributes) {
  auto b = written(std::vector{testing::fileItem("d/\xc3\xa9.txt", "x")}, {});
  // The table follows the 44-byte header: attribs at 14, the name at 16.
  EXPECT_EQ(at16(b, 44 + 14), 0xA0);
  EXPECT_EQ(std::string(b.begin() + 60, b.begin() + 68), "d\\\xc3\xa9.txt");
  auto l = list(b);
  EXPECT_EQ(l.got[0].name, "d/\xc3\xa9.txt");
}

}  // namespace
}  // namespace morwend::formats
