/*
 * Tests the tar reader and writer against archives built by hand and by writeTar. header and
 * withData lay out raw 512-byte blocks, and paxRecord lays out extended header records. These raw
 * archives go through list, which runs readTar and copies each entry's fields and data into a Got.
 * item and write build archives for round trips. Several tests replay the same bytes through
 * readers that hand them over in steps of different sizes, so headers and records arrive split
 * across reads.
 */
#include "formats/tar.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cstring>

#include "core/testutil.h"
#include "formats/helpers.h"

namespace morwend::formats {
namespace {

using core::EntryType;
using core::Error;
namespace mode = core::mode;

// A hand-made header block: name, type flag, size, and "ustar" unless v7.
std::string header(std::string_view name, char type, int64_t size, bool ustar = true, std::string_view perm = "0000644",
                   std::string_view link = {}) {
  // Starts zero-filled, so every field not written below ends in NUL. The fields sit at the ustar
  // offsets: name 0, mode 100, uid 108, gid 116, size 124, mtime 136, checksum 148, type 156, link
  // 157, magic 257.
  std::string h(512, '\0');
  // Names past 100 bytes are cut here, so the tests that need longer names carry them in PAX or
  // GNU long-name records.
  std::memcpy(h.data(), name.data(), std::min<size_t>(name.size(), 100));
  // copy writes at most 100 bytes and no terminator; the zeroed block supplies it.
  link.copy(h.data() + 157, 100);
  // Exactly 7 bytes are copied, so perm must have at least 7 characters; the eighth byte stays
  // NUL.
  std::memcpy(h.data() + 100, perm.data(), 7);
  std::memcpy(h.data() + 108, "0000000", 7);
  std::memcpy(h.data() + 116, "0000000", 7);
  // Eleven octal digits, for example 1000 becomes "00000001750"; byte 135 stays NUL.
  std::string sz = fmt::format("{:011o}", size);
  std::memcpy(h.data() + 124, sz.data(), 11);
  std::memcpy(h.data() + 136, "14536042400", 11);  // 1700000000
  h[156] = type;
  if (ustar) {
    // The octal escape \000 is one NUL, so the 8 bytes are "ustar", NUL, then the version "00".
    // Without them only the checksum can identify the header.
    std::memcpy(h.data() + 257, "ustar\00000", 8);
    std::memcpy(h.data() + 329, "0000000", 7);  // device major and minor
    std::memcpy(h.data() + 337, "0000000", 7);
  }
  // The checksum is summed with its own field read as eight spaces, as tar readers expect when
  // they verify it.
  std::memset(h.data() + 148, ' ', 8);
  unsigned sum = 0;
  // Bytes are summed as unsigned, so names with high bytes (the UTF-8 and Shift JIS ones) add 128
  // to 255 each rather than a negative value.
  for (unsigned char c : h) sum += c;
  // Six octal digits followed by NUL at 154; byte 155 keeps its space from the summing step.
  std::string cs = fmt::format("{:06o}", sum);
  std::memcpy(h.data() + 148, cs.data(), 6);
  h[154] = '\0';
  return h;
}

// Pads to whole blocks: "abc" becomes 512 bytes, 600 bytes become 1024, and an empty string stays
// empty, which matches the zero blocks a member of size 0 has.
std::string withData(std::string_view data) {
  std::string s(data);
  s.resize((data.size() + 511) / 512 * 512, '\0');
  return s;
}

// One listed entry as seen in the callback, with Data read while the entry's step is still
// running.
struct Got {
  std::string Name;
  EntryType Type;
  int64_t Size;
  uint32_t Mode;
  core::Time ModTime;
  std::string Link;
  std::string Data;
};

struct Listing {
  std::vector<Got> got;
  Error err;
};

// Entries with no Open, such as folders and links, keep empty Data. An error from opening or
// reading is returned from the callback and comes back in err, next to whatever was gathered up to
// that point.
Listing list(std::shared_ptr<core::Reader> src, core::Options opts = {}) {
  Listing l;
  l.err = readTar(core::StreamInput(std::move(src), "x.tar", std::move(opts)), [&](const core::Entry& e) -> Error {
    Got g{e.Name, e.Type, e.Size, e.Mode, e.ModTime, e.Link, {}};
    if (e.Open) {
      auto r = e.Open();
      if (!r) return r.error();
      auto d = core::readAll(**r);
      if (!d) return d.error();
      g.Data.assign(d->begin(), d->end());
    }
    l.got.push_back(g);
    return {};
  });
  return l;
}

// Serves a complete in-memory archive through the same path.
Listing list(const std::string& bytes, core::Options opts = {}) {
  return list(std::make_shared<core::BytesReader>(std::string_view(bytes)), std::move(opts));
}

// The mod time carries 0.6 s, so the round trip can show it rounded up to 1600000001. For any type
// other than File, data becomes the link target. Mode 0 lets the writer choose, and the round trip
// shows 0644 for files and 0755 for folders.
core::SrcEntry item(std::string name, EntryType type, std::string data = {}, uint32_t m = 0) {
  core::SrcEntry e;
  e.Name = std::move(name);
  e.Type = type;
  e.Mode = m;
  e.ModTime = core::Time::unix(1600000000, 600000000);
  if (type == EntryType::File) {
    e.Size = static_cast<int64_t>(data.size());
    e.Open = bytesOpener(std::vector<uint8_t>(data.begin(), data.end()));
  } else {
    e.Link = data;
  }
  return e;
}

// With no err pointer, a writer failure fails the test. Otherwise it is handed back, and the bytes
// written before the failure are still returned.
std::string write(std::span<const core::SrcEntry> items, Error* err = nullptr) {
  core::VectorWriter out;
  Error e = writeTar(out, items, {});
  if (err)
    *err = e;
  else
    EXPECT_FALSE(e) << e.message();
  return {out.data.begin(), out.data.end()};
}

// Without the "ustar" magic, a v7 header is recognised only through its checksum.
TEST(Tar, MagicAcceptsChecksummedPrePosixHeaders) {
  std::string v7 = header("old.txt", '0', 3, false) + withData("abc");
  EXPECT_TRUE(tarMagic(core::bytesOf(v7)));
  std::string bad = v7;
  bad[0] = 'X';  // checksum no longer holds
  EXPECT_FALSE(tarMagic(core::bytesOf(bad)));
  // The checksum of this header is correct, yet an empty name with size 0 is still refused.
  std::string zero = header("", '0', 0, false);
  EXPECT_FALSE(tarMagic(core::bytesOf(zero)));
  EXPECT_TRUE(tarMagic(core::bytesOf(header("u", '0', 0))));
  // 511 bytes is less than one block, so not even a ustar header counts.
  EXPECT_FALSE(tarMagic(core::bytesOf(header("u", '0', 0).substr(0, 511))));
}

TEST(Tar, RoundTripOfEveryItemType) {
  std::vector<core::SrcEntry> items = {
      item("dir", EntryType::Dir),
      item("dir/a.txt", EntryType::File, "alpha"),
      item("dir/x.sh", EntryType::File, "run", 0755),
      item("dir/ln", EntryType::Symlink, "a.txt"),
      item("dir/hard", EntryType::Hardlink, "dir/a.txt", 0),
      item("caf\xC3\xA9/\xE6\x97\xA5\xE6\x9C\xAC.txt", EntryType::File, std::string(1000, 'z')),
      item(std::string(150, 'n'), EntryType::File, "long"),
  };
  std::string bytes = write(items);
  // Output is whole blocks and ends with the two zero blocks that mark the end of the archive.
  EXPECT_EQ(bytes.size() % 512, 0u);
  EXPECT_EQ(bytes.substr(bytes.size() - 1024), std::string(1024, '\0'));
  auto l = list(bytes);
  ASSERT_FALSE(l.err) << l.err.message();
  ASSERT_EQ(l.got.size(), items.size());
  // The folder comes back with a trailing slash even though it was stored as "dir".
  EXPECT_EQ(l.got[0].Name, "dir/");
  EXPECT_EQ(l.got[0].Type, EntryType::Dir);
  EXPECT_EQ(l.got[0].Mode, mode::Dir | 0755);
  EXPECT_EQ(l.got[1].Data, "alpha");
  EXPECT_EQ(l.got[1].Mode, 0644u);
  // Rounded to the nearest second.
  EXPECT_EQ(l.got[1].ModTime, core::Time::unix(1600000001));
  EXPECT_EQ(l.got[2].Mode, 0755u);
  EXPECT_EQ(l.got[3].Type, EntryType::Symlink);
  EXPECT_EQ(l.got[3].Mode, mode::Symlink | 0777);
  EXPECT_EQ(l.got[3].Link, "a.txt");
  EXPECT_EQ(l.got[4].Type, EntryType::Hardlink);
  EXPECT_EQ(l.got[4].Link, "dir/a.txt");
  EXPECT_EQ(l.got[5].Name, "caf\xC3\xA9/\xE6\x97\xA5\xE6\x9C\xAC.txt");
  EXPECT_EQ(l.got[5].Data, std::string(1000, 'z'));
  EXPECT_EQ(l.got[6].Name, std::string(150, 'n'));
  // A name that fits stays a plain ustar header; only the others get PAX records.
  EXPECT_EQ(bytes.find("path="), bytes.find("path=caf"));
}

TEST(Tar, SpecialBitsAndSkippedTypes) {
  // Mode 0007644 sets setuid, setgid and sticky. The character device ('3') and the FIFO ('6') are
  // skipped without an error, and "f" still follows them.
  std::string bytes = header("dev", '3', 0, true, "0007644") + header("fifo", '6', 0) + header("f", '0', 2) +
                      withData("hi") + std::string(1024, '\0');
  auto l = list(bytes);
  ASSERT_FALSE(l.err) << l.err.message();
  ASSERT_EQ(l.got.size(), 1u);
  EXPECT_EQ(l.got[0].Name, "f");

  // On a folder, the same three octal bits map to the mode flags alongside the permission bits.
  std::string sticky = header("t/", '5', 0, true, "0007755");
  auto s = list(sticky + std::string(1024, '\0'));
  ASSERT_FALSE(s.err) << s.err.message();
  ASSERT_EQ(s.got.size(), 1u);
  EXPECT_EQ(s.got[0].Mode, mode::Dir | mode::Setuid | mode::Setgid | mode::Sticky | 0755);
}

// For example, key "path" and value "x" give body 8 (space, '=' and newline counted), and len 9
// gives "9 path=x\n", which is 9 bytes. A body of 98 gives 100, which has one more digit, so len
// becomes 101.
std::string paxRecord(std::string_view key, std::string_view value) {
  // The length counts its own digits.
  size_t body = key.size() + value.size() + 3;
  size_t len = body + std::to_string(body).size();
  if (std::to_string(len).size() != std::to_string(body).size()) len++;
  return fmt::format("{} {}={}\n", len, key, value);
}

TEST(Tar, OnlyTheListedTypeFlagsAreListed) {
  std::string bytes;
  // Listed: NUL, "0", "7" as files, "1", "2" and "5".
  bytes += header("nul", '\0', 2) + withData("n1");
  bytes += header("zero", '0', 2) + withData("z0");
  bytes += header("seven", '7', 2) + withData("s7");
  bytes += header("hard", '1', 0, true, "0000644", "zero");
  bytes += header("sym", '2', 0, true, "0000777", "zero");
  bytes += header("dir/", '5', 0);
  // Not listed, data and all: a GNU dumpdir, an old GNU rename script, and flags
  // that mean nothing to us.
  bytes += header("dumpdir/", 'D', 4) + withData(std::string("Ya\0\0", 4));
  // Each of these carries 3 bytes of data, which must be skipped so that the next header is found
  // at the right block.
  for (char t : {'N', 'E', 'I', 'Z', '8', 'q'}) bytes += header(std::string("odd-") + t, t, 3) + withData("odd");
  // The flag of the header that follows extension records decides, not theirs.
  std::string paxName = paxRecord("path", "pax-named-" + std::string(100, 'p'));
  // These PAX records are followed by a 'Z' header, so the member and its long name both go
  // unlisted.
  bytes += header("PaxHeader", 'x', static_cast<int64_t>(paxName.size())) + withData(paxName);
  bytes += header("cut", 'Z', 3) + withData("odd");
  bytes += header("PaxHeader", 'x', static_cast<int64_t>(paxName.size())) + withData(paxName);
  // The same records are followed by '0', so this member is listed under the PAX path and not as
  // "cut".
  bytes += header("cut", '0', 3) + withData("pax");
  std::string longName = "long-" + std::string(150, 'l') + "/";
  // The GNU long-name size counts the trailing NUL. A 'D' header follows, so the long name is
  // dropped along with it.
  bytes += header("././@LongLink", 'L', static_cast<int64_t>(longName.size() + 1)) + withData(longName + '\0');
  bytes += header("cut/", 'D', 4) + withData(std::string("Ya\0\0", 4));
  bytes += header("last", '0', 4) + withData("last") + std::string(1024, '\0');

  // Steps of 1 MiB, 7, 512 and 100 bytes split headers, PAX bodies and file data at different
  // points.
  for (size_t step : {size_t(1) << 20, size_t(7), size_t(512), size_t(100)}) {
    SCOPED_TRACE(step);
    auto l = list(std::make_shared<core::testing::StepReader>(bytes, step));
    ASSERT_FALSE(l.err) << l.err.message();
    std::vector<std::string> names;
    for (const auto& g : l.got) names.push_back(g.Name);
    EXPECT_EQ(names, (std::vector<std::string>{"nul", "zero", "seven", "hard", "sym", "dir/",
                                               "pax-named-" + std::string(100, 'p'), "last"}));
    // Skips the index checks when the count is wrong, so that a mismatch reports through the names
    // comparison and does not index out of range.
    if (l.got.size() != 8) continue;
    EXPECT_EQ(l.got[0].Data, "n1");
    EXPECT_EQ(l.got[2].Type, EntryType::File);
    EXPECT_EQ(l.got[2].Data, "s7");
    EXPECT_EQ(l.got[3].Type, EntryType::Hardlink);
    EXPECT_EQ(l.got[4].Type, EntryType::Symlink);
    EXPECT_EQ(l.got[5].Type, EntryType::Dir);
    EXPECT_EQ(l.got[6].Data, "pax");
    EXPECT_EQ(l.got[7].Data, "last");
  }
}

// Extended headers of several MiB (large extended attributes, before a member or as
// global records) list like small ones, whatever pieces the source reads in; one over
// the bound is refused with its size.
TEST(Tar, ExtendedHeadersOfSeveralMiB) {
  // Roughly 5 MiB of records: the path and mtime are mixed in with two large extended attributes.
  std::string attrs = paxRecord("path", "big-named.txt") + paxRecord("SCHILY.xattr.user.a", std::string(3 << 20, 'a')) +
                      paxRecord("mtime", "1234567890.5") +
                      paxRecord("LIBARCHIVE.xattr.user.b", std::string((2 << 20) + 77, 'b'));
  // A global ('g') record of 1.5 MiB that is read but not listed; the PAX name later still applies
  // only to the member after each 'x' header.
  std::string global = paxRecord("comment", std::string(1536 << 10, 'c'));
  std::string bytes;
  bytes += header("first", '0', 5) + withData("first");
  bytes += header("PaxHeader", 'x', static_cast<int64_t>(attrs.size())) + withData(attrs);
  bytes += header("short-name", '0', 3) + withData("big");
  bytes += header("GlobalHead", 'g', static_cast<int64_t>(global.size())) + withData(global);
  bytes += header("PaxHeader", 'x', static_cast<int64_t>(attrs.size())) + withData(attrs);
  bytes += header("again", '0', 5) + withData("again");
  bytes += header("last", '0', 4) + withData("last") + std::string(1024, '\0');
  for (size_t step : {size_t(1) << 20, size_t(7), size_t(512), size_t(65536 + 3)}) {
    SCOPED_TRACE(step);
    auto l = list(std::make_shared<core::testing::StepReader>(bytes, step));
    ASSERT_FALSE(l.err) << l.err.message();
    ASSERT_EQ(l.got.size(), 4u);
    EXPECT_EQ(l.got[0].Data, "first");
    EXPECT_EQ(l.got[1].Name, "big-named.txt");
    EXPECT_EQ(l.got[1].ModTime.sec, 1234567890);
    EXPECT_EQ(l.got[1].Data, "big");
    EXPECT_EQ(l.got[2].Name, "big-named.txt");
    EXPECT_EQ(l.got[2].Data, "again");
    EXPECT_EQ(l.got[3].Data, "last");
  }
  // Beyond the bound: refused by its size, before its body is read.
  std::string huge = header("first", '0', 5) + withData("first") + header("PaxHeader", 'x', (int64_t{64} << 20) + 1);
  auto l = list(huge);
  EXPECT_EQ(l.err.message(), "tar: extended header of 67108865 bytes is larger than the 64 MiB allowed");
  // "first" is listed before the refusal.
  EXPECT_EQ(l.got.size(), 1u);
  // Records that don't parse are damage.
  std::string broken = std::string(2 << 20, 'z');
  // 2 MiB of 'z' has no "length key=value" shape, so parsing the records fails.
  l = list(header("PaxHeader", 'x', static_cast<int64_t>(broken.size())) + withData(broken) + header("a", '0', 0));
  EXPECT_EQ(l.err.message(), "tar: damaged extended header");
}

TEST(Tar, TrailingGarbageIsAWarningAfterAHeader) {
  // "b" has size 0 and no data, and no zero blocks follow, so the noise comes straight after a
  // complete member.
  std::string good = header("a", '0', 3) + withData("abc") + header("b", '0', 0);
  std::string junk = good;
  auto noise = core::testing::noise(3000, 7);
  junk.append(noise.begin(), noise.end());
  std::vector<std::string> warned;
  core::Options opts;
  opts.Warn = [&](const Error& e) { warned.push_back(e.message()); };
  ::testing::internal::CaptureStderr();
  auto l = list(junk, opts);
  std::string said = ::testing::internal::GetCapturedStderr();
  EXPECT_FALSE(l.err) << l.err.message();
  ASSERT_EQ(l.got.size(), 2u);
  EXPECT_EQ(l.got[0].Data, "abc");
  // The caller is told, not the standard error stream: the bytes may be a damaged header
  // with members behind it.
  EXPECT_EQ(said, "");
  EXPECT_EQ(warned, std::vector<std::string>{"tar: ignoring unreadable data after the last tar entry (b): a "
                                             "damaged header, or bytes after the end of the archive"});

  // A damaged first header is an error.
  std::string first(noise.begin(), noise.end());
  EXPECT_TRUE(list(first).err);
  // So is an archive that ends inside a member's data.
  EXPECT_TRUE(list(header("a", '0', 3000) + withData("abc")).err);
}

// A source that gives some bytes and then fails.
class FailingReader final : public core::Reader {
 public:
  // Once the data runs out, every read returns 0 bytes together with err.
  FailingReader(std::string data, Error err) : data_(std::move(data)), err_(std::move(err)) {}
  core::IoResult read(std::span<uint8_t> buf) override {
    if (pos_ >= data_.size()) return {0, err_};
    size_t n = std::min(buf.size(), data_.size() - pos_);
    std::memcpy(buf.data(), data_.data() + pos_, n);
    pos_ += n;
    return {static_cast<int64_t>(n), {}};
  }

