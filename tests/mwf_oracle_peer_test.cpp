// mwf streams against tests/oracle/mwf_decode.py, a decoder written from the stream
// format alone. A round trip cannot see a misreading that the encoder and the decoder
// share; a second, independent reading can.
#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "core/testutil.h"
#include "formats/peertool.h"
#include "mwf/mwf.h"

namespace morwend::mwf {
namespace {

using core::testing::bytes;
using core::testing::fromHex;
using core::testing::noise;
using core::testing::put;
using core::testing::repeat;
using core::testing::slurp;
using core::testing::TempDir;
using formats::testing::runTool;

std::string oracleScript() { return std::string(MORWEND_SOURCE_DIR) + "/tests/oracle/mwf_decode.py"; }

struct OracleJob {
  std::vector<uint8_t> stream;
  uint64_t size;
};

struct OracleAnswer {
  bool ok = false;
  std::map<std::string, std::set<int>> seen;  // stream kind (or "classes") to the modes (counts)
  std::string data;
};

// Runs the oracle once over all jobs (one Python start-up for the whole table).
std::vector<OracleAnswer> oracleDecode(const std::string& py, const std::vector<OracleJob>& jobs) {
  TempDir t;
  std::string list;
  for (size_t i = 0; i < jobs.size(); i++) {
    std::string in = t / ("s" + std::to_string(i)), out = t / ("d" + std::to_string(i));
    put(in, std::string_view(reinterpret_cast<const char*>(jobs[i].stream.data()), jobs[i].stream.size()));
    list += in + " " + std::to_string(jobs[i].size) + " " + out + "\n";
  }
  auto r = runTool({py, oracleScript(), "--batch"}, "", list);
  EXPECT_TRUE(r.ok()) << r.err;
  std::vector<OracleAnswer> answers;
  std::istringstream lines(r.out);
  std::string line;
  for (size_t i = 0; i < jobs.size() && std::getline(lines, line); i++) {
    OracleAnswer a;
    if (line.rfind("ok", 0) == 0) {
      a.ok = true;
      std::istringstream words(line.substr(2));
      std::string word;
      while (words >> word) {  // "lit=0,4"
        auto eq = word.find('=');
        std::istringstream values(word.substr(eq + 1));
        for (std::string v; std::getline(values, v, ',');) a.seen[word.substr(0, eq)].insert(std::stoi(v));
      }
      a.data = slurp(t / ("d" + std::to_string(i)));
    }
    answers.push_back(a);
  }
  EXPECT_EQ(answers.size(), jobs.size()) << r.out << r.err;
  answers.resize(jobs.size());
  return answers;
}

std::string text(const std::vector<uint8_t>& d) { return {d.begin(), d.end()}; }

// Letters, spaces and punctuation drawn so that each byte depends on the one before it,
// with too few repeats for the parsers to take much: long literal streams whose order-1
// context classes pay.
std::vector<uint8_t> markovText(size_t n) {
  std::vector<uint8_t> out;
  uint64_t x = 88172645463325252ull;
  auto next = [&] {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    return x >> 11;
  };
  uint8_t prev = ' ';
  while (out.size() < n) {
    uint64_t r = next();
    uint8_t b;
    if (prev == '.' || prev == ',') {
      b = ' ';
    } else if (prev == ' ') {
      b = r % 10 < 3 ? 'A' + (r >> 8) % 26 : 'a' + (r >> 8) % 26;
    } else if (r % 100 < 80) {
      b = 'a' + (r >> 8) % 26;
    } else {
      b = r % 100 < 95 ? ' ' : (r % 2 ? '.' : ',');
    }
    out.push_back(b);
    prev = b;
  }
  return out;
}

// Two kinds of record in turn, each a few random bytes and then one of a few phrases, so
// the sequences alternate between two token shapes: token and offset-code streams long
// enough for context classes, with an order-1 structure for them to find.
std::vector<uint8_t> records() {
  const char* shortPhrase[] = {"kestre", "ptarmi", "nuthat", "wrybil"};
  const char* longPhrase[] = {"-0042-cob", "-9313-ult", "-7781-ver", "-5150-saf"};
  auto r = noise(30000, 11);
  std::vector<uint8_t> out;
  for (size_t i = 0; out.size() < 100'000; i += 4) {
    out.push_back(r[i]);
    const char* a = shortPhrase[r[i + 1] % 4];
    out.insert(out.end(), a, a + 6);
    out.push_back(r[i + 2]);
    out.push_back(r[i + 3]);
    const char* b = longPhrase[r[i + 1] / 4 % 4];
    out.insert(out.end(), b, b + 9);
  }
  return out;
}

// Bytes in eight groups of 32 (by their top three bits), each byte drawn from the group
// after its predecessor's: eight classes of context pay more than four.
std::vector<uint8_t> groupedBytes(size_t n) {
  auto r = noise(n, 13);
  std::vector<uint8_t> out;
  uint8_t prev = 0;
  for (uint8_t x : r) {
    prev = static_cast<uint8_t>(((prev >> 5) + 1) % 8 << 5 | (x & 31));
    out.push_back(prev);
  }
  return out;
}

std::vector<std::pair<std::string, std::vector<uint8_t>>> inputs() {
  std::string prose;
  for (int i = 0; i < 80; i++) {
    prose += "Line " + std::to_string(i * 7919 % 1000) + " of the ledger: the quick brown fox owes " +
             std::to_string(i * 31) + " crowns.\n";
  }
  std::vector<uint8_t> binary;
  for (uint32_t i = 0; i < 1200; i++) {
    uint32_t v = i * i * 2654435761u >> (i % 13);
    for (int k = 0; k < 4; k++) binary.push_back(static_cast<uint8_t>(v >> (8 * k)));
  }
  std::vector<uint8_t> runs;
  for (int len = 1; len <= 60; len++) runs.insert(runs.end(), static_cast<size_t>(len), static_cast<uint8_t>(len * 37));
  // More than one segment at levels 1 and 3 (2^17 bytes each), mostly matches.
  std::vector<uint8_t> long_;
  {
    auto base = bytes(prose);
    auto n = noise(600, 3);
    for (int r = 0; long_.size() < 300'000; r++) {
      long_.insert(long_.end(), base.begin(), base.end());
      long_.insert(long_.end(), n.begin() + r % 500, n.begin() + r % 500 + 40);
    }
  }
  return {
      {"empty", {}},
      {"one byte", {0x7A}},
      {"15 bytes", bytes("fifteen bytes!!")},
      {"16 bytes", bytes("sixteen bytes!!!")},
      {"63 bytes", repeat("abc", 21)},
      {"64 bytes", bytes(prose.substr(0, 64))},
      {"65 bytes", bytes(prose.substr(0, 65))},
      {"1000 x a", std::vector<uint8_t>(1000, 'a')},
      {"runs", runs},
      {"prose", bytes(prose)},
      {"binary", binary},
      {"random", noise(3000, 2)},
      {"markov text", markovText(12000)},
      {"grouped bytes", groupedBytes(12000)},
      {"alternating records", records()},
      {"several segments", long_},
  };
}

// The product's streams at each level decode through the oracle to the original bytes,
// and between them they use every mode of the coded byte streams.
TEST(MwfOracle, DecodesTheEncodersStreamsAtEveryLevel) {
  MORWEND_NEED_TOOL(py, "python3");
  std::vector<OracleJob> jobs;
  std::vector<std::string> names, want;
  for (const auto& [name, data] : inputs()) {
    for (int level : {1, 2, 3}) {
      auto s = Encode(data, level);
      ASSERT_TRUE(s) << name;
      jobs.push_back({*s, data.size()});
      names.push_back(name + " at level " + std::to_string(level));
      want.push_back(text(data));
    }
  }
  auto got = oracleDecode(py, jobs);
  std::set<int> modes, classes;
  for (size_t i = 0; i < jobs.size(); i++) {
    EXPECT_TRUE(got[i].ok) << names[i] << ": the oracle finds the stream corrupt";
    EXPECT_EQ(got[i].data, want[i]) << names[i];
    for (const auto& [kind, m] : got[i].seen) (kind == "classes" ? classes : modes).insert(m.begin(), m.end());
  }
  // Without these the inputs above would no longer reach every layout.
  EXPECT_EQ(modes, (std::set<int>{0, 1, 2, 3, 4}));
  EXPECT_EQ(classes, (std::set<int>{4, 8}));
}

// Streams put together by hand, each decoded by the product and by the oracle: both must
// give the bytes the format calls for, or both must refuse the stream.
TEST(MwfOracle, HandBuiltStreams) {
  MORWEND_NEED_TOOL(py, "python3");
  const std::string l49 = "0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLM";
  const std::string zeros31(62, '0'), zeros63(126, '0');
  auto h = [](std::string_view hex) { return text(fromHex(hex)); };
  auto asHex = [](std::string_view s) {
    std::string out;
    for (unsigned char c : s) out += {"0123456789ABCDEF"[c >> 4], "0123456789ABCDEF"[c & 15]};
    return out;
  };
  struct Case {
    std::string what, stream;
    uint64_t size;
    std::optional<std::string> want;  // nullopt: corrupt
  };
  const std::vector<Case> cases = {
      // Layout of a segment: S T F | literals | tokens | offset codes | alignment | R, raw
      // bits | X, extensions.
      {"worked stream: abc", "03 | 01 03 00 | 00 03 616263 | 02 03 | 00 | 00 | 00 | 00 00", 3, "abc"},
      {"worked stream: abc six times", "12 | 01 03 01 | 00 03 616263 | 02 C3 | 02 04 | 00 | 01 01 | 00 00", 18,
       text(repeat("abc", 6))},
      {"worked stream: 1000 bytes a", "E8 07 | 01 01 01 | 02 61 | 02 F1 | 02 00 | 00 | 00 | 02 00 02 D5 07", 1000,
       std::string(1000, 'a')},
      {"worked Huffman stream 01 01 11 02 AA 2A as the literals",
       "0E | 01 0E 00 | 01 01 11 02 AA 2A | 02 0E | 00 | 00 | 00 | 00 00", 14, h("0001 0001 0001 0001 0001 0001 0001")},
      {"bytes after the last segment are not read",
       "03 | 01 03 00 | 00 03 616263 | 02 03 | 00 | 00 | 00 | 00 00 | FF FF 00", 3, "abc"},
      {"empty buffer", "00", 0, ""},
      {"empty stream for one byte", "00", 1, std::nullopt},
      {"size differs from the caller's", "03 | 01 03 00 | 00 03 616263 | 02 03 | 00 | 00 | 00 | 00 00", 4,
       std::nullopt},
      {"size uvarint padded to ten bytes",
       "83 80 80 80 80 80 80 80 80 00 | 01 03 00 | 00 03 616263 | 02 03 | 00 | 00 | 00 | 00 00", 3, "abc"},
      {"size uvarint whose tenth byte is 2",
       "83 80 80 80 80 80 80 80 80 02 | 01 03 00 | 00 03 616263 | 02 03 | 00 | 00 | 00 | 00 00", 3, std::nullopt},
      // Codes 2, 2, 1 from the start: offsets 8 (rep2), then 4 (the old rep1, now rep2),
      // then 8 again (rep1).
      {"repeat offsets 1, 4, 8 at the start",
       "12 | 03 08 03 | 00 08 4142434445464748 | 00 03 18 00 00 | 00 03 02 02 01 | 00 | 00 | 00 00", 18,
       "ABCDEFGHABCDABCHAB"},
      // Code 7 with alignment byte 0x31: 16 | 0x31 is 49 (16 + 0x31 would be 65, 16 + (0x31
      // & 15) 17). The 49 literals take an extension value of 34.
      {"alignment byte ORed whole into the offset",
       "34 | 01 31 01 | 00 31 " + asHex(l49) + " | 02 0F | 02 07 | 02 31 | 00 | 01 00 01 22", 52, l49 + "012"},
      {"mode 4 in the alignment stream",
       "34 | 01 31 01 | 00 31 " + asHex(l49) + " | 02 0F | 02 07 | 04 02 | 00 | 01 00 01 22", 52, std::nullopt},
      {"a mode-2 stream of length 0 is two bytes", "03 | 01 03 00 | 00 03 616263 | 02 03 | 00 | 02 77 | 00 | 00 00", 3,
       "abc"},
      // Offset 6 (code 5, raw value 2) in the first segment; code 0 in the second reuses it.
      {"repeat offsets carry into the next segment",
       "10 | 01 08 01 | 00 08 4142434445464748 | 02 08 | 02 05 | 00 | 01 02 | 00 00"
       "   | 02 02 01 | 00 02 5859 | 00 02 00 02 | 02 00 | 00 | 00 | 00 00",
       16, "ABCDEFGHCDEFGHXY"},
      // Lengths (1, 0, 1) with S = 2 even: the high nibble F of the last byte is not read.
      {"unread high nibble of the length table", "04 | 01 04 00 | 01 02 01 F1 01 09 | 02 04 | 00 | 00 | 00 | 00 00", 4,
       h("02000002")},
      // Symbol 1 alone at length 1 has the code 0; a 1 bit starts no code and gives
      // symbol 0 without being consumed.
      {"incomplete code", "04 | 01 04 00 | 01 01 10 01 04 | 02 04 | 00 | 00 | 00 | 00 00", 4, h("01010000")},
      {"incomplete code with no bits: the zeros past the end are code 0, one bit too many",
       "04 | 01 04 00 | 01 01 10 00 | 02 04 | 00 | 00 | 00 | 00 00", 4, std::nullopt},
      {"code lengths over-subscribed", "03 | 01 03 00 | 01 02 11 01 01 00 | 02 03 | 00 | 00 | 00 | 00 00", 3,
       std::nullopt},
      {"code length 12", "03 | 01 03 00 | 01 01 C1 01 00 | 02 03 | 00 | 00 | 00 | 00 00", 3, std::nullopt},
      {"four-way stream of 3 bytes: the last part is empty",
       "03 | 01 03 00 | 03 01 11 01 01 01 00 01 00 01 | 02 03 | 00 | 00 | 00 | 00 00", 3, h("010001")},
      {"four-way stream of 5 bytes", "05 | 01 05 00 | 03 01 11 01 01 01 01 01 00 01 00 | 02 05 | 00 | 00 | 00 | 00 00",
       5, std::nullopt},
      // Part 0 is empty, so its symbol reads zeros (code 0, one bit past its length); the
      // 1 bits of part 1 must not stand in for them.
      {"four-way parts end at their own lengths",
       "04 | 01 04 00 | 03 01 10 00 01 01 01 FF FF FF | 02 04 | 00 | 00 | 00 | 00 00", 4, std::nullopt},
      // Two classes: context 1 is class 1, every other context class 0. Class 0 codes 0,
      // 1, 2 as 0, 10, 11; class 1 codes 2, 0, 1 as 0, 10, 11. Parts of two bytes, each
      // starting from context 0.
      {"context classes, K = 2",
       "08 | 01 08 00 | 04 02 02" + zeros31 +
           " 02 21 02 02 22 01 01 01 01 01 01 0D 02 03 | 02 08 | 00 | 00 | 00 | 00 00",
       8, h("0102010100010200")},
      {"context classes, K = 3: two bits per class",
       "08 | 01 08 00 | 04 03 04" + zeros63 +
           " 02 21 02 02 22 01 00 01 01 01 01 01 01 0D 02 03 | 02 08 | 00 | 00 | 00 | 00 00",
       8, h("0102010100010200")},
      {"context classes, K = 3, a class map entry of 3",
       "08 | 01 08 00 | 04 03 07" + zeros63 +
           " 02 21 02 02 22 01 00 01 01 01 01 01 01 0D 02 03 | 02 08 | 00 | 00 | 00 | 00 00",
       8, std::nullopt},
      {"raw bits read past the field", "12 | 01 03 01 | 00 03 616263 | 02 C3 | 02 04 | 00 | 00 | 00 00", 18,
       std::nullopt},
      {"match before any output", "03 | 01 00 01 | 00 | 02 00 | 02 00 | 00 | 00 | 00 00", 3, std::nullopt},
      {"match extension missing", "12 | 01 03 01 | 00 03 616263 | 02 F3 | 02 04 | 00 | 01 01 | 00 00", 18,
       std::nullopt},
      {"offset code 35", "12 | 01 03 01 | 00 03 616263 | 02 C3 | 02 23 | 02 00 | 01 01 | 00 00", 18, std::nullopt},
      {"literals left over", "06 | 01 03 01 | 00 03 616263 | 02 02 | 02 03 | 00 | 00 | 00 00", 6, std::nullopt},
  };
  std::vector<OracleJob> jobs;
  for (const auto& c : cases) jobs.push_back({fromHex(c.stream), c.size});
  auto oracle = oracleDecode(py, jobs);
  for (size_t i = 0; i < cases.size(); i++) {
    const auto& c = cases[i];
    auto product = Decode(jobs[i].stream, c.size);
    if (c.want) {
      if (product) {
        EXPECT_EQ(text(*product), *c.want) << c.what;
      } else {
        ADD_FAILURE() << c.what << ": " << product.error().message();
      }
      EXPECT_TRUE(oracle[i].ok) << c.what << ": the oracle finds it corrupt";
      EXPECT_EQ(oracle[i].data, *c.want) << c.what;
    } else {
      EXPECT_FALSE(product) << c.what;
      if (!product) {
        EXPECT_TRUE(core::same(product.error(), errCorrupt)) << c.what;
      }
      EXPECT_FALSE(oracle[i].ok) << c.what << ": the oracle decodes it";
    }
  }
}

}  // namespace
}  // namespace morwend::mwf
