// The session writer and the operations on whole archives: worker counts, kinds and order,
// block order under many workers, deduplication, reuse, progress, cancellation, appending
// over damage, and pruning with its new keys.
#include <gtest/gtest.h>

#include <dirent.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <map>
#include <mutex>
#include <random>
#include <thread>

#include <fmt/format.h>

#include "core/errors.h"
#include "core/file.h"
#include "core/testutil.h"
#include "mwarchive/bytereader.h"
#include "mwarchive/index.h"
#include "mwarchive/reader.h"
#include "mwarchive/recompress.h"
#include "mwarchive/testkeys.h"
#include "mwarchive/write.h"
#include "mwarchive/writer.h"
#include "mwm/testgen.h"
#include "recomp/recomp.h"

namespace morwend::mwarchive {
namespace {

using core::testing::noise;
using core::testing::TempDir;

constexpr int64_t KiB = 1024, MiB = 1 << 20;

std::string text(size_t n, int seed) {
  auto b = noise(n / 4 + 1, static_cast<uint64_t>(seed));
  std::string s;
  for (size_t i = 0; s.size() < n; i++) s += "word" + std::to_string(b[i % b.size()] % 61) + (i % 9 ? " " : "\n");
  s.resize(n);
  return s;
}

// A gzip file of t, deflated at level 6 (the trailer's CRC and size left zero: the
// recompressor reads only the deflate stream); empty if deflating failed.
std::string gzipOf(const std::string& t) {
  auto d = recomp::zdeflate({6, 8, 15, false}, std::span(reinterpret_cast<const uint8_t*>(t.data()), t.size()));
  if (!d) return {};
  std::string gz = "\x1F\x8B\x08";
  gz.append(7, '\0');
  gz.back() = 3;
  gz.append(d->begin(), d->end());
  gz.append(8, '\0');
  return gz;
}

// A file source over bytes in memory; opens counts how often it was opened.
core::SrcEntry memFile(std::string name, std::string data, int64_t mtimeSec = 1700000000,
                       std::shared_ptr<int> opens = nullptr) {
  core::SrcEntry e;
  e.Name = std::move(name);
  e.Size = static_cast<int64_t>(data.size());
  e.Mode = 0644;
  if (mtimeSec) e.ModTime = core::Time::unix(mtimeSec);
  auto d = std::make_shared<std::string>(std::move(data));
  e.Open = [d, opens]() -> core::Result<std::unique_ptr<core::ReadCloser>> {
    if (opens) ++*opens;
    return std::make_unique<core::BytesReader>(std::string_view(*d));
  };
  return e;
}

core::SrcEntry dirEntry(std::string name) {
  core::SrcEntry e;
  e.Name = std::move(name);
  e.Type = core::EntryType::Dir;
  e.Mode = 0755;
  return e;
}

struct Written {
  Bytes file;
  v3Session s;
  core::Error err;
  int workers = 0;
};

Written writeMem(std::span<const core::SrcEntry> srcs, const mwLevel& lv, int cpus,
                 std::shared_ptr<const mwCrypt> crypt = nullptr, core::Options o = {},
                 std::function<bool(const core::SrcEntry&)> candidate = nullptr) {
  core::VectorWriter vw;
  Bytes head = {magic.begin(), magic.end()};
  head.push_back(formatVersion);
  head.push_back(0);
  vw.data = head;
  sessionWriter w(mwOut{&vw, 10}, lv, std::move(crypt), o, cpus);
  w.candidate = std::move(candidate);
  w.s.num = 1;
  w.s.time = 123456789;
  Written out;
  out.workers = w.workers();
  out.err = w.writeSession(srcs, nullptr);
  out.file = std::move(vw.data);
  out.s = w.s;
  return out;
}

core::Input fileInput(const std::string& path, core::Options o = {}) {
  core::Input in;
  auto f = core::File::open(path);
  if (!f) std::abort();
  in.ReaderAt = std::shared_ptr<core::File>(std::move(*f));
  in.Size = *core::fileSize(path);
  in.Path = path;
  in.Opts = std::move(o);
  return in;
}

// Every member of one version, read whole.
std::map<std::string, std::string> contents(const std::string& path, core::Options o = {}) {
  std::map<std::string, std::string> m;
  core::Error err = readMorwend(fileInput(path, o), [&](const core::Entry& e) -> core::Error {
    if (!e.Open) {
      m[e.Name] = "<dir>";
      return {};
    }
    auto r = e.Open();
    if (!r) return r.error();
    auto all = core::readAll(**r);
    if (!all) return all.error();
    m[e.Name] = std::string(all->begin(), all->end());
    return {};
  });
  if (err) m["<error>"] = err.message();
  return m;
}

v3Archive load(const std::string& path, core::Options o = {}) {
  auto a = openV3(fileInput(path, std::move(o)));
  if (!a) std::abort();
  return std::move(*a);
}

// Level 1 unless the test names one: the default level's engine costs seconds under the
// sanitizers and is not what these tests are about.
core::Options quick(core::Options o) {
  if (o.Level < 0) o.Level = 1;
  return o;
}

core::Error append(const std::string& path, std::span<const core::SrcEntry> srcs, const core::Options& o) {
  return appendMorwend(path, srcs, quick(o));
}

core::Error create(const std::string& path, std::span<const core::SrcEntry> srcs, const core::Options& o) {
  auto f = core::File::create(path);
  if (!f) return f.error();
  core::Error e = writeMorwend3(**f, srcs, quick(o));
  core::Error c = (*f)->close();
  return e ? e : c;
}

int threadCount() {
  int n = 0;
  if (DIR* d = ::opendir("/proc/self/task")) {
    while (dirent* e = ::readdir(d))
      if (e->d_name[0] != '.') n++;
    ::closedir(d);
  }
  return n;
}

TEST(SessionWriter, WorkersByLevelAndMemory) {
  struct Case {
    int64_t level;
    int cpus;
    int want;
  };
  for (auto c : std::vector<Case>{{3, 32, 17},
                                  {4, 32, 17},
                                  {0, 32, 32},
                                  {1, 32, 32},
                                  {2, 32, 32},
                                  {5, 32, 9},
                                  {-1, 32, 9},
                                  {6, 32, 5},
                                  {7, 32, 20},
                                  {8, 32, 5},
                                  {9, 32, 5},
                                  {5, 4, 4},
                                  {9, 1, 1}}) {
    mwLevel lv = morwendLevel(c.level);
    EXPECT_EQ(workerCount(lv.codec, lv.fast, lv.blockSize, c.cpus), c.want) << "level " << c.level;
  }
  // The writer itself starts that many, besides the task that writes the blocks, and they all
  // end with it.
  const int before = threadCount();
  {
    sessionWriter w(mwOut{}, morwendLevel(3), nullptr, {}, 32);
    EXPECT_EQ(w.workers(), 17);
    EXPECT_EQ(threadCount(), before + 17 + 1);
  }
  EXPECT_EQ(threadCount(), before);
}

TEST(SessionWriter, KindsAndFileOrder) {
  for (auto [name, kind] : std::vector<std::pair<std::string, int>>{{"a/b.JPG", 1},
                                                                    {"song.Flac", 2},
                                                                    {"lib/libz.so", 3},
                                                                    {".so", 3},
                                                                    {"x.tar.gz", 0},
                                                                    {"dir.png/readme", 0},
                                                                    {"noext", 0},
                                                                    {"pic.png.bak", 0}})
    EXPECT_EQ(kindOf(name), kind) << name;

  std::vector<core::SrcEntry> srcs;
  for (const char* n : {"a/y.png", "b/x.JPG", "a.txt", ".profile", "dir.d/README", "c/.hidden", "z.jpg", "a.c"})
    srcs.push_back(memFile(n, "x"));
  std::vector<size_t> order(srcs.size());
  for (size_t i = 0; i < order.size(); i++) order[i] = i;
  fileOrder(order, srcs);
  std::vector<std::string> got;
  for (size_t i : order) got.push_back(srcs[i].Name);
  // No extension first (a leading dot is no extension), then c, jpg (case folded), png, txt.
  EXPECT_EQ(got, (std::vector<std::string>{".profile", "c/.hidden", "dir.d/README", "a.c", "b/x.JPG", "z.jpg",
                                           "a/y.png", "a.txt"}));

  // Sorted on several tasks in parts and merged, a long list comes out as one stable sort
  // gives it, names met twice included.
  std::vector<core::SrcEntry> many;
  std::mt19937 rng(7);
  const char* exts[] = {"", ".c", ".H", ".h", ".txt", ".jpg", ".JPG", ".gz", ".tar.gz"};
  for (int i = 0; i < 30000; i++) {
    core::SrcEntry e;
    e.Name = "d" + std::to_string(rng() % 50) + "/f" + std::to_string(rng() % 4000) + exts[rng() % 9];
    many.push_back(std::move(e));
  }
  std::vector<size_t> one(many.size());
  for (size_t i = 0; i < one.size(); i++) one[i] = i;
  std::vector<size_t> three = one, eight = one;
  fileOrder(one, many);
  fileOrder(three, many, 3);
  fileOrder(eight, many, 8);
  EXPECT_EQ(three, one);
  EXPECT_EQ(eight, one);
}

// Blocks finish out of order on many workers; the file must not show it.
TEST(SessionWriter, SameBytesOnOneAndEightWorkers) {
  std::vector<core::SrcEntry> srcs;
  for (int i = 0; i < 12; i++) {
    std::string d = text(static_cast<size_t>(40 * KiB + i * 7919), i);
    if (i % 3 == 0) {
      auto n = noise(static_cast<size_t>(30 * KiB), static_cast<uint64_t>(i));
      d.append(n.begin(), n.end());
    }
    srcs.push_back(memFile("f" + std::to_string(i) + (i % 2 ? ".txt" : ".bin"), d));
  }
  Bytes key(32, 9);
  for (bool sealed : {false, true}) {
    auto crypt = sealed ? *newMwCrypt(key) : nullptr;
    mwLevel lv{codecMwf, 1, 16 * KiB};
    Written one = writeMem(srcs, lv, 1, crypt);
    Written eight = writeMem(srcs, lv, 8, crypt);
    ASSERT_FALSE(one.err) << one.err.message();
    ASSERT_FALSE(eight.err) << eight.err.message();
    EXPECT_EQ(one.workers, 1);
    EXPECT_EQ(eight.workers, 8);
    EXPECT_GT(one.s.blocks.size(), 20u);
    EXPECT_TRUE(one.file == eight.file) << "sealed " << sealed;
  }
}

// The chunking tasks run ahead of the writer only as far as their buffers reach; the file the
// writer waits for goes on past them. Here the first file reads slowly, so the other task
// fills every buffer with the files after it and waits, while the first needs buffers of its
// own, long enough to take the ones it gave back again: the bytes are still those of one
// processor.
TEST(SessionWriter, ChunkingAheadWaitsForBuffersAndTheHeadFileDoesNot) {
  struct slowReader final : core::ReadCloser {
    explicit slowReader(std::shared_ptr<std::string> d) : d(std::move(d)) {}
    core::IoResult read(std::span<uint8_t> buf) override {
      std::this_thread::sleep_for(std::chrono::milliseconds(15));
      return inner.read(buf.first(std::min<size_t>(buf.size(), 1 << 20)));
    }
    core::Error close() override { return {}; }
    std::shared_ptr<std::string> d;
    core::BytesReader inner{std::string_view(*d)};
  };
  std::vector<core::SrcEntry> srcs;
  core::SrcEntry first = memFile("a0.bin", "");
  auto big = std::make_shared<std::string>(text(21 * MiB, 40));
  first.Size = static_cast<int64_t>(big->size());
  first.Open = [big]() -> core::Result<std::unique_ptr<core::ReadCloser>> { return std::make_unique<slowReader>(big); };
  srcs.push_back(std::move(first));
  // Two tasks have 4 buffers of 4 MiB: the files after the first take all of them.
  for (int i = 1; i <= 5; i++) srcs.push_back(memFile("a" + std::to_string(i) + ".bin", text(5 * MiB, 40 + i)));
  mwLevel lv{codecStored, 0, 8 * MiB};
  Written one = writeMem(srcs, lv, 1);
  Written two = writeMem(srcs, lv, 2);
  ASSERT_FALSE(one.err) << one.err.message();
  ASSERT_FALSE(two.err) << two.err.message();
  EXPECT_TRUE(one.file == two.file);
}

// The archive's bytes for a given input and options are fixed, whatever the processors and
// however the reading, chunking and writing are spread over tasks: files that repeat each
// other, a file that repeats itself, runs of one byte, files larger than any read buffer,
// chunks split across blocks and a kind change, each written on 1 and on 8 processors,
// plain and sealed, must give exactly these bytes.
TEST(SessionWriter, PinnedBytesWithDuplicatesAcrossAndWithinFiles) {
  auto bytes = [](const std::vector<uint8_t>& v) { return std::string(v.begin(), v.end()); };
  const std::string a = text(700 * KiB, 1), n = bytes(noise(300 * KiB, 2));
  std::string within = n + text(200 * KiB, 3) + n;
  std::string runs = std::string(600 * KiB, '\0') + text(100 * KiB, 4) + std::string(300 * KiB, 'x');
  std::string large;
  for (int i = 0; large.size() < 9 * MiB; i++)
    large += i % 3 ? text(512 * KiB, 10 + i) : bytes(noise(384 * KiB, 20 + i));
  large += a;
  std::vector<core::SrcEntry> srcs = {
      memFile("a.txt", a),
      memFile("b.txt", a),
      memFile("c.bin", within),
      memFile("d.txt", a.substr(0, 250 * KiB) + text(90 * KiB, 5)),
      memFile("e", ""),
      memFile("f.dat", runs),
      memFile("g.txt", "tiny"),
      memFile("h.txt", text(8193, 6)),
      memFile("i.png", bytes(noise(1500 * KiB, 7))),
      memFile("j.log", large),
      memFile("k.txt", within.substr(100 * KiB)),
  };
  srcs.insert(srcs.begin() + 3, dirEntry("sub"));
  const Bytes key(32, 5);
  struct Case {
    int64_t blockSize;
    bool sealed;
    const char* digest;  // hex of the first 20 bytes of the archive's SHA-256
  } cases[] = {
      {256 * KiB, false, "c8a806ccbacfa07609f4277478ad51de49f20cbc"},
      {256 * KiB, true, "a92e182ac1bdab20fd42ae14e2f4e78fb63809e9"},
      {3 * MiB, false, "df39f01a5b28c6d3789960af131dc1efdb021942"},
      {16 * MiB, true, "b384d5246aae2ef7a847eee3ce62b2bbf6d8be10"},
  };
  for (const auto& c : cases) {
    for (int cpus : {1, 8}) {
      SCOPED_TRACE(::testing::Message() << "block " << c.blockSize << ", sealed " << c.sealed << ", cpus " << cpus);
      Written w = writeMem(srcs, {codecMwf, 1, c.blockSize}, cpus, c.sealed ? *newMwCrypt(key) : nullptr);
      ASSERT_FALSE(w.err) << w.err.message();
      std::string hex;
      for (uint8_t b : hashChunk(w.file)) hex += fmt::format("{:02x}", b);
      EXPECT_EQ(hex, c.digest);
    }
  }
}

// Hands out its bytes, then fails with broken in place of the end.
class Breaking final : public core::ReadCloser {
 public:
  Breaking(std::string data, std::string broken) : d_(std::move(data)), broken_(std::move(broken)) {}
  core::IoResult read(std::span<uint8_t> buf) override {
    size_t n = std::min(buf.size(), d_.size() - pos_);
    std::copy_n(d_.data() + pos_, n, buf.data());
    pos_ += n;
    if (pos_ < d_.size()) return {static_cast<int64_t>(n), {}};
    return {static_cast<int64_t>(n), core::newError(broken_)};
  }
  core::Error close() override { return {}; }

