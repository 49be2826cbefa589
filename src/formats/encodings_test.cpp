/*
 * Tests the uu, xx, yEnc, BinHex, MacBinary and AppleSingle code declared in encodings.h. Some
 * inputs are written through the library's writers and others are built byte by byte here, and
 * both are read back through the readers. Source entries made by item pass through writeAll into a
 * VectorWriter. Readers hand each listed Entry to collect, which opens it, reads it whole and
 * records its fields, data or read error in a Got. The hand-built layouts let cases flip single
 * bytes or cut the input to reach each failure path. Allocation-probe tests bound the largest
 * allocation while run-coded forks are read.
 */
#include "formats/encodings.h"

#include <gtest/gtest.h>

#include <sstream>

#include "core/testutil.h"
#include "formats/charset.h"
#include "formats/helpers.h"
#include "formats/peertool.h"

namespace morwend::formats {
namespace {

using core::Error;

// One entry as a reader listed it. When reading its contents fails, ReadErr holds the failure and
// Data stays empty.
struct Got {
  std::string Name;
  int64_t Size = 0;
  uint32_t Mode = 0;
  std::string Data;
  Error ReadErr;
  core::Time ModTime;
};

// Returns a walk callback that appends one Got per entry. An Open failure is returned, which ends
// the walk. A read failure is only stored in ReadErr and the walk goes on, so tests can see a
// listed entry whose contents fail.
core::WalkFunc collect(std::vector<Got>& out) {
  return [&out](const core::Entry& e) -> Error {
    Got g{e.Name, e.Size, e.Mode, {}, {}, e.ModTime};
    auto r = e.Open();
    if (!r) return r.error();
    auto d = core::readAll(**r);
    if (d)
      g.Data.assign(d->begin(), d->end());
    else
      g.ReadErr = d.error();
    out.push_back(std::move(g));
    return {};
  };
}

using testing::memInput;

// Size is the byte length of data. Only File entries get an opener over a copy of the bytes; Dir
// and Symlink items carry none.
core::SrcEntry item(std::string name, std::string data, uint32_t mode = 0,
                    core::EntryType type = core::EntryType::File) {
  core::SrcEntry e;
  e.Name = std::move(name);
  e.Type = type;
  e.Mode = mode;
  e.Size = static_cast<int64_t>(data.size());
  if (type == core::EntryType::File) e.Open = bytesOpener(std::vector<uint8_t>(data.begin(), data.end()));
  return e;
}

using WriteFn = std::function<Error(core::Writer&, std::span<const core::SrcEntry>)>;
// Runs one writer over the items into memory and returns its output as a string. A writer error
// fails the test, but the partial output is still returned.
std::string writeAll(const WriteFn& w, std::vector<core::SrcEntry> items) {
  core::VectorWriter out;
  Error err = w(out, items);
  EXPECT_FALSE(err) << err.message();
  return {out.data.begin(), out.data.end()};
}

// One uu section named "f". Its begin line "begin 644 f\n" is 12 characters long, which
// SectionLayout uses as the offset of the first data line.
std::string encUU(std::string_view data, uint32_t mode = 0644) {
  core::VectorWriter out;
  uuEncode(out, "f", mode, core::bytesOf(data), kUUAlphabet);
  return {out.data.begin(), out.data.end()};
}

// ---- uuencode ----

TEST(UUEncode, SectionLayout) {
  // Three NULs give the length character '#' (alphabet index 3) and four '`', each of value 0. An
  // empty payload gives only the '`' value-0 line before end.
  EXPECT_EQ(encUU(std::string(3, '\0')), "begin 644 f\n#````\n`\nend\n");
  EXPECT_EQ(encUU(""), "begin 644 f\n`\nend\n");
  // Mode 07 is still written with three octal digits, as 007.
  EXPECT_EQ(encUU("", 07), "begin 007 f\n`\nend\n");
  std::string s45 = encUU(std::string(45, 'x'));
  // 45 bytes fill one line: the length character 'M' is index 45 and 60 data characters follow it,
  // so the line is 61 characters before its newline.
  EXPECT_EQ(s45.substr(12, 1), "M");
  EXPECT_EQ(s45.substr(12 + 61), "\n`\nend\n");
  // The 46th byte starts a second line with length '!' (1). 'x' (0x78) padded with two zero bytes
  // splits into the six-bit values 30, 0, 0, 0, which are '>' and three '`'.
  std::string s46 = encUU(std::string(46, 'x'));
  EXPECT_EQ(s46.substr(12 + 62, 1), "!") << s46;
  EXPECT_EQ(s46.substr(12 + 62), "!>```\n`\nend\n");
}

// A 1000-byte noise payload, whose name has a folder and a space, must come back exact with mode
// 0755 under both alphabets. uuDecodeAll has to tell the xx alphabet on its own.
TEST(UUDecode, RoundTripBothAlphabets) {
  auto data = core::testing::noise(1000, 7);
  for (auto alpha : {kUUAlphabet, kXXAlphabet}) {
    core::VectorWriter out;
    uuEncode(out, "dir/a b", 0755, data, alpha);
    auto dec = uuDecodeAll(std::string_view(reinterpret_cast<const char*>(out.data.data()), out.data.size()));
    ASSERT_FALSE(dec.err);
    ASSERT_EQ(dec.files.size(), 1u);
    EXPECT_EQ(dec.files[0].name, "dir/a b");
    EXPECT_EQ(dec.files[0].mode, 0755u);
    EXPECT_EQ(dec.files[0].data, data);
  }
}

TEST(UUDecode, LineForms) {
  // Spaces stand for value 0 as backquotes do; a short line is completed with NULs;
  // characters after the needed groups are ignored.
  std::string back = encUU(std::string("\0\0\0abc\0", 7));
  // Swaps every backquote in the data lines, the value-0 line included, for a space. The begin and
  // end lines are left alone.
  std::string spaces = back;
  for (size_t i = back.find('\n') + 1; i < back.rfind("end"); ++i)
    if (spaces[i] == '`') spaces[i] = ' ';
  auto a = uuDecodeAll(back), b = uuDecodeAll(spaces);
  ASSERT_EQ(a.files.size(), 1u);
  ASSERT_EQ(b.files.size(), 1u);
  EXPECT_EQ(a.files[0].data, b.files[0].data);
  EXPECT_EQ(a.files[0].data, core::testing::bytes(std::string("\0\0\0abc\0", 7)));
  // "#" needs one group: the missing characters count as NULs; extra groups are ignored.
  auto uu = [](uint8_t c) { return UUCharValue{(c - 0x20) & 63, c >= 0x20 && c <= 0x60}; };
  // '#' asks for 3 bytes. '8', '6' and ')' give 24, 22 and 9, and the missing fourth character
  // counts as 0. The bits 011000 010110 001001 000000 make 0x61 0x62 0x40, which is "ab@".
  auto cut = uuDecodeLine("#86)", uu);
  EXPECT_TRUE(cut.valid);
  EXPECT_EQ(cut.bytes, core::testing::bytes("ab@"));
  // '!' asks for one byte, so the group is "80``". '8' and '0' give 24 and 16, which make 0x61.
  // The "~~~~" after the group is ignored even though '~' is invalid.
  auto extra = uuDecodeLine("!80``~~~~", uu);
  EXPECT_TRUE(extra.valid);
  EXPECT_EQ(extra.bytes, core::testing::bytes("a"));
  // A '~' inside the needed group, or in place of the length character, makes the line invalid. An
  // empty line is still valid.
  EXPECT_FALSE(uuDecodeLine("#8~``", uu).valid);
  EXPECT_FALSE(uuDecodeLine("~", uu).valid);
  EXPECT_TRUE(uuDecodeLine("", uu).valid);
}

// The alphabet is told from the data of uu and xx sections only.
TEST(UUDecode, AlphabetDetection) {
  std::string uuText = encUU("hello world, hello world");
  core::VectorWriter xxOut;
  uuEncode(xxOut, "f", 0644, core::bytesOf("hello world, hello world"), kXXAlphabet);
  std::string xxText(xxOut.data.begin(), xxOut.data.end());
  struct Case {
    std::string name, text;
    std::string alphabet;
    bool ok;
  } cases[] = {
      // A mail's lower-case preamble does not make ordinary uu data xx.
      {"preamble", "Hello there,\nhere is the file you asked for.\n\n" + uuText + "regards\n", "", true},
      {"xx section detected", "some text\n" + xxText, "", true},
      {"base64 section does not select xx", "begin-base64 644 g\naGVsbG8=\n====\n" + uuText, "", true},
      {"xx reader never detects", uuText, "xx", false},
  };
  // An empty alphabet name lets the decoder detect the alphabet. Cases with ok false expect the
  // bad-line error for section f instead of a payload.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto dec = uuDecodeAllAs(c.text, c.alphabet);
    if (!c.ok) {
      EXPECT_EQ(dec.err.message(), "uudecode: bad line in f");
      continue;
    }
    ASSERT_FALSE(dec.err) << dec.err.message();
    ASSERT_FALSE(dec.files.empty());
    // The payload is taken from the last section, so a base64 section or a preamble before it
    // cannot stand in for the uu data.
    EXPECT_EQ(std::string(dec.files.back().data.begin(), dec.files.back().data.end()), "hello world, hello world");
  }
}

TEST(UUDecode, Sections) {
  std::string body = encUU("abc");
  body = body.substr(body.find('\n') + 1);  // data lines, value-0 line and "end"
  // Drops the "end" line so the section runs to the end of the text.
  std::string noEnd = body.substr(0, body.rfind("end"));
  struct Case {
    std::string name, text;
    std::vector<std::pair<std::string, uint32_t>> files;  // name, mode
    std::string data;                                     // of the last file
  } cases[] = {
      {"no name field", "begin 644\n" + body, {}, ""},
      {"non-octal mode, name with space", "begin xyz my file\n" + body, {{"my file", 0}}, "abc"},
      {"mode too large keeps permission bits", "begin 77777777777 big\n" + body, {{"big", 0777}}, "abc"},
      {"four-digit mode", "begin 4755 s\n" + body, {{"s", 0755}}, "abc"},
      {"no end line", "begin 600 a\n" + noEnd, {{"a", 0600}}, "abc"},
      {"CRLF lines", "begin 644 c\r\n#86)C\r\n`\r\nend\r\n", {{"c", 0644}}, "abc"},
      {"base64 ends at ====", "begin-base64 644 b\nYWJj\n====\nYWJj\n", {{"b", 0644}}, "abc"},
      {"base64 ends at end", "begin-base64 644 b\nYW\nJj\nend\n", {{"b", 0644}}, "abc"},
      {"two sections, same name", "begin 644 a\n" + body + "begin 644 a\n" + body, {{"a", 0644}, {"a", 0644}}, "abc"},
  };
  // Modes keep only their permission bits: octal 77777777777 masks to 0777 and 4755 to 0755. A
  // mode that is not octal gives 0, and the rest of the line, spaces included, becomes the name. A
  // begin line with no name field yields no file. Two sections of one name are both kept.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto dec = uuDecodeAll(c.text);
    ASSERT_FALSE(dec.err) << dec.err.message();
    ASSERT_EQ(dec.files.size(), c.files.size());
    for (size_t i = 0; i < c.files.size(); ++i) {
      EXPECT_EQ(dec.files[i].name, c.files[i].first);
      EXPECT_EQ(dec.files[i].mode, c.files[i].second);
    }
    // In the "====" case the base64 section ends there, so the "YWJj" line after it is not added
    // and the data stays "abc".
    if (!c.files.empty()) {
      EXPECT_EQ(std::string(dec.files.back().data.begin(), dec.files.back().data.end()), c.data);
    }
  }
}

