// The block cache over a fetcher that records its runs, the spill behind it, the
// address parser and the display names.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <thread>

#include "core/io.h"
#include "core/tempname.h"
#include "core/testutil.h"
#include "remote/file.h"
#include "remote/remote.h"
#include "remote/spill.h"
#include "remote/url.h"

namespace morwend::remote {
namespace {

constexpr int64_t B = kBlockSize;

// Each block holds the same pattern shifted by its index, so a block read from the
// wrong place shows, and a fetch fills by block-sized copies.
const std::vector<uint8_t>& pattern() {
  static const std::vector<uint8_t> p = [] {
    std::vector<uint8_t> v(static_cast<size_t>(B) + 251);
    for (size_t i = 0; i < v.size(); i++) v[i] = static_cast<uint8_t>((i * 131) ^ (i >> 9));
    return v;
  }();
  return p;
}
uint8_t byteAt(int64_t i) { return pattern()[static_cast<size_t>(i % B + (i / B) % 251)]; }

// Serves byteAt and records every run; can hold the fetch of one offset until
// released, and can fail the next fetches.
class FakeFetcher : public fetcher {
 public:
  struct Run {
    int64_t off, len;
    bool operator==(const Run&) const = default;
  };

  core::Error fetch(int64_t off, std::span<uint8_t> buf) override {
    {
      std::unique_lock lk(mu);
      runs.push_back({off, static_cast<int64_t>(buf.size())});
      if (off == holdAt) {
        entered = true;
        cv.notify_all();
        cv.wait(lk, [&] { return released; });
      }
      if (failures > 0) {
        failures--;
        return core::newError("fetch failed");
      }
    }
    for (size_t i = 0; i < buf.size();) {
      int64_t at = off + static_cast<int64_t>(i);
      size_t k = std::min(buf.size() - i, static_cast<size_t>(B - at % B));
      std::memcpy(buf.data() + i, pattern().data() + at % B + (at / B) % 251, k);
      i += k;
    }
    return {};
  }
  core::Error close() override { return {}; }

  void waitEntered() {
    std::unique_lock lk(mu);
    cv.wait(lk, [&] { return entered; });
  }
  void release() {
    std::lock_guard lk(mu);
    released = true;
    cv.notify_all();
  }
  std::vector<Run> taken() {
    std::lock_guard lk(mu);
    return runs;
  }
  std::vector<int64_t> runBlocks() {
    std::vector<int64_t> out;
    for (auto r : taken()) out.push_back((r.len + B - 1) / B);
    return out;
  }

