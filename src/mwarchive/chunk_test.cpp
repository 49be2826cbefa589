#include "mwarchive/chunk.h"

#include <gtest/gtest.h>

#include <openssl/evp.h>

#include <set>

#include "keys/crypto.h"

namespace morwend::mwarchive {
namespace {

using Bytes = std::vector<uint8_t>;

// AES-CTR key stream: repeatable, and quick for 100 MB in a build without optimisation.
Bytes noise(size_t n, uint8_t seed) {
  Bytes b(n), key(16, seed), iv(16, 0);
  EVP_CIPHER_CTX* c = EVP_CIPHER_CTX_new();
  int len = 0;
  EVP_EncryptInit_ex(c, EVP_aes_128_ctr(), nullptr, key.data(), iv.data());
  for (size_t off = 0; off < n; off += 1 << 30) {
    int part = static_cast<int>(std::min<size_t>(n - off, 1 << 30));
    EVP_EncryptUpdate(c, b.data() + off, &len, b.data() + off, part);
  }
  EVP_CIPHER_CTX_free(c);
  return b;
}

// Hands out its data in reads of a fixed size, then an optional error in place of the end.
class Chopped final : public core::Reader {
 public:
  Chopped(std::span<const uint8_t> d, size_t step, core::Error end = core::ErrEOF) : d_(d), step_(step), end_(end) {}
  core::IoResult read(std::span<uint8_t> buf) override {
    size_t n = std::min({buf.size(), step_, d_.size() - pos_});
    std::copy_n(d_.begin() + static_cast<ptrdiff_t>(pos_), n, buf.begin());
    pos_ += n;
    return {static_cast<int64_t>(n), pos_ == d_.size() ? end_ : core::Error()};
  }

