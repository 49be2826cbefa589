// uuencode, xxencode, yEnc, BinHex, MacBinary and AppleSingle against sharutils,
// uudeview, macutils and unar.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <algorithm>
#include <filesystem>

#include "core/file.h"
#include "core/open.h"
#include "core/registry.h"
#include "core/testutil.h"
#include "formats/formats.h"
#include "formats/helpers.h"
#include "formats/peertool.h"

namespace morwend::formats {
namespace {

using core::EntryType;
using core::Error;
using core::testing::put;
using core::testing::slurp;
using testing::runTool;
using Got = testing::Member;
using testing::openAndCollect;

// Builds a regular-file source entry whose size comes from `data` and whose opener yields exactly
// those bytes. Its fixed modification time and its mode (0644 unless given) are what the writers
// put in headers.
core::SrcEntry item(std::string name, std::string data, uint32_t mode = 0644) {
  core::SrcEntry e;
  e.Name = std::move(name);
  e.Type = EntryType::File;
  e.Mode = mode;
  e.ModTime = core::Time::unix(1700000000);
  e.Size = static_cast<int64_t>(data.size());
  e.Open = bytesOpener(std::vector<uint8_t>(data.begin(), data.end()));
  return e;
}

// Turns the byte vector from core::testing::noise into a string, so member data can be compared
// with `==` and written with `put`.
std::string noise(size_t n, uint64_t seed) {
  auto v = core::testing::noise(n, seed);
  return {v.begin(), v.end()};
}

class EncodingsPeer : public testing::WithFormats {
 protected:
  // Writes the items with the format looked up by `id` and empty options, so no Warn callback is
  // set. Close runs even when Write failed. The write error is returned first, and the close error
  // only when the write succeeded.
  Error writeAs(const std::string& id, const std::string& path, const std::vector<core::SrcEntry>& items) {
    auto out = core::File::create(path);
    if (!out) return out.error();
    Error err = core::FormatByID(id)->Write(**out, items, {});
    Error cerr = (*out)->close();
    return err ? err : cerr;
  }
  // Lists a file and expects it to be taken as the given format.
  std::vector<Got> list(const std::string& name, const std::string& wantFormat) {
    std::vector<Got> got;
    std::string format;
    // openAndCollect fills `got` and stores the detected format's id in `format`. EXPECT rather
    // than ASSERT lets `list` return whatever was collected, so the caller's own size checks
    // report the failure.
    Error err = openAndCollect(d_ / name, got, &format);
    EXPECT_FALSE(err) << name << ": " << err.message();
    EXPECT_EQ(format, wantFormat) << name;
    return got;
  }

  // Every test writes under this directory. `d_ / name` yields a path that runTool and put take
  // directly.
  core::testing::TempDir d_;
};

// ---- uuencode ----

TEST_F(EncodingsPeer, ReadsSharutilsUuencode) {
  // The macro binds `uuencode` to the tool's path, which runTool uses below as the program to run.
  MORWEND_NEED_TOOL(uuencode, "uuencode");
  std::string data = noise(4000, 1);
  put(d_ / "f", data);
  // `uuencode f f` encodes file f under the begin-line name f, and `-m` gives the base64 form.
  // Both are captured from stdout.
  auto plain = runTool({uuencode, "f", "f"}, d_.path());
  auto b64 = runTool({uuencode, "-m", "f", "f"}, d_.path());
  ASSERT_TRUE(plain.ok() && b64.ok()) << plain.err << b64.err;
  // The tool must write zero-valued characters as backticks; otherwise the spaces variant built
  // below would not differ from the plain one.
  ASSERT_NE(plain.out.find('`'), std::string::npos);
  std::string spaces = plain.out;
  // The loop starts after the begin line and stops before the newline that precedes "end". The
  // lone zero-length line just above "end" is therefore inside the range, and its backtick becomes
  // a space as well.
  for (size_t i = spaces.find('\n') + 1; i < spaces.rfind("\nend"); ++i)
    if (spaces[i] == '`') spaces[i] = ' ';
  put(d_ / "plain.uu", plain.out);
  put(d_ / "b64.uu", b64.out);
  put(d_ / "spaces.uu", spaces);
  // A mail with a lower-case preamble and signature around the section.
  put(d_ / "mail.uu", "Hi there,\nthe file you wanted is below.\n\n" + plain.out + "\n-- \nregards\n");
  // All four files must decode to the same single member. Its mode 0644 comes from the begin
  // line's mode field.
  for (std::string name : {"plain.uu", "b64.uu", "spaces.uu", "mail.uu"}) {
    SCOPED_TRACE(name);
    auto got = list(name, "uu");
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].Name, "f");
    EXPECT_EQ(got[0].Mode, 0644u);
    // EXPECT_TRUE on `==` keeps a failure from printing kilobytes of binary data.
    EXPECT_TRUE(got[0].Data == data);
  }
}

