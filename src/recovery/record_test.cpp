/*
 * Tests the recovery record with GoogleTest: the scalar field arithmetic, Cauchy coefficients and
 * matrix inversion are checked against isa-l's routines, CRC-32C against its standard check value,
 * and layouts against worked sizes. Append's output is compared with parity computed byte by byte
 * by referenceParity, and rebuilding two lost members shows the parity is usable. Further tests
 * cover the fraction bounds and cancellation, findHeader's fallback order and the scan-window
 * border, and each header refusal. protect writes noise to a temporary file, appends a record and
 * returns the whole file's bytes.
 */
#include "recovery/record.h"

#include <gtest/gtest.h>
#include <isa-l/erasure_code.h>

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

using core::Error;
using core::testing::TempDir;

// All 65,536 products and all 255 nonzero inverses are compared, so a wrong table entry anywhere
// shows up.
TEST(RecoveryGF, ScalarTablesAgreeWithIsal) {
  EXPECT_EQ(gf.exp[0], 1);
  EXPECT_EQ(gf.exp[8], 0x1D);  // x^8 reduced by 0x11D
  for (int i = 255; i < 512; i++) ASSERT_EQ(gf.exp[i], gf.exp[i - 255]) << i;
  for (int a = 0; a < 256; a++) {
    for (int b = 0; b < 256; b++)
      ASSERT_EQ(gfMul(uint8_t(a), uint8_t(b)), gf_mul(uint8_t(a), uint8_t(b))) << a << "*" << b;
    if (a != 0) {
      ASSERT_EQ(gfInv(uint8_t(a)), gf_inv(uint8_t(a))) << a;
    }
  }
  EXPECT_THROW(gfInv(0), core::Fault);
}

// isa-l's generator puts an identity in its first k rows, so its parity row j sits at row k + j; p
// = min(8, 255 - k) keeps k + p within the 255 nonzero field elements.
TEST(RecoveryGF, CauchyRowsAreIsalsCauchyMatrix) {
  for (int k : {1, 2, 7, 160, 200}) {
    const int p = std::min(8, 255 - k);
    std::vector<uint8_t> a(static_cast<size_t>(k + p) * k);
    gf_gen_cauchy1_matrix(a.data(), k + p, k);
    for (int j = 0; j < p; j++)
      for (int l = 0; l < k; l++)
        ASSERT_EQ(cauchy(k, j, l), a[static_cast<size_t>(k + j) * k + l]) << k << " " << j << " " << l;
  }
}

// A fixed seed makes the column choice repeatable. With x = k + j and y = l the coefficients have
// the Cauchy form 1 / (x + y) over disjoint sets, since every l is below k, so each square block
// is invertible and ASSERT_TRUE holds for every n.
TEST(RecoveryGF, InvertAgreesWithIsalAndFindsSingular) {
  std::mt19937 rng(7);
  for (int n = 1; n <= 8; n++) {
    // A square part of a group's coefficient matrix: chosen parity rows, damaged columns.
    const int k = 100;
    std::vector<uint8_t> m(static_cast<size_t>(n) * n);
    const int base = static_cast<int>(rng() % (k - n + 1));
    for (int r = 0; r < n; r++) {
      for (int c = 0; c < n; c++) m[static_cast<size_t>(r) * n + c] = cauchy(k, r, base + c);
    }
    // invert consumes its input, so each routine gets its own copy of m.
    std::vector<uint8_t> work = m, isalIn = m, isalOut(m.size()), inv;
    ASSERT_TRUE(invert(work, n, inv)) << n;
    ASSERT_EQ(gf_invert_matrix(isalIn.data(), isalOut.data(), n), 0);
    EXPECT_EQ(inv, isalOut) << n;
  }
  std::vector<uint8_t> singular = {1, 2, 2, 4}, inv;  // row 2 is 2 x row 1
  EXPECT_FALSE(invert(singular, 2, inv));
}

TEST(RecoveryCRC, Castagnoli) {
  // 0xE3069283 is the standard CRC-32C check value for these nine digits; empty input gives 0
  // because the seed's inversion is undone with no bytes between.
  EXPECT_EQ(crc32c(core::bytesOf("123456789")), 0xE3069283u);
  EXPECT_EQ(crc32c({}), 0u);
  // Continuing from a seed equals one pass over the whole.
  EXPECT_EQ(crc32c(core::bytesOf("6789"), crc32c(core::bytesOf("12345"))), 0xE3069283u);
}

