// 7z archives made by 7zz, then damaged where no checksum can tell: header properties
// whose contents and stated lengths disagree (the header's CRCs made to match, as a
// faulty writer would), and the ends of LZMA, LZMA2 and BCJ2 streams. A test run and
// an extraction through the core give the verdict `7zz t` gives, case by case.
#include <gtest/gtest.h>

#include <fmt/format.h>
#include <zlib.h>

#include <functional>
#include <optional>

#include "core/cursor.h"
#include "core/errors.h"
#include "core/extract.h"
#include "core/open.h"
#include "core/testutil.h"
#include "formats/peertool.h"
#include "formats/sevenzheader.h"
#include "formats/sevenzwrite.h"

namespace morwend::formats {
namespace {

using core::Error;
using core::testing::TempDir;
using testing::runTool;

std::string number(uint64_t v) {
  std::vector<uint8_t> out;
  write7zNumber(out, v);
  return std::string(out.begin(), out.end());
}

// An archive with its header in the clear (7zz a -mhc=off), edited in place; every edit
// keeps the start header's offsets and both CRCs true to the new bytes.
struct Surgery {
  std::string b;

  uint8_t* p() { return reinterpret_cast<uint8_t*>(b.data()); }
  const uint8_t* p() const { return reinterpret_cast<const uint8_t*>(b.data()); }
  uint64_t headerAt() const { return 32 + core::load64le(p() + 12); }
  uint64_t headerLen() const { return core::load64le(p() + 20); }

  // Replaces the bytes [from, to) with s, in the packed area or in the header.
  void splice(size_t from, size_t to, std::string_view s) {
    bool inHeader = from >= headerAt();
    b.replace(from, to - from, s);
    uint64_t grew = s.size() - (to - from);  // modulo 2^64: shrinking works too
    if (inHeader)
      core::store64le(p() + 20, headerLen() + grew);
    else
      core::store64le(p() + 12, core::load64le(p() + 12) + grew);
    auto crc = [](const uint8_t* d, size_t n) { return static_cast<uint32_t>(crc32_z(0, d, n)); };
    core::store32le(p() + 28, crc(p() + headerAt(), headerLen()));
    core::store32le(p() + 8, crc(p() + 12, 20));
  }