TEST(UUDecode, Failures) {
  EXPECT_EQ(uuDecodeAll("begin-base64 644 b\nYW*j\n====\n").err.message(),
            "base64 uuencode: base64: illegal character");
  EXPECT_EQ(uuDecodeAll("begin 644 x\n#~~~~\nend\n").err.message(), "uudecode: bad line in x");
  // A line of exactly 1 << 20 'z' bytes before its newline fails, while the fits case, one byte
  // shorter, passes. The failure is reported along with the sections already decoded.
  std::string longLine = "begin 644 a\n#86)C\nend\n" + std::string(1 << 20, 'z') + "\n";
  auto dec = uuDecodeAll(longLine);
  EXPECT_TRUE(same(dec.err, errLineTooLong));
  EXPECT_EQ(dec.files.size(), 1u);  // sections before the long line are kept
  std::string fits = "begin 644 a\n#86)C\nend\n" + std::string((1 << 20) - 1, 'z') + "\n";
  EXPECT_FALSE(uuDecodeAll(fits).err);

  std::vector<Got> got;
  // Text with no begin line is an error, not an empty archive.
  EXPECT_EQ(readUU(memInput("just text\n"), collect(got)).message(), "no uuencoded data found");
}

TEST(UUMagic, BeginLineAndShellDelimiter) {
  auto m = [](std::string_view s) { return uuMagic(core::bytesOf(s)); };
  EXPECT_TRUE(m("header\nbegin 644 file.txt\n"));
  EXPECT_TRUE(m("begin-base64 0755 x\n"));
  // The mode must have at least three digits, so a two-digit mode is rejected. A doubled space
  // before the name or a space before "begin" also fails. "begin-base64" with a four-digit mode
  // counts.
  EXPECT_FALSE(m("begin 64 x\n"));
  EXPECT_FALSE(m("begin 644  x\n"));
  EXPECT_FALSE(m(" begin 644 x\n"));
  // A sed line with a here-document delimiter marks shell-archive text, and then the begin line
  // does not count.
  EXPECT_FALSE(m("sed 's/^X//' << 'MORWEND_EOF'\nbegin 644 x\n"));
  // 8192 newlines push the begin line past the bytes the magic test looks at.
  EXPECT_FALSE(m(std::string(8192, '\n') + "begin 644 x\n"));
}

