/*
 * Converts archive entry names written in legacy code pages into UTF-8, and Mac OS Roman names
 * both ways. A static table, built once from the row list, pairs each supported charset with its
 * encoding and holds a sorted set of frequent Han characters. CharsetByID finds a row by a
 * normalised ID. DetectCharset decodes a batch of non-UTF-8 names with every row, scores the text
 * with scoreName and settles ties with TieBreak. NameDecoder turns each raw name into display
 * text, lets each text belong to one owner (the hash of its raw bytes) and numbers later clashes.
 */
#include "formats/charset.h"

#include <algorithm>
#include <cctype>
#include <functional>
#include <memory>

#include <fmt/format.h>

#include "core/text.h"
#include "core/utf8.h"

namespace morwend::formats {
namespace {

// One supported charset: id is what CharsetByID matches after normalising, name is for display,
// iconvName is handed to the encoding factory, and multiByte picks iconvEncoding over
// singleByteEncoding.
struct Row {
  const char* id;
  const char* name;
  const char* iconvName;
  bool multiByte;
};

// The Windows variants are the ones legacy archivers wrote: CP932 keeps 0x5C a
// backslash (strict Shift JIS makes it a yen sign and breaks path separators), and
// CP949 and CP950 are the supersets of EUC-KR and Big5 in use there.
constexpr Row kRows[] = {
    {"cp437", "DOS (US, code page 437)", "CP437", false},
    {"cp850", "DOS Western Europe (850)", "CP850", false},
    {"cp1252", "Windows Western Europe (1252)", "CP1252", false},
    {"cp866", "DOS Cyrillic (866)", "CP866", false},
    {"cp1251", "Windows Cyrillic (1251)", "CP1251", false},
    {"cp852", "DOS Central Europe (852)", "CP852", false},
    {"cp1250", "Windows Central Europe (1250)", "CP1250", false},
    {"cp1253", "Windows Greek (1253)", "CP1253", false},
    {"cp1254", "Windows Turkish (1254)", "CP1254", false},
    {"cp1255", "Windows Hebrew (1255)", "CP1255", false},
    {"cp1256", "Windows Arabic (1256)", "CP1256", false},
    {"cp862", "DOS Hebrew (862)", "CP862", false},
    {"koi8-r", "Russian (KOI8-R)", "KOI8-R", false},
    {"cp874", "Thai (874)", "CP874", false},
    {"shift-jis", "Japanese (Shift JIS)", "CP932", true},
    {"euc-jp", "Japanese (EUC-JP)", "EUC-JP", true},
    {"gbk", "Chinese Simplified (GBK)", "GBK", true},
    {"big5", "Chinese Traditional (Big5)", "CP950", true},
    {"euc-kr", "Korean (EUC-KR)", "CP949", true},
};

// charsets[i] holds a raw pointer to the object owned by encodings[i]; the unique_ptr targets
// never move, so those pointers stay valid while the vector grows.
struct Tables {
  std::vector<std::unique_ptr<Encoding>> encodings;
  std::vector<Charset> charsets;
  std::vector<char32_t> commonHan;  // sorted, distinct
};

// Frequent Han characters of file names; repeats in the text are harmless.
constexpr const char* kCommonHanText =
    "的一是不了人我在有他这为之大来以个中上们到说国和地也子时道出而要于就下得可你年生"
    "自会那后能对着事其里所去行过家十用发天如然作方成者多日都三小军二无同么经法当起与"
    "好看学进种将还分此心前面又定见只主没公从知已意现开实问长使最高部手外动机电业新本"
    "原文件图片照相报告表格资料新建档案夹视频音乐下载桌面工作项目合同计划总结会议记录"
    "通知申请设计方案版本最终修改备份数据客户产品销售财务管理系统程序软件安装说明书手"
    "册测试结果图像截图旅游游戏学习课程作业考试论文简历个人信息公司部门地址电话号码邮"
    "件日期年月日周第次号上午下午晚上春夏秋冬东南西北京海广深成都重庆天津武汉杭州苏州"
    "南京长沙西安中国美国日本韩国英国法国德国全部分类其他临时附件压缩包密码账户用户注"
    "册登录首页资源素材模板字体图标背景颜色红黄蓝绿白黑小明张王李刘陈杨赵黄周吴徐孙马"
    "朱胡郭何高林罗郑梁谢宋唐许韩冯邓曹彭曾萧田董袁潘于蒋蔡余杜叶程苏魏吕丁任沈姚卢姜"
    "崔钟谭陆汪范金石廖贾夏韦付方白邹孟熊秦邱江尹薛闫段雷侯龙史陶黎贺顾毛郝龚邵万钱严"
    "覃武戴莫孔向汤個們國會這來說時對後過發現實問長開經學進種還從當與點機關動電業體間"
    "話樣東給認氣華處標書檔資圖報導統設計劃錄議試詢單價圓幣廣場線網頁";

// The function-local static is built on first call and then shared; its row order sets the order
// of Charsets() and so which row DetectCharset prefers on a full tie.
const Tables& tables() {
  static const Tables t = [] {
    Tables t;
    for (const Row& r : kRows) {
      t.encodings.push_back(r.multiByte ? iconvEncoding(r.iconvName) : singleByteEncoding(r.iconvName));
      t.charsets.push_back(Charset{r.id, r.name, t.encodings.back().get()});
    }
    std::string_view text(kCommonHanText);
    // nextRune reads one UTF-8 character and moves i past it, so the literal becomes a list of
    // code points.
    for (size_t i = 0; i < text.size();) t.commonHan.push_back(core::nextRune(text, i));
    // Sorting and then removing duplicates gives the ordered, distinct list that binary_search in
    // isCommonHanRune needs.
    std::sort(t.commonHan.begin(), t.commonHan.end());
    t.commonHan.erase(std::unique(t.commonHan.begin(), t.commonHan.end()), t.commonHan.end());
    return t;
  }();
  return t;
}

bool isCommonHanRune(char32_t c) {
  const auto& s = tables().commonHan;
  return std::binary_search(s.begin(), s.end(), c);
}

// Upper-case letters (Unicode category Lu) from U+0080 to U+024F, one bit each from U+0080.
constexpr uint64_t kUpperLatin[] = {
    0x0000000000000000ull, 0x000000007f7fffffull, 0xaa55555555555555ull, 0x2b555555555554aaull,
    0x11aed2d5b1dbced6ull, 0x55d255554aaaa490ull, 0x6c05555555555555ull, 0x000000000000557aull,
};

// Letters (category L) from U+0080 to U+024F.
bool isLatinLetter(char32_t c) {
  return c == 0xAA || c == 0xB5 || c == 0xBA || (c >= 0xC0 && c <= 0x24F && c != 0xD7 && c != 0xF7);
}
// Precondition: c is in U+0080..U+024F, because i indexes a 512-bit table starting at U+0080; both
// callers first check isLatinLetter, which already requires c >= 0xAA.
bool isUpperLatin(char32_t c) {
  uint32_t i = c - 0x80;
  return (kUpperLatin[i / 64] >> (i % 64)) & 1;
}

bool isAsciiLetter(char32_t c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

// Bit flags that scoreName ORs into one set, so the number of distinct scripts in a name is its
// popcount.
enum Tag : unsigned { Ja = 1, Han = 2, Ko = 4, Cyr = 8, Greek = 16, Hebrew = 32, Arabic = 64, Thai = 128, Latin = 256 };

// The one-pass rewrites of CharsetByID; where several match at a position the first listed wins.
constexpr std::pair<std::string_view, std::string_view> kRewrites[] = {
    {"_", "-"},        {"windows-", "cp"}, {"ibm", "cp"},       {"shiftjis", "shift-jis"}, {"sjis", "shift-jis"},
    {"gb2312", "gbk"}, {"gb18030", "gbk"}, {"euckr", "euc-kr"}, {"eucjp", "euc-jp"},       {"koi8r", "koi8-r"},
};

// Trims ASCII whitespace, lower-cases ASCII, then makes one left-to-right pass; the text a rewrite
// produces is not scanned again. Example: "Shift_JIS" becomes "shift_jis", the letters are copied
// one by one, "_" becomes "-", giving "shift-jis"; "IBM866" gives "cp866".
std::string normaliseID(std::string_view id) {
  auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
  while (!id.empty() && space(id.front())) id.remove_prefix(1);
  while (!id.empty() && space(id.back())) id.remove_suffix(1);
  std::string lower = core::lowerAscii(id);
  std::string out;
  for (size_t i = 0; i < lower.size();) {
    bool done = false;
    for (const auto& [from, to] : kRewrites) {
      // The order of kRewrites matters, because the first entry matching at position i is used and
      // the break stops the search.
      if (std::string_view(lower).substr(i).starts_with(from)) {
        out += to;
        i += from.size();
        done = true;
        break;
      }
    }
    // A character that begins no rewrite is copied unchanged.
    if (!done) out += lower[i++];
  }
  return out;
}

// Mac OS Roman 0x80-0xFF, with 0xCA an ordinary space rather than a no-break space.
constexpr char16_t kMacRoman[128] = {
    0x00C4, 0x00C5, 0x00C7, 0x00C9, 0x00D1, 0x00D6, 0x00DC, 0x00E1, 0x00E0, 0x00E2, 0x00E4, 0x00E3, 0x00E5,
    0x00E7, 0x00E9, 0x00E8, 0x00EA, 0x00EB, 0x00ED, 0x00EC, 0x00EE, 0x00EF, 0x00F1, 0x00F3, 0x00F2, 0x00F4,
    0x00F6, 0x00F5, 0x00FA, 0x00F9, 0x00FB, 0x00FC, 0x2020, 0x00B0, 0x00A2, 0x00A3, 0x00A7, 0x2022, 0x00B6,
    0x00DF, 0x00AE, 0x00A9, 0x2122, 0x00B4, 0x00A8, 0x2260, 0x00C6, 0x00D8, 0x221E, 0x00B1, 0x2264, 0x2265,
    0x00A5, 0x00B5, 0x2202, 0x2211, 0x220F, 0x03C0, 0x222B, 0x00AA, 0x00BA, 0x03A9, 0x00E6, 0x00F8, 0x00BF,
    0x00A1, 0x00AC, 0x221A, 0x0192, 0x2248, 0x2206, 0x00AB, 0x00BB, 0x2026, 0x0020, 0x00C0, 0x00C3, 0x00D5,
    0x0152, 0x0153, 0x2013, 0x2014, 0x201C, 0x201D, 0x2018, 0x2019, 0x00F7, 0x25CA, 0x00FF, 0x0178, 0x2044,
    0x20AC, 0x2039, 0x203A, 0xFB01, 0xFB02, 0x2021, 0x00B7, 0x201A, 0x201E, 0x2030, 0x00C2, 0x00CA, 0x00C1,
    0x00CB, 0x00C8, 0x00CD, 0x00CE, 0x00CF, 0x00CC, 0x00D3, 0x00D4, 0xF8FF, 0x00D2, 0x00DA, 0x00DB, 0x00D9,
    0x0131, 0x02C6, 0x02DC, 0x00AF, 0x02D8, 0x02D9, 0x02DA, 0x00B8, 0x02DD, 0x02DB, 0x02C7,
};

}  // namespace

// A fresh decoder is made per call. When decoding fails the raw bytes come back unchanged, so the
// result is not always valid UTF-8.
std::string Charset::Decode(std::string_view s) const {
  auto r = Encoding->newDecoder()->decode(s);
  return r ? *r : std::string(s);
}

const std::vector<Charset>& Charsets() { return tables().charsets; }

// Building the tables here, ahead of first use, keeps that one-time cost out of later calls.
void initCharsets() { (void)tables(); }

// Exact match against the row ids after normalising. An empty or all-whitespace id gives nullptr,
// as does an unknown one. The returned pointer points into the static table.
const Charset* CharsetByID(std::string_view id) {
  std::string want = normaliseID(id);
  if (want.empty()) return nullptr;
  for (const Charset& c : Charsets()) {
    if (c.ID == want) return &c;
  }
  return nullptr;
}

// Encodes the single character back into the row's charset and returns 1 when its first byte lies
// in the lead-byte range listed for that row. It returns 0 when encoding fails, when the result is
// shorter than two bytes, or for rows not listed.
int commonHan(char32_t c, const Charset& row, Encoder& enc) {
  std::string one;
  core::appendRune(one, c);
  auto b = enc.encode(one);
  if (!b || b->size() < 2) return 0;
  unsigned first = static_cast<unsigned char>((*b)[0]);
  auto in = [&](unsigned lo, unsigned hi) { return first >= lo && first <= hi ? 1 : 0; };
  if (row.ID == "gbk") return in(0xB0, 0xD7);
  if (row.ID == "big5") return in(0xA4, 0xC6);
  if (row.ID == "euc-jp") return in(0xB0, 0xCF);
  if (row.ID == "euc-kr") return in(0xB0, 0xC8);
  if (row.ID == "shift-jis") return in(0x88, 0x98);
  return 0;
}

// Sums points per character: kana, Han and Hangul score highest, single-byte script letters and
// accented Latin letters score less, and symbols, halfwidth katakana, C1 controls and private-use
// characters cost points. ASCII adds nothing, but an ASCII letter directly beside a Cyrillic,
// Greek, Hebrew, Arabic or Thai letter costs 6, in either order.
int scoreName(std::string_view decoded, const Charset& row) {
  int score = 0;
  bool prevAsciiLetter = false, prevScript = false;
  unsigned tags = 0;
  // Single-byte rows never decode to Han or Hangul, so they never pay for an encoder.
  std::unique_ptr<Encoder> enc;  // made once per call, when a Han or Hangul character needs it
  auto common = [&](char32_t c) {
    if (!enc) enc = row.Encoding->newEncoder();
    return commonHan(c, row, *enc);
  };
  for (size_t i = 0; i < decoded.size();) {
    char32_t c = core::nextRune(decoded, i);
    // ASCII resets the script neighbour, so a digit, space or dot between an ASCII letter and a
    // script letter avoids the adjacency penalty.
    if (c < 0x80) {
      bool letter = isAsciiLetter(c);
      if (letter && prevScript) score -= 6;
      prevAsciiLetter = letter;
      prevScript = false;
      continue;
    }
    int amount;
    unsigned tag = 0;
    bool script = false;
    if (c >= 0x3040 && c <= 0x30FF) {
      amount = 7, tag = Ja;
    } else if (c >= 0x4E00 && c <= 0x9FFF) {
      // Example: a character in the common list whose GBK lead byte falls in range scores 6 + 3 =
      // 9; a rare one out of range scores 1.
      amount = (isCommonHanRune(c) ? 6 : 1) + 3 * common(c), tag = Han;
    } else if (c >= 0xAC00 && c <= 0xD7AF) {
      amount = 3 + 4 * common(c), tag = Ko;
    } else if (c >= 0xFF61 && c <= 0xFF9F) {
      amount = -2;
    } else if ((c >= 0x2190 && c <= 0x23FF) || (c >= 0x2500 && c <= 0x25FF)) {
      amount = -6;
    } else if (c >= 0x0400 && c <= 0x04FF) {
      amount = 3, tag = Cyr, script = true;
    } else if (c >= 0x0370 && c <= 0x03FF) {
      amount = 2, tag = Greek, script = true;
    } else if (c >= 0x0590 && c <= 0x05FF) {
      amount = 3, tag = Hebrew, script = true;
    } else if (c >= 0x0600 && c <= 0x06FF) {
      amount = 3, tag = Arabic, script = true;
    } else if (c >= 0x0E00 && c <= 0x0E7F) {
      amount = 2, tag = Thai, script = true;
    } else if (c <= 0x24F && isLatinLetter(c)) {
      amount = isUpperLatin(c) ? 2 : 3, tag = Latin;
    } else if ((c >= 0xE000 && c <= 0xF8FF) || c <= 0x9F) {
      amount = -20;
    } else {
      amount = -2;
    }
    score += amount;
    tags |= tag;
    if (script && prevAsciiLetter) score -= 6;
    prevScript = script;
    prevAsciiLetter = false;
  }
  // __builtin_popcount is a GCC/Clang builtin counting the set bits.
  int ntags = __builtin_popcount(tags);
  // Mixing scripts costs 8 per script beyond the first, unless both kana and Han are present.
  // Example: Cyrillic with accented Latin gives 2 tags and -8; kana, Han and Latin together pay
  // nothing.
  if (ntags >= 2 && (tags & (Ja | Han)) != (Ja | Han)) score -= 8 * (ntags - 1);
  return score;
}

namespace {

// What tells apart rows whose scores tie: Cyrillic letters score alike in KOI8-R and
// Windows-1251, which put the lower case where the other has the upper; and a lower-case
// Windows-1251 word reads in Windows-1252 as accented Latin letters, which scores alike
// but in real names stand among plain ASCII letters.
struct TieBreak {
  // A word is a run of ASCII and accented Latin letters; any other character ends it, and so does
  // the end of the name.
  int64_t bare = 0;   // words of two or more accented Latin letters and no ASCII letter
  int64_t lower = 0;  // letters that are lower case (Latin, Cyrillic, Greek)

