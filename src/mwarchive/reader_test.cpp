// The reader: dispatch, the walk's entries, member readers, the block reader's read-ahead,
// cancellation and error table, readers on several threads, and version-2 archives.
#include "mwarchive/reader.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <map>
#include <thread>

#include "core/errors.h"
#include "core/testutil.h"
#include "mwarchive/testbuild.h"
#include "mwarchive/v2.h"
#include "recomp/diff.h"
#include "recomp/recomp.h"

namespace morwend::mwarchive {
namespace {

using namespace std::chrono_literals;
using testing::Builder;
using testing::content;

// Wraps the bytes in an in-memory reader at random offsets and sets the size and the password to
// open with.
core::Input inputOf(const Bytes& b, std::string password = "") {
  core::Input in;
  in.ReaderAt = std::make_shared<core::BytesReader>(b);
  in.Size = static_cast<int64_t>(b.size());
  in.Opts.Password = std::move(password);
  return in;
}

// Returns every entry the walk reported, in order, even when the walk ends in an error; that error
// goes to err when asked for.
std::vector<core::Entry> walkAll(const core::Input& in, core::Error* err = nullptr) {
  std::vector<core::Entry> out;
  core::Error e = readMorwend(in, [&](const core::Entry& x) -> core::Error {
    out.push_back(x);
    return {};
  });
  if (err) *err = e;
  return out;
}

// Reads until a call returns an error, counting calls. The end of input is reported as no error,
// and any other error is passed on.
std::string readWhole(core::Reader& r, size_t bufSize = 4096, int* calls = nullptr, core::Error* err = nullptr) {
  std::string s;
  std::vector<uint8_t> buf(bufSize);
  for (;;) {
    auto res = r.read(buf);
    if (calls) ++*calls;
    // The bytes of a call are appended before its error is checked, so data that arrives together
    // with the end or a checksum error is kept.
    s.append(buf.begin(), buf.begin() + res.n);
    if (res.err) {
      if (err) *err = core::same(res.err, core::ErrEOF) ? core::Error{} : res.err;
      return s;
    }
  }
}

TEST(Reader, DispatchOnTheVersionByte) {
  Bytes h{magic.begin(), magic.end()};
  // Version 4 is newer than this reader knows, so the error asks for a newer Morwend instead of
  // calling the file foreign.
  h.push_back(4);
  h.push_back(0);
  core::Error err;
  walkAll(inputOf(h), &err);
  EXPECT_EQ(err.message(), "morwend: archive version 4 needs a newer Morwend");
  // Index 8 is the version byte pushed right after the magic; setting it to 1 gives the
  // pre-release error.
  h[8] = 1;
  walkAll(inputOf(h), &err);
  EXPECT_TRUE(core::same(err, errPreRelease));
  // Changing the last magic byte makes the file foreign, whatever its version byte says.
  h[7] = 0;
  walkAll(inputOf(h), &err);
  EXPECT_TRUE(core::same(err, errNotMorwend));
  // The magic alone, with no version byte after it, is not taken as an archive either.
  walkAll(inputOf(Bytes(magic.begin(), magic.end())), &err);
  EXPECT_TRUE(core::same(err, errNotMorwend));
}

// Entries: folders first, files in data order; labels; Packed only for files that alone fill
// whole blocks.
TEST(Reader, EntriesLabelsAndPacked) {
  Builder b(0, 1024, 1024);
  std::string whole = content(1, 2048), small1 = content(2, 300), small2 = content(3, 300);
  b.session(
      {{"z-whole", whole}, {"b-small", small1}, {"a-small", small2}, {"dir", "", core::EntryType::Dir}, {"empty", ""}});
  auto es = walkAll(inputOf(b.file));
  ASSERT_EQ(es.size(), 5u);
  EXPECT_EQ(es[0].Name, "dir");
  // Data order: a-small, b-small (sorted by name when written), then z-whole; empty first.
  EXPECT_EQ(es[1].Name, "empty");
  EXPECT_EQ(es[2].Name, "a-small");
  EXPECT_EQ(es[3].Name, "b-small");
  EXPECT_EQ(es[4].Name, "z-whole");
  EXPECT_EQ(es[0].Method, "Morwend");
  EXPECT_EQ(es[1].Packed, -1);
  EXPECT_EQ(es[1].Method, "Morwend");
  ASSERT_TRUE(es[1].Open);
  // Even a file with no data gets an opener, and reading it yields nothing before the end.
  EXPECT_EQ(readWhole(**es[1].Open()), "");
  // The two small files share the first block.
  EXPECT_EQ(es[2].Packed, -1);
  EXPECT_EQ(es[3].Packed, -1);
  EXPECT_EQ(es[2].Method, "MWF");
  // a-small (300) + b-small (300) + z-whole (2048) in 1024-byte blocks: z-whole starts in block 0.
  EXPECT_EQ(es[4].Packed, -1);

  // A file alone in whole blocks reports their stored sizes.
  Builder c(0, 1024, 1024, codecStored);
  c.session({{"big", content(4, 2048)}, {"tail", content(5, 100)}});
  auto cs = walkAll(inputOf(c.file));
  ASSERT_EQ(cs.size(), 2u);
  EXPECT_EQ(cs[0].Name, "big");
  // big fills blocks 0 and 1 alone (2048 = 2 × 1024), so its stored size is 2048; tail alone in
  // the last, short block reports its 100 bytes.
  EXPECT_EQ(cs[0].Packed, 2048);
  EXPECT_EQ(cs[0].Method, "Stored");
  EXPECT_EQ(cs[1].Packed, 100);
}

TEST(Reader, RecompressedMembersAreRestored) {
  // A gzip file of text, its record stream as the stored bytes.
  std::string text;
  for (int i = 0; i < 200; i++) text += "line " + std::to_string(i * 7919 % 1000) + " of the restored member\n";
  std::vector<uint8_t> gz = {0x1F, 0x8B, 0x08, 0, 0, 0, 0, 0, 0, 3};
  auto def = recomp::zdeflate({6, 8, 15, false}, core::bytesOf(text));
  ASSERT_TRUE(def);
  gz.insert(gz.end(), def->begin(), def->end());
  gz.insert(gz.end(), 8, 0);
  // The member stores the record stream, and opening it must give back the gzip bytes exactly.
  auto t = recomp::Transform(gz);
  ASSERT_TRUE(t.ok);
  std::string file(gz.begin(), gz.end()), stream(t.stream.begin(), t.stream.end());

  Builder b;
  testing::File good{"good", stream};
  // xform 1 marks a member whose stored bytes are a recompression record stream, which is restored
  // when the member is opened.
  good.xform = 1;
  good.plain = file;
  // A stream that restoring rejects: the open fails with recomp's corrupt error and no reader is
  // returned.
  testing::File bad{"bad", "MWR1\x07"};
  bad.xform = 1;
  bad.plain = "whatever";
  // An xform value the reader has no method for fails the open with errUnknownXform.
  testing::File newer{"newer", "x"};
  newer.xform = 2;
  newer.plain = "x";
  b.session({good, bad, newer});
  auto es = walkAll(inputOf(b.file));
  ASSERT_EQ(es.size(), 3u);
  std::map<std::string, core::Entry> by;
  for (auto& e : es) by[e.Name] = e;
  EXPECT_EQ(by["good"].Method, "MWF + recompressed");
  // Size is the length of the restored gzip file, not the length of the stored stream.
  EXPECT_EQ(by["good"].Size, static_cast<int64_t>(file.size()));
  auto g = by["good"].Open();
  ASSERT_TRUE(g);
  EXPECT_EQ(readWhole(**g), file);

  auto r = by["bad"].Open();
  ASSERT_FALSE(r);
  EXPECT_TRUE(core::same(r.error(), recomp::errCorrupt));
  r = by["newer"].Open();
  ASSERT_FALSE(r);
  EXPECT_TRUE(core::same(r.error(), errUnknownXform));
}

TEST(Reader, MemberReadsNeverCrossBlocksAndCheckTheirCRC) {
  // With 1000-byte blocks, 2500 bytes span blocks 0, 1 and 2 (1000 + 1000 + 500).
  Builder b(0, 1000, 1000);
  std::string data = content(7, 2500);
  b.session({{"x", data}});
  auto es = walkAll(inputOf(b.file));
  int calls = 0;
  EXPECT_EQ(readWhole(**es[0].Open(), 1 << 20, &calls), data);
  EXPECT_EQ(calls, 4);  // three blocks, then the end
  calls = 0;
  EXPECT_EQ(readWhole(**es[0].Open(), 1, &calls), data);
  // With a one-byte buffer each byte takes a call, plus one call for the end: 2500 + 1 = 2501.
  EXPECT_EQ(calls, 2501);

  // A stored CRC that differs: every byte, then the checksum error in place of the end.
  v3Session s = b.sessions[0];
  // Flipping the low bit of the expected CRC makes the check disagree while the data stays intact.
  s.entries[0].crc ^= 1;
  auto arc = std::make_shared<mwArchive>();
  arc->ra = std::make_shared<core::BytesReader>(b.file);
  arc->size = static_cast<int64_t>(b.file.size());
  arc->blocks = s.blocks;
  int64_t st = 0;
  // Gives each block its start in the uncompressed stream, as the walk would: 0, 1000 and 2000 for
  // plain sizes 1000, 1000 and 500.
  for (auto& bl : arc->blocks) {
    bl.start = st;
    st += bl.usize;
  }
  crcReader bad(std::make_unique<mwReader>(arc, std::deque<rng>{{0, 2500}}), s.entries[0].crc, 2500);
  core::Error err;
  EXPECT_EQ(readWhole(bad, 4096, nullptr, &err), data);
  EXPECT_TRUE(core::same(err, errFileChecksum));
  crcReader early(std::make_unique<mwReader>(arc, std::deque<rng>{{0, 2500}}), s.entries[0].crc, 2500);
  std::vector<uint8_t> buf(100);
  // No check is made before the inner reader ends, so a first read of 100 bytes succeeds.
  EXPECT_FALSE(early.read(buf).err);

  // A range no block holds.
  mwReader gone(arc, {{2500, 2600}});
  // The blocks cover stream offsets 0 to 2500, so a range starting at 2500 is missing.
  EXPECT_TRUE(core::same(gone.read(buf).err, errDataMissing));
}

// A block reader over fake blocks whose decoder returns at once. What it records is shared
// with the tasks, which may outlive the test's own hold on it.
struct Fake {
  // Rec is shared so that onStart and decoder, which run from the archive's tasks, keep it alive
  // after the test lets go.
  struct Rec {
    std::mutex mu;
    std::vector<int64_t> started;
    std::atomic<int> decodes{0};
  };
  std::shared_ptr<Rec> rec = std::make_shared<Rec>();
  std::shared_ptr<mwArchive> arc = std::make_shared<mwArchive>();
  Bytes file;
  Fake(int n, int64_t usize, uint8_t codec) {
    for (int i = 0; i < n; i++) {
      // Each block's record is a single codec byte at its own file offset; its stream start is i ×
      // usize and its plain size is usize.
      arc->blocks.push_back({static_cast<int64_t>(file.size()), i * usize, usize});
      file.push_back(codec);
    }
    arc->ra = std::make_shared<core::BytesReader>(file);
    arc->size = static_cast<int64_t>(file.size());
    // onStart runs under the archive's lock, so it only appends under rec's own mutex and calls
    // nothing back.
    arc->onStart = [rec = rec](int64_t i) {
      std::lock_guard lk(rec->mu);
      rec->started.push_back(i);
    };
    // Returns 16 bytes filled with the block index at once, so only the order of starts and the
    // number of decodes are observed.
    arc->decoder = [rec = rec](int64_t i) -> core::Result<Bytes> {
      rec->decodes++;
      return Bytes(16, static_cast<uint8_t>(i));
    };
  }
  std::vector<int64_t> starts() {
    std::lock_guard lk(rec->mu);
    return rec->started;
  }
};

TEST(BlockReader, ReadAheadPlan) {
  constexpr int64_t MiB = 1 << 20;
  {
    // Eight processors, 64 MiB mwm blocks: 725 MiB a task, n = 5.
    Fake f(10, 64 * MiB, codecMwm);
    f.arc->cpus = 8;
    // A first read starts only its own block, and no window is set yet.
    ASSERT_TRUE(f.arc->block(0));
    EXPECT_EQ(f.starts(), (std::vector<int64_t>{0}));
    EXPECT_EQ(f.arc->ahead(), -1);
    ASSERT_TRUE(f.arc->block(1));
    // Stepping from block 0 to block 1 sets a window of four blocks: 2 to 5 are recorded as
    // started before block 1 itself.
    EXPECT_EQ(f.starts(), (std::vector<int64_t>{0, 2, 3, 4, 5, 1}));
    EXPECT_EQ(f.arc->ahead(), 4);
    EXPECT_EQ(f.arc->cacheCap(), 512 * MiB);
    // Staying on a block or stepping forward starts what the window lacks.
    ASSERT_TRUE(f.arc->block(2));
    // Reading block 2 moves the window to blocks 3 to 6, so block 6 is the only new start.
    EXPECT_EQ(f.starts().back(), 6);
  }
  {
    Fake f(10, 64 * MiB, codecMwm);
    f.arc->cpus = 8;
    ASSERT_TRUE(f.arc->block(2));
    ASSERT_TRUE(f.arc->block(5));
    // A jump from block 2 to block 5 is not a step of one, so nothing is started ahead.
    EXPECT_EQ(f.starts(), (std::vector<int64_t>{2, 5}));
  }
  struct Case {
    uint8_t codec;
    int64_t m;
    int cpus;
    int ahead;
    int64_t cap;
  } cases[] = {
      {codecStored, 32 * MiB, 8, 7, 512 * MiB},       // 65 MiB a task: the processors bound it
      {codecMwcUltra, 64 * MiB, 8, 4, 512 * MiB},     // 729 MiB: 5 tasks
      {codecMwcUltra, 16 * MiB, 16, 11, 512 * MiB},   // 333 MiB: 12 tasks
      {codecMwcNormal, 512 * MiB, 4, 2, 2048 * MiB},  // 1125 MiB: 3 tasks, and 4 blocks cached
      {codecMwm, 64 * MiB, 1, 0, 512 * MiB},          // one processor: nothing ahead
  };
  // In each row the window is one less than the task count, or than the processor count when that
  // is smaller. The cap stays at the default except in the 512 MiB row, where it is 4 × 512 = 2048
  // MiB.
  for (const auto& c : cases) {
    Fake f(3, c.m, c.codec);
    f.arc->cpus = c.cpus;
    ASSERT_TRUE(f.arc->block(0));
    ASSERT_TRUE(f.arc->block(1));
    EXPECT_EQ(f.arc->ahead(), c.ahead) << int(c.codec);
    EXPECT_EQ(f.arc->cacheCap(), c.cap) << int(c.codec);
  }
  // The expected costs are a fixed part per codec plus twice the largest block: for 10-byte
  // blocks, 20 bytes over 1 MiB for mwf and 20 bytes over 101 MiB for mwc1-normal.
  EXPECT_EQ(mwDecodeCost(codecMwm, 64 * MiB), 725 * MiB);
  EXPECT_EQ(mwDecodeCost(codecMwcUltra, 24 * MiB), 349 * MiB);
  // For mwc-ultra the fixed part rises once the block passes 24 MiB: 349 − 48 = 301 MiB, then 649
  // − 48 = 601 MiB plus two bytes.
  EXPECT_EQ(mwDecodeCost(codecMwcUltra, 24 * MiB + 1), 649 * MiB + 2);
  EXPECT_EQ(mwDecodeCost(codecMwc1Normal, 10), 101 * MiB + 20);
  EXPECT_EQ(mwDecodeCost(codecMwf, 10), MiB + 20);
  // A cost that would overflow saturates at INT64_MAX.
  EXPECT_EQ(mwDecodeCost(codecMwm, INT64_MAX), INT64_MAX);
}

TEST(BlockReader, CancelWhileWaitingAndCachedLater) {
  Fake f(2, 100, codecMwf);
  std::promise<void> gate;
  auto opened = gate.get_future().share();
  // The decoder waits on the gate, so block 0 stays in flight while its reader waits for it.
  f.arc->decoder = [opened](int64_t i) -> core::Result<Bytes> {
    opened.wait();
    return Bytes(100, static_cast<uint8_t>(i));
  };
  std::stop_source stop;
  f.arc->cancel = stop.get_token();
  auto waiter = std::async(std::launch::async, [&] { return f.arc->block(0); });
  EXPECT_EQ(waiter.wait_for(50ms), std::future_status::timeout);
  // Stopping the token wakes the waiter, which returns ErrCancelled while the decode is still
  // blocked.
  stop.request_stop();
  auto r = waiter.get();
  ASSERT_FALSE(r);
  EXPECT_TRUE(core::same(r.error(), core::ErrCancelled));
  gate.set_value();
  // Once the gate opens the decode finishes, and its result is cached even though the reader gave
  // up; the loop polls for up to 500 × 5 ms.
  for (int i = 0; i < 500 && !f.arc->cached(0); i++) std::this_thread::sleep_for(5ms);
  EXPECT_TRUE(f.arc->cached(0));
}

TEST(BlockReader, AFailedBlockFailsOnlyItsReadersOnEveryRequest) {
  Fake f(3, 16, codecMwf);
  f.arc->decoder = [rec = f.rec](int64_t i) -> core::Result<Bytes> {
    rec->decodes++;
    if (i == 1) return core::fail(core::newError("morwend: block 1 checksum error"));
    return Bytes(16, static_cast<uint8_t>(i));
  };
  // Both requests for block 1 get the same kept error, and the block is not decoded a second time.
  auto a = f.arc->block(1);
  auto b = f.arc->block(1);
  ASSERT_FALSE(a);
  ASSERT_FALSE(b);
  EXPECT_TRUE(core::same(a.error(), b.error()));
  ASSERT_TRUE(f.arc->block(2));
  ASSERT_TRUE(f.arc->block(0));
  for (int i = 0; i < 500 && f.starts().size() < 3; i++) std::this_thread::sleep_for(5ms);
  // Three decodes for three blocks: the second request for block 1 decoded nothing.
  EXPECT_EQ(f.rec->decodes.load(), 3);
}

TEST(BlockReader, RealBlockFaultsAreNamed) {
  Builder b(0, 1000, 1000);
  b.session({{"x", content(7, 2500)}});
  struct Case {
    const char* what;
    size_t at;  // offset from block 1's record
    uint8_t value;
    std::string want;
  } cases[] = {
      {"plain size differs", 1, 0x11, "morwend: corrupt block header"},
      {"codec unknown", 0, 9, "morwend: block 1: morwend: unknown codec 9 (made by a newer Morwend?)"},
      {"CRC", 5, 0, "morwend: block 1 checksum error"},
  };
  // Each case changes one byte of block 1's record in a copy of the archive, then reads the member
  // to its end.
  for (const auto& c : cases) {
    Bytes f = b.file;
    size_t at = static_cast<size_t>(b.blockPos[1]) + c.at;
    // A value of 0 means every bit of that byte is flipped, not that 0 is written.
    f[at] = c.value == 0 ? static_cast<uint8_t>(f[at] ^ 0xff) : c.value;
    auto es = walkAll(inputOf(f));
    ASSERT_EQ(es.size(), 1u);
    core::Error err;
    readWhole(**es[0].Open(), 1 << 20, nullptr, &err);
    EXPECT_EQ(err.message(), c.want) << c.what;
  }
  // A file cut inside block 2's data.
  Bytes f(b.file.begin(), b.file.begin() + b.blockPos[2] + 12);
  auto arc = std::make_shared<mwArchive>();
  arc->ra = std::make_shared<core::BytesReader>(f);
  arc->size = static_cast<int64_t>(f.size());
  // A single block at block 2's old offset with 500 plain bytes; the error carries detail after
  // the truncation prefix.
  arc->blocks = {{b.blockPos[2], 0, 500}};
  auto r = arc->block(0);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().message().starts_with("morwend: truncated block: ")) << r.error().message();
  // For a record starting three bytes before the end, decode returns errTruncatedBlock itself with
  // nothing added.
  arc->blocks = {{static_cast<int64_t>(f.size()) - 3, 0, 500}};
  EXPECT_TRUE(core::same(arc->decode(0).error(), errTruncatedBlock));
}

// Openers outlive the walk; several threads read at once; a reader dropped during read-ahead
// leaves the decoding tasks their own reference.
// Counts the decodes of each block: the reads of its stored bytes, after its head.
class CountingAt final : public core::ReaderAt {
 public:
  // upper_bound below needs these offsets to be ascending, as the blocks are laid out.
  CountingAt(const Bytes& b, const std::vector<mwBlockRef>& blocks) : r_(b) {
    for (const auto& bl : blocks) pos_.push_back(bl.pos);
  }
  core::IoResult readAt(std::span<uint8_t> buf, int64_t off) override {
    if (buf.size() > maxBlockHead) {
      auto it = std::upper_bound(pos_.begin(), pos_.end(), off);
      // Example: with offsets {100, 1200}, a long read at 110 finds 1200, steps back to 100, and
      // counts block 0 because 10 ≤ maxBlockHead. A read at 100 itself reads the head and is not
      // counted.
      if (it != pos_.begin() && *(it - 1) != off && off - *(it - 1) <= int64_t(maxBlockHead)) {
        std::lock_guard lk(mu_);
        count_[it - 1 - pos_.begin()]++;
      }
    }
    return r_.readAt(buf, off);
  }
  std::map<int64_t, int> decodes() {
    std::lock_guard lk(mu_);
    return count_;
  }