TEST_F(EncodingsPeer, UudecodeReadsOurs) {
  MORWEND_NEED_TOOL(uudecode, "uudecode");
  // A full uuencoded line holds 45 bytes. So 44, 45 and 46 fall one short of, exactly on, and one
  // past a line boundary, and 0 is the empty file.
  for (size_t n : {0, 1, 44, 45, 46, 3000}) {
    SCOPED_TRACE(n);
    std::string data = noise(n, n + 3);
    ASSERT_FALSE(writeAs("uu", d_ / "ours.uu", {item("dir/m", data, 0600)}));
    // `-o /dev/stdout` makes uudecode ignore the begin line's name, so the folder in "dir/m" does
    // not matter here.
    auto r = runTool({uudecode, "-o", "/dev/stdout", "ours.uu"}, d_.path());
    ASSERT_TRUE(r.ok()) << r.err;
    EXPECT_TRUE(r.out == data);
  }
}

// uudecode writes each section under its begin line's name where it runs, and refuses a
// folder that isn't there: ours name the base names, numbered apart, and say so.
TEST_F(EncodingsPeer, UudecodeWritesOursUnderTheirBaseNames) {
  MORWEND_NEED_TOOL(uudecode, "uudecode");
  // `c` is exactly one full 45-byte line.
  const std::string a = noise(3000, 1), b = noise(100, 2), c = noise(45, 3);
  std::vector<std::string> warned;
  core::Options o;
  // Warnings are collected in the order the writer reports them, for the comparison at the end.
  o.Warn = [&](const Error& e) { warned.push_back(e.message()); };
  const std::vector<core::SrcEntry> items = {item("deep/er/photo.jpg", a), item("docs/notes.txt", b),
                                             item("old/notes.txt", c)};
  {
    auto out = core::File::create(d_ / "ours.uu");
    ASSERT_TRUE(out);
    // The writer is called directly rather than through writeAs, because writeAs passes empty
    // options and would drop the Warn callback.
    ASSERT_FALSE(core::FormatByID("uu")->Write(**out, items, o));
    ASSERT_FALSE((*out)->close());
  }
  // uudecode takes the first section of a file: each goes to it on its own.
  std::filesystem::create_directory(d_ / "out");
  const std::string all = slurp(d_ / "ours.uu");
  int sections = 0;
  // Each part runs from `at` up to the 'b' of the next "\nbegin ", or to the end of the text. For
  // example, if the second section's begin line starts at offset 4100, part0 is bytes [0, 4100).
  for (size_t at = 0; at < all.size(); sections++) {
    size_t next = all.find("\nbegin ", at);
    next = next == std::string::npos ? all.size() : next + 1;
    put(d_ / fmt::format("part{}.uu", sections), all.substr(at, next - at));
    // uudecode runs inside `out`, so each section lands there under its begin line's name.
    auto r = runTool({uudecode, d_ / fmt::format("part{}.uu", sections)}, d_ / "out");
    ASSERT_TRUE(r.ok()) << r.err;
    at = next;
  }
  EXPECT_EQ(sections, 3);
  std::vector<std::string> made;
  for (const auto& e : std::filesystem::directory_iterator(d_ / "out")) made.push_back(e.path().filename());
  std::sort(made.begin(), made.end());
  // The sort is needed because directory order is unspecified. "notes (2).txt" sorts first because
  // a space sorts before '.'.
  EXPECT_EQ(made, (std::vector<std::string>{"notes (2).txt", "notes.txt", "photo.jpg"}));
  EXPECT_TRUE(slurp(d_ / "out/photo.jpg") == a);
  EXPECT_TRUE(slurp(d_ / "out/notes.txt") == b);
  EXPECT_TRUE(slurp(d_ / "out/notes (2).txt") == c);
  EXPECT_EQ(warned, (std::vector<std::string>{
                        "uu: deep/er/photo.jpg stored as photo.jpg: uuencoded files hold names without folders",
                        "uu: docs/notes.txt stored as notes.txt: uuencoded files hold names without folders",
                        "uu: old/notes.txt stored as notes (2).txt: another file has that name",
                    }));
}

