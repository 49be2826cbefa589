#include <zlib.h>

#include <atomic>
#include <cstdlib>
#include <stop_token>

#include "core/errors.h"

#include "recomp/diff.h"
#include "recomp/enc.h"
#include "recomp/jpeg.h"
#include "recomp/recomp.h"
#include "recomp/recordtestutil.h"

namespace morwend::recomp {
namespace {

using testing::countRecords;
using testing::makePng;
using testing::recordCount;
using testing::sh;

std::vector<uint8_t> stream(std::initializer_list<std::vector<uint8_t>> parts) {
  std::vector<uint8_t> s = {'M', 'W', 'R', '1'};
  for (const auto& p : parts) s.insert(s.end(), p.begin(), p.end());
  return s;
}
std::vector<uint8_t> operator""_b(const char* s, size_t n) { return {s, s + n}; }

recordCount counts(const std::vector<uint8_t>& s) {
  recordCount c;
  countRecords(s, c);
  return c;
}

// The same data as Transform gives back after a Restore in this process.
void restoresExactly(const std::vector<uint8_t>& file, const transformed& t) {
  ASSERT_TRUE(t.ok);
  auto back = Restore(t.stream);
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_EQ(*back, file);
}

TEST(Restore, ErrorList) {
  auto deflated = testing::zlibDeflate({6, 8, 15, false}, "hello hello hello"_b);
  struct tc {
    const char* name;
    std::vector<uint8_t> s;
    const core::Error* err;  // null: success
    std::string want;
  };
  std::vector<uint8_t> pngOk = {recPNG, 6, 8, 15, 0, 0x78, 0x9C, 1, 0};
  std::vector<tc> cases = {
      {"empty stream", stream({{recEnd}}), nullptr, ""},
      {"bytes after the end are ignored", stream({{recLiteral, 2, 'h', 'i', recEnd, 'x', 'y'}}), nullptr, "hi"},
      {"bad magic", "MWR2\xFF"_b, &errCorrupt, ""},
      {"no end byte", stream({{recLiteral, 1, 'a'}}), &errCorrupt, ""},
      {"literal longer than the stream", stream({{recLiteral, 9, 'a', recEnd}}), &errCorrupt, ""},
      {"varint of 11 bytes",
       stream({{recLiteral, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0}, {recEnd}}), &errCorrupt,
       ""},
      {"varint past 64 bits",
       stream({{recLiteral, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x02}, {recEnd}}), &errCorrupt, ""},
      {"unknown record type", stream({{0x07, recEnd}}), &errCorrupt, ""},
      {"JPEG body cut short", stream({{recJPEG, 1, 0, recEnd}}), &errCorrupt, ""},
      {"JPEG body whose header does not parse", stream({{recJPEG, 3, 0, 0, 1, recEnd}}), &errBadJPEGHeader, ""},
      {"window bits 16", stream({{recDeflate, 6, 8, 16, 0, 1, 'a', recEnd}}), &errBadSettings, ""},
      {"memLevel 0", stream({{recDeflate, 6, 0, 15, 0, 1, 'a', recEnd}}), &errBadSettings, ""},
      {"level 10", stream({{recDeflate, 10, 8, 15, 0, 1, 'a', recEnd}}), &errBadSettings, ""},
      {"deflate record", stream({{recDeflate, 6, 8, 15, 0, 17}, "hello hello hello"_b, {recEnd}}), nullptr,
       std::string(deflated.begin(), deflated.end())},
      {"PNG chunks shorter than the zlib stream", stream({pngOk, {recEnd}}), &errCorrupt, ""},
      {"PNG chunks longer than the zlib stream", stream({{recPNG, 6, 8, 15, 0, 0x78, 0x9C, 1, 9, 0, recEnd}}),
       &errCorrupt, ""},
      {"PNG chunk count beyond the stream", stream({{recPNG, 6, 8, 15, 0, 0x78, 0x9C, 0x7F}}), &errCorrupt, ""},
      {"diff record with a bad body", stream({{recDiff, 0, 2, 1, 0, 1, 'a', recEnd}}), &errCorrupt, ""},
  };
  for (const auto& c : cases) {
    auto r = Restore(c.s);
    if (c.err) {
      ASSERT_FALSE(r) << c.name;
      EXPECT_TRUE(core::same(r.error(), *c.err)) << c.name << ": " << r.error().message();
    } else {
      ASSERT_TRUE(r) << c.name << ": " << r.error().message();
      EXPECT_EQ(std::string(r->begin(), r->end()), c.want) << c.name;
    }
  }
}

TEST(Restore, NestingDepthIsLimited) {
  // Each level wraps the one below in a deflate record with the nested flag.
  auto s = stream({{recLiteral, 1, 'x', recEnd}});
  for (int depth = 1; depth <= 5; depth++) {
    std::vector<uint8_t> rec = {recDeflate, 1, 8, 15, flagNested};
    core::putUvarint(rec, s.size());
    rec.insert(rec.end(), s.begin(), s.end());
    rec.push_back(recEnd);
    s = stream({rec});
    auto r = Restore(s);
    if (depth <= 4) {
      EXPECT_TRUE(r) << depth;
    } else {
      ASSERT_FALSE(r);
      EXPECT_TRUE(core::same(r.error(), errCorrupt));
    }
  }
}

TEST(Transform, SmallAndUnknownDataStayPlain) {
  auto png = makePng(40, 30, 9, 1 << 20);
  EXPECT_FALSE(Transform(std::span(png).first(15)).ok);
  EXPECT_FALSE(Transform(testing::text(5000)).ok);
  restoresExactly(png, Transform(png));
  // Truncated and mutated files never fail: they are transformed exactly or not at all.
  auto x = core::testing::noise(400, 5);
  for (size_t i = 0; i < 100; i++) {
    auto m = png;
    if (i % 4 == 0)
      m.resize(x[i] * m.size() / 256 + 16);
    else
      m[(size_t(x[2 * i]) << 8 | x[2 * i + 1]) % m.size()] ^= x[i + 200] | 1;
    auto t = Transform(m);
    if (t.ok) restoresExactly(m, t);
  }
}

TEST(Transform, PngRecords) {
  struct tc {
    const char* name;
    std::vector<uint8_t> png;
    bool recorded;
  };
  auto badCrc = makePng(60, 40, 6, 500);
  badCrc[badCrc.size() - 20] ^= 1;  // the last IDAT's CRC
  auto cinfo8 = makePng(60, 40, 6, 1 << 20);
  std::vector<tc> cases = {
      {"one IDAT", makePng(60, 40, 6, 1 << 20), true},
      {"split IDATs", makePng(60, 40, 1, 97), true},
      {"level 9", makePng(60, 40, 9, 1000), true},
      {"a wrong chunk CRC", badCrc, false},
      {"a tEXt chunk between IDATs", makePng(60, 40, 6, 300, true), false},
  };
  for (const auto& c : cases) {
    auto t = Transform(c.png);
    EXPECT_EQ(t.ok, c.recorded) << c.name;
    if (!t.ok) continue;
    restoresExactly(c.png, t);
    auto n = counts(t.stream);
    EXPECT_EQ(n.png, 1) << c.name;
    EXPECT_EQ(n.pngDiff, 0) << c.name;
  }
}

TEST(Transform, ZlibHeaderTest) {
  EXPECT_TRUE(zlibHeader(0x78, 0x9C));
  EXPECT_TRUE(zlibHeader(0x08, 0x1D));
  EXPECT_FALSE(zlibHeader(0x88, 0x1C));  // CINFO 8: window bits above 15
  EXPECT_FALSE(zlibHeader(0x78, 0xBB));  // FDICT
  EXPECT_FALSE(zlibHeader(0x78, 0x9D));  // check bits
  EXPECT_EQ(zlibLevels(0x01), (std::vector<int>{1}));
  EXPECT_EQ(zlibLevels(0x5E), (std::vector<int>{2, 3, 4, 5}));
  EXPECT_EQ(zlibLevels(0x9C), (std::vector<int>{6}));
  EXPECT_EQ(zlibLevels(0xDA), (std::vector<int>{9, 7, 8}));
}

class Files : public ::testing::Test {
 protected:
  core::testing::TempDir dir;
  std::string at(const std::string& n) { return dir / n; }
  void put(const std::string& n, const std::vector<uint8_t>& d) {
    core::testing::put(at(n), {reinterpret_cast<const char*>(d.data()), d.size()});
  }
  void py(const std::string& code) { ASSERT_TRUE(sh("cd " + dir.path() + " && python3 -c '" + code + "'")) << code; }
};

TEST_F(Files, GzipOfTarOfPngNestsRecords) {
  put("a.png", makePng(80, 60, 9, 8192));
  put("notes.txt", testing::text(9000));
  ASSERT_TRUE(sh("cd " + dir.path() + " && tar --format=ustar -cf t.tar a.png notes.txt && gzip -9 -c t.tar > t.tgz" +
                 " && tar --format=ustar -cf x.tar notes.txt && gzip -c x.tar > x.tgz"));
  auto tgz = testing::readFile(at("t.tgz"));
  auto t = Transform(tgz);
  restoresExactly(tgz, t);
  auto n = counts(t.stream);
  EXPECT_EQ(n.deflate, 1);
  EXPECT_EQ(n.nested, 1);
  EXPECT_EQ(n.png, 1);
  // Text only: the inflated tar goes in as it is.
  auto xtgz = testing::readFile(at("x.tgz"));
  auto x = Transform(xtgz);
  restoresExactly(xtgz, x);
  EXPECT_EQ(counts(x.stream).nested, 0);
}

TEST_F(Files, ZipMembersStoredDeflatedAndNested) {
  put("a.png", makePng(50, 50, 6, 4096));
  py("import zipfile\n"
     "t = open(\"a.png\",\"rb\").read()\n"
     "w = (\"word \" * 3000).encode()\n"
     "with zipfile.ZipFile(\"inner.zip\",\"w\",zipfile.ZIP_DEFLATED) as z:\n"
     "  z.writestr(\"x.xml\", w); z.writestr(\"y.xml\", w[::3])\n"
     "i = open(\"inner.zip\",\"rb\").read()\n"
     "with zipfile.ZipFile(\"outer.zip\",\"w\") as z:\n"
     "  z.writestr(\"inner.zip\", i, zipfile.ZIP_STORED)\n"
     "  z.writestr(\"a.png\", t, zipfile.ZIP_STORED)\n"
     "  z.writestr(\"doc.xml\", w, zipfile.ZIP_DEFLATED, 9)\n");
  auto outer = testing::readFile(at("outer.zip"));
  auto t = Transform(outer);
  restoresExactly(outer, t);
  auto n = counts(t.stream);
  EXPECT_EQ(n.deflate, 3);  // two spliced from the inner ZIP, one of the outer
  EXPECT_EQ(n.png, 1);
  EXPECT_EQ(n.nested, 0);
  std::string s(t.stream.begin(), t.stream.end());
  EXPECT_EQ(s.find("MWR1", 1), std::string::npos);  // spliced without a second magic
}

TEST_F(Files, ZipWithDescriptorsAndAnEncryptedMember) {
  auto words = testing::text(20000, 3);
  put("a.txt", words);
  put("b.txt", std::vector<uint8_t>(words.rbegin(), words.rend()));
  put("c.png", makePng(30, 30, 6, 1 << 20));
  // zip writes descriptors when it reads from a pipe; -0 stores the PNG.
  ASSERT_TRUE(sh("cd " + dir.path() + " && cat a.txt | zip -q -6 d.zip - && zip -q -0 d.zip c.png" +
                 " && zip -q -6 e.zip a.txt && zip -q -P pw e.zip b.txt && zip -q -6 e.zip c.png"));
  auto d = testing::readFile(at("d.zip"));
  auto td = Transform(d);
  restoresExactly(d, td);
  EXPECT_EQ(counts(td.stream).deflate, 1);
  EXPECT_EQ(counts(td.stream).png, 1);
  // The encrypted member ends the walk: the member before it keeps its record.
  auto e = testing::readFile(at("e.zip"));
  auto te = Transform(e);
  restoresExactly(e, te);
  EXPECT_EQ(counts(te.stream).deflate, 1);
}

TEST_F(Files, DiffRecordsForStreamsNoSettingsRebuild) {
  // GNU gzip closes blocks where zlib does not, so no settings rebuild its streams.
  put("in", testing::text(400000, 4));
  ASSERT_TRUE(sh("cd " + dir.path() + " && gzip -6 -c in > o.gz"));
  auto gz = testing::readFile(at("o.gz"));
  auto t = Transform(gz);
  restoresExactly(gz, t);
  EXPECT_EQ(counts(t.stream).diff, 1);
}

TEST_F(Files, GzipHeaderFields) {
  auto body = testing::zlibDeflate({6, 8, 15, false}, testing::text(3000));
  auto gz = [&](uint8_t flg, std::vector<uint8_t> extra) {
    std::vector<uint8_t> f = {0x1F, 0x8B, 0x08, flg, 0, 0, 0, 0, 0, 3};
    f.insert(f.end(), extra.begin(), extra.end());
    f.insert(f.end(), body.begin(), body.end());
    f.insert(f.end(), 8, 0);
    return f;
  };
  EXPECT_EQ(counts(Transform(gz(0, {})).stream).deflate, 1);
  EXPECT_EQ(counts(Transform(gz(4 | 8 | 16 | 2, {3, 0, 'a', 'b', 'c', 'n', 0, 'c', 0, 0xAA, 0xBB})).stream).deflate, 1);
  // A name without its terminating zero: nothing to record.
  auto noZero = gz(8, {});
  noZero.resize(10);
  noZero.insert(noZero.end(), 40, 'n');
  EXPECT_FALSE(Transform(noZero).ok);
}

TEST_F(Files, PdfStreams) {
  auto flate = [](const std::string& s) {
    std::vector<uint8_t> z(compressBound(s.size()));
    uLongf n = z.size();
    compress2(z.data(), &n, reinterpret_cast<const Bytef*>(s.data()), s.size(), 6);
    return std::string(z.begin(), z.begin() + static_cast<long>(n));
  };
  std::string content = std::string(reinterpret_cast<const char*>(testing::text(4000).data()), 4000);
  std::string one =
      "1 0 obj\n<< /Length 99 /Filter /FlateDecode >>\nstream\n" + flate(content) + "\nendstream\nendobj\n";
  std::string two =
      "2 0 obj\n<< /Filter [/FlateDecode /ASCII85Decode] >>\r\nstream\r\n" + flate(content) + "\nendstream\nendobj\n";
  std::string vt = "3 0 obj\n<< /Filter /FlateDecode >>\vstream\n" + flate(content) + "\nendstream\nendobj\n";
  auto pdf = [](const std::string& body) {
    std::string s = "%PDF-1.4\n" + body + "%%EOF\n";
    return std::vector<uint8_t>(s.begin(), s.end());
  };
  auto p1 = pdf(one + two + one + vt);
  auto t = Transform(p1);
  restoresExactly(p1, t);
  // Two filters and a vertical tab (not white space here) keep their streams literal.
  EXPECT_EQ(counts(t.stream).deflate, 2);
  EXPECT_FALSE(Transform(pdf(one + "trailer << /Encrypt 5 0 R >>\n")).ok);
}

// Processors lent for the whole run: the settings searches and the check are shared out, and
// every processor taken is given back.
struct lending {
  std::atomic<int> taken{0}, given{0};
  mwm::Spare spare{[this] {
                     taken++;
                     return true;
                   },
                   [this] { given++; }};
};

// The record stream does not depend on how many processors made it: one file of every kind
// the searches handle (settings found and not, nested streams whose bytes live only while
// they are read, the same stream twice, a JPEG, and a record-stream cap) gives the same bytes
// with processors lent as without.
TEST_F(Files, SharedSearchesGiveTheSameStream) {
  put("a.png", makePng(80, 60, 9, 8192));
  put("b.png", makePng(64, 64, 1, 1000));
  put("notes.txt", testing::text(30000, 5));
  put("long.txt", testing::text(400000, 4));
  // Noise keeps every file past the size from which the work is shared out.
  put("noise.bin", core::testing::noise(sharedFrom + 1000, 7));
  ASSERT_TRUE(sh("cd " + dir.path() + " && convert rose: r.ppm && cjpeg -quality 80 r.ppm > r.jpg" +
                 " && cp a.png a2.png && cat long.txt noise.bin | gzip -6 > n.gz" +
                 " && tar --format=ustar -cf in.tar a.png b.png noise.bin && gzip -9 -c in.tar > in.tgz" +
                 " && tar --format=ustar -cf t.tar a.png a2.png b.png r.jpg n.gz in.tgz notes.txt"));
  py("import zipfile\n"
     "w = (\"word \" * 3000).encode()\n"
     "with zipfile.ZipFile(\"inner.zip\",\"w\",zipfile.ZIP_DEFLATED) as z:\n"
     "  z.writestr(\"x.xml\", w); z.writestr(\"y.xml\", w[::3])\n"
     "with zipfile.ZipFile(\"outer.zip\",\"w\") as z:\n"
     "  z.write(\"inner.zip\", compress_type=zipfile.ZIP_STORED)\n"
     "  z.write(\"t.tar\", compress_type=zipfile.ZIP_DEFLATED, compresslevel=4)\n"
     "  z.write(\"r.jpg\", compress_type=zipfile.ZIP_STORED)\n");
  for (const char* name : {"t.tar", "outer.zip", "in.tgz", "n.gz"}) {
    SCOPED_TRACE(name);
    auto file = testing::readFile(at(name));
    ASSERT_GE(file.size(), sharedFrom);
    auto alone = Transform(file);
    restoresExactly(file, alone);
    lending l;
    auto shared = Transform(file, &l.spare);
    EXPECT_TRUE(shared.ok);
    EXPECT_EQ(shared.stream, alone.stream);
    EXPECT_GT(l.taken.load(), 0);
    EXPECT_EQ(l.taken.load(), l.given.load());
  }
  // A small file is not worth the tasks: nothing is borrowed for it.
  lending small;
  auto jpg = testing::readFile(at("r.jpg"));
  ASSERT_LT(jpg.size(), sharedFrom);
  EXPECT_EQ(Transform(jpg, &small.spare).stream, Transform(jpg).stream);
  EXPECT_EQ(small.taken.load(), 0);
  auto n = counts(Transform(testing::readFile(at("t.tar"))).stream);
  EXPECT_EQ(n.png, 3);
  EXPECT_EQ(n.jpeg, 1);
  EXPECT_EQ(counts(Transform(testing::readFile(at("n.gz"))).stream).diff, 1);  // GNU gzip's stream
  // The cap gives the same answer either way.
  auto outer = testing::readFile(at("outer.zip"));
  for (int64_t cap : {int64_t(2000), int64_t(1) << 20, int64_t(64) << 20}) {
    lending l;
    auto a = transformWithin(outer, cap), b = transformWithin(outer, cap, &l.spare);
    EXPECT_EQ(a.ok, b.ok) << cap;
    EXPECT_EQ(a.stream, b.stream) << cap;
  }
}

// zlib's fixed-code strategy makes the tokens and blocks of its default one at the same level
// but other bytes: settings found by tokens alone fail the whole stream's check, and the
// transform made again with byte comparisons gives the diff record it always gave.
TEST_F(Files, TokensAloneNeverDecideAStream) {
  put("long.txt", testing::text(200000, 6));
  py("import zlib\n"
     "d = open(\"long.txt\",\"rb\").read()\n"
     "c = zlib.compressobj(6, zlib.DEFLATED, -15, 8, zlib.Z_FIXED)\n"
     "body = c.compress(d) + c.flush()\n"
     "open(\"f.gz\",\"wb\").write(b\"\\x1f\\x8b\\x08\\x00\\x00\\x00\\x00\\x00\\x00\\x03\" + body + bytes(8))\n");
  auto gz = testing::readFile(at("f.gz"));
  lending l;
  for (const mwm::Spare* spare : std::initializer_list<const mwm::Spare*>{nullptr, &l.spare}) {
    auto t = Transform(gz, spare);
    restoresExactly(gz, t);
    auto n = counts(t.stream);
    EXPECT_EQ(n.deflate, 0);
    EXPECT_EQ(n.diff, 1);
  }
}

// A proven stream stands for its settings and data only: other settings, data differing in one
// byte or in length find nothing, and a copy outlives the buffer it was made from.
TEST(ProvenStreams, FoundOnlyForTheSameSettingsAndData) {
  auto data = testing::text(5000, 9);
  zparams p{6, 8, 15, false};
  auto raw = testing::zlibDeflate(p, data);
  provenStreams known;
  {
    auto gone = raw;
    known.add(p, data, gone, false);
  }
  auto got = known.find(p, data);
  ASSERT_TRUE(got);
  EXPECT_TRUE(std::equal(got->begin(), got->end(), raw.begin(), raw.end()));
  for (zparams q :
       {zparams{5, 8, 15, false}, zparams{6, 9, 15, false}, zparams{6, 8, 14, false}, zparams{6, 8, 15, true}})
    EXPECT_FALSE(known.find(q, data)) << q.level << " " << q.memLevel << " " << q.wbits << " " << q.filtered;
  auto other = data;
  other[2500] ^= 1;
  EXPECT_FALSE(known.find(p, other));
  EXPECT_FALSE(known.find(p, std::span(data).first(data.size() - 1)));
}

// The check before a stream is kept: any record that does not give back the file's own bytes
// fails it, restored in one task or shared out.
TEST_F(Files, CheckRefusesStreamsThatDoNotRestoreTheFile) {
  put("a.png", makePng(40, 40, 6, 500));
  put("notes.txt", testing::text(5000, 2));
  ASSERT_TRUE(sh("cd " + dir.path() + " && tar --format=ustar -cf t.tar notes.txt a.png"));
  auto file = testing::readFile(at("t.tar"));
  auto t = Transform(file);
  ASSERT_TRUE(t.ok);
  lending l;
  for (const mwm::Spare* spare : std::initializer_list<const mwm::Spare*>{nullptr, &l.spare}) {
    EXPECT_TRUE(restoresTo(t.stream, file, spare));
    auto shorter = std::span(file).first(file.size() - 1);
    EXPECT_FALSE(restoresTo(t.stream, shorter, spare));
    auto longer = file;
    longer.push_back(0);
    EXPECT_FALSE(restoresTo(t.stream, longer, spare));
    auto cut = t.stream;
    cut.resize(cut.size() - 2);
    EXPECT_FALSE(restoresTo(cut, file, spare));
    // A flip in the literal header, in the PNG's settings, in its pixels.
    auto recPos = std::find(t.stream.begin() + 4, t.stream.end(), uint8_t(recPNG)) - t.stream.begin();
    for (size_t at : {size_t(10), size_t(recPos) + 2, t.stream.size() - 40}) {
      auto bad = t.stream;
      bad[at] ^= 0x10;
      EXPECT_FALSE(restoresTo(bad, file, spare)) << at;
    }
  }
  EXPECT_EQ(l.taken.load(), l.given.load());
}

// Transform gives up once its record stream would pass the length a reader accepts, so a
// small archive of highly compressed members is stored plain rather than unreadable.
TEST_F(Files, StreamLimitStoresPlain) {
  py("import zipfile\n"
     "with zipfile.ZipFile(\"z.zip\",\"w\",zipfile.ZIP_DEFLATED) as z:\n"
     "  for i in range(5): z.writestr(\"m%d\" % i, bytes(200000))\n");
  auto z = testing::readFile(at("z.zip"));
  EXPECT_LT(z.size(), 5000u);
  EXPECT_TRUE(transformWithin(z, 2000000).ok);
  EXPECT_FALSE(transformWithin(z, 900000).ok);
  EXPECT_FALSE(transformWithin(z, 300000).ok);
}

TEST_F(Files, SlowFiveLargeZeroMembersAreStoredPlain) {
  if (!std::getenv("MORWEND_SLOW")) GTEST_SKIP() << "slow: runs with MORWEND_SLOW=1 (scripts/slow, ctest -L slow)";
  py("import zipfile\n"
     "with zipfile.ZipFile(\"z.zip\",\"w\",zipfile.ZIP_DEFLATED) as z:\n"
     "  for i in range(5):\n"
     "    with z.open(\"m%d\" % i, \"w\", force_zip64=True) as f:\n"
     "      for j in range(250): f.write(bytes(1 << 20))\n");
  auto z = testing::readFile(at("z.zip"));
  EXPECT_FALSE(Transform(z).ok);
}

// A raw deflate stream of data as zlib makes it at a level.
std::vector<uint8_t> rawDeflate(const std::vector<uint8_t>& data, int level) {
  std::vector<uint8_t> z(compressBound(data.size()));
  uLongf zn = z.size();
  compress2(z.data(), &zn, data.data(), data.size(), level);
  return {z.begin() + 2, z.begin() + static_cast<ptrdiff_t>(zn) - 4};
}

// With the signal already fired, every costly step of the recompressor gives up at once and
// says so, alone and with processors lent (which all come back).
TEST(Cancel, AFiredSignalStopsEveryStepOfTheSearch) {
  std::stop_source fired;
  fired.request_stop();
  const std::stop_token stop = fired.get_token();
  auto png = makePng(1500, 1000, 9, 1 << 20);
  ASSERT_GE(png.size(), sharedFrom) << "large enough for the work to be shared out";
  auto whole = Transform(png);
  ASSERT_TRUE(whole.ok);
  EXPECT_FALSE(whole.err);
  lending l;
  for (const mwm::Spare* spare : std::initializer_list<const mwm::Spare*>{nullptr, &l.spare}) {
    auto t = Transform(png, spare, stop);
    EXPECT_FALSE(t.ok);
    EXPECT_TRUE(core::same(t.err, core::ErrCancelled));
  }
  EXPECT_EQ(l.taken.load(), l.given.load());
  EXPECT_FALSE(restoresTo(whole.stream, png, nullptr, nullptr, stop));
  EXPECT_TRUE(restoresTo(whole.stream, png));

  auto data = testing::text(600000, 3);
  auto raw = rawDeflate(data, 9);
  const std::vector<int> nine{9};
  zparams p;
  ASSERT_TRUE(findParams(data, raw, nine, 15, p));
  for (const mwm::Spare* spare : std::initializer_list<const mwm::Spare*>{nullptr, &l.spare}) {
    zparams q;
    EXPECT_FALSE(findParams(data, raw, nine, 15, q, spare, stop));
  }
  EXPECT_TRUE(core::same(zdeflate(p, data, stop).error(), core::ErrCancelled));
  EXPECT_FALSE(zmatches(p, data, raw, stop));
  dstream parsed;
  ASSERT_TRUE(parseDeflate(raw, parsed));
  EXPECT_FALSE(tokensMatch(p, data, flattenTokens(parsed.blocks), stop));
  EXPECT_FALSE(rebuilds(p, data, flattenTokens(parsed.blocks), raw, stop));
  EXPECT_TRUE(rebuilds(p, data, flattenTokens(parsed.blocks), raw));
  EXPECT_FALSE(inflateLen(raw, stop).ok);
  diffResult dr;
  EXPECT_FALSE(diffDeflate(raw, dr, stop));
}

// Fired as the first settings try starts, the signal stops that try and the search: no other
// try starts, and the transform, which would have found settings for each of the streams,
// reports that it was cancelled.
TEST_F(Files, ASignalFiredDuringATryEndsTheTransformThere) {
  py("import zipfile\n"
     "with zipfile.ZipFile(\"m.zip\",\"w\",zipfile.ZIP_DEFLATED) as z:\n"
     "  for i in range(6): z.writestr(\"p%d.txt\" % i, (\"line %d of a page\\n\" % i) * (9000 + 100 * i))\n");
  auto zip = testing::readFile(at("m.zip"));
  std::atomic<int> tries{0};
  onSettingsTry = [&] { tries++; };
  auto whole = Transform(zip);
  const int all = tries.exchange(0);
  ASSERT_TRUE(whole.ok);
  ASSERT_GE(all, 6) << "a try for each member at least";
  std::stop_source stop;
  onSettingsTry = [&] {
    if (tries++ == 0) stop.request_stop();
  };
  auto t = Transform(zip, nullptr, stop.get_token());
  onSettingsTry = nullptr;
  EXPECT_FALSE(t.ok);
  EXPECT_TRUE(core::same(t.err, core::ErrCancelled));
  EXPECT_EQ(tries.load(), 1);
}
}  // namespace
}  // namespace morwend::recomp
