// 7z archives made by 7zz at test time, read by us through the core: listings equal
// `7zz l -slt`, member bytes equal `7zz x`; password outcomes; volumes through the
// core's join; damaged and hostile archives fail with clear errors.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <fmt/format.h>

#include <fstream>
#include <map>
#include <set>
#include <sstream>

#include "core/errors.h"
#include "core/extract.h"
#include "core/open.h"
#include "core/password.h"
#include "core/testutil.h"
#include "formats/helpers.h"
#include "formats/peertool.h"
#include "formats/sevenz.h"
#include "formats/sevenzdecode.h"
#include "formats/sevenzheader.h"

namespace morwend::formats {
namespace {

using core::Error;
using core::testing::TempDir;
using testing::runTool;

struct Seen {
  std::string name, link, data, err;
  core::EntryType type = core::EntryType::File;
  uint32_t mode = 0;
  int64_t size = 0;
  core::Time mtime;
};

// One member as `7zz l -slt` shows it.
struct Listed {
  std::string size, modified, attributes, method;
  bool anti = false;
};

std::string readFile(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(f), {});
}

void writeFile(const std::string& path, std::string_view data) {
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f.write(data.data(), static_cast<std::streamsize>(data.size()));
}

uint32_t crc(std::span<const uint8_t> b) { return static_cast<uint32_t>(crc32_z(0, b.data(), b.size())); }

// "2026-12-14 22:43:45.0155817", as 7zz prints a time in UTC.
std::string slt(const core::Time& t) {
  if (!t.set) return "";
  auto c = t.utc().civil();
  return fmt::format("{:04}-{:02}-{:02} {:02}:{:02}:{:02}.{:07}", c.year, c.month, c.day, c.hour, c.minute, c.second,
                     c.nsec / 100);
}

class SevenZipPeer : public testing::WithFormats {
 protected:
  std::string sh(const std::string& cmd) { return testing::sh(cmd, d_.path()); }

  // Opens through the core (detection, volume join and all) and reads every member.
  core::Result<std::vector<Seen>> walk(const std::string& path, core::Options o = {}) {
    auto op = core::Open(path, o);
    if (!op) return core::fail(op.error());
    EXPECT_EQ(op->Chain.String(), "7z");
    std::vector<Seen> out;
    Error err = op->Walk([&](const core::Entry& e) -> Error {
      Seen s{e.Name, e.Link, "", "", e.Type, e.Mode, e.Size, e.ModTime};
      if (e.Type == core::EntryType::File) {
        testing::readMemberData(e, s.data, s.err);
      }
      out.push_back(std::move(s));
      return {};
    });
    (void)op->Close();
    if (err) return core::fail(err);
    return out;
  }

  std::map<std::string, Listed> list(const std::string& archive, const std::string& extra = "") {
    std::string out = sh("TZ=UTC 7zz l -slt " + extra + " " + archive);
    std::map<std::string, Listed> m;
    size_t at = out.find("\n----------\n");
    EXPECT_NE(at, std::string::npos) << out;
    std::istringstream in(out.substr(at + 12));
    std::string line, path;
    Listed cur;
    auto flush = [&] {
      if (!path.empty()) m[path] = cur;
      path.clear();
      cur = {};
    };
    while (std::getline(in, line)) {
      if (line.empty()) {
        flush();
        continue;
      }
      size_t eq = line.find(" = ");
      std::string k = line.substr(0, eq), v = eq == std::string::npos ? "" : line.substr(eq + 3);
      if (eq == std::string::npos && line.back() == '=') k = line.substr(0, line.size() - 2);
      if (k == "Path") path = v;
      if (k == "Size") cur.size = v;
      if (k == "Modified") cur.modified = v;
      if (k == "Attributes") cur.attributes = v;
      if (k == "Method") cur.method = v;
      if (k == "Anti") cur.anti = v == "+";
    }
    flush();
    return m;
  }