// ---- xxencode and yEnc ----

TEST_F(EncodingsPeer, ReadsUuenviewXxAndYenc) {
  MORWEND_NEED_TOOL(uuenview, "uuenview");
  // 60000 bytes is large enough that the split below yields several parts.
  std::string data = noise(60000, 5);
  put(d_ / "big", data);
  auto xx = runTool({uuenview, "-x", "big"}, d_.path());
  auto y = runTool({uuenview, "-y", "big"}, d_.path());
  ASSERT_TRUE(xx.ok() && y.ok()) << xx.err << y.err;
  put(d_ / "big.xxe", xx.out);
  put(d_ / "one.yenc", y.out);
  auto parts = runTool({uuenview, "-y", "-200", "-o", "big"}, d_.path());
  ASSERT_TRUE(parts.ok()) << parts.err;
  std::string joined;
  // The parts are named big.001, big.002 and so on, zero-padded to three digits. Reading stops at
  // the first missing number.
  for (int i = 1; std::filesystem::exists(d_ / fmt::format("big.{:03}", i)); ++i)
    joined += slurp(d_ / fmt::format("big.{:03}", i));
  // Three parts are required so that the corrupted second part below is a middle one.
  ASSERT_NE(joined.find("part=3"), std::string::npos) << "expected three parts";
  put(d_ / "parts.yenc", joined);
  // The begin line makes the uu magic take the xx file too; that reader then tells the
  // alphabet from the data.
  for (auto [name, format] : {std::pair{"big.xxe", "uu"}, {"one.yenc", "yenc"}, {"parts.yenc", "yenc"}}) {
    SCOPED_TRACE(name);
    auto got = list(name, format);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].Name, "big");
    EXPECT_TRUE(got[0].Data == data);
  }

  std::vector<Got> viaXX;
  // This reads the xx text through the "xx" format directly, skipping detection, so the dedicated
  // reader must agree with the uu reader's alphabet guess.
  auto src = std::make_shared<core::BytesReader>(xx.out);
  core::Input in;
  in.ReaderAt = src;
  in.Size = src->size();
  in.Name = "big.xxe";
  ASSERT_FALSE(core::FormatByID("xx")->Read(in, testing::collectMembers(viaXX)));
  ASSERT_EQ(viaXX.size(), 1u);
  EXPECT_TRUE(viaXX[0].Data == data);

  // A wrong checksum in the second part fails the read.
  size_t at = joined.find("pcrc32=", joined.find("part=2 pcrc32")) + 7;
  // '0' becomes '1' and any other digit becomes '0', so the digit always changes.
  joined[at] = joined[at] == '0' ? '1' : '0';
  put(d_ / "bad.yenc", joined);
  std::vector<Got> got;
  Error err = openAndCollect(d_ / "bad.yenc", got);
  EXPECT_EQ(err.message(), "yEnc: CRC mismatch in big");
  // The mismatch must withhold the whole member, not deliver part of it.
  EXPECT_TRUE(got.empty());
}

