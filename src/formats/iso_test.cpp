#include <zlib.h>

#include <gtest/gtest.h>

#include <cstring>
#include <map>

#include "core/testutil.h"
#include "formats/helpers.h"
#include "formats/iso.h"

namespace morwend::formats {
namespace {

using core::EntryType;
using core::Error;
using Bytes = std::vector<uint8_t>;

// A hand-built image for what tools write only at 4 GiB or never: extents, loops,
// zisofs holes, odd SUSP areas.
class Image {
 public:
  explicit Image(size_t sectors) : b_(sectors * 2048) {
    uint8_t* pvd = &b_[16 * 2048];
    pvd[0] = 1;
    std::memcpy(pvd + 1, "CD001", 5);
    pvd[6] = 1;
    uint8_t* term = &b_[17 * 2048];
    term[0] = 255;
    std::memcpy(term + 1, "CD001", 5);
  }
  void root(uint32_t lba, uint32_t size) {
    Bytes r = rec(std::string(1, '\0'), lba, size, 2);
    std::memcpy(&b_[16 * 2048 + 156], r.data(), r.size());
  }
  static Bytes rec(const std::string& name, uint32_t lba, uint32_t size, uint8_t flags, const Bytes& su = {}) {
    size_t base = 33 + name.size() + (name.size() % 2 == 0 ? 1 : 0);
    Bytes r(base + su.size());
    r[0] = static_cast<uint8_t>(r.size());
    for (int i = 0; i < 4; ++i) {
      r[2 + i] = static_cast<uint8_t>(lba >> (8 * i));
      r[10 + i] = static_cast<uint8_t>(size >> (8 * i));
    }
    r[18] = 124;  // 2024-05-06 07:08:09 at UTC+1 (four quarter hours)
    r[19] = 5;
    r[20] = 6;
    r[21] = 7;
    r[22] = 8;
    r[23] = 9;
    r[24] = 4;
    r[25] = flags;
    r[32] = static_cast<uint8_t>(name.size());
    std::memcpy(&r[33], name.data(), name.size());
    std::copy(su.begin(), su.end(), r.begin() + static_cast<ptrdiff_t>(base));
    return r;
  }
  // A directory at lba: self, parent, then the records given.
  void dir(uint32_t lba, uint32_t parent, const std::vector<Bytes>& recs, const Bytes& selfSU = {}) {
    size_t pos = lba * 2048;
    auto put = [&](const Bytes& r) {
      std::memcpy(&b_[pos], r.data(), r.size());
      pos += r.size();
    };
    put(rec(std::string(1, '\0'), lba, 2048, 2, selfSU));
    put(rec(std::string(1, '\1'), parent, 2048, 2));
    for (const auto& r : recs) put(r);
  }
  void data(size_t off, const Bytes& d) { std::memcpy(&b_[off], d.data(), d.size()); }
  void data(size_t off, std::string_view d) { std::memcpy(&b_[off], d.data(), d.size()); }
  const Bytes& bytes() const { return b_; }