  core::Cursor header() const { return core::Cursor(std::span(p(), b.size()).subspan(headerAt(), headerLen())); }
};

// One number of the header: its value and where its bytes lie in the header (which
// moves when the packed area grows).
struct Num {
  uint64_t v = 0;
  size_t at = 0, end = 0;
};

Num readNum(core::Cursor& c) {
  Num n;
  n.at = c.pos();
  n.v = sevenz::readNumber(c);
  n.end = c.pos();
  return n;
}

// A number replaced by another value.
void setNum(Surgery& a, const Num& n, uint64_t v) { a.splice(a.headerAt() + n.at, a.headerAt() + n.end, number(v)); }

// The streams of a header holding one folder: the packed streams (offset, size number)
// and the folder's coders with their output sizes.
struct OneFolder {
  std::vector<uint64_t> packAt;
  std::vector<Num> packSizes;
  struct Coder {
    uint64_t method = 0;
    uint64_t numIn = 1;
  };
  std::vector<Coder> coders;
  std::vector<std::pair<uint64_t, uint64_t>> binds;  // input, output
  std::vector<Num> unpackSizes;                      // one per output, as stated
};

OneFolder parseFolder(const Surgery& a) {
  OneFolder f;
  auto c = a.header();
  EXPECT_EQ(c.u8(), sevenz::id::Header);
  EXPECT_EQ(c.u8(), sevenz::id::MainStreamsInfo);
  EXPECT_EQ(c.u8(), sevenz::id::PackInfo);
  uint64_t at = 32 + sevenz::readNumber(c), n = sevenz::readNumber(c);
  EXPECT_EQ(c.u8(), sevenz::id::Size);
  for (uint64_t i = 0; i < n; i++) {
    f.packSizes.push_back(readNum(c));
    f.packAt.push_back(at);
    at += f.packSizes.back().v;
  }
  EXPECT_EQ(c.u8(), sevenz::id::End);
  EXPECT_EQ(c.u8(), sevenz::id::UnpackInfo);
  EXPECT_EQ(c.u8(), sevenz::id::Folder);
  EXPECT_EQ(sevenz::readNumber(c), 1u) << "one folder";
  EXPECT_EQ(c.u8(), 0);
  uint64_t numCoders = sevenz::readNumber(c), outs = 0, ins = 0;
  for (uint64_t i = 0; i < numCoders; i++) {
    uint8_t flags = c.u8();
    OneFolder::Coder cd;
    for (uint8_t b : c.bytes(flags & 0x0F)) cd.method = cd.method << 8 | b;
    uint64_t numOut = 1;
    if (flags & 0x10) {
      cd.numIn = sevenz::readNumber(c);
      numOut = sevenz::readNumber(c);
    }
    if (flags & 0x20) c.skip(sevenz::readNumber(c));
    ins += cd.numIn;
    outs += numOut;
    f.coders.push_back(cd);
  }
  for (uint64_t i = 0; i + 1 < outs; i++) {
    uint64_t in = sevenz::readNumber(c);
    f.binds.emplace_back(in, sevenz::readNumber(c));
  }
  if (ins - (outs - 1) > 1)
    for (uint64_t i = 0; i < ins - (outs - 1); i++) (void)sevenz::readNumber(c);
  EXPECT_EQ(c.u8(), sevenz::id::CodersUnpackSize);
  for (uint64_t i = 0; i < outs; i++) f.unpackSizes.push_back(readNum(c));
  return f;
}

// One property of the files information: its identifier, where it starts (its
// identifier's byte), and its contents.
struct Prop {
  uint8_t id = 0;
  size_t at = 0, data = 0, size = 0;
};

// The files information's properties, found as the one place in the header where 0x05
// and the file count start a chain of properties that runs exactly to the header's
// two closing zeros.
std::vector<Prop> fileProps(const Surgery& a, uint64_t numFiles) {
  for (size_t start = 0; start < a.headerLen(); start++) {
    auto c = a.header();
    c.skip(start);
    if (c.u8() != sevenz::id::FilesInfo) continue;
    std::vector<Prop> props;
    try {
      if (sevenz::readNumber(c) != numFiles) continue;
      for (uint8_t id; (id = c.u8()) != sevenz::id::End;) {
        Prop pr{id, a.headerAt() + c.pos() - 1, 0, 0};
        pr.size = sevenz::readNumber(c);
        pr.data = a.headerAt() + c.pos();
        c.skip(pr.size);
        props.push_back(pr);
      }
      if (c.remaining() == 1 && c.u8() == sevenz::id::End) return props;
    } catch (const core::Fault&) {
    }
  }
  ADD_FAILURE() << "no files information found";
  return {};
}

class SevenZipDamagePeer : public testing::WithFormats {
 protected:
  std::string sh(const std::string& cmd) { return testing::sh(cmd, d_.path()); }

  // `7zz t`: its exit status says whether it finds the archive whole.
  bool peerAccepts(const std::string& bytes) {
    core::testing::put(d_ / "peer.7z", bytes);
    auto r = runTool({"7zz", "t", "-bd", "peer.7z"}, d_.path());
    EXPECT_TRUE(r.status == 0 || r.status == 2) << "7zz t exited " << r.status << "\n" << r.out << r.err;
    return r.ok();
  }

  // The program's verdict through the core: a test run reads every member to its end as
  // the test verb does, and an extraction writes them all. Each is the error, or none.
  struct Verdict {
    Error test, extract;
  };
  Verdict ours(const std::string& bytes) {
    std::string path = d_ / "ours.7z", dest = d_ / fmt::format("out-{}", runs_++);
    core::testing::put(path, bytes);
    Verdict v;
    auto o = core::Open(path);
    if (!o) {
      v.test = v.extract = o.error();
      return v;
    }
    v.test = o->Walk([](const core::Entry& e) -> Error {
      if (e.Type != core::EntryType::File || !e.Open) return {};
      auto r = e.Open();
      if (!r) return r.error();
      core::CountingWriter sink;
      Error err = core::copy(sink, **r).err;
      (void)(*r)->close();
      return err;
    });
    (void)o->Close();
    o = core::Open(path);
    EXPECT_TRUE(o) << o.error().message();
    if (o) v.extract = core::Extract(*o, dest, {}).Err;
    return v;
  }

