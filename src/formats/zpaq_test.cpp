// The journaling ZPAQ reader on archives built block by block here: hostile fragment
// numbers and sizes, unfinished transactions, streaming segments, deletion, dates.
#include <gtest/gtest.h>
#include <sched.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <functional>
#include <limits>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "core/create.h"
#include "core/edit.h"
#include "core/errors.h"
#include "core/extract.h"
#include "core/open.h"
#include "core/testutil.h"
#include "formats/helpers.h"
#include "formats/legacy_testutil.h"
#include "formats/peertool.h"
#include "formats/zpaq.h"
#include "platform/process.h"
#include "zpaq/compressor.h"
#include "zpaq/hash.h"
#include "zpaq/method.h"
#include "zpaq/zpaql.h"

namespace morwend::formats {
namespace {

using Bytes = std::vector<uint8_t>;

void puti(Bytes& b, uint64_t v, int n) {
  for (int i = 0; i < n; i++) b.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

// Builds archives one journaling or streaming block at a time.
struct Gen {
  Bytes out;
  std::string date = "20240102030405";
  uint64_t cnum = 1;  // the c blocks' number: the fragment number due next

  std::string dmethod = "0";  // for d blocks
  // The comments tx gives h and i blocks after their stated sizes; a raw one, when set,
  // replaces the whole comment, stated size and all.
  std::string hcomment = "jDC\x01", icomment = "jDC\x01", hraw, iraw;
  void block(const std::string& name, Bytes data, const std::string& comment = "jDC\x01", const std::string& raw = "") {
    auto b = zpaq::CompressBlock(data, name.size() == 28 && name[17] == 'd' ? dmethod : "0", name, comment);
    ASSERT_TRUE(b) << b.error().message();
    if (!raw.empty()) {
      // The comment runs from after the name's zero byte to the next one.
      const auto at =
          std::search(b->begin(), b->end(), name.begin(), name.end()) + static_cast<std::ptrdiff_t>(name.size()) + 1;
      b->erase(at, std::find(at, b->end(), 0));
      b->insert(at, raw.begin(), raw.end());
    }
    out.insert(out.end(), b->begin(), b->end());
  }
  std::string jdc(char type, uint64_t num) {
    char n[11];
    std::snprintf(n, sizeof n, "%010llu", static_cast<unsigned long long>(num));
    return "jDC" + date + type + n;
  }
  void c(int64_t dsize) {
    Bytes d;
    puti(d, static_cast<uint64_t>(dsize), 8);
    block(jdc('c', cnum), d);
  }
  // One d block of the given fragments and its h block; gives the d block's length.
  size_t dh(uint64_t first, const std::vector<std::string>& frags, const std::vector<int64_t>& claimed = {}) {
    Bytes d;
    for (const auto& f : frags) d.insert(d.end(), f.begin(), f.end());
    for (const auto& f : frags) puti(d, f.size(), 4);
    puti(d, 0, 4);
    puti(d, frags.size(), 4);
    const size_t before = out.size();
    block(jdc('d', first), d);
    const size_t dlen = out.size() - before;
    Bytes h;
    puti(h, dlen, 4);
    for (size_t i = 0; i < frags.size(); i++) {
      auto s = zpaq::sha1Of(core::bytesOf(frags[i]));
      h.insert(h.end(), s.begin(), s.end());
      puti(h, i < claimed.size() ? static_cast<uint64_t>(claimed[i]) : frags[i].size(), 4);
    }
    hblocks.push_back({first, h});
    return dlen;
  }
  std::vector<std::pair<uint64_t, Bytes>> hblocks;
  void flushH() {
    for (auto& [n, h] : hblocks) block(jdc('h', n), h, hcomment, hraw);
    hblocks.clear();
  }
  static void entry(Bytes& i, const std::string& name, int64_t date, std::vector<uint32_t> ptr,
                    std::string attr = "u\xa4\x81") {
    puti(i, static_cast<uint64_t>(date), 8);
    i.insert(i.end(), name.begin(), name.end());
    i.push_back(0);
    if (date == 0) return;
    puti(i, attr.size(), 4);
    i.insert(i.end(), attr.begin(), attr.end());
    puti(i, ptr.size(), 4);
    for (auto p : ptr) puti(i, p, 4);
  }
  // A whole transaction: c, d and h blocks for the fragments from first, then the index.
  void tx(uint64_t first, const std::vector<std::string>& frags, const Bytes& index, bool finished = true) {
    const size_t at = out.size();
    c(0);
    const size_t cEnd = out.size();
    size_t dsize = frags.empty() ? 0 : dh(first, frags);
    flushH();
    block(jdc('i', 1), index, icomment, iraw);
    if (!finished) dsize = static_cast<size_t>(-1);
    // Rewrite the c block in place; method 0 gives it the same length.
    Bytes cd;
    puti(cd, dsize, 8);
    auto b = zpaq::CompressBlock(cd, "0", jdc('c', cnum), "jDC\x01");
    ASSERT_TRUE(b);
    ASSERT_EQ(b->size(), cEnd - at);
    std::memcpy(out.data() + at, b->data(), b->size());
  }
};

std::string text(const testing::Listed& l) { return l.data; }

testing::Listing list(const Bytes& b) { return testing::listAll(b, readZpaq); }

TEST(ZpaqRead, VersionsReplaceAndDelete) {
  Gen g;
  Bytes i1;
  Gen::entry(i1, "a.txt", 20240101000000, {1});
  Gen::entry(i1, "b.txt", 20240101000000, {2});
  Gen::entry(i1, "dir/", 20240101000000, {}, "u\xed\x41");
  g.tx(1, {"alpha", "beta"}, i1);
  Bytes i2;
  Gen::entry(i2, "a.txt", 20240202000000, {3, 1});
  Gen::entry(i2, "b.txt", 0, {});
  g.tx(3, {"gamma-"}, i2);
  auto l = list(g.out);
  ASSERT_FALSE(l.err) << l.err.message();
  ASSERT_EQ(l.got.size(), 2u);
  EXPECT_EQ(l.got[0].name, "dir/");
  EXPECT_EQ(l.got[0].mode, core::mode::Dir | 0755u);
  EXPECT_EQ(l.got[1].name, "a.txt");
  EXPECT_EQ(text(l.got[1]), "gamma-alpha");
  EXPECT_EQ(l.got[1].size, 11);
  EXPECT_EQ(l.got[1].mode, 0644u);
}

// A few hundred bytes that name fragment numbers near 2^32 must cost no more than the
// fragments they define; numbers between the ranges read as missing.
TEST(ZpaqRead, FragmentNumbersFarApartStaySparse) {
  Gen g;
  Bytes idx;
  Gen::entry(idx, "far", 20240101000000, {4000000000u});
  Gen::entry(idx, "gap", 20240101000000, {3000000000u});
  Gen::entry(idx, "zero", 20240101000000, {0});
  Gen::entry(idx, "beyond", 20240101000000, {4000000001u});
  g.tx(4000000000u, {"far away"}, idx);
  auto l = list(g.out);
  ASSERT_FALSE(l.err) << l.err.message();
  std::map<std::string, testing::Listed> by;
  for (auto& m : l.got) by[m.name] = m;
  EXPECT_EQ(text(by["far"]), "far away");
  EXPECT_EQ(by["gap"].size, -1);
  EXPECT_EQ(by["gap"].err, "zpaq: fragment 3000000000 is missing");
  EXPECT_EQ(by["zero"].err, "zpaq: bad fragment pointer 0");
  EXPECT_EQ(by["beyond"].err, "zpaq: bad fragment pointer 4000000001");
}

// An h block that claims far more fragment data than its d block holds fails the
// member without a matching allocation.
TEST(ZpaqRead, ClaimedSizesBeyondTheDataFail) {
  Gen g;
  g.c(0);
  g.dh(1, {"small"}, {int64_t{3} << 30});
  g.flushH();
  Bytes idx;
  Gen::entry(idx, "big", 20240101000000, {1});
  g.block(g.jdc('i', 1), idx);
  auto l = list(g.out);
  ASSERT_FALSE(l.err) << l.err.message();
  ASSERT_EQ(l.got.size(), 1u);
  EXPECT_EQ(l.got[0].err, "zpaq: unexpected end of compressed data");
}

Bytes fixture(const std::string& name) {
  auto b = core::readFile(std::string(MORWEND_SOURCE_DIR) + "/src/formats/testdata/zpaq/" + name);
  EXPECT_TRUE(b) << name;
  return b ? *b : Bytes{};
}

// Archives zpaq wrote, damaged by the seeded mutator of testdata/zpaq: an index block that
// decodes to garbage without end stops at the size its comment states, a program that
// never halts at its budget. Each ends with an error, and a cancel still ends it first.
TEST(ZpaqRead, DamagedArchivesEndWithAnError) {
  const std::string budget = "zpaq: " + std::string(zpaq::errBudget);
  const std::pair<const char*, std::string> cases[] = {{"index-flip.zpaq", "zpaq: bad index block size"},
                                                       {"index-insert.zpaq", "zpaq: bad index block size"},
                                                       {"loop-m4.zpaq", budget},
                                                       {"loop-m5.zpaq", budget}};
  for (const auto& [name, want] : cases) {
    const Bytes b = fixture(name);
    auto l = list(b);
    EXPECT_EQ(l.err.message(), want) << name;
    EXPECT_TRUE(l.got.empty()) << name;
    if (want != budget) continue;
    core::Input in;
    in.ReaderAt = std::make_shared<core::BytesReader>(b);
    in.Size = static_cast<int64_t>(b.size());
    std::stop_source stop;
    stop.request_stop();
    in.Opts.Cancel = stop.get_token();
    auto err = readZpaq(in, [](const core::Entry&) { return core::Error{}; });
    EXPECT_TRUE(core::same(err, core::ErrCancelled)) << name << ": " << err.message();
  }
  // The undamaged sources list whole.
  for (const char* name : {"m2.zpaq", "m3.zpaq", "m4.zpaq", "m5.zpaq"}) {
    auto l = list(fixture(name));
    ASSERT_FALSE(l.err) << name << ": " << l.err.message();
    ASSERT_EQ(l.got.size(), 5u) << name;  // two folders, three files
    for (const auto& m : l.got) EXPECT_EQ(m.err, "") << name << " " << m.name;
  }
}

// One block of a single segment whose post-processor repeats each byte it takes without
// end (OUT pays for its own loop, so only the reader's bound on the output stops it).
Bytes endlessBlock(const std::string& name, const std::string& data, const std::string& comment = "jDC\x01") {
  zpaq::compressor c;
  c.writeTag();
  c.startBlock("comp 0 0 0 0 0 hcomp halt pcomp repeat ; do out forever end", {});
  c.startSegment(name, comment);
  c.compress(core::bytesOf(data));
  c.endSegment(nullptr);
  c.endBlock();
  return c.out;
}

// A d block that would put out bytes without end yields just the fragment data its h block
// declares, and an index block stops at its stated size: neither decodes on towards the
// 2 GiB block bound.
TEST(ZpaqRead, DecodingStopsAtTheDeclaredSizes) {
  Gen g;
  g.c(0);
  const Bytes d = endlessBlock(g.jdc('d', 1), "xyz");
  g.out.insert(g.out.end(), d.begin(), d.end());
  Bytes h;
  puti(h, d.size(), 4);
  const std::string want(4000, 'x');
  auto sum = zpaq::sha1Of(core::bytesOf(want));
  h.insert(h.end(), sum.begin(), sum.end());
  puti(h, want.size(), 4);
  g.block(g.jdc('h', 1), h);
  Bytes idx;
  Gen::entry(idx, "many-x", 20240101000000, {1});
  g.block(g.jdc('i', 1), idx);
  auto l = list(g.out);
  ASSERT_FALSE(l.err) << l.err.message();
  ASSERT_EQ(l.got.size(), 1u);
  EXPECT_EQ(l.got[0].err, "");
  EXPECT_EQ(text(l.got[0]), want);

  Gen bad;
  bad.c(0);
  const Bytes i = endlessBlock("jDC" + bad.date + "i0000000001", "\x01", "12 jDC\x01");
  bad.out.insert(bad.out.end(), i.begin(), i.end());
  EXPECT_EQ(list(bad.out).err.message(), "zpaq: bad index block size");
}

TEST(ZpaqRead, UnfinishedTransactionListsTheEarlierOnes) {
  Gen g;
  Bytes i1, i2;
  Gen::entry(i1, "kept", 20240101000000, {1});
  Gen::entry(i2, "lost", 20240101000000, {2});
  g.tx(1, {"one"}, i1);
  g.tx(2, {"two"}, i2, false);
  auto l = list(g.out);
  ASSERT_FALSE(l.err) << l.err.message();
  ASSERT_EQ(l.got.size(), 1u);
  EXPECT_EQ(l.got[0].name, "kept");

  Gen only;
  only.tx(1, {"two"}, i2, false);
  l = list(only.out);
  EXPECT_FALSE(l.err) << l.err.message();
  EXPECT_TRUE(l.got.empty());
}

// What the reader lists, by name (data, or "!" and the error), and what it tells the
// options' Warn.
struct Warned {
  core::Error err;
  std::map<std::string, std::string> files;
  std::vector<std::string> warnings;
};

Warned listWarned(const Bytes& b) {
  Warned w;
  auto l = testing::listAll(b, [&](const core::Input& in, const core::WalkFunc& fn) {
    core::Input with = in;
    with.Opts.Warn = [&](const core::Error& e) { w.warnings.push_back(e.message()); };
    return readZpaq(with, fn);
  });
  w.err = l.err;
  for (const auto& m : l.got) w.files[m.name] = m.err.empty() ? m.data : "!" + m.err;
  return w;
}

// An archive Gen makes, and what the reader lists and tells of it.
struct genCase {
  const char* what;
  std::function<void(Gen&)> make;
  std::map<std::string, std::string> files;
  std::vector<std::string> warnings;
};

void expectRead(const genCase& k) {
  SCOPED_TRACE(k.what);
  Gen g;
  k.make(g);
  auto w = listWarned(g.out);
  ASSERT_FALSE(w.err) << w.err.message();
  EXPECT_EQ(w.files, k.files);
  EXPECT_EQ(w.warnings, k.warnings);
}

// A segment named as a journaling record whose comment lost the mark is that record in a
// journaling archive: read when its stated size and hash hold, else passed over and said,
// and never a member. Streaming segments keep their names, in streaming archives and
// after journaling transactions alike, unless named as records in a journaling archive.
TEST(ZpaqRead, RecordsWithoutTheirMark) {
  const std::string record = "jDC20240102030405i0000000001";
  const std::string version = " of the version of 2024-01-02 03:04:05 UTC";
  const std::string listLost =
      "zpaq: the file list" + version + " is damaged and can't be read: the files it added or changed are lost";
  Bytes i1, i2;
  Gen::entry(i1, "one", 20240101000000, {1});
  Gen::entry(i2, "two", 20240101000000, {2});
  const genCase cases[] = {
      {"a streaming archive keeps members named as records",
       [&](Gen& g) {
         g.block(record, core::testing::bytes("streamed"), "20240101000000");
         g.block(g.jdc('h', 1), core::testing::bytes("too"), "");
       },
       {{record, "streamed"}, {"jDC20240102030405h0000000001", "too"}},
       {}},
      {"a streaming segment after a transaction stays a member",
       [&](Gen& g) {
         g.tx(1, {"x"}, i1);
         g.block("plain.txt", core::testing::bytes("P"), "");
       },
       {{"one", "x"}, {"plain.txt", "P"}},
       {}},
      {"a file list never takes a streaming segment's unhashed bytes",
       [&](Gen& g) {
         g.block("plain", core::testing::bytes("P"), "");  // fragment 1, streaming
         g.tx(1, {}, i1);
       },
       {{"plain", "P"}, {"one", "!zpaq: fragment 1 has no hash: its h block is missing or damaged"}},
       {}},
      {"a segment named as a record after a transaction is no member",
       [&](Gen& g) {
         g.tx(1, {"x"}, i1);
         // Read as a file list, its bytes list no whole entry.
         g.block(record, core::testing::bytes("a streamed file"), "20240101000000");
       },
       {{"one", "x"}},
       {listLost}},
      {"an index whose mark is damaged reads whole",
       [&](Gen& g) {
         g.icomment = "jDC\xFF";
         g.tx(1, {"x"}, i1);
       },
       {{"one", "x"}},
       {"zpaq: the file list" + version + " has a damaged comment; its contents check out and are read"}},
      {"an unreadable index loses its version's files",
       [&](Gen& g) {
         g.iraw = "7 jDC\xFF";
         g.tx(1, {"x"}, i1);
         g.iraw.clear();
         g.tx(2, {"y"}, i2);
       },
       {{"two", "y"}},
       {listLost}},
      {"an unreadable fragment table fails its files",
       [&](Gen& g) {
         g.hraw = "9 jDC\xFF";
         g.tx(1, {"x"}, i1);
         g.hraw.clear();
         g.tx(2, {"y"}, i2);
       },
       {{"one", "!zpaq: fragment 1 has no hash: its h block is missing or damaged"}, {"two", "y"}},
       {"zpaq: the fragment table" + version +
        " is damaged and can't be read: the files whose data it holds can't be read"}},
      {"the fragment table after an unreadable one finds its own data block",
       [&](Gen& g) {
         g.c(0);
         g.dh(1, {"x"});
         g.dh(2, {"y"});
         g.block(g.jdc('h', 1), g.hblocks[0].second, "jDC\x01", "9 jDC\xFF");
         g.block(g.jdc('h', 2), g.hblocks[1].second);
         g.hblocks.clear();
         Bytes idx;
         Gen::entry(idx, "one", 20240101000000, {1});
         Gen::entry(idx, "two", 20240101000000, {2});
         g.block(g.jdc('i', 1), idx);
       },
       {{"one", "!zpaq: fragment 1 has no hash: its h block is missing or damaged"}, {"two", "y"}},
       {"zpaq: the fragment table" + version +
        " is damaged and can't be read: the files whose data it holds can't be read"}},
  };
  for (const auto& k : cases) expectRead(k);

  // Many damaged records: a handful are told one by one, the rest counted.
  Gen g;
  g.iraw = "7 jDC\xFF";
  for (uint64_t n = 1; n <= 20; n++) g.tx(n, {"v" + std::to_string(n)}, i1);
  g.iraw.clear();
  Bytes i21;
  Gen::entry(i21, "two", 20240101000000, {21});
  g.tx(21, {"y"}, i21);
  auto w = listWarned(g.out);
  ASSERT_FALSE(w.err) << w.err.message();
  EXPECT_EQ(w.files, (std::map<std::string, std::string>{{"two", "y"}}));
  ASSERT_EQ(w.warnings.size(), 17u);
  EXPECT_EQ(w.warnings[15], listLost);
  EXPECT_EQ(w.warnings[16], "zpaq: 4 more damaged journaling records");
}

// A version that adds no data is a c block of 0 and a file list, its header numbered with
// the fragment number due next. Its list lost, a header that isn't 8 bytes, a number off
// the fragments due or a date before an earlier version's is told; well formed, or the
// lone header our writer makes of nothing, it reads in silence.
TEST(ZpaqRead, VersionsWithoutData) {
  Bytes i1, del;
  Gen::entry(i1, "a", 20240101000000, {1});
  Gen::entry(i1, "b", 20240101000000, {2});
  Gen::entry(del, "b", 0, {});
  const std::string later = "20240103000000", version = "the version of 2024-01-03 00:00:00 UTC";
  const std::map<std::string, std::string> both = {{"a", "A"}, {"b", "B"}}, deleted = {{"a", "A"}};
  // After a first version of two fragments, one without data: its header's value, number
  // and date, and its file list.
  const auto after = [&](int64_t value, uint64_t num, const std::string& date, bool list) {
    return [=, &i1, &del](Gen& g) {
      g.tx(1, {"A", "B"}, i1);
      g.date = date;
      g.cnum = num;
      Bytes c;
      puti(c, static_cast<uint64_t>(value), 8);
      if (value < 0) c.resize(4);  // a header too small
      g.block(g.jdc('c', num), c);
      if (list) g.block(g.jdc('i', 1), del);
    };
  };
  const genCase cases[] = {
      {"well formed", after(0, 3, later, true), deleted, {}},
      {"its file list lost",
       after(0, 3, later, false),
       both,
       {"zpaq: the file list of " + version + " is missing: the files it added, changed or deleted are lost"}},
      {"numbered past the fragments due",
       after(0, 5, later, true),
       deleted,
       {"zpaq: fragments 3 to 4 are missing before " + version + ": a version before it is lost"}},
      {"numbered before them",
       after(0, 2, later, true),
       deleted,
       {"zpaq: the header of " + version +
        " numbers its fragments from 2 where 3 was due: a version before it is "
        "lost or out of order"}},
      {"dated before the version before it",
       after(0, 3, "20240101000000", true),
       deleted,
       {"zpaq: the version of 2024-01-01 00:00:00 UTC follows one of 2024-01-02 03:04:05 UTC: the versions are out of "
        "order"}},
      {"a header too small",
       after(-1, 3, later, true),
       deleted,
       {"zpaq: a record of " + version + " named as its header can't be read as one (zpaq: c block too small)"}},
      {"a lone header first, as our writer makes of nothing",
       [&](Gen& g) {
         g.c(0);
         g.date = later;
         g.tx(1, {"A", "B"}, i1);
       },
       both,
       {}},
  };
  for (const auto& k : cases) expectRead(k);
}

// A c block whose jump reaches past the largest offset ends the scan like any jump
// past the end: the finished transaction before it stays listed.
TEST(ZpaqRead, HugeJumpEndsTheScan) {
  for (int64_t g : {std::numeric_limits<int64_t>::max(), std::numeric_limits<int64_t>::max() - 40, int64_t{1} << 62}) {
    Gen gen;
    Bytes idx;
    Gen::entry(idx, "kept", 20240101000000, {1});
    gen.tx(1, {"one"}, idx);
    gen.c(g);
    auto l = list(gen.out);
    ASSERT_FALSE(l.err) << g << ": " << l.err.message();
    ASSERT_EQ(l.got.size(), 1u) << g;
    EXPECT_EQ(text(l.got[0]), "one") << g;
  }
}

// Reads slowly and notes any read made after its owner has let it go.
class slowReader final : public core::ReaderAt {
 public:
  explicit slowReader(Bytes b) : r_(std::move(b)) {}
  core::IoResult readAt(std::span<uint8_t> buf, int64_t off) override {
    if (closed) late++;
    if (off >= slowFrom) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    return r_.readAt(buf, off);
  }
  int64_t slowFrom = 0;
  std::atomic<bool> closed = false;
  std::atomic<int> late = 0;

 private:
  core::BytesReader r_;
};

// Read-ahead decodes started during the walk are over when the walk returns, so none
// reads an input its owner has closed.
TEST(ZpaqRead, ReadAheadEndsWithTheWalk) {
  if (platform::usableProcessors() < 2) GTEST_SKIP() << "no read-ahead on one processor";
  Gen g;
  g.dmethod = "1";  // a model, so decodes report memory and read-ahead starts
  size_t third = 0;
  for (uint32_t i = 1; i <= 6; i++) {
    if (i == 3) third = g.out.size();
    Bytes idx;
    Gen::entry(idx, "f" + std::to_string(i), 20240101000000, {i});
    auto n = core::testing::noise(150000, i);
    g.tx(i, {std::string(n.begin(), n.end())}, idx);
  }
  // Blocks from the third on read slowly, so their read-ahead is still busy when the
  // walk stops after the second member.
  auto src = std::make_shared<slowReader>(g.out);
  src->slowFrom = static_cast<int64_t>(third);
  core::Input in;
  in.ReaderAt = src;
  in.Size = static_cast<int64_t>(g.out.size());
  int seen = 0;
  auto err = readZpaq(in, [&](const core::Entry& e) -> core::Error {
    auto r = e.Open();
    EXPECT_TRUE(r);
    EXPECT_FALSE(core::drain(**r));
    return ++seen == 2 ? core::ErrStopWalk : core::Error();
  });
  src->closed = true;
  EXPECT_TRUE(core::same(err, core::ErrStopWalk));
  std::this_thread::sleep_for(std::chrono::milliseconds(400));
  EXPECT_EQ(src->late, 0);
}

// The first block's header gives the model memory, so read-ahead starts with the first
// request instead of waiting for that block's decode to end. Its depth follows the
// processors the reader may run on, not the machine's count.
TEST(ZpaqRead, ReadAheadStartsWithTheFirstBlock) {
  if (platform::usableProcessors() < 2) GTEST_SKIP() << "no read-ahead on one processor";
  Gen g;
  g.dmethod = "1";
  for (uint32_t i = 1; i <= 6; i++) {
    Bytes idx;
    Gen::entry(idx, "f" + std::to_string(i), 20240101000000, {i});
    auto n = core::testing::noise(150000, i);
    g.tx(i, {std::string(n.begin(), n.end())}, idx);
  }
  const int depth = std::min(platform::usableProcessors() - 1, 3);
  struct {
    int readAhead;
    bool pinned;  // the reading task may run on one processor only
    int early;    // decodes started before any ended: the first block and its read-ahead
  } cases[] = {{-1, false, depth + 1}, {2, false, std::min(depth, 2) + 1}, {0, false, 1}, {-1, true, 1}};
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.readAhead << (c.pinned ? " pinned" : ""));
    cpu_set_t was, one;
    ASSERT_EQ(::sched_getaffinity(0, sizeof was, &was), 0);
    CPU_ZERO(&one);
    for (int i = 0; i < CPU_SETSIZE; i++)
      if (CPU_ISSET(i, &was)) {
        CPU_SET(i, &one);
        break;
      }
    if (c.pinned) {
      ASSERT_EQ(::sched_setaffinity(0, sizeof one, &one), 0);
    }
    int early = 0;
    zpaqHooks hooks;
    hooks.readAhead = c.readAhead;
    hooks.earlyStarts = &early;
    auto l = testing::listAll(
        g.out, [&](const core::Input& in, const core::WalkFunc& fn) { return readZpaqWith(in, fn, hooks); });
    if (c.pinned) {
      ASSERT_EQ(::sched_setaffinity(0, sizeof was, &was), 0);
    }
    EXPECT_FALSE(l.err);
    ASSERT_EQ(l.got.size(), 6U);
    for (const auto& m : l.got) EXPECT_EQ(m.err, "");
    EXPECT_EQ(early, c.early);
  }
}

// An archive of many versions, each a block of its own, is read on a few decoding tasks:
// the address space their stacks reserve does not grow with the number of blocks (one
// task per block, joined only when the walk ended, took 8 GB for 951 versions).
TEST(ZpaqRead, ManyBlocksReadOnAFewTasks) {
  constexpr uint32_t kVersions = 150;
  Gen g;
  g.dmethod = "1";  // a model, so read-ahead runs beside the walk
  for (uint32_t i = 1; i <= kVersions; i++) {
    Bytes idx;
    Gen::entry(idx, "v" + std::to_string(i) + ".txt", 20240101000000, {i});
    g.tx(i, {"version " + std::to_string(i) + "\n"}, idx);
  }
  const int64_t stack = core::testing::threadStackSize();
  ASSERT_GT(stack, 0);
  const int64_t before = core::testing::addressSpace();
  ASSERT_GT(before, 0);
  int64_t peak = before;
  uint32_t seen = 0;
  core::Input in;
  in.ReaderAt = std::make_shared<core::BytesReader>(g.out);
  in.Size = static_cast<int64_t>(g.out.size());
  auto err = readZpaq(in, [&](const core::Entry& e) -> core::Error {
    auto r = e.Open();
    if (!r) return r.error();
    auto d = core::readAll(**r);
    if (!d) return d.error();
    EXPECT_EQ(e.Name, "v" + std::string(d->begin() + 8, d->end() - 1) + ".txt");
    seen++;
    peak = std::max(peak, core::testing::addressSpace());
    return {};
  });
  ASSERT_FALSE(err) << err.message();
  EXPECT_EQ(seen, kVersions);
  EXPECT_LT(peak - before, 32 * stack) << "the decoding tasks' stacks grew with the blocks";
}

TEST(ZpaqRead, StreamingSegmentsAndNames) {
  Gen g;
  g.block("", core::testing::bytes("unnamed "), "20240101000000 u420");
  g.block("", core::testing::bytes("and more"), "");
  g.block("dir\\f.txt", core::testing::bytes("F"), "w1");
  g.block("//abs", core::testing::bytes("A"), "");
  g.block("///", core::testing::bytes("nothing"), "");
  auto l = list(g.out);
  ASSERT_FALSE(l.err) << l.err.message();
  std::map<std::string, testing::Listed> by;
  for (auto& m : l.got) by[m.name] = m;
  ASSERT_EQ(by.size(), 3u);
  EXPECT_EQ(text(by["data"]), "unnamed and more");
  EXPECT_EQ(by["data"].size, -1);
  EXPECT_EQ(by["data"].mode, 0644u);  // u420 = 0644
  EXPECT_EQ(text(by["dir/f.txt"]), "F");
  EXPECT_EQ(by["dir/f.txt"].mode, 0444u);
  EXPECT_EQ(text(by["abs"]), "A");
}

// Stored names are the writer's to choose: backslashes, leading slashes, climbs, drive
// letters and characters Windows refuses reach the disk only as the core's name rules
// allow, all inside the target folder.
class ZpaqExtract : public testing::WithFormats {};

TEST_F(ZpaqExtract, HostileNamesStayInsideTheTarget) {
  struct Case {
    std::string stored, placed;
  } cases[] = {
      {"..\\..\\up.txt", "up.txt"},
      {"/etc/abs.txt", "etc/abs.txt"},
      {"\\\\server\\share\\unc.txt", "server/share/unc.txt"},
      {"C:\\win\\drive.txt", "win/drive.txt"},
      {"a\\b\\c.txt", "a/b/c.txt"},
      {"dir/..\\..\\..\\deep.txt", "deep.txt"},
      {"x/./y:z?.txt", "x/y_z_.txt"},
  };
  Gen g;
  std::vector<std::string> frags;
  Bytes idx;
  for (uint32_t i = 0; i < std::size(cases); i++) {
    frags.push_back("data of " + cases[i].placed);
    Gen::entry(idx, cases[i].stored, 20240101000000, {i + 1});
  }
  Gen::entry(idx, "\\tmpdir\\", 20240101000000, {}, "u\xed\x41");
  Gen::entry(idx, "/", 20240101000000, {}, "u\xed\x41");
  g.tx(1, frags, idx);

  namespace fs = std::filesystem;
  core::testing::TempDir tmp;
  core::testing::put(tmp / "t.zpaq", std::string(g.out.begin(), g.out.end()));
  const std::string dest = tmp / "a/b/out";
  auto o = core::Open(tmp / "t.zpaq");
  ASSERT_TRUE(o) << o.error().message();
  auto r = core::Extract(*o, dest, {});
  (void)o->Close();
  ASSERT_FALSE(r.Err) << r.Err.message();

  std::map<std::string, std::string> want, got;
  for (const auto& c : cases) want[c.placed] = "data of " + c.placed;
  want["tmpdir/"] = "";
  for (const auto& e : fs::recursive_directory_iterator(tmp.path())) {
    const auto rel = fs::relative(e.path(), tmp.path()).string();
    if (rel == "t.zpaq" || rel == "a" || rel == "a/b" || rel == "a/b/out") continue;
    ASSERT_TRUE(rel.starts_with("a/b/out/")) << rel;
    const auto name = rel.substr(8);
    if (e.is_directory()) {
      if (want.contains(name + "/")) got[name + "/"] = "";
      continue;
    }
    got[name] = core::testing::slurp(e.path().string());
  }
  EXPECT_EQ(got, want);
}

TEST(ZpaqRead, OpeningErrors) {
  struct Case {
    Bytes data;
    std::string err;
  } cases[] = {
      {core::testing::bytes("zPQ\0abc"), "zpaq: not a ZPAQ archive"},
      {core::testing::bytes("7kS"), "zpaq: not a ZPAQ archive"},
      {core::testing::bytes("7kSt and then nothing that is a block at all"), "zpaq: archive contains no data"},
  };
  for (const auto& c : cases) {
    auto l = list(c.data);
    EXPECT_EQ(l.err.message(), c.err);
  }
  auto salt = core::testing::noise(64, 3);
  salt[0] = 'x';
  auto l = list(salt);
  EXPECT_TRUE(core::same(l.err, core::ErrEncrypted)) << l.err.message();
}

TEST(ZpaqTime, NormalisesLikeACalendar) {
  struct Case {
    int64_t date;
    const char* want;
  } cases[] = {
      {20240102030405, "2024-01-02T03:04:05Z"},
      {20230230000000, "2023-03-02T00:00:00Z"},
      {20231300000000, "2023-12-31T00:00:00Z"},  // month 13, day 0
      {19991231236000, "2000-01-01T00:00:00Z"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(zpaqTime(c.date).rfc3339(), c.want) << c.date;
  }
  EXPECT_TRUE(zpaqTime(18991231000000).isZero());
}

TEST(ZpaqJDC, AcceptsOnlyWellFormedNames) {
  EXPECT_TRUE(parseJDC("jDC20240102030405d0000000001").ok);
  EXPECT_EQ(parseJDC("jDC20240102030405i0000000007").num, 7);
  EXPECT_FALSE(parseJDC("jDC20240102030405d000000001").ok);
  EXPECT_FALSE(parseJDC("jDC18990102030405d0000000001").ok);
  EXPECT_FALSE(parseJDC("jDC20240102030405d4294967296").ok);
  EXPECT_FALSE(parseJDC("xDC20240102030405d0000000001").ok);
}

TEST(ZpaqWrite, MethodText) {
  struct Case {
    int64_t level;
    std::string method, want;
  } cases[] = {
      {-1, "", "3"},   {0, "", "0"},      {2, "", "1"},
      {4, "", "2"},    {6, "", "3"},      {8, "", "4"},
      {9, "", "5"},    {5, "store", "0"}, {5, " X4,3ci1 ", "x4,3ci1"},
      {5, "59", "59"}, {5, "3", "3"},
  };
  for (const auto& c : cases) {
    core::Options o;
    o.Level = c.level;
    o.Method = c.method;
    auto m = zpaqMethod(o);
    ASSERT_TRUE(m) << c.method;
    EXPECT_EQ(*m, c.want) << c.level << " " << c.method;
  }
  for (const std::string bad : {"6", "abc"}) {
    core::Options o;
    o.Method = bad;
    auto m = zpaqMethod(o);
    ASSERT_FALSE(m);
    EXPECT_EQ(m.error().message(), "zpaq: unknown method \"" + bad + "\" (use 0-5 or an x... method)");
  }
}

// A seekable destination in memory.
class memFile final : public core::Writer, public core::Seeker {
 public:
  core::IoResult write(std::span<const uint8_t> b) override {
    if (pos + b.size() > data.size()) data.resize(pos + b.size());
    std::memcpy(data.data() + pos, b.data(), b.size());
    pos += b.size();
    return {static_cast<int64_t>(b.size()), {}};
  }
  core::Result<int64_t> seek(int64_t off, int) override {
    pos = static_cast<size_t>(off);
    return off;
  }
  Bytes data;
  size_t pos = 0;
};

TEST(ZpaqWrite, ErrorsAndSmallArchives) {
  core::VectorWriter plain;
  EXPECT_EQ(writeZpaq(plain, {}, {}).message(), "zpaq: output must be seekable");
  memFile f;
  core::Options o;
  o.Method = "512";
  EXPECT_EQ(writeZpaq(f, {}, o).message(), "zpaq: block size must be 0..11");

  // Nothing to write: a finished transaction holding only its c block, read as whole.
  memFile empty;
  ASSERT_FALSE(writeZpaq(empty, {}, {}));
  auto w = listWarned(empty.data);
  EXPECT_FALSE(w.err) << w.err.message();
  EXPECT_TRUE(w.files.empty());
  EXPECT_TRUE(w.warnings.empty()) << w.warnings[0];

  // Only folders: an index and no data blocks.
  memFile dirs;
  core::SrcEntry d;
  d.Name = "x/";
  d.Type = core::EntryType::Dir;
  d.Mode = 0700;
  ASSERT_FALSE(writeZpaq(dirs, std::span(&d, 1), {}));
  EXPECT_TRUE(listWarned(dirs.data).warnings.empty());
  auto l = list(dirs.data);
  ASSERT_FALSE(l.err) << l.err.message();
  ASSERT_EQ(l.got.size(), 1u);
  EXPECT_EQ(l.got[0].name, "x/");
  EXPECT_EQ(l.got[0].mode, core::mode::Dir | 0700u);
}

TEST(ZpaqWrite, Dates) {
  EXPECT_EQ(zpaqDate(core::Time::unix(1700000000)), 20231114221320);
  EXPECT_EQ(zpaqDate(core::Time::unix(-86400)), 19800101000000);
}

// ZPAQ archives hold no links: the writer leaves them out, as zpaq does, and names each
// through the options' warning, so a create or an edit that drops them says so.
TEST_F(ZpaqExtract, LinksLeftOutAreNamed) {
  core::testing::TempDir tmp;
  auto src = [](std::string name, core::EntryType type, std::string data) {
    core::SrcEntry e;
    e.Name = std::move(name);
    e.Type = type;
    e.Mode = type == core::EntryType::Dir ? 0755 : 0644;
    e.ModTime = core::Time::unix(1700000000);
    if (type == core::EntryType::File) {
      e.Size = static_cast<int64_t>(data.size());
      e.Open = bytesOpener(std::vector<uint8_t>(data.begin(), data.end()));
    } else if (type != core::EntryType::Dir) {
      e.Link = data;
    }
    return e;
  };
  std::vector<core::SrcEntry> items{src("d", core::EntryType::Dir, ""), src("d/a.txt", core::EntryType::File, "A"),
                                    src("d/soft", core::EntryType::Symlink, "a.txt"),
                                    src("d/hard", core::EntryType::Hardlink, "d/a.txt")};
  std::vector<std::string> warned;
  core::CreateOptions co;
  co.Options.Warn = [&](const core::Error& e) { warned.push_back(e.message()); };
  const std::string path = tmp / "t.zpaq";
  ASSERT_FALSE(core::CreateFromEntries(path, items, co));
  EXPECT_EQ(warned, (std::vector<std::string>{"zpaq: d/soft left out: ZPAQ archives can't hold symbolic links",
                                              "zpaq: d/hard left out: ZPAQ archives can't hold hard links"}));
  auto names = [&] {
    std::vector<std::string> out;
    auto o = core::Open(path);
    EXPECT_TRUE(o) << o.error().message();
    if (!o) return out;
    EXPECT_FALSE(o->Walk([&](const core::Entry& e) -> core::Error {
      out.push_back(e.Name);
      return {};
    }));
    (void)o->Close();
    return out;
  };
  EXPECT_EQ(names(), (std::vector<std::string>{"d/", "d/a.txt"}));

  // An edit rewrites the archive; the link it adds is left out and named in its result.
  std::filesystem::create_symlink("d/a.txt", tmp / "more");
  core::EditResult res;
  core::EditOptions eo;
  eo.AddPaths = {tmp / "more"};
  eo.Result = &res;
  ASSERT_FALSE(core::Edit(path, eo));
  EXPECT_EQ(res.Warnings, (std::vector<std::string>{"zpaq: more left out: ZPAQ archives can't hold symbolic links"}));
  EXPECT_EQ(names(), (std::vector<std::string>{"d/", "d/a.txt"}));
}

}  // namespace
}  // namespace morwend::formats
