// The writers whose headers state a member's length before its data (LHA, ARJ, ARC,
// Zoo, uuencode, xxencode, yEnc, BinHex, MacBinary): a member passes through them a
// piece at a time, lengths their fields cannot hold are refused before any data is
// read, and what they stream reads back whole.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>

#include "core/file.h"
#include "core/registry.h"
#include "core/testutil.h"
#include "formats/helpers.h"
#include "formats/legacytest.h"
#include "formats/peertool.h"

namespace morwend::formats {
namespace {

using testing::Walked;

// Generated data of any length that is never held whole: text lines that pack well,
// or bytes of 16 values that pack to about half.
class Generated final : public core::ReadCloser {
 public:
  Generated(int64_t size, bool text, uint8_t flipAt = 0) : left_(size), text_(text), flip_(flipAt) {}
  core::IoResult read(std::span<uint8_t> b) override {
    if (left_ == 0) return {0, core::ErrEOF};
    size_t n = static_cast<size_t>(std::min<int64_t>(left_, static_cast<int64_t>(b.size())));
    for (size_t i = 0; i < n; i++, pos_++) {
      if (text_) {
        b[i] =
            static_cast<uint8_t>("line of a long member, number "[pos_ % 30]) ^ static_cast<uint8_t>(pos_ / 30000 % 7);
      } else {
        state_ ^= state_ << 13;
        state_ ^= state_ >> 17;
        state_ ^= state_ << 5;
        b[i] = static_cast<uint8_t>(state_ & 15);
      }
    }
    if (flip_ && pos_ == static_cast<int64_t>(n)) b[0] ^= flip_;
    left_ -= static_cast<int64_t>(n);
    return {static_cast<int64_t>(n), {}};
  }
  core::Error close() override { return {}; }

