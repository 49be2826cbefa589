#include "formats/arc.h"

#include <gtest/gtest.h>

#include "core/testutil.h"
#include "formats/helpers.h"
#include "formats/legacy.h"
#include "formats/legacy_testutil.h"

namespace morwend::formats {
namespace {

using core::Error;
using Bytes = std::vector<uint8_t>;

Bytes bytes(std::string_view s) { return Bytes(s.begin(), s.end()); }
std::string str(const Bytes& b) { return std::string(b.begin(), b.end()); }

// One member header and its data; method 1 has the short 25-byte header.
Bytes member(uint8_t method, std::string_view name, const Bytes& data, uint32_t osize, uint16_t crc) {
  Bytes h(method == 1 ? 25 : 29, 0);
  h[0] = 0x1A;
  h[1] = method;
  std::copy(name.begin(), name.end(), h.begin() + 2);
  auto put = [&](size_t o, uint32_t v, int n) {
    for (int i = 0; i < n; i++) h[o + i] = static_cast<uint8_t>(v >> (8 * i));
  };
  put(15, static_cast<uint32_t>(data.size()), 4);
  put(19, 0x5A21, 2);
  put(21, 0x6000, 2);
  put(23, crc, 2);
  if (method != 1) put(25, osize, 4);
  h.insert(h.end(), data.begin(), data.end());
  return h;
}
Bytes stored(std::string_view name, std::string_view s, uint8_t method = 2) {
  return member(method, name, bytes(s), static_cast<uint32_t>(s.size()), crc16ARC(bytes(s)));
}
Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}
const Bytes kEnd = {0x1A, 0};

testing::Listing list(const Bytes& b) { return testing::listAll(b, readARC); }

TEST(Arc, Rle90) {
  struct Case {
    Bytes plain, packed;
  };
  for (const auto& c : std::vector<Case>{
           {{0x90}, {0x90, 0x00}},
           {{0x41, 0x41, 0x41, 0x41}, {0x41, 0x90, 0x04}},
           {{0x41, 0x41}, {0x41, 0x41}},
           {{0x90, 0x90, 0x90}, {0x90, 0, 0x90, 0, 0x90, 0}},
           {Bytes(300, 7), {7, 0x90, 255, 7, 0x90, 45}},
       }) {
    EXPECT_EQ(rle90Encode(c.plain), c.packed);
    // and back through the packed method
    auto l = list(cat({member(3, "X", c.packed, static_cast<uint32_t>(c.plain.size()), crc16ARC(c.plain)), kEnd}));
    ASSERT_EQ(l.got.size(), 1u);
    EXPECT_EQ(l.got[0].err, "");
    EXPECT_EQ(l.got[0].data, str(c.plain));
  }
  // Decoding only: a byte then 0x90 5 is five of it; 0x90 0x01 adds nothing; a run
  // after an escaped 0x90 repeats 0x90; a dangling escape at the end is dropped.
  struct Dec {
    Bytes packed;
    std::string plain;
  };
  for (const auto& d : std::vector<Dec>{{{'z', 0x90, 5}, "zzzzz"},
                                        {{'z', 0x90, 1, 'y'}, "zy"},
                                        {{0x90, 0, 0x90, 3}, "\x90\x90\x90"},
                                        {{0x90, 4}, std::string(3, '\0')},
                                        {{'a', 0x90}, "a"}}) {
    auto l =
        list(cat({member(3, "X", d.packed, static_cast<uint32_t>(d.plain.size()), crc16ARC(bytes(d.plain))), kEnd}));
    EXPECT_EQ(l.got[0].err, "");
    EXPECT_EQ(l.got[0].data, d.plain);
  }
}

TEST(Arc, NamesInEightDotThree) {
  std::set<std::string> used;
  EXPECT_EQ(arcName("docs/read.me", used), "READ.ME");
  EXPECT_EQ(arcName("read.me", used), "READ~1.ME");
  EXPECT_EQ(arcName("other/read.me", used), "READ~2.ME");
  EXPECT_EQ(arcName("archive.tar.gz", used), "ARCHIVET.GZ");
  EXPECT_EQ(arcName("\xc3\xa9\xc3\xa9", used), "FILE");
  EXPECT_EQ(arcName("", used), "FILE~1");  // "." has neither base nor extension
  EXPECT_EQ(arcName("a+b=c[1].text", used), "ABC1.TEX");
  EXPECT_EQ(arcName("longername.c", used), "LONGERNA.C");
  EXPECT_EQ(arcName("longername.c", used), "LONGER~1.C");
  EXPECT_EQ(arcName("dir/", used), "DIR");
  for (int i = 0; i < 11; i++) arcName("x", used);
  EXPECT_TRUE(used.count("X~10"));
}

TEST(Arc, Magic) {
  auto head = cat({stored("A.TXT", std::string(10, 'a')), kEnd});
  EXPECT_TRUE(arcMagic(head));
  for (uint8_t m : {0, 12, 19, 23, 29, 31}) {
    auto h = head;
    h[1] = m;
    EXPECT_FALSE(arcMagic(h)) << int(m);
  }
  auto h = head;
  h[2] = 0;  // no name
  EXPECT_FALSE(arcMagic(h));
  h = head;
  h[3] = 0x07;  // a control byte in the name
  EXPECT_FALSE(arcMagic(h));
  EXPECT_FALSE(arcMagic(Bytes(head.begin(), head.begin() + 28)));
}

TEST(Arc, HeaderChain) {
  // Method 1's short header, a folder record with its contents, a refused method.
  Bytes dirRec = member(30, "SUB", stored("IN.TXT", "inside"), 0, 0);
  auto l = list(
      cat({stored("OLD.TXT", "old style", 1), dirRec, stored("B.TXT", "bee"), member(5, "C5", bytes("xx"), 2, 0),
           member(10, "C10", bytes("xx"), 2, 0), member(12, "C12", bytes("xx"), 2, 0), kEnd, bytes("trailing junk")}));
  ASSERT_FALSE(l.err) << l.err.message();
  ASSERT_EQ(l.got.size(), 5u);
  EXPECT_EQ(l.got[0].name, "OLD.TXT");
  EXPECT_EQ(l.got[0].data, "old style");
  EXPECT_EQ(l.got[0].method, "Stored");
  EXPECT_EQ(l.got[1].name, "B.TXT");
  EXPECT_EQ(l.got[1].data, "bee");
  EXPECT_EQ(l.got[2].method, "Crunched (old)");
  EXPECT_EQ(l.got[2].err, "arc: Crunched (old) is not supported");
  EXPECT_EQ(l.got[3].err, "arc: Crushed is not supported");
  EXPECT_EQ(l.got[4].method, "method 12");
  EXPECT_EQ(l.got[4].err, "arc: method 12 is not supported");

  // A crunched member's first byte is its code width.
  EXPECT_EQ(list(cat({member(8, "W", {20, 0, 0}, 3, 0), kEnd})).got[0].err, "compress: unsupported max bits 20");

  EXPECT_TRUE(list(kEnd).got.empty());
  EXPECT_FALSE(list(kEnd).err);
  EXPECT_EQ(list(bytes("no archive here")).err.message(), "arc: bad header");
  // Junk after a member (no end marker) ends the listing quietly.
  EXPECT_FALSE(list(cat({stored("A", "a"), bytes("junk")})).err);
  auto cut = stored("A", "abc");
  cut.pop_back();
  EXPECT_EQ(list(cut).err.message(), "arc: truncated archive");
  EXPECT_EQ(list(Bytes(cut.begin(), cut.begin() + 20)).err.message(), "arc: truncated header");
  // A wrong CRC shows at the end of the data.
  auto bad = stored("A", "abc");
  bad[23] ^= 1;
  EXPECT_EQ(list(cat({bad, kEnd})).got[0].err, "CRC mismatch");
}

// A squeeze table: node count, then pairs of children.
Bytes squeezeTable(std::initializer_list<std::pair<int16_t, int16_t>> nodes) {
  Bytes b = {static_cast<uint8_t>(nodes.size()), static_cast<uint8_t>(nodes.size() >> 8)};
  for (auto [l, r] : nodes)
    for (int16_t v : {l, r}) {
      b.push_back(static_cast<uint8_t>(v));
      b.push_back(static_cast<uint8_t>(static_cast<uint16_t>(v) >> 8));
    }
  return b;
}

TEST(Arc, Squeezed) {
  // Node 0: bit 0 -> 'a' (-98), bit 1 -> node 1; node 1: bit 0 -> 'b', bit 1 -> end.
  Bytes t = squeezeTable({{-('a' + 1), 1}, {-('b' + 1), -257}});
  // a a b a end: bits 0 0 10 0 11, low bit first: 0b1101_0100 -> 0x34? bits in order
  // b0=0 b1=0 b2=1 b3=0 b4=0 b5=1 b6=1 -> 0b0110_0100 = 0x64.
  Bytes data = t;
  data.push_back(0x64);
  auto l = list(cat({member(4, "S", data, 4, crc16ARC(bytes("aaba"))), kEnd}));
  EXPECT_EQ(l.got[0].method, "Squeezed");
  EXPECT_EQ(l.got[0].err, "");
  EXPECT_EQ(l.got[0].data, "aaba");
  // Without the end code the output stops where the bits do (the rest of the byte
  // decodes as 'a's: 0 bits).
  Bytes noEnd = t;
  noEnd.push_back(0x04);  // a a b a a a a
  l = list(cat({member(4, "S", noEnd, 7, crc16ARC(bytes("aabaaaa"))), kEnd}));
  EXPECT_EQ(l.got[0].data, "aabaaaa");
  // A count of 0 is empty data.
  l = list(cat({member(4, "S", squeezeTable({}), 0, 0), kEnd}));
  EXPECT_EQ(l.got[0].err, "");
  EXPECT_EQ(l.got[0].data, "");

  Bytes big = {2, 1};  // 258 nodes
  big.resize(2 + 258 * 4);
  EXPECT_EQ(list(cat({member(4, "S", big, 4, 0), kEnd})).got[0].err, "arc: bad squeeze tree");
  Bytes wild = squeezeTable({{5, -1}});
  wild.push_back(0);
  EXPECT_EQ(list(cat({member(4, "S", wild, 4, 0), kEnd})).got[0].err, "arc: corrupt squeezed data");
  // A tree whose nodes point at each other: every step takes a bit, so it ends.
  Bytes loop = squeezeTable({{1, 1}, {0, 0}});
  loop.insert(loop.end(), 1000, 0xFF);
  auto r = list(cat({member(4, "S", loop, 4, 1), kEnd}));
  EXPECT_EQ(r.got[0].err, "CRC mismatch");
}

TEST(Arc, WriterCrunchesWhenShorter) {
  auto noise = core::testing::noise(3000, 9);
  std::vector<core::SrcEntry> items = {
      testing::fileItem("empty", ""), testing::fileItem("a.txt", std::string(1000, 'A')),
      testing::fileItem("noise.bin", std::string(noise.begin(), noise.end())),
      testing::fileItem("docs/read.me", "first"), testing::fileItem("read.me", "second")};
  items.push_back(testing::dirItem("docs"));
  struct Case {
    core::Options o;
    std::vector<std::string> methods;
  };
  core::Options level0, storeM;
  level0.Level = 0;
  storeM.Method = "STORE";
  for (const auto& c : std::vector<Case>{{{}, {"Stored", "Crunched", "Stored", "Stored", "Stored"}},
                                         {level0, {"Stored", "Stored", "Stored", "Stored", "Stored"}},
                                         {storeM, {"Stored", "Stored", "Stored", "Stored", "Stored"}}}) {
    core::VectorWriter w;
    std::vector<std::string> notes;
    core::Options o = c.o;
    o.Warn = [&](const core::Error& e) { notes.push_back(e.message()); };
    ASSERT_FALSE(writeARC(w, items, o));
    EXPECT_EQ(notes,
              (std::vector<std::string>{"arc: docs/read.me stored as READ.ME: ARC holds 8.3 names without folders",
                                        "arc: read.me stored as READ~1.ME: ARC holds 8.3 names without folders"}));
    auto l = list(w.data);
    ASSERT_FALSE(l.err);
    ASSERT_EQ(l.got.size(), 5u);
    std::vector<std::string> methods;
    for (const auto& m : l.got) {
      methods.push_back(m.method);
      EXPECT_EQ(m.err, "") << m.name;
    }
    EXPECT_EQ(methods, c.methods);
    EXPECT_EQ(l.got[0].name, "EMPTY");
    EXPECT_EQ(l.got[1].data, std::string(1000, 'A'));
    if (c.methods[1] == "Crunched") {
      EXPECT_LT(l.got[1].packed, 100);
    }
    EXPECT_EQ(l.got[2].data.size(), 3000u);
    EXPECT_EQ(l.got[4].name, "READ~1.ME");
    EXPECT_EQ(l.got[4].data, "second");
    EXPECT_EQ(Bytes(w.data.end() - 2, w.data.end()), kEnd);
  }
}

}  // namespace
}  // namespace morwend::formats