  // Our test and extraction agree with 7zz on the bytes, and, when the case says what
  // 7zz finds, it finds that (so the case damages what it means to).
  void expectVerdict(const std::string& bytes, std::optional<bool> peerShouldAccept = {}) {
    bool peer = peerAccepts(bytes);
    if (peerShouldAccept) {
      EXPECT_EQ(peer, *peerShouldAccept) << "7zz t's verdict is not the one the case was made for";
    }
    Verdict v = ours(bytes);
    EXPECT_EQ(!v.test, peer) << "test: " << (v.test ? v.test.message() : "done") << "; 7zz t "
                             << (peer ? "accepts" : "refuses");
    EXPECT_EQ(!v.extract, peer) << "extraction: " << (v.extract ? v.extract.message() : "done") << "; 7zz t "
                                << (peer ? "accepts" : "refuses");
  }

  TempDir d_;
  int runs_ = 0;
};

// A property of the files information whose contents and stated length disagree is a
// damaged header, as 7zz finds it, wherever 7zz holds that property to its length; what
// 7zz passes over (comments, zero padding, vectors it does not use) still opens.
TEST_F(SevenZipDamagePeer, FilePropertiesHoldToTheirLength) {
  MORWEND_NEED_TOOL(sz, "7zz");
  sh("mkdir -p H/emptydir && : > H/empty.txt");
  for (const char* n : {"alpha", "beta", "gamma", "delta", "epsilon"}) {
    std::string text;
    for (int i = 0; i < 200; i++) text += fmt::format("{} {}\n", n, i);
    core::testing::put(d_ / fmt::format("H/{}.txt", n), text);
  }
  sh("7zz a -bd -mhc=off h.7z H >/dev/null");
  const Surgery plain{core::testing::slurp(d_ / "h.7z")};
  ASSERT_EQ(static_cast<uint8_t>(plain.b[plain.headerAt()]), sevenz::id::Header);
  const uint64_t numFiles = 8;  // the folder, its five texts, the empty file and folder
  ASSERT_FALSE(fileProps(plain, numFiles).empty());

  // Replaces the contents of the property id.
  auto edit = [&](uint8_t id, std::function<std::string(std::string)> fn) {
    return [id, fn, numFiles](Surgery& a) {
      for (const Prop& pr : fileProps(a, numFiles)) {
        if (pr.id != id) continue;
        std::string data = fn(a.b.substr(pr.data, pr.size));
        a.splice(pr.at + 1, pr.data + pr.size, number(data.size()) + data);
        return;
      }
      ADD_FAILURE() << "7zz wrote no property " << int(id);
    };
  };
  // Adds a property (its identifier, size and contents) as the first or the last.
  auto add = [&](bool first, std::string prop) {
    return [first, prop, numFiles](Surgery& a) {
      auto props = fileProps(a, numFiles);
      size_t at = first ? props.front().at : props.back().data + props.back().size;
      a.splice(at, at, prop);
    };
  };
  auto utf16 = [](std::string_view s) {
    std::string out;
    for (char ch : s) out += std::string{ch, '\0'};
    return out;
  };
  const std::string allDefinedTimes = std::string("\x01\x00", 2) + std::string(numFiles * 8, '\x01');

  struct Case {
    const char* what;
    std::function<void(Surgery&)> damage;
    bool peerAccepts;
  } cases[] = {
      {"a unit of a name zeroed: one name too many",
       edit(sevenz::id::Name,
            [&](std::string d) {
              d[d.find(utf16("beta")) + 4] = '\0';
              return d;
            }),
       false},
      {"two spare bytes after the last name", edit(sevenz::id::Name, [](std::string d) { return d + '\0' + '\0'; }),
       false},
      {"one spare byte after the last name", edit(sevenz::id::Name, [](std::string d) { return d + '\0'; }), false},
      {"the last name unterminated: one name too few",
       edit(sevenz::id::Name, [](std::string d) { return d.substr(0, d.size() - 2) + "x" + '\0'; }), false},
      {"attributes one byte short", edit(sevenz::id::WinAttributes, [](std::string d) { return d.substr(1); }), false},
      {"attributes one byte long", edit(sevenz::id::WinAttributes, [](std::string d) { return d + '\0'; }), false},
      {"modification times one byte short", edit(sevenz::id::MTime, [](std::string d) { return d.substr(1); }), false},
      {"modification times one byte long", edit(sevenz::id::MTime, [](std::string d) { return d + '\0'; }), false},
      {"the empty-stream vector one byte long", edit(sevenz::id::EmptyStream, [](std::string d) { return d + '\0'; }),
       false},
      {"the empty-file vector one byte long", edit(sevenz::id::EmptyFile, [](std::string d) { return d + '\0'; }),
       false},
      {"padding with a byte that is not zero", edit(sevenz::id::Dummy, [](std::string d) { return d + '\x01'; }),
       false},
      {"creation times one byte long", add(false, "\x12" + number(allDefinedTimes.size() + 1) + allDefinedTimes + '\0'),
       false},
      {"access times one byte short",
       add(false, "\x13" + number(allDefinedTimes.size() - 1) + allDefinedTimes.substr(0, allDefinedTimes.size() - 1)),
       false},
      // What 7zz reads.
      {"creation times in full", add(false, "\x12" + number(allDefinedTimes.size()) + allDefinedTimes), true},
      {"padding of zeros, of any length", add(false, std::string("\x19\x03\x00\x00\x00", 5)), true},
      {"a comment", add(false, "\x16\x04" + utf16("hi")), true},
      {"a property of a later version", add(true, "\x1A\x03xyz"), true},
      {"an empty empty-file vector before the empty-stream vector", add(true, std::string("\x0F\x00", 2)), true},
      // A type is a 7z number: from 0x80 up it takes two bytes or more.
      {"a property of a later version with a type of two bytes", add(false, "\x80\x80\x03xyz"), true},
      {"the empty-file vector's type with its top bit set",
       [numFiles](Surgery& a) {
         for (const Prop& pr : fileProps(a, numFiles))
           if (pr.id == sevenz::id::EmptyFile) a.splice(pr.at, pr.at + 1, "\x8F");
       },
       false},
  };
  expectVerdict(plain.b, true);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Surgery a = plain;
    c.damage(a);
    expectVerdict(a.b, c.peerAccepts);
  }
}

// Flips in the last bytes of each packed stream of LZMA and LZMA2 folders (the end of
// the range coder, the end marker, LZMA2's closing byte), a packed byte added after the
// end or the last one taken away: decoded bytes the CRCs vouch for are not enough, the
// streams' ends are checked as 7zz checks them.
TEST_F(SevenZipDamagePeer, StreamEndsAsThePeerChecksThem) {
  MORWEND_NEED_TOOL(sz, "7zz");
  sh("mkdir -p T");
  std::string text;
  for (int i = 0; i < 3000; i++) text += fmt::format("line {} of some text\n", i * 37 % 1009);
  core::testing::put(d_ / "T/text.txt", text);
  auto rnd = core::testing::noise(5000, 3);
  core::testing::put(d_ / "T/noise.bin", std::string(rnd.begin(), rnd.end()));
  core::testing::put(d_ / "T/small.txt", "hello hello hello\n");
  struct Archive {
    const char* what;
    const char* args;
    bool lzma2;
  } archives[] = {
      {"LZMA, one solid folder", "-m0=LZMA", false},
      {"LZMA with an end marker", "-m0=LZMA:eos", false},
      {"LZMA, a folder per file", "-m0=LZMA -ms=off", false},
      {"LZMA2, one solid folder", "-m0=LZMA2", true},
      {"LZMA2, a folder per file", "-m0=LZMA2 -ms=off", true},
      // The other coders whose streams 7zz holds to their ends.
      {"PPMd", "-m0=PPMd", false},
      {"Copy", "-m0=Copy", false},
  };
  for (const auto& ar : archives) {
    SCOPED_TRACE(ar.what);
    sh(fmt::format("rm -f t.7z && 7zz a -bd -mhc=off {} t.7z T/text.txt T/noise.bin T/small.txt >/dev/null", ar.args));
    const Surgery plain{core::testing::slurp(d_ / "t.7z")};
    expectVerdict(plain.b, true);
    // The packed streams, from the start of the header on: 06, pack position, count, 09, sizes.
    auto c = plain.header();
    ASSERT_EQ(c.u8(), sevenz::id::Header);
    ASSERT_EQ(c.u8(), sevenz::id::MainStreamsInfo);
    ASSERT_EQ(c.u8(), sevenz::id::PackInfo);
    uint64_t at = 32 + sevenz::readNumber(c), n = sevenz::readNumber(c);
    ASSERT_EQ(c.u8(), sevenz::id::Size);
    for (uint64_t i = 0; i < n; i++) {
      Num size = readNum(c);
      uint64_t end = at + size.v;
      for (uint64_t k = 1; k <= std::min<uint64_t>(8, size.v); k++) {
        for (uint8_t x : {0x01, 0x80}) {
          SCOPED_TRACE(fmt::format("stream {}, byte {} from its end ^ {:#x}", i, k, x));
          Surgery a = plain;
          a.b[end - k] = static_cast<char>(a.b[end - k] ^ x);
          expectVerdict(a.b);
        }
      }
      for (std::string_view extra : {std::string_view("\0", 1), std::string_view("\x55")}) {
        SCOPED_TRACE(fmt::format("stream {} with a byte {:#x} added after its end", i, extra[0]));
        Surgery a = plain;
        a.splice(end, end, extra);
        setNum(a, size, size.v + 1);
        expectVerdict(a.b, false);
      }
      {
        // LZMA2's end byte left outside the packed stream: the stream ends where the
        // folder's sizes say, after a whole chunk, and 7zz reads it. An LZMA stream
        // without its last byte has not ended.
        SCOPED_TRACE(fmt::format("stream {} without its last byte", i));
        Surgery a = plain;
        a.splice(end - 1, end, "");
        setNum(a, size, size.v - 1);
        expectVerdict(a.b, ar.lzma2);
      }
      at = end;
    }
  }
}

// BCJ2's side streams held to their stated sizes: a call or jump stream said to be
// longer than BCJ2 takes of it, or a main stream with bytes to spare, is damage that the
// output's CRC cannot see; one said to be shorter cuts the output.
TEST_F(SevenZipDamagePeer, Bcj2StreamsHoldToTheirSizes) {
  MORWEND_NEED_TOOL(sz, "7zz");
  std::string code;
  for (int i = 0; i < 20000; i++) {
    code += static_cast<char>(i % 7 == 0 ? 0xE8 : i % 11 == 0 ? 0xE9 : 'a' + i % 23);
    if (i % 7 == 0) code += std::string("\x10\x20\x00\x00", 4);
  }
  core::testing::put(d_ / "prog.bin", code);
  core::testing::put(d_ / "t.txt", "hello\n");
  sh("7zz a -bd -mhc=off -mf=BCJ2 b.7z prog.bin t.txt >/dev/null");
  const Surgery plain{core::testing::slurp(d_ / "b.7z")};
  expectVerdict(plain.b, true);
  OneFolder f = parseFolder(plain);
  // BCJ2's inputs in order: main, call, jump, range coder; each of the first three is
  // the output of a coder, bound to it.
  size_t bcj2 = 0, firstIn = 0;
  for (size_t i = 0, in = 0; i < f.coders.size(); in += f.coders[i].numIn, i++)
    if (f.coders[i].method == sevenz::method::BCJ2) {
      bcj2 = i;
      firstIn = in;
    }
  ASSERT_EQ(f.coders[bcj2].numIn, 4u);
  auto outOf = [&](uint64_t in) {
    for (auto [i, o] : f.binds)
      if (i == in) return o;
    ADD_FAILURE() << "input " << in << " is bound to nothing";
    return uint64_t{0};
  };
  struct Case {
    const char* what;
    int input;  // 0 main, 1 call, 2 jump
    int64_t by;
  } cases[] = {
      {"the call stream's size raised by 256", 1, 256}, {"the call stream's size raised by 1", 1, 1},
      {"the jump stream's size raised by 256", 2, 256}, {"the main stream's size raised by 256", 0, 256},
      {"the call stream's size cut by 4", 1, -4},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Surgery a = plain;
    const Num& size = f.unpackSizes[outOf(firstIn + static_cast<uint64_t>(c.input))];
    setNum(a, size, size.v + static_cast<uint64_t>(c.by));
    expectVerdict(a.b, false);
  }
}

}  // namespace
}  // namespace morwend::formats