TEST_F(EncodingsPeer, UudeviewReadsOurXxAndYenc) {
  MORWEND_NEED_TOOL(uudeview, "uudeview");
  // Bytes that encode to every yEnc critical character, at line starts and ends.
  std::string special;
  // yEnc adds 42 to each byte, so the byte e-42 encodes to the ASCII code e (NUL, LF, CR, '=',
  // tab, space, '.'). Every third byte is the critical one and the rest vary with k. Runs of 130
  // bytes shift the critical bytes across line positions.
  for (int e : {0, 10, 13, 61, 9, 32, 46})
    for (int k = 0; k < 130; ++k) special += static_cast<char>(static_cast<uint8_t>(e - 42 + (k % 3 == 0 ? 0 : k)));
  special += static_cast<char>(32 - 42);  // a space as the very last character
  std::vector<core::SrcEntry> items = {item("a.bin", noise(5000, 9)), item("b.txt", special), item("empty", "")};
  for (std::string id : {"xx", "yenc", "uu"}) {
    SCOPED_TRACE(id);
    std::string out = d_ / ("out-" + id);
    std::filesystem::create_directories(out);
    ASSERT_FALSE(writeAs(id, d_ / ("ours." + id), items));
    auto r = runTool({uudeview, "-i", "-q", "-p", out + "/", d_ / ("ours." + id)}, d_.path());
    EXPECT_TRUE(r.ok()) << r.err << r.out;
    for (const auto& it : items) {
      if (it.Size == 0) continue;  // uudeview writes no file for an empty member
      // The expected bytes are read back through the item's own opener. None of the names has a
      // folder, so each output path is `out/name`.
      auto d = readAllEntry(it);
      EXPECT_EQ(slurp(out + "/" + it.Name), std::string(d->begin(), d->end())) << it.Name;
    }
  }
}

// ---- BinHex ----

// macutils ends the first line's sentence its own way ("(This file must be converted;
// you knew that already.)"): the file is known by the sentence's opening words.
TEST_F(EncodingsPeer, ReadsMacutilsBinhex) {
  MORWEND_NEED_TOOL(binhex, "binhex");
  // Byte 0x90 is BinHex's run-length marker. The 'a' run and the 0x90 run exercise both
  // compressing a run and escaping the marker itself.
  std::string data = std::string(300, 'a') + std::string(20, '\x90') + noise(3000, 11);
  std::string rsrc = noise(2000, 12);
  put(d_ / "f", data);
  put(d_ / "r", rsrc);
  auto d = runTool({binhex, "-d", "f"}, d_.path());
  auto r = runTool({binhex, "-r", "r"}, d_.path());
  ASSERT_TRUE(d.ok() && r.ok()) << d.err << r.err;
  ASSERT_NE(d.out.find("(This file must be converted"), std::string::npos) << d.out.substr(0, 200);
  put(d_ / "f.hqx", d.out);
  put(d_ / "r.hqx", r.out);
  auto got = list("f.hqx", "binhex");
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].Name, "f");
  EXPECT_TRUE(got[0].Data == data);
  got = list("r.hqx", "binhex");
  // The resource-only input lists an empty data fork named "r", followed by the resource fork
  // "r.rsrc".
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].Name, "r");
  EXPECT_EQ(got[0].Size, 0);
  EXPECT_EQ(got[1].Name, "r.rsrc");
  EXPECT_TRUE(got[1].Data == rsrc);
}

TEST_F(EncodingsPeer, HexbinAndUnarReadOurBinhex) {
  MORWEND_NEED_TOOL(hexbin, "hexbin");
  MORWEND_NEED_TOOL(lsar, "lsar");
  // 300 is more than one run-count byte holds, so each of those runs must be split. The trailing
  // zero bytes end the data on a run.
  std::string data = std::string(300, 'z') + std::string(300, '\x90') + noise(5000, 13) + std::string(3, '\0');
  ASSERT_FALSE(writeAs("binhex", d_ / "ours.hqx", {item("dir/runs", data)}));
  auto r = runTool({hexbin, "-d", "ours.hqx"}, d_.path());
  ASSERT_TRUE(r.ok()) << r.err;
  // hexbin writes the data fork as "runs.data": the writer stored only the base name, without
  // "dir/".
  EXPECT_TRUE(slurp(d_ / "runs.data") == data);

  // The name is Mac OS Roman, as unar reads it.
  ASSERT_FALSE(writeAs("binhex", d_ / "name.hqx", {item("café", "x")}));
  // (lsar cannot tell the charset from four letters, so it is told.)
  auto l = runTool({lsar, "-e", "macintosh", "-ja", "name.hqx"}, d_.path());
  ASSERT_TRUE(l.ok()) << l.err;
  // The JSON escape for é shows that the stored name byte decoded as Mac OS Roman.
  EXPECT_NE(l.out.find("\"caf\\u00e9\""), std::string::npos) << l.out;
}

