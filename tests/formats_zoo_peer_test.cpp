// Zoo archives against lsar and unar, the one available reader: ours and the LZW
// (method 1) archives of the test encoder pass lsar -t and extract byte for byte.
#include <gtest/gtest.h>

#include <filesystem>

#include "core/file.h"
#include "core/testutil.h"
#include "formats/helpers.h"
#include "formats/legacy_testutil.h"
#include "formats/peertool.h"
#include "formats/zoo.h"
#include "formats/zoo_testlzw.h"

namespace morwend::formats {
namespace {

namespace fs = std::filesystem;
using testing::runTool;

class ZooPeer : public testing::WithFormats {
 protected:
  // lsar -t passes, and unar extracts every file with the given content.
  void checkWithUnar(const std::string& path, const std::vector<std::pair<std::string, std::string>>& files) {
    MORWEND_NEED_TOOL(lsar, "lsar");
    MORWEND_NEED_TOOL(unar, "unar");
    auto t = runTool({lsar, "-t", path});
    EXPECT_TRUE(t.ok()) << t.out << t.err;
    fs::remove_all(d_ / "x");
    auto x = runTool({unar, "-q", "-o", d_ / "x", "-D", path});
    EXPECT_TRUE(x.ok()) << x.out << x.err;
    for (const auto& [name, data] : files) EXPECT_TRUE(core::testing::slurp(d_ / "x/" + name) == data) << name;
  }
  core::testing::TempDir d_;
};

std::string text(size_t n) {
  std::string s;
  for (int i = 0; s.size() < n; i++) s += "zoo line " + std::to_string(i * 13 % 211) + "\n";
  s.resize(n);
  return s;
}

TEST_F(ZooPeer, OursPassLsarAndUnar) {
  std::vector<std::pair<std::string, std::string>> files = {
      {"a.txt", "alpha\n"}, {"Sub Dir/Mixed Case Name.Text", text(50000)}, {"empty", ""}};
  std::vector<core::SrcEntry> items;
  for (const auto& [n, data] : files) items.push_back(testing::fileItem(n, data));
  std::string path = d_ / "ours.zoo";
  {
    auto out = core::File::create(path);
    ASSERT_TRUE(out);
    ASSERT_FALSE(writeZoo(**out, items, {}));
    ASSERT_FALSE((*out)->close());
  }
  checkWithUnar(path, files);
}

// A file whose name is over the 250 bytes an entry holds is left out with a warning; the
// archive around it passes lsar -t and unar extracts the rest.
TEST_F(ZooPeer, ANameTooLongIsLeftOutOfAnArchiveUnarReads) {
  const std::string tooLong = std::string(120, 'd') + "/" + std::string(140, 'n') + ".txt";
  std::vector<std::pair<std::string, std::string>> files = {{"a.txt", "alpha\n"}, {"sub/b.txt", text(20000)}};
  std::vector<core::SrcEntry> items = {testing::fileItem(files[0].first, files[0].second),
                                       testing::fileItem(tooLong, "lost"),
                                       testing::fileItem(files[1].first, files[1].second)};
  std::vector<std::string> warned;
  core::Options o;
  o.Warn = [&](const core::Error& e) { warned.push_back(e.message()); };
  std::string path = d_ / "long.zoo";
  {
    auto out = core::File::create(path);
    ASSERT_TRUE(out);
    ASSERT_FALSE(writeZoo(**out, items, o));
    ASSERT_FALSE((*out)->close());
  }
  EXPECT_EQ(warned,
            std::vector<std::string>{"zoo: " + tooLong + " left out: Zoo archives hold names of at most 250 bytes"});
  checkWithUnar(path, files);
  EXPECT_FALSE(fs::exists(d_ / ("x/" + std::string(120, 'd'))));
}

TEST_F(ZooPeer, LzwMembersOfTheTestEncoderPassLsar) {
  // A run, and text long enough to fill the code table, which is cleared when full as
  // Zoo's own encoder does (unar does not read on past a full table). One member per
  // archive: unar 1.10 crashes extracting a second LZW member, though lsar -t passes it.
  std::string run(20000, 'r'), long1 = text(120000);
  for (const auto& [name, data] :
       std::vector<std::pair<std::string, std::string>>{{"run.txt", run}, {"dir/long.txt", long1}}) {
    SCOPED_TRACE(name);
    std::vector<uint8_t> plain(data.begin(), data.end());
    std::vector<testing::ZooMember> ms = {{name, plain, 1, testing::zooLZWEncode(plain)}};
    auto a = testing::zooArchive(ms);
    std::string path = d_ / "lzw.zoo";
    core::testing::put(path, std::string_view(reinterpret_cast<const char*>(a.data()), a.size()));
    checkWithUnar(path, {{name, data}});
    // And our reader agrees.
    std::vector<testing::Member> got;
    ASSERT_FALSE(testing::openAndCollect(path, got));
    ASSERT_EQ(got.size(), 1u);
    EXPECT_TRUE(got[0].Data == data);
  }
}

}  // namespace
}  // namespace morwend::formats