TEST(UUWrite, EntriesAndModes) {
  std::vector<core::SrcEntry> items = {item("d/", "", 0, core::EntryType::Dir), item("d/a", "abc", 0600),
                                       item("l", "", 0, core::EntryType::Symlink), item("e", "")};
  // Only regular files become sections. The directory and the symlink are skipped, d/a is stored
  // under its base name a, and the zero mode of e is written as 644.
  std::string text = writeAll(
      [](core::Writer& w, auto it) { return writeUU(w, it, kUUAlphabet, {}, "uu", "uuencoded files"); }, items);
  EXPECT_EQ(text, "begin 600 a\n#86)C\n`\nend\nbegin 644 e\n`\nend\n");
  std::string xx =
      writeAll([](core::Writer& w, auto it) { return writeUU(w, it, kXXAlphabet, {}, "xx", "xxencoded files"); },
               {item("a", "abc")});
  // In xx, '1' is index 3 and serves as the length character, and '+' is the value-0 line.
  EXPECT_EQ(xx, "begin 644 a\n1MK7X\n+\nend\n");
}

// Begin lines name files by their base names, as decoders write them where they run; two
// files of one name get numbers; each name that differs from the member's is a warning.
TEST(UUWrite, BaseNamesNumberedApartAndWarned) {
  // The two notes.txt files clash once folders are dropped, so the second gets its number before
  // the extension. Names with no extension get the number at the end.
  std::vector<core::SrcEntry> items = {item("top.txt", "1"), item("docs/notes.txt", "2"), item("old/notes.txt", "3"),
                                       item("a/b/notes", "4"), item("x/notes", "5")};
  std::vector<std::string> warned;
  core::Options o;
  // Warnings are gathered in order. top.txt keeps its name, so it draws no warning.
  o.Warn = [&](const core::Error& e) { warned.push_back(e.message()); };
  std::string text = writeAll(
      [&](core::Writer& w, auto it) { return writeUU(w, it, kUUAlphabet, o, "uu", "uuencoded files"); }, items);
  std::vector<std::string> begins;
  std::istringstream lines(text);
  for (std::string l; std::getline(lines, l);)
    if (l.starts_with("begin 644 ")) begins.push_back(l.substr(10));
  EXPECT_EQ(begins, (std::vector<std::string>{"top.txt", "notes.txt", "notes (2).txt", "notes", "notes (2)"}));
  EXPECT_EQ(warned, (std::vector<std::string>{
                        "uu: docs/notes.txt stored as notes.txt: uuencoded files hold names without folders",
                        "uu: old/notes.txt stored as notes (2).txt: another file has that name",
                        "uu: a/b/notes stored as notes: uuencoded files hold names without folders",
                        "uu: x/notes stored as notes (2): another file has that name",
                    }));
}

// ---- yEnc ----

std::string yencOf(std::string_view data, std::string name = "f") {
  // Writes one yEnc file of the given name and returns the whole text, begin and end lines
  // included.
  return writeAll([](core::Writer& w, auto it) { return writeYenc(w, it, {}); },
                  {item(std::move(name), std::string(data))});
}

