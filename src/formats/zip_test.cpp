/*
 * Tests the ZIP writer and reader through round trips. The helpers build source entries (file,
 * dir, link), write them with writeZip into a memory writer, and list them back with readZip.
 * Listing opens and reads every file member, so a decode failure lands in Listed.err instead of
 * ending the walk. Raw archives built through ZipWriter::createRaw carry exact headers, methods,
 * CRCs and stored bytes, including LZMA streams made with liblzma. These check damage handling,
 * Zip64 records, timestamps, modes, name charsets, prefixed stubs and CRX headers. Each test
 * builds its own archive, and no state is shared between tests.
 */
#include "formats/zip.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <lzma.h>
#include <zlib.h>

#include "codecs/codecs.h"
#include "core/cursor.h"
#include "core/testutil.h"
#include "core/text.h"
#include "formats/helpers.h"
#include "testsupport/codecs.h"

namespace morwend::formats {
namespace {

using core::EntryType;
using core::Error;
namespace mode = core::mode;

// Builds a regular file whose Size is the data length and whose opener serves those bytes. The
// fixed mod time lets round trips compare times exactly.
core::SrcEntry file(std::string name, std::string data, uint32_t perm = 0644) {
  core::SrcEntry e;
  e.Name = std::move(name);
  e.Size = static_cast<int64_t>(data.size());
  e.Mode = perm;
  e.ModTime = core::Time::unix(1700000000);
  e.Open = bytesOpener(std::vector<uint8_t>(data.begin(), data.end()));
  return e;
}
// Directories get no opener, and their time differs from files' so a swapped time would show.
core::SrcEntry dir(std::string name) {
  core::SrcEntry e;
  e.Name = std::move(name);
  e.Type = EntryType::Dir;
  e.Mode = 0755;
  e.ModTime = core::Time::unix(1700000100);
  return e;
}
// A symlink carries its target in Link and gets no mod time or opener.
core::SrcEntry link(std::string name, std::string target) {
  core::SrcEntry e;
  e.Name = std::move(name);
  e.Type = EntryType::Symlink;
  e.Mode = 0777;
  e.Link = std::move(target);
  return e;
}

// A writeZip error is recorded as a test failure, but whatever bytes were written are still
// returned.
std::vector<uint8_t> write(const std::vector<core::SrcEntry>& items, core::Options o = {}) {
  core::VectorWriter w;
  Error err = writeZip(w, items, o);
  EXPECT_FALSE(err) << err.message();
  return w.data;
}

// One member as reported by readZip. For non-file entries data stays empty; err is empty when the
// data opened and read in full.
struct Listed {
  std::string name, method, link, data;
  EntryType type;
  int64_t size, packed;
  uint32_t mode;
  core::Time time;
  std::string err;  // of reading the data
};

// Wraps the archive bytes as a random-access input whose size is the vector's length.
core::Input input(const std::vector<uint8_t>& zip, core::Options o = {}) {
  core::Input in;
  in.ReaderAt = std::make_shared<core::BytesReader>(zip);
  in.Size = static_cast<int64_t>(zip.size());
  in.Opts = std::move(o);
  return in;
}

// The callback always returns an empty error, so the walk goes on past members whose data fails.
// Only an error from readZip itself, such as an unreadable directory, fails the result.
core::Result<std::vector<Listed>> list(const std::vector<uint8_t>& zip, core::Options o = {}) {
  std::vector<Listed> out;
  Error err = readZip(input(zip, std::move(o)), [&](const core::Entry& e) -> Error {
    Listed l{e.Name, e.Method, e.Link, "", e.Type, e.Size, e.Packed, e.Mode, e.ModTime, ""};
    if (e.Type == EntryType::File) {
      // An open failure is kept in the record, not returned, so later members are still listed.
      auto r = e.Open();
      if (!r) {
        l.err = r.error().message();
      } else {
        auto d = core::readAll(**r);
        if (!d)
          l.err = d.error().message();
        else
          l.data.assign(d->begin(), d->end());
        (void)(*r)->close();
      }
    }
    out.push_back(std::move(l));
    return {};
  });
  if (err) return core::fail(err);
  return out;
}

// Each case pairs the requested method and level with the name the reader reports. Level 0 gives
// Store even when Deflate is named, and method names match case-insensitively, as "ZSTD" shows.
TEST(Zip, RoundTripEveryMethod) {
  std::string text;
  // 2000 lines drawn from only 37 distinct ones, so every compressing method packs the text
  // smaller than it is.
  for (int i = 0; i < 2000; i++) text += "line " + std::to_string(i % 37) + " of some text\n";
  struct {
    const char* method;
    int level;
    const char* shown;
  } cases[] = {{"", -1, "Deflate"},    {"store", -1, "Store"}, {"", 0, "Store"},     {"Deflate", 0, "Store"},
               {"bzip2", -1, "BZip2"}, {"zstd", 3, "Zstd"},    {"ZSTD", 12, "Zstd"}, {"xz", -1, "XZ"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " level " + std::to_string(c.level));
    core::Options o;
    o.Method = c.method;
    o.Level = c.level;
    // Members come back in write order: dir, file, empty file, link. The dir's name gains a
    // trailing slash.
    auto zip = write({dir("docs"), file("docs/a.txt", text), file("empty", ""), link("ln", "docs/a.txt")}, o);
    auto got = list(zip);
    ASSERT_TRUE(got) << got.error().message();
    ASSERT_EQ(got->size(), 4u);
    const auto& d = (*got)[0];
    EXPECT_EQ(d.name, "docs/");
    EXPECT_EQ(d.type, EntryType::Dir);
    // Directories and links are stored whatever method was asked for.
    EXPECT_EQ(d.method, "Store");
    // The read-back mode carries the mode::Dir bit on top of the 0755 permissions.
    EXPECT_EQ(d.mode, mode::Dir | 0755);
    EXPECT_EQ(d.time, core::Time::unix(1700000100));
    const auto& a = (*got)[1];
    EXPECT_EQ(a.method, c.shown);
    EXPECT_EQ(a.err, "");
    EXPECT_EQ(a.data, text);
    EXPECT_EQ(a.size, static_cast<int64_t>(text.size()));
    // Store never shrinks data, so packed < size is checked only for compressing methods.
    if (std::string(c.shown) != "Store") {
      EXPECT_LT(a.packed, a.size);
    }
    EXPECT_EQ(a.mode, 0644u);
    EXPECT_EQ(a.time, core::Time::unix(1700000000));
    EXPECT_EQ((*got)[2].data, "");
    EXPECT_EQ((*got)[2].err, "");
    const auto& l = (*got)[3];
    EXPECT_EQ(l.type, EntryType::Symlink);
    EXPECT_EQ(l.link, "docs/a.txt");
    EXPECT_EQ(l.method, "Store");
  }
}

// zipMethod turns Options into a numeric method id. MethodNames maps these ids: 8 is Deflate, 0
// Store, 12 BZip2, 93 Zstd and 95 XZ. "copy" also means Store. lzma and ppmd are refused for
// writing, although the reader names them.
TEST(Zip, MethodChoice) {
  struct {
    const char* method;
    int level;
    int want;  // -1: error
  } cases[] = {{"", -1, 8},     {"", 0, 0},       {"deflate", 5, 8}, {"DEFLATE", 0, 0},
               {"store", 9, 0}, {"copy", -1, 0},  {"bzip2", 0, 12},  {"Zstd", -1, 93},
               {"xz", 3, 95},   {"lzma", -1, -1}, {"ppmd", -1, -1},  {"zip\n", -1, -1}};
  for (const auto& c : cases) {
    core::Options o;
    o.Method = c.method;
    o.Level = c.level;
    auto m = zipMethod(o);
    if (c.want < 0) {
      ASSERT_FALSE(m) << c.method;
      EXPECT_EQ(m.error().message(),
                "zip: unsupported method " + core::quote(c.method) + " (store, deflate, bzip2, zstd, xz)");
    } else {
      ASSERT_TRUE(m) << c.method;
      EXPECT_EQ(*m, c.want) << c.method;
    }
  }
  core::Options bad;
  bad.Method = "lzma";
  core::VectorWriter w;
  // An unknown method is rejected before any byte reaches the writer.
  EXPECT_TRUE(writeZip(w, std::vector<core::SrcEntry>{file("a", "x")}, bad));
  EXPECT_TRUE(w.data.empty()) << "an unknown method fails before anything is written";
  // A level the compressor refuses fails when the member is created.
  core::Options lv;
  // The second level is 4294967302, whose low 32 bits are 6. The message must show the full value,
  // so the level is not narrowed to an accepted 6 on its way to the compressor.
  for (int64_t level : {int64_t(12), (int64_t(1) << 32) + 6}) {
    lv.Level = level;
    Error e = writeZip(w, std::vector<core::SrcEntry>{file("a", "x")}, lv);
    ASSERT_TRUE(e) << level;
    EXPECT_NE(e.message().find("deflate: invalid compression level " + std::to_string(level)), std::string::npos)
        << e.message();
  }
}

// Known ids map to names; any other id reads as "method N".
TEST(Zip, MethodNames) {
  std::pair<uint16_t, const char*> cases[] = {{0, "Store"}, {8, "Deflate"},  {9, "Deflate64"},     {12, "BZip2"},
                                              {14, "LZMA"}, {93, "Zstd"},    {95, "XZ"},           {98, "PPMd"},
                                              {99, "AES"},  {6, "method 6"}, {1000, "method 1000"}};
  for (auto [m, s] : cases) EXPECT_EQ(zipMethodName(m), s);
}

// The writer moves the "mimetype" entry to the front and stores it uncompressed, while other files
// use the default Deflate. A dir given as "OEBPS/" keeps a single slash.
TEST(Zip, MimetypeFirstAndStoredFoldersWithOneSlash) {
  auto zip = write({file("META-INF/container.xml", "<c/>"), dir("OEBPS/"), file("mimetype", "application/epub+zip"),
                    file("OEBPS/ch1.xhtml", std::string(500, 'x'))});
  auto got = list(zip);
  ASSERT_TRUE(got);
  std::vector<std::string> names, methods;
  for (auto& l : *got) {
    names.push_back(l.name);
    methods.push_back(l.method);
  }
  EXPECT_EQ(names, (std::vector<std::string>{"mimetype", "META-INF/container.xml", "OEBPS/", "OEBPS/ch1.xhtml"}));
  EXPECT_EQ(methods, (std::vector<std::string>{"Store", "Deflate", "Store", "Deflate"}));
  // The very first bytes: a local header for "mimetype", stored, no extra data before the name.
  // The very first bytes: the local header of "mimetype", stored, with its sizes and
  // neither an extra field nor a data descriptor, so the media type follows the name.
  std::string head(zip.begin() + 30, zip.begin() + 58);
  // The 30-byte fixed local header is followed by the 8-byte name and the 20-byte media type,
  // which together span offsets 30 to 58.
  EXPECT_EQ(head, "mimetypeapplication/epub+zip");
  EXPECT_EQ(zip[6], 0) << "flags";
  EXPECT_EQ(zip[8], 0) << "method";
  // 20 is the length of "application/epub+zip", as stored bytes equal plain bytes.
  EXPECT_EQ(zip[18], 20) << "compressed size";
  EXPECT_EQ(zip[28], 0) << "extra length";
}

// Builds an archive from raw members (method, data as stored, CRC and size given).
std::vector<uint8_t> rawZip(std::vector<std::pair<ZipHeader, std::string>> members, bool force64 = false) {
  core::VectorWriter out;
  ZipWriter w(out);
  // Forcing makes the writer emit Zip64 records even for tiny archives.
  w.forceZip64(force64);
  for (auto& [h, data] : members) {
    ZipHeader hh = h;
    // CompressedSize comes from the bytes supplied. CRC32 and UncompressedSize are kept as the
    // caller gave them, so tests can make them disagree with the data on purpose.
    hh.CompressedSize = data.size();
    auto mw = w.createRaw(hh);
    EXPECT_TRUE(mw);
    if (!data.empty()) {
      EXPECT_FALSE(core::writeAll(**mw, data));
    }
  }
  // close writes the central directory and end records; without them the archive cannot be listed.
  EXPECT_FALSE(w.close());
  return out.data;
}

// zlib CRC-32 of the bytes, started from 0 as ZIP headers store it.
uint32_t crcOf(std::string_view s) {
  return static_cast<uint32_t>(crc32_z(0, reinterpret_cast<const Bytef*>(s.data()), s.size()));
}

// The ZIP form of LZMA: version, properties size, properties, then the raw stream.
std::string zipLzma(std::string_view plain, bool endMarker) {
  // Preset 1 with a 64 KiB dictionary. The LZMA1EXT filter lets the same encoder produce the
  // stream either with or without an end marker.
  lzma_options_lzma opt;
  lzma_lzma_preset(&opt, 1);
  opt.dict_size = 1 << 16;  // more than any member here; a small one is quick to set up
  // The encoder writes the end marker where the flag allows it, and ignores the size.
  opt.ext_flags = endMarker ? LZMA_LZMA1EXT_ALLOW_EOPM : 0;
  opt.ext_size_low = opt.ext_size_high = 0;
  lzma_filter f[] = {{LZMA_FILTER_LZMA1EXT, &opt}, {LZMA_VLI_UNKNOWN, nullptr}};
  // Room for input that does not compress, plus the encoder's overhead.
  std::string out(plain.size() + 1024, '\0');
  size_t pos = 0;
  EXPECT_EQ(lzma_raw_buffer_encode(f, nullptr, reinterpret_cast<const uint8_t*>(plain.data()), plain.size(),
                                   reinterpret_cast<uint8_t*>(out.data()), &pos, out.size()),
            LZMA_OK);
  out.resize(pos);
  uint8_t props[5];
  uint32_t sz = 0;
  // The five property bytes placed before the stream are encoded from the same options the stream
  // used.
  lzma_filter pf = {LZMA_FILTER_LZMA1, &opt};
  EXPECT_EQ(lzma_properties_size(&sz, &pf), LZMA_OK);
  EXPECT_EQ(lzma_properties_encode(&pf, props), LZMA_OK);
  // The prefix is 4 header bytes plus 5 property bytes, which is why later code subtracts 9 to get
  // the stream length.
  return std::string("\x10\x02\x05\x00", 4) + std::string(reinterpret_cast<char*>(props), 5) + out;
}

TEST(Zip, LzmaMembersAreCheckedLikeEveryOther) {
  std::string plain;
  for (int i = 0; i < 300; i++) plain += "lzma member text " + std::to_string(i) + "\n";
  auto member = [&](std::string name, std::string data, uint32_t crc, uint16_t flags = 0x0002) {
    ZipHeader h;
    h.Name = std::move(name);
    h.Method = zipm::LZMA;
    h.Flags = flags;  // 0x0002: the data ends with an end marker
    h.CRC32 = crc;
    h.UncompressedSize = plain.size();
    h.Mode = 0644;
    return std::make_pair(h, std::move(data));
  };
  // eos ends with a marker and keeps flag 0x0002. sized has no marker and is listed with flags 0,
  // so its recorded size is what ends it.
  std::string eos = zipLzma(plain, true), sized = zipLzma(plain, false);
  std::string badProps = eos;
  // Byte 2 lies in the properties-size field. Changing it makes the field disagree with the five
  // property bytes, which gives the properties-size error.
  badProps[2] = 4;
  // Flipping the CRC's low bit leaves the stream intact, so only the CRC check can catch it.
  auto zip = rawZip({member("eos", eos, crcOf(plain)), member("sized", sized, crcOf(plain), 0),
                     member("badcrc", eos, crcOf(plain) ^ 1), member("props", badProps, crcOf(plain))});
  auto got = list(zip);
  ASSERT_TRUE(got) << got.error().message();
  ASSERT_EQ(got->size(), 4u);
  EXPECT_EQ((*got)[0].method, "LZMA");
  EXPECT_EQ((*got)[0].err, "");
  EXPECT_EQ((*got)[0].data, plain);
  EXPECT_EQ((*got)[1].err, "") << "no end marker: the known size ends the data";
  EXPECT_EQ((*got)[1].data, plain);
  EXPECT_EQ((*got)[2].err, "CRC mismatch") << "a damaged LZMA member must not extract silently";
  EXPECT_EQ((*got)[3].err, "zip lzma: unexpected properties size");
}

// Content whose ZIP LZMA data (after the 9-byte header) is exactly len bytes long: noise
// cut to the length that packs so, from another stretch of noise where none does.
struct LzmaOfLength {
  // plain is the content, and data is its full ZIP LZMA form including the 9-byte prefix.
  std::string plain, data;
};
// Searches for content whose stream is exactly len bytes. Noise packs roughly byte for byte, so n
// starts about 1/64 under len. For len 4097, n starts at 4097 - 64 = 4033. Each try compares the
// stream length to len and moves n. Up to 40 tries per seed over 8 seeds.
LzmaOfLength lzmaOfLength(size_t len, bool endMarker) {
  for (uint64_t seed = 1; seed <= 8; seed++) {
    auto noise = core::testing::noise(len + 1024, seed);
    std::string all(noise.begin(), noise.end());
    size_t n = len - len / 64;
    for (int tries = 0; tries < 40; tries++) {
      std::string data = zipLzma(std::string_view(all).substr(0, n), endMarker);
      auto got = static_cast<int64_t>(data.size()) - 9, off = static_cast<int64_t>(len) - got;
      if (off == 0) return {all.substr(0, n), data};
      // A gap above 2 moves n by the whole gap; a smaller one moves it by one byte, so the search
      // does not jump back and forth across the target.
      n = static_cast<size_t>(static_cast<int64_t>(n) + (std::abs(off) > 2 ? off : off > 0 ? 1 : -1));
    }
  }
  // Reached only when all 320 tries missed; the empty result makes the calling test fail too.
  ADD_FAILURE() << "no content packs to " << len << " bytes";
  return {};
}

// CRC and size both come from plain, so a damage case must change the header afterwards.
ZipHeader lzmaHeader(std::string name, const std::string& plain, uint16_t flags) {
  ZipHeader h;
  h.Name = std::move(name);
  h.Method = zipm::LZMA;
  h.Flags = flags;
  h.CRC32 = crcOf(plain);
  h.UncompressedSize = plain.size();
  h.Mode = 0644;
  return h;
}

// Where an LZMA member's data ends a few bytes past a multiple of 4 KiB, its last bytes
// come to the decoder in a later read than the rest. Each member is read whole, by its
// end marker where its flag says it has one and by its size where not (also when the
// writer left a marker there anyway), and the small member behind it reads too.
TEST(Zip, LzmaMembersReadWholeWhereverTheirDataEnds) {
  std::vector<std::pair<ZipHeader, std::string>> members;
  std::vector<std::string> plains;
  // Every member is followed by a small end-marked one. A reader that overran or fell short of a
  // member's end would then break the member behind it as well.
  auto add = [&](std::string name, const LzmaOfLength& m, uint16_t flags) {
    members.emplace_back(lzmaHeader(name, m.plain, flags), m.data);
    plains.push_back(m.plain);
    std::string next = "the member after " + name + "\n";
    members.emplace_back(lzmaHeader(name + ".after", next, 0x0002), zipLzma(next, true));
    plains.push_back(next);
  };
  // Ends 1 to 6 bytes past 4, 16, 20, 32 and 48 KiB: 5 bases × 6 offsets × 3 variants × 2 members
  // gives 180 members.
  for (size_t base : {4096, 16384, 20480, 32768, 49152}) {
    for (size_t d = 1; d <= 6; d++) {
      LzmaOfLength marked = lzmaOfLength(base + d, true), sized = lzmaOfLength(base + d, false);
      add(fmt::format("marker-{}", base + d), marked, 0x0002);
      add(fmt::format("sized-{}", base + d), sized, 0);
      // The marked data again, but flagged as sized. The reader must stop at the recorded size
      // even though a marker is present.
      add(fmt::format("unflagged-marker-{}", base + d), marked, 0);
    }
  }
  auto got = list(rawZip(members));
  ASSERT_TRUE(got) << got.error().message();
  ASSERT_EQ(got->size(), members.size());
  for (size_t i = 0; i < members.size(); i++) {
    SCOPED_TRACE(members[i].first.Name);
    EXPECT_EQ((*got)[i].err, "");
    // Compared inside EXPECT_TRUE so that a failure reports false rather than printing contents
    // tens of KiB long.
    EXPECT_TRUE((*got)[i].data == plains[i]);
  }
}

// An end marker before or after the recorded size, data that runs past the end marker or
// the recorded size, or stops short of either: damage, at that member only.
TEST(Zip, LzmaMembersWhoseEndsDisagreeAreDamage) {
  const size_t len = 16384 + 3;
  LzmaOfLength marked = lzmaOfLength(len, true), sized = lzmaOfLength(len, false);
  const std::string& plain = marked.plain;
  struct Case {
    const char* name;
    ZipHeader h;
    std::string data;
    const char* err;
  };
  // The recorded size is one byte short of what the marked stream decodes to, so the marker
  // arrives after the size is reached.
  ZipHeader shortSize = lzmaHeader("marker-after-the-size", plain.substr(0, plain.size() - 1), 0x0002);
  ZipHeader longSize = lzmaHeader("marker-before-the-size", plain, 0x0002);
  // One byte more than the stream decodes to, so the marker arrives before the recorded size.
  longSize.UncompressedSize++;
  Case cases[] = {
      {"marker-before-the-size", longSize, marked.data, "zip: member data is shorter than its recorded size"},
      {"marker-after-the-size", shortSize, marked.data, "zip: member data is longer than its recorded size"},
      {"bytes-after-the-marker", lzmaHeader("", plain, 0x0002), marked.data + std::string(3, '\0'),
       "lzma: data after the end of the stream"},
      {"marker-cut", lzmaHeader("", plain, 0x0002), marked.data.substr(0, marked.data.size() - 3),
       "lzma: unexpected end of data"},
      {"flag-without-marker", lzmaHeader("", sized.plain, 0x0002), sized.data, "lzma: unexpected end of data"},
      {"bytes-after-the-size", lzmaHeader("", sized.plain, 0), sized.data + std::string(3, '\0'),
       "lzma: data after the end of the stream"},
      {"sized-cut", lzmaHeader("", sized.plain, 0), sized.data.substr(0, sized.data.size() - 3),
       "lzma: unexpected end of data"},
  };
  std::vector<std::pair<ZipHeader, std::string>> members;
  std::string next = "an intact member\n";
  for (Case& c : cases) {
    // The cases carry empty names until here, where each takes its case name.
    c.h.Name = c.name;
    members.emplace_back(c.h, c.data);
    members.emplace_back(lzmaHeader(std::string(c.name) + ".after", next, 0x0002), zipLzma(next, true));
  }
  auto got = list(rawZip(members));
  ASSERT_TRUE(got) << got.error().message();
  ASSERT_EQ(got->size(), members.size());
  for (size_t i = 0; i < std::size(cases); i++) {
    SCOPED_TRACE(cases[i].name);
    // Even indices hold the damaged members and odd ones the intact follower, which must still
    // read in full.
    EXPECT_EQ((*got)[2 * i].err, cases[i].err);
    EXPECT_EQ((*got)[2 * i + 1].err, "");
    EXPECT_EQ((*got)[2 * i + 1].data, next);
  }
}

TEST(Zip, LzmaDictionaryClaimReservesNoMoreThanTheMember) {
  if (!core::testing::AllocationProbe::available()) GTEST_SKIP() << "needs AddressSanitizer's allocation hook";
  std::string plain = "a small member whose header claims a 4 GiB dictionary\n";
  std::string data = zipLzma(plain, true);
  // Offset 5 is past the 4-byte header and the first property byte, where the four dictionary-size
  // bytes sit. They are set to the largest 32-bit value.
  core::store32le(reinterpret_cast<uint8_t*>(data.data()) + 5, 0xFFFFFFFF);
  ZipHeader h;
  h.Name = "m";
  h.Method = zipm::LZMA;
  h.CRC32 = crcOf(plain);
  h.UncompressedSize = plain.size();
  h.Mode = 0644;
  auto zip = rawZip({{h, data}});
  // The probe starts after the archive is built, so only allocations made while listing are
  // measured.
  core::testing::AllocationProbe probe;
  auto got = list(zip);
  ASSERT_TRUE(got) << got.error().message();
  ASSERT_EQ(got->size(), 1u);
  EXPECT_EQ((*got)[0].err, "");
  EXPECT_EQ((*got)[0].data, plain);
  // Despite the 4 GiB claim, the largest single allocation must stay under 64 MiB, and the small
  // member still decodes.
  EXPECT_LT(probe.largest(), size_t(64) << 20);
}

TEST(Zip, UnsupportedMethodsListButFailToOpen) {
  std::vector<std::pair<ZipHeader, std::string>> ms;
  // Method 6, Deflate64 and PPMd are members the reader names but cannot decode.
  for (uint16_t m : {uint16_t(6), zipm::Deflate64, zipm::PPMd}) {
    ZipHeader h;
    h.Name = "m" + std::to_string(m);
    h.Method = m;
    h.UncompressedSize = 10;
    ms.emplace_back(h, "0123456789");
  }
  auto got = list(rawZip(ms));
  ASSERT_TRUE(got);
  ASSERT_EQ(got->size(), 3u);
  EXPECT_EQ((*got)[0].method, "method 6");
  // Listing succeeds; only opening fails, with a message giving both the id and the name.
  EXPECT_EQ((*got)[0].err, "zip: unsupported compression method 6 (method 6)");
  EXPECT_EQ((*got)[1].method, "Deflate64");
  EXPECT_EQ((*got)[1].err, "zip: unsupported compression method 9 (Deflate64)");
  EXPECT_EQ((*got)[2].method, "PPMd");
  EXPECT_NE((*got)[2].err, "");
}

TEST(Zip, EncryptedMembersAskForAPassword) {
  ZipHeader h;
  h.Name = "secret";
  h.Method = zipm::Store;
  // Flag bit 0x0001 marks encryption. The reader must refuse the data before looking at its
  // method.
  h.Flags = 0x0001;
  h.UncompressedSize = 12;
  auto zip = rawZip({{h, std::string(24, 'x')}});
  auto got = list(zip);
  ASSERT_TRUE(got);
  EXPECT_EQ((*got)[0].method, "Store (encrypted)");
  EXPECT_EQ((*got)[0].err, core::ErrEncrypted.message());
}

TEST(Zip, Zip64RecordsWhenForcedAndForManyMembers) {
  std::string data = "zip64 content";
  ZipHeader h;
  h.Name = "raw";
  h.CRC32 = crcOf(data);
  h.UncompressedSize = data.size();
  // A raw member with Zip64 forced must still list and read back.
  auto forced = rawZip({{h, data}}, true);
  auto got = list(forced);
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ((*got)[0].data, data);

  core::VectorWriter out;
  ZipWriter w(out);
  w.forceZip64(true);
  // create compresses through the registered compressors, unlike createRaw, so registration must
  // happen first.
  registerZipCompressors(w, {});
  ZipHeader d;
  d.Name = "deflated";
  d.Method = zipm::Deflate;
  auto mw = w.create(d);
  ASSERT_TRUE(mw);
  ASSERT_FALSE(core::writeAll(**mw, data));
  ASSERT_FALSE(w.close());
  got = list(out.data);
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ((*got)[0].data, data);
  // The 24-byte data descriptor that Zip64 local headers call for.
  auto sig = std::search(out.data.begin(), out.data.end(), std::begin("PK\x07\x08"), std::begin("PK\x07\x08") + 4);
  ASSERT_NE(sig, out.data.end());
  // The 4-byte signature, the CRC and two 8-byte sizes make 24 bytes, so the first central header
  // must follow right after.
  EXPECT_EQ(std::string(sig + 24, sig + 28), "PK\x01\x02");

  // 70,000 members pass the 16-bit count: Zip64 end records, and one pass to list them.
  std::vector<core::SrcEntry> many;
  // 70000 is past 65535, the most the classic end record can count.
  for (int i = 0; i < 70000; i++) many.push_back(file("f" + std::to_string(i), ""));
  core::Options store;
  // Level 0 stores the empty files, which keeps writing 70000 members quick.
  store.Level = 0;
  auto big = write(many, store);
  int64_t n = 0;
  ASSERT_FALSE(readZip(input(big), [&](const core::Entry& e) -> Error {
    // Names are checked in sequence, so the single pass must return members in write order.
    EXPECT_EQ(e.Name, "f" + std::to_string(n));
    n++;
    return {};
  }));
  EXPECT_EQ(n, 70000);
}

TEST(Zip, ArchivesBehindAProgramWhoseOffsetsWereNotAdjusted) {
  // A program put in front of an archive shifts every record; the stored offsets still
  // count from the archive's own start.
  std::string text = "behind the program";
  auto plain = write({file("a.txt", text), dir("d"), file("d/b.txt", "second")});
  core::VectorWriter z64;
  {
    ZipWriter w(z64);
    w.forceZip64(true);
    registerZipCompressors(w, {});
    for (std::string name : {"a.txt", "d/b.txt"}) {
      ZipHeader h;
      h.Name = name;
      h.Method = zipm::Deflate;
      auto mw = w.create(h);
      ASSERT_TRUE(mw);
      ASSERT_FALSE(core::writeAll(**mw, name == "a.txt" ? text : std::string("second")));
    }
    ASSERT_FALSE(w.close());
  }
  // 5000 noise bytes that begin with "MZ" stand in front of both archives.
  auto stub = core::testing::noise(5000, 9);
  stub[0] = 'M';
  stub[1] = 'Z';
  for (const auto* zip : {&plain, &z64.data}) {
    SCOPED_TRACE(zip == &plain ? "plain" : "zip64");
    std::vector<uint8_t> exe = stub;
    exe.insert(exe.end(), zip->begin(), zip->end());
    auto got = list(exe);
    // Reported without stopping, so the other archive is still checked.
    if (!got) {
      ADD_FAILURE() << got.error().message();
      continue;
    }
    ASSERT_EQ(got->back().name, "d/b.txt");
    EXPECT_EQ(got->front().data, text);
    EXPECT_EQ(got->front().err, "");
    EXPECT_EQ(got->back().data, "second");
    EXPECT_EQ(got->back().err, "");
  }
  // A Zip64 end record whose directory offset lies beyond any file: the directory is
  // still found before the end records, and the offsets move by the difference,
  // modulo 2^64, so every member points outside the file.
  std::vector<uint8_t> far = z64.data;
  auto rec = std::search(far.begin(), far.end(), std::begin("PK\x06\x06"), std::begin("PK\x06\x06") + 4);
  ASSERT_NE(rec, far.end());
  // Offset 48 in the Zip64 end record holds the central directory's offset, which is overwritten
  // here.
  core::store64le(&*rec + 48, 0x8000000000000005u);
  auto got = list(far);
  ASSERT_TRUE(got) << got.error().message();
  ASSERT_EQ(got->size(), 2u);
  // The members still list, but reading the first one's data fails.
  EXPECT_NE(got->front().err, "");
}

TEST(Zip, StopWalkAndCallbackErrorsComeBackUnchanged) {
  auto zip = write({file("a", "1"), file("b", "2")});
  int calls = 0;
  // The callback asks to stop at the first member. readZip must return that same error and call no
  // further.
  Error e = readZip(input(zip), [&](const core::Entry&) {
    calls++;
    return core::ErrStopWalk;
  });
  EXPECT_TRUE(same(e, core::ErrStopWalk));
  EXPECT_EQ(calls, 1);
}

TEST(Zip, DamagedArchivesGiveErrorsNeverCrashes) {
  std::string text(3000, 'a');
  // Every seventh byte differs, so the text compresses but not to almost nothing.
  for (size_t i = 0; i < text.size(); i += 7) text[i] = static_cast<char>('a' + i % 26);
  auto zip = write({file("a.txt", text), file("b.txt", "short one"), dir("d")});

  // Every truncation fails to list (the end record sits at the end).
  for (size_t n = 0; n < zip.size(); n++) {
    std::vector<uint8_t> cut(zip.begin(), zip.begin() + static_cast<ptrdiff_t>(n));
    EXPECT_FALSE(list(cut)) << "cut at " << n;
  }
  // Every single-byte flip lists or fails cleanly; flips inside member data are caught.
  auto dataStart = 30 + 5 + 9;  // local header, name, timestamp field
  for (size_t i = 0; i < zip.size(); i++) {
    auto bad = zip;
    bad[i] ^= 0x55;
    auto got = list(bad);
    if (got && i >= static_cast<size_t>(dataStart) && i < 60) {
      ASSERT_GE(got->size(), 1u);
      EXPECT_NE((*got)[0].err, "") << "flip at " << i;
    }
  }
  // A stored member with a flipped byte: exactly the CRC error.
  core::Options store;
  store.Level = 0;
  auto plain = write({file("s", "stored data here")}, store);
  // 30 + 1 + 9 + 3 = 43: the header, the one-byte name "s", the timestamp field, then the fourth
  // stored byte.
  plain[30 + 1 + 9 + 3] ^= 1;
  auto got = list(plain);
  ASSERT_TRUE(got);
  EXPECT_EQ((*got)[0].err, "CRC mismatch");
}

// Raw Deflate of the bytes, with `tail` after the stream's end.
std::vector<uint8_t> rawDeflate(const std::string& data, const std::string& tail = "") {
  std::vector<uint8_t> out = testsupport::rawDeflate(data);
  EXPECT_FALSE(out.empty());
  // The tail follows the stream's end, for checking that a decoder stops at that end.
  out.insert(out.end(), tail.begin(), tail.end());
  return out;
}

// Decoders made one after another on a thread, as a walk makes them for its members
// (sharing zlib's set-up between them): each one's output, error and input used are its
// own, whatever the one before it met or however early it was given up.
TEST(Zip, InflatersOneAfterAnother) {
  std::string big(200000, 'x');
  // Every third byte varies, so 200000 bytes take many 4096-byte reads.
  for (size_t i = 0; i < big.size(); i += 3) big[i] = static_cast<char>('a' + (i * 7919) % 26);
  const auto good = rawDeflate("hello, hello, hello");
  auto corrupt = rawDeflate(big);
  // One byte flipped in the middle; depending on where it lands, the stream reads as corrupt or as
  // ending too soon.
  corrupt[corrupt.size() / 2] ^= 0x5A;
  auto cut = rawDeflate(big);
  // Only the first third of the stream is kept, so it ends without its final block.
  cut.resize(cut.size() / 3);
  struct {
    const char* what;
    std::vector<uint8_t> stream;
    size_t readAtMost;  // bytes read before the decoder is given up
    std::string want;   // all of the output when read to the end
    std::string err;
    int64_t used;  // -1: not checked
  } cases[] = {
      {"plain", good, SIZE_MAX, "hello, hello, hello", "", static_cast<int64_t>(good.size())},
      {"damaged midway", corrupt, SIZE_MAX, "", "deflate: ", -1},  // corrupt, or ending too soon
      {"invalid block type", {0xFF, 0xFF, 0xFF}, SIZE_MAX, "", "deflate: corrupt data", -1},
      {"after corrupt, bytes after the end", rawDeflate("hello, hello, hello", "junk"), SIZE_MAX,
       "hello, hello, hello", "", static_cast<int64_t>(good.size())},
      {"cut short", cut, SIZE_MAX, "", "deflate: unexpected end of data", -1},
      {"given up after a read", rawDeflate(big), 1000, "", "", -1},
      {"large", rawDeflate(big), SIZE_MAX, big, "", -1},
      {"plain again", good, SIZE_MAX, "hello, hello, hello", "", static_cast<int64_t>(good.size())},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Every case builds a new inflater on the same thread, in order. Each must start clean after
    // the one before, including after the abandoned read.
    auto dec = newRawInflater(std::make_unique<core::BytesReader>(c.stream));
    ASSERT_TRUE(dec);
    std::string got, err;
    std::vector<uint8_t> buf(4096);
    // Reads until the limit or an error. ErrEOF is a normal end and is not kept as an error.
    while (got.size() < c.readAtMost) {
      auto r = (*dec)->read(buf);
      got.append(reinterpret_cast<const char*>(buf.data()), static_cast<size_t>(r.n));
      if (r.err) {
        if (!core::same(r.err, core::ErrEOF)) err = r.err.message();
        break;
      }
    }
    // The given-up case checks nothing itself; the later cases check that nothing carried over.
    if (c.readAtMost != SIZE_MAX) continue;
    // Compared as a prefix, because the damaged stream may fail with more than one message.
    EXPECT_EQ(err.substr(0, c.err.size()), c.err);
    if (c.err.empty()) {
      EXPECT_EQ(err, "");
      EXPECT_TRUE(got == c.want) << got.size();
    }
    if (c.used >= 0) {
      // inputUsed must equal the stream's own length, even when junk follows it.
      EXPECT_EQ((*dec)->inputUsed(), c.used);
    }
  }
}

TEST(Zip, SizeMismatchIsAnError) {
  ZipHeader h;
  h.Name = "short";
  h.CRC32 = crcOf("abc");
  // The CRC is correct for "abc". Only the sizes disagree: 5 is recorded for the first member and
  // 2 for the second.
  h.UncompressedSize = 5;
  ZipHeader l = h;
  l.Name = "long";
  l.UncompressedSize = 2;
  auto got = list(rawZip({{h, "abc"}, {l, "abc"}}));
  ASSERT_TRUE(got);
  EXPECT_EQ((*got)[0].err, "zip: member data is shorter than its recorded size");
  EXPECT_EQ((*got)[1].err, "zip: member data is longer than its recorded size");
}

TEST(Zip, TimesFromExtraFields) {
  // An extra field is a 2-byte id, a 2-byte body length, then the body.
  auto field = [](uint16_t id, std::vector<uint8_t> body) {
    std::vector<uint8_t> f;
    core::putLE(f, id, 2);
    core::putLE(f, body.size(), 2);
    f.insert(f.end(), body.begin(), body.end());
    return f;
  };
  std::vector<uint8_t> ntfs(4, 0), unix, ext = {1}, extNoMod = {2};
  // After 4 reserved bytes come tag 1 and its size of 24 bytes: three 8-byte FILETIMEs with the
  // mod time first. FILETIMEs count 100 ns from 1601, which is 11644473600 s before 1970. The
  // added 1234567 ticks give 123456700 ns.
  core::putLE(ntfs, 1, 2);
  core::putLE(ntfs, 24, 2);
  core::putLE(ntfs, (1600000000ull + 11644473600ull) * 10000000ull + 1234567, 8);
  core::putLE(ntfs, 0, 8);
  core::putLE(ntfs, 0, 8);
  // The first 4 bytes are the access time, which the reader ignores. The mod time follows.
  core::putLE(unix, 5, 4);
  core::putLE(unix, 1500000000, 4);
  // The leading flag byte is 1, saying a mod time is present. extNoMod's flag is 2, which leaves
  // the mod time out, so the reader falls back.
  core::putLE(ext, 1400000000, 4);
  core::putLE(extNoMod, 1400000000, 4);
  struct {
    std::vector<uint8_t> extra;
    core::Time want;
  } cases[] = {
      {field(0x000A, ntfs), core::Time::unix(1600000000, 123456700)},
      {field(0x000D, unix), core::Time::unix(1500000000)},
      {field(0x5855, unix), core::Time::unix(1500000000)},
      {field(0x5455, ext), core::Time::unix(1400000000)},
      // No usable time field: the MS-DOS fields (2000-01-02 03:04:06) read as UTC.
      {field(0x5455, extNoMod), core::Time::unix(946782246)},
      {{}, core::Time::unix(946782246)},
  };
  std::vector<std::pair<ZipHeader, std::string>> ms;
  for (auto& c : cases) {
    ZipHeader h;
    h.Name = "t" + std::to_string(ms.size());
    h.Extra = c.extra;
    // The MS-DOS date and time fields, which are used only when no extra field gives a mod time.
    h.Modified = core::Time::unix(946782246);  // the MS-DOS fields, taken in UTC
    ms.emplace_back(h, "");
  }
  auto got = list(rawZip(ms));
  ASSERT_TRUE(got);
  for (size_t i = 0; i < ms.size(); i++) EXPECT_EQ((*got)[i].time, cases[i].want) << i;
}

TEST(Zip, ModesFromTheCreatorSystem) {
  struct {
    uint16_t creator;
    uint32_t attrs;
    const char* name;
    uint32_t want;
  } cases[] = {
      {3 << 8, 0100755u << 16, "x", 0755},
      {3 << 8, 0104755u << 16, "x", 0755 | mode::Setuid},
      {19 << 8, 0041777u << 16, "d", 0777 | mode::Dir | mode::Sticky},
      {3 << 8, 0120777u << 16, "l", 0777 | mode::Symlink},
      {3 << 8, 0020644u << 16, "c", 0644 | mode::Device | mode::CharDevice},
      {3 << 8, 0060600u << 16, "b", 0600 | mode::Device},
      {3 << 8, 0010600u << 16, "p", 0600 | mode::NamedPipe},
      {3 << 8, 0140600u << 16, "s", 0600 | mode::Socket},
      {0, 0x20, "f", 0666},
      {11 << 8, 0x21, "f", 0444},
      {14 << 8, 0x10, "d", 0777 | mode::Dir},
      {0, 0x11, "d", 0555 | mode::Dir},
      {0, 0, "d/", 0666 | mode::Dir},
      {10 << 8, 0xFFFFFFFF, "f", 0},
      {10 << 8, 0, "d/", mode::Dir},
  };
  for (const auto& c : cases) {
    ZipMember m;
    m.CreatorVersion = c.creator;
    m.ExternalAttrs = c.attrs;
    m.Name = c.name;
    EXPECT_EQ(m.mode(), c.want) << std::oct << c.attrs << " creator " << (c.creator >> 8);
  }
}

TEST(Zip, NameCharsets) {
  // "Привет" in CP866 and "Zürich" in CP437, both without the UTF-8 flag.
  std::string cp866 = "\x8f\xe0\xa8\xa2\xa5\xe2.txt";
  std::string valid = "\xd0\x90";  // valid UTF-8, but stored without the flag
  auto raw = [](std::string name, uint16_t flags = 0) {
    ZipHeader h;
    h.Name = std::move(name);
    h.Flags = flags;
    // NonUTF8 keeps the writer from setting the UTF-8 flag, so the names are stored as raw bytes.
    h.NonUTF8 = true;
    return std::make_pair(h, std::string());
  };
  // The third name carries flag 0x0800, the UTF-8 flag.
  auto zip = rawZip({raw(cp866), raw(valid), raw("\xd0\x91", 0x0800)});
  auto detected = list(zip);
  ASSERT_TRUE(detected);
  // With no charset chosen, a name that is not valid UTF-8 is decoded by detection.
  EXPECT_EQ((*detected)[0].name, "Привет.txt");
  EXPECT_EQ((*detected)[1].name, "\xd0\x90") << "valid UTF-8 stays when nothing was chosen";
  EXPECT_EQ((*detected)[2].name, "\xd0\x91");

  core::Options o;
  o.Charset = "IBM866";
  // With IBM866 chosen, every unflagged name is decoded as CP866, even one that is valid UTF-8.
  auto chosen = list(zip, o);
  ASSERT_TRUE(chosen);
  EXPECT_EQ((*chosen)[0].name, "Привет.txt");
  EXPECT_EQ((*chosen)[1].name, "╨Р") << "a chosen charset decodes names without the flag";
  EXPECT_EQ((*chosen)[2].name, "\xd0\x91") << "the UTF-8 flag always wins";

  // Our writer flags names that need it, and only those.
  auto ours = write({file("plain-name.txt", ""), file("Zürich", ""), file("a\\b", ""), file("tilde~", "")});
  std::vector<bool> flags;
  // Opened through ZipReader to read each member's own UTF-8 flag.
  auto got = ZipReader::open(std::make_shared<core::BytesReader>(ours), static_cast<int64_t>(ours.size()));
  ASSERT_TRUE(got);
  for (const auto& m : got->members()) flags.push_back(m.utf8());
  EXPECT_EQ(flags, (std::vector<bool>{false, true, true, true}));
}

TEST(Zip, ChromeExtensionsListLikeTheZipInside) {
  auto zip = write({file("manifest.json", "{}")});
  // A CRX is "Cr24", a version, one 4-byte length per header part, filler bytes of those lengths,
  // then the ZIP. Version 2 uses two parts and version 3 one.
  auto prefixed = [&](uint32_t version, std::vector<uint32_t> lens) {
    std::vector<uint8_t> out = {'C', 'r', '2', '4'};
    core::putLE(out, version, 4);
    size_t extra = 0;
    for (uint32_t l : lens) {
      core::putLE(out, l, 4);
      extra += l;
    }
    out.insert(out.end(), extra, 0xAB);
    out.insert(out.end(), zip.begin(), zip.end());
    return out;
  };
  for (auto crx : {prefixed(2, {7, 5}), prefixed(3, {40})}) {
    EXPECT_TRUE(zipFormat().Magic(crx));
    auto got = list(crx);
    ASSERT_TRUE(got) << got.error().message();
    ASSERT_EQ(got->size(), 1u);
    EXPECT_EQ((*got)[0].data, "{}");
  }
  // Type index 10 is the read-only .crx type, among 28 types in all.
  EXPECT_TRUE(zipFormat().Types[10].ReadOnly);
  EXPECT_EQ(zipFormat().Types[10].Ext, ".crx");
  EXPECT_EQ(zipFormat().Types.size(), 28u);
}

TEST(Zip, Magic) {
  auto m = zipFormat().Magic;
  // A local header or an end record starts a ZIP. "PK\x07\x08" counts only when followed by "PK".
  // A central header alone, or three bytes, does not count.
  EXPECT_TRUE(m(core::bytesOf("PK\x03\x04")));
  EXPECT_TRUE(m(core::bytesOf("PK\x05\x06")));
  EXPECT_TRUE(m(core::bytesOf("PK\x07\x08PK")));
  EXPECT_FALSE(m(core::bytesOf("PK\x07\x08P")));
  EXPECT_FALSE(m(core::bytesOf("PK\x03")));
  EXPECT_FALSE(m(core::bytesOf("PK\x01\x02")));
}

}  // namespace
}  // namespace morwend::formats