 private:
  core::BytesReader r_;
  std::vector<int64_t> pos_;
  std::mutex mu_;
  std::map<int64_t, int> count_;
};

// A walk whose caller reads each member in its turn (as extract does) decodes every block once,
// however the members share blocks and when one is read twice, and lets each go once passed;
// readers opened after the walk keep what they decode in the cache.
TEST(Reader, AWalkReadingInTurnDecodesEachBlockOnceAndLetsItGo) {
  Builder b(0, 1000, 1000);
  // In data order: a 0-2500, b 2500-2800, c 2800-3200, d 3200-5200: six blocks.
  std::map<std::string, std::string> want{
      {"a", content(1, 2500)}, {"b", content(2, 300)}, {"c", content(3, 400)}, {"d", content(4, 2000)}};
  std::vector<testing::File> files;
  for (const auto& [name, data] : want) files.push_back({name, data});
  b.session(files);
  auto at = std::make_shared<CountingAt>(b.file, b.sessions[0].blocks);
  core::Input in = inputOf(b.file);
  in.ReaderAt = at;
  std::vector<core::Entry> es;
  core::Error err = readMorwend(in, [&](const core::Entry& x) -> core::Error {
    es.push_back(x);
    // b is read twice in its own turn. Block 2 holds the end of a, all of b and the start of c,
    // and c is its last reader, so b's readers leave it cached and the second pass decodes
    // nothing.
    for (int times = x.Name == "b" ? 2 : 1; times > 0; times--) {
      auto r = x.Open();
      if (!r) return r.error();
      core::Error readErr;
      EXPECT_EQ(readWhole(**r, 300, nullptr, &readErr), want[x.Name]) << x.Name;
      if (readErr) return readErr;
    }
    return {};
  });
  ASSERT_FALSE(err);
  ASSERT_EQ(es.size(), 4u);
  EXPECT_EQ(at->decodes(), (std::map<int64_t, int>{{0, 1}, {1, 1}, {2, 1}, {3, 1}, {4, 1}, {5, 1}}));

  // After the walk every block has been let go; members that share a block decode it once.
  for (const char* name : {"c", "b", "c", "b"}) {
    auto e = std::find_if(es.begin(), es.end(), [&](const core::Entry& x) { return x.Name == name; });
    EXPECT_EQ(readWhole(**e->Open(), 128), want[name]);
  }
  auto after = at->decodes();
  EXPECT_EQ(after[2], 2);
  EXPECT_EQ(after[3], 2);
}

// A block let go and no longer held gives its memory to the next block decoded.
TEST(BlockReader, ReleasedBlocksMemoryDecodesTheNext) {
  for (uint8_t codec : {codecMwf, codecStored}) {
    Builder b(0, 1000, 1000, codec);
    b.session({{"x", content(9, 3000)}});
    auto arc = std::make_shared<mwArchive>();
    arc->ra = std::make_shared<core::BytesReader>(b.file);
    arc->size = static_cast<int64_t>(b.file.size());
    arc->blocks = b.sessions[0].blocks;
    for (size_t i = 0; i < arc->blocks.size(); i++) arc->blocks[i].start = static_cast<int64_t>(i) * 1000;
    arc->cpus = 1;  // nothing decoded ahead
    auto first = arc->block(0);
    ASSERT_TRUE(first);
    // Keeps block 0's buffer address to compare with block 2's buffer later.
    const uint8_t* mem = (*first)->data();
    arc->block(1).value();  // blocks stay cached while not let go
    auto held = arc->block(1);
    // Block 1 is let go while held: it leaves the cache, but its bytes stay with the holder.
    arc->release(1);
    arc->release(0);
    // Dropping the last hold on block 0 hands its buffer to the spares through its deleter.
    first->reset();
    EXPECT_EQ(arc->spareCount(), 2u) << int(codec);  // block 0's result and a stored buffer
    auto next = arc->block(2);
    ASSERT_TRUE(next);
    // Block 2 is decoded into block 0's old buffer: the same address, holding the data's third
    // thousand bytes.
    EXPECT_EQ((*next)->data(), mem) << int(codec);
    EXPECT_EQ(std::string((*next)->begin(), (*next)->end()), content(9, 3000).substr(2000));
    // Block 1, still held by a reader when let go, is decoded again when asked for.
    EXPECT_FALSE(arc->cached(1));
    EXPECT_EQ(std::string((*held)->begin(), (*held)->end()), content(9, 3000).substr(1000, 1000));
  }
}

TEST(Reader, OpenersAfterTheWalkOnSeveralThreads) {
  for (uint8_t flags : {uint8_t(0), uint8_t(flagEncrypted)}) {
    Builder b(flags, 700, 2000);
    std::vector<testing::File> files;
    for (int i = 0; i < 12; i++) files.push_back({"f" + std::to_string(i), content(i, 1500 + 300 * i)});
    b.session(files);
    std::vector<core::Entry> es = walkAll(inputOf(b.file, flags ? testing::buildPassword : ""));
    ASSERT_EQ(es.size(), files.size());
    std::map<std::string, std::string> want;
    for (const auto& f : files) want[f.name] = f.data;
    std::vector<std::thread> ts;
    std::atomic<int> good{0};
    for (int t = 0; t < 4; t++)
      ts.emplace_back([&, t] {
        for (size_t k = 0; k < es.size(); k++) {
          // Thread t begins at member 3t, so the four threads open different members at the same
          // moment, and each reads all twelve.
          const auto& e = es[(k + static_cast<size_t>(t) * 3) % es.size()];
          auto r = e.Open();
          if (r && readWhole(**r, 333) == want[e.Name]) good++;
        }
      });
    for (auto& t : ts) t.join();
    // Every thread must read every member whole: 4 × 12 = 48.
    EXPECT_EQ(good.load(), 4 * static_cast<int>(es.size()));

    // Start read-ahead and drop every holder at once.
    {
      // Only this reader and es hold the archive; once both are gone, any decoding task that is
      // still running keeps it alive through its own reference, and the sleep lets such tasks run
      // on with no holder left.
      auto r = es[0].Open();
      std::vector<uint8_t> one(1);
      (*r)->read(one);
      (*r)->read(one);
    }
    es.clear();
    std::this_thread::sleep_for(100ms);
  }
}

// ---- version 2 ----

// A version-2 archive written from its layout: header, stored blocks, index, footer.
struct V2 {
  // Where the stored index begins; the tests use it for Packed and for flipping index bytes.
  Bytes file;
  int64_t indexOff = 0;
  // noBlocks writes no block records, offBump adds to every stored size, and bigCount writes 1000
  // as the entry count; the last two make the index inconsistent.
  V2(const std::vector<testing::File>& files, std::string password = "", bool noBlocks = false, int64_t offBump = 0,
     bool bigCount = false) {
    file.assign(magic.begin(), magic.end());
    file.push_back(2);
    std::shared_ptr<const mwCrypt> crypt;
    // With a password, flag byte 1 is followed by a 32-byte salt and the key check derived from
    // it.
    if (!password.empty()) {
      file.push_back(1);
      Bytes salt(32, 9);
      auto k = mwKey(password, salt);
      file.insert(file.end(), salt.begin(), salt.end());
      file.insert(file.end(), k->check.begin(), k->check.end());
      crypt = *newMwCrypt(k->key);
    } else {
      file.push_back(0);
    }
    std::string stream;
    Bytes idx;
    putUvarint(idx, bigCount ? 1000 : files.size());
    for (const auto& f : files) {
      putUvarint(idx, f.name.size());
      idx.insert(idx.end(), f.name.begin(), f.name.end());
      idx.push_back(static_cast<uint8_t>(f.typ));
      putUvarint(idx, 0644);
      putVarint(idx, f.mtime);
      putUvarint(idx, 0);
      // Each entry records its offset in the joined stream and its size; offBump makes that size
      // run past the entry's data.
      putUvarint(idx, stream.size());
      putUvarint(idx, f.data.size() + static_cast<size_t>(offBump));
      uint32_t crc = recovery::crc32c(core::bytesOf(f.data));
      // The CRC is written low byte first.
      for (int i = 0; i < 4; i++) idx.push_back(static_cast<uint8_t>(crc >> (8 * i)));
      stream += f.data;
    }
    std::vector<mwBlockRef> blocks;
    // The stream is cut into 1000-byte pieces, each compressed as MWF and written as a record
    // numbered by its position.
    for (size_t at = 0; !noBlocks && at < stream.size(); at += 1000) {
      std::string part = stream.substr(at, 1000);
      Bytes plain(part.begin(), part.end());
      blocks.push_back({static_cast<int64_t>(file.size()), 0, static_cast<int64_t>(plain.size())});
      auto rec = blockRecord(*mwCompress(plain, codecMwf, 1), plain, crypt.get(), blocks.size() - 1);
      file.insert(file.end(), rec->begin(), rec->end());
    }
    // After the entries comes the block list: its count, then each block's file offset and plain
    // size.
    putUvarint(idx, blocks.size());
    for (const auto& bl : blocks) {
      putUvarint(idx, static_cast<uint64_t>(bl.pos));
      putUvarint(idx, static_cast<uint64_t>(bl.usize));
    }
    Bytes stored = *mwf::Encode(idx, 2);
    // With a password, the encoded index is sealed under the nonce for block number ~0.
    if (crypt) stored = *crypt->seal(blockNonce(~uint64_t(0)), stored);
    indexOff = static_cast<int64_t>(file.size());
    file.insert(file.end(), stored.begin(), stored.end());
    // The footer records the index's offset, its stored size, its plain size and the plain index's
    // CRC-32C.
    testing::putFooter(file, indexOff, static_cast<int64_t>(stored.size()), idx.size(), recovery::crc32c(idx));
  }
};

TEST(Legacy, ReadsPlainAndEncrypted) {
  std::vector<testing::File> files = {
      {"b", content(1, 1500)}, {"a", content(2, 700)}, {"d", "", core::EntryType::Dir}, {"e", ""}};
  for (std::string pw : {"", "legacy"}) {
    V2 v(files, pw);
    core::Error err;
    auto es = walkAll(inputOf(v.file, pw), &err);
    ASSERT_FALSE(err) << err.message();
    ASSERT_EQ(es.size(), 4u);
    EXPECT_EQ(es[0].Name, "d");
    EXPECT_EQ(es[1].Name, "b");  // data order: b was written first
    EXPECT_EQ(es[1].Method, "MWF");
    EXPECT_EQ(es[3].Name, "e");
    EXPECT_EQ(es[3].Method, "Morwend");
    const int64_t T = 2200;
    // Packed splits the bytes before the index by data size. b holds 1500 of T = 2200 bytes, so it
    // gets indexOff × 1500 / 2200, rounded down.
    EXPECT_EQ(es[1].Packed, v.indexOff * 1500 / T);
    EXPECT_EQ(readWhole(**es[1].Open()), files[0].data);
    EXPECT_EQ(readWhole(**es[2].Open()), files[1].data);
    // The test expects a single version, numbered 1, with Files 0.
    auto vs = versionsMorwend(inputOf(v.file));
    ASSERT_TRUE(vs);
    ASSERT_EQ(vs->size(), 1u);
    EXPECT_EQ((*vs)[0].Num, 1);
    EXPECT_EQ((*vs)[0].Files, 0);
  }
}

TEST(Legacy, Faults) {
  std::vector<testing::File> files = {{"a", content(2, 700)}};
  core::Error err;
  V2 enc(files, "right");
  walkAll(inputOf(enc.file, "wrong"), &err);
  EXPECT_TRUE(core::same(err, errWrongPassword));
  walkAll(inputOf(enc.file), &err);
  EXPECT_TRUE(core::same(err, core::ErrEncrypted));
  // Cut to 49 bytes, the encrypted header's salt and key check are incomplete.
  walkAll(inputOf(Bytes(enc.file.begin(), enc.file.begin() + 49), "right"), &err);
  EXPECT_TRUE(core::same(err, errV2Header));

  // Every size is one byte larger than its data, so the entry runs past the stream and the index
  // is rejected.
  walkAll(inputOf(V2(files, "", false, 1).file), &err);
  EXPECT_TRUE(core::same(err, errCorruptIndex)) << err.message();
  // An entry count of 1000 with only one entry following is rejected as well.
  walkAll(inputOf(V2(files, "", false, 0, true).file), &err);
  EXPECT_TRUE(core::same(err, errCorruptIndex)) << err.message();

  V2 plain(files);
  Bytes more = plain.file;
  // With ten bytes after the footer, no index is found at the end of the file.
  more.insert(more.end(), 10, 0);
  walkAll(inputOf(more), &err);
  EXPECT_TRUE(core::same(err, errNoIndex)) << err.message();
  walkAll(inputOf(Bytes(plain.file.begin(), plain.file.begin() + 45)), &err);
  EXPECT_TRUE(core::same(err, errTruncated)) << err.message();

  // The index sealing of an encrypted archive, and the plain index's checksum.
  Bytes flip = enc.file;
  // A flipped bit in the sealed index fails its authentication.
  flip[static_cast<size_t>(enc.indexOff) + 3] ^= 1;
  walkAll(inputOf(flip, "right"), &err);
  EXPECT_TRUE(core::same(err, errIndexAuth)) << err.message();
  flip = plain.file;
  // The test expects a flip twelve bytes from the end to fail the plain index's checksum.
  flip[flip.size() - 12] ^= 1;
  walkAll(inputOf(flip), &err);
  EXPECT_TRUE(core::same(err, errIndexChecksum)) << err.message();

  // No blocks: the files have no opener and no packed size.
  V2 none({{"a", ""}, {"b", ""}}, "", true);
  auto es = walkAll(inputOf(none.file), &err);
  ASSERT_FALSE(err) << err.message();
  ASSERT_EQ(es.size(), 2u);
  // With no blocks, the files have no opener.
  EXPECT_FALSE(es[0].Open);
  EXPECT_EQ(es[0].Packed, -1);
}

TEST(Legacy, KeyCheckLabel) {
  EXPECT_EQ(keyCheckLabel.size(), 17u);
  Bytes salt(32, 1);
  auto k = mwKey("pw", salt);
  ASSERT_TRUE(k);
  // The key check must equal the start of the HMAC-SHA256, under the derived key, of the label
  // "morwend-v2-keychk".
  auto mac = keys::hmacSHA256(k->key, core::bytesOf("morwend-v2-keychk"));
  EXPECT_TRUE(std::equal(k->check.begin(), k->check.end(), mac.begin()));
}

}  // namespace
}  // namespace morwend::mwarchive