TEST(Yenc, AttrValues) {
  // The name value runs to the end of the line, losing the space after "name=" and the trailing
  // spaces. The size value stops at the next space. A missing key gives an empty string.
  std::string_view l = "=ybegin part=1 line=128 size=5 name= my file.txt  ";
  EXPECT_EQ(yencAttr(l, "name"), "my file.txt");
  EXPECT_EQ(yencAttr(l, "size"), "5");
  EXPECT_EQ(yencAttr(l, "crc32"), "");
  // Keys match whole, so crc32 does not match inside pcrc32.
  EXPECT_EQ(yencAttr("=yend size=3 pcrc32=abc crc32=def", "crc32"), "def");
}

TEST(Yenc, WriterEscapes) {
  // Keeps only the encoded lines, with their CRLFs, between the =ybegin line and =yend.
  auto body = [](std::string_view data) {
    std::string t = yencOf(data);
    size_t a = t.find("\r\n") + 2;
    return t.substr(a, t.find("=yend") - a);
  };
  // Raw bytes whose encoded form is e: b = e - 42.
  auto raw = [](std::initializer_list<int> es) {
    std::string s;
    for (int e : es) s += static_cast<char>(static_cast<uint8_t>(e - 42));
    return s;
  };
  // Critical values 0, LF, CR and '=' are written as '=' followed by the value plus 64, so they
  // become '@', 'J', 'M' and '}'. A '.' is escaped only as a line's first character ('.' + 64 is
  // 'n'). A space or tab is escaped at a line's start or end ('`', 'I') but not in the middle.
  struct Case {
    std::string name, data, want;
  } cases[] = {
      {"critical everywhere", raw({'a', 0, 'a', 10, 13, '='}), "a=@a=J=M=}\r\n"},
      {"dot only at line start", raw({'.', '.'}), "=n.\r\n"},
      {"tab and space at start and end", raw({' ', 'a', ' ', '\t', 'a', '\t'}), "=`a \ta=I\r\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(body(c.data), c.want);
  }
  // Lines hold 128 characters; a space from column 127 on is escaped and makes 129.
  std::string a126, a127;
  for (int i = 0; i < 126; ++i) a126 += raw({'a'});
  a127 = a126 + raw({'a'});
  // After 126 'a's the space lands in column 127 and stays literal, and 'b' ends the line at 128.
  // The next line opens with an escaped dot, "=n", then a literal dot.
  EXPECT_EQ(body(a126 + raw({' ', 'b', '.', '.'})), std::string(126, 'a') + " b\r\n=n.\r\n");
  // After 127 'a's the space is the 128th and last character of the line. It is escaped, so the
  // line runs to 129 characters, and 'b' starts the next line.
  EXPECT_EQ(body(a127 + raw({' ', 'b'})), std::string(127, 'a') + "=`\r\nb\r\n");
  std::string t = yencOf("abc", "n m");
  // The begin line ends with the name, spaces kept. The end line holds the size and a lower-case
  // eight-digit crc32, which is zero for empty data, and an empty file has no encoded lines at
  // all.
  EXPECT_EQ(t.substr(0, t.find("\r\n")), "=ybegin line=128 size=3 name=n m");
  EXPECT_EQ(t.substr(t.find("=yend")), "=yend size=3 crc32=352441c2\r\n");
  EXPECT_EQ(yencOf(""), "=ybegin line=128 size=0 name=f\r\n=yend size=0 crc32=00000000\r\n");
}

TEST(Yenc, RoundTripAndParts) {
  auto data = core::testing::noise(5000, 3);
  std::string all(data.begin(), data.end());
  std::vector<Got> got;
  ASSERT_FALSE(readYenc(memInput(yencOf(all, "x y")), collect(got)));
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].Name, "x y");
  EXPECT_EQ(got[0].Data, all);

  // Two parts of one name, each with its own pcrc32, joined in input order.
  auto part = [](std::string_view d, int n, const char* crcOverride = nullptr) {
    std::string t = yencOf(d, "joined");
    std::string head = "=ybegin part=" + std::to_string(n) + " line=128 size=9 name=joined\r\n=ypart begin=1 end=3\r\n";
    std::string enc = t.substr(t.find("\r\n") + 2);
    enc = enc.substr(0, enc.find("=yend"));
    std::string crc = t.substr(t.find("crc32=") + 6, 8);
    return head + enc + "=yend size=3 part=" + std::to_string(n) +
           " pcrc32=" + (crcOverride ? crcOverride : crc.c_str()) + " crc32=00000000\r\n";
  };
  // The text before the first part is skipped. The two parts share a name and join into one entry
  // in input order.
  std::string two = "intro\n" + part("abc", 1) + part("def", 2);
  got.clear();
  Error err = readYenc(memInput(two), collect(got));
  ASSERT_FALSE(err) << err.message();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].Data, "abcdef");

  got.clear();
  // A bad pcrc32 on the second part fails the whole read, and the joined file is never listed.
  err = readYenc(memInput(part("abc", 1) + part("def", 2, "12345678")), collect(got));
  EXPECT_EQ(err.message(), "yEnc: CRC mismatch in joined");
  EXPECT_TRUE(got.empty());

  // No =yend: listed without a test.
  got.clear();
  // The bytes 0x8b, 0x8c and 0x8d are 'a', 'b' and 'c' plus 42, and a bare LF ends the line.
  ASSERT_FALSE(readYenc(memInput("=ybegin size=3 name=t\n\x8b\x8c\x8d\n"), collect(got)));
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].Data, "abc");
  EXPECT_EQ(readYenc(memInput("nothing\n"), collect(got)).message(), "no yEnc data found");
}