  // A tree with text, noise, an empty file, an empty folder and a non-ASCII name.
  void makeTree(const std::string& root, bool links) {
    sh("mkdir -p " + root + "/sub/deeper " + root + "/emptydir");
    std::string text;
    for (int i = 0; i < 6000; i++) text += "line " + std::to_string(i * 37 % 1009) + " of some text\n";
    writeFile(d_ / (root + "/text.txt"), text);
    auto rnd = core::testing::noise(70000, 7);
    writeFile(d_ / (root + "/sub/noise.bin"), std::string(rnd.begin(), rnd.end()));
    writeFile(d_ / (root + "/sub/deeper/Zürich €.txt"), "grüße\n");
    writeFile(d_ / (root + "/empty"), "");
    // Executable-looking bytes for the branch filters: calls and jumps among text.
    std::string code;
    for (int i = 0; i < 20000; i++) {
      code += static_cast<char>(i % 7 == 0 ? 0xE8 : i % 11 == 0 ? 0xE9 : 'a' + i % 23);
      if (i % 7 == 0) code += std::string("\x10\x20\x00\x00", 4);
    }
    writeFile(d_ / (root + "/sub/prog.bin"), code);
    if (links) {
      sh("ln -s text.txt " + root + "/link && ln -s ../text.txt " + root + "/sub/uplink");
    }
    sh("touch -d '2021-03-04 05:06:07.123456789 UTC' " + root + "/text.txt " + root + "/sub");
  }

  // Our listing and data against 7zz's listing and extraction.
  void compare(const std::string& archive, const std::string& pwArgs, const std::vector<Seen>& ours) {
    auto theirs = list(archive, pwArgs);
    std::string out = "x-" + std::to_string(counter_++);
    sh("7zz x -snl -snld -y " + pwArgs + " -o" + out + " " + archive + " >/dev/null");
    size_t notAnti = 0;
    for (const auto& [name, l] : theirs) notAnti += !l.anti;
    EXPECT_EQ(ours.size(), notAnti);
    for (const auto& s : ours) {
      SCOPED_TRACE(s.name);
      auto it = theirs.find(s.name);
      ASSERT_NE(it, theirs.end());
      const Listed& l = it->second;
      EXPECT_FALSE(l.anti);
      EXPECT_EQ(std::to_string(s.size), l.size);
      EXPECT_EQ(slt(s.mtime), l.modified);
      bool dir = l.attributes.find('D') == 0;
      EXPECT_EQ(s.type == core::EntryType::Dir, dir);
      EXPECT_EQ(s.err, "");
      std::string disk = d_ / (out + "/" + s.name);
      if (s.type == core::EntryType::File) {
        std::string want = readFile(disk);
        EXPECT_EQ(s.data.size(), want.size());
        EXPECT_TRUE(s.data == want) << "the bytes differ from 7zz's";
      } else if (s.type == core::EntryType::Symlink) {
        char buf[4096];
        ssize_t n = ::readlink(disk.c_str(), buf, sizeof buf);
        ASSERT_GT(n, 0);
        EXPECT_EQ(s.link, std::string(buf, static_cast<size_t>(n)));
        EXPECT_NE(l.attributes.find(" l"), std::string::npos);
      }
      if (l.attributes.size() > 2 && l.attributes.find(' ') != std::string::npos) {
        // "A -rw-r--r--": the Unix permissions we report.
        std::string perm = l.attributes.substr(l.attributes.find(' ') + 2, 9);
        std::string mine;
        for (int b = 8; b >= 0; b--) mine += (s.mode >> b) & 1 ? "rwx"[(8 - b) % 3] : '-';
        EXPECT_EQ(mine, perm);
      }
    }
  }