TEST(RecoveryLayout, WorkedSizes) {
  struct Case {
    int64_t n;
    double f;
    int64_t slice, slices, groups, parity, headerLen;
    int64_t total;  // -1: layout only
  };
  // Traced for n = 0: one slice of 512 (max(1, 0)), one group, parityFor(1, 0.05) = 1, header 36 +
  // 4 * (1 + 1) = 44, total 2 * 44 + 512 + 40 = 640. For 1,000,000 at 1% the 200-member cap gives
  // ceil(1954 / 200) = 10 groups and 20 parity slices, so the record adds 2 * 7932 + 20 * 512 + 40
  // = 26,144 bytes.
  const Case cases[] = {
      {0, 0.05, 512, 1, 1, 1, 44, 640},
      {1000, 0.05, 512, 2, 1, 1, 48, 1648},
      {1'000'000, 0.01, 512, 1954, 10, 20, 7932, 1'000'000 + 26'144},
      {2'097'153, 0.10, 512, 4097, 52, 52 * 8, 36 + 4 * (4097 + 416),
       2'097'153 + 2 * (36 + 4 * (4097 + 416)) + 416 * 512 + 40},
      {1'000'000'000, 0.05, 262'144, 3815, 24, 24 * 8, 16'064, -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.n);
    // For 2,097,153 bytes n / 512 is 4096 in integer division, so the slice stays 512 and 4097
    // slices form 52 groups of 79 or 78 members, each with 8 parity slices (ceil of 7.9 and 7.8).
    layout l = newLayout(c.n, c.f);
    EXPECT_EQ(l.slice, c.slice);
    EXPECT_EQ(l.slices, c.slices);
    EXPECT_EQ(l.groups, c.groups);
    EXPECT_EQ(l.paritySlices(), c.parity);
    EXPECT_EQ(l.headerLen(), c.headerLen);
    int64_t members = 0;
    for (int64_t g = 0; g < l.groups; g++) {
      members += l.memberCount(g);
      // No group may exceed the writer's cap of floor(8 / f) members, at most 200.
      EXPECT_LE(l.memberCount(g), std::min<int64_t>(200, static_cast<int64_t>(8 / c.f)));
      EXPECT_EQ(static_cast<int64_t>(l.members(g).size()), l.memberCount(g));
    }
    EXPECT_EQ(members, l.slices);
    // Only cases with a total are written to disk; the billion-byte one checks arithmetic alone.
    if (c.total < 0) continue;
    TempDir d;
    core::testing::put(d / "f", std::string(static_cast<size_t>(c.n), 'x'));
    ASSERT_FALSE(Append(d / "f", {}, c.f));
    EXPECT_EQ(*core::fileSize(d / "f"), c.total);
  }
  // Groups of a 1,000,000-byte file at 1%: 195 or 196 members, two parity slices each.
  layout l = newLayout(1'000'000, 0.01);
  // 1954 slices over 10 groups leave a remainder of 4, so groups 0 to 3 hold 196 and the rest 195;
  // ceil(1.96) and ceil(1.95) are both 2.
  for (int64_t g = 0; g < l.groups; g++) {
    EXPECT_TRUE(l.memberCount(g) == 195 || l.memberCount(g) == 196);
    EXPECT_EQ(l.parity(g), 2);
  }
}

// Parity computed the plain way: byte by byte with the scalar tables.
std::vector<uint8_t> referenceParity(const std::vector<uint8_t>& data, const layout& l) {
  // Output follows group order, then parity row order, which is the order parityStart gives the
  // file's parity area, so the two compare as one byte string. Coefficients use the member's
  // position m in the group, as Append passes to GroupCoder::add.
  std::vector<uint8_t> out;
  std::vector<uint8_t> slice(static_cast<size_t>(l.slice));
  core::BytesReader r(data);
  for (int64_t g = 0; g < l.groups; g++) {
    auto members = l.members(g);
    const int k = static_cast<int>(members.size());
    for (int j = 0; j < l.parity(g); j++) {
      std::vector<uint8_t> p(slice.size(), 0);
      for (int m = 0; m < k; m++) {
        EXPECT_FALSE(l.readSlice(r, members[static_cast<size_t>(m)], slice));
        mulAdd(p, slice, cauchy(k, j, m));
      }
      out.insert(out.end(), p.begin(), p.end());
    }
  }
  return out;
}

TEST(RecoveryAppend, ParityAndHeaderMatchTheReference) {
  struct Case {
    size_t n;
    double f;
  };
  // The cases cover one group with a 50% record (two slices, one parity slice), two groups at 3%
  // (391 slices), and the 0.1% minimum, where 137 slices, the last partial, form one group with
  // one parity slice.
  for (Case c : {Case{1000, 0.5}, Case{200'000, 0.03}, Case{70'001, 0.001}}) {
    SCOPED_TRACE(c.n);
    TempDir d;
    auto data = core::testing::noise(c.n, c.n);
    ASSERT_FALSE(core::writeFile(d / "f", data));
    ASSERT_FALSE(Append(d / "f", {}, c.f));
    auto all = *core::readFile(d / "f");
    layout l = newLayout(static_cast<int64_t>(c.n), c.f);
    const auto H = static_cast<size_t>(l.headerLen());
    const auto P = static_cast<size_t>(l.paritySlices() * l.slice);
    // The file grows by two header copies, the parity area and the 40-byte trailer, and the data
    // before them stays untouched.
    ASSERT_EQ(all.size(), c.n + 2 * H + P + 40);
    EXPECT_TRUE(std::equal(data.begin(), data.end(), all.begin()));
    // The parity area begins right after the first header copy.
    std::vector<uint8_t> parity(all.begin() + static_cast<ptrdiff_t>(c.n + H),
                                all.begin() + static_cast<ptrdiff_t>(c.n + H + P));
    EXPECT_EQ(parity, referenceParity(data, l));
    // Both header copies are the same bytes and carry every checksum.
    std::span<const uint8_t> h1(all.data() + c.n, H), h2(all.data() + c.n + H + P, H);
    EXPECT_TRUE(std::equal(h1.begin(), h1.end(), h2.begin()));
    auto h = parseHeader(h1);
    ASSERT_TRUE(h) << h.error().message();
    core::BytesReader dr(data);
    // Each data checksum covers a full zero-padded slice, so the partial last slice is checked
    // through readSlice's padding too.
    for (int64_t i = 0; i < l.slices; i++) {
      std::vector<uint8_t> s(static_cast<size_t>(l.slice));
      ASSERT_FALSE(l.readSlice(dr, i, s));
      ASSERT_EQ(h->dataCRC[static_cast<size_t>(i)], crc32c(s));
    }
    for (size_t j = 0; j < h->parityCRC.size(); j++)
      ASSERT_EQ(h->parityCRC[j], crc32c(std::span(parity).subspan(j * l.slice, static_cast<size_t>(l.slice))));
    core::BytesReader r(all);
    auto t = readTrailer(r, static_cast<int64_t>(all.size()));
    ASSERT_TRUE(t);
    EXPECT_EQ(t->n, static_cast<int64_t>(c.n));
    EXPECT_EQ(t->hdr2, static_cast<int64_t>(c.n + H + P));
    EXPECT_EQ(t->hdrLen, H);
    // The trailer's last four bytes are the CRC-32C of the header.
    EXPECT_EQ(core::load32le(all.data() + all.size() - 4), crc32c(h1));
    // The fraction survives its trip through the stored ten-thousandths and back.
    EXPECT_DOUBLE_EQ(Percent(r, static_cast<int64_t>(all.size())), c.f);
  }
}

// The record rebuilds lost slices: as many lost members of a group as it has parity
// slices are solved from the survivors with the inverted coefficient matrix.
TEST(RecoveryAppend, ParityRebuildsLostMembers) {
  // 300,000 bytes at 5% give 586 slices in 4 groups; group 1 has 147 members, slices 1, 5, ...,
  // 585, the last holding only 480 bytes, and 8 parity slices, of which the first two are used.
  TempDir d;
  auto data = core::testing::noise(300'000, 9);
  ASSERT_FALSE(core::writeFile(d / "f", data));
  ASSERT_FALSE(Append(d / "f", {}, 0.05));
  auto all = *core::readFile(d / "f");
  layout l = newLayout(static_cast<int64_t>(data.size()), 0.05);
  const int64_t g = 1;
  auto members = l.members(g);
  const int k = static_cast<int>(members.size()), p = l.parity(g);
  ASSERT_GE(p, 2);
  const std::vector<int> lost = {0, k - 1};  // positions in the group, one of them the short last slice
  const auto s = static_cast<size_t>(l.slice);
  std::vector<std::vector<uint8_t>> bufs;
  // bufs starts as parity rows 0 and 1 of group g, read from the file.
  for (int j = 0; j < static_cast<int>(lost.size()); j++) {
    size_t off = data.size() + static_cast<size_t>(l.headerLen()) + static_cast<size_t>(l.parityStart(g) + j) * s;
    bufs.emplace_back(all.begin() + static_cast<ptrdiff_t>(off), all.begin() + static_cast<ptrdiff_t>(off + s));
  }
  std::vector<uint8_t> slice(s);
  core::BytesReader r(data);
  // Adding each survivor's share again removes it, since addition is XOR, leaving in each buffer
  // only the lost members' contributions.
  for (int m = 0; m < k; m++) {
    if (std::find(lost.begin(), lost.end(), m) != lost.end()) continue;
    ASSERT_FALSE(l.readSlice(r, members[static_cast<size_t>(m)], slice));
    for (size_t j = 0; j < bufs.size(); j++) mulAdd(bufs[j], slice, cauchy(k, static_cast<int>(j), m));
  }
  const int n = static_cast<int>(lost.size());
  std::vector<uint8_t> mat(static_cast<size_t>(n * n)), inv;
  // Rows are the two parity rows used and columns the lost positions, so bufs equals mat times the
  // lost slices and multiplying by the inverse gives them back.
  for (int r = 0; r < n; r++)
    for (int q = 0; q < n; q++) mat[static_cast<size_t>(r * n + q)] = cauchy(k, r, lost[static_cast<size_t>(q)]);
  ASSERT_TRUE(invert(mat, n, inv));
  for (int q = 0; q < n; q++) {
    std::vector<uint8_t> rebuilt(s, 0);
    // Lost slice q is the sum over j of inv[q][j] times residual j.
    for (int j = 0; j < n; j++) mulAdd(rebuilt, bufs[static_cast<size_t>(j)], inv[static_cast<size_t>(q * n + j)]);
    // The expected slice is read zero-padded, matching what Append encoded for the short member.
    ASSERT_FALSE(l.readSlice(r, members[static_cast<size_t>(lost[static_cast<size_t>(q)])], slice));
    EXPECT_EQ(rebuilt, slice) << q;
  }
}

TEST(RecoveryAppend, FractionBoundsAndCancel) {
  TempDir d;
  const std::string body = "some archive bytes";
  // 0.0009 and 0.51 lie just outside the bounds; the check runs before the file is opened, so the
  // file is left unchanged.
  for (double f : {0.0009, 0.51, 0.0, -1.0}) {
    core::testing::put(d / "f", body);
    Error e = Append(d / "f", {}, f);
    ASSERT_TRUE(e) << f;
    EXPECT_EQ(e.message(), "recovery record size must be between 0.1% and 50%");
    EXPECT_EQ(core::testing::slurp(d / "f"), body);
  }
  // The bounds themselves are accepted.
  for (double f : {0.001, 0.5}) {
    core::testing::put(d / "f", body);
    EXPECT_FALSE(Append(d / "f", {}, f)) << f;
  }
  // A missing file gives the open error unchanged.
  EXPECT_TRUE(core::isNotExist(Append(d / "missing", {}, 0.05)));

  // With stop already requested, Append writes the placeholder header, sees the request before the
  // first group and truncates back to the original length, so the file reads as before.
  core::testing::put(d / "f", body);
  std::stop_source stop;
  stop.request_stop();
  Error e = Append(d / "f", stop.get_token(), 0.05);
  EXPECT_TRUE(core::same(e, errCancelled)) << e.message();
  EXPECT_EQ(e.message(), "cancelled");
  EXPECT_EQ(core::testing::slurp(d / "f"), body);
}

// A protected file in memory.
std::vector<uint8_t> protect(size_t n, double f, uint64_t seed = 1) {
  // It aborts instead of asserting because gtest's ASSERT macros only work in functions returning
  // void.
  TempDir d;
  auto data = core::testing::noise(n, seed);
  if (core::writeFile(d / "f", data) || Append(d / "f", {}, f)) std::abort();
  return *core::readFile(d / "f");
}

TEST(RecoveryFind, TrailerThenCopyThenBackwardScan) {
  // 5000 bytes at 5% give 10 slices in one group with a single parity slice.
  const size_t n = 5000;
  const auto good = protect(n, 0.05);
  const layout l = newLayout(n, 0.05);
  const auto H = static_cast<size_t>(l.headerLen());
  const auto copy = n + H + static_cast<size_t>(l.paritySlices() * l.slice);
  struct Case {
    const char* what;
    std::function<void(std::vector<uint8_t>&)> damage;
    int64_t foundAt;  // -1: nothing found
  };
  // Byte n + 40 lies among the first header's data checksums, so flipping it fails that header's
  // checksum and the trailer's second offset answers. With the trailer zeroed the scan from the
  // end meets the copy first. Cutting the file ten bytes into the copy leaves a magic whose full
  // header cannot be read, so the scan moves on to the header at n. With both headers damaged
  // nothing valid remains.
  const Case cases[] = {
      {"intact", [](auto&) {}, int64_t(n)},
      {"first header damaged", [&](auto& b) { b[n + 40] ^= 1; }, int64_t(copy)},
      {"trailer overwritten", [](auto& b) { std::fill(b.end() - 40, b.end(), 0); }, int64_t(copy)},
      {"cut in the copy", [&](auto& b) { b.resize(copy + 10); }, int64_t(n)},
      {"both headers damaged", [&](auto& b) { b[n + 40] ^= 1, b[copy + 40] ^= 1; }, -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto b = good;
    c.damage(b);
    core::BytesReader r(b);
    auto found = findHeader(r, r.size());
    if (c.foundAt < 0) {
      ASSERT_FALSE(found);
      EXPECT_TRUE(core::same(found.error(), errNoRecord));
      continue;
    }
    ASSERT_TRUE(found) << found.error().message();
    EXPECT_EQ(found->off, c.foundAt);
    EXPECT_EQ(found->h.l.n, int64_t(n));
  }
}

TEST(RecoveryFind, MagicAcrossTheScanWindowBorder) {
  // A header whose magic straddles the start of the last 4 MiB window is found.
  const auto rec = protect(3000, 0.05);
  // The file is 4 MiB + 100 zero bytes, so the first window starts at 100 and the magic placed at
  // 97 crosses it; the next window ends at 107, seven bytes past that start, and holds the whole
  // magic. With no trailer only the scan can find it.
  const layout l = newLayout(3000, 0.05);
  std::vector<uint8_t> hdr(rec.begin() + 3000, rec.begin() + 3000 + l.headerLen());
  const size_t total = (4u << 20) + 100;
  std::vector<uint8_t> b(total, 0);
  const size_t at = total - (4u << 20) - 3;
  std::copy(hdr.begin(), hdr.end(), b.begin() + static_cast<ptrdiff_t>(at));
  core::BytesReader r(b);
  auto found = findHeader(r, r.size());
  ASSERT_TRUE(found) << found.error().message();
  EXPECT_EQ(found->off, int64_t(at));
}

TEST(RecoveryHeader, ParseRefusals) {
  // 1,000,000 bytes at 1% give 1954 slices in 10 groups; the fields sit at offset 8 (length), 16
  // (slice), 20 (slices), 24 (groups) and 28 (stored fraction).
  const auto rec = protect(1'000'000, 0.01);
  const layout l = newLayout(1'000'000, 0.01);
  const std::vector<uint8_t> good(rec.begin() + 1'000'000, rec.begin() + 1'000'000 + l.headerLen());
  ASSERT_TRUE(parseHeader(good));
  // Rewrites fixed fields; the checksum is recomputed so only the field is wrong.
  auto with = [&](std::function<void(std::vector<uint8_t>&)> edit, bool reseal = true) {
    auto b = good;
    edit(b);
    if (reseal) core::store32le(b.data() + b.size() - 4, crc32c(std::span(b).first(b.size() - 4)));
    return b;
  };
  auto set32 = [](size_t off, uint32_t v) {
    return [=](std::vector<uint8_t>& b) { core::store32le(b.data() + off, v); };
  };
  struct Case {
    const char* what;
    std::vector<uint8_t> bytes;
    const Error* want;
  };
  // With 9 or 8 groups the largest group, ceil(1954 / groups), exceeds 200; 1955 slices disagree
  // with ceil(1,000,000 / 512) = 1954; an all-ones length reads as -1. The unsealed flip at byte
  // 40 keeps valid counts, so only the checksum refuses it.
  const Case cases[] = {
      {"35 bytes", std::vector<uint8_t>(good.begin(), good.begin() + 35), &errNoHeader},
      {"magic", with([](auto& b) { b[0] = 'X'; }), &errNoHeader},
      {"slice 256", with(set32(16, 256)), &errCorruptHeader},
      {"slice not a power of two", with(set32(16, 1000)), &errCorruptHeader},
      {"slice 8 MiB", with(set32(16, 8u << 20)), &errCorruptHeader},
      {"slice 4 GiB - 512", with(set32(16, 0xFFFFFE00u)), &errCorruptHeader},
      {"no slices", with(set32(20, 0)), &errCorruptHeader},
      {"slice count off by one", with(set32(20, 1955)), &errCorruptHeader},
      {"no groups", with(set32(24, 0)), &errCorruptHeader},
      {"201 members in a group", with(set32(24, 9)), &errCorruptHeader},
      {"256 members in a group", with(set32(24, 8)), &errCorruptHeader},
      {"fraction 0", with(set32(28, 0)), &errCorruptHeader},
      {"fraction above 1", with(set32(28, 10001)), &errCorruptHeader},
      {"negative length", with([](auto& b) { core::store64le(b.data() + 8, ~0ull); }), &errCorruptHeader},
      {"cut short", std::vector<uint8_t>(good.begin(), good.end() - 1), &errShortHeader},
      {"checksum", with([](auto& b) { b[40] ^= 1; }, false), &errHeaderChecksum},
  };
  for (const Case& c : cases) {
    auto h = parseHeader(c.bytes);
    ASSERT_FALSE(h) << c.what;
    EXPECT_TRUE(core::same(h.error(), *c.want)) << c.what << ": " << h.error().message();
    // headerAt gives the same answer without reading a length the counts do not allow.
    if (c.bytes.size() == good.size()) {
      core::BytesReader r(c.bytes);
      auto a = headerAt(r, 0);
      ASSERT_FALSE(a) << c.what;
      EXPECT_TRUE(core::same(a.error(), *c.want)) << c.what << ": " << a.error().message();
    }
  }
  // Two groups of 200 members (the writer's largest) parse; one slice more does not.
  for (int64_t slices : {400, 401}) {
    // 400 slices in 2 groups is exactly 200 per group; 401 make ceil(401 / 2) = 201, which both
    // readers refuse. n = slices * 512 keeps the slice count consistent with the length.
    SCOPED_TRACE(slices);
    header h;
    h.l = layout{slices * 512, 512, slices, 2, 0.01};
    h.dataCRC.assign(static_cast<size_t>(slices), 0);
    h.parityCRC.assign(static_cast<size_t>(h.l.paritySlices()), 0);
    const auto b = h.marshal();
    ASSERT_EQ(b.size(), static_cast<size_t>(h.l.headerLen()));
    auto parsed = parseHeader(b);
    core::BytesReader r(b);
    auto at = headerAt(r, 0);
    if (slices == 400) {
      ASSERT_TRUE(parsed) << parsed.error().message();
      EXPECT_EQ(parsed->l.groups, 2);
      EXPECT_EQ(parsed->l.memberCount(0), 200);
      ASSERT_TRUE(at) << at.error().message();
    } else {
      ASSERT_FALSE(parsed);
      EXPECT_TRUE(core::same(parsed.error(), errCorruptHeader)) << parsed.error().message();
      ASSERT_FALSE(at);
      EXPECT_TRUE(core::same(at.error(), errCorruptHeader)) << at.error().message();
    }
  }
}

TEST(RecoveryHeader, StoredFractionAndPercent) {
  header h;
  h.l = newLayout(1000, 0.05);
  h.dataCRC.assign(2, 0);
  h.parityCRC.assign(1, 0);
  // 0.05 is stored as llround(0.05 * 10000) = 500 at offset 28.
  auto b = h.marshal();
  EXPECT_EQ(core::load32le(b.data() + 28), 500u);
  auto back = parseHeader(b);
  ASSERT_TRUE(back);
  EXPECT_DOUBLE_EQ(back->l.percent, 0.05);
  core::BytesReader none(std::string(100, 'x'));
  // Bytes with no trailer give 0.
  EXPECT_EQ(Percent(none, 100), 0);
  auto rec = protect(1000, 0.03);
  rec[1000 + 40] ^= 1;  // first header damaged: the copy answers
  core::BytesReader r(rec);
  EXPECT_DOUBLE_EQ(Percent(r, r.size()), 0.03);
}

}  // namespace
}  // namespace morwend::recovery