// A reader that gives its data and then fails.
class FailingReader final : public core::Reader {
 public:
  FailingReader(std::string data, Error err) : data_(std::move(data)), err_(std::move(err)) {}
  // Copies as much of the remaining data as fits. The read that reaches the end returns err_, so a
  // large buffer gets all the data and the error in one call. Later reads return 0 with the same
  // error.
  core::IoResult read(std::span<uint8_t> buf) override {
    size_t n = std::min(buf.size(), data_.size() - pos_);
    std::copy_n(data_.data() + pos_, n, buf.data());
    pos_ += n;
    return {static_cast<int64_t>(n), pos_ == data_.size() ? err_ : Error()};
  }

 private:
  std::string data_;
  Error err_;
  size_t pos_ = 0;
};

TEST(Yenc, ReadFailureIsReported) {
  // The text is cut before =yend, so the reader is still inside the file when the stream fails.
  // The stream's own error must come out unchanged, with nothing listed.
  std::string text = yencOf(std::string(300, 'q'));
  text = text.substr(0, text.find("=yend"));
  Error broken = core::newError("gzip: invalid data");
  std::vector<Got> got;
  Error err = readYenc(core::StreamInput(std::make_shared<FailingReader>(text, broken), "x.yenc", {}), collect(got));
  EXPECT_TRUE(same(err, broken)) << err.message();
  EXPECT_TRUE(got.empty());
}

// ---- BinHex ----

TEST(MacCommon, CrcXmodem) { EXPECT_EQ(crcXmodem(core::bytesOf("123456789")), 0x31C3); }

// The 64 BinHex characters, indexed by six-bit value, kept here apart from the library's table.
constexpr std::string_view kHqx = "!\"#$%&'()*+,-012345689@ABCDEFGHIJKLMNPQRSTUVXYZ[`abcdefhijklmpqr";

// Six-bit BinHex text of already run-length-coded bytes, written independently of the writer.
std::string hqxText(std::span<const uint8_t> coded) {
  // These lines end in CRLF while the writer uses LF, so the reader is fed both forms.
  std::string s = "(This file must be converted with BinHex 4.0)\r\n:";
  uint32_t acc = 0;
  int bits = 0;
  for (uint8_t b : coded) {
    acc = acc << 8 | b;
    bits += 8;
    while (bits >= 6) s += kHqx[acc >> (bits -= 6) & 63];
  }
  // Leftover bits are shifted up and padded with zeros to make one last character.
  if (bits) s += kHqx[acc << (6 - bits) & 63];
  return s + ":\r\n";
}

void putCrc(std::vector<uint8_t>& s, uint16_t c) {
  s.push_back(uint8_t(c >> 8));
  s.push_back(uint8_t(c));
}

// The stream's header with its CRC, for forks of the lengths given.
std::vector<uint8_t> hqxHeader(std::string_view name, uint32_t dlen, uint32_t rlen) {
  // The header is a name-length byte, the name, a zero byte, eight 'A' bytes and two zero bytes,
  // then the data and resource fork lengths as big-endian 32-bit values. The CRC covers all of it.
  std::vector<uint8_t> s{uint8_t(name.size())};
  s.insert(s.end(), name.begin(), name.end());
  s.push_back(0);
  for (int i = 0; i < 10; ++i) s.push_back(i < 8 ? 'A' : 0);
  for (uint32_t v : {dlen, rlen})
    for (int k = 24; k >= 0; k -= 8) s.push_back(uint8_t(v >> k));
  putCrc(s, crcXmodem(s));
  return s;
}

std::vector<uint8_t> hqxStream(std::string_view name, std::string_view data, std::string_view rsrc = {}) {
  // Each fork is followed by its own CRC. An empty resource fork still gets one: crcXmodem over no
  // bytes with initial 0 is 0.
  std::vector<uint8_t> s = hqxHeader(name, uint32_t(data.size()), uint32_t(rsrc.size()));
  auto crc = [&](std::span<const uint8_t> b) { putCrc(s, crcXmodem(b)); };
  s.insert(s.end(), data.begin(), data.end());
  crc(core::bytesOf(data));
  s.insert(s.end(), rsrc.begin(), rsrc.end());
  crc(core::bytesOf(rsrc));
  return s;
}

// Run-length codes with every 0x90 literal: enough for test input.
std::vector<uint8_t> escape90(std::vector<uint8_t> s) {
  // 0x90 marks a run, so a literal 0x90 is written as 0x90 0x00. No runs are formed.
  std::vector<uint8_t> o;
  for (uint8_t b : s) {
    o.push_back(b);
    if (b == 0x90) o.push_back(0);
  }
  return o;
}

std::string binhexOf(std::string name, std::string data) {
  return writeAll([](core::Writer& w, auto it) { return writeBinHex(w, it, {}); },
                  {item(std::move(name), std::move(data))});
}

TEST(BinHex, WriterRunsAndLines) {
  // 300 'z's, three 0x90s and "ab": the writer must code the run of 'z' and keep each 0x90
  // literal.
  std::string data = std::string(300, 'z') + std::string(3, '\x90') + "ab";
  std::string text = binhexOf("dir/r", data);
  ASSERT_TRUE(text.starts_with("(This file must be converted with BinHex 4.0)\n:"));
  // Every line but the last holds 64 characters.
  std::string body = text.substr(text.find('\n') + 1);
  // Checks every line but the last, which may be short.
  for (size_t i = 0; i + 1 < body.size();) {
    size_t e = body.find('\n', i);
    if (e + 1 < body.size()) {
      EXPECT_EQ(e - i, 64u);
    }
    i = e + 1;
  }
  // Decode the six-bit layer independently and look at the run coding.
  std::vector<uint8_t> coded;
  uint32_t acc = 0;
  int bits = 0;
  // Characters between the opening and closing colons that are not in the table, such as line
  // breaks, are skipped. Each eight bits gathered yield one byte.
  for (char c : body.substr(1, body.rfind(':') - 1)) {
    size_t v = kHqx.find(c);
    if (v == std::string_view::npos) continue;
    acc = acc << 6 | uint32_t(v);
    if ((bits += 6) >= 8) coded.push_back(uint8_t(acc >> (bits -= 8)));
  }
  // 'z' followed by 0x90 255 is a run of 255, and a second 'z' followed by 0x90 45 brings the
  // count to 300. Each data 0x90 is coded as 0x90 0x00, then 'a' and 'b' follow.
  std::vector<uint8_t> want = {'z', 0x90, 255, 'z', 0x90, 45, 0x90, 0, 0x90, 0, 0x90, 0, 'a', 'b'};
  auto at = std::search(coded.begin(), coded.end(), want.begin(), want.end());
  EXPECT_NE(at, coded.end());

  std::vector<Got> got;
  Error err = readBinHex(memInput(text), collect(got));
  ASSERT_FALSE(err) << err.message();
  ASSERT_EQ(got.size(), 1u);
  // The folder is dropped from the stored name.
  EXPECT_EQ(got[0].Name, "r");
  EXPECT_EQ(got[0].Data, data);
}