 private:
  std::span<const uint8_t> d_;
  size_t step_, pos_ = 0;
  core::Error end_;
};

struct Sink {
  chunkSink s;
  std::vector<Bytes> submitted;
  explicit Sink(int64_t blockSize = 1 << 20, bool keep = true) {
    s.blockSize = blockSize;
    s.submit = [this, keep](Bytes b) {
      if (keep) submitted.push_back(std::move(b));
      return core::Error();
    };
  }
  // The session's stream as stored so far.
  Bytes stream() const {
    Bytes all;
    for (const auto& b : submitted) all.insert(all.end(), b.begin(), b.end());
    all.insert(all.end(), s.block.begin(), s.block.end());
    return all;
  }
};

StreamChunks chunkAll(Sink& k, std::span<const uint8_t> data, size_t step = size_t(1) << 30) {
  Chopped r(data, step);
  auto got = addStream(k.s, r);
  if (!got) ADD_FAILURE() << got.error().message();
  return got ? *got : StreamChunks{};
}

TEST(Chunking, GearTable) {
  EXPECT_EQ(gear[0], 0x6E789E6AA1B965F4ull);
  EXPECT_EQ(gear[1], 0x06C45D188009454Full);
  EXPECT_EQ(gear[255], 0xCBDC6D34B7C7534Dull);
}

TEST(Chunking, CutRule) {
  Bytes d = noise(200000, 1);
  // Up to 8,192 bytes: all of them, final only at the end.
  for (size_t n : {size_t(0), size_t(1), size_t(8192)}) {
    EXPECT_EQ(cut(std::span(d).first(n), false).length, n);
    EXPECT_FALSE(cut(std::span(d).first(n), false).final);
    EXPECT_TRUE(cut(std::span(d).first(n), true).final);
  }
  // A boundary is found at the same place however much follows it.
  CutResult full = cut(d, false);
  ASSERT_TRUE(full.final);
  EXPECT_GT(full.length, minChunk);
  EXPECT_LE(full.length, maxChunk);
  EXPECT_EQ(cut(std::span(d).first(full.length), false).length, full.length);
  EXPECT_TRUE(cut(std::span(d).first(full.length), false).final);
  // Short of it, no boundary: more data is needed, or at the end it is all one chunk.
  auto before = std::span(d).first(full.length - 1);
  EXPECT_FALSE(cut(before, false).final);
  EXPECT_EQ(cut(before, true).length, before.size());
  EXPECT_TRUE(cut(before, true).final);
  // The first 8,192 bytes never matter.
  Bytes changed = d;
  for (size_t i = 0; i < minChunk; i++) changed[i] ^= 0x5A;
  EXPECT_EQ(cut(changed, false).length, full.length);
}

// On a run of one value the hash settles on a value with high bits set: only the cap cuts.
TEST(Chunking, OneByteRunCutsAtTheCap) {
  for (uint8_t v : {uint8_t(0), uint8_t(0x41), uint8_t(0xFF)}) {
    Bytes same(300000, v);
    EXPECT_EQ(cut(same, false).length, maxChunk) << int(v);
    Sink k;
    auto got = chunkAll(k, same);
    EXPECT_EQ(k.s.chunks, (std::vector<uint32_t>{131072, 300000 - 131072 * 2})) << int(v);
    // The two full chunks are the same chunk.
    EXPECT_EQ(got.runs, (std::vector<run>{{0, 1}, {0, 2}})) << int(v);
    EXPECT_EQ(got.total, 300000);
  }
}

TEST(Chunking, StreamsAndRuns) {
  Bytes a = noise(1 << 20, 2);
  {
    Sink k;
    auto got = chunkAll(k, {});
    EXPECT_TRUE(got.runs.empty());
    EXPECT_EQ(got.total, 0);
    EXPECT_TRUE(k.s.chunks.empty());
  }
  for (size_t n : {size_t(1), size_t(8193)}) {
    Sink k;
    auto got = chunkAll(k, std::span(a).first(n));
    EXPECT_EQ(k.s.chunks, std::vector<uint32_t>{static_cast<uint32_t>(n)});
    EXPECT_EQ(got.runs, (std::vector<run>{{0, 1}}));
  }
  Sink k;
  auto first = chunkAll(k, a);
  size_t n = k.s.chunks.size();
  ASSERT_GT(n, 4u);
  EXPECT_EQ(first.runs, (std::vector<run>{{0, static_cast<uint32_t>(n)}}));
  EXPECT_EQ(first.total, int64_t(a.size()));
  EXPECT_EQ(k.s.inDone, int64_t(a.size()));
  EXPECT_EQ(k.stream(), a);
  // The same file again adds nothing and gets the same runs.
  auto again = chunkAll(k, a);
  EXPECT_EQ(again.runs, first.runs);
  EXPECT_EQ(k.s.chunks.size(), n);
  EXPECT_EQ(k.stream(), a);
  // A file repeating a chunk it already used gets a new run at the repetition; new chunks
  // take the next numbers.
  uint32_t c0 = k.s.chunks[0];
  Bytes b(a.begin(), a.begin() + c0);
  Bytes tail = noise(50000, 3);
  b.insert(b.end(), a.begin(), a.begin() + c0);
  b.insert(b.end(), tail.begin(), tail.end());
  auto rep = chunkAll(k, b);
  ASSERT_GE(rep.runs.size(), 3u);
  EXPECT_EQ(rep.runs[0], (run{0, 1}));
  EXPECT_EQ(rep.runs[1], (run{0, 1}));
  EXPECT_EQ(rep.runs[2].start, n);
  EXPECT_EQ(k.s.hashes.size(), k.s.chunks.size());
  EXPECT_EQ(k.s.hashes[0], hashChunk(std::span(a).first(c0)));
  auto sha = keys::sha256(std::span(a).first(c0));
  EXPECT_TRUE(std::equal(k.s.hashes[0].begin(), k.s.hashes[0].end(), sha.begin()));
}

// Where the reads end does not move a boundary.
TEST(Chunking, ReadSizesDoNotMatter) {
  Bytes a = noise(3 << 20, 4);
  Sink whole;
  chunkAll(whole, a);
  for (size_t step : {size_t(4096), size_t(131071), size_t(1000003)}) {
    Sink k;
    chunkAll(k, a, step);
    EXPECT_EQ(k.s.chunks, whole.s.chunks) << step;
  }
}

// Hashing a read's chunks on several tasks gives each chunk the hash it gets on one.
TEST(Chunking, HashingOnSeveralTasks) {
  Bytes a = noise(9 << 20, 6);
  auto pieces = [&](size_t tasks, size_t step) {
    std::vector<cutChunk> all;
    Chopped r(a, step);
    auto room = [] { return core::Result<piece>(newPiece(streamBuffer)); };
    auto emit = [&](piece& p) {
      for (const auto& c : p.chunks) {
        EXPECT_EQ(c.hash, hashChunk(std::span<const uint8_t>(p.buf.get() + c.off, c.len)));
        all.push_back(c);
      }
      return core::Error();
    };
    EXPECT_FALSE(cutStream(r, room, emit, tasks));
    return all;
  };
  auto one = pieces(1, size_t(1) << 30);
  ASSERT_GT(one.size(), 100u);
  for (auto [tasks, step] :
       {std::pair{size_t(4), size_t(1) << 30}, {size_t(3), size_t(65536)}, {size_t(8), size_t(1000003)}}) {
    auto got = pieces(tasks, step);
    ASSERT_EQ(got.size(), one.size()) << tasks;
    for (size_t i = 0; i < got.size(); i++) EXPECT_EQ(got[i].hash, one[i].hash) << tasks << " " << i;
  }
}

// Chunks are split across blocks; the runs and the stream are unaffected.
TEST(Chunking, ChunksSpanBlocks) {
  Bytes a = noise(600000, 5);
  Sink big, small(10000);
  // A buffer the writer gave back is filled before any fresh one.
  small.s.spare.emplace_back(10000, 0);
  const uint8_t* given = small.s.spare.back().data();
  auto x = chunkAll(big, a);
  auto y = chunkAll(small, a);
  EXPECT_EQ(x.runs, y.runs);
  EXPECT_EQ(small.stream(), a);
  ASSERT_EQ(small.submitted.size(), 60u);
  for (const auto& b : small.submitted) EXPECT_EQ(b.size(), 10000u);
  EXPECT_EQ(small.submitted[0].data(), given);
  EXPECT_TRUE(small.s.spare.empty());
  EXPECT_TRUE(small.s.block.empty());
}

TEST(Chunking, KnownChunksOfEarlierSessions) {
  Bytes a = noise(400000, 6);
  Sink first;
  chunkAll(first, a);
  Sink next;
  next.s.nchunk = 100;
  for (size_t i = 0; i < first.s.hashes.size(); i++) next.s.known[first.s.hashes[i]] = static_cast<uint32_t>(i + 7);
  Bytes b = noise(20000, 7);
  b.insert(b.end(), a.begin(), a.end());
  auto got = chunkAll(next, b);
  ASSERT_FALSE(got.runs.empty());
  EXPECT_EQ(got.runs[0].start, 100u);
  EXPECT_LE(next.s.chunks.size(), 3u);  // the new head and the chunks it disturbed
  EXPECT_EQ(got.runs.back().start + got.runs.back().count, first.s.chunks.size() + 7);
}

TEST(Chunking, Errors) {
  Bytes a = noise(300000, 8);
  Sink k;
  Chopped r(a, 50000, core::newError("disk on fire"));
  auto got = addStream(k.s, r);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(), "disk on fire");
  Sink full(1000);
  full.s.submit = [](Bytes) { return core::newError("workers gone"); };
  Chopped r2(a, 1 << 20);
  got = addStream(full.s, r2);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(), "workers gone");
}