  TempDir d_;
  int counter_ = 0;
};

struct Case {
  const char* name;
  const char* args;
  uint64_t coder = 0;  // a coder that comes from our own coders, when the case needs one
  bool links = false;
  bool password = false;
};

class SevenZipTable : public SevenZipPeer, public ::testing::WithParamInterface<Case> {};

TEST_P(SevenZipTable, ListingAndDataEqual7zz) {
  MORWEND_NEED_TOOL(sz, "7zz");
  const Case& c = GetParam();
  makeTree("T", c.links);
  sh(std::string("7zz a -bd ") + (c.links ? "-snl " : "") + c.args + " a.7z T >/dev/null");
  core::Options o;
  std::string pw;
  if (c.password) {
    o.Password = "pw";
    pw = "-ppw";
  }
  auto ours = walk(d_ / "a.7z", o);
  ASSERT_TRUE(ours) << ours.error().message();
  compare("a.7z", pw, *ours);
  // bsdtar as a second view of the names, where it can read the header.
  std::string bsdtar = testing::findTool({"bsdtar"});
  EXPECT_FALSE(bsdtar.empty()) << "bsdtar not installed (run scripts/setup)";
  if (!bsdtar.empty() && !c.password) {
    std::set<std::string> mine, its;
    for (const auto& s : *ours) mine.insert(s.name);
    std::istringstream names(sh("bsdtar -tf a.7z"));
    for (std::string n; std::getline(names, n);) its.insert(n.ends_with("/") ? n.substr(0, n.size() - 1) : n);
    EXPECT_EQ(mine, its);
  }
  // The case exercises what it names.
  std::string methods;
  for (const auto& [n, l] : list("a.7z", pw)) methods += l.method + ";";
  if (c.coder) {
    EXPECT_NE(methods.find(sevenz::methodName(c.coder)), std::string::npos) << methods;
  }
}

const Case kCases[] = {
    {"LZMA2", "-m0=LZMA2"},
    {"LZMA", "-m0=LZMA"},
    {"LZMAEndMarker", "-m0=LZMA:eos"},
    {"BZip2", "-m0=BZip2"},
    {"Deflate", "-m0=Deflate"},
    {"Copy", "-m0=Copy"},
    {"PPMd", "-m0=PPMd", sevenz::method::PPMD},
    {"Deflate64", "-m0=Deflate64", sevenz::method::Deflate64},
    {"BCJ", "-mf=BCJ", sevenz::method::BCJ},
    {"BCJ2", "-mf=BCJ2", sevenz::method::BCJ2},
    {"ARM64", "-mf=ARM64", sevenz::method::ARM64},
    {"RISCV", "-mf=RISCV", sevenz::method::RISCV},
    {"Delta4", "-mf=Delta:4", sevenz::method::Delta},
    {"NotSolid", "-ms=off"},
    {"SolidByExtension", "-ms=e"},
    {"PlainHeader", "-mhc=off"},
    {"Password", "-ppw", 0, false, true},
    {"PasswordEncryptedHeader", "-ppw -mhe=on", 0, false, true},
    {"Symlinks", "", 0, true},
};

INSTANTIATE_TEST_SUITE_P(Cases, SevenZipTable, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(SevenZipPeer, VolumesJoinedByTheCore) {
  MORWEND_NEED_TOOL(sz, "7zz");
  auto rnd = core::testing::noise(350000, 11);
  sh("mkdir -p V");
  writeFile(d_ / "V/big.bin", std::string(rnd.begin(), rnd.end()));
  writeFile(d_ / "V/small.txt", "small\n");
  sh("7zz a -bd -v100k vol.7z V >/dev/null && test -f vol.7z.004");
  auto ours = walk(d_ / "vol.7z.001");
  ASSERT_TRUE(ours) << ours.error().message();
  sh("cat vol.7z.0* > joined.7z");
  compare("joined.7z", "", *ours);
}

TEST_F(SevenZipPeer, AntiItemsAreNotListed) {
  MORWEND_NEED_TOOL(sz, "7zz");
  makeTree("D", false);
  sh("7zz a -bd base.7z D >/dev/null && rm D/sub/noise.bin && rm -r D/emptydir");
  sh("7zz u -bd base.7z -u- '-up0q3r2x2y2z0w2!d.7z' D >/dev/null");
  auto theirs = list("d.7z");
  ASSERT_TRUE(theirs["D/sub/noise.bin"].anti);
  auto ours = walk(d_ / "d.7z");
  ASSERT_TRUE(ours) << ours.error().message();
  for (const auto& s : *ours) EXPECT_NE(s.name, "D/sub/noise.bin");
  compare("d.7z", "", *ours);
}

// What `7zz a -si` packs from standard input has no name: it lists as 7zz lists it, under
// the archive's name without its last extension (with a "~" when there is none), with a
// note; it extracts under that name, and a tar packed so opens as a tar once out.
TEST_F(SevenZipPeer, StreamsPackedFromStandardInputAreNamedAfterTheArchive) {
  MORWEND_NEED_TOOL(sz, "7zz");
  sh("mkdir -p src/sub && printf 'alpha\\n' > src/a.txt && printf 'beta\\n' > src/sub/b.txt");
  sh("(cd src && tar -cf - .) | 7zz a -bd -si backup.tar.7z >/dev/null");
  sh("printf 'some text\\n' | 7zz a -bd -si notes.txt.7z >/dev/null");
  sh("printf 'x\\n' | 7zz a -bd -si plain.7z >/dev/null && mv plain.7z noext");
  struct Case {
    const char* archive;
    const char* member;
  } cases[] = {{"backup.tar.7z", "backup.tar"}, {"notes.txt.7z", "notes.txt"}, {"noext", "noext~"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.archive);
    auto theirs = list(c.archive);
    ASSERT_EQ(theirs.size(), 1u);
    EXPECT_EQ(theirs.begin()->first, c.member);
    core::Options o;
    std::vector<std::string> notes;
    o.Warn = [&](const Error& e) { notes.push_back(e.message()); };
    auto ours = walk(d_ / c.archive, o);
    ASSERT_TRUE(ours) << ours.error().message();
    compare(c.archive, "", *ours);
    std::string note = fmt::format("a member without a name is named \"{}\" after the archive", c.member);
    EXPECT_EQ(notes, std::vector<std::string>{note});

    notes.clear();
    auto op = core::Open(d_ / c.archive, o);
    ASSERT_TRUE(op) << op.error().message();
    std::string out = d_ / (std::string("out-") + c.archive);
    core::ExtractResult r = core::Extract(*op, out, {});
    (void)op->Close();
    ASSERT_FALSE(r.Err) << r.Err.message();
    EXPECT_EQ(r.Stats.Files, 1);
    EXPECT_EQ(notes, std::vector<std::string>{note});
    sh(std::string("7zz x -bd -y -otheirs-") + c.archive + " " + c.archive + " >/dev/null");
    EXPECT_EQ(readFile(out + "/" + c.member), readFile(d_ / (std::string("theirs-") + c.archive + "/" + c.member)));
  }
  auto inner = core::Open(d_ / "out-backup.tar.7z/backup.tar");
  ASSERT_TRUE(inner) << inner.error().message();
  EXPECT_EQ(inner->Chain.String(), "TAR");
  std::set<std::string> names;
  ASSERT_FALSE(inner->Walk([&](const core::Entry& e) {
    names.insert(e.Name);
    return Error();
  }));
  EXPECT_TRUE(names.contains("./a.txt") && names.contains("./sub/b.txt")) << fmt::format("{}", fmt::join(names, " "));
}

TEST_F(SevenZipPeer, PasswordOutcomes) {
  MORWEND_NEED_TOOL(sz, "7zz");
  makeTree("P", false);
  sh("7zz a -bd -ppw plain.7z P >/dev/null && 7zz a -bd -ppw -mhe=on hidden.7z P >/dev/null");
  // Header in the clear: the listing works, the data needs the password.
  core::Options none, wrong, right;
  wrong.Password = "nope";
  right.Password = "pw";
  auto listed = walk(d_ / "plain.7z", none);
  ASSERT_TRUE(listed) << listed.error().message();
  bool sawFile = false;
  for (const auto& s : *listed) {
    if (s.type != core::EntryType::File || s.size == 0) continue;
    sawFile = true;
    EXPECT_EQ(s.err, core::ErrEncrypted.message()) << s.name;
  }
  EXPECT_TRUE(sawFile);
  auto bad = walk(d_ / "plain.7z", wrong);
  ASSERT_TRUE(bad);
  for (const auto& s : *bad)
    if (s.type == core::EntryType::File && s.size > 0) {
      EXPECT_NE(s.err.find("wrong password"), std::string::npos) << s.name << ": " << s.err;
    }
  // Encrypted header: nothing lists without the right password.
  auto r1 = walk(d_ / "hidden.7z", none);
  ASSERT_FALSE(r1);
  EXPECT_TRUE(core::is(r1.error(), core::ErrEncrypted)) << r1.error().message();
  auto r2 = walk(d_ / "hidden.7z", wrong);
  ASSERT_FALSE(r2);
  EXPECT_TRUE(core::is(r2.error(), errWrongPassword)) << r2.error().message();
  auto r3 = walk(d_ / "hidden.7z", right);
  ASSERT_TRUE(r3) << r3.error().message();
  // The core's password probes read our outcomes as meant.
  sh("7zz a -bd open.7z P >/dev/null");
  EXPECT_TRUE(core::NeedsPassword(d_ / "plain.7z", none));
  EXPECT_TRUE(core::NeedsPassword(d_ / "hidden.7z", none));
  EXPECT_FALSE(core::NeedsPassword(d_ / "open.7z", none));
  for (const char* name : {"plain.7z", "hidden.7z"}) {
    EXPECT_TRUE(core::TryPassword(d_ / name, "pw", none)) << name;
    EXPECT_FALSE(core::TryPassword(d_ / name, "nope", none)) << name;
  }
}

TEST_F(SevenZipPeer, EmptyArchiveAndZeroedStartHeader) {
  MORWEND_NEED_TOOL(sz, "7zz");
  writeFile(d_ / "f", "x");
  sh("7zz a -bd e.7z f >/dev/null && 7zz d -bd e.7z f >/dev/null");
  auto ours = walk(d_ / "e.7z");
  ASSERT_TRUE(ours) << ours.error().message();
  EXPECT_TRUE(ours->empty());
  // An interrupted write leaves the start header zeroed: damaged, not empty.
  makeTree("Z", false);
  sh("7zz a -bd z.7z Z >/dev/null");
  std::string z = readFile(d_ / "z.7z");
  std::fill(z.begin() + 8, z.begin() + 32, '\0');
  writeFile(d_ / "z.7z", z);
  auto r = walk(d_ / "z.7z");
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().message().find("7z: damaged start header"), std::string::npos) << r.error().message();
}

TEST_F(SevenZipPeer, SolidMembersOpenInAnyOrder) {
  MORWEND_NEED_TOOL(sz, "7zz");
  sh("mkdir -p S");
  std::vector<std::string> contents;
  for (int i = 0; i < 6; i++) {
    std::string t;
    for (int j = 0; j < 4000; j++)
      t += "file " + std::to_string(i) + " row " + std::to_string(j * (i + 3) % 991) + "\n";
    contents.push_back(t);
    writeFile(d_ / ("S/f" + std::to_string(i)), t);
  }
  sh("7zz a -bd -ms=on -m0=LZMA2 s.7z S/f0 S/f1 S/f2 S/f3 S/f4 S/f5 >/dev/null");
  std::string bytes = readFile(d_ / "s.7z");
  auto src = std::make_shared<core::BytesReader>(std::string_view(bytes));
  auto ar = sevenz::Archive::open(src, src->size(), "");
  ASSERT_TRUE(ar) << ar.error().message();
  const auto& files = (*ar)->files();
  ASSERT_EQ(files.size(), 6u);
  for (const auto& f : files) EXPECT_EQ(f.Folder, 0u) << "one solid folder";
  auto want = [&](size_t i) { return contents[static_cast<size_t>(files[i].Name.back() - '0')]; };
  auto readMember = [&](size_t i, int64_t limit = -1) -> std::string {
    auto r = (*ar)->openFile(i);
    EXPECT_TRUE(r) << r.error().message();
    if (!r) return {};
    std::string out;
    if (limit >= 0) {
      out.resize(static_cast<size_t>(limit));
      auto got = core::readFull(**r, std::span(reinterpret_cast<uint8_t*>(out.data()), out.size()));
      EXPECT_FALSE(got.err);
    } else {
      auto d = core::readAll(**r);
      EXPECT_TRUE(d) << d.error().message();
      if (d) out.assign(d->begin(), d->end());
    }
    EXPECT_FALSE((*r)->close());
    return out;
  };
  // In order (the folder's decoder goes on), backwards (each a fresh decoder), and
  // with members left part-read or skipped.
  for (size_t i : {0, 1, 2, 3, 4, 5, 5, 3, 1, 0, 4, 2}) EXPECT_TRUE(readMember(i) == want(i)) << i;
  EXPECT_EQ(readMember(1, 100), want(1).substr(0, 100));
  EXPECT_TRUE(readMember(2) == want(2));
  EXPECT_TRUE(readMember(5) == want(5));
  // Two members open at once: the second cannot borrow the busy decoder.
  auto r0 = (*ar)->openFile(0);
  ASSERT_TRUE(r0);
  EXPECT_TRUE(readMember(1) == want(1));
  auto d0 = core::readAll(**r0);
  ASSERT_TRUE(d0);
  EXPECT_TRUE(std::string(d0->begin(), d0->end()) == want(0));
}

TEST_F(SevenZipPeer, DamagedDataFailsItsMemberAtItsEnd) {
  MORWEND_NEED_TOOL(sz, "7zz");
  std::string text(3000, 'q');
  writeFile(d_ / "a.txt", text);
  sh("7zz a -bd -m0=Copy c.7z a.txt >/dev/null && 7zz a -bd -m0=Copy -ppw ce.7z a.txt >/dev/null");
  for (const char* name : {"c.7z", "ce.7z"}) {
    SCOPED_TRACE(name);
    bool aes = std::string(name) == "ce.7z";
    std::string bytes = readFile(d_ / name);
    bytes[32 + 100] ^= 0x20;
    core::Input in;
    auto src = std::make_shared<core::BytesReader>(std::string_view(bytes));
    in.ReaderAt = src;
    in.Size = src->size();
    if (aes) in.Opts.Password = "pw";
    std::string seen;
    Error err = read7z(in, [&](const core::Entry& e) -> Error {
      auto r = e.Open();
      if (!r) return r.error();
      auto d = core::readAll(**r);
      EXPECT_FALSE(d);
      if (!d) {
        EXPECT_TRUE(core::is(d.error(), errCRCMismatch)) << d.error().message();
        seen = d.error().message();
      }
      return {};
    });
    ASSERT_FALSE(err) << err.message();
    if (aes)
      EXPECT_NE(seen.find("wrong password"), std::string::npos) << seen;
    else
      EXPECT_EQ(seen, "CRC mismatch");
  }
}

// Counts the bytes read through it.
class CountingReaderAt final : public core::ReaderAt {
 public:
  explicit CountingReaderAt(std::string_view b) : r_(b) {}
  core::IoResult readAt(std::span<uint8_t> buf, int64_t off) override {
    core::IoResult res = r_.readAt(buf, off);
    read += res.n;
    return res;
  }
  int64_t read = 0;