  std::mutex mu;
  std::condition_variable cv;
  std::vector<Run> runs;
  int64_t holdAt = -1;
  bool entered = false, released = false;
  int failures = 0;
};

struct Cache {
  std::shared_ptr<FakeFetcher> f = std::make_shared<FakeFetcher>();
  file rf;
  explicit Cache(int64_t size, SpillRef spill = {}) : rf(f, size, "x", std::move(spill)) {}
  core::IoResult read(int64_t off, int64_t len, std::vector<uint8_t>* out = nullptr) {
    std::vector<uint8_t> buf(static_cast<size_t>(len));
    auto r = rf.ReadAt(buf, off);
    for (int64_t i = 0; i < r.n; i++) EXPECT_EQ(buf[static_cast<size_t>(i)], byteAt(off + i)) << off + i;
    if (out) *out = std::move(buf);
    return r;
  }
  void readBlock(int64_t idx) { ASSERT_FALSE(read(idx * B, 1).err) << idx; }
};

enum class Want { None, Eof, Other };

Want kind(const core::Error& e) {
  if (!e) return Want::None;
  return core::same(e, core::ErrEOF) ? Want::Eof : Want::Other;
}

TEST(RemoteCache, ReadEdges) {
  using Run = FakeFetcher::Run;
  struct Case {
    const char* name;
    int64_t size, off, len, wantN;
    Want want;
    std::vector<Run> runs;
  } cases[] = {
      {"empty object", 0, 0, 10, 0, Want::Eof, {}},
      {"empty object, empty buffer", 0, 0, 0, 0, Want::Eof, {}},
      {"empty buffer inside", 1000, 10, 0, 0, Want::None, {}},
      {"negative offset", 1000, -1, 10, 0, Want::Other, {}},
      {"at the end", 1000, 1000, 10, 0, Want::Eof, {}},
      {"past the end", 1000, 5000, 10, 0, Want::Eof, {}},
      {"over the end", 1000, 960, 100, 40, Want::Eof, {{0, 1000}}},
      {"exactly the tail", 1000, 960, 40, 40, Want::None, {{0, 1000}}},
      {"300 KiB in one fetch", 300 * 1024, 0, 300 * 1024, 300 * 1024, Want::None, {{0, 300 * 1024}}},
      {"across blocks", 3 * B, B - 5, 10, 10, Want::None, {{0, 2 * B}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Cache k(c.size);
    auto r = k.read(c.off, c.len);
    EXPECT_EQ(r.n, c.wantN);
    EXPECT_EQ(kind(r.err), c.want) << r.err.message();
    if (c.want == Want::Other) {
      EXPECT_EQ(r.err.message(), "negative offset");
    }
    EXPECT_EQ(k.f->taken(), c.runs);
  }
}

TEST(RemoteCache, ReadAheadGrowsOnlyWhileSequential) {
  Cache k(200 * B);
  for (int64_t i = 0; i < 100; i++) k.readBlock(i);
  EXPECT_EQ(k.f->runBlocks(), (std::vector<int64_t>{2, 4, 8, 16, 32, 32, 32}));

  Cache j(200 * B);
  j.readBlock(7);
  j.readBlock(8);
  j.readBlock(9);
  j.readBlock(10);
  EXPECT_EQ(j.f->taken(), (std::vector<FakeFetcher::Run>{{7 * B, B}, {8 * B, 2 * B}, {10 * B, 4 * B}}));

  // The last run ends with the object: 5 blocks and a 10-byte tail.
  Cache t(5 * B + 10);
  std::vector<uint8_t> all;
  auto r = t.read(0, 6 * B, &all);
  EXPECT_EQ(r.n, 5 * B + 10);
  EXPECT_TRUE(core::same(r.err, core::ErrEOF));
  EXPECT_EQ(t.f->runBlocks(), (std::vector<int64_t>{2, 4}));
  EXPECT_EQ(t.f->taken().back().len, 3 * B + 10);
}

TEST(RemoteCache, RunStopsAtCachedOrInFlightBlock) {
  Cache k(10 * B);
  k.readBlock(2);  // a jump: one block
  k.readBlock(0);  // a jump again
  k.readBlock(1);  // sequential, so two wanted, but block 2 is cached
  EXPECT_EQ(k.f->runBlocks(), (std::vector<int64_t>{1, 1, 1}));

  Cache h(10 * B);
  h.f->holdAt = 2 * B;
  std::thread other([&] { h.readBlock(2); });
  h.f->waitEntered();
  h.readBlock(0);
  h.readBlock(1);  // block 2 is in flight
  h.f->release();
  other.join();
  EXPECT_EQ(h.f->taken(), (std::vector<FakeFetcher::Run>{{2 * B, B}, {0, B}, {B, B}}));
}

TEST(RemoteCache, ReadersOfOneMissingBlockShareOneFetch) {
  for (bool failing : {false, true}) {
    SCOPED_TRACE(failing ? "failing" : "succeeding");
    Cache k(4 * B);
    k.f->holdAt = B;
    k.f->failures = failing ? 1 : 0;
    core::IoResult first, second;
    std::vector<uint8_t> a(100), b(100);
    std::thread t1([&] { first = k.rf.ReadAt(a, B + 7); });
    k.f->waitEntered();
    std::thread t2([&] { second = k.rf.ReadAt(b, B + 7); });
    // The second reader finds the block in flight and waits for its signal.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    k.f->release();
    t1.join();
    t2.join();
    EXPECT_EQ(k.f->taken().size(), 1u);
    if (failing) {
      EXPECT_TRUE(core::same(first.err, second.err)) << second.err.message();
      EXPECT_EQ(first.n, 0);
    } else {
      EXPECT_FALSE(first.err);
      EXPECT_FALSE(second.err);
      EXPECT_EQ(a, b);
      EXPECT_EQ(a[0], byteAt(B + 7));
    }
  }
}

TEST(RemoteCache, FailedRunIsForgottenAndFetchedAgain) {
  Cache k(4 * B);
  k.f->failures = 1;
  auto r = k.read(10, 100);
  EXPECT_EQ(r.err.message(), "fetch failed");
  EXPECT_EQ(k.rf.cachedBlocks(), 0u);
  EXPECT_FALSE(k.read(10, 100).err);
  // The failed miss set the run's length: the retry at the same block is not sequential.
  EXPECT_EQ(k.f->taken(), (std::vector<FakeFetcher::Run>{{0, 2 * B}, {0, B}}));
}

TEST(RemoteCache, EvictionStopsAtABlockInFlight) {
  Cache k(4000 * B);
  k.f->holdAt = 1000 * B;
  std::thread held([&] { k.readBlock(1000); });
  k.f->waitEntered();
  // Backwards, so that every miss is a jump of one block.
  for (int64_t i = kMaxBlocks - 1; i >= 0; i--) k.readBlock(i);
  EXPECT_EQ(k.rf.cachedBlocks(), kMaxBlocks + 1);
  k.readBlock(2000);
  EXPECT_EQ(k.rf.cachedBlocks(), kMaxBlocks + 2);
  k.f->release();
  held.join();
  k.readBlock(3000);  // trims back to the bound: block 1000, then the oldest reads
  EXPECT_EQ(k.rf.cachedBlocks(), kMaxBlocks);
  size_t before = k.f->taken().size();
  k.readBlock(1);  // still cached
  EXPECT_EQ(k.f->taken().size(), before);
  k.readBlock(kMaxBlocks - 1);  // the oldest read: evicted
  EXPECT_EQ(k.f->taken().size(), before + 1);
}

// The spill's files in a folder.
size_t spillFiles(const std::string& dir) {
  size_t n = 0;
  for (const auto& e : std::filesystem::directory_iterator(dir)) n += e.path().filename().string().starts_with("morwend-spill-");
  return n;
}

// Blocks fetched by one open are read by the next from the spill, holes and all: a run
// is either all spilled or all fetched, and the bytes are the object's either way.
TEST(RemoteSpill, LaterOpensReadWhatEarlierOnesFetched) {
  using Run = FakeFetcher::Run;
  core::testing::TempDir dir;
  auto spill = std::make_shared<Spill>(dir.path(), 100 * B);
  const ObjectKey key{"http://h/a.tar", 8 * B - 100, "ETag \"1\""};
  Cache first(key.size, spill->entry(key));
  first.readBlock(5);
  EXPECT_EQ(first.f->taken(), (std::vector<Run>{{5 * B, B}}));
  EXPECT_EQ(spill->used(), B);

  Cache second(key.size, spill->entry(key));
  for (int64_t i = 0; i < 8; i++) second.readBlock(i);
  // Blocks 0-1, then 2-4 (stopping before the spilled 5), then 6 and the short 7.
  EXPECT_EQ(second.f->taken(), (std::vector<Run>{{0, 2 * B}, {2 * B, 3 * B}, {6 * B, 2 * B - 100}}));
  EXPECT_EQ(spill->used(), key.size);

  Cache third(key.size, spill->entry(key));
  std::vector<uint8_t> all;
  auto r = third.read(0, key.size, &all);
  EXPECT_FALSE(r.err) << r.err.message();
  EXPECT_EQ(r.n, key.size);
  EXPECT_TRUE(third.f->taken().empty());

  // Another size or validator at the address is another object: nothing of the old
  // one is read for it, and the old one's file goes.
  for (const ObjectKey& changed : {ObjectKey{key.address, key.size, "ETag \"2\""},
                                   ObjectKey{key.address, key.size + 1, key.validator}}) {
    Cache other(changed.size, spill->entry(changed));
    other.readBlock(3);
    EXPECT_EQ(other.f->taken().size(), 1u);
    EXPECT_EQ(spill->objects(), 1u);
    EXPECT_EQ(spillFiles(dir.path()), 1u);
  }
  spill->clear();
  EXPECT_EQ(spillFiles(dir.path()), 0u);
  EXPECT_EQ(spill->used(), 0);
}

// The budget holds over all objects: the least recently used go first, and an object
// larger than the budget keeps only what fits.
TEST(RemoteSpill, BudgetEvictsTheLeastRecentlyUsed) {
  core::testing::TempDir dir;
  auto spill = std::make_shared<Spill>(dir.path(), 5 * B);
  auto readAll = [&](const std::string& address, int64_t blocks) {
    ObjectKey key{address, blocks * B, ""};
    Cache c(key.size, spill->entry(key));
    EXPECT_FALSE(c.read(0, key.size).err);
    EXPECT_LE(spill->used(), 5 * B);
    return c.f->taken().size();
  };
  EXPECT_GT(readAll("x", 2), 0u);
  EXPECT_GT(readAll("y", 2), 0u);
  EXPECT_EQ(readAll("x", 2), 0u);  // x is now the most recently used
  EXPECT_GT(readAll("z", 2), 0u);  // takes y's room
  EXPECT_EQ(spill->objects(), 2u);
  EXPECT_EQ(spillFiles(dir.path()), 2u);
  EXPECT_EQ(readAll("x", 2), 0u);
  EXPECT_GT(readAll("y", 2), 0u);

  EXPECT_GT(readAll("huge", 7), 0u);
  EXPECT_EQ(spill->used(), 5 * B);
  EXPECT_EQ(spill->objects(), 1u);
  ObjectKey huge{"huge", 7 * B, ""};
  Cache again(huge.size, spill->entry(huge));
  EXPECT_FALSE(again.read(0, huge.size).err);
  int64_t fetched = 0;
  for (auto r : again.f->taken()) fetched += r.len;
  EXPECT_EQ(fetched, 2 * B);
}

// A run that is killed leaves its spill to the next start's sweep, which leaves a
// running process's spill alone.
TEST(RemoteSpill, KilledRunsSpillIsSwept) {
  core::testing::TempDir dir;
  auto live = std::make_shared<Spill>(dir.path(), 10 * B);
  Cache mine(2 * B, live->entry({"a", 2 * B, ""}));
  mine.readBlock(0);
  ASSERT_EQ(spillFiles(dir.path()), 1u);
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    auto s = std::make_shared<Spill>(dir.path(), 10 * B);
    file f(std::make_shared<FakeFetcher>(), 2 * B, "x", s->entry({"b", 2 * B, ""}));
    uint8_t one[1];
    (void)f.ReadAt(one, 0);
    (void)!::write(ready[1], "x", 1);
    for (;;) ::pause();
  }
  ::close(ready[1]);
  char c;
  ASSERT_EQ(::read(ready[0], &c, 1), 1);
  ::close(ready[0]);
  EXPECT_EQ(spillFiles(dir.path()), 2u);
  ::kill(child, SIGKILL);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_EQ(core::sweepDeadTemps(dir.path()), 1);
  EXPECT_EQ(spillFiles(dir.path()), 1u);
  Cache later(2 * B, live->entry({"a", 2 * B, ""}));
  later.readBlock(0);
  EXPECT_TRUE(later.f->taken().empty());
}

TEST(RemoteURL, Parses) {
  auto u = parseURL("HTTPS://us%40er:p%3Aw:d@[::1]:8443/dir/a%2520b.zip?x=1&y=a+b&x=%26#frag");
  ASSERT_TRUE(u) << u.error().message();
  EXPECT_EQ(u->Scheme, "HTTPS");
  EXPECT_TRUE(u->HasUser);
  EXPECT_EQ(u->User, "us@er");
  EXPECT_EQ(u->Password, "p:w:d");
  EXPECT_EQ(u->Host, "::1");
  EXPECT_EQ(u->Port, "8443");
  EXPECT_EQ(u->Path, "/dir/a%20b.zip");
  EXPECT_EQ(u->RawPath, "/dir/a%2520b.zip");
  EXPECT_EQ(u->Query.count("x"), 2u);
  EXPECT_EQ(u->Query.find("y")->second, "a b");
  EXPECT_EQ(u->string(), "HTTPS://[::1]:8443/dir/a%2520b.zip?x=1&y=a+b&x=%26");

  auto bare = parseURL("http://bob@host");
  ASSERT_TRUE(bare);
  EXPECT_EQ(bare->User, "bob");
  EXPECT_EQ(bare->Password, "");
  EXPECT_EQ(bare->Path, "");
  EXPECT_EQ(bare->string(), "http://host");
  // Bytes a request line can't carry are escaped when sent.
  EXPECT_EQ(parseURL("http://h/a b\xC3\xA9")->string(), "http://h/a%20b%C3%A9");
}

TEST(RemoteURL, RefusesWithoutShowingThePassword) {
  const char* bad[] = {
      "http://h/a%zzb",           "http://h/a%2",
      "http://h/?q=%x1",          "http://u%g1:pw@h/",
      "http://u:s3cr%etpw@h/",    "http://u:s3cretpw@[::1/",
      "http://u:s3cretpw@h:80a/", "http://u:s3cretpw@h:99999/",
      "http://u:s3cretpw@/x",     "nohost",
  };
  for (const char* a : bad) {
    auto u = parseURL(a);
    ASSERT_FALSE(u) << a;
    EXPECT_EQ(u.error().message().find("s3cr"), std::string::npos) << u.error().message();
  }
  auto o = Open("http://u:s3cr%etpw@h/x.zip", {});
  ASSERT_FALSE(o);
  EXPECT_EQ(o.error().message(), "bad address: invalid escape in the password");
  o = Open("http://h/a%zzb", {});
  ASSERT_FALSE(o);
  EXPECT_EQ(o.error().message(), "bad address: path: invalid escape \"%zz\"");
}

TEST(RemoteOpen, DisplayNamesAndSchemes) {
  struct Case {
    std::string path, want;
  } cases[] = {
      {"/dir/archive.zip", "archive.zip"},
      {"/dir/", "dir"},
      {"", "download"},
      {"/", "download"},
      {"///", "download"},
      {"/a%20b.zip", "a b.zip"},
      {"/50%off.zip", "50%off.zip"},
      {"/x/./", "download"},
  };
  for (const auto& c : cases) EXPECT_EQ(displayName(c.path), c.want) << c.path;

  auto u = parseURL("http://h/d/a%2520b.zip");
  ASSERT_TRUE(u);
  EXPECT_EQ(displayName(u->Path), "a b.zip");
  u = parseURL("http://h/d/50%25off.zip");
  ASSERT_TRUE(u);
  EXPECT_EQ(displayName(u->Path), "50%off.zip");

  auto o = Open("ftp://h/a.zip", {});
  ASSERT_FALSE(o);
  EXPECT_EQ(o.error().message(), "unsupported address type \"ftp\"");
  o = Open("FtP://h/a.zip", {});
  ASSERT_FALSE(o);
  EXPECT_EQ(o.error().message(), "unsupported address type \"FtP\"");
}

}  // namespace
}  // namespace morwend::remote
