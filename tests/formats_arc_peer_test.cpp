// ARC archives against arc and nomarch (and lsar): every method arc writes is read,
// and our archives pass nomarch, arc and lsar.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <set>

#include "core/file.h"
#include "core/testutil.h"
#include "formats/arc.h"
#include "formats/helpers.h"
#include "formats/legacy_testutil.h"
#include "formats/peertool.h"

namespace morwend::formats {
namespace {

namespace fs = std::filesystem;
using core::Error;
using testing::runTool;
using testing::sh;

class ArcPeer : public testing::WithFormats {
 protected:
  core::testing::TempDir d_;
};

// Files that arc stores, packs, squeezes and crunches (and squashes with q).
std::map<std::string, std::string> methodFiles() {
  std::map<std::string, std::string> f;
  uint64_t s = 12345;
  auto rnd = [&](uint64_t n) {
    s = s * 6364136223846793005ull + 1442695040888963407ull;
    return (s >> 33) % n;
  };
  std::string noise;
  for (int i = 0; i < 3000; i++) noise += static_cast<char>(rnd(256));
  f["stored.bin"] = noise;
  std::string runs;
  for (int i = 0; i < 60; i++) {
    char c = static_cast<char>(rnd(255));
    if (static_cast<uint8_t>(c) == 0x90) c = 1;
    runs += std::string(3 + rnd(247), c);
  }
  f["packed.bin"] = runs;
  std::string skew;
  const std::string letters = "aaaaaaabbbcd\n";
  for (int i = 0; i < 2000; i++) skew += letters[rnd(letters.size())];
  f["squeezed.txt"] = skew;
  std::string text;
  for (int i = 0; i < 3000; i++) text += "line " + std::to_string(i % 37) + " of the text\n";
  f["crunched.txt"] = text;
  f["empty"] = "";
  return f;
}

TEST_F(ArcPeer, ReadsEveryMethodArcWrites) {
  MORWEND_NEED_TOOL(arc, "arc");
  auto files = methodFiles();
  std::string names;
  for (const auto& [n, data] : files) {
    core::testing::put(d_ / n, data);
    names += " " + n;
  }
  sh(arc + " a t.arc" + names, d_.path());
  sh(arc + " aq s.arc crunched.txt squeezed.txt", d_.path());
  std::set<std::string> methods;
  for (std::string a : {"t.arc", "s.arc"}) {
    SCOPED_TRACE(a);
    std::vector<testing::Member> got;
    std::string format;
    Error err = testing::openAndCollect(d_ / a, got, &format);
    ASSERT_FALSE(err) << err.message();
    EXPECT_EQ(format, "arc");
    for (const auto& m : got) {
      methods.insert(m.Method);
      std::string lower = m.Name;
      for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      ASSERT_TRUE(files.count(lower)) << m.Name;
      EXPECT_EQ(m.Data, files[lower]) << m.Name;
    }
  }
  EXPECT_EQ(methods, (std::set<std::string>{"Stored", "Packed", "Squeezed", "Crunched", "Squashed"}));
}

TEST_F(ArcPeer, OursPassNomarchArcAndLsar) {
  MORWEND_NEED_TOOL(nomarch, "nomarch");
  MORWEND_NEED_TOOL(arc, "arc");
  MORWEND_NEED_TOOL(lsar, "lsar");
  auto files = methodFiles();
  std::string big;
  for (int i = 0; i < 20000; i++) big += "entry " + std::to_string(i * 31 % 4099) + ";";
  files["big.txt"] = big;  // long enough for the LZW table to fill and clear
  std::vector<core::SrcEntry> items;
  for (const auto& [n, data] : files) items.push_back(testing::fileItem("dir/" + n, data));
  for (int64_t level : {-1, 0}) {
    SCOPED_TRACE(level);
    core::Options o;
    o.Level = level;
    std::string path = d_ / "ours.arc";
    {
      auto out = core::File::create(path);
      ASSERT_TRUE(out);
      ASSERT_FALSE(writeARC(**out, items, o));
      ASSERT_FALSE((*out)->close());
    }
    auto t = runTool({nomarch, "-t", path});
    EXPECT_TRUE(t.ok()) << t.out << t.err;
    auto at = runTool({arc, "t", path});
    EXPECT_TRUE(at.ok()) << at.out << at.err;
    EXPECT_NE(at.out.find("No errors detected"), std::string::npos) << at.out;
    // lsar (unar 1.10) crashes at random on a second crunched member, in archives arc
    // itself makes too: it gets one member per archive.
    for (const auto& item : items) {
      std::string one = d_ / "one.arc";
      {
        auto out = core::File::create(one);
        ASSERT_TRUE(out);
        ASSERT_FALSE(writeARC(**out, std::span(&item, 1), o));
        ASSERT_FALSE((*out)->close());
      }
      auto l = runTool({lsar, "-t", one});
      EXPECT_TRUE(l.ok()) << item.Name << ": " << l.out << l.err;
    }
    fs::remove_all(d_ / "x");
    fs::create_directories(d_ / "x");
    sh(nomarch + " " + path, d_ / "x");
    for (const auto& [n, data] : files) {
      // Every name here fits 8.3; nomarch writes it in lower case again.
      EXPECT_EQ(core::testing::slurp(d_ / "x/" + n), data) << n;
    }
  }
}

}  // namespace
}  // namespace morwend::formats