  // Accumulates over every name decoded with one row, so the counts compare whole batches.
  void add(std::string_view decoded) {
    int64_t ascii = 0, accented = 0;
    auto endWord = [&] {
      if (ascii == 0 && accented >= 2) bare++;
      ascii = accented = 0;
    };
    for (size_t i = 0; i < decoded.size();) {
      char32_t c = core::nextRune(decoded, i);
      if (isAsciiLetter(c)) {
        ascii++;
        continue;
      }
      if (c >= 0x80 && c <= 0x24F && isLatinLetter(c)) {
        accented++;
        lower += !isUpperLatin(c);
        continue;
      }
      endWord();
      // Beyond U+045F, odd code points count as lower case, since that block alternates upper and
      // lower letters.
      if (c >= 0x0430 && c <= 0x045F)
        lower++;
      else if (c >= 0x0460 && c <= 0x04FF)
        lower += c & 1;
      else if (c >= 0x03AC && c <= 0x03CE)
        lower++;
    }
    endWord();
  }
  // Fewer bare accented words wins first; only when those are equal does the larger lower-case
  // count win.
  bool betterThan(const TieBreak& o) const { return bare != o.bare ? bare < o.bare : lower > o.lower; }
};

}  // namespace

// Only names that are not valid UTF-8 are scored, at most the first 400 of them; with none,
// nullptr is returned.
const Charset* DetectCharset(std::span<const std::string> names) {
  constexpr size_t kMaxNames = 400;
  std::vector<std::string_view> legacy;
  for (const std::string& n : names) {
    if (legacy.size() == kMaxNames) break;
    if (!core::validUtf8(n)) legacy.push_back(n);
  }
  if (legacy.empty()) return nullptr;

  // A row whose decoder fails, or produces U+FFFD, for any name is given this total and excluded
  // from tie-breaking. bestTotal starts below it, so the first row is always taken first. If every
  // row is disqualified, the first row is returned.
  constexpr int64_t kDisqualified = -(int64_t(1) << 30);
  const auto& rows = Charsets();
  const Charset* best = &rows.front();
  int64_t bestTotal = -(int64_t(1) << 31);
  TieBreak bestTie;
  for (const Charset& row : rows) {
    auto dec = row.Encoding->newDecoder();
    int64_t total = 0;
    TieBreak tie;
    for (std::string_view n : legacy) {
      auto d = dec->decode(n);
      if (!d || d->find("\xEF\xBF\xBD") != std::string::npos) {
        total = kDisqualified;
        break;
      }
      total += scoreName(*d, row);
      tie.add(*d);
    }
    // Rows only replace the best on a higher total, or on an equal total with a better TieBreak.
    // On a full tie the earlier row in kRows stays.
    if (total > bestTotal || (total == bestTotal && total != kDisqualified && tie.betterThan(bestTie))) {
      best = &row;
      bestTotal = total;
      bestTie = tie;
    }
  }
  return best;
}

// Detects a charset for this one name alone. Because the name is not valid UTF-8, DetectCharset
// returns a row here.
std::string decodeName(std::string_view name) {
  if (core::validUtf8(name)) return std::string(name);
  std::string one(name);
  const Charset* row = DetectCharset(std::span<const std::string>(&one, 1));
  std::string out = row ? row->Decode(name) : one;
  // Left undecoded, the name would later turn each stray byte into the same U+FFFD.
  return core::validUtf8(out) ? out : latin1Stray(name);
}

namespace {

// The name with each stray byte replaced by what `stray` gives for it.
template <typename F>
std::string replaceStray(std::string_view name, F stray) {
  // Reserving twice the input covers the Latin-1 case, where each stray byte becomes two UTF-8
  // bytes; the percent form grows past it.
  std::string out;
  out.reserve(name.size() * 2);
  for (size_t i = 0; i < name.size();) {
    const size_t at = i;
    char32_t c = core::nextRune(name, i);
    // A real U+FFFD takes three bytes; a stray byte gives one and moves on by one.
    if (c == core::ReplacementChar && i - at == 1)
      stray(out, static_cast<uint8_t>(name[at]));
    else
      out.append(name.substr(at, i - at));
  }
  return out;
}

// The ownership tables compare texts and owners only through this 64-bit hash.
uint64_t textHash(std::string_view s) { return std::hash<std::string_view>{}(s); }

}  // namespace

// Reads each stray byte as the code point of the same value and keeps valid sequences. Example: a
// lone 0xE9 becomes U+00E9, the bytes C3 A9.
std::string latin1Stray(std::string_view name) {
  return replaceStray(name, [](std::string& out, uint8_t b) { core::appendRune(out, b); });
}

// Keeps a charset already set; otherwise detects one from the whole batch, which is nullptr if
// every name is UTF-8. Each UTF-8 name is then held as its own text, so decoded names that later
// clash with it get numbered instead.
void NameDecoder::prepare(std::span<const std::string> raws) {
  if (!cs_) cs_ = DetectCharset(raws);
  for (const std::string& raw : raws) {
    if (core::validUtf8(raw)) hold(textHash(raw), textHash(raw));
  }
}

// The batch charset's result is used when it is valid UTF-8 and either chosen_ is set or it has no
// U+FFFD. Otherwise the name is detected and decoded on its own.
std::string NameDecoder::decode(std::string_view raw) const {
  if (cs_) {
    std::string out = cs_->Decode(raw);
    if (core::validUtf8(out) && (chosen_ || out.find("\xEF\xBF\xBD") == std::string::npos)) return out;
  }
  return decodeName(raw);
}

// True when the text is held by a different owner. Texts held by another owner reach only the map,
// so the early return lets the own-text case skip building the index.
bool NameDecoder::taken(std::string_view text, uint64_t owner) {
  const uint64_t h = textHash(text);
  if (!indexed_) {
    // Every text is held by the name of its own bytes: one name's own text is never
    // another's.
    if (h == owner) return false;
    index();
  }
  auto it = texts_.find(h);
  return it != texts_.end() && it->second != owner;
}

// Until some text is held by an owner other than itself, holds are a plain append to own_. The
// first such hold builds the map. try_emplace keeps the first owner of a text.
void NameDecoder::hold(uint64_t text, uint64_t owner) {
  if (!indexed_ && text == owner) {
    own_.push_back(text);
    return;
  }
  index();
  texts_.try_emplace(text, owner);
}

// Runs at most once; afterwards hold and taken use only texts_, so own_ is emptied to free its
// memory.
void NameDecoder::index() {
  if (indexed_) return;
  indexed_ = true;
  texts_.reserve(own_.size());
  for (uint64_t h : own_) texts_.try_emplace(h, h);
  own_ = {};
}

// The text, or when another stored name holds it, the text with "~N" before its end.
std::string NameDecoder::claim(std::string text, uint64_t owner) {
  // Numbering starts at 2 and goes before a trailing slash, so a taken "docs/" becomes "docs~2/",
  // then "docs~3/" if that is also taken.
  if (taken(text, owner)) {
    const bool folder = text.ends_with('/');
    if (folder) text.pop_back();
    std::string numbered;
    for (int n = 2;; n++) {
      numbered = fmt::format("{}~{}{}", text, n, folder ? "/" : "");
      if (!taken(numbered, owner)) break;
    }
    text = std::move(numbered);
  }
  hold(textHash(text), owner);
  return text;
}

// UTF-8 names keep their text when they can; all others are decoded.
std::string NameDecoder::name(std::string_view raw) { return core::validUtf8(raw) ? kept(raw) : decoded(raw); }

// The owner is the hash of the raw bytes, matching what prepare stored, so a name already held by
// itself passes the taken test.
std::string NameDecoder::kept(std::string_view raw) {
  const uint64_t owner = textHash(raw);
  if (!taken(raw, owner)) {
    hold(owner, owner);
    return std::string(raw);
  }
  std::string key(raw);
  if (auto it = moved_.find(key); it != moved_.end()) return it->second;
  // A decoded name came first with this text: this one shows its bytes.
  std::string text;
  // Only bytes of 0x80 and up are escaped, as %XX with two upper-case hex digits. Example: "é" (C3
  // A9) becomes "%C3%A9", then claim may add "~N".
  for (char ch : raw) {
    auto b = static_cast<uint8_t>(ch);
    if (b < 0x80)
      text += ch;
    else
      text += fmt::format("%{:02X}", b);
  }
  text = claim(std::move(text), owner);
  // Caching the result makes repeat calls for the same raw name return the same text rather than a
  // new number.
  moved_.emplace(std::move(key), text);
  return text;
}

// Results are cached per raw name, so a second call returns the first text. On a clash the
// fallbacks are, in order: batch decode, Latin-1 reading of stray bytes, stray bytes as %XX, and
// finally claim's "~N".
std::string NameDecoder::decoded(std::string_view raw) {
  scanIfNeeded();
  std::string key(raw);
  if (auto it = decoded_.find(key); it != decoded_.end()) return it->second;
  const uint64_t owner = textHash(raw);
  std::string text = decode(raw);
  if (taken(text, owner)) text = latin1Stray(raw);
  if (taken(text, owner))
    text = replaceStray(raw, [](std::string& out, uint8_t b) { out += fmt::format("%{:02X}", b); });
  text = claim(std::move(text), owner);
  decoded_.emplace(std::move(key), text);
  return text;
}

// Looks up the text already given to raw without claiming or holding anything. A name not seen yet
// gets its UTF-8 bytes, or a plain decode with no clash check.
std::string NameDecoder::link(std::string_view raw) {
  if (!core::validUtf8(raw)) scanIfNeeded();
  std::string key(raw);
  if (auto it = decoded_.find(key); it != decoded_.end()) return it->second;
  if (auto it = moved_.find(key); it != moved_.end()) return it->second;
  if (core::validUtf8(raw)) return key;
  return decode(raw);
}

// Swaps '/' for ':' and maps each byte from 0x80 up through the table at byte minus 0x80.
std::string decodeMacRoman(std::span<const uint8_t> name) {
  std::string out;
  out.reserve(name.size() * 2);
  for (uint8_t b : name) {
    if (b == '/')
      out += ':';
    else if (b < 0x80)
      out += static_cast<char>(b);
    else
      core::appendRune(out, kMacRoman[b - 0x80]);
  }
  return out;
}

// Swaps ':' and '/', the reverse of decodeMacRoman. U+00A0 is written as 0xCA, since the table
// gives 0xCA as a plain space. Any character the table lacks becomes '?', including code points
// beyond U+FFFF.
std::string encodeMacRoman(std::string_view name) {
  std::string out;
  out.reserve(name.size());
  for (size_t i = 0; i < name.size();) {
    char32_t c = core::nextRune(name, i);
    if (c == ':' || c == '/') {
      out += c == ':' ? '/' : ':';
    } else if (c < 0x80) {
      out += static_cast<char>(c);
    } else if (c == 0x00A0) {
      out += static_cast<char>(0xCA);
    } else {
      char b = '?';
      for (size_t k = 0; k < 128; ++k)
        if (kMacRoman[k] == c && k != 0xCA - 0x80) b = static_cast<char>(0x80 + k);
      out += b;
    }
  }
  return out;
}

}  // namespace morwend::formats
