#include "recovery/check.h"

#include <filesystem>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <numeric>
#include <random>
#include <stop_token>

#include "core/cursor.h"
#include "core/file.h"
#include "core/testutil.h"
#include "recovery/crc32c.h"
#include "recovery/gf.h"
#include "recovery/trailer.h"

namespace morwend::recovery {
namespace {

// Whether a repair into out left its partial copy behind.
bool partLeft(const std::string& out) {
  std::string dir = out.substr(0, out.rfind('/'));
  for (const auto& e : std::filesystem::directory_iterator(dir)) {
    std::string n = e.path().filename().string();
    if (n.starts_with(".morwend-") && n.ends_with(".part")) return true;
  }
  return false;
}

using core::Error;
using core::testing::TempDir;
using Bytes = std::vector<uint8_t>;

TEST(RecoveryReport, Texts) {
  auto rep = [](int64_t bad, int64_t badParity, bool repairable) {
    return Report{true, 0.05, 120, 512, bad, badParity, repairable, 61'000};
  };
  struct Case {
    Report r;
    bool ok;
    const char* text;
  };
  const Case cases[] = {
      {Report{}, true, "no recovery record"},
      {rep(0, 0, true), true, "recovery record 5.0%, data intact"},
      {rep(0, 2, true), true, "recovery record 5.0%, data intact (2 recovery slices damaged)"},
      {rep(3, 0, true), false, "recovery record 5.0%, 3 of 120 slices damaged, repairable"},
      {rep(3, 1, false), false, "recovery record 5.0%, 3 of 120 slices damaged, too many to repair"},
      {Report{true, 0.001, 9, 512, 0, 0, true, 4000}, true, "recovery record 0.1%, data intact"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.r.String(), c.text);
    EXPECT_EQ(c.r.OK(), c.ok) << c.text;
  }
}

// A protected file on disk with its data kept for comparison.
struct Protected {
  TempDir d;
  std::string path;
  Bytes data;
  layout l;
  Protected(size_t n, double f, uint64_t seed = 1) : path(d / "f.bin"), data(core::testing::noise(n, seed)) {
    if (core::writeFile(path, data) || Append(path, {}, f)) std::abort();
    l = newLayout(static_cast<int64_t>(n), f);
  }
  int64_t parityOff(int64_t j) const { return l.n + l.headerLen() + j * l.slice; }
  int64_t copyOff() const { return parityOff(l.paritySlices()); }
  void flip(int64_t off) const {
    auto b = *core::readFile(path);
    b[static_cast<size_t>(off)] ^= 0x5A;
    if (core::writeFile(path, b)) std::abort();
  }
  Checked check() const {
    auto f = core::File::open(path);
    return CheckReader(**f, *(*f)->size());
  }
  Checked repair(const std::string& out, std::stop_token cancel = {}) const {
    auto f = core::File::open(path);
    return RepairReader(**f, *(*f)->size(), out, cancel);
  }
};

// The repaired copy holds the data followed by a fresh, intact record of the fraction.
void expectFreshCopy(const std::string& out, const Bytes& data, double f) {
  auto all = core::readFile(out);
  ASSERT_TRUE(all);
  ASSERT_GE(all->size(), data.size());
  EXPECT_TRUE(std::equal(data.begin(), data.end(), all->begin()));
  const layout l = newLayout(static_cast<int64_t>(data.size()), f);
  EXPECT_EQ(static_cast<int64_t>(all->size()), l.n + 2 * l.headerLen() + l.paritySlices() * l.slice + 40);
  core::BytesReader r(*all);
  Checked c = CheckReader(r, r.size());
  EXPECT_FALSE(c.err);
  EXPECT_EQ(c.report.String(), fmt::format("recovery record {:.1f}%, data intact", f * 100));
}

// 1,000,000 bytes at 1%: 1954 slices of 512 bytes in 10 groups of 195 or 196 members with
// two parity slices each; slice i lies in group i % 10.
TEST(RecoveryCheck, WorkedCases) {
  const double f = 0.01;
  struct Case {
    const char* what;
    std::vector<int64_t> dataSlices;    // a byte flipped in each
    std::vector<int64_t> paritySlices;  // likewise
    const char* text;
    const char* repairErr;  // nullptr: the repair succeeds
  };
  const Case cases[] = {
      {"intact", {}, {}, "recovery record 1.0%, data intact", nullptr},
      {"three slices in three groups",
       {0, 11, 1953},
       {},
       "recovery record 1.0%, 3 of 1954 slices damaged, repairable",
       nullptr},
      {"three slices in one group",
       {0, 10, 20},
       {},
       "recovery record 1.0%, 3 of 1954 slices damaged, too many to repair",
       "3 slices are damaged, more than the recovery record can rebuild"},
      {"two parity slices only", {}, {5, 13}, "recovery record 1.0%, data intact (2 recovery slices damaged)", nullptr},
      // Group 0 keeps only its second parity slice, which must be the one chosen.
      {"a member and the group's first parity slice",
       {30},
       {0},
       "recovery record 1.0%, 1 of 1954 slices damaged, repairable",
       nullptr},
      {"two members, one parity slice of theirs lost",
       {1, 21},
       {2},
       "recovery record 1.0%, 2 of 1954 slices damaged, too many to repair",
       "2 slices are damaged, more than the recovery record can rebuild"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Protected p(1'000'000, f);
    ASSERT_EQ(p.l.slices, 1954);
    for (int64_t i : c.dataSlices) p.flip(i * p.l.slice + (i == 1953 ? 3 : 100));
    for (int64_t j : c.paritySlices) p.flip(p.parityOff(j) + 7);
    Checked ck = p.check();
    ASSERT_FALSE(ck.err) << ck.err.message();
    EXPECT_EQ(ck.report.String(), c.text);
    EXPECT_EQ(ck.report.DataSize, 1'000'000);
    EXPECT_EQ(ck.report.SliceSize, 512);

    const std::string out = p.d / "out.bin";
    Checked rp = p.repair(out);
    EXPECT_EQ(rp.report.String(), c.text);
    EXPECT_FALSE(partLeft(out));
    if (c.repairErr) {
      ASSERT_TRUE(rp.err);
      EXPECT_EQ(rp.err.message(), c.repairErr);
      EXPECT_FALSE(core::pathExists(out));
      continue;
    }
    ASSERT_FALSE(rp.err) << rp.err.message();
    expectFreshCopy(out, p.data, f);
  }
}

TEST(RecoveryCheck, NoRecordAndARecordCutShort) {
  TempDir d;
  const std::string plain = d / "plain";
  core::testing::put(plain, std::string(5000, 'x'));
  auto f = core::File::open(plain);
  Checked c = CheckReader(**f, 5000);
  EXPECT_FALSE(c.err);
  EXPECT_FALSE(c.report.Found);
  EXPECT_TRUE(c.report.OK());
  EXPECT_EQ(c.report.String(), "no recovery record");
  c = RepairReader(**f, 5000, d / "out");
  EXPECT_TRUE(core::same(c.err, core::ErrNoRecovery)) << c.err.message();
  EXPECT_EQ(c.err.message(), "the file has no recovery record, so it can't be repaired");
  EXPECT_FALSE(core::pathExists(d / "out"));

  // Trailer, header copy and the last parity slices lost: the first header is found by
  // the backward scan and the missing slices count as damaged. 300,000 bytes at 5%:
  // 586 slices, 4 groups of 146 or 147 members with 8 parity slices each.
  Protected p(300'000, 0.05, 4);
  ASSERT_EQ(p.l.paritySlices(), 32);
  const int64_t cut = p.parityOff(30) + 100;
  auto all = *core::readFile(p.path);
  all.resize(static_cast<size_t>(cut));
  all[5] ^= 1;  // slice 0, group 0
  ASSERT_FALSE(core::writeFile(p.path, all));
  c = p.check();
  ASSERT_FALSE(c.err);
  EXPECT_EQ(c.report.String(), "recovery record 5.0%, 1 of 586 slices damaged, repairable");
  EXPECT_EQ(c.report.BadParity, 2);
  c = p.repair(p.path);  // in place: the damaged file is replaced by the copy
  ASSERT_FALSE(c.err) << c.err.message();
  expectFreshCopy(p.path, p.data, 0.05);
}

// A parity slice whose checksum was rewritten to match its damage is taken as intact,
// and the rebuilt slice then fails the data checksum.
TEST(RecoveryCheck, WrongRebuildIsCaught) {
  Protected p(100'000, 0.05, 6);
  auto all = *core::readFile(p.path);
  const auto H = static_cast<size_t>(p.l.headerLen());
  auto h = parseHeader(std::span(all).subspan(100'000, H));
  ASSERT_TRUE(h);
  all[static_cast<size_t>(p.parityOff(0)) + 9] ^= 1;
  h->parityCRC[0] = crc32c(std::span(all).subspan(static_cast<size_t>(p.parityOff(0)), 512));
  const Bytes hb = h->marshal();
  std::copy(hb.begin(), hb.end(), all.begin() + 100'000);
  std::copy(hb.begin(), hb.end(), all.begin() + p.copyOff());
  all[3] ^= 1;  // slice 0: group 0, rebuilt from parity slice 0
  ASSERT_FALSE(core::writeFile(p.path, all));
  Checked c = p.check();
  EXPECT_EQ(c.report.String(), "recovery record 5.0%, 1 of 196 slices damaged, repairable");
  c = p.repair(p.d / "out");
  ASSERT_TRUE(c.err);
  EXPECT_EQ(c.err.message(), "repair produced wrong data (the recovery record is damaged too)");
  EXPECT_TRUE(c.report.Found);
  EXPECT_FALSE(core::pathExists(p.d / "out"));
  EXPECT_FALSE(partLeft(p.d / "out"));
}

// Headers with a correct checksum whose counts the writer never makes: no usable
// record, no fault and no allocation sized by the counts.
TEST(RecoveryCheck, CraftedHeadersAreNoRecord) {
  struct Case {
    const char* what;
    size_t off;
    uint32_t value;
  };
  const Case cases[] = {
      {"slice size 2^32 (stored as 0)", 16, 0}, {"slice size 2^31", 16, 0x80000000u},
      {"slice size 2^32 - 1", 16, 0xFFFFFFFFu}, {"slice size 3000", 16, 3000},
      {"201 members per group", 24, 9},  // 1954 slices in 9 groups
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Protected p(1'000'000, 0.01, 8);
    auto all = *core::readFile(p.path);
    const auto H = static_cast<size_t>(p.l.headerLen());
    for (size_t at : {size_t{1'000'000}, static_cast<size_t>(p.copyOff())}) {
      core::store32le(all.data() + at + c.off, c.value);
      core::store32le(all.data() + at + H - 4, crc32c(std::span(all).subspan(at, H - 4)));
    }
    ASSERT_FALSE(core::writeFile(p.path, all));
    core::testing::AllocationProbe probe;
    Checked ck = p.check();
    EXPECT_FALSE(ck.err);
    EXPECT_FALSE(ck.report.Found);
    Checked rp = p.repair(p.d / "out");
    EXPECT_TRUE(core::same(rp.err, core::ErrNoRecovery)) << rp.err.message();
    EXPECT_FALSE(core::pathExists(p.d / "out"));
    if (core::testing::AllocationProbe::available()) {
      EXPECT_LT(probe.largest(), size_t{5} << 20);
    }
  }
}

// Fires a stop source at the first read at or after an offset once the data pass has
// begun (the header search reads the end of the file first).
class StopAt final : public core::ReaderAt {
 public:
  StopAt(core::ReaderAt& r, int64_t at, std::stop_source& s) : r_(r), at_(at), s_(s) {}
  core::IoResult readAt(std::span<uint8_t> buf, int64_t off) override {
    if (off == 0) armed_ = true;
    if (armed_ && off >= at_) s_.request_stop();
    return r_.readAt(buf, off);
  }

 private:
  core::ReaderAt& r_;
  int64_t at_;
  std::stop_source& s_;
  bool armed_ = false;
};

TEST(RecoveryCheck, CancelledCheckAndRepair) {
  Protected p(200'000, 0.05, 2);
  p.flip(1000);
  auto f = core::File::open(p.path);
  const int64_t size = *(*f)->size();
  const std::string out = p.d / "out";
  struct Case {
    const char* what;
    int64_t stopAt;  // the data pass, or the parity pass (the new record's groups then see it)
  };
  for (Case c : {Case{"in the data pass", 100'000}, Case{"while the copy is protected", 200'000}}) {
    SCOPED_TRACE(c.what);
    std::stop_source s;
    StopAt r(**f, c.stopAt, s);
    Checked ck = CheckReader(r, size, s.get_token());
    if (c.stopAt < 200'000) {
      EXPECT_TRUE(core::same(ck.err, errCancelled)) << ck.err.message();
      EXPECT_FALSE(ck.report.Found);
    }
    std::stop_source s2;
    StopAt r2(**f, c.stopAt, s2);
    Checked rp = RepairReader(r2, size, out, s2.get_token());
    EXPECT_TRUE(core::same(rp.err, errCancelled)) << rp.err.message();
    EXPECT_EQ(rp.report.Found, c.stopAt >= 200'000);
    EXPECT_FALSE(core::pathExists(out));
    EXPECT_FALSE(partLeft(out));
  }
}

// isa-l's rebuild against the plain one, on random groups and damage patterns: both
// give back the lost members exactly.
TEST(RecoveryRebuild, IsalEqualsScalar) {
  std::mt19937 rng(31);
  for (int trial = 0; trial < 60; trial++) {
    const int k = 1 + static_cast<int>(rng() % 200);
    const int p = 1 + static_cast<int>(rng() % 8);
    const size_t len = trial % 3 == 0 ? 512 : 4096 + 64 * (rng() % 8);
    SCOPED_TRACE(::testing::Message() << "k " << k << " p " << p << " len " << len);
    std::vector<Bytes> members;
    for (int l = 0; l < k; l++) members.push_back(core::testing::noise(len, rng()));
    std::vector<Bytes> parity(static_cast<size_t>(p), Bytes(len, 0));
    for (int j = 0; j < p; j++)
      for (int l = 0; l < k; l++) mulAdd(parity[j], members[l], cauchy(k, j, l));
    // d lost members and d of the p parity slices, both picked at random.
    const int d = 1 + static_cast<int>(rng() % std::min(k, p));
    std::vector<int> all(k), rowsAll(p);
    std::iota(all.begin(), all.end(), 0);
    std::iota(rowsAll.begin(), rowsAll.end(), 0);
    std::shuffle(all.begin(), all.end(), rng);
    std::shuffle(rowsAll.begin(), rowsAll.end(), rng);
    std::vector<int> lost(all.begin(), all.begin() + d), rows(rowsAll.begin(), rowsAll.begin() + d);
    std::sort(lost.begin(), lost.end());
    std::sort(rows.begin(), rows.end());
    std::vector<Bytes> got[2];
    for (bool scalar : {false, true}) {
      std::vector<Bytes> bufs;
      for (int j : rows) bufs.push_back(parity[j]);
      GroupSolver s(k, rows, lost, scalar);
      for (int l = 0; l < k; l++) {
        if (!std::binary_search(lost.begin(), lost.end(), l)) s.subtract(l, members[l], bufs);
      }
      ASSERT_TRUE(s.solve(bufs, got[scalar]));
    }
    ASSERT_EQ(got[0], got[1]);
    for (int q = 0; q < d; q++) ASSERT_EQ(got[0][q], members[lost[q]]) << q;
  }
}

}  // namespace
}  // namespace morwend::recovery