TEST(BinHex, Names) {
  struct Case {
    std::string written, listed;
  } cases[] = {
      {"café", "café"},  // stored as Mac OS Roman, as Mac tools read it
      {"x/€uro ☃", "€uro ?"},
      {std::string(70, 'n'), std::string(63, 'n')},
      {"é" + std::string(70, 'n'), "é" + std::string(62, 'n')},
      {"", "."},
      {"dir/", "dir"},
  };
  // Folders are dropped and characters Mac OS Roman cannot hold become '?'. Names are cut to 63
  // stored bytes, and é counts as one byte, so 62 'n's remain after it. An empty name reads as "."
  // and a trailing slash is dropped.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.written);
    std::vector<Got> got;
    ASSERT_FALSE(readBinHex(memInput(binhexOf(c.written, "d")), collect(got)));
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].Name, c.listed);
  }
  // Stored bytes "/" and 0xCA read as ":" and a space.
  std::vector<Got> got;
  ASSERT_FALSE(readBinHex(memInput(hqxText(escape90(hqxStream("a/b\xCA", "x")))), collect(got)));
  EXPECT_EQ(got[0].Name, "a:b ");
}

TEST(BinHex, ResourceForkAndFailures) {
  std::vector<Got> got;
  // Text before the header line is skipped. A non-empty resource fork is listed second, under the
  // name plus ".rsrc".
  ASSERT_FALSE(readBinHex(memInput("junk\n" + hqxText(escape90(hqxStream("f", "data", "rsrc!")))), collect(got)));
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[1].Name, "f.rsrc");
  EXPECT_EQ(got[1].Data, "rsrc!");

  auto s = hqxStream("f", "data");
  auto badHead = s;
  // Byte 5 lies among the header's fixed bytes, so only the header CRC breaks.
  badHead[5] ^= 1;
  auto badData = s;
  // Counting back from the end: the last two bytes are the empty resource fork's CRC and the two
  // before them are the data CRC, so size - 5 is the last data byte.
  badData[s.size() - 5] ^= 1;
  auto cut = s;
  // Cutting three bytes removes the resource CRC and half of the data CRC.
  cut.resize(s.size() - 3);
  struct Case {
    std::string text, err;
  } cases[] = {
      {"hello", "binhex: header line not found"},
      {"(This file must be converted with BinHex 4.0)", "binhex: data start ':' not found"},
      {"(This file must be converted with BinHex 4.0)\n::", "binhex: no data"},
      {hqxText(std::vector<uint8_t>{5, 'a'}), "binhex: truncated header"},
      {hqxText(badHead), "binhex: header CRC mismatch"},
      {hqxText(badData), "binhex: data fork CRC mismatch"},
      {hqxText(cut), "binhex: truncated forks"},
  };
  // In the fourth case the header claims a five-byte name but holds one byte. No failure case
  // lists anything.
  for (const auto& c : cases) {
    got.clear();
    EXPECT_EQ(readBinHex(memInput(c.text), collect(got)).message(), c.err);
    EXPECT_TRUE(got.empty());
  }

  // The first line is known by its opening words: other encoders end the sentence
  // their own way.
  std::string own = hqxText(escape90(hqxStream("g", "other")));
  // Replaces the whole first line and keeps the stream after it.
  own.replace(0, own.find('\r'), "(This file must be converted; you knew that already.)");
  got.clear();
  ASSERT_FALSE(readBinHex(memInput(own), collect(got)));
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].Data, "other");
}

// Run lengths after the forks are never expanded: a small file of 0x90 0xFF pairs
// must not grow a hundredfold in memory.
TEST(BinHex, TrailingRunsNotExpanded) {
  // Skipped where the allocation probe cannot see allocations.
  if (!core::testing::AllocationProbe::available()) GTEST_SKIP() << "needs the sanitizer allocation hook";
  auto s = escape90(hqxStream("f", "data"));
  // The pairs come after the last CRC, where they belong to neither fork. The read must still
  // succeed, and the largest allocation must stay below four times the text size.
  for (int i = 0; i < 20000; ++i) s.insert(s.end(), {0x90, 0xFF});
  std::string text = hqxText(s);
  std::vector<Got> got;
  core::testing::AllocationProbe probe;
  Error err = readBinHex(memInput(text), collect(got));
  ASSERT_FALSE(err) << err.message();
  EXPECT_EQ(got.at(0).Data, "data");
  EXPECT_LT(probe.largest(), 4 * text.size()) << "expanded runs held in memory";
}

