// The session chain over whole archives from the test builder: loading, versions, the footer
// scan, and damage of every kind.
#include <gtest/gtest.h>

#include <unistd.h>

#include <map>
#include <set>

#include "core/errors.h"
#include "core/file.h"
#include "core/testutil.h"
#include "mwarchive/index.h"
#include "mwarchive/reader.h"
#include "mwarchive/testbuild.h"

namespace morwend::mwarchive {
namespace {

using testing::Builder;
using testing::content;
using testing::File;

core::Input inputOf(const Bytes& b, std::string password = "") {
  core::Input in;
  in.ReaderAt = std::make_shared<core::BytesReader>(b);
  in.Size = static_cast<int64_t>(b.size());
  in.Opts.Password = std::move(password);
  return in;
}

struct Listing {
  core::Error err;                          // of the walk
  std::map<std::string, std::string> data;  // files read whole
  std::map<std::string, std::string> fail;  // files whose reading failed
  std::vector<std::string> warnings;        // what the reader passed over, as it said
};

std::string buildPasswordFor(uint8_t flags) { return flags & flagEncrypted ? testing::buildPassword : ""; }

// Every offset of a plain archive; every 13th of an encrypted one, whose password check
// costs a key derivation per try.
size_t stride(uint8_t flags) { return flags & flagEncrypted ? 13 : 1; }

Listing readAll(core::Input in) {
  Listing l;
  in.Opts.Warn = [&l](const core::Error& w) { l.warnings.push_back(w.message()); };
  l.err = readMorwend(in, [&](const core::Entry& e) -> core::Error {
    if (!e.Open) {
      l.data[e.Name] = "";
      return {};
    }
    auto r = e.Open();
    if (!r) {
      l.fail[e.Name] = r.error().message();
      return {};
    }
    auto all = core::readAll(**r);
    if (all)
      l.data[e.Name] = std::string(all->begin(), all->end());
    else
      l.fail[e.Name] = all.error().message();
    return {};
  });
  return l;
}

std::map<std::string, std::string> contents(const std::vector<File>& fs) {
  std::map<std::string, std::string> m;
  for (const auto& f : fs) m[f.name] = f.data;
  return m;
}

// Three sessions: the second repeats part of the first (deduplicated, so its runs point back),
// the third adds and drops files.
struct Three {
  std::vector<std::vector<File>> files;
  Builder b;
  explicit Three(uint8_t flags) : b(flags, 400, 1024) {
    files.push_back({{"a.txt", content(1, 1700)}, {"b.txt", content(2, 800)}, {"dir", "", core::EntryType::Dir}});
    files.push_back({{"a.txt", content(1, 1700)}, {"c.txt", content(2, 800) + content(3, 500)}});
    files.push_back({{"c.txt", content(2, 800) + content(3, 500)}, {"d.txt", content(4, 1000)}, {"e", ""}});
    for (size_t i = 0; i < 3; i++) b.session(files[i], flags & flagBackup ? 0 : (i ? 1 : 0));
  }
};

TEST(Session, SingleSessionArchive) {
  Builder b;
  b.session({{"x", content(9, 3000)}}, 0, "first", 1700000000123456789);
  auto in = inputOf(b.file);
  auto a = openV3(in);
  ASSERT_TRUE(a) << a.error().message();
  ASSERT_EQ(a->sessions.size(), 1u);
  EXPECT_EQ(a->sessions[0].prevEnd, 0);
  EXPECT_EQ(a->sessions[0].num, 1);
  EXPECT_EQ(a->sessions[0].added, static_cast<int64_t>(b.file.size()));
  EXPECT_EQ(a->end, static_cast<int64_t>(b.file.size()));
  EXPECT_EQ(a->sessions[0].entries[0].stored, 3000);
  auto v = versionsMorwend(in);
  ASSERT_TRUE(v);
  ASSERT_EQ(v->size(), 1u);
  EXPECT_EQ((*v)[0].Num, 1);
  EXPECT_EQ((*v)[0].Added, static_cast<int64_t>(b.file.size()));
  EXPECT_EQ((*v)[0].Files, 1);
  EXPECT_EQ((*v)[0].Size, 3000);
  EXPECT_EQ((*v)[0].Note, "first");
  EXPECT_EQ((*v)[0].Time.unixNano(), 1700000000123456789);
  EXPECT_FALSE((*v)[0].Backup);
}

TEST(Session, VersionsOfPlainAndBackupArchives) {
  // Not a backup: appended sessions start new histories, only the newest is visible.
  Three plain(0);
  auto in = inputOf(plain.b.file);
  auto v = versionsMorwend(in);
  ASSERT_TRUE(v) << v.error().message();
  ASSERT_EQ(v->size(), 1u);
  EXPECT_EQ((*v)[0].Num, 3);
  in.Opts.Version = 2;
  auto l = readAll(in);
  EXPECT_EQ(l.err.message(), "this archive has no version 2");
  in.Opts.Version = 3;
  EXPECT_EQ(readAll(in).data, contents(plain.files[2]));

  // A backup keeps every session visible.
  Three backup(flagBackup);
  auto bin = inputOf(backup.b.file);
  auto bv = versionsMorwend(bin);
  ASSERT_TRUE(bv) << bv.error().message();
  ASSERT_EQ(bv->size(), 3u);
  for (int i = 0; i < 3; i++) {
    EXPECT_EQ((*bv)[i].Num, i + 1);
    EXPECT_TRUE((*bv)[i].Backup);
    bin.Opts.Version = i + 1;
    auto bl = readAll(bin);
    EXPECT_FALSE(bl.err) << bl.err.message();
    EXPECT_EQ(bl.data, contents(backup.files[static_cast<size_t>(i)])) << i;
  }
  bin.Opts.Version = 0;
  EXPECT_EQ(readAll(bin).data, contents(backup.files[2]));
  bin.Opts.Version = 4;
  EXPECT_EQ(readAll(bin).err.message(), "this archive has no version 4");

  // Added sums to the file: the first session's includes the header.
  auto a = openV3(bin);
  int64_t sum = 0;
  for (const auto& s : a->sessions) sum += s.added;
  EXPECT_EQ(sum, static_cast<int64_t>(backup.b.file.size()));
}

TEST(Session, NegativeDeltaRunsSurviveTheRoundTrip) {
  Builder b(flagBackup, 1000);
  std::string x = content(5, 3000), y = content(6, 1000);
  b.session({{"x", x}});
  // Chunk 3 (new), then chunks 0..2 again: the second run points back.
  auto& s = b.session({{"yx", y + x}});
  EXPECT_EQ(s.entries[0].runs, (std::vector<run>{{3, 1}, {0, 3}}));
  auto in = inputOf(b.file);
  in.Opts.Version = 2;
  auto l = readAll(in);
  EXPECT_EQ(l.data["yx"], y + x);
}

TEST(Session, TruncatedAppendAndGarbage) {
  Three t(flagBackup);
  const Bytes& f = t.b.file;
  // Cut inside the second session's blocks: the scan finds the first session's footer.
  Bytes cut(f.begin(), f.begin() + t.b.sessions[0].end + 20);
  auto v = versionsMorwend(inputOf(cut));
  ASSERT_TRUE(v) << v.error().message();
  ASSERT_EQ(v->size(), 1u);
  EXPECT_EQ(readAll(inputOf(cut)).data, contents(t.files[0]));

  Bytes more = f;
  more.insert(more.end(), 10, 0x5a);
  auto a = openV3(inputOf(more));
  ASSERT_TRUE(a) << a.error().message();
  EXPECT_EQ(a->end, static_cast<int64_t>(f.size()));
  EXPECT_EQ(a->sessions.size(), 3u);
  EXPECT_EQ(readAll(inputOf(more)).warnings, std::vector<std::string>{unreadTailMessage(10)});
  EXPECT_TRUE(readAll(inputOf(f)).warnings.empty());
}

// The newest of two or three versions damaged by bytes put in or changed at several points
// of its blocks, index or footer: the versions before it read whole, and the reader says
// that the rest can't be read, whichever version is asked for.
TEST(Session, DamagedLastVersionIsNamed) {
  for (uint8_t flags : {uint8_t(flagBackup), uint8_t(0), uint8_t(flagBackup | flagEncrypted)}) {
    for (size_t versions : {2u, 3u}) {
      Three t(flags);
      const Bytes& whole = t.b.file;
      const int64_t lastStart = t.b.sessions[versions - 2].end, lastEnd = t.b.sessions[versions - 1].end;
      const Bytes f(whole.begin(), whole.begin() + lastEnd);
      const int64_t index = t.b.indexOffs[versions - 1];
      // Bytes put in anywhere shift what the footer points at; a changed byte must hit the
      // index or the footer, as one in the blocks only fails the members that use it.
      const std::pair<int64_t, bool> cases[] = {
          {lastStart, true},   {lastStart + 5, true}, {(lastStart + index) / 2, true},   {index + 1, true},
          {lastEnd - 4, true}, {index + 1, false},    {lastEnd - footerSize + 2, false}, {lastEnd - 4, false}};
      for (auto [at, insert] : cases) {
        SCOPED_TRACE(::testing::Message() << int(flags) << " " << versions << " at " << at << (insert ? " +" : " ^"));
        Bytes d = f;
        if (insert)
          d.insert(d.begin() + at, {0x11, 0x22, 0x33});
        else
          d[static_cast<size_t>(at)] ^= 0x40;
        auto in = inputOf(d, buildPasswordFor(flags));
        auto l = readAll(in);
        ASSERT_FALSE(l.err) << l.err.message();
        EXPECT_EQ(l.data, contents(t.files[versions - 2]));
        EXPECT_EQ(l.warnings, std::vector<std::string>{unreadTailMessage(static_cast<int64_t>(d.size()) - lastStart)});
        if (flags & flagBackup && versions == 3) {
          in.Opts.Version = 1;
          l = readAll(in);
          EXPECT_EQ(l.data, contents(t.files[0]));
          EXPECT_EQ(l.warnings.size(), 1u);
        }
      }
    }
  }
}

// Truncation at every offset of a three-session archive: an earlier session, or one of the
// listed messages. Never a crash.
TEST(Session, TruncationAtEveryOffset) {
  for (uint8_t flags : {uint8_t(flagBackup), uint8_t(flagBackup | flagEncrypted)}) {
    Three t(flags);
    const Bytes& f = t.b.file;
    for (size_t n = 0; n < f.size(); n += stride(flags)) {
      Bytes cut(f.begin(), f.begin() + static_cast<ptrdiff_t>(n));
      auto in = inputOf(cut, buildPasswordFor(flags));
      auto l = readAll(in);
      int whole = 0;
      for (size_t i = 0; i < 3; i++)
        if (n >= static_cast<size_t>(t.b.sessions[i].end)) whole = static_cast<int>(i) + 1;
      if (whole == 0) {
        ASSERT_TRUE(l.err) << n;
        std::string m = l.err.message();
        EXPECT_TRUE(m == errNoIndex.message() || m == errTruncated.message() || m == errNotMorwend.message() ||
                    m.starts_with("morwend: not a version 3") || m.starts_with("morwend: corrupt"))
            << n << ": " << m;
      } else {
        ASSERT_FALSE(l.err) << n << ": " << l.err.message();
        EXPECT_EQ(l.data, contents(t.files[static_cast<size_t>(whole) - 1])) << n;
        EXPECT_TRUE(l.fail.empty()) << n;
        // The cut-off rest is named, never passed over in silence.
        const auto rest = static_cast<int64_t>(n) - t.b.sessions[static_cast<size_t>(whole) - 1].end;
        if (rest == 0) {
          EXPECT_TRUE(l.warnings.empty()) << n;
        } else {
          EXPECT_EQ(l.warnings, std::vector<std::string>{unreadTailMessage(rest)}) << n;
        }
      }
    }
  }
}

// One flipped bit anywhere: an error, a failed member, or (a footer's magic hit) an earlier
// session read whole. Encrypted archives never yield a byte that differs.
TEST(Session, BitFlipAnywhere) {
  for (uint8_t flags : {uint8_t(flagBackup), uint8_t(flagBackup | flagEncrypted)}) {
    Three t(flags);
    std::map<std::string, std::set<std::string>> known;
    for (const auto& fs : t.files)
      for (const auto& f : fs) known[f.name].insert(f.data);
    for (size_t at = 0; at < t.b.file.size(); at += 2 * stride(flags) + 1) {
      Bytes f = t.b.file;
      f[at] ^= static_cast<uint8_t>(1u << (at % 8));
      auto l = readAll(inputOf(f, buildPasswordFor(flags)));
      for (const auto& [name, data] : l.data)
        if (flags & flagEncrypted) {
          EXPECT_TRUE(known[name].contains(data)) << at << " " << name;
        }
      if (!l.err && l.fail.empty() && (flags & flagEncrypted)) {
        bool some = false;
        for (const auto& fs : t.files) some |= l.data == contents(fs);
        EXPECT_TRUE(some) << at;
      }
    }
  }
}

TEST(Session, IndexFlipMessages) {
  for (bool enc : {false, true}) {
    Builder b(enc ? flagEncrypted : 0);
    b.session({{"x", content(1, 3000)}});
    Bytes f = b.file;
    // A bit in the middle of the stored index.
    f[static_cast<size_t>(b.indexOffs[0]) + 6] ^= 0x10;
    auto l = readAll(inputOf(f, enc ? testing::buildPassword : ""));
    ASSERT_TRUE(l.err);
    if (enc) {
      // The scan finds nothing else; the error of the file's own end is not kept, so the
      // message is the scan's. The session itself gives the authentication error.
      auto rs = readSession(*inputOf(f).ReaderAt, static_cast<int64_t>(f.size()), b.keys);
      ASSERT_FALSE(rs);
      EXPECT_TRUE(core::same(rs.error(), errIndexAuth));
    } else {
      auto rs = readSession(*inputOf(f).ReaderAt, static_cast<int64_t>(f.size()), b.keys);
      ASSERT_FALSE(rs);
      std::string m = rs.error().message();
      EXPECT_TRUE(m.starts_with("morwend: index: mwf") || m == errIndexChecksum.message()) << m;
    }
  }
}

TEST(Session, FooterFieldChecks) {
  Builder b;
  b.session({{"x", content(1, 100)}});
  const int64_t S = static_cast<int64_t>(b.file.size());
  auto withFooter = [&](int64_t off, int64_t len, uint64_t plain) {
    Bytes f(b.file.begin(), b.file.end() - footerSize);
    testing::putFooter(f, off, len, plain, 0);
    return f;
  };
  const int64_t off = b.indexOffs[0], len = S - footerSize - off;
  struct Case {
    const char* what;
    Bytes f;
    core::Error want;
  } cases[] = {
      {"index offset 9", withFooter(9, len, 10), errCorruptFooter},
      {"negative length", withFooter(off, -1, 10), errCorruptFooter},
      {"index into the footer", withFooter(off, len + 1, 10), errCorruptFooter},
      {"plain length above 2^32", withFooter(off, len, (uint64_t(1) << 32) + 1), errCorruptFooter},
      {"huge offset", withFooter(INT64_MAX, len, 10), errCorruptFooter},
  };
  for (auto& c : cases) {
    core::BytesReader r(c.f);
    auto rs = readSession(r, static_cast<int64_t>(c.f.size()), b.keys);
    ASSERT_FALSE(rs) << c.what;
    EXPECT_TRUE(core::same(rs.error(), c.want)) << c.what << ": " << rs.error().message();
  }
  core::BytesReader r(b.file);
  EXPECT_TRUE(core::same(readSession(r, 45, b.keys).error(), errTruncated));
  EXPECT_TRUE(core::same(readSession(r, S - 1, b.keys).error(), errNoIndex));
}

TEST(Session, ChainAndTableFaults) {
  // Sessions numbered 1, 3: corrupt numbers. A prevEnd that points forward: corrupt chain.
  struct Tamper {
    const char* what;
    std::function<void(v3Session&)> change;
    core::Error want;
  } cases[] = {
      {"numbers", [](v3Session& s) { s.num = 3; }, errSessionNumbers},
      {"chain forward", [](v3Session& s) { s.prevEnd = s.end + 100; }, errCorruptChain},
      {"tables", [](v3Session& s) { s.chunks.back()++; }, errTablesDisagree},
      {"run beyond its session", [](v3Session& s) { s.entries[0].runs.back().count += 5; }, errChunkRange},
  };
  for (auto& c : cases) {
    Builder b;
    b.session({{"x", content(1, 3000)}});
    // Re-encode the second session's index with the change and put it in place.
    b.session({{"y", content(2, 2000)}});
    v3Session s = b.sessions[1];
    c.change(s);
    Bytes f(b.file.begin(), b.file.begin() + b.indexOffs[1]);
    Bytes plain = encodeIndex3(s);
    Bytes stored = *mwf::Encode(plain, 2);
    int64_t at = static_cast<int64_t>(f.size());
    f.insert(f.end(), stored.begin(), stored.end());
    testing::putFooter(f, at, static_cast<int64_t>(stored.size()), plain.size(), recovery::crc32c(plain));
    auto a = loadArchive(*inputOf(f).ReaderAt, static_cast<int64_t>(f.size()), {}, 0);
    ASSERT_FALSE(a) << c.what;
    EXPECT_TRUE(core::same(a.error(), c.want)) << c.what << ": " << a.error().message();
  }
}

// The scan's windows overlap by one footer: a footer magic across a window's start is found
// in the next window.
TEST(Session, FooterAcrossAWindowEdge) {
  Builder b;
  b.session({{"x", content(1, 2000)}});
  for (int64_t g : {scanWindow - 4, scanWindow - 8, scanWindow - 1, scanWindow + 28, scanWindow - 40}) {
    Bytes f = b.file;
    f.insert(f.end(), static_cast<size_t>(g), 0);
    auto end = lastFooter(*inputOf(f).ReaderAt, static_cast<int64_t>(f.size()), b.keys);
    ASSERT_TRUE(end) << g << ": " << end.error().message();
    EXPECT_EQ(*end, static_cast<int64_t>(b.file.size())) << g;
  }
}

TEST(Session, ScanStopsAt256MiB) {
  core::testing::TempDir dir;
  Builder b;
  b.session({{"x", content(1, 2000)}});
  // The last window ends less than 256 MiB before the end and reaches 1 MiB further back.
  for (int64_t gap : {scanLimit + scanWindow / 2, scanLimit + scanWindow + 100}) {
    std::string p = dir / "sparse.morwend";
    core::testing::put(p, std::string(b.file.begin(), b.file.end()));
    ASSERT_EQ(::truncate(p.c_str(), static_cast<off_t>(b.file.size()) + gap), 0);
    auto f = core::File::open(p);
    ASSERT_TRUE(f) << f.error().message();
    std::shared_ptr<core::ReaderAt> ra = std::move(*f);
    auto end = lastFooter(*ra, static_cast<int64_t>(b.file.size()) + gap, b.keys);
    if (gap < scanLimit + scanWindow) {
      ASSERT_TRUE(end) << end.error().message();
      EXPECT_EQ(*end, static_cast<int64_t>(b.file.size()));
    } else {
      ASSERT_FALSE(end);
      EXPECT_TRUE(core::same(end.error(), errNoIndex));
    }
  }
}

// Footers everywhere that claim 2^32 plain bytes behind a tiny index: each is tried and
// refused without setting the claimed length aside.
TEST(Session, FalseFootersCostBoundedMemory) {
  Bytes f{magic.begin(), magic.end()};
  f.push_back(3);
  f.push_back(0);
  // A stored index that is an mwf stream claiming 2^32 bytes.
  Bytes idx;
  putUvarint(idx, uint64_t(1) << 32);
  idx.insert(idx.end(), {0x01, 0x01, 0x00});
  // Spread over more than two scan windows.
  while (f.size() < (5u << 19)) {
    int64_t at = static_cast<int64_t>(f.size());
    f.insert(f.end(), idx.begin(), idx.end());
    testing::putFooter(f, at, static_cast<int64_t>(idx.size()), uint64_t(1) << 32, 0);
    f.resize(f.size() + (400u << 10));
  }
  core::testing::AllocationProbe probe;
  auto end = lastFooter(*inputOf(f).ReaderAt, static_cast<int64_t>(f.size()), {});
  ASSERT_FALSE(end);
  EXPECT_TRUE(core::same(end.error(), errNoIndex));
  if (core::testing::AllocationProbe::available()) {
    EXPECT_LT(probe.largest(), size_t(64) << 20);
  }
}

}  // namespace
}  // namespace morwend::mwarchive
