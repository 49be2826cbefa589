// Legacy name charsets against the iconv command-line tool.
#include <gtest/gtest.h>

#include "core/text.h"
#include "core/utf8.h"
#include "formats/charset.h"
#include "formats/peertool.h"

namespace morwend::formats {
namespace {

using testing::runTool;

const Charset& row(std::string_view id) { return *CharsetByID(id); }

std::vector<std::string> lines(const std::string& s) {
  std::vector<std::string> out;
  size_t i = 0;
  for (size_t j; (j = s.find('\n', i)) != std::string::npos; i = j + 1) out.push_back(s.substr(i, j - i));
  return out;
}

std::string withoutReplacement(std::string s) {
  for (size_t p; (p = s.find("\xEF\xBF\xBD")) != std::string::npos;) s.erase(p, 3);
  return s;
}

// True when every character of sub appears in s in the same order.
bool isSubsequence(const std::string& sub, const std::string& s) {
  std::u32string a, b;
  for (size_t i = 0; i < sub.size();) a += core::nextRune(sub, i);
  for (size_t i = 0; i < s.size();) b += core::nextRune(s, i);
  size_t k = 0;
  for (char32_t c : b) {
    if (k < a.size() && a[k] == c) k++;
  }
  return k == a.size();
}

// Each sample on a line of its own through `iconv -c`, which drops what it cannot
// convert. Where our decoding has no U+FFFD it must equal iconv's line. Where it has
// one, iconv must have dropped something there: its line holds nothing but characters
// we also decoded, in order. (iconv drops an unmapped pair whole, while we move on by
// one byte, so the byte after a U+FFFD may come out as a character of its own.)
void compareLineByLine(const std::string& iconv, const char* id, const char* peerName,
                       const std::vector<std::string>& samples) {
  std::string input;
  for (const auto& s : samples) input += s + "\n";
  auto res = runTool({iconv, "-c", "-f", peerName, "-t", "UTF-8"}, {}, input);
  ASSERT_TRUE(res.status == 0 || res.status == 1) << res.err;
  auto got = lines(res.out);
  ASSERT_EQ(got.size(), samples.size()) << id;
  auto dec = row(id).Encoding->newDecoder();
  int bad = 0;
  for (size_t i = 0; i < samples.size() && bad < 10; i++) {
    auto ours = dec->decode(samples[i]);
    ASSERT_TRUE(ours) << ours.error().message();
    bool marked = ours->find("\xEF\xBF\xBD") != std::string::npos;
    bool agree = marked ? got[i] != *ours && isSubsequence(got[i], withoutReplacement(*ours)) : got[i] == *ours;
    if (!agree) {
      ADD_FAILURE() << id << " sample " << i << ": ours " << core::quote(*ours) << " iconv " << core::quote(got[i]);
      bad++;
    }
  }
}

TEST(PeerHarness, RunsAToolInAFolderAndCapturesItsOutput) {
  EXPECT_EQ(testing::findTool({"no-such-tool-morwend"}), "");
  MORWEND_NEED_TOOL(sh, "no-such-tool-morwend", "sh");
  core::testing::TempDir d;
  auto res = runTool({sh, "-c", "pwd; cat; echo oops >&2; exit 3"}, d.path(), "in");
  EXPECT_EQ(res.status, 3);
  EXPECT_EQ(res.out, d.path() + "\nin");
  EXPECT_EQ(res.err, "oops\n");
  EXPECT_EQ(runTool({"no-such-tool-morwend"}).status, 127);
}

struct Peer {
  const char* id;
  const char* iconvName;
};

// The names iconv knows these code pages by.
constexpr Peer kSingleByte[] = {
    {"cp437", "CP437"},   {"cp850", "CP850"},   {"cp1252", "CP1252"}, {"cp866", "CP866"},   {"cp1251", "CP1251"},
    {"cp852", "CP852"},   {"cp1250", "CP1250"}, {"cp1253", "CP1253"}, {"cp1254", "CP1254"}, {"cp1255", "CP1255"},
    {"cp1256", "CP1256"}, {"cp862", "CP862"},   {"koi8-r", "KOI8-R"}, {"cp874", "CP874"},
};
constexpr Peer kMultiByte[] = {
    {"shift-jis", "CP932"}, {"euc-jp", "EUC-JP"}, {"gbk", "GBK"}, {"big5", "CP950"}, {"euc-kr", "CP949"},
};

TEST(CharsetPeer, SingleByteCodePagesMatchIconv) {
  MORWEND_NEED_TOOL(iconv, "iconv");
  std::vector<std::string> samples;
  for (int b = 0x80; b <= 0xFF; b++) samples.push_back(std::string(1, static_cast<char>(b)));
  for (const Peer& p : kSingleByte) {
    compareLineByLine(iconv, p.id, p.iconvName, samples);
    // Every byte yields exactly one character, also where a converter might compose.
    for (const auto& s : samples) {
      std::string d = row(p.id).Decode(s);
      size_t i = 0;
      core::nextRune(d, i);
      EXPECT_EQ(i, d.size()) << p.id << " byte " << int(static_cast<unsigned char>(s[0]));
    }
  }
}

TEST(CharsetPeer, DoubleByteEncodingsMatchIconv) {
  MORWEND_NEED_TOOL(iconv, "iconv");
  // Every lead byte with every trail byte. (A lone lead byte cannot go on a line of
  // its own: iconv would take the line end as its trail byte.)
  std::vector<std::string> samples;
  for (int lead = 0x80; lead <= 0xFF; lead++) {
    for (int trail = 0x30; trail <= 0xFF; trail++) {
      samples.push_back(std::string{static_cast<char>(lead), static_cast<char>(trail)});
    }
  }
  for (const Peer& p : kMultiByte) {
    auto these = samples;
    // iconv's CP949 swallows the two bytes after the unmapped pair A2 E8, line end included.
    if (std::string_view(p.id) == "euc-kr") std::erase(these, std::string("\xA2\xE8"));
    compareLineByLine(iconv, p.id, p.iconvName, these);
  }
}

TEST(CharsetPeer, NamesRoundTripThroughIconv) {
  MORWEND_NEED_TOOL(iconv, "iconv");
  struct {
    const char* id;
    const char* peer;
    std::string name;
  } cases[] = {
      {"cp866", "CP866", "Привет мир.txt"},
      {"cp1251", "CP1251", "Отчёт за 2024.docx"},
      {"cp437", "CP437", "Grüße ½.txt"},
      {"shift-jis", "CP932", "フォルダ\\新しい文書.txt"},  // backslash separators survive
      {"euc-jp", "EUC-JP", "報告書 ﾃｽﾄ.txt"},
      {"gbk", "GBK", "新建文件夹/说明.txt"},
      {"big5", "CP950", "新增資料夾/說明.txt"},
      {"euc-kr", "CP949", "한국어 문서.hwp"},
      {"koi8-r", "KOI8-R", "файл.txt"},
      {"cp1253", "CP1253", "Ελληνικά.txt"},
  };
  for (const auto& c : cases) {
    auto enc = runTool({iconv, "-f", "UTF-8", "-t", c.peer}, {}, c.name);
    ASSERT_TRUE(enc.ok()) << c.peer << ": " << enc.err;
    EXPECT_EQ(row(c.id).Decode(enc.out), c.name) << c.id;
    auto ours = row(c.id).Encoding->newEncoder()->encode(c.name);
    ASSERT_TRUE(ours) << c.id;
    EXPECT_EQ(*ours, enc.out) << c.id;
  }
}

TEST(CharsetPeer, MacRomanMatchesIconvOutsideItsKnownDifferences) {
  MORWEND_NEED_TOOL(iconv, "iconv");
  std::string all;
  for (int b = 0x80; b <= 0xFF; b++) all += static_cast<char>(b);
  auto res = runTool({iconv, "-f", "MACINTOSH", "-t", "UTF-32LE"}, {}, all);
  ASSERT_TRUE(res.ok()) << res.err;
  ASSERT_EQ(res.out.size(), 128u * 4);
  std::string ours = decodeMacRoman(all);
  size_t i = 0;
  for (int b = 0x80; b <= 0xFF; b++) {
    char32_t want = 0;
    for (int k = 3; k >= 0; k--) want = (want << 8) | static_cast<unsigned char>(res.out[(b - 0x80) * 4 + k]);
    if (b == 0xCA) want = U' ';    // an ordinary space, not a no-break space
    if (b == 0xF0) want = 0xF8FF;  // the Apple logo in Apple's own mapping
    if (b == 0xC6) want = 0x2206;  // Apple maps it to INCREMENT, iconv to GREEK CAPITAL DELTA
    EXPECT_EQ(core::nextRune(ours, i), want) << std::hex << b;
  }
}

}  // namespace
}  // namespace morwend::formats
