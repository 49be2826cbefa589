#include "formats/rar.h"

#include <fmt/format.h>
#include <openssl/evp.h>
#include <zlib.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <sstream>

#include <gtest/gtest.h>

#include "core/cursor.h"
#include "core/errors.h"
#include "core/extract.h"
#include "core/file.h"
#include "core/open.h"
#include "core/testutil.h"
#include "formats/helpers.h"
#include "formats/peertool.h"
#include "formats/rararchive.h"
#include "formats/rarcrypt.h"

namespace morwend::formats {
namespace {

namespace fs = std::filesystem;
using core::Error;

std::string fixture(const std::string& name) { return testing::fixturePath("formats", "rar/" + name); }

// ---- the expected listings ----

struct ExpMember {
  std::string name;
  char kind = 'F';  // F file, D folder, L link
  int64_t size = 0;
  uint32_t crc = 0;
  bool hasCRC = false;
  std::string blake;  // hex
  std::string mtime;  // RFC 3339, local wall clock for RAR 1.5-4 (no zone)
  std::string mode;   // "-rw-r--r--" or Windows attribute names
  std::string redir, target;
  bool encrypted = false;
  bool rar5 = false;
  bool dirFlag = false;  // RAR 5 file flag: a folder, whatever its redirection
};

std::vector<ExpMember> readExp(const std::string& path) {
  std::ifstream f(path);
  std::vector<ExpMember> out;
  std::string line;
  std::smatch m;
  while (std::getline(f, line)) {
    if (line.starts_with("FILE:") || line.starts_with("R5_FILE:")) {
      out.emplace_back();
      out.back().rar5 = line.starts_with("R5");
      if (std::regex_search(line, m, std::regex("is=(...)")))
        out.back().kind = m[1].str()[1] == 'D' ? 'D' : m[1].str()[2] == 'L' ? 'L' : 'F';
      continue;
    }
    if (out.empty()) continue;
    ExpMember& e = out.back();
    if (std::regex_search(line, m, std::regex("^  name=(.*)$"))) e.name = m[1];
    if (std::regex_search(line, m, std::regex(" mode=(\\S+)"))) e.mode = m[1];
    if (std::regex_search(line, m, std::regex(" dec=(\\d+)"))) e.size = std::stoll(m[1]);
    if (std::regex_search(line, m, std::regex("crc=0x([0-9a-f]+)"))) {
      e.crc = static_cast<uint32_t>(std::stoul(m[1], nullptr, 16));
      e.hasCRC = true;
    }
    if (std::regex_search(line, m, std::regex("blake2sp=([0-9a-f]+)"))) e.blake = m[1];
    if (std::regex_search(line, m, std::regex("^  mtime=(\\S+)"))) e.mtime = m[1];
    if (line.find("file_flags=") != std::string::npos && line.find("DIR") != std::string::npos) e.dirFlag = true;
    if (e.mtime.empty() && std::regex_search(line, m, std::regex("date_time=(\\S+) (\\S+)")))
      e.mtime = m[1].str() + "T" + m[2].str();
    if (std::regex_search(line, m, std::regex("redir: type=(\\S+) .*destination=(.*)$"))) {
      e.redir = m[1];
      e.target = m[2];
    }
    if (line.find("PASSWORD") != std::string::npos || line.find("algo=0:AES256") != std::string::npos)
      e.encrypted = true;
  }
  return out;
}

// The mode word a listing's mode text stands for.
uint32_t expMode(const ExpMember& e) {
  const std::string& s = e.mode;
  if (s.size() == 10 && (s[0] == '-' || s[0] == 'd' || s[0] == 'l')) {
    uint32_t m = 0;
    for (int i = 0; i < 9; i++)
      if (s[1 + i] != '-') m |= 1u << (8 - i);
    if (s[0] == 'd') m |= core::mode::Dir;
    if (s[0] == 'l') m |= core::mode::Symlink;
    return m;
  }
  bool dir = s.find("DIRECTORY") != std::string::npos;
  uint32_t m = dir ? (core::mode::Dir | 0777) : 0666;
  if (s.find("READONLY") != std::string::npos) m &= ~uint32_t(0222);
  return m;
}

struct Got {
  core::Entry e;
  std::vector<uint8_t> data;
  Error err;  // of opening or reading the data
};

// Lists an archive and reads every member's data inside the walk.
Error walkAll(const core::Input& in, std::vector<Got>& out, bool readData = true) {
  return readRar(in, [&](const core::Entry& e) -> Error {
    Got g;
    g.e = e;
    g.e.Open = nullptr;
    if (readData && e.Open && e.Type == core::EntryType::File) {
      auto r = e.Open();
      if (!r) {
        g.err = r.error();
      } else {
        auto d = core::readAll(**r);
        if (d)
          g.data = std::move(*d);
        else
          g.err = d.error();
      }
    }
    out.push_back(std::move(g));
    return {};
  });
}

core::Input pathInput(const std::string& path, const std::string& password = {}) {
  core::Input in;
  in.Path = path;
  in.Name = fs::path(path).filename();
  in.Opts.Password = password;
  return in;
}

core::Input streamInput(const std::string& path, const std::string& password = {}) {
  auto data = core::readFile(path);
  core::Options o;
  o.Password = password;
  return core::StreamInput(std::make_shared<core::BytesReader>(data ? *data : std::vector<uint8_t>{}), "x.rar", o);
}

uint32_t crcOf(const std::vector<uint8_t>& d) { return static_cast<uint32_t>(crc32_z(0, d.data(), d.size())); }

std::string hex(std::span<const uint8_t> d) {
  std::string s;
  for (uint8_t b : d) s += fmt::format("{:02x}", b);
  return s;
}

// ---- while the RAR 2.0 cipher is missing ----------------------------------------------
// Its members fail with this text and nothing else. Remove once the cipher is in.
bool cipherMissing(const Error& e) { return e && e.message() == "rar: RAR 2.0 encryption is not supported"; }
// -------------------------------------------------------------------------------------

std::vector<std::string> expFixtures() {
  std::vector<std::string> names;
  for (const auto& d : fs::directory_iterator(testing::fixturePath("formats", "rar"))) {
    std::string n = d.path().filename();
    if (!n.ends_with(".exp")) continue;
    std::ifstream f(d.path());
    std::stringstream ss;
    ss << f.rdbuf();
    if (ss.str().find("middle part of multi-vol") != std::string::npos) continue;
    names.push_back(n.substr(0, n.size() - 4));
  }
  std::sort(names.begin(), names.end());
  return names;
}

// Every fixture against its dump: names, sizes, times (RAR 1.5-4 times are local, so
// the zone is UTC here), modes, link targets and redirections; every member's data
// read and checked against the dump's CRC-32 or BLAKE2sp.
TEST(Rar, EveryFixtureMatchesItsDump) {
  core::testing::ZoneScope utc("UTC");
  auto names = expFixtures();
  ASSERT_GE(names.size(), 45u);
  for (const std::string& name : names) {
    SCOPED_TRACE(name);
    std::vector<ExpMember> want = readExp(fixture(name + ".exp"));
    std::vector<Got> got;
    Error err = walkAll(pathInput(fixture(name), "password"), got);
    EXPECT_FALSE(err) << err.message();
    // The dumps show one entry per name, the last one stored (older versions of a file
    // come first, RAR 1.5-4 ones named "NAME;N"); the listing has them all.
    auto base = [](const std::string& n) { return std::regex_replace(n, std::regex(";[0-9]+$"), ""); };
    for (size_t i = 0; i < got.size(); i++) {
      for (size_t j = i + 1; j < got.size(); j++) {
        if (base(got[j].e.Name) == base(got[i].e.Name)) {
          got.erase(got.begin() + static_cast<ptrdiff_t>(i--));
          break;
        }
      }
    }
    EXPECT_EQ(got.size(), want.size());
    if (err || got.size() != want.size()) continue;
    for (size_t i = 0; i < want.size(); i++) {
      const ExpMember& w = want[i];
      const Got& g = got[i];
      SCOPED_TRACE(w.name);
      std::string wname = w.name;
      if (wname.ends_with("/")) wname.pop_back();
      EXPECT_EQ(g.e.Name, wname);
      EXPECT_EQ(g.e.Method, w.encrypted ? "RAR (encrypted)" : "RAR");
      auto t = core::Time::parse(w.mtime.find('+') == std::string::npos ? w.mtime + "Z" : w.mtime);
      if (!w.mtime.empty()) {
        ASSERT_TRUE(t.has_value()) << w.mtime;
        EXPECT_EQ(g.e.ModTime, *t) << g.e.ModTime.rfc3339();
      }
      uint32_t mode = expMode(w);
      if (w.kind == 'D' || w.dirFlag) {
        EXPECT_EQ(g.e.Type, core::EntryType::Dir);
        EXPECT_EQ(g.e.Mode & (core::mode::Dir | 0777), mode | core::mode::Dir);
        continue;
      }
      if (!w.redir.empty()) {
        bool hard = w.redir == "HARD_LINK" || w.redir == "FILE_COPY";
        EXPECT_EQ(g.e.Type, hard ? core::EntryType::Hardlink : core::EntryType::Symlink);
        std::string target = w.target;
        std::replace(target.begin(), target.end(), '\\', '/');
        EXPECT_EQ(g.e.Link, target);
        EXPECT_EQ(g.e.Size, 0);
        continue;
      }
      EXPECT_EQ(g.e.Mode & (core::mode::Symlink | 0777), mode);
      EXPECT_EQ(g.e.Size, w.size);
      if (w.kind == 'L') {
        EXPECT_EQ(g.e.Type, core::EntryType::Symlink);
        EXPECT_EQ(crcOf(core::testing::bytes(g.e.Link)), w.crc);
        continue;
      }
      EXPECT_EQ(g.e.Type, core::EntryType::File);
      if (cipherMissing(g.err)) continue;
      ASSERT_FALSE(g.err) << g.err.message();
      EXPECT_EQ(static_cast<int64_t>(g.data.size()), w.size);
      if (w.hasCRC && !(w.encrypted && w.rar5)) {
        EXPECT_EQ(crcOf(g.data), w.crc);
      }
      if (!w.blake.empty() && !w.encrypted) {
        rar::Blake2sp b;
        b.update(g.data);
        EXPECT_EQ(hex(b.final()), w.blake);
      }
    }
  }
}

std::vector<uint8_t> load(const std::string& name) {
  auto d = core::readFile(fixture(name));
  EXPECT_TRUE(d.has_value()) << name;
  return d ? *d : std::vector<uint8_t>{};
}

std::string writeTemp(const core::testing::TempDir& dir, const std::string& name, const std::vector<uint8_t>& data) {
  std::string p = dir / name;
  EXPECT_FALSE(core::writeFile(p, data));
  return p;
}

// The first error of a walk that reads every member, with the names listed before it.
struct Outcome {
  std::vector<std::string> names;
  Error err;      // of the walk
  Error dataErr;  // the first member data failure
};
Outcome walkOutcome(const core::Input& in) {
  Outcome o;
  std::vector<Got> got;
  o.err = walkAll(in, got);
  for (const Got& g : got) {
    o.names.push_back(g.e.Name);
    if (g.err && !o.dataErr) o.dataErr = g.err;
  }
  return o;
}

// Password outcomes: no password where one is needed is ErrEncrypted; a wrong one is
// the wrong-password error, for encrypted headers when listing and for encrypted data
// when a member is opened.
TEST(Rar, PasswordOutcomes) {
  struct Case {
    std::string file;
    bool headers;  // the headers are encrypted
  };
  for (const Case& c : std::vector<Case>{{"rar5-hpsw.rar", true},
                                         {"rar3-comment-hpsw.rar", true},
                                         {"rar5-psw.rar", false},
                                         {"rar5-psw-blake.rar", false}}) {
    SCOPED_TRACE(c.file);
    Outcome none = walkOutcome(pathInput(fixture(c.file)));
    Outcome wrong = walkOutcome(pathInput(fixture(c.file), "wrong"));
    Outcome right = walkOutcome(pathInput(fixture(c.file), "password"));
    EXPECT_FALSE(right.err);
    EXPECT_FALSE(right.dataErr) << right.dataErr.message();
    if (c.headers) {
      EXPECT_TRUE(core::same(none.err, core::ErrEncrypted)) << none.err.message();
      EXPECT_TRUE(none.names.empty());
      EXPECT_TRUE(core::same(wrong.err, errWrongPassword)) << wrong.err.message();
    } else {
      EXPECT_FALSE(none.err);
      EXPECT_EQ(none.names, right.names);
      EXPECT_TRUE(core::same(none.dataErr, core::ErrEncrypted)) << none.dataErr.message();
      EXPECT_TRUE(core::same(wrong.dataErr, errWrongPassword)) << wrong.dataErr.message();
    }
  }
  // Encrypted RAR 3 data with plain headers lists without a password (its empty
  // members cannot show a wrong one: see Rar3DataWithoutCheckValue).
  Outcome psw3 = walkOutcome(pathInput(fixture("rar3-comment-psw.rar")));
  EXPECT_FALSE(psw3.err);
  EXPECT_EQ(psw3.names, (std::vector<std::string>{"file1.txt", "file2.txt"}));
}

// Rewrites bytes inside a RAR 5 archive and mends the CRC of the header they fall in.
void patchRar5(std::vector<uint8_t>& a, size_t at, std::span<const uint8_t> with) {
  std::copy(with.begin(), with.end(), a.begin() + static_cast<ptrdiff_t>(at));
  size_t p = 8;
  while (p + 5 < a.size()) {
    core::Cursor c(std::span<const uint8_t>(a).subspan(p + 4));
    uint64_t size = c.uvarint();
    size_t body = p + 4 + c.pos();
    core::Cursor h(std::span<const uint8_t>(a).subspan(body, size));
    h.uvarint();
    uint64_t flags = h.uvarint();
    if (flags & 1) h.uvarint();
    uint64_t data = (flags & 2) ? h.uvarint() : 0;
    size_t next = body + size + data;
    if (at >= p && at < body + size) {
      core::store32le(a.data() + p, static_cast<uint32_t>(crc32_z(0, a.data() + p + 4, body + size - p - 4)));
      return;
    }
    p = next;
  }
  ADD_FAILURE() << "offset outside every header";
}

size_t find(const std::vector<uint8_t>& a, const std::vector<uint8_t>& what) {
  auto it = std::search(a.begin(), a.end(), what.begin(), what.end());
  EXPECT_NE(it, a.end());
  return static_cast<size_t>(it - a.begin());
}

std::vector<uint8_t> unhex(std::string_view h) {
  std::vector<uint8_t> out;
  for (size_t i = 0; i + 1 < h.size(); i += 2)
    out.push_back(static_cast<uint8_t>(std::stoi(std::string(h.substr(i, 2)), nullptr, 16)));
  return out;
}

// A key derivation count above 2^24 is refused before any round is computed, and the
// text comes through the format's error mapping unchanged.
TEST(Rar, KeyDerivationCountIsBounded) {
  core::testing::TempDir dir;
  std::vector<uint8_t> a = load("rar5-psw.rar");
  // Both members share the salt; the count byte sits right before it.
  std::vector<uint8_t> salt = unhex("7e982cdd1ae21c36c7a391da8d088a68");
  size_t at = find(a, salt) - 1;
  ASSERT_EQ(a[at], 15);
  const uint8_t n30[] = {30};
  patchRar5(a, at, n30);
  std::vector<Got> got;
  Error err = walkAll(pathInput(writeTemp(dir, "kdf.rar", a), "password"), got);
  ASSERT_FALSE(err) << err.message();
  ASSERT_FALSE(got.empty());
  EXPECT_EQ(got[0].err.message(), "rar: key derivation count 2^30 exceeds the limit of 2^24");
  EXPECT_FALSE(core::is(got[0].err, errWrongPassword));
  // Up to the limit is derived.
  auto k = rar::rar5Keys("password", salt, 24);
  EXPECT_TRUE(k.has_value());
  EXPECT_FALSE(rar::rar5Keys("password", salt, 25).has_value());
}

// Volumes by path: a set opened at a later volume lists from its first; data runs
// across volumes; a missing volume is named; a stream cannot reach the next volume.
TEST(Rar, Volumes) {
  struct Set {
    std::vector<std::string> files;
    std::string later;
  };
  for (const Set& s :
       std::vector<Set>{{{"rar3-vols.part1.rar", "rar3-vols.part2.rar", "rar3-vols.part3.rar"}, "rar3-vols.part2.rar"},
                        {{"rar5-vols.part1.rar", "rar5-vols.part2.rar", "rar5-vols.part3.rar"}, "rar5-vols.part3.rar"},
                        {{"rar3-old.rar", "rar3-old.r00", "rar3-old.r01"}, "rar3-old.r01"}}) {
    SCOPED_TRACE(s.files[0]);
    std::vector<Got> first, later;
    ASSERT_FALSE(walkAll(pathInput(fixture(s.files[0])), first));
    ASSERT_FALSE(walkAll(pathInput(fixture(s.later)), later));
    ASSERT_EQ(first.size(), 2u);
    ASSERT_EQ(later.size(), 2u);
    for (size_t i = 0; i < 2; i++) {
      EXPECT_EQ(first[i].e.Name, later[i].e.Name);
      EXPECT_FALSE(first[i].err);
      EXPECT_EQ(first[i].data, later[i].data);
    }
    EXPECT_EQ(first[0].data.size(), 205000u);
    EXPECT_EQ(crcOf(first[0].data), 0x509ad74cu);

    // The last volume missing: the error names it.
    core::testing::TempDir dir;
    for (size_t i = 0; i + 1 < s.files.size(); i++) writeTemp(dir, s.files[i], load(s.files[i]));
    Outcome o = walkOutcome(pathInput(dir / s.files[0]));
    Error e = o.err ? o.err : o.dataErr;
    ASSERT_TRUE(e);
    EXPECT_NE(e.message().find(s.files.back()), std::string::npos) << e.message();

    // From a stream, continued data stops cleanly.
    Outcome st = walkOutcome(streamInput(fixture(s.files[0])));
    Error se = st.dataErr ? st.dataErr : st.err;
    ASSERT_TRUE(se);
    EXPECT_EQ(se.message(), "rar: next volume needed");
  }
}

TEST(Rar, VolumeNames) {
  EXPECT_EQ(rar::nextVolumeName("a/x.part1.rar", true), "a/x.part2.rar");
  EXPECT_EQ(rar::nextVolumeName("x.part09.rar", true), "x.part10.rar");
  EXPECT_EQ(rar::nextVolumeName("x.part99.rar", true), "x.part100.rar");
  EXPECT_EQ(rar::nextVolumeName("x.PART1.RAR", true), "x.PART2.RAR");
  EXPECT_EQ(rar::nextVolumeName("x.part1.rar", false), "x.part1.r00");
  EXPECT_EQ(rar::nextVolumeName("x.rar", true), "x.r00");
  EXPECT_EQ(rar::nextVolumeName("x.r00", false), "x.r01");
  EXPECT_EQ(rar::nextVolumeName("x.r99", false), "x.s00");
  EXPECT_EQ(rar::firstVolumeName("x.part002.rar"), "x.part001.rar");
  EXPECT_EQ(rar::firstVolumeName("x.r05"), "x.rar");
  EXPECT_EQ(rar::firstVolumeName("x.rar"), "x.rar");
}

// Self-extracting archives: the marker is found behind the program, by path and in a
// stream.
TEST(Rar, SelfExtractors) {
  struct Case {
    std::string sfx, plain;
  };
  for (const Case& c : std::vector<Case>{{"rar3-seektest.sfx", "seektest.rar"}, {"rar5-crc.sfx", "rar5-crc.rar"}}) {
    SCOPED_TRACE(c.sfx);
    std::vector<Got> want, byPath, byStream;
    ASSERT_FALSE(walkAll(pathInput(fixture(c.plain)), want));
    ASSERT_FALSE(walkAll(pathInput(fixture(c.sfx)), byPath));
    ASSERT_FALSE(walkAll(streamInput(fixture(c.sfx)), byStream));
    ASSERT_EQ(byPath.size(), want.size());
    ASSERT_EQ(byStream.size(), want.size());
    for (size_t i = 0; i < want.size(); i++) {
      EXPECT_EQ(byPath[i].e.Name, want[i].e.Name);
      EXPECT_EQ(byStream[i].e.Name, want[i].e.Name);
      EXPECT_EQ(byPath[i].data, want[i].data);
    }
  }
  // No marker within the first MiB: not a RAR archive.
  std::vector<uint8_t> far(1024 * 1024 + 100, 0);
  std::vector<uint8_t> a = load("rar5-crc.rar");
  far.insert(far.end(), a.begin(), a.end());
  core::testing::TempDir dir;
  std::vector<Got> got;
  Error e = walkAll(pathInput(writeTemp(dir, "far.rar", far)), got);
  ASSERT_TRUE(e);
  EXPECT_EQ(e.message(), "rar: no RAR marker in the first MiB");
}

// A solid stream's members are all decoded, the ones the callback skips too.
TEST(Rar, SolidMembersAfterASkippedOne) {
  for (const char* name : {"rar3-solid.rar", "rar5-solid.rar", "rar5-solid-qo.rar", "unicode.rar"}) {
    SCOPED_TRACE(name);
    std::vector<ExpMember> want = readExp(fixture(std::string(name) + ".exp"));
    size_t i = 0;
    Error err = readRar(pathInput(fixture(name)), [&](const core::Entry& e) -> Error {
      size_t k = i++;
      if (k == 0) return {};
      auto r = e.Open();
      if (!r) {
        ADD_FAILURE() << r.error().message();
        return {};
      }
      auto d = core::readAll(**r);
      if (!d) {
        ADD_FAILURE() << d.error().message();
        return {};
      }
      EXPECT_EQ(crcOf(*d), want[k].crc);
      return {};
    });
    EXPECT_FALSE(err) << err.message();
    EXPECT_EQ(i, want.size());
  }
}

// Older versions of a file (RAR 5's file-version record, RAR 1.5-4's ";N" names) are
// members of their own named "NAME;N"; the current one keeps the plain name, so each
// version is listed, read and extracted apart.
class RarVersions : public testing::WithFormats {};

TEST_F(RarVersions, EachVersionIsAMemberOfItsOwn) {
  const std::vector<std::string> names{"versioned.txt;1", "versioned.txt;2", "versioned.txt"};
  for (const char* name : {"rar5-versions.rar", "rar3-versions.rar"}) {
    SCOPED_TRACE(name);
    std::vector<Got> got;
    ASSERT_FALSE(walkAll(pathInput(fixture(name)), got));
    ASSERT_EQ(got.size(), names.size());
    for (size_t i = 0; i < names.size(); i++) {
      EXPECT_EQ(got[i].e.Name, names[i]);
      EXPECT_FALSE(got[i].err) << got[i].err.message();
      EXPECT_EQ(std::string(got[i].data.begin(), got[i].data.end()), std::to_string(i + 1) + "\n");
    }
    core::testing::TempDir dest;
    auto o = core::Open(fixture(name));
    ASSERT_TRUE(o) << o.error().message();
    auto x = core::Extract(*o, dest.path(), {});
    (void)o->Close();
    ASSERT_FALSE(x.Err) << x.Err.message();
    for (size_t i = 0; i < names.size(); i++)
      EXPECT_EQ(core::testing::slurp(dest / names[i]), std::to_string(i + 1) + "\n") << names[i];
  }
}

// A one-member RAR 5 archive, stored, with the file header's extra area given.
std::vector<uint8_t> rar5With(std::span<const uint8_t> extra, const std::string& data = "data\n") {
  auto vint = [](std::vector<uint8_t>& b, uint64_t v) {
    do {
      b.push_back(static_cast<uint8_t>((v & 0x7F) | (v > 0x7F ? 0x80 : 0)));
      v >>= 7;
    } while (v);
  };
  std::vector<uint8_t> out{'R', 'a', 'r', '!', 0x1A, 0x07, 0x01, 0x00};
  auto header = [&](const std::vector<uint8_t>& body) {
    std::vector<uint8_t> sized;
    vint(sized, body.size());
    sized.insert(sized.end(), body.begin(), body.end());
    uint8_t crc[4];
    core::store32le(crc, static_cast<uint32_t>(crc32_z(0, sized.data(), sized.size())));
    out.insert(out.end(), crc, crc + 4);
    out.insert(out.end(), sized.begin(), sized.end());
  };
  header({1, 0, 0});  // main header: no flags
  std::vector<uint8_t> f;
  vint(f, 2);                                // file header
  vint(f, extra.empty() ? 0x0002 : 0x0003);  // data area, extra area
  if (!extra.empty()) vint(f, extra.size());
  vint(f, data.size());
  vint(f, 0x0004);       // CRC present
  vint(f, data.size());  // unpacked size
  vint(f, 0x20);         // attributes
  uint8_t crc[4];
  core::store32le(crc, static_cast<uint32_t>(crc32_z(0, reinterpret_cast<const uint8_t*>(data.data()), data.size())));
  f.insert(f.end(), crc, crc + 4);
  vint(f, 0);  // stored
  vint(f, 0);  // Windows
  vint(f, 5);
  for (char c : std::string("a.txt")) f.push_back(static_cast<uint8_t>(c));
  f.insert(f.end(), extra.begin(), extra.end());
  header(f);
  out.insert(out.end(), data.begin(), data.end());
  header({5, 0, 0});  // end of archive
  return out;
}

// Extra records are skipped by their size whatever their type says: types this reader
// doesn't know, known ones it has no use for, and records longer than their fields.
TEST(Rar, UnknownExtraRecordsArePassedOver) {
  struct Case {
    const char* what;
    std::string extra;  // hex
    std::string name;
  } cases[] = {
      {"an unknown type", "0409aabbcc", "a.txt"},
      {"an unknown type of several vint bytes", "05ff7f010203", "a.txt"},
      {"an empty unknown record", "0108", "a.txt"},
      {"Unix owner and a service-data type", "0606030161016207070102030405ff", "a.txt"},
      {"a version record with trailing bytes", "0504000300ff", "a.txt;3"},
      {"unknown records around a version", "0309aabb03040007020a00", "a.txt;7"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<uint8_t> a = rar5With(unhex(c.extra));
    std::vector<Got> got;
    Error err = walkAll(core::StreamInput(std::make_shared<core::BytesReader>(a), "x.rar", {}), got);
    ASSERT_FALSE(err) << err.message();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].e.Name, c.name);
    EXPECT_FALSE(got[0].err) << got[0].err.message();
    EXPECT_EQ(std::string(got[0].data.begin(), got[0].data.end()), "data\n");
  }
  // An encryption record alone, with and without a check value, and next to an unknown
  // record: the member lists as encrypted.
  const std::string crypt = "0100000f" + std::string(64, '7');  // type, version, flags, rounds, salt, IV
  for (const std::string& extra :
       {"24" + crypt, "30" + crypt.substr(0, 4) + "01" + crypt.substr(6) + std::string(24, '5'),
        "24" + crypt + "0309aabb"}) {
    SCOPED_TRACE(extra);
    std::vector<uint8_t> a = rar5With(unhex(extra), "0123456789abcdef");
    for (const char* pw : {"", "password"}) {
      core::Options o;
      o.Password = pw;
      std::vector<Got> got;
      Error err = walkAll(core::StreamInput(std::make_shared<core::BytesReader>(a), "x.rar", o), got, false);
      ASSERT_FALSE(err) << err.message();
      ASSERT_EQ(got.size(), 1u);
      EXPECT_EQ(got[0].e.Name, "a.txt");
      EXPECT_EQ(got[0].e.Method, "RAR (encrypted)");
    }
  }
}

// A RAR 5 archive whose end block is missing or cut short: the whole members before it
// list and read, and the cut is told as a warning, whatever records the file header
// carries. A cut anywhere before the end block stays an error.
TEST(Rar, CutEndBlockIsAWarning) {
  const std::string crypt = "0100000f" + std::string(64, '7');
  struct Case {
    const char* what;
    std::string extra;  // hex
    bool encrypted;
  } cases[] = {
      {"no extra area", "", false},
      {"an unknown record", "0409aabbcc", false},
      {"an encryption record alone", "24" + crypt, true},
  };
  const std::string warning = "rar: the archive is cut short after its last whole member";
  for (const auto& c : cases) {
    std::vector<uint8_t> whole = rar5With(unhex(c.extra), "0123456789abcdef");
    const size_t endBlock = 8;  // CRC, size, type, flags, end flags
    for (size_t cut = 0; cut <= endBlock + 1; cut++) {
      SCOPED_TRACE(fmt::format("{}, {} bytes cut", c.what, cut));
      std::vector<uint8_t> a(whole.begin(), whole.end() - static_cast<ptrdiff_t>(cut));
      for (bool stream : {true, false}) {
        core::testing::TempDir dir;
        core::Options o;
        std::vector<std::string> warned;
        o.Warn = [&warned](const Error& e) { warned.push_back(e.message()); };
        core::Input in = stream ? core::StreamInput(std::make_shared<core::BytesReader>(a), "x.rar", o)
                                : pathInput(writeTemp(dir, "x.rar", a));
        in.Opts = o;
        std::vector<Got> got;
        Error err = walkAll(in, got);
        if (cut > endBlock) {
          // Into the member's data: an error.
          EXPECT_TRUE(err || (!got.empty() && got[0].err)) << "a cut into the data went unnoticed";
          continue;
        }
        ASSERT_FALSE(err) << err.message();
        ASSERT_EQ(got.size(), 1u);
        EXPECT_EQ(got[0].e.Name, "a.txt");
        if (c.encrypted) {
          EXPECT_TRUE(core::is(got[0].err, core::ErrEncrypted)) << got[0].err.message();
        } else {
          EXPECT_FALSE(got[0].err) << got[0].err.message();
          EXPECT_EQ(std::string(got[0].data.begin(), got[0].data.end()), "0123456789abcdef");
        }
        EXPECT_EQ(warned, cut == 0 ? std::vector<std::string>{} : std::vector<std::string>{warning});
      }
    }
  }
}

// The callback's error ends the walk unchanged.
TEST(Rar, CallbackErrorsComeBackUnchanged) {
  size_t n = 0;
  Error err = readRar(pathInput(fixture("rar3-subdirs.rar")), [&](const core::Entry&) -> Error {
    n++;
    return core::ErrStopWalk;
  });
  EXPECT_TRUE(core::same(err, core::ErrStopWalk));
  EXPECT_EQ(n, 1u);
}

TEST(Rar, OldAndUnknownArchives) {
  core::testing::TempDir dir;
  std::vector<Got> got;
  Error e = walkAll(pathInput(writeTemp(dir, "old.rar", core::testing::bytes("RE~^\x01\x02\x03\x04 rest"))), got);
  EXPECT_EQ(e.message(), "rar: RAR 1.4 archives are not supported");
  // RAR 1.5 encryption: a RAR 1.5 member with its password flag set.
  std::vector<uint8_t> a = load("rar15-comment.rar");
  // The first file header follows the 7-byte marker and the main header.
  size_t mainSize = a[7 + 5] | a[7 + 6] << 8;
  size_t fh = 7 + mainSize;
  ASSERT_EQ(a[fh + 2], 0x74);
  a[fh + 3] |= 0x04;
  size_t size = a[fh + 5] | a[fh + 6] << 8;
  uint32_t crc = static_cast<uint32_t>(crc32_z(0, a.data() + fh + 2, size - 2));
  a[fh] = static_cast<uint8_t>(crc);
  a[fh + 1] = static_cast<uint8_t>(crc >> 8);
  Outcome o = walkOutcome(pathInput(writeTemp(dir, "enc15.rar", a), "password"));
  // The header's CRC may cover only its first part in this old archive; either way the
  // member is refused as encrypted with the old cipher.
  ASSERT_FALSE(o.err) << o.err.message();
  EXPECT_EQ(o.dataErr.message(), "rar: RAR 1.5 encryption is not supported");
}

// Damaged archives: every cut and every flipped header byte ends in an error or a
// clean listing, never a crash, and quickly.
TEST(Rar, DamagedArchivesGiveErrors) {
  for (const char* name : {"rar5-psw.rar", "rar3-comment-hpsw.rar", "rar3-subdirs.rar", "rar5-hpsw.rar",
                           "rar5-blake.rar", "rar15-comment.rar", "rar3-symlink-unix.rar"}) {
    SCOPED_TRACE(name);
    std::vector<uint8_t> a = load(name);
    std::vector<Got> full;
    ASSERT_FALSE(walkAll(pathInput(fixture(name), "password"), full));
    // Opening an encrypted archive derives its key again each time: fewer cuts there.
    bool slow = std::string(name).find("psw") != std::string::npos;
    for (size_t cut = 0; cut < a.size(); cut += slow ? 11 : 1) {
      std::vector<uint8_t> b(a.begin(), a.begin() + static_cast<ptrdiff_t>(cut));
      std::vector<Got> got;
      core::Options o;
      o.Password = "password";
      bool warned = false;
      o.Warn = [&warned](const Error&) { warned = true; };
      Error e = walkAll(core::StreamInput(std::make_shared<core::BytesReader>(b), "x.rar", o), got);
      // A RAR 5 end block cut short is told as a warning.
      bool anyErr = static_cast<bool>(e) || warned;
      for (const Got& g : got) anyErr |= static_cast<bool>(g.err);
      // A cut must show, except where a RAR 1.5-4 archive may end without an end block:
      // between blocks, the listing then a prefix of the whole.
      if (anyErr) continue;
      bool rar5 = a[6] == 1;
      bool prefix = got.size() <= full.size();
      for (size_t k = 0; k < got.size() && k < full.size(); k++) prefix &= got[k].e.Name == full[k].e.Name;
      if (rar5 || !prefix) ADD_FAILURE() << "cut at " << cut << " went unnoticed";
    }
    for (size_t i = 0; i < std::min<size_t>(a.size(), slow ? 40 : 200); i++) {
      std::vector<uint8_t> b = a;
      b[i] ^= 0x55;
      std::vector<Got> got;
      core::Options o;
      o.Password = "password";
      (void)walkAll(core::StreamInput(std::make_shared<core::BytesReader>(b), "x.rar", o), got);
    }
  }
}

// A forged dictionary in a solid archive is refused before any window is allocated; a
// header claiming more than 2 MiB is refused before it is read.
TEST(Rar, HugeDictionariesAndHeaders) {
  core::testing::TempDir dir;
  std::vector<uint8_t> a = load("rar5-solid.rar");
  // The first file header: its compression information is the vint before the host OS
  // and name; rewrite the dictionary bits to 4 GiB (15).
  size_t name = find(a, core::testing::bytes("stest1.txt"));
  size_t comp = name - 4;  // compression info (2 bytes here), host OS, name length
  core::Cursor c(std::span<const uint8_t>(a).subspan(comp, 2));
  uint64_t info = c.uvarint();
  ASSERT_EQ((info >> 10) & 0x1F, 3u);
  info = (info & ~uint64_t(0x7C00)) | (uint64_t(15) << 10);
  std::vector<uint8_t> v;
  core::putUvarint(v, info);
  ASSERT_EQ(v.size(), 2u);
  patchRar5(a, comp, v);
  Outcome o = walkOutcome(pathInput(writeTemp(dir, "dict.rar", a)));
  ASSERT_FALSE(o.err) << o.err.message();
  EXPECT_EQ(o.dataErr.message(), "rar: dictionary of 4096 MiB exceeds the limit of 1024 MiB");

  std::vector<uint8_t> h = load("rar5-crc.rar");
  // The main header's size field, made a 3-byte vint of 3 MiB.
  std::vector<uint8_t> big(h.begin(), h.begin() + 12);
  core::putUvarint(big, 3u << 20);
  big.resize(64, 0);
  Outcome ho = walkOutcome(pathInput(writeTemp(dir, "head.rar", big)));
  EXPECT_EQ(ho.err.message(), "rar: header larger than 2 MiB");
}

// A RAR 5 FILETIME may hold any 64-bit value: the ends of the range and the Unix epoch
// come out as those instants.
TEST(Rar, FiletimeAcrossItsRange) {
  struct Case {
    uint64_t filetime;
    int64_t sec;
    int32_t nsec;
  };
  core::testing::TempDir dir;
  const std::vector<uint8_t> a = load("rar5-crc.rar");
  // The first member's times record: size 10, type 3, flags "FILETIME modification time".
  const size_t at = find(a, {0x0a, 0x03, 0x02}) + 3;
  for (const Case& c : std::vector<Case>{{0, -11644473600, 0},
                                         {116444736000000000, 0, 0},
                                         {0x8000000000000000, 922337203685 - 11644473600, 477580800},
                                         {~uint64_t(0), 1844674407370 - 11644473600, 955161500}}) {
    SCOPED_TRACE(c.filetime);
    std::vector<uint8_t> b = a;
    std::vector<uint8_t> ft;
    core::putLE(ft, c.filetime, 8);
    patchRar5(b, at, ft);
    std::vector<Got> got;
    ASSERT_FALSE(walkAll(pathInput(writeTemp(dir, "ft.rar", b)), got, false));
    ASSERT_FALSE(got.empty());
    EXPECT_EQ(got[0].e.ModTime.sec, c.sec);
    EXPECT_EQ(got[0].e.ModTime.nsec, c.nsec);
  }
}

// A RAR 1.5-4 packed size with its 64-bit extension may exceed the signed range; the
// member's data then runs into the end of the archive and nothing else.
TEST(Rar, PackedSizeBeyondTheSignedRange) {
  core::testing::TempDir dir;
  const std::vector<uint8_t> a = load("rar3-readonly-win.rar");
  // The first file header, given the high size fields (flag 0x0100) after its fixed part.
  size_t fh = 7 + (a[7 + 5] | a[7 + 6] << 8);
  ASSERT_EQ(a[fh + 2], 0x74);
  for (uint32_t high : {0x80000000u, 0xFFFFFFFFu, 0x7FFFFFFFu}) {
    SCOPED_TRACE(high);
    std::vector<uint8_t> b = a;
    std::vector<uint8_t> sizes;
    core::putLE(sizes, high, 4);
    core::putLE(sizes, 0, 4);
    b.insert(b.begin() + static_cast<ptrdiff_t>(fh + 32), sizes.begin(), sizes.end());
    uint16_t flags = static_cast<uint16_t>((b[fh + 3] | b[fh + 4] << 8) | 0x0100);
    size_t size = (b[fh + 5] | b[fh + 6] << 8) + 8;
    b[fh + 3] = static_cast<uint8_t>(flags);
    b[fh + 4] = static_cast<uint8_t>(flags >> 8);
    b[fh + 5] = static_cast<uint8_t>(size);
    b[fh + 6] = static_cast<uint8_t>(size >> 8);
    uint32_t crc = static_cast<uint32_t>(crc32_z(0, b.data() + fh + 2, size - 2));
    b[fh] = static_cast<uint8_t>(crc);
    b[fh + 1] = static_cast<uint8_t>(crc >> 8);
    // Bytes after the member: a reader that lost the size's bound would copy them too.
    b.resize(b.size() + 100000, 0x5A);
    Outcome o = walkOutcome(pathInput(writeTemp(dir, "packed.rar", b)));
    Error e = o.dataErr ? o.dataErr : o.err;
    ASSERT_TRUE(e);
    EXPECT_EQ(e.message(), "rar: archive ends early");
  }
}

// A RAR 3 archive made here: one stored member encrypted with AES-128 under the key of
// `password`, which carries no check value.
std::vector<uint8_t> rar3Encrypted(const std::string& password, const std::vector<uint8_t>& data) {
  auto block = [](uint8_t type, uint16_t flags, std::vector<uint8_t> body) {
    std::vector<uint8_t> h = {0, 0, type};
    core::putLE(h, flags, 2);
    core::putLE(h, 7 + body.size(), 2);
    h.insert(h.end(), body.begin(), body.end());
    uint32_t crc = static_cast<uint32_t>(crc32_z(0, h.data() + 2, h.size() - 2));
    h[0] = static_cast<uint8_t>(crc);
    h[1] = static_cast<uint8_t>(crc >> 8);
    return h;
  };
  std::vector<uint8_t> salt = {1, 2, 3, 4, 5, 6, 7, 8};
  rar::Rar3Key k = rar::rar3Key(password, salt);
  std::vector<uint8_t> plain = data;
  plain.resize((plain.size() + 15) / 16 * 16, 0);
  std::vector<uint8_t> enc(plain.size());
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  int n = 0;
  EVP_EncryptInit_ex(ctx, EVP_aes_128_cbc(), nullptr, k.Key.data(), k.IV.data());
  EVP_CIPHER_CTX_set_padding(ctx, 0);
  EVP_EncryptUpdate(ctx, enc.data(), &n, plain.data(), static_cast<int>(plain.size()));
  EVP_CIPHER_CTX_free(ctx);

  std::vector<uint8_t> a = {'R', 'a', 'r', '!', 0x1A, 0x07, 0x00};
  auto main = block(0x73, 0, std::vector<uint8_t>(6, 0));
  a.insert(a.end(), main.begin(), main.end());
  std::string name = "secret.txt";
  std::vector<uint8_t> f;
  core::putLE(f, enc.size(), 4);
  core::putLE(f, data.size(), 4);
  f.push_back(3);  // Unix
  core::putLE(f, crcOf(data), 4);
  core::putLE(f, 0x5A6B0000, 4);  // some MS-DOS time
  f.push_back(29);
  f.push_back(0x30);  // stored
  core::putLE(f, name.size(), 2);
  core::putLE(f, 0100644, 4);
  f.insert(f.end(), name.begin(), name.end());
  f.insert(f.end(), salt.begin(), salt.end());
  auto file = block(0x74, 0x8000 | 0x0400 | 0x0004, f);
  a.insert(a.end(), file.begin(), file.end());
  a.insert(a.end(), enc.begin(), enc.end());
  auto endb = block(0x7b, 0x4000, {});
  a.insert(a.end(), endb.begin(), endb.end());
  return a;
}

// RAR 3 data has no check value: the right password gives the data, a wrong one a CRC
// mismatch that names both causes. (The key derivation itself is checked by the real
// archive with encrypted RAR 3 headers in the fixture table.)
TEST(Rar, Rar3DataWithoutCheckValue) {
  core::testing::TempDir dir;
  std::vector<uint8_t> data = core::testing::bytes("the quick brown fox jumps over the lazy dog, twice over");
  std::string path = writeTemp(dir, "aes3.rar", rar3Encrypted("password", data));
  std::vector<Got> got;
  ASSERT_FALSE(walkAll(pathInput(path, "password"), got));
  ASSERT_EQ(got.size(), 1u);
  EXPECT_FALSE(got[0].err) << got[0].err.message();
  EXPECT_EQ(got[0].data, data);
  EXPECT_EQ(got[0].e.Method, "RAR (encrypted)");

  Outcome wrong = walkOutcome(pathInput(path, "wrong"));
  EXPECT_EQ(wrong.dataErr.message(), "CRC mismatch (wrong password or corrupt data)");
  EXPECT_TRUE(core::is(wrong.dataErr, errCRCMismatch));
  Outcome none = walkOutcome(pathInput(path));
  EXPECT_TRUE(core::same(none.dataErr, core::ErrEncrypted));
}

// Data that does not match its checksum fails at the member's end: CRC-32, BLAKE2sp, and
// both through the hash key of an encrypted RAR 5 member.
TEST(Rar, ChecksumsAtEachMembersEnd) {
  core::testing::TempDir dir;
  for (const char* name : {"rar5-crc.rar", "rar5-blake.rar", "rar5-psw.rar", "rar5-psw-blake.rar"}) {
    SCOPED_TRACE(name);
    std::vector<uint8_t> a = load(name);
    std::vector<Got> full;
    ASSERT_FALSE(walkAll(pathInput(fixture(name), "password"), full));
    // The last member is stored and its data ends right before the 8-byte end header;
    // change its last byte.
    a[a.size() - 8 - 1] ^= 0x20;
    Outcome o = walkOutcome(pathInput(writeTemp(dir, std::string("bad-") + name, a), "password"));
    ASSERT_FALSE(o.err) << o.err.message();
    ASSERT_TRUE(o.dataErr);
    EXPECT_TRUE(core::same(o.dataErr, errCRCMismatch)) << o.dataErr.message();
  }
}

}  // namespace
}  // namespace morwend::formats