 private:
  int64_t left_, pos_ = 0;
  bool text_;
  uint8_t flip_;
  uint32_t state_ = 2463534242u;
};

std::string generated(int64_t size, bool text) {
  Generated g(size, text);
  auto d = core::readAll(g);
  return std::string(d->begin(), d->end());
}

core::SrcEntry bigItem(std::string name, int64_t size, bool text) {
  core::SrcEntry e;
  e.Name = std::move(name);
  e.Size = size;
  e.Mode = 0644;
  e.ModTime = core::Time::unix(1700000000);
  e.Open = [size, text]() -> core::Result<std::unique_ptr<core::ReadCloser>> {
    return std::make_unique<Generated>(size, text);
  };
  return e;
}

struct WriterCase {
  const char* format;
  const char* method;  // "store" or empty
  const char* ext;
  int64_t fieldMax;      // the largest length its fields hold; 0 for no limit
  const char* tooLarge;  // the refusal, after the name
};

const WriterCase kWriters[] = {
    {"lha", "", ".lzh", 0xFFFFFFFF, ": LHA cannot store files over 4 GiB"},
    {"lha", "store", ".lzh", 0xFFFFFFFF, ": LHA cannot store files over 4 GiB"},
    {"arj", "", ".arj", 0xFFFFFFFF, ": ARJ cannot store files over 4 GiB"},
    {"arj", "store", ".arj", 0xFFFFFFFF, ": ARJ cannot store files over 4 GiB"},
    {"arc", "", ".arc", 0xFFFFFFFF, ": ARC cannot store files over 4 GiB"},
    {"arc", "store", ".arc", 0xFFFFFFFF, ": ARC cannot store files over 4 GiB"},
    {"zoo", "", ".zoo", 0xFFFFFFFF, ": too large or name too long for Zoo"},
    {"zoo", "store", ".zoo", 0xFFFFFFFF, ": too large or name too long for Zoo"},
    {"uu", "", ".uu", 0, ""},
    {"xx", "", ".xxe", 0, ""},
    {"yenc", "", ".yenc", 0, ""},
    {"binhex", "", ".hqx", 0xFFFFFFFF, ": BinHex cannot store files over 4 GiB"},
    {"macbinary", "", ".bin", 0x7FFFFFFF, ": MacBinary cannot store files of 2 GiB or more"},
};

class WritePieces : public testing::WithFormats {
 protected:
  static core::Error write(const WriterCase& c, core::Writer& w, std::span<const core::SrcEntry> items) {
    const core::Format* f = core::FormatByID(c.format);
    EXPECT_NE(f, nullptr) << c.format;
    if (!f) return core::newError("no format");
    core::Options o;
    o.Level = 1;
    o.Method = c.method;
    return f->Write(w, items, o);
  }
};

// An 8 MiB member costs a few MiB at most, packed or stored, whatever the format.
TEST_F(WritePieces, HoldAPieceOfAMemberAtATime) {
  if (!core::testing::AllocationProbe::available()) GTEST_SKIP() << "needs the sanitizer allocation hook";
  const int64_t size = 8 << 20;
  for (const auto& c : kWriters) {
    SCOPED_TRACE(fmt::format("{} {}", c.format, c.method));
    std::vector<core::SrcEntry> items = {bigItem("big.bin", size, true)};
    core::CountingWriter out(nullptr);
    core::testing::AllocationProbe probe;
    core::Error err = write(c, out, items);
    ASSERT_FALSE(err) << err.message();
    EXPECT_LT(probe.largest(), size_t{4} << 20) << "a whole member held in memory";
    EXPECT_GT(out.count, 0);
  }
}

// A declared length over what the header's fields hold is refused before the data is
// opened; formats without such fields take it.
TEST_F(WritePieces, RefuseLengthsTheirFieldsCannotHoldUnread) {
  for (const auto& c : kWriters) {
    if (c.fieldMax == 0) continue;
    SCOPED_TRACE(fmt::format("{} {}", c.format, c.method));
    auto opened = std::make_shared<std::atomic<int>>(0);
    core::SrcEntry e = bigItem("huge.bin", c.fieldMax + 1, true);
    e.Open = [opened]() -> core::Result<std::unique_ptr<core::ReadCloser>> {
      ++*opened;
      return std::make_unique<Generated>(0, true);
    };
    std::vector<core::SrcEntry> items = {e};
    core::CountingWriter out(nullptr);
    core::Error err = write(c, out, items);
    EXPECT_EQ(err ? err.message() : "", std::string("huge.bin") + c.tooLarge);
    EXPECT_EQ(*opened, 0);
  }
}

// Members of several pieces read back whole through our readers: packed ones whose
// packed form spills to a scratch file, stored ones read again from their source, an
// empty file and a file of unknown length.
TEST_F(WritePieces, StreamedMembersReadBack) {
  // Past the encoders' 512 KiB pieces; the mixed bytes pass the 1 MiB kept in memory
  // and pack to more than 1 MiB.
  const std::string text = generated(600000, true), mixed = generated(2300000, false);
  core::SrcEntry unknown = bigItem("unknown.bin", 1100000, false);
  unknown.Size = -1;
  core::SrcEntry empty = bigItem("empty", 0, true);
  std::vector<core::SrcEntry> all = {bigItem("text.txt", static_cast<int64_t>(text.size()), true),
                                     bigItem("mixed.bin", static_cast<int64_t>(mixed.size()), false), empty, unknown};
  const std::string unknownData = generated(1100000, false);
  for (const auto& c : kWriters) {
    if (std::string(c.format) == "xx") continue;  // uu's code with another alphabet
    SCOPED_TRACE(fmt::format("{} {}", c.format, c.method));
    const core::Format* f = core::FormatByID(c.format);
    ASSERT_NE(f, nullptr);
    // The single-file formats take one member each.
    std::vector<std::vector<core::SrcEntry>> runs;
    if (f->Single)
      for (const auto& e : all) runs.push_back({e});
    else
      runs.push_back(all);
    for (const auto& items : runs) {
      core::testing::TempDir tmp;
      std::string path = tmp / (std::string("out") + c.ext);
      {
        auto file = core::File::create(path);
        ASSERT_TRUE(file) << file.error().message();
        core::Error err = write(c, **file, items);
        ASSERT_FALSE(err) << err.message();
        ASSERT_FALSE((*file)->close());
      }
      Walked w = testing::walkArchive(path);
      ASSERT_EQ(w.err(), "");
      ASSERT_EQ(w.entries.size(), items.size());
      for (size_t i = 0; i < items.size(); i++) {
        const std::string& want = items[i].Name == "text.txt"      ? text
                                  : items[i].Name == "mixed.bin"   ? mixed
                                  : items[i].Name == "unknown.bin" ? unknownData
                                                                   : std::string();
        EXPECT_TRUE(w.data[i] == want) << items[i].Name << ": " << w.data[i].size() << " bytes, want " << want.size();
      }
    }
  }
}

// The format's own tools take streamed members whole: packed ones across the encoders'
// pieces and stored ones read again from their source.
TEST_F(WritePieces, PeersExtractStreamedMembers) {
  MORWEND_NEED_TOOL(lhasa, "lhasa");
  MORWEND_NEED_TOOL(arj, "arj");
  MORWEND_NEED_TOOL(arc, "arc");
  MORWEND_NEED_TOOL(unar, "unar");
  MORWEND_NEED_TOOL(uudecode, "uudecode");
  const std::string text = generated(1300000, true), mixed = generated(2300000, false);
  std::vector<core::SrcEntry> items = {bigItem("text.txt", static_cast<int64_t>(text.size()), true),
                                       bigItem("mixed.bin", static_cast<int64_t>(mixed.size()), false)};
  struct Peer {
    WriterCase writer;
    std::vector<std::string> argv;  // the archive's path follows
    const char* text;
    const char* mixed;  // the names the tool extracts to; empty: the member is left out
  };
  const Peer peers[] = {
      {kWriters[0], {lhasa, "xq"}, "text.txt", "mixed.bin"},
      {kWriters[1], {lhasa, "xq"}, "text.txt", "mixed.bin"},
      {kWriters[2], {arj, "x", "-y"}, "text.txt", "mixed.bin"},
      {kWriters[3], {arj, "x", "-y"}, "text.txt", "mixed.bin"},
      {kWriters[4], {arc, "x"}, "TEXT.TXT", "MIXED.BIN"},
      {kWriters[5], {arc, "x"}, "TEXT.TXT", "MIXED.BIN"},
      {kWriters[6], {unar, "-q", "-D"}, "text.txt", "mixed.bin"},
      {kWriters[7], {unar, "-q", "-D"}, "text.txt", "mixed.bin"},
      {kWriters[8], {uudecode}, "", "mixed.bin"},  // uudecode takes a file's first section only
  };
  for (const auto& p : peers) {
    SCOPED_TRACE(fmt::format("{} {}", p.writer.format, p.writer.method));
    core::testing::TempDir tmp;
    std::string path = tmp / (std::string("out") + p.writer.ext);
    {
      auto file = core::File::create(path);
      ASSERT_TRUE(file) << file.error().message();
      std::vector<core::SrcEntry> some = items;
      if (!*p.text) some.erase(some.begin());
      core::Error err = write(p.writer, **file, some);
      ASSERT_FALSE(err) << err.message();
      ASSERT_FALSE((*file)->close());
    }
    std::vector<std::string> argv = p.argv;
    argv.push_back(path);
    auto r = testing::runTool(argv, tmp.path());
    EXPECT_TRUE(r.ok()) << r.out << r.err;
    if (*p.text) {
      EXPECT_TRUE(core::testing::slurp(tmp / p.text) == text) << p.text;
    }
    EXPECT_TRUE(core::testing::slurp(tmp / p.mixed) == mixed) << p.mixed;
  }
}

// A source whose data differs when read again, or whose length is not the declared one,
// fails the write instead of storing data that does not match its header.
TEST_F(WritePieces, ChangedSourcesFail) {
  const int64_t size = 1100000;  // above what is kept in memory, so stored data is read twice
  for (const auto& c : kWriters) {
    SCOPED_TRACE(fmt::format("{} {}", c.format, c.method));
    auto opens = std::make_shared<int>(0);
    core::SrcEntry changing = bigItem("changing.bin", size, false);
    changing.Open = [opens, size]() -> core::Result<std::unique_ptr<core::ReadCloser>> {
      return std::make_unique<Generated>(size, false, ++*opens > 1 ? 0x40 : 0);
    };
    core::SrcEntry shorter = bigItem("short.bin", size + 1, false);
    shorter.Open = [size]() -> core::Result<std::unique_ptr<core::ReadCloser>> {
      return std::make_unique<Generated>(size, false);
    };
    core::CountingWriter out(nullptr);
    std::vector<core::SrcEntry> one = {changing};
    core::Error err = write(c, out, one);
    // The legacy archives read stored data a second time; the encodings read once.
    bool rereads = std::string(c.method) == "store";
    if (rereads || c.fieldMax == 0 || std::string(c.format) == "binhex" || std::string(c.format) == "macbinary") {
      EXPECT_EQ(err ? err.message() : "", rereads ? "changing.bin: file changed while archiving" : "");
    }
    one = {shorter};
    err = write(c, out, one);
    bool statesLength =
        std::string(c.format) == "yenc" || std::string(c.format) == "binhex" || std::string(c.format) == "macbinary";
    EXPECT_EQ(err ? err.message() : "", statesLength ? "short.bin: file changed size while archiving" : "");
  }
}

}  // namespace
}  // namespace morwend::formats