 private:
  Bytes b_;
};

Bytes susp(std::string_view sig, const Bytes& data) {
  Bytes e = {static_cast<uint8_t>(sig[0]), static_cast<uint8_t>(sig[1]), static_cast<uint8_t>(4 + data.size()), 1};
  e.insert(e.end(), data.begin(), data.end());
  return e;
}
Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}
Bytes le32(uint32_t v) { return {uint8_t(v), uint8_t(v >> 8), uint8_t(v >> 16), uint8_t(v >> 24)}; }
Bytes str(std::string_view s) { return Bytes(s.begin(), s.end()); }
Bytes sp() { return susp("SP", {0xBE, 0xEF, 0}); }

struct Got {
  std::string Name;
  EntryType Type;
  int64_t Size;
  uint32_t Mode;
  std::string Link, Method, Data;
  int64_t Time;
  Error OpenErr;
};

struct Listing {
  std::vector<Got> got;
  Error err;
  const Got* find(std::string_view name) const {
    for (const auto& g : got)
      if (g.Name == name) return &g;
    return nullptr;
  }
};

Listing list(const Bytes& image) {
  Listing l;
  core::Input in;
  in.ReaderAt = std::make_shared<core::BytesReader>(std::span<const uint8_t>(image));
  in.Size = static_cast<int64_t>(image.size());
  l.err = readISO(in, [&](const core::Entry& e) -> Error {
    Got g{e.Name, e.Type, e.Size, e.Mode, e.Link, e.Method, {}, e.ModTime.isZero() ? -1 : e.ModTime.sec, {}};
    if (e.Open) {
      auto r = e.Open();
      if (!r) {
        g.OpenErr = r.error();
      } else {
        auto d = core::readAll(**r);
        (void)(*r)->close();
        if (!d)
          g.OpenErr = d.error();
        else
          g.Data.assign(d->begin(), d->end());
      }
    }
    l.got.push_back(std::move(g));
    return {};
  });
  return l;
}

Bytes zlibOf(const std::string& s) {
  uLongf n = compressBound(s.size());
  Bytes out(n);
  EXPECT_EQ(compress(out.data(), &n, reinterpret_cast<const Bytef*>(s.data()), s.size()), Z_OK);
  out.resize(n);
  return out;
}

// A zisofs file of one hole block and one stored block: header, offset table, data.
Bytes zisofsFile(const std::string& tail, int64_t* usize) {
  *usize = 32768 + static_cast<int64_t>(tail.size());
  Bytes z = zlibOf(tail);
  Bytes f = {0x37, 0xE4, 0x53, 0x96, 0xC9, 0xDB, 0xD6, 0x07};
  f = cat({f, le32(static_cast<uint32_t>(*usize)), {4, 15, 0, 0}});
  uint32_t start = 16 + 12;
  f = cat({f, le32(start), le32(start), le32(start + static_cast<uint32_t>(z.size())), z});
  return f;
}

TEST(Iso, RockRidgeEdgeCases) {
  Image img(60);
  img.root(20, 2048);
  int64_t usize = 0;
  Bytes zf = zisofsFile(std::string(100, 'z'), &usize);
  img.data(40 * 2048, zf);
  img.data(30 * 2048, "aaaaa");
  img.data(31 * 2048, "bbbbbb");
  img.data(32 * 2048, "ccccccc");
  // A continuation area holding the rest of a name.
  Bytes ce = susp("NM", cat({{0}, str("-continued")}));
  img.data(41 * 2048 + 100, ce);
  Bytes px = susp("PX", cat({le32(0120777), le32(0120777), le32(1), le32(1), le32(0), le32(0), le32(0), le32(0)}));
  Bytes tf = susp("TF", {0x02, 0x7A, 0x01, 0x02, 0x03, 0x04, 0x05, 0x00});  // modification: 2022-01-02 03:04:05 UTC
  std::vector<Bytes> recs = {
      Image::rec("F.;1", 30, 5, 0x80),
      Image::rec("F.;1", 31, 6, 0x80),
      Image::rec("F.;1", 32, 7, 0),
      Image::rec("LOOP", 20, 2048, 2),
      Image::rec("SUB", 21, 2048, 2),
      Image::rec("Z.;1", 40, static_cast<uint32_t>(zf.size()), 0,
                 susp("ZF", cat({str("pz"), {4, 15}, le32(static_cast<uint32_t>(usize)), le32(0)}))),
      Image::rec("L.;1", 0, 0, 0, cat({px, susp("SL", cat({{0, 8, 0}, {0, 3}, str("usr"), {0, 3}, str("lib")}))})),
      // Components split over a continue flag and two SL entries; then ST stops the area.
      Image::rec("M.;1", 0, 0, 0,
                 cat({susp("SL", cat({{0, 1, 1}, str("a")})), susp("SL", cat({{0, 0, 2}, str("bc")})), susp("ST", {}),
                      susp("SL", cat({{0, 0, 1}, str("x")}))})),
      Image::rec("N.;1", 0, 0, 0, cat({susp("NM", cat({{0}, str("nice")})), tf})),
      Image::rec("C.;1", 0, 0, 0,
                 cat({susp("NM", cat({{1}, str("from")})),
                      susp("CE", cat({le32(41), le32(0), le32(100), le32(0), le32(static_cast<uint32_t>(ce.size())),
                                      le32(0)}))})),
  };
  img.dir(20, 20, recs, sp());
  img.dir(21, 20, {Image::rec("BACK", 20, 2048, 2), Image::rec("IN.;1", 30, 5, 0)});

  auto l = list(img.bytes());
  ASSERT_FALSE(l.err) << l.err.message();
  std::vector<std::string> names;
  for (const auto& g : l.got) names.push_back(g.Name);
  EXPECT_EQ(names, (std::vector<std::string>{"F", "LOOP", "SUB", "SUB/BACK", "SUB/IN", "Z", "L", "M", "nice",
                                             "from-continued"}));

  const Got* f = l.find("F");
  EXPECT_EQ(f->Size, 18);
  EXPECT_EQ(f->Data, "aaaaabbbbbbccccccc");
  EXPECT_EQ(f->Mode, 0644u);
  // The record date: 07:08:09 at UTC+1 is 06:08:09 UTC.
  EXPECT_EQ(f->Time, core::Time::fromCivil({2024, 5, 6, 6, 8, 9}).sec);
  EXPECT_EQ(l.find("LOOP")->Type, EntryType::Dir);
  EXPECT_EQ(l.find("LOOP")->Mode, core::mode::Dir | 0755);

  const Got* z = l.find("Z");
  EXPECT_EQ(z->Method, "zisofs");
  EXPECT_EQ(z->Size, usize);
  EXPECT_FALSE(z->OpenErr) << z->OpenErr.message();
  EXPECT_TRUE(z->Data == std::string(32768, '\0') + std::string(100, 'z'));

  const Got* link = l.find("L");
  EXPECT_EQ(link->Type, EntryType::Symlink);
  EXPECT_EQ(link->Link, "/usr/lib");
  EXPECT_EQ(link->Mode, core::mode::Symlink | 0777);
  // The components before the ST make the target; what follows it is not read.
  EXPECT_EQ(l.find("M")->Link, "abc");
  EXPECT_EQ(l.find("M")->Type, EntryType::Symlink);
  EXPECT_EQ(l.find("nice")->Time, core::Time::fromCivil({2022, 1, 2, 3, 4, 5}).sec);
}

TEST(Iso, HostileImages) {
  // A directory claiming 64 MiB + 1.
  {
    Image img(30);
    img.root(20, (64 << 20) + 1);
    EXPECT_EQ(list(img.bytes()).err.message(), "iso: directory too large");
  }
  // No primary descriptor.
  {
    Image img(30);
    Bytes b = img.bytes();
    b[16 * 2048] = 2;
    EXPECT_EQ(list(b).err.message(), "iso: no primary volume descriptor");
  }
  // A chain of 70 nested folders ends quietly at depth 64.
  {
    Image img(200);
    img.root(20, 2048);
    for (uint32_t i = 0; i < 70; ++i) img.dir(20 + i, i ? 19 + i : 20, {Image::rec("D", 21 + i, 2048, 2)});
    auto l = list(img.bytes());
    ASSERT_FALSE(l.err) << l.err.message();
    EXPECT_EQ(l.got.size(), 65u);
  }
  // Continuation areas that point back at themselves, many times over, and one whose
  // offset claims 4 GiB: each record's name is still read at once.
  {
    auto ceTo = [](uint32_t sector, uint32_t off, uint32_t len) {
      return susp("CE", cat({le32(sector), le32(0), le32(off), le32(0), le32(len), le32(0)}));
    };
    Image img(60);
    img.root(20, 2048);
    Bytes loop;
    while (loop.size() + 28 <= 2044) loop = cat({loop, ceTo(41, 0, 2044)});
    img.data(41 * 2048, loop);
    img.dir(20, 20,
            {Image::rec("A.;1", 0, 0, 0, cat({susp("NM", cat({{0}, str("fan")})), ceTo(41, 0, 2044)})),
             Image::rec("B.;1", 0, 0, 0, cat({susp("NM", cat({{0}, str("far")})), ceTo(0, 0xFFFFFF00, 100)}))},
            sp());
    auto l = list(img.bytes());
    ASSERT_FALSE(l.err) << l.err.message();
    ASSERT_EQ(l.got.size(), 2u);
    EXPECT_EQ(l.got[0].Name, "fan");
    EXPECT_EQ(l.got[1].Name, "far");
  }
  // Damaged zisofs members fail at open or read, not at listing.
  {
    Image img(60);
    img.root(20, 2048);
    int64_t usize = 0;
    Bytes good = zisofsFile(std::string(100, 'z'), &usize);
    Bytes badMagic = good, badSize = good, outOfRange = good, badData = good;
    badMagic[0] = 0;
    badSize[13] = 20;
    // The stored block's end beyond the recorded size.
    outOfRange[24] = 0xFF;
    badData[28 + 2] ^= 0xFF;
    Bytes zf = susp("ZF", cat({str("pz"), {4, 15}, le32(static_cast<uint32_t>(usize)), le32(0)}));
    std::vector<Bytes> recs;
    const Bytes* files[] = {&badMagic, &badSize, &outOfRange, &badData};
    for (uint32_t i = 0; i < 4; ++i) {
      img.data((40 + i) * 2048, *files[i]);
      recs.push_back(
          Image::rec(std::string(1, static_cast<char>('A' + i)), 40 + i, static_cast<uint32_t>(good.size()), 0, zf));
    }
    img.dir(20, 20, recs, sp());
    auto l = list(img.bytes());
    ASSERT_FALSE(l.err) << l.err.message();
    ASSERT_EQ(l.got.size(), 4u);
    EXPECT_EQ(l.got[0].OpenErr.message(), "iso: bad zisofs header");
    EXPECT_EQ(l.got[1].OpenErr.message(), "iso: bad zisofs block size");
    EXPECT_EQ(l.got[2].OpenErr.message(), "iso: zisofs block out of range");
    EXPECT_TRUE(l.got[3].OpenErr) << "a damaged block must not read as data";
  }
}

core::SrcEntry item(std::string name, EntryType type, std::string data = {}) {
  core::SrcEntry e;
  e.Name = std::move(name);
  e.Type = type;
  e.ModTime = core::Time::unix(1700000000);
  if (type == EntryType::File) {
    e.Size = static_cast<int64_t>(data.size());
    e.Open = bytesOpener(std::vector<uint8_t>(data.begin(), data.end()));
  }
  return e;
}

TEST(Iso, WriterJolietNamesReadBack) {
  std::string n120(120, 'n');
  std::vector<core::SrcEntry> items = {
      item(n120 + ".txt", EntryType::File, "1"),
      item(n120 + "x.txt", EntryType::File, "2"),  // the same after the cut
      item(n120 + ".abcdefghijk", EntryType::File, "3"),
      item("a:b?c*d.txt", EntryType::File, "4"),
  };
  core::VectorWriter out;
  Error err = writeISO(out, items, {});
  ASSERT_FALSE(err) << err.message();
  auto l = list(out.data);
  ASSERT_FALSE(l.err) << l.err.message();
  std::map<std::string, std::string> got;
  for (const auto& g : l.got) got[g.Name] = g.Data;
  std::map<std::string, std::string> want = {
      {std::string(99, 'n') + ".txt", "1"},
      {std::string(99, 'n') + "~1.txt", "2"},
      {std::string(103, 'n'), "3"},  // an extension over ten characters is not kept
      {"a_b_c_d.txt", "4"},
  };
  EXPECT_EQ(got, want);
}

TEST(Iso, WriterFailures) {
  std::vector<core::SrcEntry> dirs;
  for (int i = 0; i < 65535; ++i) dirs.push_back(item("d" + std::to_string(i), EntryType::Dir));
  core::VectorWriter out;
  EXPECT_EQ(writeISO(out, dirs, {}).message(), "iso: too many directories");
  EXPECT_TRUE(out.data.empty());

  core::SrcEntry grown = item("grown.bin", EntryType::File, "abcdef");
  grown.Size = 5;
  core::VectorWriter out2;
  EXPECT_EQ(writeISO(out2, std::vector<core::SrcEntry>{grown}, {}).message(),
            "grown.bin: file changed size while archiving");
}

}  // namespace
}  // namespace morwend::formats