 private:
  std::string data_;
  Error err_;
  size_t pos_ = 0;
};

TEST(Tar, SourceErrorsComeBackUnchanged) {
  const Error boom = core::sentinel("disk on fire");
  // Inside a member's data.
  auto l = list(std::make_shared<FailingReader>(header("a", '0', 100000) + std::string(1000, 'x'), boom));
  EXPECT_TRUE(same(l.err, boom)) << l.err.message();
  // Between headers, after one was read.
  l = list(std::make_shared<FailingReader>(header("a", '0', 3) + withData("abc"), boom));
  EXPECT_TRUE(same(l.err, boom)) << l.err.message();
}

// The names are read ahead when the first name that is not UTF-8 comes, however far into
// the archive: that name is read with the charset the names after it decide, and the walk
// goes on with every member's data whole, over a stream (whose first bytes were kept for
// the scan) as over a file.
TEST(Tar, NamesAreReadAheadAtTheFirstLegacyName) {
  const std::string halfWidth = "\xc3\xbd\xc4.txt";               // ﾃｽﾄ.txt in Shift JIS; alone, Cyrillic
  const std::string sjis = "\x83\x65\x83\x58\x83\x67.txt";      // テスト.txt
  // Deterministic bytes per seed. The i / 4093 term shifts the pattern every 4093 bytes, so blocks
  // at different offsets differ and a misplaced read shows up.
  auto data = [](size_t n, unsigned seed) {
    std::string d(n, '\0');
    for (size_t i = 0; i < n; i++) d[i] = static_cast<char>((i * 31 + seed * 7 + i / 4093) & 0xFF);
    return d;
  };
  struct Member {
    std::string stored, listed, data;
    char type = '0';
  };
  const Member members[] = {
      {"a.txt", "a.txt", data(3 << 20, 1)},
      {"b/", "b/", "", '5'},
      {halfWidth, "ﾃｽﾄ.txt", data(70001, 2)},
      {"c.bin", "c.bin", data(1 << 20, 3)},
      {sjis, "テスト.txt", data(5, 4)},
  };
  std::string bytes;
  for (const Member& m : members) bytes += header(m.stored, m.type, static_cast<int64_t>(m.data.size())) + withData(m.data);
  bytes += std::string(1024, '\0');
  for (bool stream : {true, false}) {
    SCOPED_TRACE(stream ? "stream" : "file");
    auto src = std::make_shared<core::BytesReader>(std::string_view(bytes));
    core::Input in = core::StreamInput(src, "x.tar", {});
    // The file variant gives only ReaderAt and Size, so the reader can seek back instead of
    // depending on kept bytes.
    if (!stream) {
      in = core::Input{};
      in.ReaderAt = src;
      in.Size = static_cast<int64_t>(bytes.size());
      in.Name = "x.tar";
    }
    std::vector<std::string> names;
    size_t i = 0;
    Error err = readTar(in, [&](const core::Entry& e) -> Error {
      names.push_back(e.Name);
      // Data is compared only for files. i indexes members in listing order.
      if (i < std::size(members) && e.Type == EntryType::File) {
        auto r = e.Open();
        if (!r) return r.error();
        auto d = core::readAll(**r);
        if (!d) return d.error();
        EXPECT_TRUE(std::string(d->begin(), d->end()) == members[i].data) << e.Name;
      }
      i++;
      return {};
    });
    EXPECT_FALSE(err) << err.message();
    std::vector<std::string> want;
    for (const Member& m : members) want.push_back(m.listed);
    EXPECT_EQ(names, want);
  }
}

TEST(Tar, MemberReadersLiveOnlyInTheirStep) {
  std::string bytes =
      header("a", '0', 3) + withData("abc") + header("b", '0', 2) + withData("de") + std::string(1024, '\0');
  core::OpenFunc kept;
  std::vector<std::string> data;
  Error err = readTar(core::StreamInput(std::make_shared<core::BytesReader>(std::string_view(bytes)), "x", {}),
                      [&](const core::Entry& e) -> Error {
                        // Opens "a" once and reads one byte, then keeps the opener beyond this
                        // step.
                        if (e.Name == "a") {
                          kept = e.Open;
                          auto r = e.Open();
                          uint8_t one;
                          EXPECT_EQ((*r)->read(std::span<uint8_t>(&one, 1)).n, 1);
                          // The stream has already moved past the start of "a", so a second open
                          // fails.
                          EXPECT_FALSE(e.Open());  // the stream cannot go back
                          return {};
                        }
                        auto r = e.Open();
                        auto d = core::readAll(**r);
                        data.emplace_back(d->begin(), d->end());
                        // Returning ErrStopWalk after "b" ends the walk, and readTar hands that
                        // same error back.
                        return core::ErrStopWalk;
                      });
  EXPECT_TRUE(same(err, core::ErrStopWalk));
  EXPECT_EQ(data, std::vector<std::string>{"de"});
  // Once the walk is over, the kept opener fails.
  EXPECT_FALSE(kept());
}

TEST(Tar, WriterErrors) {
  // Size says 4 but the opener gives 6 bytes. The next case gives 2 against 4, and both report the
  // same message.
  auto grown = item("g", EntryType::File, "abcdef");
  grown.Size = 4;
  Error err;
  write(std::vector{grown}, &err);
  EXPECT_EQ(err.message(), "g: file changed size while archiving");
  auto shrunk = item("s", EntryType::File, "ab");
  shrunk.Size = 4;
  write(std::vector{shrunk}, &err);
  EXPECT_EQ(err.message(), "s: file changed size while archiving");

  const Error cannot = core::sentinel("cannot open");
  auto unopenable = item("u", EntryType::File, "x");
  // The opener's own error must come back unchanged.
  unopenable.Open = [&]() -> core::Result<std::unique_ptr<core::ReadCloser>> { return core::fail(cannot); };
  write(std::vector{unopenable}, &err);
  EXPECT_TRUE(same(err, cannot));

  // A destination that fails: the header's error names the item and keeps the cause.
  struct Full final : core::Writer {
    Error e = core::sentinel("no space");
    core::IoResult write(std::span<const uint8_t>) override { return {0, e}; }
  } full;
  std::vector<core::SrcEntry> many;
  for (int i = 0; i < 40; i++) many.push_back(item(fmt::format("f{}", i), EntryType::File, std::string(600, 'q')));
  Error werr = writeTar(full, many, {});
  EXPECT_TRUE(is(werr, full.e)) << werr.message();
}

TEST(Tar, RootStreamBeginsWithDotSlash) {
  core::VectorWriter out;
  // The item already starts with "./", and the "./" folder is added in front of it with mode 0755.
  ASSERT_FALSE(writeTarRoot(out, std::vector{item("./control", EntryType::File, "Package: x\n")}));
  auto l = list(std::string(out.data.begin(), out.data.end()));
  ASSERT_FALSE(l.err);
  ASSERT_EQ(l.got.size(), 2u);
  EXPECT_EQ(l.got[0].Name, "./");
  EXPECT_EQ(l.got[0].Mode, mode::Dir | 0755);
  EXPECT_EQ(l.got[1].Name, "./control");
}

}  // namespace
}  // namespace morwend::formats