// A small file whose data fork is 8 MiB of runs: listing checks the fork's CRC and
// opening it reads it, both without holding what the runs expand to.
TEST(BinHex, ForksOfRunsAreNotHeld) {
  if (!core::testing::AllocationProbe::available()) GTEST_SKIP() << "needs the sanitizer allocation hook";
  constexpr uint32_t kPairs = 33000;
  // One leading 'a' plus 33000 pairs, each adding 254 more: 1 + 254 × 33000 = 8,382,001 bytes.
  constexpr uint32_t kLen = 1 + 254 * kPairs;
  std::vector<uint8_t> s = hqxHeader("big", kLen, 5);
  s.push_back('a');
  for (uint32_t i = 0; i < kPairs; ++i) s.insert(s.end(), {0x90, 0xFF});
  uint16_t crc = 0;
  std::vector<uint8_t> chunk(1 << 16, 'a');
  // The data CRC is chained over 64 KiB chunks of 'a' by passing the running value back in, so the
  // expected CRC is found without building the fork.
  for (uint32_t left = kLen; left > 0;) {
    uint32_t n = std::min<uint32_t>(left, uint32_t(chunk.size()));
    crc = crcXmodem(std::span(chunk).first(n), crc);
    left -= n;
  }
  putCrc(s, crc);
  s.insert(s.end(), {'r', 's', 'r', 'c', '!'});
  putCrc(s, crcXmodem(core::bytesOf("rsrc!")));
  std::string text = hqxText(s);

  core::testing::AllocationProbe probe;
  std::vector<std::pair<std::string, int64_t>> listed;
  std::string rsrc;
  // Reads each fork in 64 KiB pieces, checks that the big fork is all 'a' and keeps the resource
  // fork's bytes. ErrEOF ends a fork normally, any other error is returned, and the byte count
  // must equal the listed Size.
  Error err = readBinHex(memInput(text), [&](const core::Entry& e) -> Error {
    listed.emplace_back(e.Name, e.Size);
    auto r = e.Open();
    if (!r) return r.error();
    std::vector<uint8_t> buf(1 << 16);
    int64_t total = 0;
    for (;;) {
      auto got = (*r)->read(buf);
      auto part = std::span(buf).first(size_t(got.n));
      if (e.Name != "big")
        rsrc.append(part.begin(), part.end());
      else if (std::count(part.begin(), part.end(), 'a') != got.n)
        return core::newError("not a run of a");
      // Bytes that arrive along with an error are counted before the error is looked at.
      total += got.n;
      if (got.err) {
        if (!same(got.err, core::ErrEOF)) return got.err;
        break;
      }
    }
    (void)(*r)->close();
    return total == e.Size ? Error() : core::newError("short fork");
  });
  ASSERT_FALSE(err) << err.message();
  EXPECT_EQ(listed, (std::vector<std::pair<std::string, int64_t>>{{"big", kLen}, {"big.rsrc", 5}}));
  EXPECT_EQ(rsrc, "rsrc!");
  EXPECT_LT(probe.largest(), 4 * text.size()) << "expanded runs held in memory";
}

// ---- MacBinary ----

std::string macbinOf(std::string name, std::string data, core::Time t = {}) {
  // Writes one MacBinary file with the given modification time.
  auto e = item(std::move(name), std::move(data));
  e.ModTime = t;
  return writeAll([](core::Writer& w, auto it) { return writeMacBinary(w, it, {}); }, {e});
}

TEST(MacBinary, WriterHeaderAndRoundTrip) {
  core::Time t = core::Time::unix(1700000000);
  std::string file = macbinOf("a/café.txt", "hello", t);
  // A 128-byte header plus "hello" padded to 128 bytes makes 256.
  ASSERT_EQ(file.size(), 256u);
  auto b = core::bytesOf(file);
  // The name is stored without its folder in Mac OS Roman, with é as the single byte 0x8E, so the
  // length byte is 8.
  EXPECT_EQ(b[1], 8);
  EXPECT_EQ(file.substr(2, 8), "caf\x8e.txt");
  // Eight '?' bytes fill the fields from 65 on.
  EXPECT_EQ(file.substr(65, 8), "????????");
  EXPECT_EQ(b[122], 129);
  EXPECT_EQ(b[123], 129);
  // The test takes the Mac date as Unix seconds plus 2082844800. 1700000000 gives 3782844800,
  // which fits in 32 bits.
  uint32_t date = uint32_t(1700000000 + 2082844800LL);
  // The fields at 91 and 95 hold the same date.
  EXPECT_EQ(file.substr(91, 4), file.substr(95, 4));
  EXPECT_EQ(uint32_t(b[95]) << 24 | uint32_t(b[96]) << 16 | uint32_t(b[97]) << 8 | b[98], date);
  EXPECT_TRUE(macBinaryMagic(b));

  std::vector<Got> got;
  ASSERT_FALSE(readMacBinary(memInput(file), collect(got)));
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].Name, "café.txt");
  EXPECT_EQ(got[0].Data, "hello");
  EXPECT_EQ(got[0].ModTime, t);

  // 2040-02-06T06:28:16Z is 2^32 seconds after 1904: only the low 32 bits are kept.
  std::string wrapped = macbinOf("w", "", core::Time::unix((1LL << 32) + 5 - 2082844800LL));
  EXPECT_EQ(wrapped.substr(95, 4), std::string("\0\0\0\x05", 4));
}

// A MacBinary I file by hand: header, forks padded to 128.
std::string macbinI(std::string_view name, std::string_view data, std::string_view rsrc) {
  // Name length at 1, the name from 2, and the fork lengths as big-endian 32-bit values at 83 and
  // 87. Every other byte stays zero.
  std::string h(128, '\0');
  h[1] = char(name.size());
  h.replace(2, name.size(), name);
  auto be = [&](size_t off, uint32_t v) {
    for (int k = 0; k < 4; ++k) h[off + k] = char(v >> (24 - 8 * k));
  };
  be(83, uint32_t(data.size()));
  be(87, uint32_t(rsrc.size()));
  // Pads to the next multiple of 128. The outer % 128 gives a length already on a multiple, 0
  // included, no padding, so the empty data fork adds nothing and "res" gets 125 padding bytes.
  auto pad = [](std::string s) { return s + std::string((128 - s.size() % 128) % 128, '\0'); };
  return h + pad(std::string(data)) + pad(std::string(rsrc));
}