// ---- MacBinary ----

TEST_F(EncodingsPeer, ReadsHexbinMacBinary) {
  MORWEND_NEED_TOOL(binhex, "binhex");
  MORWEND_NEED_TOOL(hexbin, "hexbin");
  std::string data = noise(1000, 21), rsrc = noise(3000, 22);
  put(d_ / "f", data);
  put(d_ / "r", rsrc);
  put(d_ / "f.hqx", runTool({binhex, "-d", "f"}, d_.path()).out);
  put(d_ / "r.hqx", runTool({binhex, "-r", "r"}, d_.path()).out);
  std::filesystem::create_directories(d_ / "mb");
  // `hexbin -b` writes MacBinary files into `mb`, which is why the inputs are reached through
  // "../".
  ASSERT_TRUE(runTool({hexbin, "-b", "../f.hqx", "../r.hqx"}, d_ / "mb").ok());
  auto got = list("mb/f.bin", "macbinary");
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].Name, "f");
  EXPECT_TRUE(got[0].Data == data);
  got = list("mb/r.bin", "macbinary");
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].Size, 0);
  EXPECT_EQ(got[1].Name, "r.rsrc");
  EXPECT_TRUE(got[1].Data == rsrc);

  // Cut short, the fork fails its read rather than extracting short.
  std::string cut = slurp(d_ / "mb/f.bin");
  // This keeps the 128-byte MacBinary header and only 500 of the 1000 data-fork bytes.
  cut.resize(128 + 500);
  put(d_ / "cut.bin", cut);
  auto o = core::Open(d_ / "cut.bin", core::Options{});
  // An open that fails already refuses the cut file, so only a successful open is walked.
  if (o) {
    // Every entry is opened and read to the end, and the first error stops the walk.
    Error err = o->Walk([](const core::Entry& e) -> Error {
      auto r = e.Open();
      if (!r) return r.error();
      auto d = core::readAll(**r);
      return d ? Error() : d.error();
    });
    EXPECT_TRUE(err) << "a cut fork read as success";
    (void)o->Close();
  }
}

TEST_F(EncodingsPeer, MacsaveAndUnarReadOurMacBinary) {
  MORWEND_NEED_TOOL(macsave, "macsave");
  MORWEND_NEED_TOOL(lsar, "lsar");
  std::string data = noise(1000, 31);
  // The folder "a/" must be dropped and the space in the name kept.
  ASSERT_FALSE(writeAs("macbinary", d_ / "ours.bin", {item("a/file name", data)}));
  std::filesystem::create_directories(d_ / "ms");
  // macsave reads the MacBinary stream from stdin. Either spelling of the space in the output name
  // is accepted below.
  auto r = runTool({macsave, "-d"}, d_ / "ms", slurp(d_ / "ours.bin"));
  ASSERT_TRUE(r.ok()) << r.err;
  EXPECT_TRUE(slurp(d_ / "ms/file_name.data") == data || slurp(d_ / "ms/file name.data") == data)
      << "macsave wrote: " << runTool({"ls", "ms"}, d_.path()).out;
  auto l = runTool({lsar, "-j", "ours.bin"}, d_.path());
  ASSERT_TRUE(l.ok()) << l.err;
  EXPECT_NE(l.out.find("\"file name\""), std::string::npos) << l.out;
  // "1000" is the data fork's size.
  EXPECT_NE(l.out.find("1000"), std::string::npos) << l.out;
}