 private:
  core::BytesReader r_;
};

// A solid folder whose decoding fails early: every member behind the failure fails with
// its error, and the folder is not decoded again for each of them.
TEST_F(SevenZipPeer, MembersBehindAFolderFailureFailWithIt) {
  MORWEND_NEED_TOOL(sz, "7zz");
  auto noise = core::testing::noise(1 << 20, 5);
  writeFile(d_ / "a.dat", std::string_view(reinterpret_cast<const char*>(noise.data()), noise.size()));
  std::string list = "a.dat";
  const int small = 100;
  for (int i = 0; i < small; i++) {
    std::string n = fmt::format("b{:03}.dat", i);
    writeFile(d_ / n, n);
    list += " " + n;
  }
  sh("7zz a -bd -m0=BZip2 -ms=on s.7z " + list + " >/dev/null");
  std::string bytes = readFile(d_ / "s.7z");
  bytes[32 + 12] ^= 0x55;  // the first block's CRC: the whole block decodes before it fails
  core::Input in;
  auto src = std::make_shared<CountingReaderAt>(bytes);
  in.ReaderAt = src;
  in.Size = static_cast<int64_t>(bytes.size());
  std::vector<std::string> errors;
  Error err = read7z(in, [&](const core::Entry& e) -> Error {
    auto r = e.Open();
    if (!r) return r.error();
    auto got = core::readAll(**r);
    (void)(*r)->close();
    errors.push_back(got ? "" : got.error().message());
    return {};
  });
  ASSERT_FALSE(err) << err.message();
  ASSERT_EQ(errors.size(), static_cast<size_t>(small + 1));
  EXPECT_NE(errors[0], "");
  for (size_t i = 1; i < errors.size(); i++) EXPECT_EQ(errors[i], errors[0]) << i;
  // Decoding the folder again for each member read some 100 MB here.
  EXPECT_LT(src->read, 4 * static_cast<int64_t>(bytes.size()));
}

// Byte surgery on an archive with its header in the clear.
struct Archive7z {
  std::string bytes;
  uint64_t headerAt() const { return 32 + core::load64le(reinterpret_cast<const uint8_t*>(bytes.data()) + 12); }
  uint64_t headerLen() const { return core::load64le(reinterpret_cast<const uint8_t*>(bytes.data()) + 20); }
  // Fixes the header CRC and the start header's CRC after an edit.
  void fixCRCs() {
    auto* p = reinterpret_cast<uint8_t*>(bytes.data());
    core::store32le(p + 28, crc(std::span<const uint8_t>(p + headerAt(), headerLen())));
    core::store32le(p + 8, crc(std::span<const uint8_t>(p + 12, 20)));
  }
};

// Reads every member of the bytes through read7z; the first error, or none.
Error readEverything(const std::string& bytes, const std::string& password = {}) {
  core::Input in;
  auto src = std::make_shared<core::BytesReader>(std::string_view(bytes));
  in.ReaderAt = src;
  in.Size = src->size();
  in.Opts.Password = password;
  Error first;
  Error err = read7z(in, [&](const core::Entry& e) -> Error {
    if (!e.Open) return {};
    auto r = e.Open();
    if (!r) return r.error();
    auto d = core::readAll(**r);
    (void)(*r)->close();
    return d ? Error() : d.error();
  });
  return err;
}

// A header may hold archive properties before the streams: a type and a size, both 7z
// numbers, then that many bytes, until a type of 0. 7zz passes over them whatever their
// type's length, and so do we.
TEST_F(SevenZipPeer, ArchivePropertiesArePassedOver) {
  MORWEND_NEED_TOOL(sz, "7zz");
  writeFile(d_ / "a.txt", "alpha alpha alpha\n");
  writeFile(d_ / "b.txt", "beta\n");
  sh("7zz a -bd -mhc=off h.7z a.txt b.txt >/dev/null");
  const Archive7z plain{readFile(d_ / "h.7z")};
  ASSERT_EQ(plain.bytes[plain.headerAt()], '\x01');
  struct Case {
    const char* what;
    std::string props;  // after the 0x02 that starts them, up to their closing 0
  } cases[] = {
      {"one-byte types, one of them empty", std::string("\x19\x03\x01\x02\x03\x20\x00", 7)},
      {"a type of two bytes", std::string("\x80\x80\x03\x01\x02\x03", 6)},
      {"a type of three bytes", std::string("\xC1\x23\x45\x01\x09", 5)},
      {"a size of two bytes", std::string("\x19\x80\x90", 3) + std::string(0x90, '\x07')},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Archive7z a = plain;
    const std::string props = "\x02" + c.props + std::string(1, '\0');
    a.bytes.insert(a.headerAt() + 1, props);
    core::store64le(reinterpret_cast<uint8_t*>(a.bytes.data()) + 20, a.headerLen() + props.size());
    a.fixCRCs();
    writeFile(d_ / "props.7z", a.bytes);
    sh("7zz t -bd props.7z >/dev/null");
    auto ours = walk(d_ / "props.7z");
    ASSERT_TRUE(ours) << ours.error().message();
    compare("props.7z", "", *ours);
    EXPECT_EQ(ours->size(), 2u);
  }
}

TEST_F(SevenZipPeer, HostileHeadersFailCleanly) {
  MORWEND_NEED_TOOL(sz, "7zz");
  writeFile(d_ / "a.txt", "alpha alpha alpha\n");
  writeFile(d_ / "b.txt", "beta\n");
  sh("mkdir -p e && 7zz a -bd -mhc=off h.7z a.txt b.txt e >/dev/null && 7zz a -bd enc.7z a.txt b.txt e >/dev/null");
  for (const char* name : {"h.7z", "enc.7z"}) {
    SCOPED_TRACE(name);
    Archive7z a{readFile(d_ / name)};
    ASSERT_FALSE(readEverything(a.bytes)) << "the untouched archive reads";
    // Every cut: a clear error, never a success or a crash.
    for (size_t n = 0; n < a.bytes.size(); n++) {
      Error e = readEverything(a.bytes.substr(0, n));
      ASSERT_TRUE(e) << "cut at " << n;
      EXPECT_EQ(e.message().rfind("7z: ", 0), 0u) << "cut at " << n << ": " << e.message();
    }
    // Every header byte changed, the checksums made to match: whatever the parser
    // makes of it, it fails cleanly or reads on.
    for (uint64_t i = 0; i < a.headerLen(); i++) {
      for (uint8_t x : {0x01, 0x80, 0xFF}) {
        Archive7z b = a;
        b.bytes[a.headerAt() + i] = static_cast<char>(b.bytes[a.headerAt() + i] ^ x);
        b.fixCRCs();
        (void)readEverything(b.bytes);
      }
    }
    // Every packed byte changed (member data, and in enc.7z the compressed header):
    // checksums catch it or the decoders fail, cleanly.
    for (uint64_t i = 32; i < a.headerAt(); i++) {
      Archive7z b = a;
      b.bytes[i] = static_cast<char>(b.bytes[i] ^ 0xFF);
      (void)readEverything(b.bytes);
    }
    // Damage the checksum alone: the header is refused.
    Archive7z c = a;
    c.bytes[c.headerAt()] ^= 0x40;
    Error e = readEverything(c.bytes);
    ASSERT_TRUE(e);
    EXPECT_EQ(e.message(), "7z: corrupt header");
  }
}

// The AES coder's first property byte in a header in the clear, patched.
void patchKeyPower(Archive7z& a, int power) {
  const std::string aes("\x06\xF1\x07\x01", 4);
  size_t at = a.bytes.find(aes, a.headerAt());
  ASSERT_NE(at, std::string::npos);
  size_t props = at + 4 + 1;  // the identifier, then a one-byte property size
  a.bytes[props] = static_cast<char>((static_cast<uint8_t>(a.bytes[props]) & 0xC0) | power);
  a.fixCRCs();
}

TEST_F(SevenZipPeer, KeyPowerAboveTheLimitFailsAtOnce) {
  MORWEND_NEED_TOOL(sz, "7zz");
  writeFile(d_ / "a.txt", "secret\n");
  sh("7zz a -bd -ppw -mhc=off k.7z a.txt >/dev/null && 7zz a -bd -ppw -mhe=on kh.7z a.txt >/dev/null");
  for (const char* name : {"k.7z", "kh.7z"}) {
    SCOPED_TRACE(name);
    Archive7z a{readFile(d_ / name)};
    patchKeyPower(a, 30);
    Error e = readEverything(a.bytes, "pw");
    ASSERT_TRUE(e);
    // The limit's own text, not a verdict on the password.
    EXPECT_EQ(e.message(), "7z: key derivation of 2^30 rounds exceeds the limit of 2^24");
  }
}

}  // namespace
}  // namespace morwend::formats
