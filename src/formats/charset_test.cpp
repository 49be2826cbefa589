#include "formats/charset.h"

#include <gtest/gtest.h>

namespace morwend::formats {
namespace {

const Charset& row(std::string_view id) {
  for (const Charset& c : Charsets()) {
    if (c.ID == id) return c;
  }
  throw std::runtime_error("no row " + std::string(id));
}

TEST(Charset, TableOrder) {
  std::vector<std::string> ids;
  for (const Charset& c : Charsets()) ids.push_back(c.ID);
  EXPECT_EQ(ids, (std::vector<std::string>{"cp437", "cp850", "cp1252", "cp866", "cp1251", "cp852", "cp1250", "cp1253",
                                           "cp1254", "cp1255", "cp1256", "cp862", "koi8-r", "cp874", "shift-jis",
                                           "euc-jp", "gbk", "big5", "euc-kr"}));
  EXPECT_EQ(Charsets()[4].Name, "Windows Cyrillic (1251)");
}

TEST(Charset, ByID) {
  struct {
    const char* in;
    const char* want;  // null: none
  } cases[] = {
      {" Windows-1251\t", "cp1251"},
      {"IBM866", "cp866"},
      {"Shift_JIS", "shift-jis"},
      {"SJIS", "shift-jis"},
      {"shiftjis", "shift-jis"},
      {"GB18030", "gbk"},
      {"gb2312", "gbk"},
      {"EUC_KR", "euc-kr"},
      {"eucjp", "euc-jp"},
      {"KOI8R", "koi8-r"},
      {"koi8-r", "koi8-r"},
      {"BIG5", "big5"},
      {"cp437", "cp437"},
      {"utf-8", nullptr},
      {"", nullptr},
      {"   ", nullptr},
      {"windows_1251", nullptr},  // one pass: "_" becomes "-" but "windows-" is not rewritten again
  };
  for (const auto& c : cases) {
    const Charset* got = CharsetByID(c.in);
    if (!c.want) {
      EXPECT_EQ(got, nullptr) << c.in;
    } else {
      ASSERT_NE(got, nullptr) << c.in;
      EXPECT_EQ(got->ID, c.want) << c.in;
    }
  }
}

TEST(Charset, ScoreName) {
  const Charset& cp = row("cp1251");
  struct {
    const char* name;
    int want;
  } cases[] = {
      {"Привет", 18},
      {"Привет.txt", 18},  // the full stop clears the script flag
      {"Приветtxt", 12},   // an ASCII letter right after a Cyrillic one
      {"txtПривет", 12},   // and a Cyrillic letter right after an ASCII one
      {"Café", 3},
      {"CAFÉ", 2},
      {"ab╔", -6},
      {"éж", -2},                   // two tags cost 8
      {"aжbé", 3 - 6 - 6 + 3 - 8},  // each change of script costs 6
      {"\u00a0", -2},               // a non-letter above ASCII
      {"\u0085", -20},              // C1 control
      {"\ue000", -20},              // private use
      {"ｱ", -2},                    // half-width katakana
      {"αβ", 4},
      {"שלום", 12},
      {"ภาษา", 8},
      {"مرحبا", 15},
  };
  for (const auto& c : cases) EXPECT_EQ(scoreName(c.name, cp), c.want) << c.name;
}

TEST(Charset, ScoreNameHanAndKana) {
  // Under a non-CJK row only the common-Han text counts: 的 is in it, 丐 is not.
  EXPECT_EQ(scoreName("的", row("cp437")), 6);
  EXPECT_EQ(scoreName("丐", row("cp437")), 1);
  // GBK puts 的 (B5 C4) in its block of common characters: 6 + 3.
  EXPECT_EQ(scoreName("的", row("gbk")), 9);
  // Kana with kanji keep both tags for free; Hangul with kanji pays for the second tag.
  EXPECT_EQ(scoreName("ファイル", row("cp437")), 28);
  EXPECT_EQ(scoreName("新しい", row("cp437")), 6 + 7 + 7);
  EXPECT_EQ(scoreName("한국", row("cp437")), 6);
  EXPECT_EQ(scoreName("한的", row("cp437")), 3 + 6 - 8);
  // 한 (B0 A1) and 국 (B1 B9) are common in EUC-KR: 3 + 4 each.
  EXPECT_EQ(scoreName("한국", row("euc-kr")), 14);
}

TEST(Charset, CommonHan) {
  struct {
    char32_t c;
    const char* id;
    int want;
  } cases[] = {
      {U'的', "gbk", 1},    {U'的', "big5", 1},   {U'的', "euc-jp", 1}, {U'的', "shift-jis", 1},
      {U'的', "cp1251", 0}, {U'한', "euc-kr", 1}, {U'한', "gbk", 0},  // no form in GBK
      {U'丐', "gbk", 0},                                              // GBK 0xD8 lead byte: outside the common block
      {U'a', "gbk", 0},                                               // one byte
  };
  for (const auto& c : cases) {
    const Charset& r = row(c.id);
    auto enc = r.Encoding->newEncoder();
    EXPECT_EQ(commonHan(c.c, r, *enc), c.want) << c.id << " U+" << std::hex << uint32_t(c.c);
  }
}

TEST(Charset, DecodeGivesReplacementForUndefinedBytes) {
  struct {
    const char* id;
    std::string in, want;
  } cases[] = {
      {"cp1252", "a\x81z\x80", "a\uFFFDz€"},
      {"cp866", "\x8f\xe0\xa8\xa2\xa5\xe2", "Привет"},
      {"shift-jis", "dir\\\x83\x74\x83\x40\x83\x43\x83\x8b", "dir\\ファイル"},  // 0x5C stays a backslash
      {"shift-jis", "a\x83", "a\uFFFD"},                                        // lead byte at the end
      {"shift-jis", "\x83\x74\xff\x83\x40", "フ\uFFFDァ"},                      // one bad byte, then on
      {"gbk", "\xb5\xc4\xff", "的\uFFFD"},
      {"euc-kr", "\xc7\xd1", "한"},
      {"big5", "\xaa\xba", "的"},
      {"euc-jp", "\xa5\xd5\xa5\xa1", "ファ"},
  };
  for (const auto& c : cases) EXPECT_EQ(row(c.id).Decode(c.in), c.want) << c.id;
}

TEST(Charset, DetectCharset) {
  std::vector<std::string> utf8 = {"plain.txt", "Привет.txt"};
  EXPECT_EQ(DetectCharset(utf8), nullptr);
  EXPECT_EQ(decodeName("Привет.txt"), "Привет.txt");

  struct {
    std::vector<std::string> names;
    const char* want;
  } cases[] = {
      {{"\x8f\xe0\xa8\xa2\xa5\xe2.txt", "readme.txt", "\x8c\xae\xa9 \xe4\xa0\xa9\xab.doc"}, "cp866"},
      {{"\xcf\xf0\xe8\xe2\xe5\xf2.txt", "\xcc\xee\xe9 \xf4\xe0\xe9\xeb.doc"}, "cp1251"},
      {{"\x83\x74\x83\x40\x83\x43\x83\x8b.txt", "\x90\x56\x82\xb5\x82\xa2.doc"}, "shift-jis"},
      {{"\xd0\xc2\xbd\xa8\xce\xc4\xbc\xfe\xbc\xd0"}, "gbk"},   // 新建文件夹
      {{"\xc7\xd1\xb1\xb9\xbe\xee.txt"}, "euc-kr"},            // 한국어
      {{"\xb7\x73\xbc\x57\xb8\xea\xae\xc6\xa7\xa8"}, "big5"},  // 新增資料夾
      {{"\xca\xf3\xb9\xf0\xbd\xf1.txt"}, "euc-jp"},            // 報告書
      {{"Caf\x82.txt", "na\x8bve"}, "cp437"},                  // é and ï decode alike in 437 and 850
      // Cyrillic letters score alike in KOI8-R and Windows-1251, and lower-case ones in
      // Windows-1251 and as accented letters in Windows-1252: the letters' case and words
      // of accented letters alone tell them apart.
      {{"\xd0\xd2\xc9\xd7\xc5\xd4 \xcd\xc9\xd2.txt"}, "koi8-r"},       // привет мир.txt
      {{"\xef\xd4\xde\xa3\xd4 \xda\xc1 \xc7\xcf\xc4.doc"}, "koi8-r"},  // Отчёт за год.doc
      {{"\xef\xf0\xe8\xe2\xe5\xf2 \xec\xe8\xf0.txt"}, "cp1251"},       // привет мир.txt
      {{"\xe0 la carte.txt"}, "cp1252"},  // à la carte.txt: one accented letter alone is no word of them
      {{"\xaf\xe0\xa8\xa2\xa5\xe2 \xac\xa8\xe0.txt"}, "cp866"},             // привет мир.txt
      {{"\xc3\xbd\xc4.txt", "\x83\x65\x83\x58\x83\x67.txt"}, "shift-jis"},  // ﾃｽﾄ.txt beside テスト.txt
  };
  for (const auto& c : cases) {
    const Charset* got = DetectCharset(c.names);
    ASSERT_NE(got, nullptr) << c.want;
    EXPECT_EQ(got->ID, c.want) << c.names[0];
  }
  EXPECT_EQ(decodeName("\x8f\xe0\xa8\xa2\xa5\xe2.txt"), "Привет.txt");
}

TEST(Charset, DetectSkipsRowsThatCannotDecode) {
  // 0x81 is undefined in Windows-1252 but ü in the DOS code pages.
  std::vector<std::string> names = {
      "Gr\x81\xe1"
      "e"};
  EXPECT_EQ(DetectCharset(names)->ID, "cp437");
  EXPECT_EQ(decodeName(names[0]), "Grüße");
}

TEST(Charset, Latin1Stray) {
  struct {
    const char* in;
    const char* want;
  } cases[] = {
      {"plain.txt", "plain.txt"},
      {"a\xE9"
       "b\xC3\xA9",
       "a\u00e9b\u00e9"},                    // the stray byte only; UTF-8 stays
      {"\xFF\xFE", "\u00ff\u00fe"},          // every byte on its own
      {"\xEF\xBF\xBD\x80", "\ufffd\u0080"},  // a real U+FFFD is kept
      {"\xE2\x82", "\u00e2\u0082"},          // a cut sequence is two strays
  };
  for (const auto& c : cases) EXPECT_EQ(latin1Stray(c.in), c.want) << c.in;
}

// Names of one archive that are not UTF-8 never come out like another member's name, and
// a name met again (or as a link's target) comes out as the first time.
TEST(Charset, NameDecoderKeepsDistinctNamesApart) {
  NameDecoder names;
  const std::string koi8 = "\xF0\xD2\xC9\xD7\xC5\xD4";   // "Привет" in KOI8-R
  const std::string cp866 = "\x8F\xE0\xA8\xA2\xA5\xE2";  // the same in code page 866
  EXPECT_EQ(names.name("\xC3\xA9"), "\u00e9");           // valid UTF-8 as it is
  // Latin-1 0xE9 is read as é too, which the member above holds: it goes by its
  // Latin-1 character, which is no different, and so by its byte.
  EXPECT_EQ(decodeName("\xE9"), "\u00e9");
  EXPECT_EQ(names.name("\xE9"), "%E9");
  EXPECT_EQ(names.name("\xE9"), "%E9");
  EXPECT_EQ(names.link("\xE9"), "%E9");
  // Both read as "Привет": the second shows its stray bytes as Latin-1 characters.
  const std::string a = names.name(koi8), b = names.name(cp866);
  EXPECT_EQ(a, "\u041f\u0440\u0438\u0432\u0435\u0442");
  EXPECT_EQ(b, latin1Stray(cp866));
  // A link to a name no member has had is decoded the same way, and claims nothing.
  EXPECT_EQ(names.link("x/\xE9"), decodeName("x/\xE9"));
  EXPECT_EQ(names.name("x/\xE9"), decodeName("x/\xE9"));
}

// Two stored names that read the same never share a text, whichever comes first; with
// the archive's names known beforehand the UTF-8 one always keeps its own.
TEST(Charset, NameDecoderKeepsNamesThatReadAlikeApart) {
  const std::string utf8 = "caf\xC3\xA9.txt", latin1 = "caf\xE9.txt";
  struct {
    const char* what;
    std::vector<std::string> raws;
    bool prepared;
    std::vector<std::string> want;
  } cases[] = {
      {"UTF-8 first", {utf8, latin1}, false, {utf8, "caf%E9.txt"}},
      {"legacy first", {latin1, utf8}, false, {utf8, "caf%C3%A9.txt"}},
      {"legacy first, prepared", {latin1, utf8}, true, {"caf%E9.txt", utf8}},
      {"UTF-8 first, prepared", {utf8, latin1}, true, {utf8, "caf%E9.txt"}},
      // A UTF-8 name that reads like the escaped one, then the same names again.
      {"three alike",
       {utf8, latin1, "caf%E9.txt", latin1, "caf%E9.txt"},
       false,
       {utf8, "caf%E9.txt", "caf%E9.txt~2", "caf%E9.txt", "caf%E9.txt~2"}},
      {"folders", {"caf\xE9/", "caf\xC3\xA9/", "caf%C3%A9/"}, false, {"caf\u00e9/", "caf%C3%A9/", "caf%C3%A9~2/"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    NameDecoder names;
    if (c.prepared) names.prepare(c.raws);
    std::vector<std::string> got;
    for (const auto& raw : c.raws) got.push_back(names.name(raw));
    EXPECT_EQ(got, c.want);
    // A link names what the member it points at was given.
    for (size_t i = 0; i < c.raws.size(); i++) EXPECT_EQ(names.link(c.raws[i]), c.want[i]) << i;
  }
}

// A ZIP member's name kept as stored or decoded even when it is valid UTF-8: those two
// readings of one stored name may differ, and neither takes another name's text.
TEST(Charset, NameDecoderKeptAndDecoded) {
  NameDecoder names;
  names.setCharset(&row("cp437"), true);
  EXPECT_EQ(names.kept("caf\xC3\xA9"), "caf\xC3\xA9");
  EXPECT_EQ(names.decoded("caf\xC3\xA9"), "caf\u251c\u2310");  // the UTF-8 bytes read as code page 437
  EXPECT_EQ(names.decoded("caf\x82"), "caf\u0082");            // é in code page 437, taken above: the byte as Latin-1
  EXPECT_EQ(names.kept("a.txt"), "a.txt");
  EXPECT_EQ(names.decoded("a.txt"), "a.txt");  // the same stored name read the same
  // A chosen charset keeps what it cannot decode as U+FFFD.
  names.setCharset(&row("cp1252"), true);
  EXPECT_EQ(names.decoded("\x81x"), "\ufffdx");
}

// The charset is guessed once from all of an archive's names: a name too short to tell
// on its own reads as the others do.
TEST(Charset, NameDecoderGuessesOncePerArchive) {
  const std::string halfWidth = "\xc3\xbd\xc4.txt";  // ﾃｽﾄ.txt in Shift JIS
  EXPECT_NE(decodeName(halfWidth), "ﾃｽﾄ.txt");       // alone it reads as Cyrillic
  NameDecoder names;
  names.prepare(std::vector<std::string>{"readme.txt", halfWidth, "\x83\x65\x83\x58\x83\x67.txt"});
  ASSERT_NE(names.charset(), nullptr);
  EXPECT_EQ(names.charset()->ID, "shift-jis");
  EXPECT_EQ(names.name(halfWidth), "ﾃｽﾄ.txt");
  EXPECT_EQ(names.name("\x83\x65\x83\x58\x83\x67.txt"), "テスト.txt");
  // A later name the guessed charset cannot decode is guessed on its own.
  EXPECT_EQ(names.name("\x8f\xe0\xa8\xa2\xa5\xe2.txt"), "Привет.txt");
  // Without legacy names nothing is guessed.
  NameDecoder plain;
  plain.prepare(std::vector<std::string>{"a", "b\xC3\xA9"});
  EXPECT_EQ(plain.charset(), nullptr);
}

// The names read ahead only when a name or link target that is not UTF-8 comes: every
// name and link comes out as it does with all the names read beforehand, and an archive
// of UTF-8 names is not read ahead at all.
TEST(Charset, NameDecoderPreparesWhenNeeded) {
  const std::string utf8 = "caf\xC3\xA9.txt", latin1 = "caf\xE9.txt";
  const std::string halfWidth = "\xc3\xbd\xc4.txt", sjis = "\x83\x65\x83\x58\x83\x67.txt";
  struct Op {
    bool link;
    std::string raw;
  };
  struct {
    const char* what;
    std::vector<Op> ops;
    int scans;
  } cases[] = {
      {"UTF-8 only", {{false, "a/"}, {false, "a/b\xC3\xA9"}, {true, "a/b\xC3\xA9"}, {false, "c"}}, 0},
      {"UTF-8 first", {{false, utf8}, {false, latin1}, {false, latin1}}, 1},
      {"legacy first", {{false, latin1}, {false, utf8}, {true, latin1}}, 1},
      // The first legacy name is read with the charset that the later ones decide.
      {"guessed from later names", {{false, "readme.txt"}, {false, halfWidth}, {false, sjis}}, 1},
      {"link first", {{false, "readme.txt"}, {true, halfWidth}, {false, sjis}, {false, halfWidth}}, 1},
      {"UTF-8 after the legacy names", {{false, "x"}, {false, latin1}, {false, "y"}, {false, utf8}}, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<std::string> stored;
    for (const Op& op : c.ops)
      if (!op.link) stored.push_back(op.raw);
    NameDecoder ahead, lazy;
    ahead.prepare(stored);
    int scans = 0;
    lazy.prepareWhenNeeded([&] {
      scans++;
      return stored;
    });
    for (const Op& op : c.ops) {
      if (op.link)
        EXPECT_EQ(lazy.link(op.raw), ahead.link(op.raw)) << op.raw;
      else
        EXPECT_EQ(lazy.name(op.raw), ahead.name(op.raw)) << op.raw;
    }
    EXPECT_EQ(scans, c.scans);
    EXPECT_EQ(lazy.charset(), ahead.charset());
  }
}

TEST(Charset, MacRoman) {
  EXPECT_EQ(decodeMacRoman(std::string_view("a/b\x80\xca\xdb\xf0\xff")), "a:bÄ €\uF8FFˇ");
  std::string all;
  for (int b = 0x80; b <= 0xFF; b++) all += static_cast<char>(b);
  EXPECT_EQ(decodeMacRoman(all).substr(0, 6), "ÄÅÇ");
}

}  // namespace
}  // namespace morwend::formats