// ---- AppleSingle and AppleDouble ----

TEST_F(EncodingsPeer, ReadsAppleDoubleAndAppleSingle) {
  MORWEND_NEED_TOOL(binhex, "binhex");
  MORWEND_NEED_TOOL(hexbin, "hexbin");
  MORWEND_NEED_TOOL(python3, "python3");
  std::string rsrc = noise(3000, 41);
  put(d_ / "r", rsrc);
  put(d_ / "r.hqx", runTool({binhex, "-r", "r"}, d_.path()).out);
  // `hexbin -a` writes the AppleDouble header into `.AppleDouble` under the working directory,
  // which must already exist.
  std::filesystem::create_directories(d_ / "ad/.AppleDouble");
  ASSERT_TRUE(runTool({hexbin, "-a", "../r.hqx"}, d_ / "ad").ok());
  std::string header = slurp(d_ / "ad/.AppleDouble/r").substr(0, 4);
  // These four bytes are the AppleDouble magic number.
  ASSERT_EQ(header, std::string("\0\x05\x16\x07", 4));
  std::filesystem::copy_file(d_ / "ad/.AppleDouble/r", d_ / "._r");
  auto got = list("._r", "applesingle");
  ASSERT_EQ(got.size(), 1u);  // the name entry gives "r"; the data fork lives beside it
  EXPECT_EQ(got[0].Name, "r.rsrc");
  EXPECT_TRUE(got[0].Data == rsrc);

  // AppleSingle with name, data and resource entries, built by struct packing.
  std::string script = R"(
import struct, sys
name, data, rsrc = b'Doc\xca1', b'data fork bytes', b'resource!'
entries = [(3, name), (1, data), (2, rsrc)]
off = 26 + 12 * len(entries)
head = struct.pack('>II16sH', 0x00051600, 0x00020000, b'', len(entries))
table, body = b'', b''
for eid, blob in entries:
    table += struct.pack('>III', eid, off + len(body), len(blob))
    body += blob
sys.stdout.buffer.write(head + table + body)
)";
  // The header is 26 bytes (magic, version, 16-byte filler, count) and each entry adds 12, so with
  // three entries the first blob starts at offset 62. Entry ids 3, 1 and 2 are the name, data fork
  // and resource fork.
  auto py = runTool({python3, "-c", script}, d_.path());
  ASSERT_TRUE(py.ok()) << py.err;
  put(d_ / "doc.as", py.out);
  got = list("doc.as", "applesingle");
  ASSERT_EQ(got.size(), 2u);
  // Byte 0xCA in the name is listed as an ordinary space.
  EXPECT_EQ(got[0].Name, "Doc 1");
  EXPECT_EQ(got[0].Data, "data fork bytes");
  EXPECT_EQ(got[1].Name, "Doc 1.rsrc");
  EXPECT_EQ(got[1].Data, "resource!");

  // lsar as a second view: the same forks and sizes. It keeps 0xCA as a no-break
  // space where we list an ordinary one.
  std::string lsar = testing::findTool({"lsar"});
  EXPECT_FALSE(lsar.empty()) << "lsar (unar) not installed (run scripts/setup)";
  if (!lsar.empty()) {
    auto l = runTool({lsar, "-e", "macintosh", "-ja", "doc.as"}, d_.path());
    ASSERT_TRUE(l.ok()) << l.err;
    // The name must be followed directly by the data fork's size, 15, which is the length of "data
    // fork bytes".
    EXPECT_NE(l.out.find("\"XADFileName\": \"Doc\\u00a01\",\n      \"XADFileSize\": 15"), std::string::npos) << l.out;
    // 9 is the length of "resource!".
    EXPECT_NE(l.out.find("\"XADFileSize\": 9"), std::string::npos) << l.out;
    EXPECT_NE(l.out.find("\"XADIsResourceFork\": 1"), std::string::npos) << l.out;
  }
}

}  // namespace
}  // namespace morwend::formats