 private:
  std::string d_, broken_;
  size_t pos_ = 0;
};

// Files are read and cut ahead of the writer on other tasks, but a failing file still ends the
// session with the error of the first failing file in file order, and every task ends with it.
// Thousands of small files, more than are ever read ahead at once, give the same bytes on one
// processor and on four.
TEST(SessionWriter, FilesReadAheadFailInFileOrder) {
  std::vector<core::SrcEntry> srcs;
  for (int i = 0; i < 10; i++) srcs.push_back(memFile("f" + std::to_string(i) + ".txt", text(300 * KiB, 60 + i)));
  srcs.push_back(memFile("g.txt", text(6 * MiB, 70)));
  auto unopenable = [](core::SrcEntry& e) {
    e.Open = [name = e.Name]() -> core::Result<std::unique_ptr<core::ReadCloser>> {
      return core::fail(core::newError("cannot open " + name));
    };
  };
  auto breaksAfter = [](core::SrcEntry& e, size_t at) {
    e.Open = [name = e.Name, at]() -> core::Result<std::unique_ptr<core::ReadCloser>> {
      return std::make_unique<Breaking>(text(at, 1), name + " broke");
    };
  };
  struct Case {
    std::function<void(std::vector<core::SrcEntry>&)> spoil;
    const char* want;
  } cases[] = {
      {[&](auto& v) { unopenable(v[3]), breaksAfter(v[7], 100 * KiB); }, "cannot open f3.txt"},
      {[&](auto& v) { breaksAfter(v[2], 5 * MiB), unopenable(v[8]); }, "f2.txt broke"},
      {[&](auto& v) { breaksAfter(v[7], 100 * KiB); }, "f7.txt broke"},
      {[&](auto& v) { unopenable(v[9]); }, "cannot open f9.txt"},
      {[&](auto& v) { breaksAfter(v[10], 5 * MiB); }, "g.txt broke"},
  };
  const int threads = threadCount();
  for (const auto& c : cases) {
    auto spoilt = srcs;
    c.spoil(spoilt);
    for (int cpus : {1, 4}) {
      SCOPED_TRACE(::testing::Message() << c.want << ", cpus " << cpus);
      Written w = writeMem(spoilt, {codecMwf, 1, 1 * MiB}, cpus);
      EXPECT_EQ(w.err.message(), c.want);
      EXPECT_EQ(threadCount(), threads);
    }
  }

  std::vector<core::SrcEntry> many;
  for (int i = 0; i < 3000; i++)
    many.push_back(memFile(fmt::format("m{:04}.txt", i), text(static_cast<size_t>(1000 + i % 500 % 7 * 900), i % 500)));
  Written one = writeMem(many, {codecMwf, 1, 256 * KiB}, 1);
  Written four = writeMem(many, {codecMwf, 1, 256 * KiB}, 4);
  ASSERT_FALSE(one.err) << one.err.message();
  ASSERT_FALSE(four.err) << four.err.message();
  EXPECT_EQ(one.s.chunks.size(), 500u);  // each file one chunk, each content once
  EXPECT_TRUE(one.file == four.file);
}

// Files read ahead on other tasks are stored exactly as files read in turn; only the sizes
// between 17 bytes and 256 MiB are read ahead, and a failing read ahead fails the session.
TEST(SessionWriter, ReadAheadStoresTheSameBytes) {
  std::vector<core::SrcEntry> srcs;
  for (int i = 0; i < 10; i++)
    srcs.push_back(memFile("r" + std::to_string(i) + ".txt", text(static_cast<size_t>(i == 0 ? 16 : 30 * KiB + i), i)));
  std::vector<std::string> asked;
  std::mutex mu;
  auto all = [&](const core::SrcEntry& e) {
    std::lock_guard lk(mu);
    asked.push_back(e.Name);
    return true;
  };
  core::Options rec;
  rec.Recompress = true;
  const mwLevel lv{codecMwf, 1, 64 * KiB};
  Written plain = writeMem(srcs, lv, 4);
  Written ahead = writeMem(srcs, lv, 4, nullptr, rec, all);
  ASSERT_FALSE(ahead.err) << ahead.err.message();
  EXPECT_TRUE(plain.file == ahead.file);
  EXPECT_EQ(asked.size(), 9u);  // not the 16-byte file, which is first either way

  const int threads = threadCount();
  srcs[6].Open = []() -> core::Result<std::unique_ptr<core::ReadCloser>> {
    return core::fail(core::newError("unreadable"));
  };
  Written bad = writeMem(srcs, lv, 4, nullptr, rec, all);
  EXPECT_EQ(bad.err.message(), "unreadable");
  EXPECT_EQ(threadCount(), threads);
}

// Files read ahead for recompression are written after the others, in their own order, so
// that their records are made while the others are packed; the archive is the same on one
// processor as on four, where the recompressor borrows the idle ones.
TEST(SessionWriter, ReadAheadFilesComeLastAndCoresChangeNothing) {
  std::vector<core::SrcEntry> srcs = {memFile("a.gz", gzipOf(text(300 * KiB, 1))), memFile("b.txt", text(40 * KiB, 2)),
                                      memFile("c.gz", gzipOf(text(200 * KiB, 3))), memFile("d.txt", text(50 * KiB, 4))};
  core::Options rec;
  rec.Recompress = true;
  const mwLevel lv{codecMwm, 2, 256 * KiB};
  Written one = writeMem(srcs, lv, 1, nullptr, rec);
  Written four = writeMem(srcs, lv, 4, nullptr, rec);
  ASSERT_FALSE(one.err) << one.err.message();
  ASSERT_FALSE(four.err) << four.err.message();
  EXPECT_TRUE(one.file == four.file);
  std::map<std::string, uint32_t> firstChunk;
  for (const auto& e : one.s.entries) {
    ASSERT_FALSE(e.runs.empty()) << e.name;
    firstChunk[e.name] = e.runs.front().start;
    EXPECT_EQ(e.xform, e.name.ends_with(".gz") ? xformRecords : xformNone) << e.name;
  }
  EXPECT_LT(firstChunk["b.txt"], firstChunk["d.txt"]);
  EXPECT_LT(firstChunk["d.txt"], firstChunk["a.gz"]);
  EXPECT_LT(firstChunk["a.gz"], firstChunk["c.gz"]);
}

// Repacking never makes a member larger than its own bytes would be at the writer's level,
// whether read ahead or in turn: at Store a gzip file's records (its text inflated) would
// be stored whole, and the fast engine packs the text worse than gzip did; at Normal the
// records pay and stay.
TEST(SessionWriter, RecordsOnlyWhereTheyMakeTheMemberSmaller) {
  std::string t = text(200 * KiB, 9);
  std::string gz = gzipOf(t);
  ASSERT_FALSE(gz.empty());
  std::vector<core::SrcEntry> srcs = {memFile("a.gz", gz)};
  core::Options rec;
  rec.Recompress = true;
  struct Case {
    int64_t level;
    uint8_t xform;
  } cases[] = {{0, xformNone}, {1, xformNone}, {5, xformRecords}};
  for (const auto& c : cases) {
    Written plain = writeMem(srcs, morwendLevel(c.level), 2);
    ASSERT_FALSE(plain.err) << plain.err.message();
    for (bool ahead : {false, true}) {
      SCOPED_TRACE(::testing::Message() << "level " << c.level << ", ahead " << ahead);
      Written got =
          writeMem(srcs, morwendLevel(c.level), 2, nullptr, rec, [ahead](const core::SrcEntry&) { return ahead; });
      ASSERT_FALSE(got.err) << got.err.message();
      EXPECT_EQ(got.s.entries[0].xform, c.xform);
      EXPECT_LE(got.file.size(), plain.file.size() + 16) << "repacked larger than the file's own bytes";
    }
  }
}

TEST(SessionWriter, EmptySessionsFilesAndDuplicates) {
  // No file at all: no block, the index and the footer right after the header.
  std::vector<core::SrcEntry> dirs = {dirEntry("d"), dirEntry("d/e")};
  Written w = writeMem(dirs, morwendLevel(1), 2);
  ASSERT_FALSE(w.err);
  EXPECT_TRUE(w.s.blocks.empty());
  auto footer = std::span<const uint8_t, footerSize>(w.file.data() + w.file.size() - footerSize, footerSize);
  EXPECT_EQ(parseFooter(footer).indexOff, 10);

  // An empty file has no runs and opens no block; a second copy of a file adds no chunk.
  std::string big = text(300 * KiB, 5);
  std::vector<core::SrcEntry> files = {memFile("empty", ""), memFile("one.txt", big), memFile("two.txt", big)};
  w = writeMem(files, morwendLevel(1), 2);
  ASSERT_FALSE(w.err);
  std::map<std::string, const mwEntry*> by;
  for (const auto& e : w.s.entries) by[e.name] = &e;
  EXPECT_TRUE(by["empty"]->runs.empty());
  EXPECT_EQ(by["empty"]->size, 0);
  EXPECT_EQ(by["empty"]->crc, 0u);
  EXPECT_EQ(by["one.txt"]->runs, by["two.txt"]->runs);
  int64_t stored = 0;
  for (uint32_t c : w.s.chunks) stored += c;
  EXPECT_EQ(stored, static_cast<int64_t>(big.size()));
}

// At the strong engine's levels, in a session of four blocks' worth or more, each block that
// begins with less than four blocks' worth left takes a quarter of what is left (never less
// than a quarter of a block), so the last blocks are shared among the workers instead of one
// worker packing the last full block alone. The cut follows the sources, not the processors:
// the bytes are those of one processor, and they read back. A shorter session, and the fast
// engine's levels, still fill every block.
TEST(SessionWriter, LastBlocksShrinkAtTheStrongLevels) {
  auto bytes = [](const std::vector<uint8_t>& v) { return std::string(v.begin(), v.end()); };
  auto plainSizes = [](const Written& w) {
    std::vector<int64_t> v;
    for (const auto& b : w.s.blocks) v.push_back(b.usize);
    return v;
  };
  const int64_t B = 128 * KiB;
  std::vector<core::SrcEntry> srcs = {memFile("a.dat", bytes(mwm::testing::x86(600 * KiB, 3))),
                                      memFile("b.txt", text(600 * KiB + 77, 4)), memFile("c.txt", text(5, 5))};
  int64_t total = 0;
  for (const auto& s : srcs) total += s.Size;
  ASSERT_GE(total, 4 * B);
  const mwLevel lv{codecMwm, 2, B};
  Written one = writeMem(srcs, lv, 1);
  Written eight = writeMem(srcs, lv, 8);
  ASSERT_FALSE(one.err) << one.err.message();
  ASSERT_FALSE(eight.err) << eight.err.message();
  EXPECT_TRUE(one.file == eight.file);

  const std::vector<int64_t> sizes = plainSizes(one);
  ASSERT_GE(sizes.size(), 2u);
  int64_t left = total;
  for (size_t i = 0; i + 1 < sizes.size(); i++) {
    SCOPED_TRACE(::testing::Message() << "block " << i << " of " << sizes.size() << ", " << left << " left");
    EXPECT_EQ(sizes[i], left >= 4 * B ? B : std::clamp((left + 3) / 4, B / 4, B));
    left -= sizes[i];
  }
  EXPECT_EQ(sizes.back(), left);
  EXPECT_LE(left, B / 4);
  EXPECT_GT(sizes.size(), static_cast<size_t>((total + B - 1) / B) + 2);

  TempDir dir;
  const std::string path = dir / "t.morwend";
  ASSERT_FALSE(core::writeFile(path, one.file));
  auto got = contents(path);
  ASSERT_EQ(got.size(), srcs.size()) << (got.count("<error>") ? got["<error>"] : "");
  for (const auto& s : srcs) EXPECT_EQ(got[s.Name].size(), static_cast<size_t>(s.Size)) << s.Name;

  struct Case {
    const char* what;
    mwLevel lv;
  } full[] = {{"the fast engine", {codecMwf, 1, B}}, {"a session under four blocks", {codecMwm, 2, total / 3}}};
  for (const auto& c : full) {
    Written w = writeMem(srcs, c.lv, 8);
    ASSERT_FALSE(w.err) << c.what;
    const std::vector<int64_t> got = plainSizes(w);
    for (size_t i = 0; i + 1 < got.size(); i++) EXPECT_EQ(got[i], c.lv.blockSize) << c.what << ", block " << i;
  }
}

// A block that takes long to pack holds up only its own writing: the blocks after it are
// handed to the other workers and packed meanwhile, their packed bytes waiting in order. Here
// the first block's engine waits until five later blocks are packed; with two workers that
// needs more blocks in hand than the workers plus one.
TEST(SessionWriter, ACostlyBlockDoesNotHoldUpTheWorkers) {
  const int64_t B = 64 * KiB;
  const std::string data = text(static_cast<size_t>(10 * B), 8);
  std::mutex mu;
  std::condition_variable cv;
  int packed = 0;
  bool reached = false;
  Engines e = realEngines();
  e.mwf = [](std::span<const uint8_t>, int, std::stop_token, Bytes) -> core::Result<Bytes> { return Bytes(100, 1); };
  e.mwm = [&](std::span<const uint8_t> b, int, std::stop_token, Bytes) -> core::Result<Bytes> {
    std::unique_lock lk(mu);
    if (std::equal(b.begin(), b.begin() + 64, data.begin())) {
      reached = cv.wait_for(lk, std::chrono::seconds(20), [&] { return packed >= 5; });
    } else {
      packed++;
      cv.notify_all();
    }
    return Bytes(10, 2);
  };
  core::VectorWriter vw;
  sessionWriter w(mwOut{&vw, 0}, {codecMwm, 2, B}, nullptr, {}, 2, &e);
  ASSERT_EQ(w.workers(), 2);
  std::vector<core::SrcEntry> srcs = {memFile("a.txt", data)};
  ASSERT_FALSE(w.writeSession(srcs, nullptr));
  EXPECT_TRUE(reached);
  EXPECT_GE(w.s.blocks.size(), 10u);
}

// A task making a file's records counts as a processor in use: the workers packing and the
// read-ahead tasks together are never more than the processors, and both kinds do run side
// by side. Here each record task opens its file slowly while many small blocks are packed;
// with nothing else to pack, the records are made on every processor.
TEST(SessionWriter, ReadAheadTasksCountAsProcessors) {
  struct Noting final : core::ReadCloser {
    std::string d;
    size_t pos = 0;
    std::function<void()> closed;
    core::IoResult read(std::span<uint8_t> buf) override {
      size_t n = std::min(buf.size(), d.size() - pos);
      std::copy_n(d.data() + pos, n, buf.data());
      pos += n;
      return {static_cast<int64_t>(n), n ? core::Error{} : core::ErrEOF};
    }
    core::Error close() override {
      closed();
      return {};
    }
  };
  const int64_t B = 64 * KiB;
  std::mutex mu;
  int packing = 0, making = 0, most = 0, mostMaking = 0;
  bool together = false;
  auto note = [&](int dp, int dm) {
    std::lock_guard lk(mu);
    packing += dp;
    making += dm;
    most = std::max(most, packing + making);
    mostMaking = std::max(mostMaking, making);
    together = together || (packing > 0 && making > 0);
  };
  Engines e = realEngines();
  e.mwf = [](std::span<const uint8_t>, int, std::stop_token, Bytes) -> core::Result<Bytes> { return Bytes(100, 1); };
  e.mwm = [&](std::span<const uint8_t>, int, std::stop_token, Bytes) -> core::Result<Bytes> {
    note(1, 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(3));
    note(-1, 0);
    return Bytes(10, 2);
  };
  std::vector<core::SrcEntry> srcs;
  for (int i = 0; i < 4; i++) srcs.push_back(memFile(fmt::format("t{}.txt", i), text(static_cast<size_t>(30 * B), i)));
  for (int i = 0; i < 8; i++) {
    core::SrcEntry r = memFile(fmt::format("r{}.gz", i), gzipOf(text(100 * KiB, 20 + i)));
    r.Open = [&, d = gzipOf(text(100 * KiB, 20 + i))]() -> core::Result<std::unique_ptr<core::ReadCloser>> {
      note(0, 1);
      std::this_thread::sleep_for(std::chrono::milliseconds(40));
      auto n = std::make_unique<Noting>();
      n->d = d;
      n->closed = [&] { note(0, -1); };
      return n;
    };
    srcs.push_back(std::move(r));
  }
  core::Options rec;
  rec.Recompress = true;
  {
    core::VectorWriter vw;
    sessionWriter w(mwOut{&vw, 0}, {codecMwm, 2, B}, nullptr, rec, 4, &e);
    w.candidate = [](const core::SrcEntry& src) { return src.Name.starts_with("r"); };
    ASSERT_EQ(w.workers(), 4);
    ASSERT_FALSE(w.writeSession(srcs, nullptr));
    EXPECT_LE(most, 4);
    EXPECT_TRUE(together);
    EXPECT_GE(w.s.blocks.size(), 100u);
  }
  most = mostMaking = 0;
  core::VectorWriter vw;
  sessionWriter w(mwOut{&vw, 0}, {codecMwm, 2, B}, nullptr, rec, 4, &e);
  w.candidate = [](const core::SrcEntry&) { return true; };
  ASSERT_FALSE(w.writeSession(std::span(srcs).subspan(4), nullptr));
  EXPECT_LE(most, 4);
  EXPECT_EQ(mostMaking, 4);
}

TEST(SessionWriter, NewKindStartsBlockPastOneMiB) {
  // jpg sorts before mp3, so the image comes first and the audio file follows it.
  for (auto [imageSize, blocks] : std::vector<std::pair<int64_t, size_t>>{{MiB + MiB / 2, 2}, {100 * KiB, 1}}) {
    auto img = noise(static_cast<size_t>(imageSize), 3);
    std::vector<core::SrcEntry> srcs = {memFile("b.mp3", text(50 * KiB, 1)),
                                        memFile("a.jpg", std::string(img.begin(), img.end()))};
    Written w = writeMem(srcs, morwendLevel(0), 2);
    ASSERT_FALSE(w.err);
    EXPECT_EQ(w.s.blocks.size(), blocks) << imageSize;
  }
}

TEST(SessionWriter, ProgressIsARunningTotal) {
  std::vector<core::SrcEntry> srcs;
  int64_t total = 0;
  for (int i = 0; i < 6; i++) {
    std::string d = text(static_cast<size_t>(50 * KiB + i), i + 40);
    total += static_cast<int64_t>(d.size());
    srcs.push_back(memFile("p" + std::to_string(i), d));
  }
  std::vector<int64_t> seen;
  core::Options o;
  o.Progress = [&](int64_t v) { seen.push_back(v); };
  Written w = writeMem(srcs, mwLevel{codecMwf, 1, 64 * KiB}, 4, nullptr, o);
  ASSERT_FALSE(w.err);
  ASSERT_GE(seen.size(), 3u);
  EXPECT_EQ(seen.front(), 0);
  EXPECT_TRUE(std::is_sorted(seen.begin(), seen.end()));
  EXPECT_LE(seen.back(), total);
  EXPECT_GT(seen.back(), total / 2);
}

class Archives : public ::testing::Test {
 protected:
  TempDir dir;
  std::string path = dir / "a.morwend";
};

TEST_F(Archives, ReuseUnchangedFilesWithoutReadingThem) {
  auto opens = std::make_shared<int>(0);
  std::string a = text(200 * KiB, 1), b = text(100 * KiB, 2);
  std::vector<core::SrcEntry> v1 = {memFile("a.txt", a), memFile("zero.txt", b, 0), memFile("k.txt", b, 0)};
  ASSERT_FALSE(create(path, v1, {}));
  const int64_t len1 = *core::fileSize(path);

  // Unchanged with a time: not opened. Time 0: read again (deduplicated). Keep: reused.
  auto keep = memFile("k.txt", "", 0, opens);
  keep.Keep = true;
  std::vector<core::SrcEntry> v2 = {memFile("a.txt", "", 1700000000, opens), memFile("zero.txt", b, 0, opens), keep};
  v2[0].Size = static_cast<int64_t>(a.size());
  ASSERT_FALSE(append(path, v2, {}));
  EXPECT_EQ(*opens, 1);  // only zero.txt
  v3Archive arc = load(path);
  ASSERT_EQ(arc.sessions.size(), 2u);
  // Nothing new: the second session is its index and footer alone.
  EXPECT_TRUE(arc.sessions[1].blocks.empty());
  EXPECT_TRUE(arc.sessions[1].chunks.empty());
  EXPECT_EQ(arc.sessions[1].prevEnd, len1);
  auto got = contents(path);
  EXPECT_EQ(got["a.txt"], a);
  EXPECT_EQ(got["k.txt"], b);
  EXPECT_EQ(got["zero.txt"], b);

  // Keep of a name the latest version lacks, and Keep in a new archive, fail.
  auto lost = memFile("gone.txt", "", 0);
  lost.Keep = true;
  std::vector<core::SrcEntry> v3 = {lost};
  core::Error e = append(path, v3, {});
  EXPECT_EQ(e.message(), "morwend: gone.txt is not in the archive's latest version");
  EXPECT_EQ(load(path).sessions.size(), 2u);
  core::VectorWriter vw;
  EXPECT_EQ(writeMorwend3(vw, v3, {}).message(), "morwend: gone.txt is not in the archive's latest version");
}

// A version that takes its files over from the one before reads nothing, and its count
// still rises through them to their size (a member deleted from an archive that keeps
// versions); next to files that are read, the count from two tasks never goes back.
TEST_F(Archives, FilesTakenOverCountAsTheyGo) {
  std::vector<core::SrcEntry> v1;
  int64_t all = 0;
  for (int i = 0; i < 200; i++) {
    std::string d = text(static_cast<size_t>(2 * KiB + i * 37), i + 1);
    all += static_cast<int64_t>(d.size());
    v1.push_back(memFile(fmt::format("f{:03}.txt", i), d));
  }
  ASSERT_FALSE(create(path, v1, {}));
  const int64_t gone = v1[7].Size;

  struct Case {
    const char* name;
    int fresh;  // new files read into the version
  };
  for (const Case& c : {Case{"taken over only", 0}, Case{"with new files", 40}}) {
    SCOPED_TRACE(c.name);
    auto opens = std::make_shared<int>(0);
    std::vector<core::SrcEntry> v2;
    int64_t total = 0;
    for (size_t i = 0; i < v1.size(); i++) {
      if (i == 7) continue;
      core::SrcEntry k = memFile(v1[i].Name, "", 0, opens);
      k.Size = v1[i].Size;
      k.Keep = true;
      total += k.Size;
      v2.push_back(std::move(k));
    }
    for (int i = 0; i < c.fresh; i++) {
      std::string d = text(40 * KiB, 500 + i);
      total += static_cast<int64_t>(d.size());
      v2.push_back(memFile(fmt::format("new{:02}.bin", i), d));
    }
    std::vector<int64_t> seen;
    std::mutex mu;
    core::Options o;
    o.Level = 1;
    o.Progress = [&](int64_t n) {
      std::lock_guard lk(mu);
      seen.push_back(n);
    };
    ASSERT_FALSE(append(path, v2, o));
    EXPECT_EQ(*opens, 0) << "a file taken over is never read";
    ASSERT_FALSE(seen.empty());
    EXPECT_EQ(seen.front(), 0);
    EXPECT_TRUE(std::is_sorted(seen.begin(), seen.end())) << ::testing::PrintToString(seen);
    EXPECT_EQ(seen.back(), total);
    const auto between = std::count_if(seen.begin(), seen.end(), [&](int64_t n) { return n > 0 && n < total; });
    EXPECT_GE(between, 10) << "the count jumped to the end: " << ::testing::PrintToString(seen);
    if (c.fresh == 0) {
      EXPECT_EQ(total, all - gone);
    }
  }
}

TEST_F(Archives, AppendVersionsOrdinaryAndBackup) {
  for (bool backup : {false, true}) {
    core::Options o;
    o.Backup = backup;
    for (int v = 1; v <= 3; v++) {
      std::vector<core::SrcEntry> srcs = {memFile("f.txt", text(20 * KiB, v), 1700000000 + v)};
      o.Note = "note " + std::to_string(v);
      ASSERT_FALSE(v == 1 ? create(path, srcs, o) : append(path, srcs, o));
    }
    auto vs = versionsMorwend(fileInput(path));
    ASSERT_TRUE(vs);
    if (backup) {
      ASSERT_EQ(vs->size(), 3u);
      EXPECT_EQ((*vs)[2].Note, "note 3");
      EXPECT_TRUE((*vs)[0].Backup);
    } else {
      ASSERT_EQ(vs->size(), 1u);
      EXPECT_EQ((*vs)[0].Num, 3);
    }
    EXPECT_EQ(contents(path)["f.txt"], text(20 * KiB, 3));
  }
}

TEST_F(Archives, AppendRefusesWhatItCannotContinue) {
  core::testing::put(path, std::string("MORWEND\x1a\x02\x00 and more bytes of an old archive", 43));
  EXPECT_TRUE(core::same(append(path, {}, {}), errEarlierArchive));
  core::testing::put(path, "not an archive at all");
  EXPECT_TRUE(core::same(append(path, {}, {}), errNotMorwend));

  core::Options o;
  o.Password = "pw";
  std::vector<core::SrcEntry> srcs = {memFile("f", "data")};
  ASSERT_FALSE(create(path, srcs, o));
  const std::string before = core::testing::slurp(path);
  EXPECT_TRUE(core::is(append(path, srcs, {}), core::ErrEncrypted));
  EXPECT_EQ(core::testing::slurp(path), before);
}

// Cut at random points, a cancelled append leaves the archive exactly as it was, and no
// task of the writer outlives it.
TEST_F(Archives, CancelledAppendLeavesTheOldLength) {
  std::vector<core::SrcEntry> first = {memFile("base.txt", text(100 * KiB, 7))};
  ASSERT_FALSE(create(path, first, {}));
  const std::string before = core::testing::slurp(path);
  std::mt19937 rng(26);
  std::vector<std::string> datas;
  for (int i = 0; i < 8; i++) datas.push_back(text(static_cast<size_t>(300 * KiB + i * 1000), 100 + i));
  const int threads = threadCount();
  int cancelled = 0;
  for (int round = 0; round < 8; round++) {
    std::stop_source stop;
    auto budget = std::make_shared<std::atomic<int64_t>>(std::uniform_int_distribution<int64_t>(0, 2 * MiB)(rng));
    std::vector<core::SrcEntry> srcs;
    for (size_t i = 0; i < datas.size(); i++) {
      auto e = memFile("f" + std::to_string(i) + ".txt", datas[i]);
      auto inner = e.Open;
      e.Open = [inner, stop, budget]() -> core::Result<std::unique_ptr<core::ReadCloser>> {
        auto r = inner();
        if (!r) return r;
        struct Counted final : core::ReadCloser {
          std::unique_ptr<core::ReadCloser> in;
          std::unique_ptr<core::ProgressReader> pr;
          core::IoResult read(std::span<uint8_t> b) override { return pr->read(b); }
          core::Error close() override { return in->close(); }
        };
        auto c = std::make_unique<Counted>();
        c->in = std::move(*r);
        c->pr = std::make_unique<core::ProgressReader>(
            *c->in,
            [stop, budget](int64_t n) mutable {
              if ((*budget -= n) < 0) stop.request_stop();
            },
            stop.get_token());
        return std::unique_ptr<core::ReadCloser>(std::move(c));
      };
      srcs.push_back(std::move(e));
    }
    core::Options o;
    o.Level = round % 2 ? 1 : 5;
    o.Cancel = stop.get_token();
    core::Error e = append(path, srcs, o);
    if (!e) {
      // The budget outlasted the files: start again from the old archive.
      core::testing::put(path, before);
      continue;
    }
    cancelled++;
    EXPECT_TRUE(core::same(e, core::ErrCancelled)) << e.message();
    EXPECT_EQ(core::testing::slurp(path), before) << "round " << round;
    EXPECT_EQ(threadCount(), threads) << "round " << round;
  }
  EXPECT_GE(cancelled, 4);
}

TEST_F(Archives, AppendOverDamageWarnsOnlyForAFinishedSession) {
  std::vector<core::SrcEntry> v1 = {memFile("a.txt", text(30 * KiB, 1))};
  std::vector<core::SrcEntry> v2 = {memFile("b.txt", text(30 * KiB, 2))};
  std::vector<core::SrcEntry> v3 = {memFile("c.txt", text(30 * KiB, 3))};
  ASSERT_FALSE(create(path, v1, {}));
  const int64_t end1 = *core::fileSize(path);

  struct Case {
    const char* what;
    bool damageIndex;  // else ten stray bytes
    bool warned;
  };
  for (auto c : {Case{"ten stray bytes", false, false}, Case{"damaged last index", true, true}}) {
    auto arc = core::readFile(path);
    ASSERT_TRUE(arc);
    Bytes base(arc->begin(), arc->begin() + end1);
    core::testing::put(path, std::string(base.begin(), base.end()));
    if (c.damageIndex) {
      ASSERT_FALSE(append(path, v2, {}));
      auto b = *core::readFile(path);
      Footer f = parseFooter(std::span<const uint8_t, footerSize>(b.data() + b.size() - footerSize, footerSize));
      b[static_cast<size_t>(f.indexOff) + 2] ^= 0x55;
      ASSERT_FALSE(core::writeFile(path, b));
    } else {
      auto b = base;
      b.insert(b.end(), 10, 0x42);
      ASSERT_FALSE(core::writeFile(path, b));
    }
    const int64_t damagedLen = *core::fileSize(path);
    std::vector<std::string> warnings;
    core::Options o;
    o.Warn = [&](const core::Error& e) { warnings.push_back(e.message()); };
    ASSERT_FALSE(append(path, v3, o)) << c.what;
    if (c.warned) {
      ASSERT_EQ(warnings.size(), 1u) << c.what;
      EXPECT_EQ(warnings[0], droppedVersionMessage(damagedLen - end1));
      EXPECT_NE(warnings[0].find("KiB)"), std::string::npos) << warnings[0];
    } else {
      EXPECT_TRUE(warnings.empty()) << c.what;
    }
    v3Archive a = load(path);
    ASSERT_EQ(a.sessions.size(), 2u) << c.what;
    EXPECT_EQ(a.sessions[1].prevEnd, end1);
    EXPECT_EQ(contents(path)["c.txt"], text(30 * KiB, 3));
  }
}

TEST_F(Archives, EncryptedAppendNumbersBlocksOnward) {
  core::Options o;
  o.Password = "secret";
  o.Level = 1;
  std::vector<core::SrcEntry> v1 = {
      memFile("a.bin", std::string(reinterpret_cast<const char*>(noise(40 * KiB).data()), 40 * KiB))};
  ASSERT_FALSE(create(path, v1, o));
  const size_t old = load(path, o).blocks.size();
  ASSERT_GT(old, 0u);
  std::vector<core::SrcEntry> v2 = {memFile("b.txt", text(50 * KiB, 4))};
  ASSERT_FALSE(append(path, v2, o));
  v3Archive a = load(path, o);
  ASSERT_GT(a.blocks.size(), old);
  // The first new block opens under the nonce of the old block count, and only under it.
  auto file = *core::readFile(path);
  auto parsed = parseBlockHead(std::span(file).subspan(static_cast<size_t>(a.blocks[old].pos)));
  ASSERT_TRUE(parsed);
  auto body = std::span(file).subspan(static_cast<size_t>(a.blocks[old].pos) + parsed->length,
                                      static_cast<size_t>(parsed->head.storedSize));
  EXPECT_TRUE(a.keys.crypt->open(blockNonce(old), body));
  EXPECT_FALSE(a.keys.crypt->open(blockNonce(0), body));
  EXPECT_EQ(contents(path, o)["b.txt"], text(50 * KiB, 4));
}

std::string partFiles(const std::string& dir) {
  std::string out;
  for (const auto& e : std::filesystem::directory_iterator(dir))
    if (e.path().filename().string().ends_with(".part")) out += e.path().filename().string() + " ";
  return out;
}

TEST_F(Archives, PruneBackupKeepingTwoOfFour) {
  core::Options o;
  o.Backup = true;
  std::string shared = text(120 * KiB, 99);
  for (int v = 1; v <= 4; v++) {
    std::vector<core::SrcEntry> srcs = {memFile("shared.txt", shared),
                                        memFile("v.txt", text(20 * KiB, v), 1700000000 + v)};
    o.Note = "v" + std::to_string(v);
    ASSERT_FALSE(v == 1 ? create(path, srcs, o) : append(path, srcs, o));
  }
  v3Archive before = load(path);
  ASSERT_EQ(before.sessions.size(), 4u);

  // The progress goes on across the kept versions, up to their bytes together, the
  // shared file taken over by the second counting too.
  std::vector<int64_t> progress;
  core::Options po;
  po.Progress = [&progress](int64_t n) { progress.push_back(n); };
  ASSERT_FALSE(pruneMorwend(
      path, [](const core::Version& v) { return v.Num == 2 || v.Num == 4; }, po));
  ASSERT_FALSE(progress.empty());
  EXPECT_TRUE(std::is_sorted(progress.begin(), progress.end()));
  EXPECT_EQ(progress.back(), 2 * (120 + 20) * KiB);
  EXPECT_EQ(partFiles(dir.path()), "");
  v3Archive after = load(path);
  ASSERT_EQ(after.sessions.size(), 2u);
  for (int k = 0; k < 2; k++) {
    const auto& was = before.sessions[k == 0 ? 1 : 3];
    EXPECT_EQ(after.sessions[k].num, k + 1);
    EXPECT_EQ(after.sessions[k].time, was.time);
    EXPECT_EQ(after.sessions[k].note, was.note);
    EXPECT_EQ(after.sessions[k].flags, 0);
  }
  // The shared file is stored once: the second kept version adds only v.txt's chunks.
  int64_t second = 0;
  for (uint32_t c : after.sessions[1].chunks) second += c;
  EXPECT_EQ(second, 20 * KiB);
  core::Options v1;
  v1.Version = 1;
  EXPECT_EQ(contents(path, v1)["v.txt"], text(20 * KiB, 2));
  EXPECT_EQ(contents(path)["v.txt"], text(20 * KiB, 4));
  EXPECT_EQ(contents(path)["shared.txt"], shared);
}

// A prune's progress is the kept files' bytes read back: it rises file by file and ends at
// their size, also when a repacked gzip file's records (its text inflated) are several
// times the file, which the writer's own figure would count.
TEST_F(Archives, PruneProgressCountsTheKeptFilesBytesOnce) {
  std::string t = text(300 * KiB, 11);
  std::string gz = gzipOf(t);
  ASSERT_FALSE(gz.empty());
  core::Options o;
  o.Level = 5;
  o.Recompress = true;
  o.Backup = true;
  int64_t total = 0;
  for (int v = 1; v <= 3; v++) {
    std::vector<core::SrcEntry> srcs = {memFile("log.gz", gz), memFile("v.txt", text(40 * KiB, v), 1700000000 + v)};
    ASSERT_FALSE(v == 1 ? create(path, srcs, o) : append(path, srcs, o));
    if (v != 2) total += static_cast<int64_t>(gz.size()) + 40 * KiB;
  }
  ASSERT_NE(load(path).sessions[0].entries[0].xform, xformNone) << "the gzip file is repacked";

  std::vector<int64_t> progress;
  core::Options po;
  po.Progress = [&progress](int64_t n) { progress.push_back(n); };
  ASSERT_FALSE(pruneMorwend(
      path, [](const core::Version& v) { return v.Num != 2; }, po));
  ASSERT_FALSE(progress.empty());
  EXPECT_TRUE(std::is_sorted(progress.begin(), progress.end()));
  EXPECT_LE(*std::max_element(progress.begin(), progress.end()), total);
  EXPECT_EQ(progress.back(), total);
  // Within the first version, before its end, the count has moved.
  EXPECT_TRUE(std::any_of(progress.begin(), progress.end(), [&](int64_t n) { return n > 0 && n < total / 2; }));
  EXPECT_EQ(contents(path)["log.gz"], gz);
}

TEST_F(Archives, PruneThatFailsChangesNothing) {
  core::Options o;
  o.Backup = true;
  for (int v = 1; v <= 3; v++) {
    std::vector<core::SrcEntry> srcs = {memFile("v" + std::to_string(v) + ".txt", text(20 * KiB, v))};
    ASSERT_FALSE(v == 1 ? create(path, srcs, o) : append(path, srcs, o));
  }
  const std::string before = core::testing::slurp(path);
  EXPECT_TRUE(core::same(pruneMorwend(path, [](const core::Version&) { return false; }, {}), errRemoveEvery));
  EXPECT_EQ(core::testing::slurp(path), before);

  // The last version's only block is damaged: its rewrite fails after the first session.
  v3Archive a = load(path);
  Bytes b(before.begin(), before.end());
  b[static_cast<size_t>(a.blocks.back().pos) + 20] ^= 1;
  ASSERT_FALSE(core::writeFile(path, b));
  core::Error e = pruneMorwend(path, [](const core::Version& v) { return v.Num != 2; }, {});
  EXPECT_TRUE(e);
  EXPECT_EQ(partFiles(dir.path()), "");
  EXPECT_TRUE(*core::readFile(path) == b);
}

Bytes headerOf(const std::string& path, core::Options o) { return load(path, std::move(o)).keys.header; }

TEST_F(Archives, PruneGivesAPasswordArchiveNewKeys) {
  core::Options o;
  o.Password = "pw";
  o.Backup = true;
  for (int v = 1; v <= 2; v++) {
    std::vector<core::SrcEntry> srcs = {memFile("f.txt", text(20 * KiB, v), 1700000000 + v)};
    ASSERT_FALSE(v == 1 ? create(path, srcs, o) : append(path, srcs, o));
  }
  Bytes oldHeader = headerOf(path, o);
  Bytes oldKey = load(path, o).keys.fileKey;
  ASSERT_FALSE(pruneMorwend(
      path, [](const core::Version& v) { return v.Num == 2; }, o));
  v3Archive a = load(path, o);
  // A new salt in the stanza and a new MAC: no byte of the old header's secrets stays.
  ASSERT_EQ(a.keys.header.size(), oldHeader.size());
  EXPECT_NE(Bytes(a.keys.header.end() - 32, a.keys.header.end()), Bytes(oldHeader.end() - 32, oldHeader.end()));
  EXPECT_NE(a.keys.fileKey, oldKey);
  EXPECT_EQ(a.keys.header[9], oldHeader[9]);  // still encrypted, still a backup
  EXPECT_EQ(contents(path, o)["f.txt"], text(20 * KiB, 2));
  core::Options wrong;
  wrong.Password = "other";
  EXPECT_EQ(contents(path, wrong)["<error>"], "wrong password");
}

// The sealed body of the archive's i-th block as it lies in the file.
std::span<const uint8_t> blockBody(std::span<const uint8_t> file, const v3Archive& a, size_t i) {
  auto parsed = parseBlockHead(file.subspan(static_cast<size_t>(a.blocks[i].pos)));
  if (!parsed) std::abort();
  return file.subspan(static_cast<size_t>(a.blocks[i].pos) + parsed->length,
                      static_cast<size_t>(parsed->head.storedSize));
}

// The stanzas' types and IDs in header order.
std::vector<std::pair<uint8_t, keys::KeyID>> holders(const std::string& path) {
  std::vector<std::pair<uint8_t, keys::KeyID>> out;
  auto file = *core::readFile(path);
  byteReader br{std::span<const uint8_t>(file).subspan(10)};
  for (uint64_t n = br.uvarint(); n > 0 && !br.failed(); n--) {
    uint8_t type = br.byte();
    auto id = br.bytes(8);
    br.lenBytes();
    if (br.failed()) break;
    keys::KeyID k{};
    std::copy(id.begin(), id.end(), k.begin());
    out.emplace_back(type, k);
  }
  return out;
}

// A prune numbers blocks from 0 again, so it gives the archive a new file key whenever the
// password or public key of every stanza's holder is at hand (given, or the public half of
// a private key given); else it keeps the header and says that old copies must go.
TEST_F(Archives, PruneRekeysWhenEveryHolderIsAtHand) {
  auto hy = testing::hybridPair();
  auto ed = testing::ed25519Pair();
  auto with = [](std::string pw, std::vector<std::string> recipients, std::vector<std::string> ids) {
    core::Options o;
    o.Password = std::move(pw);
    o.Recipients = std::move(recipients);
    o.Identities = std::move(ids);
    return o;
  };
  struct Case {
    const char* what;
    core::Options lock;   // the archive's password and recipients
    core::Options prune;  // what the prune is given
    bool rekeyed;
    std::vector<core::Options> opens;  // each opens the pruned archive alone
  } cases[] = {
      {"both keys, one private and one public",
       with("", {hy.pub, ed.pub}, {}),
       with("", {ed.pub}, {hy.priv}),
       true,
       {with("", {}, {hy.priv}), with("", {}, {ed.priv})}},
      {"both keys given as public ones too",
       with("", {hy.pub, ed.pub}, {}),
       with("", {hy.pub, ed.pub}, {ed.priv}),
       true,
       {with("", {}, {hy.priv}), with("", {}, {ed.priv})}},
      {"one holder's key missing",
       with("", {hy.pub, ed.pub}, {}),
       with("", {}, {hy.priv}),
       false,
       {with("", {}, {hy.priv}), with("", {}, {ed.priv})}},
      {"password and key, both at hand",
       with("pw", {hy.pub}, {}),
       with("pw", {}, {hy.priv}),
       true,
       {with("pw", {}, {}), with("", {}, {hy.priv})}},
      {"password and key, no password",
       with("pw", {hy.pub}, {}),
       with("", {}, {hy.priv}),
       false,
       {with("pw", {}, {}), with("", {}, {hy.priv})}},
      {"password and key, a wrong password",
       with("pw", {hy.pub}, {}),
       with("other", {hy.pub}, {hy.priv}),
       false,
       {with("pw", {}, {}), with("", {}, {hy.priv})}},
      {"password alone", with("pw", {}, {}), with("pw", {}, {}), true, {with("pw", {}, {})}},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::filesystem::remove(path);
    core::Options w = c.lock;
    w.Backup = true;
    for (int v = 1; v <= 3; v++) {
      std::vector<core::SrcEntry> srcs = {memFile("f.txt", text(20 * KiB, v), 1700000000 + v)};
      ASSERT_FALSE(v == 1 ? create(path, srcs, w) : append(path, srcs, c.opens[0]));
    }
    const v3Archive old = load(path, c.opens[0]);
    const auto oldHolders = holders(path);
    std::vector<std::string> warnings;
    core::Options po = c.prune;
    po.Warn = [&](const core::Error& e) { warnings.push_back(e.message()); };
    ASSERT_FALSE(pruneMorwend(
        path, [](const core::Version& v) { return v.Num >= 2; }, po));

    const v3Archive a = load(path, c.opens[0]);
    auto file = *core::readFile(path);
    EXPECT_EQ(holders(path), oldHolders) << "the same holders in the same order";
    EXPECT_EQ(a.keys.header[9], old.keys.header[9]) << "still encrypted, still a backup";
    if (c.rekeyed) {
      EXPECT_TRUE(warnings.empty()) << warnings[0];
      EXPECT_NE(a.keys.fileKey, old.keys.fileKey);
      // No block of the rewrite opens under the old key at its number.
      ASSERT_FALSE(a.blocks.empty());
      for (size_t i = 0; i < a.blocks.size(); i++)
        EXPECT_FALSE(old.keys.crypt->open(blockNonce(i), blockBody(file, a, i))) << i;
    } else {
      EXPECT_EQ(warnings, std::vector<std::string>{std::string(keptKeyMessage)});
      EXPECT_TRUE(Bytes(file.begin(), file.begin() + static_cast<ptrdiff_t>(old.keys.header.size())) ==
                  old.keys.header);
    }
    for (const auto& o : c.opens) {
      auto m = contents(path, o);
      EXPECT_EQ(m["f.txt"], text(20 * KiB, 3)) << m["<error>"];
    }
    core::Options first = c.opens[0];
    first.Version = 1;
    EXPECT_EQ(contents(path, first)["f.txt"], text(20 * KiB, 2));
  }
}

// An append that cuts off what followed the last readable version of an encrypted archive
// reuses those blocks' numbers under the same key, and says so.
TEST_F(Archives, EncryptedAppendOverLeftoversWarnsOfOldCopies) {
  core::Options o;
  o.Password = "pw";
  std::vector<core::SrcEntry> v1 = {memFile("a.txt", text(30 * KiB, 1))};
  std::vector<core::SrcEntry> v2 = {memFile("b.txt", text(30 * KiB, 2))};
  ASSERT_FALSE(create(path, v1, o));
  const std::string base = core::testing::slurp(path);
  struct Case {
    const char* what;
    std::string tail;
    bool warned;
  } cases[] = {{"nothing after the archive", "", false}, {"an interrupted write's bytes", std::string(300, 'x'), true}};
  for (const auto& c : cases) {
    core::testing::put(path, base + c.tail);
    std::vector<std::string> warnings;
    core::Options ao = o;
    ao.Warn = [&](const core::Error& e) { warnings.push_back(e.message()); };
    ASSERT_FALSE(append(path, v2, ao)) << c.what;
    EXPECT_EQ(warnings,
              c.warned ? std::vector<std::string>{std::string(reusedNumbersMessage)} : std::vector<std::string>{})
        << c.what;
    EXPECT_EQ(contents(path, o)["b.txt"], text(30 * KiB, 2)) << c.what;
  }
}

}  // namespace
}  // namespace morwend::mwarchive
