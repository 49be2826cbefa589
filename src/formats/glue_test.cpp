/*
 * Tests the shell-archive reader and writer and the compound-file reader through their public
 * functions. The shar tests pass literal scripts to readShar through the readMembers helper and
 * compare the collected members in order. The writer tests render SrcEntry lists with writeShar,
 * check the exact script text, and read it back. The CFB tests build a small version 3 image in
 * memory with CfbBuilder, usually through oneStream, then change single FAT or directory fields to
 * check the reader's error messages.
 */
#include "formats/glue.h"

#include <gtest/gtest.h>

#include "core/testutil.h"
#include "core/utf8.h"
#include "formats/charset.h"
#include "formats/helpers.h"
#include "formats/peertool.h"

namespace morwend::formats {
namespace {

using core::EntryType;
using core::Error;
using Got = testing::Member;

using testing::memInput;

// Wraps the reader so each test gets both the members, in the order the walk reported them, and
// the error that ended the read.
testing::ReadResult readShar(std::string_view text) { return testing::readMembers(formats::readShar, memInput(text)); }

TEST(Shar, Quoting) {
  // Each single quote is written as close, escaped quote, reopen, so the whole string stays inside
  // single quotes.
  EXPECT_EQ(shQuote("it's"), "'it'\\''s'");
  struct Case {
    std::string in, want;
  } cases[] = {
      {"'it'\\''s'", "it's"}, {"  plain  ", "plain"}, {"\"a b\"'c d'", "a bc d"},           {"a\\ b", "a b"},
      {"'open", "open"},      {"trail\\", "trail"},   {"\"no $escape\\\"", "no $escape\\"},
  };
  // The cases show the rules: outer blanks are trimmed, an unclosed quote or a trailing backslash
  // is dropped, and inside double quotes a backslash stays literal, does not escape the closing
  // quote, and "$" is not expanded.
  for (const auto& c : cases) EXPECT_EQ(shUnquote(c.in), c.want) << c.in;
}

TEST(Shar, Magic) {
  EXPECT_TRUE(sharMagic(core::bytesOf("#!/bin/sh\n# This is a Shell Archive\n")));
  EXPECT_TRUE(sharMagic(core::bytesOf("#! /bin/sh\n# made by shar\n")));
  EXPECT_FALSE(sharMagic(core::bytesOf("#!/bin/sh\necho hello\n")));
  // Only a /bin/sh interpreter line counts, with or without a space after "#!"; a bash line is
  // refused even with a shell-archive comment.
  EXPECT_FALSE(sharMagic(core::bytesOf("#!/bin/bash\n# shell archive\n")));
  // Here the word "shar" comes only after 5000 further bytes, and it is not accepted.
  EXPECT_FALSE(sharMagic(core::bytesOf("#!/bin/sh\n" + std::string(5000, '#') + "shar")));
}

TEST(Shar, IsText) {
  EXPECT_TRUE(isText(core::bytesOf("")));
  EXPECT_TRUE(isText(core::bytesOf("caf\xc3\xa9\n")));
  EXPECT_FALSE(isText(core::bytesOf("no end")));
  EXPECT_FALSE(isText(core::bytesOf(std::string("nul\0\n", 5))));
  // A lone 0xE9 byte is invalid UTF-8, so this fails even though it ends in a line feed.
  EXPECT_FALSE(isText(core::bytesOf("caf\xe9\n")));
}

TEST(Shar, CommandForms) {
  std::string text = R"(#!/bin/sh
# This is a shell archive
mkdir -p 'd'
mkdir $HOME/x
mkdir -p
mkdir -p './-opt'
chmod 0600 early.txt
sed 's/^X//' << 'EOF' > early.txt && echo ok
Xfirst
XEOF-not
  EOF
chmod 0600 early.txt || echo failed
cat <<\END >"d/cat.txt"
plain
END
sed -e "s/^X//" <<EOF2 > 'd/nox'
no X here
EOF2
touch 'empty file'
> other
> /dev/null
touch $x
ln -s 'it'\''s target' "link name" || true
ln -s './-rf' ./-l
rm -f x && ln -s a b
sed 's/^X//' << 'EOF' > early.txt
Xsecond
EOF
chmod 644 d
sed 's/^X//' << 'EOF' | uudecode
Xbegin 755 bin
X#86)C
X`
Xend
EOF
exit 0
)";
  // Only quoted or plain operands are taken: "$HOME/x", "$x", a bare "mkdir -p" and "> /dev/null"
  // yield nothing, and the "ln" that follows "rm -f x &&" yields nothing either. The first "chmod
  // 0600 early.txt" comes before the file exists. The indented "  EOF" ends the first heredoc, or
  // the later files would be swallowed into it. A second write of early.txt keeps its first place
  // yet leaves the second body and mode 0644. The late "chmod 644 d" reaches the folder, while
  // "-opt" keeps 0755.
  auto r = readShar(text);
  ASSERT_FALSE(r.err) << r.err.message();
  std::vector<std::tuple<std::string, EntryType, uint32_t, std::string>> want = {
      {"d", EntryType::Dir, core::mode::Dir | 0644, ""},
      {"-opt", EntryType::Dir, core::mode::Dir | 0755, ""},
      {"early.txt", EntryType::File, 0644, "second\n"},
      {"d/cat.txt", EntryType::File, 0644, "plain\n"},
      {"d/nox", EntryType::File, 0644, "no X here\n"},
      {"empty file", EntryType::File, 0644, ""},
      {"other", EntryType::File, 0644, ""},
      {"link name", EntryType::Symlink, core::mode::Symlink | 0777, "it's target"},
      {"-l", EntryType::Symlink, core::mode::Symlink | 0777, "-rf"},
      {"bin", EntryType::File, 0755, "abc"},
  };
  ASSERT_EQ(r.got.size(), want.size());
  for (size_t i = 0; i < want.size(); ++i) {
    auto& [name, type, mode, data] = want[i];
    SCOPED_TRACE(name);
    EXPECT_EQ(r.got[i].Name, name);
    EXPECT_EQ(r.got[i].Type, type);
    EXPECT_EQ(r.got[i].Mode, mode);
    if (type == EntryType::Symlink)
      EXPECT_EQ(r.got[i].Link, data);
    else
      EXPECT_EQ(r.got[i].Data, data);
  }
}

TEST(Shar, ChmodAfterTheFileAndHeredocToTheEnd) {
  // The heredoc has no end marker, so it runs to the end of the input; "\r\n" is read as a line
  // feed and the last line gains one, giving "a\nb\n".
  auto r = readShar("#!/bin/sh\nsed 's/^X//' << 'E' > f\nXa\r\nXb");
  ASSERT_FALSE(r.err) << r.err.message();
  ASSERT_EQ(r.got.size(), 1u);
  EXPECT_EQ(r.got[0].Data, "a\nb\n");

  // A uuencoded line that cannot be decoded fails the whole read, and the message names the file.
  auto bad = readShar("#!/bin/sh\nsed 's/^X//' << 'E' | uudecode\nXbegin 644 f\nX~~~~\nXend\nE\n");
  ASSERT_TRUE(bad.err);
  EXPECT_EQ(bad.err.message(), "uudecode: bad line in f");
}

// A regular file whose opener serves the given bytes; Size must match the data length.
core::SrcEntry sharFile(std::string name, std::string data) {
  core::SrcEntry f;
  f.Name = std::move(name);
  f.Size = static_cast<int64_t>(data.size());
  f.Open = bytesOpener(core::testing::bytes(data));
  return f;
}

std::string sharOf(const std::vector<core::SrcEntry>& items) {
  core::VectorWriter out;
  // Default options; the write itself must not fail.
  EXPECT_FALSE(writeShar(out, items, {}));
  return std::string(out.data.begin(), out.data.end());
}

TEST(Shar, WriterLayout) {
  core::SrcEntry l;
  l.Name = "l";
  l.Type = EntryType::Symlink;
  l.Link = "-t";
  // Names and targets that start with "-" get "./" in commands but not on comment or echo lines.
  // The parent "-x" is made before the file, a link is removed before "ln -s", and only the file
  // gets a chmod.
  std::string text = sharOf({l, sharFile("-x/f", "hi\n")});
  EXPECT_EQ(text,
            "#!/bin/sh\n# This is a shell archive (produced by Morwend).\n# To extract, save it and run: sh FILE\n#\n"
            "# Contents:\n#   l\n#   -x/f\n#\n"
            "echo x - 'l'\nrm -f 'l'\nln -s './-t' 'l'\n"
            "mkdir -p './-x'\necho x - '-x/f'\nsed 's/^X//' << 'MORWEND_EOF' > './-x/f'\nXhi\nMORWEND_EOF\n"
            "chmod 0644 './-x/f'\nexit 0\n");
}

// A name reaches the script only inside single quotes, or shown with its control
// characters escaped on comment and echo lines; uudecode is told where to write.
TEST(Shar, WriterQuotesEveryByteOfAName) {
  // Holds line feeds, an escape byte and a backslash. These are shown as \xNN and "\\" on comment
  // and echo lines, but go raw inside single quotes in the sed redirect.
  core::SrcEntry f = sharFile("a\ntouch PWNED\n#\x1b[1m\\x", "hi\n");
  // This body has no final line feed, so isText rejects it and the writer sends it through
  // uudecode with "-o" naming the target.
  core::SrcEntry b = sharFile("$(x) && \"\xff", "\x01\x02");
  std::string text = sharOf({f, b});
  EXPECT_EQ(text.substr(0, text.find("sed ")),
            "#!/bin/sh\n# This is a shell archive (produced by Morwend).\n# To extract, save it and run: sh FILE\n#\n"
            "# Contents:\n#   a\\x0atouch PWNED\\x0a#\\x1b[1m\\\\x\n#   $(x) && \"\\xff\n#\n"
            "echo x - 'a\\x0atouch PWNED\\x0a#\\x1b[1m\\\\x'\n");
  EXPECT_NE(text.find("sed 's/^X//' << 'MORWEND_EOF' > 'a\ntouch PWNED\n#\x1b[1m\\x'\nXhi\nMORWEND_EOF\n"),
            std::string::npos);
  EXPECT_NE(text.find("echo x - '$(x) && \"\\xff'\nsed 's/^X//' << 'MORWEND_EOF' | uudecode -o '$(x) && \"\xff'\n"
                      "Xbegin 644 $(x) && \"\\xff\n"),
            std::string::npos);

  auto r = readShar(text);
  ASSERT_FALSE(r.err) << r.err.message();
  ASSERT_EQ(r.got.size(), 2u);
  EXPECT_EQ(r.got[0].Name, f.Name);
  EXPECT_EQ(r.got[0].Data, "hi\n");
  // A name that is not UTF-8 is read as the charset guess reads it.
  EXPECT_EQ(r.got[1].Name, decodeName(b.Name));
  EXPECT_EQ(r.got[1].Data, "\x01\x02");
}

// Commands whose quoted operands run over several lines are read whole; a quote left
// open, on a line that is no command, takes nothing that follows with it.
TEST(Shar, CommandsOverSeveralLines) {
  // The apostrophe in the comment opens no quote. "echo 'never closed" and the later "echo \"open"
  // are not commands, so they swallow none of the lines after them. The quoted names with line
  // feeds, ";", "&&" and "\r\n" are read whole, and the chmod on such a name still applies.
  std::string text =
      "#!/bin/sh\n"
      "# it's a comment\n"
      "echo 'never closed\n"
      "mkdir -p 'two\nlines;' && echo\n"
      "sed 's/^X//' << 'E' > 'a && b\r\nc'\n"
      "Xbody\n"
      "E\n"
      "chmod 0600 'a && b\r\nc'\n"
      "ln -s 'to\nthere' 'l;nk\n'\n"
      "echo \"open\n"
      "touch plain\n";
  auto r = readShar(text);
  ASSERT_FALSE(r.err) << r.err.message();
  ASSERT_EQ(r.got.size(), 4u);
  EXPECT_EQ(r.got[0].Name, "two\nlines;");
  EXPECT_EQ(r.got[0].Type, EntryType::Dir);
  EXPECT_EQ(r.got[1].Name, "a && b\r\nc");
  EXPECT_EQ(r.got[1].Data, "body\n");
  EXPECT_EQ(r.got[1].Mode, 0600u);
  EXPECT_EQ(r.got[2].Name, "l;nk\n");
  EXPECT_EQ(r.got[2].Link, "to\nthere");
  EXPECT_EQ(r.got[3].Name, "plain");
}

// GNU shar's lines for a folder and a file whose names hold a line feed: the folder is
// made once, under a test of the same quoted name, and the file takes its time from the
// "(set ..." line that feeds "touch -am", in the local zone.
TEST(Shar, GnuSharFolderOverTwoLinesAndFileTime) {
  // In POSIX TZ notation "UTC+3" is three hours west of UTC, so local times read in this scope are
  // 3 hours ahead in UTC.
  core::testing::ZoneScope zone("UTC+3");
  std::string text =
      "#!/bin/sh\n"
      "# This is a shell archive (produced by GNU sharutils 4.15.2).\n"
      "if test ! -d 'fo\nld'; then\n"
      "  mkdir 'fo\nld'\n"
      "if test $? -eq 0\n"
      "then ${echo} \"x - created directory fo\nld.\"\n"
      "else ${echo} \"x - failed to create directory fo\nld.\"\n"
      "     exit 1\n"
      "fi\n"
      "fi\n"
      "if test -n \"${keep_file}\" && test -f 'fo\nld/f.txt'\n"
      "then\n"
      "${echo} \"x - SKIPPING fo\nld/f.txt (file already exists)\"\n"
      "\n"
      "else\n"
      "${echo} \"x - extracting fo\nld/f.txt (text)\"\n"
      "  sed 's/^X//' << 'SHAR_EOF' > 'fo\nld/f.txt' &&\n"
      "hi\n"
      "SHAR_EOF\n"
      "  (set 20 20 01 02 03 04 05 'fo\nld/f.txt'\n"
      "   eval \"${shar_touch}\") && \\\n"
      "  chmod 0600 'fo\nld/f.txt'\n"
      "fi\n"
      "  (set 19 99 12 31 23 59 58 'no such file'\n"
      "   eval \"${shar_touch}\") && \\\n"
      "exit 0\n";
  // The "(set 19 99 ..." line names a file the archive never made, so it adds no member. The GNU
  // body lines carry no X prefix and are kept as written.
  auto r = readShar(text);
  ASSERT_FALSE(r.err) << r.err.message();
  ASSERT_EQ(r.got.size(), 2u);
  EXPECT_EQ(r.got[0].Name, "fo\nld");
  EXPECT_EQ(r.got[0].Type, EntryType::Dir);
  EXPECT_EQ(r.got[1].Name, "fo\nld/f.txt");
  EXPECT_EQ(r.got[1].Data, "hi\n");
  EXPECT_EQ(r.got[1].Mode, 0600u);
  // 2020-01-02 03:04:05 three hours west of UTC.
  EXPECT_EQ(r.got[1].ModTime.sec, 1577934245 + 3 * 3600);
}

TEST(Cfb, Names) {
  struct Case {
    std::string in, want;
  } cases[] = {
      // U+4840 is the table prefix; U+3800.. pack two characters, U+4800.. one.
      {"\xe4\xa1\x80\xe3\xbf\xbf", "!_V"},
      {"\xe4\x9f\xbf", "__"},
      {"\xe4\xa0\x80", "0"},
      {"\xe4\xa0\xbf", "_"},
      {"\x05SummaryInformation", "[5]SummaryInformation"},
      {"plain.txt", "plain.txt"},
      {"\xff", "\xef\xbf\xbd"},
  };
  for (const auto& c : cases) EXPECT_EQ(cfbName(c.in), c.want) << c.in;
  // "_Tables" as MSI packs it.
  std::string packed = "\xe4\xa1\x80";
  // Packs two alphabet indexes into one character: the first in the low six bits, the second times
  // 64. For "_" (63) and "T" (29) it gives 0x3800 + 63 + 1856 = 0x3F7F.
  auto pack = [](int a, int b) {
    std::string s;
    core::appendRune(s, char32_t(0x3800 + a + b * 64));
    return s;
  };
  // The 64-character alphabet, in index order; "s" is index 54.
  auto v = [](char c) {
    std::string_view m = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz._";
    return int(m.find(c));
  };
  packed += pack(v('_'), v('T')) + pack(v('a'), v('b')) + pack(v('l'), v('e'));
  // "Tables" has seven letters, so the last one is packed alone at 0x4800 + 54.
  core::appendRune(packed, char32_t(0x4800 + v('s')));
  EXPECT_EQ(cfbName(packed), "!_Tables");
}

// A version 3 compound file: sector 0 the FAT, sector 1 the directory, data after.
struct CfbBuilder {
  // Entry 0 is the FAT sector's own mark; entry 1 ends the chain of the one-sector directory, the
  // same value oneStream uses to end a stream chain.
  std::vector<uint32_t> fat = {0xFFFFFFFD, 0xFFFFFFFE};
  struct Ent {
    std::u16string name;
    uint8_t type;
    uint32_t left = 0xFFFFFFFF, right = 0xFFFFFFFF, child = 0xFFFFFFFF, start = 0xFFFFFFFE;
    uint64_t size = 0;
  };
  std::vector<Ent> dir;
  std::vector<std::string> data;  // sectors from 2 on

  std::string build() const {
    std::string s(512, '\0');
    // Writes v little-endian in n bytes at off.
    auto put = [&s](size_t off, uint64_t v, int n) {
      for (int i = 0; i < n; ++i) s[off + i] = char(v >> (8 * i));
    };
    std::string magic = "\xD0\xCF\x11\xE0\xA1\xB1\x1A\xE1";
    s.replace(0, 8, magic);
    put(24, 0x3E, 2);
    put(26, 3, 2);
    put(28, 0xFFFE, 2);
    // Shift 9 gives the 512-byte sectors this builder writes; 6 is the mini sector shift.
    put(30, 9, 2);
    put(32, 6, 2);
    put(44, 1, 4);           // FAT sectors
    put(48, 1, 4);           // first directory sector
    put(56, 4096, 4);        // mini stream cutoff
    put(60, 0xFFFFFFFE, 4);  // no mini FAT
    put(68, 0xFFFFFFFE, 4);  // no DIFAT sectors
    put(76, 0, 4);
    for (int i = 1; i < 109; ++i) put(76 + 4 * i, 0xFFFFFFFF, 4);
    // A FAT sector holds 128 four-byte entries; the unused ones stay 0xFFFFFFFF.
    std::string fatSec(512, '\xff');
    for (size_t i = 0; i < fat.size(); ++i)
      for (int k = 0; k < 4; ++k) fatSec[4 * i + k] = char(fat[i] >> (8 * k));
    s += fatSec;
    std::string dirSec(512, '\0');
    // Directory entries are 128 bytes each, so the single directory sector fits at most four.
    for (size_t i = 0; i < dir.size() && i < 4; ++i) {
      const Ent& e = dir[i];
      size_t o = 128 * i;
      for (size_t k = 0; k < e.name.size(); ++k) {
        dirSec[o + 2 * k] = char(e.name[k] & 0xFF);
        dirSec[o + 2 * k + 1] = char(e.name[k] >> 8);
      }
      auto putd = [&dirSec, o](size_t off, uint64_t v, int n) {
        for (int k = 0; k < n; ++k) dirSec[o + off + k] = char(v >> (8 * k));
      };
      // The name length counts UTF-16 bytes with the terminator: for "Root Entry" (10 units) that
      // is 22.
      putd(64, (e.name.size() + 1) * 2, 2);
      putd(66, e.type, 1);
      putd(68, e.left, 4);
      putd(72, e.right, 4);
      putd(76, e.child, 4);
      putd(116, e.start, 4);
      putd(120, e.size, 8);
    }
    s += dirSec;
    for (std::string d : data) {
      // Each data chunk is padded to whole 512-byte sectors, so sector numbers follow the order in
      // data.
      d.resize((d.size() + 511) / 512 * 512, '\0');
      s += d;
    }
    return s;
  }
};

testing::ReadResult readCfb(const std::string& data) { return testing::readMembers(readCFB, memInput(data)); }

CfbBuilder oneStream(uint64_t size, std::string data) {
  CfbBuilder b;
  // The root (type 5) has entry 1 as its child.
  b.dir.push_back({u"Root Entry", 5, 0xFFFFFFFF, 0xFFFFFFFF, 1});
  CfbBuilder::Ent s{u"s", 2};
  s.start = 2;
  s.size = size;
  b.dir.push_back(s);
  b.data.push_back(std::move(data));
  size_t sectors = (b.data[0].size() + 511) / 512;
  // Links data sectors in a line: for 5000 bytes there are 10 sectors, so fat[2] through fat[10]
  // hold 3 through 11 and fat[11] ends the chain.
  for (size_t i = 0; i < sectors; ++i) b.fat.push_back(i + 1 < sectors ? uint32_t(3 + i) : 0xFFFFFFFE);
  return b;
}

TEST(Cfb, ReadsARegularStream) {
  std::string content(5000, 'q');
  // 5000 is above the 4096 mini-stream cutoff, so the stream is read from regular sectors.
  auto r = readCfb(oneStream(5000, content).build());
  ASSERT_FALSE(r.err) << r.err.message();
  ASSERT_EQ(r.got.size(), 1u);
  EXPECT_EQ(r.got[0].Name, "s");
  EXPECT_EQ(r.got[0].Data, content);
  // The builder leaves the time fields zero, and the read reports the Unix epoch.
  EXPECT_EQ(r.got[0].ModTime, core::Time::unix(0));
}

TEST(Cfb, HostileFiles) {
  struct Case {
    std::string name;
    std::function<void(CfbBuilder&)> damage;
    std::string err;  // empty: the read ends without error
  } cases[] = {
      {"FAT loop", [](CfbBuilder& b) { b.fat[3] = 2; }, "cfb: sector chain loops"},
      {"chain past the FAT", [](CfbBuilder& b) { b.fat[2] = 100000; }, "cfb: bad sector chain"},
      {"size past the end", [](CfbBuilder& b) { b.dir[1].size = 100000; }, "cfb: stream shorter than its size"},
      {"sector past the file",
       [](CfbBuilder& b) {
         // The chain runs over sectors 120 to 127, 4096 bytes, all within the 128 FAT entries. The
         // file only has sectors up to 11.
         b.dir[1].start = 120;
         b.fat.resize(128, 0xFFFFFFFE);
         for (uint32_t i = 120; i < 127; ++i) b.fat[i] = i + 1;
         b.dir[1].size = 4096;
       },
       "cfb: stream beyond the end of the file"},
      {"directory cycle",
       [](CfbBuilder& b) {
         // Entry 1 becomes a storage that is its own child and left sibling, and whose right
         // sibling is the root. The read must still end without error; the members are not
         // checked.
         b.dir[1].left = 1;
         b.dir[1].right = 0;
         b.dir[1].type = 1;
         b.dir[1].child = 1;
       },
       ""},
      {"directory chain loop", [](CfbBuilder& b) { b.fat[1] = 1; }, "cfb: sector chain loops"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    CfbBuilder b = oneStream(5000, std::string(5000, 'x'));
    c.damage(b);
    auto r = readCfb(b.build());
    if (c.err.empty()) {
      EXPECT_FALSE(r.err) << r.err.message();
    } else {
      ASSERT_TRUE(r.err);
      EXPECT_EQ(r.err.message(), c.err);
    }
  }
}

}  // namespace
}  // namespace morwend::formats