TEST(MacBinary, VersionsAndForks) {
  std::string one = macbinI("old", "", "res");
  std::vector<Got> got;
  ASSERT_FALSE(readMacBinary(memInput(one), collect(got)));
  // An empty data fork is still listed, with size 0.
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].Name, "old");
  EXPECT_EQ(got[0].Size, 0);
  EXPECT_EQ(got[1].Name, "old.rsrc");
  EXPECT_EQ(got[1].Data, "res");

  // A II header with a bad CRC falls back to the I test, which fails on a non-zero
  // byte 122..127.
  std::string two = macbinOf("x", "abc");
  EXPECT_TRUE(macBinaryMagic(core::bytesOf(two)));
  two[125] ^= 1;
  EXPECT_FALSE(macBinaryMagic(core::bytesOf(two)));
  std::string three = two;
  // "mBIN" at 102 makes the magic test accept the header despite its bad CRC.
  three.replace(102, 4, "mBIN");
  EXPECT_TRUE(macBinaryMagic(core::bytesOf(three)));
  // Without "mBIN" the reader refuses the file outright.
  EXPECT_EQ(readMacBinary(memInput(two), collect(got)).message(), "not a MacBinary file");
}

TEST(MacBinary, CutForkFailsTheRead) {
  std::string file = macbinOf("x", std::string(300, 'a'));
  // 300 bytes padded to 384 would make a 512-byte file. Cutting it to 328 leaves 200 of the 300
  // data bytes.
  file.resize(128 + 200);
  // The length no longer matches, so only the II header lets it through.
  std::vector<Got> got;
  ASSERT_FALSE(readMacBinary(memInput(file), collect(got)));
  ASSERT_EQ(got.size(), 1u);
  // The entry is still listed and the walk succeeds. The short fork shows up as an unexpected end
  // when it is read.
  EXPECT_TRUE(same(got[0].ReadErr, core::ErrUnexpectedEOF)) << got[0].ReadErr.message();
}

// ---- AppleSingle and AppleDouble ----

std::string appleFile(uint8_t kind, std::vector<std::array<uint32_t, 3>> entries, std::string tail) {
  // Four magic bytes, the last of which is kind (7 in the AppleDouble case, 0 for AppleSingle),
  // then a version word, 16 filler bytes and a 16-bit entry count. Each entry follows as id,
  // offset and length in big-endian 32-bit values, and tail comes after the table.
  std::string h = {0, 5, 0x16, char(kind), 0, 2, 0, 0};
  h += std::string(16, '\0');
  h += char(entries.size() >> 8);
  h += char(entries.size());
  for (auto& e : entries)
    for (uint32_t v : e)
      for (int k = 24; k >= 0; k -= 8) h += char(v >> k);
  return h + tail;
}

TEST(AppleSingle, Entries) {
  // Header 26 + 12 per entry; payload follows.
  std::string ad = appleFile(7, {{2, 38, 4}}, "RSRC");
  std::vector<Got> got;
  // The AppleDouble name "._photo.jpg" loses its "._" and gains ".rsrc" for the resource fork.
  ASSERT_FALSE(readAppleSingle(memInput(ad, "._photo.jpg"), collect(got)));
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].Name, "photo.jpg.rsrc");
  EXPECT_EQ(got[0].Data, "RSRC");

  size_t base = 26 + 3 * 12;
  // Base is 62. The name entry (id 3) is 5 bytes at 62 and the data entry (id 1) is 3 bytes at 67.
  // An id 9 entry of zero length adds nothing to the listing. The stored "/" and 0xCA of the name
  // read as ':' and a space.
  std::string as = appleFile(0, {{3, uint32_t(base), 5}, {1, uint32_t(base + 5), 3}, {9, 0, 0}},
                             "a/b\xCA"
                             "c"
                             "dat");
  got.clear();
  ASSERT_FALSE(readAppleSingle(memInput(as, "x.as"), collect(got)));
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].Name, "a:b c");
  EXPECT_EQ(got[0].Data, "dat");

  // A name entry claiming 4 GiB is not read; the default name stays.
  std::string huge = appleFile(0, {{3, 50, 0xFFFFFFFF}, {1, 62, 1}}, "............z");
  got.clear();
  core::testing::AllocationProbe probe;
  ASSERT_FALSE(readAppleSingle(memInput(huge, "y"), collect(got)));
  EXPECT_LT(probe.largest(), size_t(1) << 20);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].Name, "y");
  EXPECT_EQ(got[0].Data, "z");

  // A fork that runs past the end of the file fails its read.
  got.clear();
  // The data entry claims 100 bytes at 38 but only five follow, yet the entry is still listed.
  ASSERT_FALSE(readAppleSingle(memInput(appleFile(0, {{1, 38, 100}}, "short"), "s.as"), collect(got)));
  ASSERT_EQ(got.size(), 1u);
  EXPECT_TRUE(same(got[0].ReadErr, core::ErrUnexpectedEOF));

  // A cut table is a read failure.
  std::string cutTable = appleFile(0, {{1, 38, 1}}, "");
  // The table would end at byte 38. Cut to 30 bytes it is incomplete, so readAppleSingle returns
  // an error.
  cutTable.resize(30);
  EXPECT_TRUE(readAppleSingle(memInput(cutTable), collect(got)));
}

}  // namespace
}  // namespace morwend::formats