// One byte put in front of a large file disturbs only the first chunk or two.
TEST(Chunking, InsertionMovesOnlyTheFirstChunks) {
  Bytes a = noise(100'000'000, 9);
  Sink x(8 << 20, false);
  chunkAll(x, a);
  std::set<chunkHash> before(x.s.hashes.begin(), x.s.hashes.end());
  a.insert(a.begin(), 0x42);
  Sink y(8 << 20, false);
  chunkAll(y, a);
  size_t fresh = 0;
  for (const auto& h : y.s.hashes) fresh += !before.count(h);
  EXPECT_LE(fresh, 2u);
  EXPECT_GT(x.s.chunks.size(), 700u);
}

// The slab lends small pieces out of units already cut up, keeps whole units for large pieces,
// says so when it is out of room, and lends a returned buffer again; buffers it did not lend
// it leaves alone.
TEST(Chunking, PieceSlabLendsWithinItsUnits) {
  constexpr size_t perUnit = pieceSlab::unit / pieceSlab::small;
  pieceSlab slab(2);
  std::vector<piece> smalls;
  for (size_t i = 0; i < perUnit + 1; i++) smalls.push_back(*slab.lend(pieceSlab::small));
  std::set<uint8_t*> seen;
  for (auto& p : smalls) {
    ASSERT_TRUE(p.buf);
    EXPECT_EQ(p.cap, pieceSlab::small);
    EXPECT_TRUE(seen.insert(p.buf.get()).second);
    p.buf[0] = 1;  // each is writable memory of its own
    p.buf[p.cap - 1] = 2;
  }
  // One unit is full and the next one cut up: no whole unit is left for a large piece.
  EXPECT_FALSE(slab.lend(pieceSlab::unit));
  // Small pieces back from the second unit free it whole again.
  ASSERT_TRUE(slab.back(smalls.back()));
  EXPECT_FALSE(smalls.back().buf);
  smalls.pop_back();
  auto large = slab.lend(pieceSlab::unit);
  ASSERT_TRUE(large);
  EXPECT_EQ(large->cap, pieceSlab::unit);
  large->buf[pieceSlab::unit - 1] = 3;
  EXPECT_FALSE(slab.lend(pieceSlab::small));
  EXPECT_FALSE(slab.lend(pieceSlab::unit));
  // A small piece handed back is lent again, where it was.
  uint8_t* was = smalls[3].buf.get();
  ASSERT_TRUE(slab.back(smalls[3]));
  auto again = slab.lend(pieceSlab::small);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->buf.get(), was);
  piece own = newPiece(pieceSlab::small);
  EXPECT_FALSE(slab.back(own));
  EXPECT_TRUE(own.buf);
  for (auto& p : smalls)
    if (p.buf) slab.back(p);
  slab.back(*large);
  slab.back(*again);
}

}  // namespace
}  // namespace morwend::mwarchive
