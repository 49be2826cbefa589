// The session index and its extras record: golden bytes written from the layout tables, the
// decoder's bounds, and the round trip.
#include "mwarchive/index.h"

#include <gtest/gtest.h>

#include "core/testutil.h"
#include "mwarchive/bytereader.h"

namespace morwend::mwarchive {
namespace {

using core::testing::fromHex;

const std::string hash11 = std::string(40, '1'), hash22 = std::string(40, '2');

// Session 2 after a session ending at 300: one block, two chunks, a file whose second run
// points back (delta -4) and a folder; extras for the file and for an entry 5 that does not
// exist. Written byte by byte from the layout, not by the encoder.
const std::string goldenEntries =
    "4d573349"  // "MW3I"
    "02"
    "ac02"
    "01"
    "026869"
    "01"  // num 2, prevEnd 300, time -1, note "hi", flags 1
    "01"
    "c801"
    "c413"  // 1 block: pos 200, usize 2500
    "02"
    "e807" +
    hash11 + "dc0b" + hash22 +  // 2 chunks: 1000, 1500
    "02"                        // 2 entries
    "0161"
    "00"
    "a403"
    "0a"
    "00"
    "ac1b"
    "78563412"
    "00"  // "a", file, 0644, mtime 5, size 3500
    "02"
    "0602"
    "0701"  // runs: start 3 count 2, start 1 count 1
    "0164"
    "01"
    "ed03"
    "00"
    "00"
    "00"
    "00000000"
    "00"
    "00";  // "d", dir, 0755
const std::string goldenExtraA =
    "00"
    "20"
    "0153"
    "01"
    "0173"
    "027879";  // entry 0: attrs 0x20, "S", stream s=xy
const std::string golden = goldenEntries +
                           "4d575831"
                           "02" +
                           goldenExtraA +
                           "05"
                           "01"
                           "00"
                           "00";

TEST(Index, GoldenBytesDecodeAndReencode) {
  auto s = decodeIndex3(fromHex(golden));
  ASSERT_TRUE(s) << s.error().message();
  EXPECT_EQ(s->num, 2);
  EXPECT_EQ(s->prevEnd, 300);
  EXPECT_EQ(s->time, -1);
  EXPECT_EQ(s->note, "hi");
  EXPECT_EQ(s->flags, 1);
  ASSERT_EQ(s->blocks.size(), 1u);
  EXPECT_EQ(s->blocks[0], (mwBlockRef{200, 0, 2500}));
  EXPECT_EQ(s->chunks, (std::vector<uint32_t>{1000, 1500}));
  EXPECT_EQ(s->hashes[1][19], 0x22);
  ASSERT_EQ(s->entries.size(), 2u);
  const mwEntry& a = s->entries[0];
  EXPECT_EQ(a.name, "a");
  EXPECT_EQ(a.typ, core::EntryType::File);
  EXPECT_EQ(a.mode, 0644u);
  EXPECT_EQ(a.mtime, 5);
  EXPECT_EQ(a.size, 3500);
  EXPECT_EQ(a.crc, 0x12345678u);
  EXPECT_EQ(a.runs, (std::vector<run>{{3, 2}, {1, 1}}));
  ASSERT_TRUE(a.extra);
  EXPECT_EQ(a.extra->Attrs, 0x20u);
  EXPECT_EQ(a.extra->Security, "S");
  ASSERT_EQ(a.extra->Streams.size(), 1u);
  EXPECT_EQ(a.extra->Streams[0].Name, "s");
  EXPECT_EQ(a.extra->Streams[0].Data, core::testing::bytes("xy"));
  EXPECT_EQ(s->entries[1].typ, core::EntryType::Dir);
  EXPECT_EQ(s->entries[1].mode, 0755u);
  EXPECT_FALSE(s->entries[1].extra);

  // The record naming a missing entry was dropped, so it is not written back.
  EXPECT_EQ(encodeIndex3(*s), fromHex(goldenEntries +
                                      "4d575831"
                                      "01" +
                                      goldenExtraA));
}

TEST(Index, EveryCutIsCorruptExceptInsideTheExtrasMagic) {
  Bytes g = fromHex(golden);
  const size_t extrasAt = goldenEntries.size() / 2;
  for (size_t n = 0; n < g.size(); n++) {
    auto s = decodeIndex3(std::span(g).first(n));
    // Bytes after the entries that do not begin with the extras magic are ignored.
    if (n >= extrasAt && n < extrasAt + 4) {
      EXPECT_TRUE(s) << n;
    } else {
      ASSERT_FALSE(s) << n;
      EXPECT_TRUE(core::same(s.error(), errCorruptIndex)) << n;
    }
  }
}

TEST(Index, HostileFieldsAreCorrupt) {
  // "MW3I", num 1, prevEnd 0, time 0, note "", flags 0, then the rest.
  const std::string pre =
      "4d573349"
      "01"
      "00"
      "00"
      "00"
      "00";
  const std::string noBlocksNoChunks =
      "00"
      "00";
  const std::string entryHead =
      "0161"
      "00"
      "00"
      "00"
      "00"
      "00"
      "00000000"
      "00";
  struct Case {
    const char* what;
    std::string hex;
  } cases[] = {
      {"wrong magic",
       "4d573348"
       "01"
       "00"
       "00"
       "00"
       "00"
       "00"
       "00"
       "00"},
      {"block count above the length", pre + "ffff03"},
      {"chunk count above the length", pre + "00"
                                             "ffff03"},
      {"entry count above the length", pre + noBlocksNoChunks + "ffff03"},
      {"run count above the length", pre + noBlocksNoChunks + "01" + entryHead + "ffff03"},
      {"chunk length of 2^32", pre +
                                   "00"
                                   "01"
                                   "8080808010" +
                                   std::string(40, '0') + "00"},
      {"run start of 2^32", pre + noBlocksNoChunks + "01" + entryHead +
                                "01"
                                "8080808020"
                                "01"},
      {"run count of 2^32", pre + noBlocksNoChunks + "01" + entryHead +
                                "01"
                                "00"
                                "8080808010"},
      {"run start below 0", pre + noBlocksNoChunks + "01" + entryHead +
                                "01"
                                "01"
                                "01"},
      {"second run start of 2^32", pre + noBlocksNoChunks + "01" + entryHead +
                                       "02"
                                       "00"
                                       "feffffff0f"
                                       "04"
                                       "01"},
      {"size above 2^63", pre + noBlocksNoChunks +
                              "01"
                              "0161"
                              "00"
                              "00"
                              "00"
                              "00"
                              "ffffffffffffffffff01" +
                              "00000000"
                              "00"
                              "00"},
      {"over-long uvarint", pre + "ffffffffffffffffff02"},
      {"extras cut short", pre + noBlocksNoChunks +
                               "00"
                               "4d575831"
                               "01"
                               "00"},
      {"extras stream count above the length", pre + noBlocksNoChunks +
                                                   "00"
                                                   "4d575831"
                                                   "01"
                                                   "00"
                                                   "00"
                                                   "00"
                                                   "ff7f"},
  };
  for (const auto& c : cases) {
    auto s = decodeIndex3(fromHex(c.hex));
    ASSERT_FALSE(s) << c.what;
    EXPECT_TRUE(core::same(s.error(), errCorruptIndex)) << c.what << ": " << s.error().message();
  }
  // The largest run that fits: start 2^32 - 2, count 1, reached through a delta.
  auto ok = decodeIndex3(fromHex(pre + noBlocksNoChunks + "01" + entryHead +
                                 "02"
                                 "00"
                                 "01"
                                 "faffffff1f"
                                 "01"));
  ASSERT_TRUE(ok) << ok.error().message();
  EXPECT_EQ(ok->entries[0].runs, (std::vector<run>{{0, 1}, {0xfffffffe, 1}}));
}

TEST(Index, RoundTripKeepsEveryField) {
  v3Session s;
  s.num = 7;
  s.prevEnd = 1234567;
  s.time = -1700000000123456789;
  s.note = "nightly \xff";
  s.flags = 1;
  s.blocks = {{10, 0, 5}, {900, 0, int64_t(1) << 40}};
  s.chunks = {5, 0xffffffffu};
  s.hashes.resize(2);
  s.hashes[1].fill(0xab);
  auto x = std::make_shared<core::Extra>();
  x->Streams = {{"", {}}, {"ads", {0, 1, 2}}};
  for (const char* n : {"b", "c/", "z"}) {
    mwEntry e;
    e.name = n;
    e.typ = n[1] ? core::EntryType::Dir : core::EntryType::Symlink;
    e.link = "target";
    e.mode = 0xffffffffu;
    e.mtime = INT64_MIN;
    e.size = INT64_MAX;
    e.crc = 0xdeadbeef;
    e.xform = 1;
    e.runs = {{9, 1}, {0, 3}, {0xfffffff0u, 0xf}};
    s.entries.push_back(e);
  }
  s.entries[2].extra = x;
  auto back = decodeIndex3(encodeIndex3(s));
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_EQ(encodeIndex3(*back), encodeIndex3(s));
  EXPECT_EQ(back->entries[2].runs, s.entries[2].runs);
  ASSERT_TRUE(back->entries[2].extra);
  EXPECT_EQ(back->entries[2].extra->Streams[1].Data, (Bytes{0, 1, 2}));
  EXPECT_FALSE(back->entries[0].extra);
  EXPECT_EQ(back->time, s.time);
  EXPECT_EQ(back->entries[1].mtime, INT64_MIN);

  // Put together in place after the part past the block table, made with room for as many
  // blocks, for more, and for fewer (the whole is then built anew), with the widest numbers.
  v3Session wide = s;
  wide.num = wide.prevEnd = INT64_MAX;
  wide.time = INT64_MIN;
  wide.blocks.assign(3, {INT64_MAX, 0, INT64_MAX});
  for (const v3Session* t : {&s, &wide})
    for (size_t blocks : {t->blocks.size(), t->blocks.size() + 30, size_t(0)}) {
      indexRest r = encodeIndex3Rest(*t, blocks);
      std::span<const uint8_t> all = encodeIndex3(*t, r);
      EXPECT_EQ(Bytes(all.begin(), all.end()), encodeIndex3(*t)) << blocks;
      EXPECT_EQ(decodeIndex3(all)->blocks.size(), t->blocks.size());
    }
}

TEST(Index, ExtrasOnlyForNonEmptyExtra) {
  std::vector<mwEntry> es(3);
  es[0].extra = std::make_shared<core::Extra>();  // empty: no record
  auto x = std::make_shared<core::Extra>();
  x->Attrs = 1;
  es[2].extra = x;
  Bytes out;
  appendExtras(out, es);
  EXPECT_EQ(out, fromHex("4d575831"
                         "01"
                         "02"
                         "01"
                         "00"
                         "00"));
  Bytes none;
  appendExtras(none, std::span(es).first(2));
  EXPECT_TRUE(none.empty());
}

}  // namespace
}  // namespace morwend::mwarchive
