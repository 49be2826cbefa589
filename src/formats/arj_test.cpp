#include "formats/arj.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <zlib.h>

#include <filesystem>
#include <random>

#include "core/open.h"
#include "formats/helpers.h"
#include "formats/legacytest.h"
#include "formats/peertool.h"

namespace morwend::formats {
namespace {

namespace fs = std::filesystem;

using testing::le16;
using testing::le32;
using testing::noise;
using testing::walkArchive;
using testing::Walked;

class Arj : public testing::WithFormats {};

std::string sampleText(size_t n) {
  std::string s;
  for (int i = 0; s.size() < n; i++) s += fmt::format("{} bottles of ARJ on the wall\n", i % 977);
  s.resize(n);
  return s;
}

// arj's own archives of every method, and a garbled one, read byte for byte.
TEST_F(Arj, ReadsEveryMethodArjWrites) {
  MORWEND_NEED_TOOL(arj, "arj");
  core::testing::TempDir tmp;
  const std::vector<std::pair<std::string, std::string>> files = {
      {"text.txt", sampleText(120000)}, {"noise.bin", noise(4000, 5)}, {"empty", ""}, {"tiny", "x"}};
  // arj on Unix stores Unix seconds; as an MS-DOS date they read decades off.
  const int64_t stamp = 1623760497;
  for (const auto& [n, d] : files) {
    core::testing::put(tmp / n, d);
    struct timespec ts[2] = {{stamp, 0}, {stamp, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, (tmp / n).c_str(), ts, 0), 0);
  }
  for (int m = 0; m <= 4; m++) {
    SCOPED_TRACE(m);
    std::string ar = tmp / fmt::format("m{}.arj", m);
    auto r = testing::runTool({arj, "a", fmt::format("-m{}", m), "-y", ar, "text.txt", "noise.bin", "empty", "tiny"},
                              tmp.path());
    ASSERT_TRUE(r.ok()) << r.out << r.err;
    Walked w = walkArchive(ar);
    EXPECT_EQ(w.format, "arj");
    EXPECT_EQ(w.walkErr, "");
    ASSERT_EQ(w.entries.size(), files.size());
    for (size_t i = 0; i < files.size(); i++) {
      EXPECT_EQ(w.entries[i].Name, files[i].first);
      EXPECT_EQ(w.errs[i], "") << files[i].first;
      EXPECT_TRUE(w.data[i] == files[i].second) << files[i].first;
      EXPECT_EQ(w.entries[i].ModTime.sec, stamp) << files[i].first;
    }
    if (m > 0) {
      EXPECT_EQ(w.entries[0].Method, fmt::format("method {}", m));
    }
  }
  std::string g = tmp / "g.arj";
  ASSERT_TRUE(testing::runTool({arj, "a", "-gsecret", "-y", g, "text.txt", "tiny"}, tmp.path()).ok());
  Walked w = walkArchive(g);
  EXPECT_EQ(w.walkErr, "");
  ASSERT_EQ(w.entries.size(), 2u);
  EXPECT_EQ(w.entries[0].Size, 120000);
  EXPECT_EQ(w.errs[0], "arj: encrypted (garbled) files are not supported");
}

core::SrcEntry fileItem(std::string name, std::string data, uint32_t mode, int64_t t) {
  core::SrcEntry e;
  e.Name = std::move(name);
  e.Type = core::EntryType::File;
  e.Size = static_cast<int64_t>(data.size());
  e.Mode = mode;
  e.ModTime = core::Time::local(t);
  e.Open = bytesOpener(std::vector<uint8_t>(data.begin(), data.end()));
  return e;
}

// arj tests and extracts what we write, and our reader gives back names, sizes,
// times (to 2 seconds) and permissions.
TEST_F(Arj, ArjAcceptsWhatWeWrite) {
  MORWEND_NEED_TOOL(arj, "arj");
  MORWEND_NEED_TOOL(lsar, "lsar");
  const int64_t t = 1700000001;
  std::vector<core::SrcEntry> items;
  core::SrcEntry dir;
  dir.Name = "docs";
  dir.Type = core::EntryType::Dir;
  dir.Mode = 0750;
  dir.ModTime = core::Time::local(t);
  items.push_back(dir);
  items.push_back(fileItem("docs/text.txt", sampleText(200000), 0640, t));
  items.push_back(fileItem("noise.bin", noise(3000, 9), 0600, t));
  items.push_back(fileItem("empty", "", 0, t));
  for (auto [level, method] : {std::pair<int64_t, const char*>{-1, ""}, {0, ""}, {6, "STORE"}, {9, "lh5"}}) {
    SCOPED_TRACE(fmt::format("level {} method {}", level, method));
    core::Options o;
    o.Level = level;
    o.Method = method;
    core::VectorWriter vw;
    ASSERT_FALSE(writeARJ(vw, items, o));
    core::testing::TempDir tmp;
    std::string ar = tmp / "ours.arj";
    core::testing::put(ar, std::string(vw.data.begin(), vw.data.end()));

    Walked w = walkArchive(ar);
    EXPECT_EQ(w.walkErr, "");
    ASSERT_EQ(w.entries.size(), items.size());
    bool stores = level == 0 || std::string(method) == "STORE";
    EXPECT_EQ(w.entries[1].Method, stores ? "method 0" : "method 1");
    EXPECT_EQ(w.entries[2].Method, "method 0");  // noise does not shrink
    EXPECT_EQ(w.entries[3].Method, "method 0");  // nor does the empty file
    EXPECT_EQ(w.entries[0].Type, core::EntryType::Dir);
    EXPECT_EQ(w.entries[0].Mode, core::mode::Dir | 0755);
    for (size_t i = 1; i < items.size(); i++) {
      EXPECT_EQ(w.entries[i].Name, items[i].Name);
      EXPECT_EQ(w.entries[i].Size, items[i].Size);
      EXPECT_LE(std::abs(w.entries[i].ModTime.sec - t), 1);
      EXPECT_EQ(w.entries[i].Mode, items[i].Mode ? items[i].Mode : 0644u);
      EXPECT_EQ(w.errs[i], "");
    }

    auto r = testing::runTool({arj, "t", "-y", ar}, tmp.path());
    EXPECT_TRUE(r.ok()) << r.out << r.err;
    std::string out = tmp / "x";
    fs::create_directories(out);
    r = testing::runTool({arj, "x", "-y", ar}, out);
    EXPECT_TRUE(r.ok()) << r.out << r.err;
    for (size_t i = 1; i < items.size(); i++) {
      auto data = readAllEntry(items[i]);
      ASSERT_TRUE(data);
      std::string file = out + "/" + items[i].Name;
      EXPECT_TRUE(core::testing::slurp(file) == std::string(data->begin(), data->end())) << items[i].Name;
      struct stat st {};
      ASSERT_EQ(::stat(file.c_str(), &st), 0);
      EXPECT_EQ(st.st_mtime, t) << items[i].Name;  // to the second: arj keeps Unix seconds
    }
    // lsar takes the times as arj does.
    auto l = testing::runTool({lsar, "-j", ar}, tmp.path());
    EXPECT_TRUE(l.ok()) << l.err;
    size_t dated = 0;
    for (size_t at = 0;
         (at = l.out.find("\"XADLastModificationDate\": \"2023-11-14 22:13:21 +0000\"", at)) != std::string::npos; at++)
      dated++;
    EXPECT_EQ(dated, items.size()) << l.out;
    EXPECT_EQ(l.out.find("1970-01-01"), std::string::npos) << "the archive's own time: " << l.out;
  }
}

// --- hand-made archives ---

struct Hdr {
  uint8_t hostOS = 2, flags = 0, method = 0, ftype = 0;
  uint32_t csize = 0, osize = 0, crc = 0;
  uint16_t mode = 0;
  std::string name;
};

std::string header(const Hdr& h) {
  std::string b;
  b += static_cast<char>(30);
  b += static_cast<char>(11);
  b += static_cast<char>(1);
  b += static_cast<char>(h.hostOS);
  b += static_cast<char>(h.flags);
  b += static_cast<char>(h.method);
  b += static_cast<char>(h.ftype);
  b += '\0';
  le32(b, 0x5A210000);
  le32(b, h.csize);
  le32(b, h.osize);
  le32(b, h.crc);
  le16(b, 0);
  le16(b, h.mode);
  le16(b, 0);
  b += h.name;
  b += std::string(2, '\0');
  std::string out = "\x60\xEA";
  le16(out, static_cast<uint32_t>(b.size()));
  out += b;
  le32(out, static_cast<uint32_t>(::crc32(0, reinterpret_cast<const Bytef*>(b.data()), static_cast<uInt>(b.size()))));
  le16(out, 0);
  return out;
}

std::string mainHeader() { return header({.ftype = 2, .name = "x.arj"}); }

uint32_t crcOf(std::string_view d) {
  return static_cast<uint32_t>(::crc32(0, reinterpret_cast<const Bytef*>(d.data()), static_cast<uInt>(d.size())));
}

std::string member(std::string name, std::string data, uint8_t hostOS = 2, uint16_t mode = 0644) {
  Hdr h{.hostOS = hostOS,
        .csize = static_cast<uint32_t>(data.size()),
        .osize = static_cast<uint32_t>(data.size()),
        .crc = crcOf(data),
        .mode = mode,
        .name = std::move(name)};
  return header(h) + data;
}

const std::string kEnd("\x60\xEA\0\0", 4);

Walked walkBytes(const std::string& archive) {
  core::testing::TempDir tmp;
  core::testing::put(tmp / "t.arj", archive);
  return walkArchive(tmp / "t.arj");
}

TEST_F(Arj, HeaderCases) {
  {
    Walked w = walkBytes(mainHeader() + member("dos\\ro.txt", "r", 0, 0x21) + kEnd);
    EXPECT_EQ(w.walkErr, "");
    ASSERT_EQ(w.entries.size(), 1u);
    EXPECT_EQ(w.entries[0].Name, "dos/ro.txt");
    EXPECT_EQ(w.entries[0].Mode, 0444u);
  }
  {
    // The archive ends right after a member: listed, then the end-of-data error.
    Walked w = walkBytes(mainHeader() + member("a", "1"));
    EXPECT_EQ(w.entries.size(), 1u);
    EXPECT_EQ(w.walkErr, "EOF");
  }
  {
    // Shift JIS 表 (95 5C) keeps its trail byte; the real backslash separates.
    Walked w = walkBytes(mainHeader() + member("\x95\x5C\x8E\xA6\\\x83\x5C\x83\x74\x83\x67.txt", "z") + kEnd);
    ASSERT_EQ(w.entries.size(), 1u);
    EXPECT_EQ(w.entries[0].Name, "表示/ソフト.txt");
  }
  std::string badCrc = mainHeader() + member("a", "1") + kEnd;
  badCrc[mainHeader().size() + 20] ^= 1;  // a byte of the member's basic header
  std::string past = mainHeader() + member("a", "12345");
  past.resize(past.size() - 1);
  struct Case {
    const char* what;
    std::string archive;
    std::string err;
  } cases[] = {
      {"member first", member("a", "1") + kEnd, "arj: missing main header"},
      {"header CRC", badCrc, "arj: header CRC mismatch"},
      {"data past the end", past, "arj: truncated archive"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The first case is not detected as ARJ, so each is read directly.
    core::Input in;
    in.ReaderAt = std::make_shared<core::BytesReader>(c.archive);
    in.Size = static_cast<int64_t>(c.archive.size());
    core::Error err = readARJ(in, [](const core::Entry&) { return core::Error(); });
    EXPECT_EQ(err ? err.message() : "", c.err);
  }
}

// Method 4 numbers: a run of ones that reaches the limit reads no closing 0 bit.
TEST(ArjFastest, LengthRunAtTheLimit) {
  // Literal 'Q' (0, then 8 bits), then a length code of seven 1 bits and a 7-bit value
  // 0 (n = 127, copy 129), distance code 0 and 9 bits 0 (distance 1).
  std::string bits =
      "0"
      "01010001"
      "1111111"
      "0000000"
      "0"
      "000000000";
  std::vector<uint8_t> packed((bits.size() + 7) / 8, 0);
  for (size_t i = 0; i < bits.size(); i++)
    if (bits[i] == '1') packed[i / 8] |= static_cast<uint8_t>(0x80 >> (i % 8));
  core::BytesReader src(packed);
  auto r = newArjFastest(src, 130);
  auto got = core::readAll(*r);
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(std::string(got->begin(), got->end()), std::string(130, 'Q'));
}

}  // namespace
}  // namespace morwend::formats

namespace morwend::formats {
namespace {

TEST(ArjFuzz, DamagedArchivesFailCleanly) {
  std::vector<core::SrcEntry> items = {fileItem("a.txt", sampleText(30000), 0644, 1700000000),
                                       fileItem("b.bin", noise(500, 3), 0600, 1700000000)};
  core::VectorWriter vw;
  ASSERT_FALSE(writeARJ(vw, items, {}));
  std::string seed(vw.data.begin(), vw.data.end());
  std::mt19937 rng(8);
  for (int round = 0; round < 150; round++) {
    std::string bad = seed;
    for (int k = 0; k < 1 + round % 4; k++) {
      size_t at = rng() % 2 ? rng() % 200 : rng() % bad.size();
      bad[at] = static_cast<char>(bad[at] ^ (1 + rng() % 255));
    }
    if (round % 5 == 0) bad.resize(rng() % bad.size());
    core::Input in;
    in.ReaderAt = std::make_shared<core::BytesReader>(bad);
    in.Size = static_cast<int64_t>(bad.size());
    (void)readARJ(in, [](const core::Entry& e) -> core::Error {
      if (!e.Open) return {};
      std::string data, err;
      testing::readMemberData(e, data, err);
      EXPECT_LE(static_cast<int64_t>(data.size()), e.Size);
      return {};
    });
  }
}

}  // namespace
}  // namespace morwend::formats
